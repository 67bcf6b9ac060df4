#include "knotwarden/base/expected.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace knotwarden::base {
namespace {

// Whether a result can stand where a condition is asked for.
template <typename R>
concept UsableAsCondition = requires(const R& r) {
  r ? 1 : 0;
  !r;
};

// A Result<bool> in a condition would ask whether a value exists, not what
// it says: it does not compile, while every other result still tests as
// "has a value".
static_assert(!UsableAsCondition<Expected<bool, std::string>>);
static_assert(!UsableAsCondition<Expected<const bool, int>>);
static_assert(!std::is_constructible_v<bool, const Expected<bool, int>&>);
static_assert(UsableAsCondition<Expected<int, std::string>>);
static_assert(UsableAsCondition<Expected<void, int>>);
static_assert(UsableAsCondition<std::expected<bool, int>>);  // what the type exists to refuse

Expected<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

// The macros pass on whatever error type the enclosing function returns.
Expected<int, std::string> sum_of_digits(std::string_view text) {
  int sum = 0;
  for (const char c : text) {
    KW_ASSIGN_OR_RETURN(const int d, parse_digit(c));
    sum += d;
  }
  KW_TRY(parse_digit(text.empty() ? 'x' : text.front()));
  return sum;
}

Expected<void, int> check_positive(int x) {
  if (x <= 0) return std::unexpected(x);
  return {};
}

Expected<bool, int> both_positive(int a, int b) {
  KW_TRY(check_positive(a));
  KW_TRY(check_positive(b));
  return true;
}

TEST(ExpectedTest, MacrosPassOnAnyErrorType) {
  EXPECT_EQ(sum_of_digits("123").value(), 6);
  EXPECT_EQ(sum_of_digits("1x3").error(), "not a digit: x");
  EXPECT_EQ(sum_of_digits("").error(), "not a digit: x");
  EXPECT_TRUE(both_positive(1, 2).value());
  EXPECT_EQ(both_positive(1, -2).error(), -2);
  EXPECT_EQ(both_positive(0, -2).error(), 0);
}

}  // namespace
}  // namespace knotwarden::base
