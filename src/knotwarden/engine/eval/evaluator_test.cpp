#include "knotwarden/engine/eval/evaluator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/run_state.hpp"
#include "knotwarden/engine/eval/scope.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

using testing::Case;
using testing::check_table;
using testing::run_text;
using testing::expect_scripts_same_as_general;

TEST(EvaluatorTest, StatementsAndScopes) {
  const Case cases[] = {
      {"let x = 40; x + 2", "value: 42"},
      {"let x = 1; { let x = 2; } x", "value: 1"},
      {"let x = 1; { x = 5; } x", "value: 5"},
      {"let x = 1; let x = x + 1; x", "value: 2"},
      {"if 1 < 2 { 10 } else { 20 }", "value: 10"},
      {"let r = if false { 1 }; r", "value: ()"},
      {"let n = 0; while n < 5 { n += 1; } n", "value: 5"},
      {"let n = 0; loop { n += 1; if n == 7 { break; } } n", "value: 7"},
      {"let v = loop { break 7; }; v", "value: 7"},
      {"let n = 0; do { n += 1; } until n > 2; n", "value: 3"},
      {"let n = 0; do { n += 1; } while n < 4; n", "value: 4"},
      {"let s = 0; for i in 0..5 { if i == 2 { continue; } s += i; } s", "value: 8"},
      {"let s = 0; for i in 1..=3 { s += i; } s", "value: 6"},
      {"let s = \"\"; for (c, i) in \"ab\" { s += `${c}${i}`; } s", "value: \"a0b1\""},
      {"let s = 0; for x in [3, 4] { s += x; } s", "value: 7"},
      {"for i in 0..3 { continue; }", "value: ()"},
      {"let v = 42; for x in v {}", "error: ErrorFor: For loop expects iterable type (line 1, position 22)"},
      {"let x = 3; switch x { 1 => 10, 3 => 30, _ => 0 }", "value: 30"},
      {"switch 3 { 3 if false => 1, 0..5 => 2, _ => 3 }", "value: 2"},
      {"switch 9 { 1 => 1 }", "value: ()"},
      {"y", "error: ErrorVariableNotFound: Variable not found: y (line 1, position 1)"},
      {"global::d", "error: ErrorVariableNotFound: Variable not found: global::d (line 1, position 1)"},
      {"m::x", "error: ErrorModuleNotFound: Module not found: m (line 1, position 1)"},
      {"let c = 2; if c { }", "error: ErrorMismatchDataType: Data type incorrect: i64 (expecting bool) (line 1, position 15)"},
      {"return 5; 6", "value: 5"},
      {"let a = [1, \"x\", #{b: 2}]; a", "value: [1, \"x\", #{\"b\": 2}]"},
      {"() ?? 2", "value: 2"},
      {"1 ?? nope()", "value: 1"},
      {"false && nope()", "value: false"},
      {"true || nope()", "value: true"},
      {"let one = 1; one && true",
       "error: ErrorMismatchDataType: Data type incorrect: i64 (expecting bool) (line 1, position 14)"},
      {"`a${1 + 1}b`", "value: \"a2b\""},
  };
  check_table(std::begin(cases), std::end(cases));
}

