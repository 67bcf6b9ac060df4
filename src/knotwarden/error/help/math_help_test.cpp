/*
 * Checks the two rewriting helpers by direct comparison and the finished help texts against a
 * golden file. The helper tests pin the edge cases the texts depend on: quotes, keys after a dot,
 * words that merely contain the name, and traversals that cannot be rebuilt. The last test runs
 * math_functions_help() for each kind of error, with step lists chosen to lead either to a
 * repaired traversal or to a fixed example.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/math_error.hpp"
#include "knotwarden/error/testing/golden.hpp"

namespace knotwarden::error {
namespace {

using testdata::GoldenCase;
using testdata::GoldenFile;
using testdata::expect_golden;

// The expected help texts: ./golden/math_help.txt (KW_UPDATE_GOLDEN=1 rewrites it).
GoldenFile& math_golden() {
  // Created on first use and kept for the rest of the run, so callers share one file object.
  static GoldenFile file(KW_ERROR_GOLDEN_DIR "/math_help.txt");
  return file;
}

using Steps = std::vector<std::string>;
using M = MathError;

TEST(MathHelp, RewriteName) {
  EXPECT_EQ(rewrite_math_name("value * 2 + x.value + 'value'", "value", "_"), "_ * 2 + x.value + 'value'");
  // The escaped quote must not end the string, or the a after it would be replaced; a2 and _a are
  // words of their own.
  EXPECT_EQ(rewrite_math_name(R"(a + _["a\"a"] + a2 + _a + a)", "a", "b"), R"(b + _["a\"a"] + a2 + _a + b)");
  // An unclosed quote protects everything up to the end, so the second x stays.
  EXPECT_EQ(rewrite_math_name("x + 'unclosed x", "x", "y"), "y + 'unclosed x");
  EXPECT_EQ(rewrite_math_name("", "x", "y"), "");
}

TEST(MathHelp, RebuildTraversal) {
  const Steps steps{"v()", "values(\"age\") [display]", "math(\"value * 2\")"};
  EXPECT_EQ(rebuild_math_traversal(steps, "value * 2", "_ * 2", std::nullopt), "g.v().math(\"_ * 2\")");
  EXPECT_EQ(rebuild_math_traversal(steps, "value * 2", "value * 2", std::string("as(\"x\")")),
            "g.v().as(\"x\").math(\"value * 2\")");
  // No step reads math("other"), so there is nothing to replace and no traversal comes back.
  EXPECT_EQ(rebuild_math_traversal(steps, "other", "_", std::nullopt), std::nullopt);
  EXPECT_EQ(rebuild_math_traversal(std::nullopt, "value * 2", "_", std::nullopt), std::nullopt);
  // Only the first matching step is replaced; maps are left as written.
  EXPECT_EQ(
      rebuild_math_traversal(Steps{"inject({a: 1})", "math(\"a\")", "math(\"a\")"}, "a", "_.a", std::nullopt),
      "g.inject({a: 1}).math(\"_.a\").math(\"a\")");
}


// A repaired example needs the equation to equal the one in the step list, as with "_ + x" and
// age.
TEST(MathHelp, TextByKind) {
  const Steps age{"v()", "values(\"age\")", "math(\"_ + x\")"};
  const Steps sine{"v()", "values(\"age\")", "math(\"sine(_) * 2\")"};
  const Steps value{"v()", "values(\"age\") [display]", "math(\"value * 2\")"};
  // Its equation is "_ / 2", so the case with "x * x.y" finds no matching step and falls back
  // although steps are given.
  const Steps plain{"v()", "values(\"name\")", "math(\"_ / 2\")"};
  const std::vector<GoldenCase> cases = {
      {"syntax", math_functions_help("(_ + ", M::Syntax{}, std::nullopt)},
      {"unknown function, repaired", math_functions_help("sine(_) * 2", M::UnknownFunction{"sine"}, sine)},
      {"unknown function, fallback", math_functions_help("SQR(_)", M::UnknownFunction{"SQR"}, std::nullopt)},
      {"unknown function, nothing close",
       math_functions_help("zzzzzz(1)", M::UnknownFunction{"zzzzzz"}, sine)},
      {"value", math_functions_help("value * 2", M::UnknownVariable{"value"}, value)},
      {"value, fallback", math_functions_help("value + 'value'", M::UnknownVariable{"value"}, std::nullopt)},
      {"variable, labelled", math_functions_help("_ + x", M::UnknownVariable{"x"}, age)},
      {"variable, fallback", math_functions_help("x * x.y", M::UnknownVariable{"x"}, plain)},
      {"bad path", math_functions_help("_.a[3]", M::BadPath{"_.a[3]"}, std::nullopt)},
      {"not a number, current value", math_functions_help("_ / 2", M::NotANumber{"_", "string"}, plain)},
      {"not a number, variable", math_functions_help("a / 2", M::NotANumber{"a", "string"}, plain)},
      {"null, current value", math_functions_help("_ * 3", M::Null{"_"}, std::nullopt)},
      {"null, variable", math_functions_help("a * 3", M::Null{"a"}, std::nullopt)},
      {"division by zero", math_functions_help("a / b", M::DivisionByZero{}, std::nullopt)},
      {"internal", math_functions_help("1", M::Internal{}, std::nullopt)},
  };
  expect_golden(math_golden(), cases);
}

}  // namespace
}  // namespace knotwarden::error
