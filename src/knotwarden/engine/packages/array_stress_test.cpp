// Array functions under load and under hostile callbacks, run under the
// sanitizers: a reduce over a million elements, comparers that contradict
// themselves or fail, callbacks that recurse past the call-level limit or
// reach the array they walk. Each must finish with every element in place
// or with an error, never a crash or a report.
#include <gtest/gtest.h>

#include <string>

#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

// Without data-size limits: the work itself builds a million elements.
std::string run_big(std::string_view script) {
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.global_modules.push_back(thread_standard_module());
  return testing::run_text(engine, script);
}

TEST(ArrayStressTest, ReduceOverAMillionElements) {
  EXPECT_EQ(run_big("let a = []; for i in 0..1000000 { a.push(i); } a.reduce(|s, v| s + v, 0)"),
            "value: 499999500000");
}

TEST(ArrayStressTest, ComparersThatLieOrFailKeepEveryElement) {
  // Answers that depend on a counter, on nothing but the call order, and
  // failures every third call: each sort ends with the same multiset (a
  // failure ends the sort, and its error reaches the script).
  const char* comparers[] = {
      "|a, b| { n += 1; n % 3 == 0 }",
      "|a, b| { n += 1; if n % 2 == 0 { -1 } else { 1 } }",
      "|a, b| { n += 1; if n % 3 == 0 { throw \"no\"; } a < b }",
      "|a, b| true",
  };
  for (const char* comparer : comparers) {
    const std::string script = std::string("let n = 0; let a = []; for i in 0..3000 { a.push(i % 97); } try { a.sort(") +
                               comparer + "); } catch { } let s = 0; for v in a { s += v; } [a.len(), s]";
    EXPECT_EQ(run_big(script), "value: [3000, 143685]") << comparer;
  }
  EXPECT_TRUE(run_big("let n = 0; [3, 1, 2].sort(" + std::string(comparers[2]) + ")")
                  .starts_with("error: ErrorInFunctionCall: Runtime error: no"));
}

// The callbacks of one call share a nested evaluation: what they count
// still reaches the calling run's operation limit, and a callback that
// failed leaves nothing behind for the next one.
TEST(ArrayStressTest, CallbacksOfOneCallCountAgainstTheRunAndStartClean) {
  Engine engine = Engine::for_scripts(0, 0, 0);
  engine.global_modules.push_back(thread_standard_module());
  engine.max_operations = 20000;
  const char* busy = "let a = []; for i in 0..100 { a.push(i); } a.map(|v| { let s = 0; for j in 0..100 { s += j; } s })";
  EXPECT_NE(testing::run_text(engine, busy).find("Too many operations"), std::string::npos);
  engine.max_operations = 0;
  EXPECT_EQ(testing::run_text(engine, "let n = 0; [1, 2, 3, 4, 5].filter(|v| { let k = 0; try { if v % 2 == 1 { "
                                      "for i in 0..3 { k += i; throw k; } } } catch { return false } n += 1; true })"),
            "value: [2, 4]");
  // A comparer that fails deep inside nested blocks and calls ends its sort;
  // the next calls start clean.
  EXPECT_EQ(run_big("fn f(x) { if x > 0 { { let y = x; throw y } } x } let a = [5, 3, 9, 1, 7]; "
                    "try { a.sort(|x, y| { if x == 9 { f(x) } else { x - y } }); } catch { } a.sort(); "
                    "a.map(|v| v * 10)"),
            "value: [10, 30, 50, 70, 90]");
}

TEST(ArrayStressTest, DeepRecursionInsideACallbackEndsWithAnError) {
  const std::string got =
      run_big("fn deep(n) { if n == 0 { 0 } else { deep(n - 1) + 1 } } [1, 2].map(|v| deep(100000))");
  EXPECT_TRUE(got.starts_with("error: ErrorInFunctionCall: ")) << got;
  EXPECT_NE(got.find("Stack overflow"), std::string::npos) << got;
}

TEST(ArrayStressTest, CallbacksThatReachTheWalkedArrayMeetItBorrowed) {
  // Growing, clearing or sorting the array from inside its own callback.
  const char* scripts[] = {
      "let x = [1, 2, 3]; x.map(|v| { x.push(v); v })",
      "let x = [1, 2, 3]; x.filter(|v| { x.clear(); true })",
      "let x = [1, 2, 3]; x.reduce(|s, v| { x.truncate(0); s + v }, 0)",
      "let x = [3, 1, 2]; x.sort(|a, b| { x.sort(); a < b }); x",
  };
  for (const char* script : scripts) {
    const std::string got = run_big(script);
    EXPECT_NE(got.find("Data race detected"), std::string::npos) << script << "\n" << got;
  }
  // Through `this` a callback changes its own element only.
  EXPECT_EQ(run_big("let x = [1, 2, 3]; x.for_each(|| this = this * 2); x"), "value: [2, 4, 6]");
}

// A method running on a part of a captured variable holds the variable as
// a method on the variable itself does, and an assignment to a held
// variable is refused: the running call would go on in a value the
// callback replaced or moved (these were reads of freed memory).
TEST(ArrayStressTest, CallbacksMeetTheVariableOfAPartBorrowed) {
  const char* refused[] = {
      "let a = [[1, 2]]; let f = |v| { a.push(1); true }; a[0].retain(f); a",
      "let a = #{x: [1, 2]}; a.x.retain(|v| { a.y = 1; true }); a",
      "let m = #{a: [1]}; m.a.retain(|v| { m.a.push(1); true }); m",
      "let a = [[1, 2]]; a[0].map(|v| a.len())",
      "let a = [1, 2]; a.retain(|v| { a = 5; true }); a",
      "let a = [1, 2]; a.retain(|v| { a += 5; true }); a",
      "let a = [1, 2]; a.retain(|v| { a[0] = 5; true }); a",
      "let a = [[1, 2]]; a[0].retain(|v| { a[0] = 5; true }); a",
      "let a = [[1, 2]]; a[0].retain(|v| { a = 5; true }); a",
      "let a = #{x: [1, 2]}; a.x.retain(|v| { a.x = 5; true }); a",
      "let m = #{a: 1, b: 2}; let f = |k| { m = 5; 1 }; [m.map(f), m]",
      "let a = [1, 2, 3]; let f = |v| { a = 5; v }; [a.map(f), a]",
  };
  for (const char* script : refused) {
    const std::string got = run_big(script);
    EXPECT_NE(got.find("Data race detected"), std::string::npos) << script << "\n" << got;
  }
  const struct {
    const char* script;
    const char* value;
  } allowed[] = {
      {"let a = [[3, 1, 2]]; let g = || a; a[0].sort(); a[0].retain(|v| v > 1); a", "value: [[2, 3]]"},
      {"let a = #{x: #{y: [1]}}; let g = || a; a.x.y.push(2); a.x.y.len()", "value: 2"},
      {"let a = [[1, 2]]; let g = || a; a[0] = 7; a[0] += 1; a", "value: [8]"},
      {"let a = [1, 2]; let f = || { a = 5; }; f.call(); a", "value: 5"},
      {"let a = [[1, 2]]; let b = [0]; a[0].retain(|v| { b[0] = v; true }); b", "value: [2]"},
  };
  for (const auto& c : allowed) EXPECT_EQ(run_big(c.script), c.value) << c.script;
}

}  // namespace
}  // namespace knotwarden::engine
