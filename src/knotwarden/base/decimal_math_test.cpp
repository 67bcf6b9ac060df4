/*
 * Checks the decimal operations through their printed results. One table runs the six two-operand
 * operations, with operands and expected values written as text, so that a wrong scale or sign of
 * zero fails as well as a wrong number. A second test covers truncation to an unsigned integer and
 * negation. Refused results are expected as "none" in the table and as an empty optional in the
 * second test.
 */
#include "knotwarden/base/decimal_math.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace knotwarden::base {
namespace {

// Dereferences unchecked, so an operand in the tables must be valid plain notation.
Decimal d(const char* text) { return *Decimal::parse(text); }

std::string text_of(const std::optional<Decimal>& v) { return v ? v->to_string() : "none"; }

// 2^96 - 1, the largest coefficient, so a whole unit more is refused.
constexpr const char* kMax = "79228162514264337593543950335";

TEST(DecimalMath, CheckedArithmeticRoundsFractionsAndRefusesWholeOverflow) {
  using Op = std::function<std::optional<Decimal>(const Decimal&, const Decimal&)>;
  const Op add = decimal_add, sub = decimal_subtract, mul = decimal_multiply, div = decimal_divide,
           rem = decimal_remainder, pow = decimal_power;
  struct Case {
    const char* name;
    // One function type lets operations that share a signature stand in the same table.
    Op op;
    const char* x;
    const char* y;
    const char* expected;
  };
  // The limits show the rounding at work. The largest value times 0.5 ends in 167.5 and rounds
  // away from zero to 168. Adding 0.5 to it would round up to 2^96, which does not fit, so the
  // answer is "none".
  const Case cases[] = {
      {"add", add, "1.5", "2.25", "3.75"},
      {"add", add, "0.1", "0.2", "0.3"},
      {"add", add, "-1.5", "1.5", "0.0"},
      {"add", add, kMax, "0.4", kMax},  // the fraction no longer fits and rounds away
      {"add", add, kMax, "0.5", "none"},
      {"add", add, kMax, "1", "none"},
      {"add", add, "-79228162514264337593543950335", "-1", "none"},
      {"sub", sub, "1", "1.5", "-0.5"},
      {"sub", sub, "1.50", "1.5", "0.00"},
      {"sub", sub, "-79228162514264337593543950335", "1", "none"},
      {"mul", mul, "1.5", "1.5", "2.25"},
      {"mul", mul, "-2", "0.5", "-1.0"},
      {"mul", mul, "0.00000000000001", "0.00000000000001", "0.0000000000000000000000000001"},
      {"mul", mul, "0.0000000000000001", "0.0000000000000001", "0.0000000000000000000000000000"},
      {"mul", mul, kMax, "2", "none"},
      {"mul", mul, kMax, "0.5", "39614081257132168796771975168"},
      {"div", div, "1", "3", "0.3333333333333333333333333333"},
      {"div", div, "2", "3", "0.6666666666666666666666666667"},
      {"div", div, "10", "4", "2.5"},
      {"div", div, "-1", "0.001", "-1000"},
      {"div", div, "7.50", "2.5", "3.0"},
      {"div", div, kMax, "0.1", "none"},
      {"div", div, "1", "0", "none"},
      {"rem", rem, "7.5", "2", "1.5"},
      {"rem", rem, "-7", "2", "-1"},
      {"rem", rem, "7", "-2", "1"},
      {"rem", rem, "1", "0.3", "0.1"},
      {"rem", rem, "0.5", "7", "0.5"},
      {"rem", rem, "5", "0", "none"},
      {"rem", rem, "1", "0.0000000000000000000000000003", "0.0000000000000000000000000001"},
      {"pow", pow, "2", "10", "1024"},
      {"pow", pow, "1.5", "2", "2.25"},
      {"pow", pow, "4", "0.5", "2"},
      {"pow", pow, "7", "0", "1"},
      {"pow", pow, "10", "28", "10000000000000000000000000000"},
      {"pow", pow, "10", "29", "none"},
      // Fractional exponents carry 26 significant digits, far beyond a double's.
      {"pow", pow, "2", "0.5", "1.4142135623730950488016887"},
      {"pow", pow, "2", "1.5", "2.8284271247461900976033774"},
      {"pow", pow, "10", "0.25", "1.7782794100389228012254212"},
      {"pow", pow, "1.0001", "0.7", "1.0000699989500454973839227"},
      {"pow", pow, "0.0000000000000000000000000001", "0.5", "0.00000000000001"},
      {"pow", pow, "0.25", "0.5", "0.5"},
      {"pow", pow, "0", "0.5", "0"},
      {"pow", pow, "-8", "0.5", "none"},
      {"pow", pow, "3", "-0.5", "0.5773502691896257645091487943"},
      {"pow", pow, "2", "-2", "0.25"},
      {"pow", pow, "2", "96.5", "none"},
      {"pow", pow, "2", "95.5", "56022770974786139918731937268"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.op(d(c.x), d(c.y))), c.expected) << c.x << " " << c.name << " " << c.y;
  }
}

TEST(DecimalMath, TruncationToAnUnsignedExponent) {
  // The fraction is cut and not rounded, or 1000000.9 would give 1000001.
  EXPECT_EQ(decimal_truncate_u64(d("1000000.9")), 1000000u);
  EXPECT_EQ(decimal_truncate_u64(d("0.999")), 0u);
  EXPECT_EQ(decimal_truncate_u64(d("-0.5")), std::nullopt);
  // 2^64, one more than the result type holds, though well within a decimal's range.
  EXPECT_EQ(decimal_truncate_u64(d("18446744073709551616")), std::nullopt);
  EXPECT_EQ(decimal_negate(d("1.50")).to_string(), "-1.50");
  // Negation flips the sign of zero too, which only the text shows, since -0 equals 0. The second
  // negation has to restore it.
  EXPECT_EQ(decimal_negate(d("0")).to_string(), "-0");
  EXPECT_EQ(decimal_negate(decimal_negate(d("0"))).to_string(), "0");
}

}  // namespace
}  // namespace knotwarden::base