TEST(EvaluatorTest, OperatorsOnPrimitives) {
  const Case cases[] = {
      {"7 / 2", "value: 3"},
      {"-7 / 2", "value: -3"},
      {"-7 % 2", "value: -1"},
      {"7 % -2", "value: 1"},
      {"2 ** 62", "value: 4611686018427387904"},
      {"0 ** 0", "value: 1"},
      {"(-2) ** 63", "value: -9223372036854775808"},
      {"1 << 65", "value: 0"},
      {"-8 >> 100", "value: -1"},
      {"1 << -1", "value: 0"},
      {"6 & 3 | 8 ^ 1", "value: 11"},
      {"0.1 + 0.2 == 0.3", "value: true"},
      {"1 + 0.5", "value: 1.5"},
      {"7.5 % 2", "value: 1.5"},
      {"-7.5 % 2", "value: -1.5"},
      {"1.0 / 0.0", "value: inf"},
      {"\"ab\" + \"cd\"", "value: \"abcd\""},
      {"\"ab\" + 'c'", "value: \"abc\""},
      {"'a' + 'b'", "value: \"ab\""},
      {"'a' == \"a\"", "value: true"},
      {"'a' < \"ab\"", "value: true"},
      {"\"abc\" < \"abd\"", "value: true"},
      {"1 == \"1\"", "value: false"},
      {"1 != \"1\"", "value: true"},
      {"() == ()", "value: true"},
      {"true ^ true", "value: false"},
      {"!true", "value: false"},
      {"let x = 5; -x", "value: -5"},
      {"let x = 7.5; x %= 2; x", "value: 1.5"},
      {"1 / 0", "error: ErrorArithmetic: Division by zero: 1 / 0 (line 1, position 3)"},
      {"9223372036854775807 + 1",
       "error: ErrorArithmetic: Addition overflow: 9223372036854775807 + 1 (line 1, position 21)"},
      {"let x = 9223372036854775807; x += 1;",
       "error: ErrorArithmetic: Addition overflow: 9223372036854775807 + 1 (line 1, position 32)"},
      {"-9223372036854775807 - 2",
       "error: ErrorArithmetic: Subtraction overflow: -9223372036854775807 - 2 (line 1, position 22)"},
      {"4611686018427387904 * 2",
       "error: ErrorArithmetic: Multiplication overflow: 4611686018427387904 * 2 (line 1, position 21)"},
      {"let m = -9223372036854775807 - 1; m / -1",
       "error: ErrorArithmetic: Division overflow: -9223372036854775808 / -1 (line 1, position 37)"},
      {"5 % 0", "error: ErrorArithmetic: Modulo division by zero or overflow: 5 % 0 (line 1, position 3)"},
      {"2 ** -1", "error: ErrorArithmetic: Integer raised to a negative power: 2 ** -1 (line 1, position 3)"},
      {"1 ** 4294967296", "error: ErrorArithmetic: Exponential overflow: 1 ** 4294967296 (line 1, position 3)"},
      {"2 ** 63", "error: ErrorArithmetic: Exponential overflow: 2 ** 63 (line 1, position 3)"},
      {"nope(\"a\", 1)",
       "error: ErrorFunctionNotFound: Function not found: nope (&str | ImmutableString | String, i64) (line 1, "
       "position 1)"},
      {"nope()", "error: ErrorFunctionNotFound: Function not found: nope () (line 1, position 1)"},
      {"[1] + 2", "error: ErrorFunctionNotFound: Function not found: + (array, i64) (line 1, position 5)"},
  };
  check_table(std::begin(cases), std::end(cases));
}

TEST(EvaluatorTest, TryCatch) {
  const Case cases[] = {
      {"let r; try { throw 42; } catch (e) { r = e; } r", "value: 42"},
      {"try { 1 / 0 } catch (e) { return e; }",
       "value: #{\"error\": \"ErrorArithmetic\", \"line\": 1, \"message\": \"Division by zero: 1 / 0\", "
       "\"position\": 9}"},
      {"try { throw 1; } catch { 5 }", "value: ()"},
      {"try { 1 / 0 } catch { throw; }", "error: ErrorArithmetic: Division by zero: 1 / 0 (line 1, position 23)"},
      {"fn f() { throw \"x\"; } try { f() } catch (e) { e }", "value: ()"},
  };
  check_table(std::begin(cases), std::end(cases));
}

TEST(EvaluatorTest, LimitsAreNotCaught) {
  Engine engine = Engine::for_scripts();
  engine.max_operations = 1;
  EXPECT_EQ(run_text(engine, "1"), "error: ErrorTooManyOperations: Too many operations (line 1, position 1)");

  engine.max_operations = 10;
  const auto ast = compile(engine, "while true {}");
  ASSERT_TRUE(ast.has_value());
  RunStats stats;
  auto r = run_ast(engine, *ast, stats);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->kind, EvalErrorKind::ErrorTooManyOperations);
  EXPECT_EQ(stats.operations, 11u);

  engine.max_operations = 1000;
  EXPECT_EQ(run_text(engine, "try { loop {} } catch {}"),
            "error: ErrorTooManyOperations: Too many operations (line 1, position 12)");
  engine.max_operations = 0;
  engine.max_array_size = 2;
  EXPECT_EQ(run_text(engine, "try { [1, [2]] } catch { 0 }"),
            "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 11)");
  EXPECT_EQ(run_text(engine, "[1, 2]"), "value: [1, 2]");
}

// Runs of declarations (the scope makes room for a script's at once, a
// literal's value is pushed without the expression path): each counts its
// statement and its value, and the limits on variables, operations and a
// run's memory stop them where they stopped one at a time.
TEST(EvaluatorTest, DeclarationsCountAndStopAsOneAtATime) {
  const std::string twelve =
      "let a = 1; let b = 2; let c = 3; let d = 4; let e = 5; let f = 6; "
      "let g = 7; let h = 8; let i = 9; let j = 10; let k = 11; let l = 12;";
  struct Row {
    std::string script;
    std::size_t max_variables;
    std::uint64_t max_operations;
    std::uint64_t max_run_memory;
    const char* expected;
    std::uint64_t operations;
  };
  const std::size_t any = Engine::for_scripts().max_variables;
  const Row rows[] = {
      {"let a = 1; let b = \"s\"; let c = true; let d = 1.5; let e = 'x'; let f = (); let g = [1]; let h = a; "
       "let i = 2; let j = 3; [a, b, c, d, e, f, g, h, i, j]",
       any, 0, 0, "value: [1, \"s\", true, 1.5, 'x', (), [1], 1, 2, 3]", 33},
      {twelve + " l", any, 0, 0, "value: 12", 26},
      {twelve + " l", 10, 0, 0, "error: ErrorTooManyVariables: Too many variables defined (line 1, position 112)", 21},
      {"{ " + twelve + " l }", 10, 0, 0,
       "error: ErrorTooManyVariables: Too many variables defined (line 1, position 114)", 22},
      {twelve + " l", any, 15, 0, "error: ErrorTooManyOperations: Too many operations (line 1, position 86)", 16},
      {twelve + " l", any, 0, 100000, "value: 12", 26},
      {"let x = 0; for i in 0..3 { let y = i; let z = 1; x += y + z; } x", any, 0, 0, "value: 6", 35},
  };
  for (const Row& r : rows) {
    Engine engine = Engine::for_scripts();
    engine.optimization_level = OptLevel::Off;
    engine.max_variables = r.max_variables;
    engine.max_operations = r.max_operations;
    engine.max_run_memory = r.max_run_memory;
    RunStats stats;
    EXPECT_EQ(run_text(engine, r.script, &stats), r.expected) << r.script;
    EXPECT_EQ(stats.operations, r.operations) << r.script;
  }
}

