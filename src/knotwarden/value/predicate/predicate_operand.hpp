// PredicateOperand: the literal operand of a P / TextP predicate, a tagged
// scalar (text, number, boolean, UUID or null), and its script-form text.
// Sits in the value area beside Value, whose ShortString and Number it uses.
//
// Plain value type; copies are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

class PredicateOperand {
 public:
  // Tags in their exchanged order.
  enum class Kind : std::uint8_t { kString = 0, kNumber = 1, kBool = 2, kUuid = 3, kNull = 4 };

  PredicateOperand() : v_(std::monostate{}) {}  // Null

  static PredicateOperand null() { return PredicateOperand(); }
  static PredicateOperand string(ShortString s) { return PredicateOperand(std::move(s)); }
  // A float negative zero is stored as zero, so that the operand prints and
  // hashes the way it compares.
  static PredicateOperand number(Number n) {
    if (n.is_float() && n.float_value() == 0.0) n = Number::from_float(0.0);
    return PredicateOperand(n);
  }
  static PredicateOperand integer(std::int64_t v) { return number(Number::from_int(v)); }
  static PredicateOperand float64(double v) { return number(Number::from_float(v)); }
  static PredicateOperand boolean(bool b) { return PredicateOperand(b); }
  static PredicateOperand uuid(Uuid128 u) {
    return PredicateOperand(UuidWords{static_cast<std::uint64_t>(u >> 64), static_cast<std::uint64_t>(u)});
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  const ShortString* as_string() const { return std::get_if<ShortString>(&v_); }
  const Number* as_number() const { return std::get_if<Number>(&v_); }
  std::optional<bool> as_bool() const {
    const bool* b = std::get_if<bool>(&v_);
    return b != nullptr ? std::optional<bool>(*b) : std::nullopt;
  }
  std::optional<Uuid128> as_uuid() const {
    const UuidWords* w = std::get_if<UuidWords>(&v_);
    if (w == nullptr) return std::nullopt;
    return (static_cast<Uuid128>(w->hi) << 64) | w->lo;
  }

  // Same kind and same content; numbers by kind and bits.
  friend bool operator==(const PredicateOperand& a, const PredicateOperand& b);

 private:
  struct UuidWords {
    std::uint64_t hi;
    std::uint64_t lo;
  };
  template <typename T>
  explicit PredicateOperand(T v) : v_(std::move(v)) {}

  std::variant<ShortString, Number, bool, UuidWords, std::monostate> v_;
};

// The script-form text of an operand (write_json_scalar): "()" for null,
// true / false, integers in decimal, floats as write_operand_float, a UUID as
// UUID.from_string("..."), strings as write_operand_string.
void write_json_scalar(std::string& out, const PredicateOperand& operand);
std::string operand_text(const PredicateOperand& operand);

// Floats: NaN, inf, -inf; zero and magnitudes in [1e-6, 1e16) in the shortest
// plain decimal that reads back, others in the shortest exponent form (1e16,
// 1.5e-7); ".0" appended when neither "." nor "e" was written.
void write_operand_float(std::string& out, double v);

// Strings as write_script_string: quoted, at most the first 64 characters
// with escapes; a longer text ends in an ellipsis and its length, e.g.
// "…" (70 chars). That cut form is for display and does not read back.
void write_operand_string(std::string& out, std::string_view text);

}  // namespace knotwarden::value
