// The texts a run hands to `eval`: their trees and the programs made of
// their loops, kept for the rest of the run or dropped with the tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/standard_packages.hpp"

namespace knotwarden::engine {
namespace {

using testing::run_text;
using testing::use_general_path;

Engine standard_engine() {
  Engine engine = Engine::for_scripts();
  engine.global_modules.push_back(thread_standard_module());
  return engine;
}

// Texts alike but for one literal, each with loops whose programs the run
// makes: more of them than the run keeps, so later ones are dropped after
// their call while their trees take the places earlier ones had. Each must
// run its own loops, on the machine as on the general road, with the same
// count, and so under a bound on the run's memory (where no tree is kept).
TEST(EvalTextProgramsTest, EveryTextRunsItsOwnLoops) {
  const char* const scripts[] = {
      // One text per pass, each a different bound.
      "let s = 0; for k in 1..=150 { s += eval(\"let t = 0; while t < \" + k + \" { t += 1; } t\"); } s",
      // The same texts again: the kept ones and the dropped ones alike.
      "let s = 0; for r in 0..2 { for k in 1..=80 { s += eval(\"let t = 0; for i in 0..\" + k + \" { t += 1; } t\"); } } s",
      // Texts inside texts.
      "let s = 0; for k in 1..=70 { s += eval(\"let u = 0; do { u += eval(\\\"let w = 0; while w < 2 { w += 1; } w\\\"); } "
      "while u < \" + k + \"; u\"); } s",
  };
  for (const std::uint64_t memory : {std::uint64_t{0}, std::uint64_t{1} << 32}) {
    for (const char* script : scripts) {
      Engine fast = standard_engine();
      Engine general = standard_engine();
      fast.max_run_memory = general.max_run_memory = memory;
      use_general_path(general);
      RunStats expected_stats;
      const std::string expected = run_text(general, script, &expected_stats);
      RunStats stats;
      EXPECT_EQ(run_text(fast, script, &stats), expected) << script;
      EXPECT_EQ(stats.operations, expected_stats.operations) << script;
      EXPECT_EQ(expected.rfind("value: ", 0), 0u) << expected;
    }
  }
  Engine engine = standard_engine();
  EXPECT_EQ(run_text(engine, "let s = 0; for k in 1..=150 { s += eval(\"let t = 0; while t < \" + k + \" { t += 1; } t\"); } s"),
            "value: 11325");
}

}  // namespace
}  // namespace knotwarden::engine