TEST(EvaluatorTest, RunsOfIntegerDeclarationsStopWhereEachOneWould) {
  // Beside an engine whose filter lets every variable in, which declares
  // each one on the general road: the same outcome and count with every
  // operation limit, every variable limit and the progress callback
  // stopping the run at every count.
  const char* scripts[] = {
      "let a = 1; let b = 2; let c = 3; let d = 4; let e = 5; let f = 6; a + b + c + d + e + f",
      "let a = 1; let b = \"s\"; let c = 3; const d = 4; let e = 5; let f = a; let g = 7; [a, b, c, d, e, f, g]",
      "let a = 1; { let b = 2; let c = 3; let d = 4; a + b + c + d } + a",
      "fn f(x) { let a = 1; let b = 2; let c = 3; a + b + c + x } f(1) + f(2)",
      "let a = 1; let b = 2; let a = 3; let c = 4; let b = 5; a + b + c",
      "let s = 0; for i in 0..3 { let a = i; let b = 2; let c = 3; s += a + b + c; } s",
      "let a = 1; let b = 2; let c = 3",
  };
  struct Outcome {
    std::string text;
    std::uint64_t operations = 0;
    std::string asked;
    bool operator==(const Outcome&) const = default;
  };
  const auto outcome = [](const char* script, OptLevel level, bool filtered, std::uint64_t max_operations,
                          std::uint64_t max_variables, std::uint64_t stop_at, std::uint64_t interval) {
    Engine engine = Engine::for_scripts();
    engine.optimization_level = level;
    engine.max_operations = max_operations;
    engine.max_variables = max_variables;
    if (filtered) {
      engine.var_def_filter = [](bool, std::string_view, std::uint64_t, bool, bool,
                                 const EvalCallbackContext&) -> EngineResult<bool> { return true; };
    }
    Outcome out;
    if (stop_at != 0) {
      engine.progress_interval = interval;
      engine.progress_callback = [&out, stop_at](std::uint64_t n) -> std::optional<Dynamic> {
        out.asked += std::to_string(n) + " ";
        if (n >= stop_at) return Dynamic::from_int(static_cast<std::int64_t>(n));
        return std::nullopt;
      };
    }
    RunStats stats;
    out.text = run_text(engine, script, &stats);
    out.operations = stats.operations;
    return out;
  };
  const std::uint64_t none = Engine::for_scripts().max_variables;
  for (const char* script : scripts) {
    for (const OptLevel level : {OptLevel::Off, OptLevel::Basic}) {
      const Outcome full = outcome(script, level, true, 0, none, 0, 1);
      EXPECT_EQ(outcome(script, level, false, 0, none, 0, 1), full) << script;
      for (std::uint64_t limit = 1; limit <= full.operations; ++limit) {
        EXPECT_EQ(outcome(script, level, false, limit, none, 0, 1), outcome(script, level, true, limit, none, 0, 1))
            << script << " operation limit " << limit;
        EXPECT_EQ(outcome(script, level, false, 0, none, limit, 1), outcome(script, level, true, 0, none, limit, 1))
            << script << " stopped at " << limit;
        EXPECT_EQ(outcome(script, level, false, 0, none, limit, 3), outcome(script, level, true, 0, none, limit, 3))
            << script << " stopped at " << limit << " asked every 3";
      }
      for (std::uint64_t limit = 0; limit <= 8; ++limit) {
        EXPECT_EQ(outcome(script, level, false, 0, limit, 0, 1), outcome(script, level, true, 0, limit, 0, 1))
            << script << " variable limit " << limit;
      }
    }
  }
}

