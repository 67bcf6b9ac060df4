// Counting `for` loops over integer ranges, whose number the dispatch loop
// keeps in its own locals between passes: generated from where the loop
// stands (top level, a function, a function called from inside another
// counting loop, a `try`), what its body does (plain op-assignments, a
// declaration, a counter, writes to the loop's variable, a closure over
// it, nested loops, calls of functions with loops of their own, recursion,
// text it evaluates) and how a pass may leave (`break`, `continue`, a
// throw caught inside the pass or outside the loop), and held to the
// general road at every operation limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal::counting_loop_cases {
namespace {

using testing::expect_scripts_same_as_general_at_both_levels;

// (The loops' scripts under a bound that the throw-free ones stay far
// below, with the standard packages for `eval`.)
Engine loops_engine(OptLevel level) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  engine.global_modules.push_back(thread_standard_module());
  engine.max_operations = 5000;
  return engine;
}

// Functions the bodies call: one with a counting loop of its own, and a
// recursion whose every level runs one.
constexpr const char* kHelpers =
    "fn inner(n) { let t = 0; for j in 0..n { t += j; } t } "
    "fn deep(n) { if n <= 0 { return 0; } let t = 0; for j in 0..n { t += j; } t + deep(n - 1) } ";

// `$R` is the loop's range; each body leaves its work in `s`.
constexpr const char* kBodies[] = {
    "for i in $R { s += i; }",
    "for i in $R { s += i; s += 1; }",
    "for i in $R { s += 2 * i - 1; }",
    "for i in $R { let k = i * 3; s += k; }",
    "for (i, c) in $R { s += i * 10 + c; }",
    "for i in $R { i = i * 2; s += i; }",
    "for i in $R { i += 100; s += i; }",
    "for i in $R { let f = || i; s += f.call(); }",
    "for i in $R { for j in 0..i { s += j; } s += i; }",
    "for i in $R { s += inner(i); }",
    "for i in $R { s += deep(i); }",
    "for i in $R { for j in $R { s += i * j; } }",
    "for i in $R { eval(\"s += i\"); }",
    "for i in $R { s += i; if s > 1000000 { s = 0; } }",
};

// How a pass may leave early, put before the body's own statements.
constexpr const char* kExits[] = {
    "",
    "if i == 2 { break; } ",
    "if i % 2 == 1 { continue; } ",
    "try { if i == 1 { throw 5; } } catch (e) { s += e; } ",
    "if i == 3 { throw 7; } ",
};

constexpr const char* kRanges[] = {"0..4", "-2..=2", "3..3"};

// Where the loop stands, `$L` the loop with `s` declared before it.
constexpr const char* kPlaces[] = {
    "let s = 0; $L s",
    "fn run() { let s = 0; $L s } run()",
    "fn run() { let s = 0; $L s } let total = 0; for rep in 0..3 { total += run(); } total",
    "let s = 0; try { $L } catch (e) { s += e * 1000; } $L s",
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> loop_scripts(const char* place) {
  std::vector<std::string> out;
  for (const char* body : kBodies) {
    for (const char* exit : kExits) {
      for (const char* range : kRanges) {
        // (An empty range's body never runs: one script of it a body.)
        if (range == kRanges[std::size(kRanges) - 1] && exit != kExits[0]) continue;
        std::string loop = body;
        loop.replace(loop.find("{ ") + 2, 0, exit);
        loop = replaced(loop, "$R", range);
        out.push_back(std::string(kHelpers) + replaced(place, "$L", loop));
      }
    }
  }
  // An even count, so that each script keeps its optimization level.
  if (out.size() % 2 != 0) out.push_back(out.back());
  return out;
}

class CountingLoopSweepTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CountingLoopSweepTest, GeneratedLoopsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(loop_scripts(kPlaces[GetParam()]), loops_engine);
}

INSTANTIATE_TEST_SUITE_P(Places, CountingLoopSweepTest, ::testing::Range<std::size_t>(0, std::size(kPlaces)));

}  // namespace
}  // namespace knotwarden::engine::internal::counting_loop_cases
