/*
 * Works on decimals as plain integers: an operation takes the coefficients out, aligns their
 * scales where it must, computes in 128 or 256 bits and packs the result back, rounding away
 * fraction digits that do not fit. Sums and products share one rounding step, while quotients and
 * remainders come from long division. The logarithm, exponential, root and sine are built on these
 * rounded operations and end once a further step changes nothing or a step limit is reached.
 * Powers join repeated squaring with the exponential of a logarithm. Apart from constants parsed
 * on first use, nothing is kept between calls.
 */
#include "knotwarden/base/decimal_math.hpp"

#include <charconv>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace knotwarden::base {

namespace {

using C = Decimal::Coefficient;

// An unsigned integer of eight 32-bit limbs, least significant first:
// room for a 96-bit coefficient times 10^28 and for the product of two
// coefficients.
struct Wide {
  // The value is the sum of limb[i] * 2^(32 * i). The zero initializer matters: of() fills only
  // the lower four limbs.
  std::array<std::uint32_t, 8> limb{};

  static Wide of(C v) {
    Wide w;
    for (std::size_t i = 0; i < 4; ++i) w.limb[i] = static_cast<std::uint32_t>(v >> (32 * i));
    return w;
  }
  bool fits_coefficient() const {
    for (std::size_t i = 3; i < 8; ++i) {
      if (limb[i] != 0) return false;
    }
    return true;
  }
  bool fits_128() const {
    for (std::size_t i = 4; i < 8; ++i) {
      if (limb[i] != 0) return false;
    }
    return true;
  }
  C low_128() const {
    C v = 0;
    for (std::size_t i = 4; i-- > 0;) v = (v << 32) | limb[i];
    return v;
  }
  // A carry out of the top limb is lost, so the product must stay below 2^256. Scaling a
  // coefficient by 10^28 stays below 2^190.
  void mul_small(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (std::uint32_t& l : limb) {
      const std::uint64_t t = static_cast<std::uint64_t>(l) * m + carry;
      l = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  // Divides in place and answers the remainder.
  std::uint32_t div_small(std::uint32_t d) {
    std::uint64_t rem = 0;
    // Runs from the top limb down. The remainder is below d, so cur / d is below 2^32 and fits the
    // limb.
    for (std::size_t i = 8; i-- > 0;) {
      const std::uint64_t cur = (rem << 32) | limb[i];
      limb[i] = static_cast<std::uint32_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint32_t>(rem);
  }
  void add(const Wide& o) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::uint64_t t = static_cast<std::uint64_t>(limb[i]) + o.limb[i] + carry;
      limb[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  // Requires *this >= o.
  void sub(const Wide& o) {
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      std::int64_t t = static_cast<std::int64_t>(limb[i]) - o.limb[i] - borrow;
      borrow = t < 0 ? 1 : 0;
      // A negative difference borrows 2^32 from the next limb, which pays it back through borrow.
      // A borrow left after the top limb would be lost, hence the precondition.
      if (t < 0) t += std::int64_t{1} << 32;
      limb[i] = static_cast<std::uint32_t>(t);
    }
  }
  friend bool operator<(const Wide& a, const Wide& b) {
    for (std::size_t i = 8; i-- > 0;) {
      if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i];
    }
    return false;
  }
  void scale_up(std::uint32_t digits) {
    for (std::uint32_t i = 0; i < digits; ++i) mul_small(10);
  }
};

// Each inner step is at most (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1, so t cannot overflow. That
// holds because the acc entries are masked to 32 bits before they are used again.
Wide multiply_wide(C a, C b) {
  Wide out;
  const Wide x = Wide::of(a);
  // Schoolbook over 32-bit limbs.
  std::array<std::uint64_t, 16> acc{};
  const Wide y = Wide::of(b);
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint64_t t = static_cast<std::uint64_t>(x.limb[i]) * y.limb[j] + acc[i + j] + carry;
      acc[i + j] = t & 0xffffffffu;
      carry = t >> 32;
    }
    acc[i + 4] += carry;
  }
  for (std::size_t i = 0; i < 8; ++i) out.limb[i] = static_cast<std::uint32_t>(acc[i]);
  return out;
}

// Brings a wide coefficient at a scale into range: fraction digits are
// dropped (rounded half away from zero) until it fits 96 bits and 28
// places; nothing when even the whole number does not fit.
std::optional<Decimal> fit(Wide v, std::int64_t scale, bool negative) {
  // Only the digit dropped last decides the rounding: 5 or more there means at least half a unit,
  // whatever was dropped before it. For 2^96 - 1 plus 0.4 the digit is 4 and the sum stays 2^96 -
  // 1.
  std::uint32_t last = 0;
  bool dropped = false;
  while (scale > 0 && (!v.fits_coefficient() || scale > static_cast<std::int64_t>(Decimal::kMaxScale))) {
    last = v.div_small(10);
    dropped = true;
    --scale;
  }
  if (dropped && last >= 5) {
    Wide one;
    one.limb[0] = 1;
    v.add(one);
    // Rounding up can carry 2^96 - 1 to 2^96, one too many. While a fraction digit is left, it is
    // given up to make room; at scale 0 the result is refused below.
    if (!v.fits_coefficient() && scale > 0) {
      const std::uint32_t r = v.div_small(10);
      if (r >= 5) v.add(one);
      --scale;
    }
  }
  if (!v.fits_coefficient() || scale < 0) return std::nullopt;
  const C c = v.low_128();
  // A value that rounded to zero loses its sign here.
  return Decimal::from_parts(c, static_cast<std::uint32_t>(scale), negative && c != 0);
}

// The sign of y comes separately so that subtraction can pass it flipped. The larger scale is the
// common one, so alignment only multiplies and is exact: 1.5 + 2.25 becomes 150 + 225 = 375 at
// scale 2.
std::optional<Decimal> add_signed(const Decimal& x, const Decimal& y, bool y_negative) {
  const std::uint32_t s = std::max(x.scale(), y.scale());
  Wide a = Wide::of(x.coefficient());
  Wide b = Wide::of(y.coefficient());
  a.scale_up(s - x.scale());
  b.scale_up(s - y.scale());
  if (x.negative() == y_negative) {
    a.add(b);
    return fit(a, s, x.negative());
  }
  // With unlike signs the smaller magnitude is taken from the larger, as sub requires, and the
  // larger one gives the sign. Equal magnitudes fall through to a zero, which fit makes positive.
  if (a < b) {
    b.sub(a);
    return fit(b, s, y_negative);
  }
  a.sub(b);
  return fit(a, s, x.negative());
}

}  // namespace

