#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/math_error.hpp"

namespace knotwarden::error {
namespace {

using Steps = std::vector<std::string>;
using M = MathError;

TEST(MathHelp, RewriteName) {
  EXPECT_EQ(rewrite_math_name("value * 2 + x.value + 'value'", "value", "_"), "_ * 2 + x.value + 'value'");
  EXPECT_EQ(rewrite_math_name(R"(a + _["a\"a"] + a2 + _a + a)", "a", "b"), R"(b + _["a\"a"] + a2 + _a + b)");
  EXPECT_EQ(rewrite_math_name("x + 'unclosed x", "x", "y"), "y + 'unclosed x");
  EXPECT_EQ(rewrite_math_name("", "x", "y"), "");
}

TEST(MathHelp, RebuildTraversal) {
  const Steps steps{"v()", "values(\"age\") [display]", "math(\"value * 2\")"};
  EXPECT_EQ(rebuild_math_traversal(steps, "value * 2", "_ * 2", std::nullopt), "g.v().math(\"_ * 2\")");
  EXPECT_EQ(rebuild_math_traversal(steps, "value * 2", "value * 2", std::string("as(\"x\")")),
            "g.v().as(\"x\").math(\"value * 2\")");
  EXPECT_EQ(rebuild_math_traversal(steps, "other", "_", std::nullopt), std::nullopt);
  EXPECT_EQ(rebuild_math_traversal(std::nullopt, "value * 2", "_", std::nullopt), std::nullopt);
  // Only the first matching step is replaced; maps are left as written.
  EXPECT_EQ(
      rebuild_math_traversal(Steps{"inject({a: 1})", "math(\"a\")", "math(\"a\")"}, "a", "_.a", std::nullopt),
      "g.inject({a: 1}).math(\"_.a\").math(\"a\")");
}

struct Case {
  const char* name;
  std::string actual;
  std::string expected;
};

TEST(MathHelp, TextByKind) {
  const Steps age{"v()", "values(\"age\")", "math(\"_ + x\")"};
  const Steps sine{"v()", "values(\"age\")", "math(\"sine(_) * 2\")"};
  const Steps value{"v()", "values(\"age\") [display]", "math(\"value * 2\")"};
  const Steps plain{"v()", "values(\"name\")", "math(\"_ / 2\")"};
  const std::vector<Case> cases = {
      {"syntax", math_functions_help("(_ + ", M::Syntax{}, std::nullopt),
       "math() evaluates an equation like TinkerPop does: numbers, the operators + "
       "- * / % and ^ (power), parentheses, the functions abs, acos, asin, atan, cbrt, "
       "ceil, cos, cosh, cot, exp, expm1, floor, log, log10, log1p, log2, pow, signum, "
       "sin, sinh, sqrt, tan, tanh (log is the natural logarithm), the constants pi, "
       "e, π and φ, the current value _ and variables that name a key of the current "
       "map, a side effect or a step label. The result is always a double. Fix the "
       "equation at the marked position, for example g.v().values(\"age\").math(\"(_ "
       "+ 1) * 2\")."},
      {"unknown function, repaired", math_functions_help("sine(_) * 2", M::UnknownFunction{"sine"}, sine),
       "'sine' is not a math() function; did you mean sin (sine (radians)), sinh (hyperbolic "
       "sine), asin (arc sine (radians))? For example g.v().values(\"age\").math(\"sin(_) "
       "* 2\"). math() evaluates an equation like TinkerPop does: numbers, the operators "
       "+ - * / % and ^ (power), parentheses, the functions abs, acos, asin, atan, "
       "cbrt, ceil, cos, cosh, cot, exp, expm1, floor, log, log10, log1p, log2, pow, "
       "signum, sin, sinh, sqrt, tan, tanh (log is the natural logarithm), the constants "
       "pi, e, π and φ, the current value _ and variables that name a key of the current "
       "map, a side effect or a step label. The result is always a double."},
      {"unknown function, fallback", math_functions_help("SQR(_)", M::UnknownFunction{"SQR"}, std::nullopt),
       "'SQR' is not a math() function; did you mean sqrt (square root), sin (sine "
       "(radians))? For example g.v().values(\"age\").math(\"sqrt(_)\"). math() evaluates "
       "an equation like TinkerPop does: numbers, the operators + - * / % and ^ (power), "
       "parentheses, the functions abs, acos, asin, atan, cbrt, ceil, cos, cosh, cot, "
       "exp, expm1, floor, log, log10, log1p, log2, pow, signum, sin, sinh, sqrt, "
       "tan, tanh (log is the natural logarithm), the constants pi, e, π and φ, the "
       "current value _ and variables that name a key of the current map, a side effect "
       "or a step label. The result is always a double."},
      {"unknown function, nothing close",
       math_functions_help("zzzzzz(1)", M::UnknownFunction{"zzzzzz"}, sine),
       "'zzzzzz' is not a math() function. math() evaluates an equation like TinkerPop "
       "does: numbers, the operators + - * / % and ^ (power), parentheses, the functions "
       "abs, acos, asin, atan, cbrt, ceil, cos, cosh, cot, exp, expm1, floor, log, "
       "log10, log1p, log2, pow, signum, sin, sinh, sqrt, tan, tanh (log is the natural "
       "logarithm), the constants pi, e, π and φ, the current value _ and variables "
       "that name a key of the current map, a side effect or a step label. The result "
       "is always a double."},
      {"value", math_functions_help("value * 2", M::UnknownVariable{"value"}, value),
       "The current value is named _ in math(), as in TinkerPop; value is not a name "
       "for it. For example g.v().math(\"_ * 2\"). math() evaluates an equation like "
       "TinkerPop does: numbers, the operators + - * / % and ^ (power), parentheses, "
       "the functions abs, acos, asin, atan, cbrt, ceil, cos, cosh, cot, exp, expm1, "
       "floor, log, log10, log1p, log2, pow, signum, sin, sinh, sqrt, tan, tanh (log "
       "is the natural logarithm), the constants pi, e, π and φ, the current value "
       "_ and variables that name a key of the current map, a side effect or a step "
       "label. The result is always a double."},
      {"value, fallback", math_functions_help("value + 'value'", M::UnknownVariable{"value"}, std::nullopt),
       "The current value is named _ in math(), as in TinkerPop; value is not a name "
       "for it. For example g.v().values(\"age\").math(\"_ + 'value'\"). math() evaluates "
       "an equation like TinkerPop does: numbers, the operators + - * / % and ^ (power), "
       "parentheses, the functions abs, acos, asin, atan, cbrt, ceil, cos, cosh, cot, "
       "exp, expm1, floor, log, log10, log1p, log2, pow, signum, sin, sinh, sqrt, "
       "tan, tanh (log is the natural logarithm), the constants pi, e, π and φ, the "
       "current value _ and variables that name a key of the current map, a side effect "
       "or a step label. The result is always a double."},
      {"variable, labelled", math_functions_help("_ + x", M::UnknownVariable{"x"}, age),
       "math() reads a variable other than _ from, in this order, a key of the current "
       "map (project(\"x\", ...), value_map(), element_map()), a side effect (g.with_side_effect(\"x\", "
       "10), aggregate(\"x\")) or a step label (as(\"x\")), and 'x' is none of these for "
       "this traverser. Label the value it should read, for example g.v().values(\"age\").as(\"x\").math(\"_ "
       "+ x\"), or declare it as a side effect, for example g.with_side_effect(\"x\", "
       "10).v().values(\"age\").math(\"_ + x\"). To read a key of the current value itself, "
       "use the nested form _.x (a Knotwarden extension), for example g.v().element_map().math(\"_ "
       "+ _.x\")."},
      {"variable, fallback", math_functions_help("x * x.y", M::UnknownVariable{"x"}, plain),
       "math() reads a variable other than _ from, in this order, a key of the current "
       "map (project(\"x\", ...), value_map(), element_map()), a side effect (g.with_side_effect(\"x\", "
       "10), aggregate(\"x\")) or a step label (as(\"x\")), and 'x' is none of these for "
       "this traverser. Label the value it should read, for example g.v().values(\"age\").as(\"x\").math(\"x "
       "* x.y\"), or declare it as a side effect, for example g.with_side_effect(\"x\", "
       "10).v().values(\"age\").math(\"x * x.y\"). To read a key of the current value "
       "itself, use the nested form _.x (a Knotwarden extension), for example g.v().element_map().math(\"_.x "
       "* _.x.y\")."},
      {"bad path", math_functions_help("_.a[3]", M::BadPath{"_.a[3]"}, std::nullopt),
       "Nested access such as _.a[3] is a Knotwarden extension of math(): after a "
       "variable, .key or [\"key\"] reads a key of a map (value_map(), element_map(), "
       "project(), a map-valued property) or a property of a vertex or edge, and [n] "
       "an element of a list (a negative n counts from the end). The path leads to "
       "no value for this traverser: check the key or index against the value, for "
       "example g.v().element_map().limit(1), and keep only traversers that have it "
       "before math(), for example g.v().has(\"age\").element_map().math(\"_.age * 2\")."},
      {"not a number, current value", math_functions_help("_ / 2", M::NotANumber{"_", "string"}, plain),
       "math() computes with numbers only, and _ is a string. Convert the value with "
       "as_number(GType.DOUBLE) first, for example g.v().values(\"name\").as_number(GType.DOUBLE).math(\"_ "
       "/ 2\"), or inside the by() that reads it, for example "
       "by(__.values(\"age\").as_number(GType.DOUBLE))."},
      {"not a number, variable", math_functions_help("a / 2", M::NotANumber{"a", "string"}, plain),
       "math() computes with numbers only, and a is a string. Convert the value with "
       "as_number(GType.DOUBLE) first, for example "
       "g.v().values(\"age\").as_string().as_number(GType.DOUBLE).math(\"a "
       "/ 2\"), or inside the by() that reads it, for example "
       "by(__.values(\"age\").as_number(GType.DOUBLE))."},
      {"null, current value", math_functions_help("_ * 3", M::Null{"_"}, std::nullopt),
       "_ is null, and math() computes with numbers only. Keep only traversers that "
       "have the value before math(), for example g.v().has(\"age\").math(\"_ * 3\").by(\"age\"), "
       "or replace a missing value with a default inside the by(), for example "
       "by(__.coalesce(__.values(\"age\"), "
       "__.constant(0)))."},
      {"null, variable", math_functions_help("a * 3", M::Null{"a"}, std::nullopt),
       "a is null, and math() computes with numbers only. Keep only traversers that "
       "have the value before math(), for example g.v().has(\"age\").math(\"_ + 1\").by(\"age\"), "
       "or replace a missing value with a default inside the by(), for example "
       "by(__.coalesce(__.values(\"age\"), "
       "__.constant(0)))."},
      {"division by zero", math_functions_help("a / b", M::DivisionByZero{}, std::nullopt),
       "math() follows TinkerPop: a zero divisor of / or % (or cot(x) where tan(x) "
       "is 0) is an error, not infinity. Keep only traversers with a non-zero divisor "
       "before math(), for example g.v().project(\"a\", "
       "\"b\").by(\"age\").by(__.out().count()).where(__.select(\"b\").is(P.neq(0))).math(\"a "
       "/ b\"). The failing equation was math(\"a / b\")."},
      {"internal", math_functions_help("1", M::Internal{}, std::nullopt),
       "This is an internal error of the math() engine, not of the equation math(\"1\"); "
       "please report it together with the equation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

}  // namespace
}  // namespace knotwarden::error