TEST(EvaluatorTest, IntegerDeclarationsGrowAScopeTheHostFilled) {
  // Five entries of the host's, then eight declarations at once: the scope
  // grows in the middle of the run of them (fewer than nine are not made
  // room for ahead).
  Engine engine = Engine::for_scripts();
  VariableScope scope;
  for (int i = 0; i < 5; ++i) {
    scope.push(ImmutableString("h" + std::to_string(i)), ValueAccess::Writable, Dynamic::from_int(100 * i));
  }
  auto ast = compile(engine, "let a = 1; let b = 2; let c = 3; let d = 4; let e = 5; let f = 6; let g = 7; let h = 8; "
                             "a + b + c + d + e + f + g + h + h4");
  ASSERT_TRUE(ast);
  auto r = run_ast_with_scope(engine, *ast, scope);
  ASSERT_TRUE(r) << r.error()->message();
  EXPECT_EQ(r->as_int(), 436);
  ASSERT_EQ(scope.len(), 13u);
  EXPECT_EQ(scope.name_at(0).view(), "h0");
  EXPECT_EQ(scope.name_at(12).view(), "h");
  EXPECT_EQ(scope.value_at(12).as_int(), 8);
}

TEST(EvaluatorTest, DeclaredNamesOutliveTheTreesTheyCameFrom) {
  // Entries that stay in a scope after the tree that declared them is gone:
  // the host's scope after its script, and a block's after an eval's text.
  // Their names are read after that (under the sanitizers, a name lent from
  // the freed tree shows here).
  Engine engine = Engine::for_scripts();
  VariableScope scope;
  {
    auto ast = compile(engine, "let a = 1; let b = 3; { let c = 3; eval(\"let d = 4;\"); c + d }");
    ASSERT_TRUE(ast);
    auto r = run_ast_with_scope(engine, *ast, scope);
    ASSERT_TRUE(r) << r.error()->message();
    EXPECT_EQ(r->as_int(), 7);
  }
  ASSERT_EQ(scope.len(), 2u);
  EXPECT_EQ(scope.name_at(0).view(), "a");
  EXPECT_EQ(scope.name_at(1).view(), "b");
  auto ast = compile(engine, "a + b");
  ASSERT_TRUE(ast);
  auto r = run_ast_with_scope(engine, *ast, scope);
  ASSERT_TRUE(r) << r.error()->message();
  EXPECT_EQ(r->as_int(), 4);
}

TEST(EvaluatorTest, DataSizesOfLiterals) {
  Engine engine = Engine::for_scripts(5, 0, 1);
  const Case cases[] = {
      {"#{a: #{b: 1}}", "error: ErrorDataTooLarge: Size of object map too large (line 1, position 6)"},
      {"#{a: 1}", "value: #{\"a\": 1}"},
      {"let x = \"abc\"; `${x}${x}`", "error: ErrorDataTooLarge: Length of string too large (line 1, position 22)"},
      {"\"abc\" + \"def\"", "error: ErrorDataTooLarge: Length of string too large (line 1, position 7)"},
  };
  check_table(std::begin(cases), std::end(cases), &engine);
}

TEST(EvaluatorTest, ScriptFunctions) {
  const Case cases[] = {
      {"fn add(a, b) { a + b } add(40, 2)", "value: 42"},
      {"fn fib(n) { if n < 2 { n } else { fib(n - 1) + fib(n - 2) } } fib(15)", "value: 610"},
      {"fn f(x) { return x * 2; 99 } f(4)", "value: 8"},
      {"fn f() { } f()", "value: ()"},
      {"let x = 1; fn f() { x } f()",
       "error: ErrorInFunctionCall: Variable not found: x (line 1, position 21)\nin call to function 'f' (line 1, "
       "position 25)"},
      {"fn g() { 1 / 0 } fn f() { g() } f()",
       "error: ErrorInFunctionCall: Division by zero: 1 / 0 (line 1, position 12)\nin call to function 'g' (line 1, "
       "position 27)\nin call to function 'f' (line 1, position 33)"},
      {"fn f(x) { x } f(1, 2)",
       "error: ErrorFunctionNotFound: Function not found: f (i64, i64) (line 1, position 15)"},
  };
  check_table(std::begin(cases), std::end(cases));
}

