// Comparison of values with predicate operands: the scalar view a value is
// reduced to, its three-way comparison with a PredicateOperand, the text that
// text predicates match, and the small text tests. The predicate evaluation
// (predicate_eval.hpp) is built on these.
//
// Views borrow the text of the value they were made from wherever they can;
// only decoded compressed text is owned. A view must not outlive the value
// (or the graph state) it borrows from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/predicate/predicate_operand.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

// Order of a value against an operand; kLess means the value sorts first.
enum class OperandOrder : std::uint8_t { kLess, kEqual, kGreater, kNotComparable };

// A text that is either borrowed or owned (decoded compressed text).
class TextView {
 public:
  static TextView borrowed(std::string_view s) { return TextView(s); }
  static TextView owned(std::string s) { return TextView(std::move(s)); }

  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;
  TextView(TextView&& o) noexcept : owned_(std::move(o.owned_)), view_(o.view_), is_owned_(o.is_owned_) {}
  TextView& operator=(TextView&&) = delete;

  std::string_view get() const { return is_owned_ ? std::string_view(owned_) : view_; }

 private:
  explicit TextView(std::string_view s) : view_(s) {}
  explicit TextView(std::string s) : owned_(std::move(s)), is_owned_(true) {}
  std::string owned_;
  std::string_view view_;
  bool is_owned_ = false;
};

// What a value is compared as: null, a text, a number, a boolean, a UUID, or
// nothing comparable (collections, references, records).
class ScalarView {
 public:
  enum class Kind : std::uint8_t { kNone, kNull, kText, kNumber, kBool, kUuid };

  static ScalarView none() { return ScalarView(Kind::kNone); }
  static ScalarView null() { return ScalarView(Kind::kNull); }
  static ScalarView text(TextView t) {
    ScalarView v(Kind::kText);
    v.text_.emplace(std::move(t));
    return v;
  }
  static ScalarView number(Number n) {
    ScalarView v(Kind::kNumber);
    v.number_ = n;
    return v;
  }
  static ScalarView boolean(bool b) {
    ScalarView v(Kind::kBool);
    v.bool_ = b;
    return v;
  }
  static ScalarView uuid(Uuid128 u) {
    ScalarView v(Kind::kUuid);
    v.uuid_ = u;
    return v;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_ ? text_->get() : std::string_view(); }
  const Number& number() const { return number_; }
  bool boolean() const { return bool_; }
  Uuid128 uuid() const { return uuid_; }

 private:
  explicit ScalarView(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<TextView> text_;
  Number number_{};
  bool bool_ = false;
  Uuid128 uuid_ = 0;
};

// The three-way comparison of a view with an operand. No conversion between
// kinds: a view and an operand of different kinds are not comparable. Two
// integers compare exactly; otherwise numbers compare as doubles and NaN on
// either side is not comparable. Texts compare byte by byte.
OperandOrder compare_view_with_operand(const ScalarView& view, const PredicateOperand& operand);

// The view of a plain value: null, its text (compressed text decoded),
// number, boolean, UUID; none for objects, lists, maps and detached records.
// A compressed string that does not decode fails (damaged_text_error), so that
// no test (P.eq(""), TextP.regex("^$")) holds on a text that is not there.
Result<ScalarView> scalar_view_of_value(const Value& value);

// The text of a plain value for the text predicates: a string (borrowed), a
// compressed string decoded (owned); none for every other kind. Damaged
// compressed text fails as above.
Result<std::optional<TextView>> text_of_computed_value(const Value& value);

inline bool text_starts_with(std::string_view pattern, std::string_view text) {
  return text.starts_with(pattern);
}
inline bool text_ends_with(std::string_view pattern, std::string_view text) {
  return text.ends_with(pattern);
}
inline bool text_contains(std::string_view pattern, std::string_view text) {
  return text.find(pattern) != std::string_view::npos;
}

}  // namespace knotwarden::value
