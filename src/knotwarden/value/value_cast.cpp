/*
 * Turns a value into a scalar property type, either strictly through cast_value or leniently
 * through three functions that settle some inputs themselves and hand others to it. cast_value
 * unpacks compressed text first, so cast_scalar works on plain values, and its switch on the
 * target either returns a result or drops to one shared type error. Text is parsed by
 * int64_of_text and float64_of_text, which give nothing unless the whole text is a number. Calls
 * share no mutable state.
 */
#include "knotwarden/value/value_cast.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::value {

namespace {

using error::ValueOpError;

// 2^63 is exact as a double, while the largest int64, 2^63 - 1, is not and would round up to it.
// Range checks therefore include -2^63 and exclude +2^63.
constexpr double kCastTwoTo63 = 9223372036854775808.0;

Error cast_type_error(const Value& v, const PropertyType& target) {
  return error::box_value_error(
      ValueOpError::CastException{fmt_property_type(target), value_type_name(v), value_script_text(v), nullptr});
}

Error cast_target_refusal(const PropertyType& target, std::string_view reason) {
  // Both callers pass a string literal as the reason, so the viewed characters last for the whole
  // program.
  return error::box_value_error(ValueOpError::UnsupportedCastTarget{fmt_property_type(target), reason});
}

// A plain range test does not depend on the locale and accepts negative char values, for which
// std::isdigit is undefined.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and one or more ASCII digits, in the 64-bit range.
std::optional<std::int64_t> int64_of_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // This check also refuses a second sign. In "+-5" the digits view is "-5" and fails here;
  // otherwise dropping the plus would leave "-5", which from_chars accepts.
  for (char c : digits) {
    if (!ascii_digit(c)) return std::nullopt;
  }
  // from_chars takes a leading minus but no plus.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Overflow arrives as an error code, so "9223372036854775808" gives nothing. The minus stays in
  // the text, which lets "-9223372036854775808" parse as the smallest int64.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Only the first text is folded, so the second must already be in lower case. Only ASCII letters
// are folded.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// An optional sign, then inf, infinity or nan in any case, or decimal
// digits with an optional point and exponent; nothing around it.
std::optional<double> float64_of_text(std::string_view text) {
  // The sign is removed here and applied to the result at the end, because from_chars takes no
  // plus. A second sign, as in "+-1", then fails for want of a digit.
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign of a NaN is dropped: "-nan" and "nan" give the same result.
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, an optional point, digits (at least one digit in all), then an
  // optional exponent: checked here, since from_chars takes more forms.
  std::size_t i = 0;
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." is refused.
  std::size_t mantissa_digits = 0;
  while (i < body.size() && ascii_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && ascii_digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && ascii_digit(body[i])) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  // Anything left over refuses the text: "0x10" stops at the x after one digit, and "1 " at the
  // space.
  if (i != body.size()) return std::nullopt;
  double out = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  // Out of range is a result here, not a failure: "1e400" becomes infinity and "1e-400" zero. The
  // string copy supplies the terminator that strtod needs and a view does not have.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range: strtod gives the nearest float (an infinity
    // or zero) where from_chars gives none.
    out = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

// The shortest digits that read back, positional.
std::string cast_float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out;
  base::append_float_plain(out, x);
  return out;
}

// Each case returns on success and otherwise breaks to the type error after the switch. At most
// one of text, number and flag is set, so a value refused by one branch is not picked up by a
// later one.
Result<Value> cast_scalar(const Value& v, const PropertyType& target) {
  // Tested before the target is looked at, so null converts even for Array, Object and Union,
  // which refuse every other value.
  if (v.is_null()) return Value::null();
  const ShortString* text = v.as_string();
  const Number* number = v.as_number();
  const std::optional<bool> flag = v.as_bool();
  switch (target.kind) {
    // Null itself has already returned above, so whatever reaches this case is a type error.
    case PropertyTypeKind::Null:
      break;
    case PropertyTypeKind::Boolean:
      if (text != nullptr) {
        if (text->view() == "true") return Value::boolean(true);
        if (text->view() == "false") return Value::boolean(false);
      } else if (flag) {
        return Value::boolean(*flag);
      } else if (number != nullptr) {
        const double d = number->to_double();
        // Integers compare as integers and floats as floats; -0.0 equals 0.0 and gives false. A 2
        // or a NaN matches neither line and ends in the error.
        if (number->is_int() ? number->int_value() == 0 : d == 0.0) return Value::boolean(false);
        if (number->is_int() ? number->int_value() == 1 : d == 1.0) return Value::boolean(true);
      }
      break;
    case PropertyTypeKind::Int64:
      if (flag) return Value::integer(*flag ? 1 : 0);
      if (number != nullptr && number->is_int()) return v;
      if (number != nullptr) {
        const double d = number->float_value();
        // The range test must come before the conversion, since casting an out-of-range or
        // non-finite double to int64 is undefined. 3.0 passes and gives 3; 3.5 fails the trunc
        // test, and 2^63 fails the upper bound.
        if (std::isfinite(d) && d >= -kCastTwoTo63 && d < kCastTwoTo63 && std::trunc(d) == d) {
          return Value::integer(static_cast<std::int64_t>(d));
        }
      }
      if (text != nullptr) {
        if (const std::optional<std::int64_t> n = int64_of_text(text->view())) return Value::integer(*n);
      }
      break;
    case PropertyTypeKind::Float64:
      if (flag) return Value::float64(*flag ? 1.0 : 0.0);
      // -0.0 compares equal to zero and is replaced by 0.0, so this target does not produce a
      // negative zero. Large integers can lose precision: not every integer beyond 2^53 has an
      // exact double.
      if (number != nullptr) return Value::float64(number->to_double() == 0.0 ? 0.0 : number->to_double());
      if (text != nullptr) {
        if (const std::optional<double> d = float64_of_text(text->view())) {
          return Value::float64(*d == 0.0 ? 0.0 : *d);
        }
      }
      break;
    case PropertyTypeKind::String:
      if (text != nullptr) return v;
      if (flag) return Value::string(ShortString(*flag ? "true" : "false"));
      if (number != nullptr) {
        // Unlike the Float64 target, this one keeps the sign of zero: -0.0 becomes "-0".
        return Value::string(ShortString(number->is_int() ? std::to_string(number->int_value())
                                                          : cast_float_text(number->float_value())));
      }
      if (const std::optional<Uuid128> u = v.as_uuid()) return Value::string(format_uuid(*u));
      break;
    case PropertyTypeKind::Uuid:
      if (v.is_uuid()) return v;
      if (text != nullptr) {
        if (const std::optional<Uuid128> u = parse_canonical_uuid(text->view())) return Value::uuid(*u);
      }
      break;
    case PropertyTypeKind::Array:
    case PropertyTypeKind::Object:
      // Refused whatever the value holds, even a list cast to an array type.
      return std::unexpected(
          cast_target_refusal(target, "a container is built by fold() or project(), not by a conversion"));
    case PropertyTypeKind::Union:
      return std::unexpected(
          cast_target_refusal(target, "a union names no single target; convert to one of its members"));
  }
  return std::unexpected(cast_type_error(v, target));
}

}  // namespace

