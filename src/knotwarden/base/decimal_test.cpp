/*
 * Checks reading, printing, ordering and conversion of the decimal type. The first test compares
 * printed text, because equality ignores the scale that parsing must keep. The second compares the
 * numbers themselves across different scales and signs of zero.
 */
#include "knotwarden/base/decimal.hpp"

#include <gtest/gtest.h>

namespace knotwarden::base {
namespace {

TEST(Decimal, ParsesPlainAndScientificTextKeepingTheScale) {
  struct Case {
    const char* text;
    bool scientific;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"1.50", false, "1.50"},
      {"-0.005", false, "-0.005"},
      {"1_000.000_1", false, "1000.0001"},
      {"-0.0", false, "-0.0"},
      {"79228162514264337593543950335", false, "79228162514264337593543950335"},  // 2^96 - 1
      {"79228162514264337593543950336", false, nullptr},                          // 2^96
      // 28 places at most; the 29th rounds half away from zero.
      {"0.12345678901234567890123456785", false, "0.1234567890123456789012345679"},
      {"0.12345678901234567890123456784", false, "0.1234567890123456789012345678"},
      {"", false, nullptr},
      {".", false, nullptr},
      {"1.2.3", false, nullptr},
      {"1e3", false, nullptr},
      {"1.5e3", true, "1500"},
      {"1.5e-3", true, "0.0015"},
      {"-25E+1", true, "-250"},
      {"1e-28", true, "0.0000000000000000000000000001"},
      {"1e-29", true, nullptr},
      {"1e29", true, nullptr},
      {"1e", true, nullptr},
      {"1e+", true, nullptr},
      {"12", true, nullptr},
  };
  for (const Case& c : cases) {
    const auto d = c.scientific ? Decimal::parse_scientific(c.text) : Decimal::parse(c.text);
    if (c.expected == nullptr) {
      // The message is evaluated only when the expectation fails, which is when d holds a value to
      // print.
      EXPECT_FALSE(d.has_value()) << c.text << " gave " << d->to_string();
    } else {
      // Leaves the test on failure, since the next line dereferences d.
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(d->to_string(), c.expected) << c.text;
    }
  }
}

TEST(Decimal, OrdersNumbersNotScales) {
  const auto d = [](const char* t) { return *Decimal::parse(t); };
  EXPECT_EQ(d("1.5"), d("1.50000"));
  EXPECT_EQ(d("-0"), d("0.00"));
  EXPECT_LT(d("1.49999"), d("1.5"));
  EXPECT_GT(d("2"), d("1.99999999999999999999999999"));
  EXPECT_LT(d("-2"), d("-1.5"));
  EXPECT_LT(d("-0.1"), d("0"));
  // Both have the coefficient 2^96 - 1 and differ only in scale, 0 against 1, so comparing
  // coefficients alone would call them equal.
  EXPECT_GT(d("79228162514264337593543950335"), d("7922816251426433759354395033.5"));
  EXPECT_EQ(d("1.500").normalized().to_string(), "1.5");
  EXPECT_EQ(d("-0.000").normalized().to_string(), "0");
  // The magnitude 2^63 does not fit a signed 64-bit integer, so plain negation would overflow.
  EXPECT_EQ(Decimal::from_i64(INT64_MIN).to_string(), "-9223372036854775808");
  // Compares exactly: the result must be the same double as the literal.
  EXPECT_EQ(d("0.1").to_f64(), 0.1);
  EXPECT_EQ(d("-2.5").to_f64(), -2.5);
}

}  // namespace
}  // namespace knotwarden::base
