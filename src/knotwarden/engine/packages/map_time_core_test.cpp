#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "knotwarden/engine/eval/evaluator.hpp"
#include "knotwarden/engine/packages/core_text_packages.hpp"
#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/eval/run_budget.hpp"
#include "knotwarden/engine/packages/testing/text_packages_engine.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::run_text;
using testing::text_packages_engine;

TEST(MapPackageTest, FailedDrainKeepsTheEntriesNotWalked) {
  Engine engine = text_packages_engine();
  // A drain that fails on "b": "a" goes with the result, "b" is lost, the
  // rest stays unwalked.
  EXPECT_EQ(run_text(engine,
                     "let m = #{a: 1, b: 2, c: 3, d: 4}; "
                     "try { m.drain(|k| if k == \"b\" { throw 1 } else { true }) } catch { } m"),
            "value: #{\"c\": 3, \"d\": 4}");
}

TEST(MapPackageTest, MapSizeLimit) {
  Engine engine = text_packages_engine(0, 0, 2);
  check_table(engine, {
      {"(#{a: 1} + #{b: 2}).len()", "value: 2"},
      {"let m = #{a: 1, b: 2}; m.set(\"c\", 3)", "error: ErrorDataTooLarge: Size of object map too large (line 1, position 26)"},
  });
}

TEST(CorePackageTest, SleepEndsWhenTheHostStopsTheRun) {
  Engine engine = text_packages_engine();
  int asked = 0;
  engine.progress_callback = [&](std::uint64_t) -> std::optional<Dynamic> {
    return ++asked > 3 ? std::optional<Dynamic>(Dynamic::from_int(7)) : std::nullopt;
  };
  EXPECT_EQ(run_text(engine, "sleep(3600)"), "error: ErrorTerminated: Script terminated (line 1, position 1)");
}

// A millisecond asked for costs the same operations, however early or late the
// clock wakes the thread: the count of a run must not follow the machine's
// timing (a loaded machine once gave a 1 ms sleep two operations).
TEST(CorePackageTest, SleepCountsTheMillisecondsAskedFor) {
  Engine engine = text_packages_engine();
  RunStats none;
  ASSERT_EQ(run_text(engine, "sleep(0); 1", &none), "value: 1");
  const struct {
    const char* script;
    std::uint64_t ms;
  } cases[] = {{"sleep(0.001); 1", 1}, {"sleep(0.0000001); 1", 1}, {"sleep(0.0105); 1", 11},
               {"sleep(0.025); 1", 25}};
  for (const auto& c : cases) {
    for (int round = 0; round < 5; ++round) {
      RunStats stats;
      ASSERT_EQ(run_text(engine, c.script, &stats), "value: 1") << c.script;
      EXPECT_EQ(stats.operations, none.operations + c.ms * kWaitedOperationsPerMillisecond)
          << c.script << " round " << round;
    }
  }
}

}  // namespace
}  // namespace knotwarden::engine
