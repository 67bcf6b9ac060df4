// MathError: the classification of a failed math() expression, the `kind`
// of TraverserError's MathExpression.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "knotwarden/error/record_members.hpp"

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
  KW_ERROR_RECORD_MEMBERS(MathError)
  ~MathError();

 private:
  Variant v_;
};

}  // namespace knotwarden::error
