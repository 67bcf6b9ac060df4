/*
 * Converts decimals to and from text, integers and doubles, and orders them. A value is an integer
 * coefficient, a scale counting the digits after the point, and a sign kept apart. The parsers
 * build a coefficient and scale and hand them to from_parts(), which refuses anything beyond the
 * limits, so the other methods can rely on both being in range. Equal values may differ in scale,
 * and comparison allows for that.
 */
#include "knotwarden/base/decimal.hpp"

#include <algorithm>
#include <charconv>

namespace knotwarden::base {

namespace {

using C = Decimal::Coefficient;

C pow10(std::uint32_t n) {
  C p = 1;
  for (std::uint32_t i = 0; i < n; ++i) p *= 10;
  return p;
}

std::string digits_of(C c) {
  std::string out;
  // The loop body runs before the test, so zero gives "0" and not an empty string.
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(c % 10)));
    c /= 10;
  } while (c != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

Decimal Decimal::from_i64(std::int64_t v) {
  Decimal d;
  // Negation happens in unsigned arithmetic, because the smallest int64 has no positive
  // counterpart; it gives the magnitude 2^63 here.
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  d.lo_ = magnitude;
  d.negative_ = v < 0;
  return d;
}

std::optional<Decimal> Decimal::from_parts(C coefficient, std::uint32_t scale, bool negative) {
  if (coefficient > kMaxCoefficient || scale > kMaxScale) return std::nullopt;
  Decimal d;
  // The coefficient is stored split: the low 64 bits in lo_, the rest in hi_. The limit check
  // above comes first, so nothing oversized reaches these casts.
  d.lo_ = static_cast<std::uint64_t>(coefficient);
  d.hi_ = static_cast<std::uint32_t>(coefficient >> 64);
  d.scale_ = static_cast<std::uint16_t>(scale);
  d.negative_ = negative;
  return d;
}

// Accepts an optional sign, digits, one point and underscores, so "-1_0.50" becomes coefficient
// 1050, scale 2, negative. Too many digits before the point fail, while too many after it are
// rounded.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  C coefficient = 0;
  std::uint32_t scale = 0;
  bool point = false, any_digit = false, rounded = false;
  for (const char ch : text) {
    if (ch == '_') continue;
    if (ch == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    if (ch < '0' || ch > '9') return std::nullopt;
    any_digit = true;
    const auto digit = static_cast<unsigned>(ch - '0');
    // Skipped digits have still passed the checks above, so a stray letter or second point in the
    // tail is refused.
    if (rounded) continue;  // digits past the precision were already rounded in
    // Tests coefficient * 10 + digit against the limit without computing it.
    const bool fits = coefficient <= (kMaxCoefficient - digit) / 10;
    if (!point) {
      if (!fits) return std::nullopt;
      coefficient = coefficient * 10 + digit;
    } else if (fits && scale < kMaxScale) {
      coefficient = coefficient * 10 + digit;
      ++scale;
    } else {
      // The first digit that no longer fits decides the rounding.
      rounded = true;
      if (digit >= 5) {
        if (coefficient == kMaxCoefficient) {
          if (scale == 0) return std::nullopt;
          // Adding one would pass the limit, so the last fractional digit is given up instead and
          // the scale drops with it. At scale 0 there is no such digit, and the parse fails.
          coefficient = coefficient / 10 + 1;
          --scale;
        } else {
          ++coefficient;
        }
      }
    }
  }
  // Refuses texts such as "", "-" and ".", while "5." and ".5" both pass.
  if (!any_digit) return std::nullopt;
  return from_parts(coefficient, scale, negative);
}

std::optional<Decimal> Decimal::parse_scientific(std::string_view text) {
  const auto e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::nullopt;
  auto mantissa = parse(text.substr(0, e));
  if (!mantissa) return std::nullopt;
  std::string_view exp = text.substr(e + 1);
  bool exp_negative = false;
  if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) {
    exp_negative = exp.front() == '-';
    exp.remove_prefix(1);
  }
  if (exp.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (const char ch : exp) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Capping n prevents overflow on a long exponent, yet the remaining characters are still
    // checked to be digits.
    if (n > 1000) continue;  // far beyond any representable shift
    n = n * 10 + static_cast<std::uint32_t>(ch - '0');
  }
  C coefficient = mantissa->coefficient();
  std::uint32_t scale = mantissa->scale();
  if (exp_negative) {
    // A negative exponent only raises the scale: "1.5e-3" is 15 at scale 1, then 15 at scale 4.
    // Past the largest scale it fails and does not round.
    if (n > kMaxScale - scale) return std::nullopt;
    scale += n;
  } else {
    // A positive exponent uses up the scale first and multiplies for what remains: "1.25e3" goes
    // from 125 at scale 2 to 125 at scale 0, then once by ten to 1250.
    const std::uint32_t from_scale = std::min(n, scale);
    scale -= from_scale;
    for (std::uint32_t i = from_scale; i < n; ++i) {
      if (coefficient > kMaxCoefficient / 10) return std::nullopt;
      coefficient *= 10;
    }
  }
  return from_parts(coefficient, scale, mantissa->negative());
}

Decimal Decimal::normalized() const {
  C c = coefficient();
  std::uint32_t s = scale_;
  while (s > 0 && c % 10 == 0) {
    c /= 10;
    --s;
  }
  // Both parts can only have shrunk, so from_parts() accepts them and the result can be
  // dereferenced. Zero loses its sign here.
  return *from_parts(c, s, negative_ && c != 0);
}

std::string Decimal::to_string() const {
  std::string digits = digits_of(coefficient());
  // Pads so that a digit stands before the point: 5 at scale 3 becomes "0005", then "0.005".
  if (digits.size() <= scale_) digits.insert(0, scale_ + 1 - digits.size(), '0');
  if (scale_ > 0) digits.insert(digits.size() - scale_, 1, '.');
  if (negative_) digits.insert(0, 1, '-');
  return digits;
}

double Decimal::to_f64() const {
  const std::string text = to_string();
  double d = 0;
  // Going through text rounds once, to the nearest double; converting the coefficient and dividing
  // by a power of ten could round twice.
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  // A zero counts as not negative, so zeros compare equal whatever their stored sign.
  const bool an = a.negative_ && !a.is_zero();
  const bool bn = b.negative_ && !b.is_zero();
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  // Compare magnitudes at the larger scale without multiplying: split the
  // finer number into its part at the coarser scale and a remainder.
  const bool a_finer = a.scale_ > b.scale_;
  const Decimal& fine = a_finer ? a : b;
  const Decimal& coarse = a_finer ? b : a;
  const C unit = pow10(static_cast<std::uint32_t>(fine.scale_ - coarse.scale_));
  const C q = fine.coefficient() / unit;
  const C r = fine.coefficient() % unit;
  std::strong_ordering fine_vs_coarse = q <=> coarse.coefficient();
  // For 1.25 against 1.2 the unit is 10, q is 12 and r is 5: the quotients tie, and the remainder
  // makes the finer number greater.
  if (fine_vs_coarse == 0 && r != 0) fine_vs_coarse = std::strong_ordering::greater;
  // The result so far is about the finer number, so it is reversed when that is b, and reversed
  // again below when both are negative.
  std::strong_ordering magnitude = a_finer ? fine_vs_coarse : 0 <=> fine_vs_coarse;
  if (an) magnitude = 0 <=> magnitude;
  return magnitude;
}

}  // namespace knotwarden::base
