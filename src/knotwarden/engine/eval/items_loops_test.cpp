// `for` loops over arrays, which the dispatch loop runs as passes over the
// loop's own copy of the items: generated from the items (integers, empty,
// one, a variable the body changes, an element of another array, mixed
// kinds that make arithmetic fail, arrays), what the body does with its
// item (sums, a declaration, a counter, writes to the variable, a closure
// over it, a nested loop over the same items, calls of functions that loop
// over items and return from inside such a loop, a recursion that does at
// each level), how a pass may leave (`break`, `continue`, a throw caught
// inside the pass or outside the loop) and where the loop stands, and held
// to the general road at every operation limit, with the standard
// packages (whose iterator of arrays the loop stands for) and without any
// (the built-in iteration).
#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine::internal::items_loop_cases {
namespace {

using testing::expect_scripts_same_as_general_at_both_levels;

// (`sized`: with the script set-up's bounds on data sizes, under which a
// loop's item may not replace a value whose sizes a check remembers.)
Engine items_engine(OptLevel level, bool packages, bool sized = true) {
  Engine engine = sized ? Engine::for_scripts() : Engine::for_scripts(0, 0, 0);
  engine.optimization_level = level;
  if (packages) engine.global_modules.push_back(thread_standard_module());
  engine.max_operations = 5000;
  return engine;
}

// Functions the bodies call: one with a loop over items of its own, and a
// recursion whose every level returns from inside one.
constexpr const char* kHelpers =
    "fn inner(n) { let t = 0; for y in [1, 2, 3] { t += y * n; } t } "
    "fn deep(n) { if n <= 0 { return 0; } for y in [n, 1] { return y + deep(n - 1); } 0 } ";

// `$A` is what the loop goes over; each body leaves its work in `s`.
// (Every body but the last two does arithmetic on its item.)
constexpr const char* kBodies[] = {
    "for x in $A { s += x; }",
    "for x in $A { let k = x * 3; s += k; }",
    "for (x, c) in $A { s += x * 10 + c; }",
    "for x in $A { x = x * 2; s += x; }",
    "for x in $A { let f = || x; s += f.call(); }",
    "for x in $A { for y in $A { s += x * y; } s += 1; }",
    "for x in $A { s += inner(x); }",
    "for x in $A { s += deep(x % 4); }",
    "for x in $A { a = [x]; s += 1; }",
    "for x in $A { let y = [x, x]; s += 1; }",
};

// How a pass may leave early, put before the body's own statements.
constexpr const char* kExits[] = {
    "",
    "if s > 3 { break; } ",
    "if s % 2 == 1 { continue; } ",
    "try { if s == 1 { throw 5; } } catch (e) { s += e; } ",
    "if s >= 3 { throw 7; } ",
};

constexpr const char* kItems[] = {
    "[0, 1, 2, 3]", "[-2, 7]", "[]", "[4]", "a", "nest[1]", "[1, 2.5, \"x\", ()]", "[[1], [], [2, 3]]",
};

// Where the loop stands, `$L` the loop with `s`, `a` and `nest` declared
// before it.
constexpr const char* kPlaces[] = {
    "let s = 0; let a = [3, 1, 4]; let nest = [[9], [5, 6]]; $L s",
    "fn run() { let s = 0; let a = [3, 1, 4]; let nest = [[9], [5, 6]]; $L s } run()",
    "fn run() { let s = 0; let a = [3, 1, 4]; let nest = [[9], [5, 6]]; $L s } "
    "let total = 0; for rep in 0..3 { total += run(); } total",
    "let s = 0; let a = [3, 1, 4]; let nest = [[9], [5, 6]]; try { $L } catch (e) { s += e * 1000; } $L s",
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
      for (const char* items : kItems) {
        // (An empty array's body never runs: one script of it a body.)
        if (items == kItems[2] && exit != kExits[0]) continue;
        std::string loop = body;
        loop.replace(loop.find("{ ") + 2, 0, exit);
        loop = replaced(loop, "$A", items);
        out.push_back(std::string(kHelpers) + replaced(place, "$L", loop));
      }
    }
  }
  // An even count, so that each script keeps its optimization level.
  if (out.size() % 2 != 0) out.push_back(out.back());
  return out;
}

class ItemsLoopSweepTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ItemsLoopSweepTest, GeneratedLoopsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(loop_scripts(kPlaces[GetParam()]),
                                                [](OptLevel level) { return items_engine(level, true); });
}

INSTANTIATE_TEST_SUITE_P(Places, ItemsLoopSweepTest, ::testing::Range<std::size_t>(0, std::size(kPlaces)));

// Without the packages no iterator of arrays is registered, and the loop
// stands for the built-in iteration over a copy of the items.
TEST(ItemsLoopTest, WithoutPackagesLoopsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(loop_scripts(kPlaces[1]),
                                                [](OptLevel level) { return items_engine(level, false); });
}

TEST(ItemsLoopTest, WithoutDataBoundsLoopsMatchTheGeneralRoadAtEveryLimit) {
  expect_scripts_same_as_general_at_both_levels(loop_scripts(kPlaces[2]),
                                                [](OptLevel level) { return items_engine(level, true, false); });
}

}  // namespace
}  // namespace knotwarden::engine::internal::items_loop_cases
