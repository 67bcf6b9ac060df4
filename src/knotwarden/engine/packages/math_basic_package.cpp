// The `math_basic` package: the constants PI and E, the elementary,
// rounding and classification functions of FLOAT, their Decimal
// counterparts, the conversions between the number types (every
// float-to-integer conversion checks the range first) and the parsers of
// number text, whose failures quote the text as given.
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "knotwarden/base/decimal_math.hpp"
#include "knotwarden/base/white_space.hpp"
#include "knotwarden/engine/packages/package_frame.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {

namespace math_basic_pkg {
namespace {

using Args = std::span<Dynamic*>;
using base::Decimal;

// ---- FLOAT functions ----

template <double (*F)(double)>
EvalResult float_fn(Args a) {
  // F is fixed at compile time, so every instantiation is a plain function that fits a table row.
  // No domain check is made: the square root of -1.0 is returned as NaN, not as an error.
  return Dynamic::from_float(F(arg_as<double>(a[0])));
}

// The arguments keep their order. For the two-argument `atan`, bound to std::atan2, the first is
// therefore the ordinate: atan(1.0, 0.0) gives about 1.5708, a quarter turn.
template <double (*F)(double, double)>
EvalResult float_fn2(Args a) {
  return Dynamic::from_float(F(arg_as<double>(a[0]), arg_as<double>(a[1])));
}

double sqrt_of(double x) { return std::sqrt(x); }
// Change of base: for 8 and base 2 it divides 2.0794 by 0.6931, which gives about 3. Base 1 has
// the logarithm 0, so the division yields an infinity or NaN and no error.
double log_with_base(double x, double b) { return std::log(x) / std::log(b); }
// Rests on (1 + x) / (1 - x) = 1 + 2x / (1 - x), whose logarithm log1p takes without losing digits
// for a small x. For 0.5 the quotient is 2, log1p gives ln 3 = 1.0986, and half of that is 0.5493.
// At 1 and -1 the result is an infinity of the same sign.
double atanh_of(double x) { return 0.5 * std::log1p((x + x) / (1 - x)); }
// The factor is π / 180, so 180 gives about 3.14159; to_degrees uses the inverse, 180 / π.
double to_radians(double x) { return x * 0.017453292519943295; }
double to_degrees(double x) { return x * 57.29577951308232; }
// The sign stays with the fraction: -2.75 gives -0.75. For an infinity the subtraction gives NaN.
double fraction_of(double x) { return x - std::trunc(x); }

EvalResult e_constant(Args) { return Dynamic::from_float(2.718281828459045); }
EvalResult pi_constant(Args) { return Dynamic::from_float(3.141592653589793); }

// Selects the test in `classify` at compile time, so each of the three script functions gets its
// own instantiation.
enum class Class : std::uint8_t { Nan, Finite, Infinite };

template <Class C>
EvalResult classify(Args a) {
  const double x = arg_as<double>(a[0]);
  std::uint64_t bits = 0;
  // Copying the bytes is the defined way to read the bits of a double as an integer.
  std::memcpy(&bits, &x, sizeof bits);
  // Clearing the sign bit lets one comparison serve both signs. What remains orders the values:
  // below 0x7FF0000000000000 the number is finite, exactly that pattern is an infinity, and
  // anything above is NaN. Negative infinity, 0xFFF0000000000000, thus becomes the pattern tested
  // for.
  bits &= ~(std::uint64_t{1} << 63);
  if constexpr (C == Class::Nan) return Dynamic::from_bool(std::isnan(x));
  if constexpr (C == Class::Finite) return Dynamic::from_bool(bits < 0x7FF0000000000000ULL);
  if constexpr (C == Class::Infinite) return Dynamic::from_bool(bits == 0x7FF0000000000000ULL);
}

// ---- Decimal functions ----

template <base::DecimalRounding M>
EvalResult decimal_whole(Args a) {
  // Rounding to 0 digits gives a whole number, and M selects the rule: 2.5 becomes 2 with Floor, 3
  // with Ceiling, and 2 with MidpointToEven.
  return Dynamic::from_decimal(base::decimal_round(arg_as<Decimal>(a[0]), 0, M));
}

EvalResult decimal_fraction(Args a) {
  const Decimal x = arg_as<Decimal>(a[0]);
  const Decimal whole = base::decimal_round(x, 0, base::DecimalRounding::TowardZero);
  // The subtraction is dereferenced unchecked: the truncated part has the sign of `x` and is no
  // larger, so the difference is no larger than `x` and needs no more fractional digits. For -2.75
  // it is -2.75 - (-2) = -0.75.
  return Dynamic::from_decimal(*base::decimal_subtract(x, whole));
}

template <base::DecimalRounding M>
EvalResult decimal_round_to(Args a) {
  const Decimal x = arg_as<Decimal>(a[0]);
  const std::int64_t digits = arg_as<std::int64_t>(a[1]);
  // A negative count would turn into a huge one in the unsigned cast below, so it is refused with
  // an error that names it.
  if (digits < 0) return arithmetic_failure("Invalid number of digits for rounding: " + std::to_string(digits));
  // Counts beyond 32 bits return the number unrounded. Without this line the cast would wrap:
  // 4294967296 would become 0 digits and round to a whole number.
  if (digits > 4294967295LL) return Dynamic::from_decimal(x);
  return Dynamic::from_decimal(base::decimal_round(x, static_cast<std::uint32_t>(digits), M));
}

// Divides the natural logarithm of `x` by that of 10. The constant is parsed once, at the first
// call. An empty result means that the logarithm or the division failed, and decimal_checked turns
// it into the error message.
std::optional<Decimal> log10_of(const Decimal& x) {
  static const Decimal kLn10 = *Decimal::parse("2.3025850929940456840179914547");
  const std::optional<Decimal> ln = base::decimal_ln(x);
  if (!ln) return std::nullopt;
  return base::decimal_divide(*ln, kLn10);
}

// e^x; a negative x is 1 / e^|x|, so it fails where e^|x| does.
std::optional<Decimal> exp_of(const Decimal& x) {
  // Zero and positive values go straight to decimal_exp. For -2 the code below computes e^2, about
  // 7.389, and returns 1 / 7.389, about 0.1353.
  if (!x.negative()) return base::decimal_exp(x);
  const std::optional<Decimal> e = base::decimal_exp(base::decimal_negate(x));
  if (!e) return std::nullopt;
  return base::decimal_divide(Decimal::from_i64(1), *e);
}

// A checked decimal function and the message its failure shows.
template <std::optional<Decimal> (*F)(const Decimal&)>
EvalResult decimal_checked(Args a, std::string_view message) {
  // `message` is a prefix to which the argument's own text is added: the square root of -4 fails
  // with "Error taking the square root of -4".
  const Decimal x = arg_as<Decimal>(a[0]);
  if (std::optional<Decimal> r = F(x)) return Dynamic::from_decimal(*r);
  return arithmetic_failure(std::string(message) + x.to_string());
}

// This wrapper and the ones below each bind a function to its message, because decimal_checked
// takes a second argument that a table row has no way to supply.
EvalResult decimal_sqrt(Args a) { return decimal_checked<&base::decimal_sqrt>(a, "Error taking the square root of "); }
// The message shows the argument as the script gave it, sign included, even though exp_of works on
// its magnitude.
EvalResult decimal_exp(Args a) { return decimal_checked<&exp_of>(a, "Exponential overflow: e ** "); }
EvalResult decimal_ln(Args a) { return decimal_checked<&base::decimal_ln>(a, "Error taking the natural log of "); }
EvalResult decimal_log(Args a) { return decimal_checked<&log10_of>(a, "Error taking the log of "); }
EvalResult decimal_sin(Args a) { return decimal_checked<&base::decimal_sin>(a, "Error taking the sine of "); }
EvalResult decimal_cos(Args a) { return decimal_checked<&base::decimal_cos>(a, "Error taking the cosine of "); }
EvalResult decimal_tan(Args a) { return decimal_checked<&base::decimal_tan>(a, "Error taking the tangent of "); }

// ---- Conversions ----

// Integers and chars keep their bits as a 64-bit two's-complement number.
template <class T>
EvalResult int_to_int(Args a) {
  // Chars are read through their own accessor, the integers through arg_as. There is no range
  // check, so a value outside the signed 64-bit range wraps: an unsigned 64-bit
  // 18446744073709551615 becomes -1, and a 128-bit 2^64 + 5 keeps its low 64 bits and becomes 5.
  if constexpr (std::is_same_v<T, char32_t>) {
    return Dynamic::from_int(static_cast<std::int64_t>(arg_content(a[0]).as_char()));
  } else {
    return Dynamic::from_int(static_cast<std::int64_t>(arg_as<T>(a[0])));
  }
}

// The range is checked before converting: above 2^63 in magnitude fails,
// exactly 2^63 saturates, NaN gives 0.
template <class F>
EvalResult float_to_int(Args a) {
  const F x = arg_as<F>(a[0]);
  // 2^63 is exact as a double, while the largest 64-bit integer, 2^63 - 1, is not and would round
  // up to this same value.
  constexpr double kLimit = 9223372036854775808.0;
  // NaN compares false with everything, so it passes this test and is handled by the next check.
  if (std::fabs(static_cast<double>(x)) > kLimit) {
    return arithmetic_failure("Integer overflow: to_int(" + number_text(x) + ")");
  }
  // Must come before the cast, since converting NaN to an integer is undefined in C++.
  if (std::isnan(x)) return Dynamic::from_int(0);
  const double t = std::trunc(static_cast<double>(x));
  // After the checks above only +2^63 itself can get here, one more than the largest integer, and
  // it becomes that maximum. -2^63 does not, because the cast below represents it exactly.
  if (t >= kLimit) return Dynamic::from_int(std::numeric_limits<std::int64_t>::max());
  return Dynamic::from_int(static_cast<std::int64_t>(t));
}

EvalResult decimal_to_int(Args a) {
  const Decimal x = arg_as<Decimal>(a[0]);
  // Truncating before the range check lets a fraction above the maximum through:
  // 9223372036854775807.9 becomes 9223372036854775807 and fits. It also leaves a whole number, so
  // the coefficient can be read as the integer's magnitude.
  const Decimal whole = base::decimal_round(x, 0, base::DecimalRounding::TowardZero);
  const Decimal::Coefficient c = whole.coefficient();
  const Decimal::Coefficient limit = Decimal::Coefficient{1} << 63;
  // The negative range reaches one further than the positive one, so a magnitude of exactly 2^63
  // passes only with a minus sign. Positive 2^63 is an error here, whereas float_to_int saturates
  // it.
  if (c > limit || (c == limit && !whole.negative())) {
    return arithmetic_failure("Integer overflow: to_int(" + x.to_string() + ")");
  }
  const auto magnitude = static_cast<std::uint64_t>(c);
  // The negation is done in unsigned arithmetic, where it wraps in a defined way: for 5 it gives
  // 2^64 - 5, which reads as -5 when signed. For 2^63 it gives 2^63 again, which reads as the
  // smallest integer; negating a signed value there would overflow.
  return Dynamic::from_int(whole.negative() ? static_cast<std::int64_t>(0 - magnitude)
                                            : static_cast<std::int64_t>(magnitude));
}

// Decimals convert through their own to_f64 and the other types through a cast. Integers beyond
// 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992.
template <class T>
Dynamic to_float(Args a) {
  if constexpr (std::is_same_v<T, Decimal>) {
    return Dynamic::from_float(arg_as<Decimal>(a[0]).to_f64());
  } else {
    return Dynamic::from_float(static_cast<double>(arg_as<T>(a[0])));
  }
}

template <class T>
EvalResult int_to_decimal(Args a) {
  const T x = arg_as<T>(a[0]);
  if constexpr (std::is_same_v<T, Decimal>) {
    return Dynamic::from_decimal(x);
  } else {
    const bool negative = x < T{0};
    // The subtraction takes place in the coefficient type, not in T, so the most negative value
    // has a magnitude too: an 8-bit -128 gives 128, which its own type cannot hold.
    const auto magnitude = negative ? Decimal::Coefficient{0} - static_cast<Decimal::Coefficient>(x)
                                    : static_cast<Decimal::Coefficient>(x);
    // The optional is dereferenced without a check, which relies on the range of the sources:
    // decimal_conversions registers integers of up to 64 bits and none of 128. A wider source
    // would need a check here.
    return Dynamic::from_decimal(*Decimal::from_parts(magnitude, 0, negative && magnitude != 0));
  }
}

// A binary float through its shortest digits: NaN, the infinities and
// magnitudes beyond the decimal type have no decimal.
template <class F>
EvalResult float_to_decimal(Args a) {
  const F x = arg_as<F>(a[0]);
  std::optional<Decimal> d;
  // Going through the text gives the decimal a reader expects: 0.1 becomes 0.1, not the long
  // binary expansion behind it. `d` stays empty both for a number that is not finite and for text
  // that Decimal refuses, so one error covers both cases.
  if (std::isfinite(x)) d = Decimal::parse(number_text(x));
  if (!d) return arithmetic_failure("Cannot convert to Decimal: to_decimal(" + number_text(x) + ")");
  return Dynamic::from_decimal(*d);
}

// ---- Parsers ----

std::string_view text_arg(const Dynamic* p) { return arg_content(p).as_string().view(); }

// Callers pass the original text, not the trimmed and shortened view they parse, so the message
// quotes what the script supplied.
EvalResult parse_int_failure(std::string_view text, std::string_view reason) {
  return arithmetic_failure("Error parsing integer number '" + std::string(text) + "': " + std::string(reason));
}

EvalResult parse_int_radix(std::string_view text, std::int64_t radix) {
  // The upper bound follows from the digits available: 0 to 9 and 26 letters make 36.
  if (radix < 2 || radix > 36) return arithmetic_failure("Invalid radix: '" + std::to_string(radix) + "'");
  // `s` is consumed step by step while `text` stays whole for the error messages.
  std::string_view s = base::trim_white_space(text);
  if (s.empty()) return parse_int_failure(text, "cannot parse integer from empty string");
  // The sign is noted before it is cut off. One sign is accepted: in "+-5" the second is then met
  // as a digit and refused.
  const bool negative = s.front() == '-';
  if (s.front() == '-' || s.front() == '+') s.remove_prefix(1);
  // A sign with nothing after it has passed the first emptiness check, so it is caught here.
  if (s.empty()) return parse_int_failure(text, "invalid digit found in string");
  // For "ff" in radix 16, v goes from 0 to 15 and then to 15 * 16 + 15 = 255. For "-12" in radix
  // 10 it goes from 0 to -1 and then to -12, so it is never a positive number that has to be
  // negated at the end.
  std::int64_t v = 0;
  for (const char c : s) {
    // 36 marks a character that is no digit at all. It is not below any permitted radix, so the
    // single comparison after the branches refuses it together with digits too large for the
    // radix, such as 9 in radix 8.
    int digit = 36;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    if (digit >= radix) return parse_int_failure(text, "invalid digit found in string");
    // Accumulate toward the sign so the most negative number fits.
    if (__builtin_mul_overflow(v, radix, &v) ||
        (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v))) {
      // Overflow is reported as soon as it happens, so a faulty character further on is not
      // reached.
      return parse_int_failure(text, negative ? "number too small to fit in target type"
                                              : "number too large to fit in target type");
    }
  }
  return Dynamic::from_int(v);
}

EvalResult parse_int(Args a) { return parse_int_radix(text_arg(a[0]), 10); }
EvalResult parse_int_with_radix(Args a) { return parse_int_radix(text_arg(a[0]), arg_as<std::int64_t>(a[1])); }

// Folds just the letters A to Z, by the fixed distance of 32 between the cases in ASCII. Other
// bytes must match exactly, and the locale has no influence.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Digits with at most one point (at least one digit), then an optional
// exponent: the only number texts parse_float reads besides inf and nan.
bool is_float_number(std::string_view s) {
  // Accepted are "5", "5.", ".5" and "1.5e-3"; refused are ".", "1e", "1e+" and "1.2.3". The sign
  // is not handled here, because parse_float removes it first.
  std::size_t i = 0;
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.' && !point) {
      // A second point does not match this branch and ends the loop. It is then no exponent letter
      // either, so the text is refused below.
      point = true;
    } else {
      break;
    }
  }
  // Catches a lone point, and an exponent with no digits in front of it, such as ".e5".
  if (digits == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // An exponent letter, with or without a sign, needs at least one digit after it.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

EvalResult parse_float(Args a) {
  const std::string_view text = text_arg(a[0]);
  std::string_view s = base::trim_white_space(text);
  // Quotes the text untrimmed and with its sign, even though the parsing below works on the
  // shortened `s`.
  const auto failure = [&](std::string_view reason) {
    return arithmetic_failure("Error parsing floating-point number '" + std::string(text) + "': " +
                              std::string(reason));
  };
  if (s.empty()) return failure("cannot parse float from empty string");
  const bool negative = s.front() == '-';
  // std::from_chars does not accept a leading plus, so both signs are removed here and the minus
  // is applied to the finished value.
  if (s.front() == '-' || s.front() == '+') s.remove_prefix(1);
  double v = 0;
  // The words are tested before the number form, since is_float_number refuses letters other than
  // an exponent mark. With the sign already gone, "-INF" and "+Infinity" are covered as well.
  if (ascii_equal_ignore_case(s, "inf") || ascii_equal_ignore_case(s, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (ascii_equal_ignore_case(s, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else if (is_float_number(s)) {
    // is_float_number has already accepted the entire text, so the end position that from_chars
    // returns needs no check.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the double range: an infinity, or zero below it.
      const std::size_t e = s.find_first_of("eE");
      const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
      v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    }
  } else {
    return failure("invalid float literal");
  }
  // Negating at the end also gives "-0" its negative zero and "-inf" its negative infinity.
  return Dynamic::from_float(negative ? -v : v);
}

EvalResult parse_decimal(Args a) {
  const std::string_view text = text_arg(a[0]);
  // The plain notation is tried first and the scientific one only if that fails. Unlike the other
  // two parsers, this one does no trimming itself and hands both attempts the text as given.
  std::optional<Decimal> d = Decimal::parse(text);
  if (!d) d = Decimal::parse_scientific(text);
  if (d) return Dynamic::from_decimal(*d);
  // Both parsers report failure as an empty optional without a cause, so just the empty text can
  // be told apart; everything else shares one reason.
  const std::string_view reason =
      text.empty() ? "Invalid decimal: empty" : "Invalid decimal: unknown character or out of range";
  return arithmetic_failure("Error parsing decimal number '" + std::string(text) + "': " + std::string(reason));
}

// ---- Tables ----

using base::DecimalRounding;

// Builds the row of a function with one FLOAT argument. `types` holds the argument type, while
// `params` is descriptive text that ends with the result, so a function that does not return FLOAT
// passes its own result text, as the classification rows do with "bool".
PackageFn float_row(std::string name, PackageCall call, std::string_view doc, bool getter = false,
                    std::string result = "FLOAT") {
  return {.name = std::move(name), .types = {kFloatType}, .params = {"x: FLOAT", std::move(result)}, .doc = doc,
          .call = call, .getter = getter};
}

// The Decimal counterpart of float_row. Rows such as `sqrt` and `to_int` pass a `fallible` result
// text to show that the call may fail.
PackageFn decimal_row(std::string name, PackageCall call, std::string_view doc, bool getter = false,
                      std::string result = "Decimal") {
  return {.name = std::move(name), .types = {kDecimalType}, .params = {"x: Decimal", std::move(result)}, .doc = doc,
          .call = call, .getter = getter};
}

// A plain native conversion of one source type.
PackageFn plain_row(std::string name, TypeWord source, PackageCall call) {
  // These rows carry no parameter text and no doc. They differ from one another by source type, so
  // many can share one script name.
  return {.name = std::move(name), .types = {source}, .call = call, .callable = PackageCallable::Plain};
}

// The `to_int` rows here wrap and cannot fail. The checked conversions from floating-point and
// decimal numbers have the same script name but are listed in float_basics and decimal_math. The
// two `parse_int` rows differ by the number of arguments.
std::vector<PackageFn> int_conversions() {
  const TypeWord i = kIntType;
  return {
      {.name = "parse_int", .types = {kStringType}, .params = {"string: &str", fallible("INT")},
       .doc = "Parse a string into an integer number.", .call = &parse_int},
      {.name = "parse_int", .types = {kStringType, i}, .params = {"string: &str", "radix: INT", fallible("INT")},
       .doc = "Parse a string into an integer number of the specified `radix`.\n\n`radix` must be between 2 and 36.",
       .call = &parse_int_with_radix},
      plain_row("to_int", i, &int_to_int<std::int64_t>),
      plain_row("to_int", kCharType, &int_to_int<char32_t>),
      plain_row("to_int", number_type_word<std::int8_t>(), &int_to_int<std::int8_t>),
      plain_row("to_int", number_type_word<std::uint8_t>(), &int_to_int<std::uint8_t>),
      plain_row("to_int", number_type_word<std::int16_t>(), &int_to_int<std::int16_t>),
      plain_row("to_int", number_type_word<std::uint16_t>(), &int_to_int<std::uint16_t>),
      plain_row("to_int", number_type_word<std::int32_t>(), &int_to_int<std::int32_t>),
      plain_row("to_int", number_type_word<std::uint32_t>(), &int_to_int<std::uint32_t>),
      plain_row("to_int", i, &int_to_int<std::int64_t>),
      plain_row("to_int", number_type_word<std::uint64_t>(), &int_to_int<std::uint64_t>),
      plain_row("to_int", number_type_word<Int128>(), &int_to_int<Int128>),
      plain_row("to_int", number_type_word<UInt128>(), &int_to_int<UInt128>),
  };
}

// `log` appears twice, told apart by the number of arguments: with one it uses base 10. The rows
// that pass `true` after the doc are marked as getters. The conversions from the 32-bit float are
// also here, so float_conversions does not list that type.
std::vector<PackageFn> float_basics() {
  return {
      {.name = "E", .params = {"FLOAT"}, .doc = "Return the natural number _e_.", .call = &e_constant},
      {.name = "PI", .params = {"FLOAT"}, .doc = "Return the number π.", .call = &pi_constant},
      float_row("to_radians", &float_fn<&to_radians>, "Convert degrees to radians."),
      float_row("to_degrees", &float_fn<&to_degrees>, "Convert radians to degrees."),
      float_row("sqrt", &float_fn<&sqrt_of>, "Return the square root of the floating-point number."),
      float_row("exp", &float_fn<&std::exp>, "Return the exponential of the floating-point number."),
      float_row("ln", &float_fn<&std::log>, "Return the natural log of the floating-point number."),
      {.name = "log", .types = {kFloatType, kFloatType}, .params = {"x: FLOAT", "base: FLOAT", "FLOAT"},
       .doc = "Return the log of the floating-point number with `base`.", .call = &float_fn2<&log_with_base>},
      float_row("log", &float_fn<&std::log10>, "Return the log of the floating-point number with base 10."),
      float_row("floor", &float_fn<&std::floor>,
                "Return the largest whole number less than or equals to the floating-point number.", true),
      float_row("ceiling", &float_fn<&std::ceil>,
                "Return the smallest whole number larger than or equals to the floating-point number.", true),
      float_row("round", &float_fn<&std::round>,
                "Return the nearest whole number closest to the floating-point number.\nRounds away from zero.", true),
      float_row("int", &float_fn<&std::trunc>, "Return the integral part of the floating-point number.", true),
      float_row("fraction", &float_fn<&fraction_of>, "Return the fractional part of the floating-point number.", true),
      float_row("is_nan", &classify<Class::Nan>,
                "Return `true` if the floating-point number is `NaN` (Not A Number).", true, "bool"),
      float_row("is_finite", &classify<Class::Finite>, "Return `true` if the floating-point number is finite.", true,
                "bool"),
      float_row("is_infinite", &classify<Class::Infinite>, "Return `true` if the floating-point number is infinite.",
                true, "bool"),
      {.name = "to_int", .types = {number_type_word<float>()}, .params = {"x: f32", fallible("INT")},
       .doc = "Convert the floating-point number into an integer.", .call = &float_to_int<float>},
      {.name = "to_int", .types = {kFloatType}, .params = {"x: f64", fallible("INT")},
       .doc = "Convert the floating-point number into an integer.", .call = &float_to_int<double>},
      {.name = "parse_float", .types = {kStringType}, .params = {"string: &str", fallible("FLOAT")},
       .doc = "Parse a string into a floating-point number.", .call = &parse_float},
      {.name = "to_float", .types = {number_type_word<float>()}, .params = {"x: f32", "f64"},
       .doc = "Convert the 32-bit floating-point number to 64-bit.", .call = &to_float<float>},
  };
}

// These rows report no errors: an argument outside the domain, such as asin(2.0), gives NaN.
// `atan` has two rows, the second of which takes two arguments and uses both signs to find the
// quadrant.
std::vector<PackageFn> float_trigonometry() {
  return {
      float_row("sin", &float_fn<&std::sin>, "Return the sine of the floating-point number in radians."),
      float_row("cos", &float_fn<&std::cos>, "Return the cosine of the floating-point number in radians."),
      float_row("tan", &float_fn<&std::tan>, "Return the tangent of the floating-point number in radians."),
      float_row("sinh", &float_fn<&std::sinh>, "Return the hyperbolic sine of the floating-point number in radians."),
      float_row("cosh", &float_fn<&std::cosh>,
                "Return the hyperbolic cosine of the floating-point number in radians."),
      float_row("tanh", &float_fn<&std::tanh>,
                "Return the hyperbolic tangent of the floating-point number in radians."),
      float_row("asin", &float_fn<&std::asin>, "Return the arc-sine of the floating-point number, in radians."),
      float_row("acos", &float_fn<&std::acos>, "Return the arc-cosine of the floating-point number, in radians."),
      float_row("atan", &float_fn<&std::atan>, "Return the arc-tangent of the floating-point number, in radians."),
      {.name = "atan", .types = {kFloatType, kFloatType}, .params = {"x: FLOAT", "y: FLOAT", "FLOAT"},
       .doc = "Return the arc-tangent of the floating-point numbers `x` and `y`, in radians.",
       .call = &float_fn2<&std::atan2>},
      float_row("asinh", &float_fn<&std::asinh>,
                "Return the arc-hyperbolic-sine of the floating-point number, in radians."),
      float_row("acosh", &float_fn<&std::acosh>,
                "Return the arc-hyperbolic-cosine of the floating-point number, in radians."),
      float_row("atanh", &float_fn<&atanh_of>,
                "Return the arc-hyperbolic-tangent of the floating-point number, in radians."),
      {.name = "hypot", .types = {kFloatType, kFloatType}, .params = {"x: FLOAT", "y: FLOAT", "FLOAT"},
       .doc = "Return the hypotenuse of a triangle with sides `x` and `y`.", .call = &float_fn2<&std::hypot>},
  };
}

// One instantiation of to_float per source type. FLOAT itself is included, so a script can call
// `to_float` on any of these numbers without testing its type first.
std::vector<PackageFn> float_conversions() {
  return {
      plain_row("to_float", kFloatType, &to_float<double>),
      plain_row("to_float", kIntType, &to_float<std::int64_t>),
      plain_row("to_float", number_type_word<std::int8_t>(), &to_float<std::int8_t>),
      plain_row("to_float", number_type_word<std::uint8_t>(), &to_float<std::uint8_t>),
      plain_row("to_float", number_type_word<std::int16_t>(), &to_float<std::int16_t>),
      plain_row("to_float", number_type_word<std::uint16_t>(), &to_float<std::uint16_t>),
      plain_row("to_float", number_type_word<std::int32_t>(), &to_float<std::int32_t>),
      plain_row("to_float", number_type_word<std::uint32_t>(), &to_float<std::uint32_t>),
      plain_row("to_float", kIntType, &to_float<std::int64_t>),
      plain_row("to_float", number_type_word<std::uint64_t>(), &to_float<std::uint64_t>),
      plain_row("to_float", number_type_word<Int128>(), &to_float<Int128>),
      plain_row("to_float", number_type_word<UInt128>(), &to_float<UInt128>),
  };
}

// Ends in a line break, so the rule for the midpoint or direction appended in decimal_math starts
// a line of its own.
constexpr std::string_view kRoundDigitsDoc =
    "Round the decimal number to the specified number of `digits` after the decimal point and return it.\n";

std::vector<PackageFn> decimal_math() {
  const std::vector<std::string> digits{"x: Decimal", "digits: INT", fallible("Decimal")};
  const std::vector<TypeWord> types{kDecimalType, kIntType};
  // The five rounding functions share their first doc line.
  static const std::string docs[] = {
      std::string(kRoundDigitsDoc) + "Always round mid-point towards the closest even number.",
      std::string(kRoundDigitsDoc) + "Always round away from zero.",
      std::string(kRoundDigitsDoc) + "Always round towards zero.",
      std::string(kRoundDigitsDoc) + "Always round mid-points away from zero.",
      std::string(kRoundDigitsDoc) + "Always round mid-points towards zero.",
  };
  return {
      decimal_row("sin", &decimal_sin, "Return the sine of the decimal number in radians."),
      decimal_row("cos", &decimal_cos, "Return the cosine of the decimal number in radians."),
      decimal_row("tan", &decimal_tan, "Return the tangent of the decimal number in radians."),
      decimal_row("sqrt", &decimal_sqrt, "Return the square root of the decimal number.", false, fallible("Decimal")),
      decimal_row("exp", &decimal_exp, "Return the exponential of the decimal number.", false, fallible("Decimal")),
      decimal_row("ln", &decimal_ln, "Return the natural log of the decimal number.", false, fallible("Decimal")),
      decimal_row("log", &decimal_log, "Return the log of the decimal number with base 10.", false,
                  fallible("Decimal")),
      decimal_row("floor", &decimal_whole<DecimalRounding::Floor>,
                  "Return the largest whole number less than or equals to the decimal number.", true),
      decimal_row("ceiling", &decimal_whole<DecimalRounding::Ceiling>,
                  "Return the smallest whole number larger than or equals to the decimal number.", true),
      decimal_row("round", &decimal_whole<DecimalRounding::MidpointToEven>,
                  "Return the nearest whole number closest to the decimal number.\n"
                  "Always round mid-point towards the closest even number.",
                  true),
      {.name = "round", .types = types, .params = digits, .doc = docs[0],
       .call = &decimal_round_to<DecimalRounding::MidpointToEven>},
      {.name = "round_up", .types = types, .params = digits, .doc = docs[1],
       .call = &decimal_round_to<DecimalRounding::AwayFromZero>},
      {.name = "round_down", .types = types, .params = digits, .doc = docs[2],
       .call = &decimal_round_to<DecimalRounding::TowardZero>},
      {.name = "round_half_up", .types = types, .params = digits, .doc = docs[3],
       .call = &decimal_round_to<DecimalRounding::MidpointAwayFromZero>},
      {.name = "round_half_down", .types = types, .params = digits, .doc = docs[4],
       .call = &decimal_round_to<DecimalRounding::MidpointTowardZero>},
      decimal_row("to_int", &decimal_to_int, "Convert the decimal number into an integer.", false, fallible("INT")),
      decimal_row("int", &decimal_whole<DecimalRounding::TowardZero>, "Return the integral part of the decimal number.",
                  true),
      decimal_row("fraction", &decimal_fraction, "Return the fractional part of the decimal number.", true),
  };
}

// The conversions from floating-point numbers can fail and carry a `fallible` result, while those
// from integers cannot. No 128-bit source is listed, and int_to_decimal depends on that.
std::vector<PackageFn> decimal_conversions() {
  return {
      {.name = "parse_decimal", .types = {kStringType}, .params = {"string: &str", fallible("Decimal")},
       .doc = "Parse a string into a decimal number.", .call = &parse_decimal},
      {.name = "to_decimal", .types = {number_type_word<float>()}, .params = {"x: f32", fallible("Decimal")},
       .doc = "Convert the floating-point number to decimal.", .call = &float_to_decimal<float>},
      {.name = "to_decimal", .types = {kFloatType}, .params = {"x: f64", fallible("Decimal")},
       .doc = "Convert the floating-point number to decimal.", .call = &float_to_decimal<double>},
      decimal_row("to_float", &to_float<Decimal>, "Convert the decimal number to floating-point.", false,
                  fallible("FLOAT")),
      plain_row("to_decimal", kDecimalType, &int_to_decimal<Decimal>),
      plain_row("to_decimal", kIntType, &int_to_decimal<std::int64_t>),
      plain_row("to_decimal", number_type_word<std::int8_t>(), &int_to_decimal<std::int8_t>),
      plain_row("to_decimal", number_type_word<std::uint8_t>(), &int_to_decimal<std::uint8_t>),
      plain_row("to_decimal", number_type_word<std::int16_t>(), &int_to_decimal<std::int16_t>),
      plain_row("to_decimal", number_type_word<std::uint16_t>(), &int_to_decimal<std::uint16_t>),
      plain_row("to_decimal", number_type_word<std::int32_t>(), &int_to_decimal<std::int32_t>),
      plain_row("to_decimal", number_type_word<std::uint32_t>(), &int_to_decimal<std::uint32_t>),
      plain_row("to_decimal", kIntType, &int_to_decimal<std::int64_t>),
      plain_row("to_decimal", number_type_word<std::uint64_t>(), &int_to_decimal<std::uint64_t>),
  };
}

}  // namespace
}  // namespace math_basic_pkg

// Builds the full table anew at each call, with the parts joined in the order listed. A new group
// of rows takes effect only once it is added to `parts`.
std::vector<PackageFn> math_basic_package_rows() {
  const std::vector<PackageFn> parts[] = {
      math_basic_pkg::int_conversions(),     math_basic_pkg::float_basics(),
      math_basic_pkg::float_trigonometry(),  math_basic_pkg::float_conversions(),
      math_basic_pkg::decimal_math(),        math_basic_pkg::decimal_conversions(),
  };
  std::vector<PackageFn> rows;
  for (const std::vector<PackageFn>& part : parts) rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

std::vector<NativeRefusal> register_math_basic_package(Module& module) {
  // The flag is added with an OR, so flags already set on the module stay.
  module.flags |= module_flags::kStandardLibrary;
  std::vector<NativeRefusal> refusals = register_package_rows(module, math_basic_package_rows());
  return refusals;
}

}  // namespace knotwarden::engine