Decimal decimal_negate(const Decimal& x) {
  // The parts come from a valid Decimal, so from_parts cannot refuse them. Zero is flipped too and
  // becomes "-0".
  return *Decimal::from_parts(x.coefficient(), x.scale(), !x.negative());
}

std::optional<Decimal> decimal_add(const Decimal& x, const Decimal& y) { return add_signed(x, y, y.negative()); }

std::optional<Decimal> decimal_subtract(const Decimal& x, const Decimal& y) {
  return add_signed(x, y, !y.negative() && !y.is_zero());
}

std::optional<Decimal> decimal_multiply(const Decimal& x, const Decimal& y) {
  // The scales add up to at most 56, and fit brings that back to 28. 10^-16 squared has
  // coefficient 1 at scale 32, so four digits go and zero at scale 28 remains.
  return fit(multiply_wide(x.coefficient(), y.coefficient()), static_cast<std::int64_t>(x.scale()) + y.scale(),
             x.negative() != y.negative());
}

std::optional<Decimal> decimal_divide(const Decimal& x, const Decimal& y) {
  const C b = y.coefficient();
  if (b == 0) return std::nullopt;
  // The integer quotient of the coefficients has the scale s, which is negative when y has more
  // places. For -1 / 0.001, s starts at -3 and three more digits turn 1 into 1000 at scale 0. An
  // exact quotient keeps its scale: 7.50 / 2.5 is 30 at scale 1, "3.0".
  C q = x.coefficient() / b;
  C r = x.coefficient() % b;
  std::int64_t s = static_cast<std::int64_t>(x.scale()) - y.scale();
  // The remainder stays below b (< 2^96), so r * 10 and q * 10 + 9 fit.
  while (s < 0) {
    q = q * 10 + (r * 10) / b;
    r = (r * 10) % b;
    ++s;
    // Digits up to scale 0 belong to the whole part and cannot be rounded away, so overflow here
    // refuses the result.
    if (q > Decimal::kMaxCoefficient) return std::nullopt;
  }
  while (r != 0 && s < static_cast<std::int64_t>(Decimal::kMaxScale)) {
    const C next = q * 10 + (r * 10) / b;
    // Past scale 0 a digit that does not fit is merely left out. q and r must stay untouched,
    // because r still decides the rounding below.
    if (next > Decimal::kMaxCoefficient) break;
    q = next;
    r = (r * 10) % b;
    ++s;
  }
  // (r * 10) / b is the next digit of the quotient. 2 / 3 stops after 28 sixes with another 6 to
  // come, so the last one becomes 7.
  if (r != 0 && (r * 10) / b >= 5) {
    ++q;
    if (q > Decimal::kMaxCoefficient) {
      if (s == 0) return std::nullopt;
      const C last = q % 10;
      q = q / 10 + (last >= 5 ? 1 : 0);
      --s;
    }
  }
  return Decimal::from_parts(q, static_cast<std::uint32_t>(s), x.negative() != y.negative() && q != 0);
}

