// Decimal: the 96-bit decimal number of scripts (the script type
// "decimal"): an unsigned 96-bit coefficient, a scale of 0 to 28 (the
// number of digits after the point) and a sign. 1.50 and 1.5 are equal
// numbers with different scales; the text form keeps the scale, the hash
// and the order do not. Plain value type of 16 bytes; relies on nothing but
// the standard library.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace knotwarden::base {

class Decimal {
 public:
  __extension__ using Coefficient = unsigned __int128;
  static constexpr std::uint32_t kMaxScale = 28;
  // 2^96 - 1, the largest coefficient.
  static constexpr Coefficient kMaxCoefficient = (Coefficient{1} << 96) - 1;

  constexpr Decimal() = default;
  static Decimal from_i64(std::int64_t v);
  // None when the coefficient needs more than 96 bits or the scale is above 28.
  static std::optional<Decimal> from_parts(Coefficient coefficient, std::uint32_t scale, bool negative);
  // Plain notation: an optional sign, digits, an optional point and digits,
  // "_" between digits ignored. Fraction digits beyond what 96 bits and 28
  // places hold are rounded half away from zero; too large a whole part is
  // none.
  static std::optional<Decimal> parse(std::string_view text);
  // Scientific notation: a plain number, "e" or "E", a signed exponent. None
  // when the exponent is missing or the result does not fit.
  static std::optional<Decimal> parse_scientific(std::string_view text);

  Coefficient coefficient() const { return (Coefficient{hi_} << 64) | lo_; }
  std::uint32_t scale() const { return scale_; }
  bool negative() const { return negative_; }
  bool is_zero() const { return lo_ == 0 && hi_ == 0; }

  // The same number with trailing fraction zeros removed (zero is positive).
  Decimal normalized() const;
  // "1.50", "-0.005", "12": the coefficient's digits with the point placed
  // by the scale, and a minus sign whenever the sign is carried (a zero
  // negated or truncated from a negative fraction prints "-0").
  std::string to_string() const;
  // The nearest double.
  double to_f64() const;

  // Numeric order and equality: 1.5 == 1.50, -0 == 0.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

 private:
  std::uint64_t lo_ = 0;
  std::uint32_t hi_ = 0;
  std::uint16_t scale_ = 0;
  bool negative_ = false;
};

static_assert(sizeof(Decimal) == 16);

}  // namespace knotwarden::base
