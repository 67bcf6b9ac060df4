// Counting `for` loops over integer ranges, whose number the dispatch loop
// keeps in its own locals between passes: generated from where the loop
// stands (top level, a function, a function called from inside another
// counting loop, a `try`), what its body does (plain op-assignments, a
// declaration, a counter, writes to the loop's variable, a closure over
// it, nested loops, calls of functions with loops of their own, recursion,
// text it evaluates) and how a pass may leave (`break`, `continue`, a
// throw caught inside the pass or outside the loop), and held to the
// general road at every operation limit.
//
// Likewise `for` loops over arrays, which the dispatch loop runs as passes
// over the loop's own copy of the items: the items (integers, empty, one,
// a variable the body changes, an element of another array, mixed kinds
// that make arithmetic fail, arrays), with bodies that also return from
// inside such a loop in a function and recurse through one, with the
// standard packages (whose iterator of arrays the loop stands for), without
// any (the built-in iteration) and without bounds on data sizes.
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <span>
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
// (`sized`: with the script set-up's bounds on data sizes, under which a
// loop's item may not replace a value whose sizes a check remembers.)
Engine loops_engine(OptLevel level, bool packages = true, bool sized = true) {
  Engine engine = sized ? Engine::for_scripts() : Engine::for_scripts(0, 0, 0);
  engine.optimization_level = level;
  if (packages) engine.global_modules.push_back(thread_standard_module());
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

// (Ranges of literals, and ones the operator makes of the loop's locals,
// one of which is no integer.)
constexpr const char* kRanges[] = {"0..4", "-2..=2", "(s % 3)..(s % 3 + 4)", "-1..=(s % 2 + 1)", "0..(s + 0.5)", "3..3"};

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

// The dimensions of a sweep: each body's `$R` becomes each of `sources`,
// the last of which has no items.
struct LoopDimensions {
  const char* helpers;
  std::span<const char* const> bodies;
  std::span<const char* const> exits;
  std::span<const char* const> sources;
};

std::vector<std::string> loop_scripts(const LoopDimensions& d, const char* place) {
  std::vector<std::string> out;
  for (const char* body : d.bodies) {
    for (const char* exit : d.exits) {
      for (const char* source : d.sources) {
        // (An empty range's body never runs: one script of it a body.)
        if (source == d.sources.back() && exit != d.exits.front()) continue;
        std::string loop = body;
        loop.replace(loop.find("{ ") + 2, 0, exit);
        loop = replaced(loop, "$R", source);
        out.push_back(std::string(d.helpers) + replaced(place, "$L", loop));
      }
    }
  }
  // An even count, so that each script keeps its optimization level.
  if (out.size() % 2 != 0) out.push_back(out.back());
  return out;
}

constexpr LoopDimensions kCounting{kHelpers, kBodies, kExits, kRanges};

class CountingLoopSweepTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CountingLoopSweepTest, GeneratedLoopsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(loop_scripts(kCounting, kPlaces[GetParam()]),
                                                [](OptLevel level) { return loops_engine(level); });
}

INSTANTIATE_TEST_SUITE_P(Places, CountingLoopSweepTest, ::testing::Range<std::size_t>(0, std::size(kPlaces)));

// Functions the bodies over items call: one with a loop over items of its
// own, and a recursion whose every level returns from inside one.
constexpr const char* kItemHelpers =
    "fn inner(n) { let t = 0; for y in [1, 2, 3] { t += y * n; } t } "
    "fn deep(n) { if n <= 0 { return 0; } for y in [n, 1] { return y + deep(n - 1); } 0 } ";

// (Every body but the last two does arithmetic on its item.)
constexpr const char* kItemBodies[] = {
    "for x in $R { s += x; }",
    "for x in $R { let k = x * 3; s += k; }",
    "for (x, c) in $R { s += x * 10 + c; }",
    "for x in $R { x = x * 2; s += x; }",
    "for x in $R { let f = || x; s += f.call(); }",
    "for x in $R { for y in $R { s += x * y; } s += 1; }",
    "for x in $R { s += inner(x); }",
    "for x in $R { s += deep(x % 4); }",
    "for x in $R { a = [x]; s += 1; }",
    "for x in $R { let y = [x, x]; s += 1; }",
};

// (On `s`, which the mixed items may make no integer.)
constexpr const char* kItemExits[] = {
    "",
    "if s > 3 { break; } ",
    "if s % 2 == 1 { continue; } ",
    "try { if s == 1 { throw 5; } } catch (e) { s += e; } ",
    "if s >= 3 { throw 7; } ",
};

constexpr const char* kItems[] = {
    "[0, 1, 2, 3]", "[-2, 7]", "[4]", "a", "nest[1]", "[1, 2.5, \"x\", ()]", "[[1], [], [2, 3]]", "[]",
};

// Where the loop stands, with `s`, `a` and `nest` declared before it.
constexpr const char* kItemPlaces[] = {
    "let s = 0; let a = [3, 1, 4]; let nest = [[9], [5, 6]]; $L s",
    "fn run() { let s = 0; let a = [3, 1, 4]; let nest = [[9], [5, 6]]; $L s } run()",
    "fn run() { let s = 0; let a = [3, 1, 4]; let nest = [[9], [5, 6]]; $L s } "
    "let total = 0; for rep in 0..3 { total += run(); } total",
    "let s = 0; let a = [3, 1, 4]; let nest = [[9], [5, 6]]; try { $L } catch (e) { s += e * 1000; } $L s",
};

constexpr LoopDimensions kOverItems{kItemHelpers, kItemBodies, kItemExits, kItems};

class ItemsLoopSweepTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ItemsLoopSweepTest, GeneratedLoopsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(loop_scripts(kOverItems, kItemPlaces[GetParam()]),
                                                [](OptLevel level) { return loops_engine(level); });
}

INSTANTIATE_TEST_SUITE_P(Places, ItemsLoopSweepTest, ::testing::Range<std::size_t>(0, std::size(kItemPlaces)));

// Without the packages no iterator of arrays is registered, and the loop
// stands for the built-in iteration over a copy of the items.
TEST(ItemsLoopTest, WithoutPackagesLoopsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(loop_scripts(kOverItems, kItemPlaces[1]),
                                                [](OptLevel level) { return loops_engine(level, false); });
}

TEST(ItemsLoopTest, WithoutDataBoundsLoopsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(loop_scripts(kOverItems, kItemPlaces[2]),
                                                [](OptLevel level) { return loops_engine(level, true, false); });
}

}  // namespace
}  // namespace knotwarden::engine::internal::counting_loop_cases