std::optional<Decimal> decimal_remainder(const Decimal& x, const Decimal& y) {
  const C b = y.coefficient();
  if (b == 0) return std::nullopt;
  C r = 0;
  std::uint32_t s = x.scale();
  if (x.scale() >= y.scale()) {
    Wide divisor = Wide::of(b);
    divisor.scale_up(x.scale() - y.scale());
    // A scaled divisor of more than 128 bits exceeds any coefficient, so x is its own remainder.
    // Otherwise both sides are integers at the scale of x: 7.5 by 2 is 75 mod 20 = 15, "1.5".
    r = divisor.fits_128() ? x.coefficient() % divisor.low_128() : x.coefficient();
  } else {
    // (a * 10^k) mod b, one digit at a time; r stays below b < 2^96.
    r = x.coefficient() % b;
    // Reducing after each digit gives the same remainder as scaling first, without the width: for
    // 1 by 0.3, 1 mod 3 = 1, then 10 mod 3 = 1 at scale 1, "0.1".
    for (std::uint32_t k = x.scale(); k < y.scale(); ++k) r = (r * 10) % b;
    s = y.scale();
  }
  return Decimal::from_parts(r, s, x.negative() && r != 0);
}

std::optional<std::uint64_t> decimal_truncate_u64(const Decimal& y) {
  // Tests the sign and not the truncated value, so -0.5 and "-0" are refused too.
  if (y.negative()) return std::nullopt;
  C whole = y.coefficient();
  for (std::uint32_t i = 0; i < y.scale(); ++i) whole /= 10;
  if (whole > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(whole);
}

namespace {

// Dereferences unchecked, so the text must be one that parses.
Decimal dec(std::string_view text) { return *Decimal::parse(text); }

// ln 10 to the places a decimal holds: the logarithm and the exponential
// both step by it.
const Decimal& ln10() {
  static const Decimal value = dec("2.3025850929940456840179914547");
  return value;
}

std::uint32_t digit_count(C v) {
  std::uint32_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The value with at most `digits` significant digits (half away from
// zero), dropping fraction digits only.
Decimal round_significant(const Decimal& d, std::uint32_t digits) {
  std::uint32_t n = digit_count(d.coefficient());
  std::int64_t scale = d.scale();
  // Whole digits are never dropped, so a large number may keep more than `digits` of them.
  if (n <= digits || scale == 0) return d;
  Wide v = Wide::of(d.coefficient());
  std::uint32_t last = 0;
  while (n > digits && scale > 0) {
    last = v.div_small(10);
    --n;
    --scale;
  }
  if (last >= 5) {
    Wide one;
    one.limb[0] = 1;
    v.add(one);
  }
  return *Decimal::from_parts(v.low_128(), static_cast<std::uint32_t>(scale), d.negative() && v.low_128() != 0);
}

}  // namespace

// The natural logarithm of a positive x. x = a * 10^d with a in [1, 10),
// a = b * 2^k with b in [1, 2), and ln b = 2 atanh((b - 1) / (b + 1)),
// whose series converges by a ninth per term at worst.

std::optional<Decimal> decimal_ln(const Decimal& x) {
  if (x.is_zero() || x.negative()) return std::nullopt;
  static const Decimal kLn2 = dec("0.6931471805599453094172321215");
  const Decimal one = Decimal::from_i64(1);
  const Decimal two = Decimal::from_i64(2);
  const std::uint32_t digits = digit_count(x.coefficient());
  // Placing the point after the first digit gives the value in [1, 10), and d restores the
  // magnitude. For 0.25 the coefficient 25 becomes 2.5 with d = -1; one halving gives 1.25 with k
  // = 1.
  Decimal b = *Decimal::from_parts(x.coefficient(), digits - 1, false);
  const std::int64_t d = static_cast<std::int64_t>(digits) - 1 - static_cast<std::int64_t>(x.scale());
  std::int64_t k = 0;
  while (b >= two) {
    b = *decimal_divide(b, two);
    ++k;
  }
  const Decimal z = *decimal_divide(*decimal_subtract(b, one), *decimal_add(b, one));
  const Decimal z2 = *decimal_multiply(z, z);
  Decimal term = z;
  Decimal sum = z;
  // term holds the bare power z^n and is divided by n into part, so the next power starts from the
  // undivided value. The series ends once a part rounds to zero at 28 places.
  for (std::int64_t n = 3; n < 400; n += 2) {
    term = *decimal_multiply(term, z2);
    const Decimal part = *decimal_divide(term, Decimal::from_i64(n));
    if (part.is_zero()) break;
    sum = *decimal_add(sum, part);
  }
  std::optional<Decimal> ln = decimal_multiply(sum, two);
  if (ln) ln = decimal_add(*ln, *decimal_multiply(Decimal::from_i64(k), kLn2));
  if (ln) ln = decimal_add(*ln, *decimal_multiply(Decimal::from_i64(d), ln10()));
  return ln;
}

std::optional<Decimal> decimal_exp(const Decimal& t) {
  const Decimal& ln_10 = ln10();
  const double ratio = t.to_f64() / ln_10.to_f64();
  // Settles extreme exponents before llround and the unchecked multiplication below, which need a
  // small ratio.
  if (!(std::fabs(ratio) < 64)) return ratio < 0 ? std::optional<Decimal>(Decimal()) : std::nullopt;
  // e^t = 10^n * e^r with r at most about half of ln 10, 1.15, so the series is short. For t = 5
  // the ratio is 2.17, n is 2 and r about 0.395.
  const std::int64_t n = std::llround(ratio);
  const Decimal r = *decimal_subtract(t, *decimal_multiply(Decimal::from_i64(n), ln_10));
  Decimal term = Decimal::from_i64(1);
  Decimal sum = term;
  for (std::int64_t k = 1; k < 200; ++k) {
    term = *decimal_divide(*decimal_multiply(term, r), Decimal::from_i64(k));
    if (term.is_zero()) break;
    sum = *decimal_add(sum, term);
  }
  std::optional<Decimal> out = sum;
  for (std::int64_t left = n; left != 0 && out;) {
    // Steps of 18 keep the power of ten within 64 bits signed. A negative step leaves power at 1
    // and shifts through the scale instead: n = -20 multiplies by 10^-18, then 10^-2.
    const std::int64_t step = std::clamp<std::int64_t>(left, -18, 18);
    std::int64_t power = 1;
    for (std::int64_t i = 0; i < step; ++i) power *= 10;
    const Decimal factor =
        step > 0 ? Decimal::from_i64(power) : *Decimal::from_parts(1, static_cast<std::uint32_t>(-step), false);
    out = decimal_multiply(*out, factor);
    left -= step;
  }
  return out;
}

namespace {

// x^f for 0 < f < 1: e^(f ln x). Kept to 26 significant digits, which
// the series carry exactly, so that 4 ** 0.5 is 2.
std::optional<Decimal> fractional_power(const Decimal& x, const Decimal& f) {
  // Must come before the sign test and the logarithm, both of which would refuse some zero.
  if (x.is_zero()) return Decimal();
  if (x.negative()) return std::nullopt;  // no real result
  const std::optional<Decimal> ln = decimal_ln(x);
  if (!ln) return std::nullopt;
  const std::optional<Decimal> t = decimal_multiply(f, *ln);
  if (!t) return std::nullopt;
  const std::optional<Decimal> e = decimal_exp(*t);
  if (!e) return std::nullopt;
  return round_significant(*e, 26).normalized();
}

std::optional<Decimal> whole_power(const Decimal& x, std::uint64_t e) {
  std::optional<Decimal> result = Decimal::from_i64(1);
  std::optional<Decimal> base = x;
  for (; e != 0; e >>= 1) {
    if ((e & 1) != 0) {
      result = decimal_multiply(*result, *base);
      if (!result) return std::nullopt;
    }
    // Squares only while bits remain. 10^28 is 10^4 * 10^8 * 10^16, and one needless square,
    // 10^32, would refuse a result that fits.
    if ((e >> 1) != 0) {
      base = decimal_multiply(*base, *base);
      if (!base) return std::nullopt;
    }
  }
  return result;
}

}  // namespace

std::optional<Decimal> decimal_power(const Decimal& x, const Decimal& y) {
  if (y.negative()) {
    // The negated exponent is not negative, so this recurses once. A zero power makes the division
    // answer nothing.
    const std::optional<Decimal> inverse = decimal_power(x, decimal_negate(y));
    if (!inverse) return std::nullopt;
    return decimal_divide(Decimal::from_i64(1), *inverse);
  }
  const std::optional<std::uint64_t> whole = decimal_truncate_u64(y);
  if (!whole) return std::nullopt;
  const std::optional<Decimal> w = whole_power(x, *whole);
  if (!w) return std::nullopt;
  const std::optional<Decimal> f = decimal_subtract(y, *Decimal::from_parts(*whole, 0, false));
  if (!f || f->is_zero()) return w;
  const std::optional<Decimal> part = fractional_power(x, *f);
  if (!part) return std::nullopt;
  return decimal_multiply(*w, *part);
}

namespace {

C pow10_of(std::uint32_t n) {
  C v = 1;
  for (std::uint32_t i = 0; i < n; ++i) v *= 10;
  return v;
}

const Decimal& pi() {
  static const Decimal value = dec("3.1415926535897932384626433833");
  return value;
}

}  // namespace

Decimal decimal_round(const Decimal& x, std::uint32_t places, DecimalRounding mode) {
  if (places >= x.scale()) return x;
  // places is below the scale here, so unit is at least 10 and q at most a tenth of the largest
  // coefficient; the increment below always fits. For 2.5 to 0 places, q is 2 and twice equals
  // unit: to even stays at 2, away from zero gives 3.
  const C unit = pow10_of(x.scale() - places);
  C q = x.coefficient() / unit;
  const C r = x.coefficient() % unit;
  const C twice = r * 2;  // below 2 * 10^28: no overflow
  bool up = false;
  switch (mode) {
    case DecimalRounding::MidpointToEven: up = twice > unit || (twice == unit && (q & 1) != 0); break;
    case DecimalRounding::MidpointAwayFromZero: up = twice >= unit; break;
    case DecimalRounding::MidpointTowardZero: up = twice > unit; break;
    case DecimalRounding::AwayFromZero: up = r != 0; break;
    case DecimalRounding::TowardZero: break;
    case DecimalRounding::Floor: up = r != 0 && x.negative(); break;
    case DecimalRounding::Ceiling: up = r != 0 && !x.negative(); break;
  }
  if (up) ++q;
  // Rounding toward or past zero keeps the sign only where the caller's
  // rule says so: floor, ceiling and truncation of a negative fraction.
  const bool keep_sign = x.negative() && (q != 0 || mode == DecimalRounding::Ceiling ||
                                          (mode == DecimalRounding::TowardZero && places == 0));
  // So -0.5 to 0 places is "-0" by Ceiling but "0" by MidpointToEven.
  return *Decimal::from_parts(q, places, keep_sign);
}

std::optional<Decimal> decimal_sqrt(const Decimal& x) {
  if (x.negative()) return std::nullopt;
  if (x.is_zero()) return Decimal();
  const Decimal two = Decimal::from_i64(2);
  char text[40];
  const auto end = std::to_chars(text, text + sizeof text, std::sqrt(x.to_f64()), std::chars_format::fixed, 12);
  std::optional<Decimal> y = Decimal::parse(std::string_view(text, static_cast<std::size_t>(end.ptr - text)));
  // A tiny root prints as zero at 12 places, and the division below would refuse a zero divisor.
  if (!y || y->is_zero()) y = Decimal::from_i64(1);
  for (int i = 0; i < 8; ++i) {
    // Newton's step, the mean of y and x / y, refines the double's estimate until the value
    // repeats.
    const std::optional<Decimal> q = decimal_divide(x, *y);
    if (!q) return std::nullopt;
    const std::optional<Decimal> sum = decimal_add(*y, *q);
    if (!sum) return std::nullopt;
    const Decimal next = *decimal_divide(*sum, two);
    if (next == *y) break;
    y = next;
  }
  return round_significant(*y, 27).normalized();
}

std::optional<Decimal> decimal_sin(const Decimal& x) {
  const Decimal two_pi = *decimal_multiply(pi(), Decimal::from_i64(2));
  Decimal t = *decimal_remainder(x, two_pi);
  // The remainder keeps the sign of x and lies between -2 pi and 2 pi. One shift brings it to
  // [-pi, pi], where no series term exceeds about 5.2 and little precision is lost to
  // cancellation.
  if (t > pi()) t = *decimal_subtract(t, two_pi);
  if (t < decimal_negate(pi())) t = *decimal_add(t, two_pi);
  const Decimal t2 = *decimal_multiply(t, t);
  Decimal term = t;
  Decimal sum = t;
  for (std::int64_t k = 1; k < 60; ++k) {
    // Each term follows from the previous one: -t^3 / (2 * 3), then t^5 / (6 * 4 * 5).
    term = decimal_negate(*decimal_divide(*decimal_multiply(term, t2), Decimal::from_i64((2 * k) * (2 * k + 1))));
    if (term.is_zero()) break;
    sum = *decimal_add(sum, term);
  }
  return round_significant(sum, 26).normalized();
}

std::optional<Decimal> decimal_cos(const Decimal& x) {
  // Uses cos x = sin(x + pi / 2). The sum can overflow for an x near the limit.
  const std::optional<Decimal> shifted = decimal_add(x, *decimal_divide(pi(), Decimal::from_i64(2)));
  if (!shifted) return std::nullopt;
  return decimal_sin(*shifted);
}

std::optional<Decimal> decimal_tan(const Decimal& x) {
  const std::optional<Decimal> s = decimal_sin(x);
  const std::optional<Decimal> c = decimal_cos(x);
  if (!s || !c || c->is_zero()) return std::nullopt;
  return decimal_divide(*s, *c);
}

}  // namespace knotwarden::base
