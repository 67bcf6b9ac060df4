// The exit and emit checks of repeat(), called directly with a chosen loop
// count and bulk (a run cannot reach 2^32 passes), and the profile mean of a
// run whose loop total passes 64 bits.
#include "knotwarden/traversal/step/flatbarrier_steps/repeat_checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/repeat_step.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"

namespace knotwarden::traversal::step {
namespace {

namespace rcb = compiler::testing;

// The repeat step a compiled traversal holds as its second entry.
const RepeatStep* repeat_in(const Pipeline& p) {
  // The size is tested before p[1] is read, so a pipeline holding only its start entry gives null
  // and not an out-of-range access. Callers assert on null before using the step.
  if (p.size() < 2) return nullptr;
  const FlatBarrierStep* f = p[1].as<FlatBarrierStep>();
  // The pointer is borrowed from the pipeline, which has to outlive its use.
  return f == nullptr ? nullptr : dynamic_cast<const RepeatStep*>(f->repeat_view());
}

// Writes the total in decimal by hand: it is 128 bits wide, and std::to_string has no overload for
// that width.
std::string loop_total_text(LoopTotal n) {
  // Without this case the loop below would make no digits and zero would read as an empty string.
  if (n == 0) return "0";
  std::string digits;
  while (n != 0) {
    // The remainder gives the lowest digit first, so each digit goes in at the front: 15 gives
    // "5", then "15".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return digits;
}

TEST(RepeatChecks, ExitAndEmitTests) {
  constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kMaxBulk = std::numeric_limits<std::uint64_t>::max();
  const rcb::Traversal out = rcb::__().out();
  const struct {
    const char* name;
    rcb::Traversal traversal;
    bool before;  // which of the two checks is called
    // Passes the traverser already has behind it: 0 before the first pass, and with times(2) a 1
    // still stays while a 2 leaves.
    std::uint32_t loop_count;
    std::uint64_t bulk;
    // The total the call starts from, so a row can show that a check adds to it: 1 before, then a
    // copy of bulk 4 emitted at loop count 2, gives 1 + 2 * 4 = 9. The failing rows start at 7 and
    // must still hold 7.
    LoopTotal total_before;
    std::string outcome;                // "stays", "leaves" or "error: <root cause>"
    std::vector<std::uint64_t> outputs;  // the bulks appended to the outputs
    // Kept as text because the largest row does not fit 64 bits: (2^32 - 1)(2^64 - 1) + (2^64 - 1)
    // is 2^32 * (2^64 - 1), or 2^96 - 2^32.
    std::string total_after;
  } cases[] = {
      {"times(2) after: stays after one pass", rcb::v().repeat(out).times(2), false, 1, 1, 0,
       "stays", {}, "0"},
      {"times(2) after: leaves after the second pass", rcb::v().repeat(out).times(2), false, 2, 1,
       0, "leaves", {1}, "2"},
      {"bulk 5 leaving after three passes adds 15", rcb::v().repeat(out).times(3), false, 3, 5, 0,
       "leaves", {5}, "15"},
      {"times(0) before: leaves before the first pass", rcb::v().times(0).repeat(out), true, 0, 1,
       0, "leaves", {1}, "0"},
      {"a condition written before is not checked after", rcb::v().times(0).repeat(out), false, 0,
       1, 0, "stays", {}, "0"},
      {"a condition written after is not checked before", rcb::v().repeat(out).times(0), true, 0,
       1, 0, "stays", {}, "0"},
      {"emit() before copies the incoming traverser", rcb::v().emit().repeat(out), true, 0, 2, 0,
       "stays", {2}, "0"},
      {"an emitted copy adds its loop count times its bulk",
       rcb::v().repeat(out).emit().times(3), false, 2, 4, 1, "stays", {4}, "9"},
      {"exit and emit both hold: output once, by the exit", rcb::v().repeat(out).emit().times(2),
       false, 2, 3, 0, "leaves", {3}, "6"},
      {"a traversal condition that holds",
       rcb::v().repeat(out).until(rcb::__().has_label({"person"})), false, 1, 1, 0, "leaves", {1},
       "1"},
      {"a traversal condition that does not hold",
       rcb::v().repeat(out).until(rcb::__().has_label({"software"})), false, 1, 1, 0, "stays", {},
       "0"},
      // (2^32 - 1)(2^64 - 1) added to 2^64 - 1: far past 64 bits.
      {"the largest loop count times the largest bulk", rcb::v().repeat(out).times(4294967295),
       false, kMaxCount, kMaxBulk, kMaxBulk, "leaves", {kMaxBulk},
       "79228162514264337589248983040"},
      {"a cutting until answers once for a bulk past bulk.max_expansion",
       rcb::v().repeat(out).until(rcb::__().out().limit(1)), false, 1, std::uint64_t{1} << 40, 0,
       "leaves", {std::uint64_t{1} << 40}, "1099511627776"},
      {"a counting emit holds per unit, whatever the bulk",
       rcb::v().emit(rcb::__().out().count().is(rcb::val(3))).repeat(out), true, 0,
       std::uint64_t{1} << 40, 0, "stays", {std::uint64_t{1} << 40}, "0"},
      {"a failing until answers its error", rcb::v().repeat(out).until(rcb::__().in_v()), false, 1,
       1, 7, "error: Cast exception: expected type [edge or edgeProperty], got type 'vertex'", {},
       "7"},
      {"a failing emit answers its error", rcb::v().emit(rcb::__().in_v()).repeat(out), true, 0,
       1, 7, "error: Cast exception: expected type [edge or edgeProperty], got type 'vertex'", {},
       "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays alive for the whole row, since the step found below points into it.
    Result<Pipeline> p = rcb::compile(c.traversal);
    ASSERT_TRUE(p.has_value()) << testing::message(p.error());
    const RepeatStep* step = repeat_in(*p);
    ASSERT_NE(step, nullptr);
    // A new fixture for each row keeps the path arena and the context's flags of one row out of
    // the next.
    testing::GraphFixture f;
    // No merge runs here to raise this flag, so it is set by hand to agree with the row's bulk.
    f.ctx.bulk_above_one = c.bulk > 1;
    Result<PathRef> at = f.ctx.path_arena.push(kNoPath, f.at_v("1").value, nullptr, 0);
    ASSERT_TRUE(at.has_value());
    constexpr SackRef kSack = 3;
    Traverser t{f.at_v("1").value, *at, c.bulk, kSack};
    TraverserBatch outputs;
    LoopTotal total = c.total_before;
    // Either call moves from t, so the expectations below compare with c.bulk, *at and kSack and
    // do not read t again.
    RepeatCheckOutcome outcome =
        c.before ? repeat_checks_before_body(*step, f.ctx, std::move(t), c.loop_count, outputs, total)
                 : repeat_checks_after_body(*step, f.ctx, std::move(t), c.loop_count, outputs, total);
    std::string got;
    // The result has three cases: an error, a traverser that goes on, or an empty optional for one
    // that left the loop. The error has to be ruled out before the optional is read.
    if (!outcome) {
      got = "error: " + error::root_cause(*outcome.error()).message();
    } else if (*outcome) {
      got = "stays";
      const Traverser& kept = **outcome;
      EXPECT_EQ(f.text(kept.value), "1");
      EXPECT_EQ(kept.bulk, c.bulk);
      EXPECT_EQ(kept.path, *at);
      EXPECT_EQ(kept.sack, kSack);
    } else {
      got = "leaves";
    }
    EXPECT_EQ(got, c.outcome);
    std::vector<std::uint64_t> bulks;
    // An output must carry the same value, path and sack as the traverser that came in, whether it
    // left or was copied by emit.
    for (const Traverser& o : outputs) {
      bulks.push_back(o.bulk);
      EXPECT_EQ(f.text(o.value), "1");
      EXPECT_EQ(o.path, *at);
      EXPECT_EQ(o.sack, kSack);
    }
    // Comparing whole lists also checks how many outputs there are: a traverser output by both
    // exit and emit would give {3, 3} and not {3}.
    EXPECT_EQ(bulks, c.outputs);
    EXPECT_EQ(loop_total_text(total), c.total_after);
  }
}

// The profile's mean loop count divides the 128-bit total: one traverser of
// bulk 2^63 leaving after three passes sums 3 * 2^63, which a 64-bit total
// would have cut to 2^64 - 1 (a mean just under 2).
TEST(RepeatChecks, ProfileMeanOfAHugeBulk) {
  // The empty body hands the traverser on unchanged, so the three passes alter only the loop
  // count.
  Result<Pipeline> p = rcb::compile(rcb::v().repeat(rcb::__()).times(3));
  ASSERT_TRUE(p.has_value());
  const RepeatStep* step = repeat_in(*p);
  ASSERT_NE(step, nullptr);
  testing::GraphFixture f;
  f.ctx.profile.enabled = true;
  // Without this flag the statistics would count the one returned traverser as 1 and not as its
  // bulk, and the mean would come out as 3 * 2^63.
  f.ctx.bulk_above_one = true;
  // The record is opened before the step runs, because process hands over its loop sample before
  // it returns.
  f.ctx.profile.open_record(std::nullopt, 1, [&] { return step_entry_name((*p)[1]); },
                           PathRequirement::none());
  TraverserBatch start;
  start.push_back(f.at_v("1", std::uint64_t{1} << 63));
  Result<TraverserBatch> out = step->process(f.ctx, std::move(start));
  ASSERT_TRUE(out.has_value()) << testing::message(out.error());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().bulk, std::uint64_t{1} << 63);
  f.ctx.profile.record_step_metrics(StepCall{{}, 1, 1, 0, std::nullopt});
  ASSERT_EQ(f.ctx.profile.roots().size(), 1u);
  const std::optional<LoopStatistics>& loops = f.ctx.profile.roots().front().loops;
  ASSERT_TRUE(loops.has_value());
  // This counts runs of the body, not loops times bulk, so it is 3 however large the bulk is.
  EXPECT_EQ(loops->total_loops, 3u);
  EXPECT_EQ(loops->max_depth, 3u);
  // 3 * 2^63 and 2^63 are both exact as doubles, so the division gives 3 without rounding.
  EXPECT_DOUBLE_EQ(loops->avg_loops_per_traverser, 3.0);
}

}  // namespace
}  // namespace knotwarden::traversal::step