// Integer locals and literals are read and changed in place, and string
// locals grown in place; the same
// scripts under a variable resolver that answers nothing take the general
// paths. Both must agree on every value, error, position and operation
// count, also when the operation limit falls inside an in-place step.
TEST(EvaluatorTest, InPlaceStepsMatchTheGeneralPaths) {
  const char* scripts[] = {
      "let s = 0; for i in 0..6 { s += i; s -= 1; s *= 2; } s",
      "let n = 0; while n < 5 { n += 1; } n",
      "let x = 9223372036854775800; for i in 0..10 { x += i; } x",
      "let x = -9223372036854775800; let k = 3; for i in 0..10 { x -= k; } x",
      "let x = 3; for i in 0..70 { x *= 2; } x",
      "let s = 0; for i in 0..3 { s += i; s = s - 1; s = 4; } s",
      "let a = 3; let b = a * 4 - a; [b == 9, a < b, a <= 3, b > a, b >= 10, a != 3, 9223372036854775807 + a]",
      "fn f(n) { if n < 2 { n } else { f(n - 1) + f(n - 2) } } f(6)",
      "let f; for i in 0..3 { f = || i; } f.call()",
      "let s = 0; for i in 0..4 { let t = i; s += t; s += 2; } s",
      // Counting loops whose every statement is changed in place: more
      // than one statement, the loop variable as target or operand, an
      // overflow in a pass's middle statement, a constant or captured
      // target, a body too long for it.
      "let s = 0; let t = 1; for i in 0..5 { s += i; t *= 2; s -= t; } [s, t]",
      "let s = 0; for i in 0..5 { i += 2; s += i; i *= 3; } s",
      "let x = 9223372036854775800; let n = 0; for i in 0..10 { n += 1; x += i; n += 1; } [x, n]",
      "let x = 9223372036854775800; let n = 0; for i in 0..3 { n += 1; x += i; n += 1; } [x, n]",
      "const c = 2; let s = 0; for i in 0..3 { s += c; } s",
      "const c = 2; for i in 0..3 { c += i; } c",
      "let s = 0; let f = || s; for i in 0..3 { s += i; } [s, f.call()]",
      "let s = 0; for i in 0..3 { s += i; s += 1; s += 1; s += 1; s += 1; } s",
      "let s = 0; for i in 1..=4 { s *= i; s += i; } s",
      // Calls whose tests, arguments and bodies the machine runs, and the
      // values that leave them.
      "fn f(a, b) { if a < b { return a; } b } [f(1, 2), f(5, 3), f(\"x\", \"y\"), f(2.5, 1)]",
      "fn g(n) { if n + 1 { 1 } } g(2)",
      "fn d(n) { if n == 0 { 1 / n } else { d(n - 1) } } d(3)",
      "fn h(x) { x.len() + x[0] } let a = [4, 5]; h(a) + a.len()",
      "fn m(k) { this += k; this } let v = 4; let w = v.m(2); [v, w]",
      "fn q(x) { x += 1; x } let y = 1; [q(y), y, q(y + 1)]",
      "fn p(n) { n } let c = 9223372036854775807; p(c + 1)",
      // Arguments evaluated straight into the callee's frame: a variable
      // first is read after the others and copied, natives get it by
      // reference, and every other callee gets the frame's values.
      "fn f(a, b) { a += b; a } let x = 1; [f(x, 2), x, f(x, { x = 5; 2 }), x]",
      "const c = [1]; fn g(a) { a.push(2); a } [g(c), c]",
      "let s = [1, 2]; push(s, 3); fn n() { 1 } push(s, n()); s",
      "fn f(a) { a } fn g() { 1 } [type_of(f(g)), f(1, 2)]",
      "fn f(a) { a } f(nope)",
      "fn f(a, b) { a } f(nope, 1 + 2)",
      "let x = 1; let h = || x; fn g(a) { a += 1; a } fn g2(b, a) { a += b; a } [g(x), x, g2(1, x), x]",
      "fn e(a) {} fn k(a, b, c, d, e, f, g, h, i) { a + b + c + d + e + f + g + h + i } [e(1), k(1, 2, 3, 4, 5, 6, 7, 8, 9)]",
      "fn m() { f2(this) } fn f2(a) { a + 1 } let v = 4; v.m()",
      "fn d(n) { if n > 0 { d(n - 1) } else { n / 0 } } d(2)",
      "let f = |x| x + 1; [f(2), f.call(3)]",
      "fn r(n) { if n == 0 { 0 } else { 1 + r(n - 1) } } [r(30), r(40)]",
      "fn w(a, b) { a * b } w(3, 9223372036854775807 + 1)",
      // Bodies that are one `if`, branches that are one call or operator
      // or that read a local, and the ways out of them: errors inside the
      // callee (with their positions), the call-level limit, a branch that
      // reads no local, an empty branch.
      "fn g(n) { if n > 2 { g(n - 1) * 2 } else { n } } g(5)",
      "fn c(n) { if n < 1 { n } else { c(n - 1) } } c(3)",
      "fn e(n) { if n < 1 { nope } else { e(n - 1) + 1 } } e(2)",
      "fn v(n) { if n < 1 { n / 0 } else { v(n - 1) + 1 } } v(2)",
      "fn o(n) { if n < 1 { 9223372036854775807 } else { o(n - 1) + n } } o(2)",
      "fn z(n) { if n < 1 { n } else { z(n - 1) + 1 } } z(70)",
      "fn y(n) { if n < 1 { [n] } else { y(n - 1) + [n] } } y(3)",
      "fn b(x) { if x { x } } [b(true), b(false)]",
      "fn k(n) { let m = n; if m < 1 { m } else { k(m - 1) + m } } k(4)",
      "fn s(n) { if n < 1 { n } else { let t = s(n - 1); t + n } } s(4)",
      "let x = 2; let f = || x; fn p(n) { if n < 1 { n } else { p(n - 1) + 1 } } [p(x), f.call()]",
      // Parameters found by name (eval, is_def_var, a closure that captures
      // them, a local that shadows one) beside the locals a body declares.
      "fn f(a) { let b = a * 2; eval(\"a + b\") } f(2)",
      "fn f(a, b) { let c = 1; [is_def_var(\"a\"), is_def_var(\"b\"), is_def_var(\"c\"), is_def_var(\"d\")] } f(1, 2)",
      "fn f(a, b) { let c = || a + b; a += 1; c.call() } f(1, 2)",
      "fn f(a) { let a = a + 1; let b = a; a += b; a } [f(1), f(2)]",
      "fn f(a, b) { a } let r = [f(1, 2)]; try { f(\"s\", nope) } catch (e) { r.push(0) } r.push(f(3, 4)); r",
      // Strings grown in place by chars and strings, literal or local; the
      // limit on their length is 12.
      "let s = \"\"; let c = 'é'; let t = \"ab\"; for i in 0..3 { s += 'x'; s += c; s += t; s += \"\"; } s",
      "let s = \"\"; s += \"lit\"; s += \"lit\"; let t = s; s += s; s += t; [s, t]",
      "let s = \"x\"; let m = #{a: s}; s += \"y\"; let f = || s; s += 'z'; [s, m.a, f.call()]",
      "const s = \"a\"; s += \"b\"",
      "let s = 1; s += \"b\"; s += 'c'; s",
      // Operators on integer operators, answered in place up to their
      // height bound; an operator that fails or is no number inside hands
      // the whole tree to the general path.
      "let a = []; for i in 0..4 { a.push((i * 7919) % 1000003); a.push(i % 2 == 0); a.push(3 - (i + 1) * 2); } a",
      "let x = 5; let y = 2; [(x + 1) * (y - 1), ((x * y) - 1) / 3, (((x + y) * 2) - 1) % 4, ((((x + 1) + 1) + 1) + 1) * 2]",
      "let x = 5; let y = 0; x % (y * 3)",
      "let x = 5; let y = 0; [1 + x / (y + 1), x / y]",
      "let x = 9223372036854775807; let y = 1; [(x - y) + 1, (x + y) - 1]",
      "let x = -9223372036854775808; let y = -1; (x / y) + 1",
      "let x = 4; let f = 1.5; [(x * 2) + f, (x < 2) + 1]",
      "let x = 4; let s = \"a\"; (x + 1) + s",
  };
  expect_scripts_same_as_general(scripts, [] {
    Engine engine = Engine::for_scripts();
    engine.tokens.max_string_size = 12;
    return engine;
  });
}