// Decompression comes before any look at the target, so damaged text reports its own error even
// when the target would be refused. Compressed text cast to String comes back as a plain string.
Result<Value> cast_value(const Value& v, const PropertyType& target) {
  if (const CompressedText* c = v.as_compressed()) {
    auto text = decompress_property_text(*c);
    if (!text) return std::unexpected(damaged_text_error(text.error()));
    return cast_scalar(Value::string(std::move(*text)), target);
  }
  return cast_scalar(v, target);
}

// The integer parse goes first so that "7" stays an integer while "7.0" becomes a float. Digits
// beyond int64, such as "99999999999999999999", fail that parse and become the float 1e20. Text
// that fails both is reported against float64, not "number".
Result<Value> as_number_value(const Value& v) {
  if (v.is_null() || v.is_number()) return v;
  if (const std::optional<bool> b = v.as_bool()) return Value::integer(*b ? 1 : 0);
  if (const ShortString* text = v.as_string()) {
    if (const std::optional<std::int64_t> n = int64_of_text(text->view())) return Value::integer(*n);
    return cast_value(v, PropertyType::scalar(PropertyTypeKind::Float64));
  }
  return std::unexpected(error::box_value_error(
      ValueOpError::CastException{"number", value_type_name(v), value_message_text(v), nullptr}));
}

Result<Value> as_long_value(const Value& v) {
  if (v.is_null()) return v;
  if (const Number* n = v.as_number()) {
    if (n->is_int()) return v;
    const double d = n->float_value();
    // The same bounds as the strict cast but no trunc test, so -3.5 gives -3. NaN, infinities and
    // 2^63 skip this line and are refused by cast_value.
    if (std::isfinite(d) && d >= -kCastTwoTo63 && d < kCastTwoTo63) return Value::integer(static_cast<std::int64_t>(d));
  }
  return cast_value(v, PropertyType::scalar(PropertyTypeKind::Int64));
}

Result<Value> as_bool_value(const Value& v) {
  if (const ShortString* text = v.as_string()) {
    if (equals_ignoring_case(text->view(), "true")) return Value::boolean(true);
    if (equals_ignoring_case(text->view(), "false")) return Value::boolean(false);
  }
  if (const Number* n = v.as_number()) {
    if (n->is_int()) return Value::boolean(n->int_value() != 0);
    const double d = n->float_value();
    // NaN needs its own test because it compares unequal to zero and would otherwise count as
    // true.
    return Value::boolean(!(d == 0.0 || std::isnan(d)));
  }
  if (v.is_bool()) return v;
  // Null ends up here and comes back as null rather than false.
  return cast_value(v, PropertyType::scalar(PropertyTypeKind::Boolean));
}

std::string value_message_text(const Value& v) {
  std::string text = value_script_text(v);
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Checked only while bytes remain, so a text of exactly 96 characters is returned whole. At
    // the cut, i stands on the first byte of the 97th character, so no character is split.
    if (chars == 96) {
      text.resize(i);
      text += "\u2026";
      return text;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte of a UTF-8 character gives its length: 0xC3, which starts "é", is below 0xE0
    // and moves i by two bytes.
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++chars;
  }
  return text;
}

}  // namespace knotwarden::value
