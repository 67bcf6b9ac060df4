// ValueOpError: failures of operations on values (casts, comparisons,
// operators, patterns). Carried inside TraverserError's Value kind.
//
// Fields typed std::string_view are fixed texts: they must refer to strings
// of static storage duration (step names, operator names, type names), so
// building such an error never copies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "knotwarden/error/boxed.hpp"
#include "knotwarden/error/record_members.hpp"

namespace knotwarden::error {

// Where a value came from, for the "origin" context line of cast errors.
struct ValueOrigin {
  std::string_view element_type;
  std::optional<std::string> element_id;
  std::optional<std::string> element_label;
  std::optional<std::string> property;
};

// Why an operator failed. Alternatives in declaration order.
struct OperatorFailure {
  struct Overflow {};
  struct DivisionByZero {};
  struct IncompatibleOperands {
    std::string_view expected;
  };
  std::variant<Overflow, DivisionByZero, IncompatibleOperands> v;
};

class ValueOpError {
 public:
  struct CastException {
    std::string expected;
    std::string actual;
    std::optional<std::string> value;
    Boxed<ValueOrigin> origin;
  };
  struct IncomparableValues {
    std::string_view step;
    std::string expected;
    std::string actual;
    std::optional<std::string> value;
    Boxed<ValueOrigin> origin;
  };
  struct PropertyNotFound {
    std::string key;
    std::string_view element_type;
  };
  struct UndeclaredLabel {
    std::string label;
  };
  struct InvalidTypeOperation {
    std::string_view op;
    std::string_view type_a;
    std::string_view type_b;
  };
  struct PathNotDefined {};
  struct InvalidNumber {
    std::string reason;
  };
  struct UnsupportedCastTarget {
    std::string target;
    // Why the target is refused; the help gives it, the message names only
    // the target, for a step's token (cast(GType.VERTEX)) as for a value.
    std::string_view reason;
  };
  struct LocalElementType {
    std::string_view step;
    std::string_view accepts;
    std::uint64_t index = 0;
    std::string actual;
  };
  struct LabelStepElementKind {
    std::string_view step;
    std::string_view expected;
    std::string actual;
  };
  struct ListFunctionInput {
    std::string_view step;
    std::string_view operand;
    std::string_view expected;
    std::string actual;
  };
  struct StringFunctionInput {
    std::string_view step;
    std::string_view operand;
    std::string_view expected;
    std::string actual;
  };
  struct SampleWeight {
    std::string actual;
  };
  struct InvalidJsonPath {
    std::string path;
    std::string reason;
  };
  struct InvalidGlobPattern {
    std::string pattern;
    std::uint64_t position = 0;
    std::string reason;
  };
  struct InvalidRegex {
    std::string pattern;
    std::string reason;
  };
  struct NumericIdComparison {
    std::string step;
    std::string fix;
  };
  struct OperatorFailed {
    std::string_view op;  // the operator's name ("operator" is a keyword)
    OperatorFailure kind;
    std::string left;
    std::string right;
  };

  // Alternatives in tag order; the index is the variant's stored tag.
  using Variant =
      std::variant<CastException, IncomparableValues, PropertyNotFound, UndeclaredLabel,
                   InvalidTypeOperation, PathNotDefined, InvalidNumber, UnsupportedCastTarget,
                   LocalElementType, LabelStepElementKind, ListFunctionInput,
                   StringFunctionInput, SampleWeight, InvalidJsonPath, InvalidGlobPattern,
                   InvalidRegex, NumericIdComparison, OperatorFailed>;

  KW_ERROR_RECORD_MEMBERS(ValueOpError)
  ~ValueOpError();
  Variant& variant() { return v_; }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v_); }

  // The one-line message of this error.
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace knotwarden::error