// Arrays grown in place by short literals of integer constants and scalar
// locals or by one such item, and those that take the general path; the
// limit on an array's size is 5.
TEST(EvaluatorTest, ArrayAppendsOfLiteralsAgreeWithTheGeneralPath) {
  const char* const scripts[] = {
      "let a = []; let x = 2; for i in 0..3 { a += [i]; a += [x, 7]; } a",
      "let a = []; let c = 'c'; let f = 1.5; let b = true; a += [c, f, b, 1]; a += [()]; a",
      "let a = []; a += [1, 2, 3, 4, 5, 6]",
      "let a = [1, 2, 3, 4]; a += [5]; a += [6]; a",
      "const a = [1]; a += [2]",
      "let a = [1]; let s = \"x\"; let b = [2]; a += [s]; a += [b]; a += [a.len()]; a",
      "let a = [1]; let f = || a; a += [2]; [a, f.call()]",
      "let a = 1; a += [2]; a",
      "fn g(x) { let a = [x]; a += [x, 1]; a } g(3)",
      "let a = []; a += [nope]",
      "let m = #{a: []}; let a = [1]; m.a += [1]; a += [2, 3]; m.b = [4, 5, 6]; m.a += [a.len(), 0, 0, 0]; [m, a]",
      // One item that is no array, a literal or a local, goes on in place.
      "let a = []; let x = 2; for i in 0..2 { a += i; a += x; } a",
      "let a = [1, 2, 3]; let s = \"t\"; let u = (); a += s; a += u; a += 7; a",
      "let a = [1]; let b = [2, 3]; a += b; a += a; a",
      "const a = [1]; a += 2",
      "let a = [1]; let f = || a; a += 2; [a, f.call()]",
      "let x = 5; let f = || x; let a = []; a += x; x = 6; a += x; [a, f.call()]",
      "let m = #{}; let a = []; a += m; m.x = a; a += m; [a, m]",
      "let a = []; loop { a += 1; }",
  };
  expect_scripts_same_as_general(scripts, [] {
    Engine engine = Engine::for_scripts();
    engine.max_array_size = 5;
    return engine;
  });
}

