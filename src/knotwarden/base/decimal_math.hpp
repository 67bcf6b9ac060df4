// Checked arithmetic of the 96-bit Decimal: each operation answers the
// result, or nothing when it cannot be represented. A result with more
// fraction digits than fit is rounded half away from zero (as parsing
// rounds); nothing means the whole part does not fit in 96 bits. Free
// functions over the plain value type; no state.
#pragma once

#include <cstdint>
#include <optional>

#include "knotwarden/base/decimal.hpp"

namespace knotwarden::base {

std::optional<Decimal> decimal_add(const Decimal& x, const Decimal& y);
std::optional<Decimal> decimal_subtract(const Decimal& x, const Decimal& y);
std::optional<Decimal> decimal_multiply(const Decimal& x, const Decimal& y);
// Nothing for a zero divisor too; up to 28 fraction digits.
std::optional<Decimal> decimal_divide(const Decimal& x, const Decimal& y);
// The remainder of x / y truncated toward zero, with the sign of x;
// nothing for a zero divisor.
std::optional<Decimal> decimal_remainder(const Decimal& x, const Decimal& y);
// x to the power y. The whole part of y multiplies (rounding each step as
// multiply does); a fraction f of y multiplies by e^(f ln x), computed in
// decimals to 26 significant digits. Nothing for a negative x with a
// fractional y (no real result) and for a result that does not fit; a
// negative y gives the inverse.
std::optional<Decimal> decimal_power(const Decimal& x, const Decimal& y);
// y truncated toward zero; nothing when y is negative or too large.
std::optional<std::uint64_t> decimal_truncate_u64(const Decimal& y);
Decimal decimal_negate(const Decimal& x);

// The natural logarithm; nothing for zero and negative numbers.
std::optional<Decimal> decimal_ln(const Decimal& x);
// e to the power t; nothing when it does not fit (a very negative t gives 0).
std::optional<Decimal> decimal_exp(const Decimal& t);
// Nothing for a negative number (a zero with the sign included).
std::optional<Decimal> decimal_sqrt(const Decimal& x);
// Sine, cosine and tangent in radians, computed in decimals (26
// significant digits); the tangent has nothing where the cosine is 0.
std::optional<Decimal> decimal_sin(const Decimal& x);
std::optional<Decimal> decimal_cos(const Decimal& x);
std::optional<Decimal> decimal_tan(const Decimal& x);

// How rounding treats the discarded digits, judged against half a unit in
// the last kept place (Floor and Ceiling by the direction alone).
enum class DecimalRounding : std::uint8_t {
  MidpointToEven, MidpointAwayFromZero, MidpointTowardZero, AwayFromZero, TowardZero, Floor, Ceiling,
};
// x rounded to `places` fraction digits; x itself when it has no more.
Decimal decimal_round(const Decimal& x, std::uint32_t places, DecimalRounding mode);

}  // namespace knotwarden::base
