// JsonPathError: refusals of writing a value through a JSON path. Nested in
// GraphError's InvalidPropertyPath.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace knotwarden::error {

class JsonPathError {
 public:
  struct FirstSegmentNotName {};
  struct KeyOnNonObject {
    std::string at;
    std::string found;  // a value kind name
  };
  struct IndexOnNonArray {
    std::string at;
    std::string found;
  };
  struct IndexOutOfRange {
    std::string at;
    std::int64_t index = 0;
    std::uint64_t len = 0;
  };
  struct MissingArray {
    std::string at;
  };
  struct CardinalityWithPath {};

  // Alternatives in tag order.
  using Variant = std::variant<FirstSegmentNotName, KeyOnNonObject, IndexOnNonArray,
                               IndexOutOfRange, MissingArray, CardinalityWithPath>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  JsonPathError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant
  // Copies, moves and destruction are out of line, so that only the error
  // area instantiates them for the whole variant.
  JsonPathError(const JsonPathError&);
  JsonPathError(JsonPathError&&) noexcept;
  JsonPathError& operator=(const JsonPathError&);
  JsonPathError& operator=(JsonPathError&&) noexcept;
  ~JsonPathError();

  std::size_t tag() const { return v_.index(); }
  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v_); }

  // The refusal's text.
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace knotwarden::error