// Assignments to an element of a local's map or array (`m[k]`, `m.x[k]`,
// `m.x`) find the element from the local's slot; the same scripts under a
// variable resolver that answers nothing take the general chain. Both must
// agree on every value, error, position and operation count, at every
// operation limit, and under the size limits (3 map entries, 4 array
// items, 12 string bytes) that the elements take their containers past.
TEST(EvaluatorTest, ElementAssignmentsMatchTheGeneralChain) {
  const char* const scripts[] = {
      "let m = #{}; for k in [\"a\", \"b\", \"a\"] { m[k] = k + \"!\"; } m",
      "let m = #{}; for k in [\"a\", \"b\", \"c\", \"d\"] { m[k] = 1; } m",
      "let a = [1, 2, 3]; a[0] = 7; a[-1] = [8]; a[1] = \"xy\"; a",
      "let a = [1, 2]; a[2] = 3",
      "let a = [1, 2]; a[-3] = 3",
      "let a = [1, 2]; a[\"x\"] = 3",
      "let m = #{}; m[1] = 3",
      "let m = #{a: 1}; m[\"a\"] += 2; m[\"b\"] = \"x\"; m[\"b\"] += \"yz\"; m.b += 'w'; m",
      "let a = [\"\"]; for i in 0..3 { a[0] += \"abcd\"; } a",
      "let a = [[]]; a[0] = [1, 2, 3, 4]; a[0] = [1, 2, 3, 4, 5]",
      "let m = #{x: #{}, y: [0, 0]}; m.x[\"a\"] = 1; m.y[1] = 2; m.x.b = 3; [m, m.x.len()]",
      // A constant's map takes no new entry on either road.
      "const m = #{x: #{}}; m[\"a\"] = 1",
      "const m = #{x: #{}}; m.x[\"a\"] = 1",
      "const m = #{x: #{}}; m.x.b = 1",
      "const m = #{x: #{}}; try { m.x[\"a\"] = 1 } catch { } [m.len(), m.x.len()]",
      "let m = #{x: #{}}; for k in [\"a\", \"b\", \"c\"] { m.x[k] = 1; } m",
      "let m = #{x: 1}; m.y[\"a\"] = 1",
      "let m = #{x: 1}; m.x[\"a\"] = 1",
      "let m = #{x: \"abc\"}; m.x[1] = 'z'; m.x",
      "let m = #{}; m.a = 1; m.b = [1]; m.a = \"abcdefghijklm\"",
      "let a = [1]; a.x = 1",
      "let b = blob(3); b[1] = 255; b",
      "let n = 5; n[1] = true; n",
      "const m = #{}; m[\"a\"] = 1; m.len()",
      "const a = [1]; a[0] = 2",
      // Through a captured variable (a shared cell), into a captured
      // value, and an index that changes the variable it indexes.
      "let m = #{}; let f = || m; m[\"a\"] = 1; m.b = 2; [m, f.call()]",
      "let c = [1, 2]; let f = || c; let m = #{}; m.f = f; m[\"x\"] = [1]; c.push(3); m.y = 1; m.len()",
      "let m = #{a: 1}; m[{ m = [5, 6]; 1 }] = 7; m",
      "let m = #{a: [0]}; m.a[{ m.a = [1, 2]; 1 }] = 7; m",
      "let m = #{a: 1}; m?[\"a\"] = 2; m",
      "let m = #{}; m[nope] = 1",
      "let m = #{}; m[\"a\"] = nope",
      "let m = #{}; fn f(x) { x[\"a\"] = 1; x } [f(m), m]",
  };
  expect_scripts_same_as_general(scripts, [] {
    Engine engine = Engine::for_scripts(12, 4, 3);
    engine.global_modules.push_back(thread_standard_module());
    return engine;
  });
}

// A run starts with the engine's default tag as its user tag; native
// functions read and change the run's copy only.
TEST(EvaluatorTest, RunsStartWithTheEngineTag) {
  Engine engine = Engine::for_scripts();
  engine.default_tag = Dynamic::from_int(7);
  Module natives;
  const NativeFlags with_context{.wants_context = true};
  ASSERT_TRUE(register_native_fn(
                  natives, "run_tag", {},
                  [](const CallContext* ctx, std::span<Dynamic*>) -> EvalResult { return ctx->run_state->user_tag; },
                  with_context)
                  .has_value());
  ASSERT_TRUE(register_native_fn(
                  natives, "set_run_tag", {kDynamicType},
                  [](const CallContext* ctx, std::span<Dynamic*> a) -> EvalResult {
                    ctx->run_state->user_tag = *a[0];
                    return Dynamic();
                  },
                  with_context)
                  .has_value());
  engine.global_modules.push_back(std::make_shared<const Module>(std::move(natives)));
  EXPECT_EQ(run_text(engine, "let a = run_tag(); set_run_tag(\"x\"); [a, run_tag()]"), "value: [7, \"x\"]");
  EXPECT_EQ(run_text(engine, "run_tag()"), "value: 7");
}

