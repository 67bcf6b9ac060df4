// MathError: the classification of a failed math() expression, the `kind`
// of TraverserError's MathExpression.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace knotwarden::error {

class MathError {
 public:
  struct Syntax {};
  struct UnknownFunction {
    std::string name;
  };
  struct UnknownVariable {
    std::string name;
  };
  struct BadPath {
    std::string path;
  };
  struct NotANumber {
    std::string path;
    std::string actual;  // a value kind name
  };
  struct Null {
    std::string path;
  };
  struct DivisionByZero {};
  struct Internal {};

  // Alternatives in tag order.
  using Variant = std::variant<Syntax, UnknownFunction, UnknownVariable, BadPath, NotANumber,
                               Null, DivisionByZero, Internal>;

  MathError() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  MathError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant
  // Copies, moves and destruction are out of line, so that only the error
  // area instantiates them for the whole variant.
  MathError(const MathError&);
  MathError(MathError&&) noexcept;
  MathError& operator=(const MathError&);
  MathError& operator=(MathError&&) noexcept;
  ~MathError();

  std::size_t tag() const { return v_.index(); }
  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v_); }

 private:
  Variant v_;
};

}  // namespace knotwarden::error
