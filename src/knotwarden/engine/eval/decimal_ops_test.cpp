// The built-in operators on decimals (alone and mixed with integers) and
// their arithmetic error texts. No script text makes a decimal literal yet,
// so the scripts build them with dec("text").
#include <gtest/gtest.h>

#include <memory>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;

// Builds the engine both tests run on: the script defaults plus one native function, which turns
// text into a decimal so that a script can hold one. The engine is returned by value, so each test
// works on its own.
Engine engine_with_dec() {
  Engine engine = Engine::for_scripts();
  Module m;
  // EXPECT_TRUE and not ASSERT_TRUE, since gtest's fatal assertions return without a value and
  // this function returns an Engine.
  EXPECT_TRUE(register_native_fn(m, "dec", {kStringType},
                                 [](const CallContext*, std::span<Dynamic*> a) -> EvalResult {
                                   // The parse result is dereferenced as it comes, so a script
                                   // here must pass text that parses as a decimal.
                                   return Dynamic::from_decimal(*base::Decimal::parse(a[0]->as_string().view()));
                                 })
                  .has_value());
  // Comes after the registration because `m` is moved from here; from then on the module is shared
  // as const. Being global, it lets scripts call dec with no namespace.
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(m)));
  return engine;
}

TEST(DecimalOpsTest, ArithmeticAndComparisonWithIntegers) {
  Engine engine = engine_with_dec();
  // Results keep their scale, 2 * 1.25 giving 2.50, while comparison goes by value, so 1 equals
  // 1.00. The op-assignment chain runs 1.5, 2.5, 5.0, 4.5, 2.25 and ends at 0.25, so a fault in
  // one step shows in the last value.
  check_table(engine, {
                          {"dec(\"1.5\") + 1", "value: 2.5"},
                          {"2 * dec(\"1.25\")", "value: 2.50"},
                          {"dec(\"0.1\") + dec(\"0.2\") == dec(\"0.3\")", "value: true"},
                          {"[1 == dec(\"1.00\"), dec(\"2\") > 1, dec(\"-0.5\") < 0, dec(\"1\") != 1]",
                           "value: [true, true, true, false]"},
                          {"dec(\"1\") / 3", "value: 0.3333333333333333333333333333"},
                          {"dec(\"7.5\") % 2", "value: 1.5"},
                          {"dec(\"1.5\") ** 2", "value: 2.25"},
                          {"-dec(\"1.5\")", "value: -1.5"},
                          {"let d = dec(\"1.5\"); d += 1; d *= 2; d -= dec(\"0.5\"); d /= 2; d %= 2; d", "value: 0.25"},
                          {"let d = dec(\"3\"); d **= 2; d", "value: 9"},
                          // Floats and decimals have no built-in operator: the registered
                          // functions would decide, and there are none here.
                          {"dec(\"1\") + 1.0",
                           "error: ErrorFunctionNotFound: Function not found: + (decimal, f64) (line 1, position 10)"},
                      });
}

// Pins whole messages: both operands as decimals print them, and the position of the operator, not
// of the expression's start. In `dec("1.5") / 0` the slash is the 12th character.
TEST(DecimalOpsTest, ArithmeticErrorTexts) {
  Engine engine = engine_with_dec();
  // 79228162514264337593543950335 is 2^96 - 1, the largest decimal, and the range is symmetric, so
  // one step beyond either end overflows. Dividing it by 0.1 would make it ten times larger, and
  // 10 ** 29 passes it where 10 ** 28 would still fit. The bound on the exponent holds even for
  // base 1: 1000000.9 counts as 1000000 and passes, 1000001 fails.
  check_table(
      engine,
      {
          {"dec(\"1.5\") / 0", "error: ErrorArithmetic: Division by zero: 1.5 / 0 (line 1, position 12)"},
          {"dec(\"79228162514264337593543950335\") + 1",
           "error: ErrorArithmetic: Addition overflow: 79228162514264337593543950335 + 1 (line 1, position 38)"},
          {"dec(\"-79228162514264337593543950335\") - 1",
           "error: ErrorArithmetic: Subtraction overflow: -79228162514264337593543950335 - 1 (line 1, position 39)"},
          {"dec(\"79228162514264337593543950335\") * 2",
           "error: ErrorArithmetic: Multiplication overflow: 79228162514264337593543950335 * 2 (line 1, position 38)"},
          {"dec(\"79228162514264337593543950335\") / dec(\"0.1\")",
           "error: ErrorArithmetic: Division overflow: 79228162514264337593543950335 / 0.1 (line 1, position 38)"},
          {"dec(\"5\") % 0", "error: ErrorArithmetic: Modulo division by zero or overflow: 5 % 0 (line 1, position 10)"},
          // The exponent is truncated and bounded; a negative one has no power.
          {"dec(\"1\") ** dec(\"1000000.9\")", "value: 1"},
          {"dec(\"1\") ** dec(\"1000001\")", "error: ErrorArithmetic: Exponential overflow: 1 ** 1000001 (line 1, position 10)"},
          {"dec(\"4\") ** dec(\"-0.5\")", "error: ErrorArithmetic: Exponential overflow: 4 ** -0.5 (line 1, position 10)"},
          {"dec(\"10\") ** 29", "error: ErrorArithmetic: Exponential overflow: 10 ** 29 (line 1, position 11)"},
          // The fraction of the exponent counts, in decimal precision.
          {"dec(\"2\") ** dec(\"1.5\")", "value: 2.8284271247461900976033774"},
          {"dec(\"-8\") ** dec(\"0.5\")", "error: ErrorArithmetic: Exponential overflow: -8 ** 0.5 (line 1, position 11)"},
          // An op-assignment leaves the target unchanged when it fails.
          {"let d = dec(\"2\"); let r = (); try { d **= -1 } catch (e) { r = [d, e.message] } r",
           "value: [2, \"Exponential overflow: 2 ** -1\"]"},
          {"let d = dec(\"2\"); d /= 0", "error: ErrorArithmetic: Division by zero: 2 / 0 (line 1, position 21)"},
      });
}

}  // namespace
}  // namespace knotwarden::engine