TEST(EvaluatorTest, CallLevels) {
  Engine engine = Engine::for_scripts();
  engine.max_call_levels = 32;
  // depth(n) makes n nested calls.
  const char* prog = "fn depth(n) { if n > 1 { depth(n - 1) } else { n } } ";
  EXPECT_EQ(run_text(engine, std::string(prog) + "depth(32)"), "value: 1");
  EXPECT_EQ(run_text(engine, std::string(prog) + "depth(33)"),
            "error: ErrorStackOverflow: Stack overflow (line 1, position 54)");
  // Endless recursion under a large call limit still ends with an error.
  engine.max_call_levels = 1000000;
  const std::string endless = "fn r(n) { r(n + 1) } r(0)";
  auto r = eval_script(engine, endless);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->kind, EvalErrorKind::ErrorStackOverflow);
}


// A scope mixing owned names and lent ones: both are read back as they
// were given through growths, a copy owns all of its names (it outlives
// what lent them), and a rewind drops an owned name at any depth once.
TEST(VariableScopeTest, LentAndOwnedNamesThroughGrowthCopiesAndRewinds) {
  std::vector<ImmutableString> lent;
  for (int i = 0; i < 20; ++i) lent.emplace_back("lent" + std::to_string(i));
  VariableScope scope;
  for (int i = 0; i < 20; ++i) {
    if (i % 3 == 0) {
      scope.push(ImmutableString("own" + std::to_string(i)), ValueAccess::Writable, Dynamic::from_int(i));
    } else {
      scope.push_lent(lent[i], ValueAccess::Writable, Dynamic::from_int(i));
    }
  }
  const auto name = [](int i) { return (i % 3 == 0 ? "own" : "lent") + std::to_string(i); };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(scope.name_at(i).view(), name(i)) << i;
  ASSERT_NE(scope.find("own9"), nullptr);
  EXPECT_EQ(scope.find("own9")->as_int(), 9);

  VariableScope copy(scope);
  scope.rewind(0);
  lent.clear();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(copy.name_at(i).view(), name(i)) << i;

  // Rewinds above, across and below the owned names; a container among
  // lent entries is seen.
  EXPECT_FALSE(copy.rewind_seeing_containers(19));
  EXPECT_EQ(copy.len(), 19u);
  const ImmutableString kept("kept");
  copy.push_lent(kept, ValueAccess::Writable, Dynamic::from_array(Array()));
  EXPECT_TRUE(copy.rewind_seeing_containers(10));
  ASSERT_EQ(copy.len(), 10u);
  EXPECT_EQ(copy.find("own12"), nullptr);
  EXPECT_EQ(copy.name_at(9).view(), "own9");
  copy.push(ImmutableString("again"), ValueAccess::Writable, Dynamic::from_int(1));
  EXPECT_EQ(copy.position_of("again"), std::optional<std::size_t>(10));
  EXPECT_FALSE(copy.rewind_seeing_containers(0));
  EXPECT_EQ(copy.len(), 0u);
}

// Declarations inside function bodies and loop bodies (which run as
// register programs): closures that capture them, more of them than a
// frame's first room, values that own storage, shadowing, a failure inside
// a block that declared, and the limit on variables; the same values,
// errors and operation counts as the general road at every limit.
TEST(EvaluatorTest, DeclarationsInsideProgramsMatchTheGeneralPath) {
  const char* const scripts[] = {
      "fn f(n) { let a = n + 1; let g = |x| x + a; g.call(n) } f(1) + f(2)",
      "fn f(n) { let a = 1; let b = 2; let c = 3; let d = 4; let e = 5; let f = 6; let g = 7; let h = 8; "
      "let i = 9; let j = 10; a + b + c + d + e + f + g + h + i + j + n } f(1) + f(2)",
      "fn f(n) { if n < 1 { return []; } let s = \"x\"; let a = f(n - 1); [a, s, n] } f(4)",
      "let r = 0; for i in 0..5 { let t = [i]; let m = #{a: t}; let t = i * 2; r += t + m.a[0]; } r",
      "let r = 0; for i in 0..5 { let t = i; if t == 3 { let u = t / 0; } r += t; } r",
      "fn f(n) { let a = n; let b = a * 2; { let a = b; b = a + 1; } a + b } let s = 0; for i in 0..4 { s += f(i); } s",
      "fn f(n) { let a = 1; let b = 2; let c = 3; let d = 4; let e = 5; let f = 6; let g = 7; let h = 8; "
      "let i = 9; let j = 10; let k = 11; let l = 12; a } f(1)",
      "fn f(n) { let a = n; throw a; } let r = 0; for i in 0..3 { let k = i; try { f(k) } catch (e) { r += e; } } r",
  };
  expect_scripts_same_as_general(scripts, [] {
    Engine engine = Engine::for_scripts();
    engine.max_variables = 12;
    return engine;
  });
}

}  // namespace
}  // namespace knotwarden::engine
