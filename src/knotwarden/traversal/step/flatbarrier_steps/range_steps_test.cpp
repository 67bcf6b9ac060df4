// limit, skip, tail and range over counted and over bulked traversers, and the
// bounds range() refuses.
#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/range_steps.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;
using value::Value;

// Traversers holding 0, 1, 2, ... with the given bulks.
TraverserBatch batch_of(std::initializer_list<std::uint64_t> bulks) {
  // The value equals the input position, so an expected result shows which traversers survived and
  // in what order, separately from their bulk.
  TraverserBatch b;
  std::int64_t i = 0;
  for (std::uint64_t bulk : bulks) {
    b.push_back({TraverserValue::computed(Value::integer(i++)), kNoPath, bulk, kNoSack});
  }
  return b;
}

// "value x bulk" per kept traverser.
std::vector<std::string> kept(const TraverserBatch& b) {
  std::vector<std::string> out;
  for (const Traverser& t : b) {
    // Both the computed value and its integer are dereferenced unchecked, so this suits only
    // batches whose values are computed integers, as batch_of() makes them.
    out.push_back(std::to_string(*t.value.computed_value()->as_int()) + "x" +
                  std::to_string(t.bulk));
  }
  return out;
}

// One row of the table: the step to run, the counting mode and the expected survivors in kept()
// form. The name is only printed when a check fails.
struct RangeCase {
  const char* name;
  std::shared_ptr<const FlatBarrierStep> step;
  bool bulked;
  std::vector<std::string> out;
};

TEST(RangeStepsTest, KeepTheirStretchOfTheStream) {
  auto limit = [](std::uint64_t n) { return std::make_shared<LimitStep>(n); };
  auto skip = [](std::uint64_t n) { return std::make_shared<SkipStep>(n); };
  auto tail = [](std::uint64_t n) { return std::make_shared<TailStep>(n); };
  auto range = [](std::int64_t l, std::int64_t h) { return std::make_shared<RangeStep>(l, h); };
  // The input is the same for every row, with bulks 3, 2, 4, so only the flag decides whether a
  // bound counts 3 traversers or 9 units. Bulked range 2..6 keeps units 2 to 5: one from the first
  // traverser, both from the second, one from the third. Bulked tail 5 starts at unit 4, the
  // second unit of value 1, which is why that traverser stays with bulk 1.
  const RangeCase cases[] = {
      // Counted: bulks 3, 2, 4 are three traversers.
      {"limit 2", limit(2), false, {"0x3", "1x2"}},
      {"limit 0", limit(0), false, {}},
      {"limit past the end", limit(9), false, {"0x3", "1x2", "2x4"}},
      {"skip 1", skip(1), false, {"1x2", "2x4"}},
      {"skip 0", skip(0), false, {"0x3", "1x2", "2x4"}},
      {"skip past the end", skip(3), false, {}},
      {"tail 2", tail(2), false, {"1x2", "2x4"}},
      {"tail 0", tail(0), false, {}},
      {"range 1..2", range(1, 2), false, {"1x2"}},
      {"range 3..3", range(3, 3), false, {}},
      {"range 0..-1", range(0, -1), false, {"0x3", "1x2", "2x4"}},
      {"range 2..-1", range(2, -1), false, {"2x4"}},
      // Bulked: units 0-2, 3-4, 5-8.
      {"bulked limit 4", limit(4), true, {"0x3", "1x1"}},
      {"bulked skip 4", skip(4), true, {"1x1", "2x4"}},
      {"bulked range 2..6", range(2, 6), true, {"0x1", "1x2", "2x1"}},
      {"bulked tail 5", tail(5), true, {"1x1", "2x4"}},
  };
  for (const RangeCase& c : cases) {
    // A fresh context per row keeps the bulk flag of one case from reaching the next.
    TraversalContext ctx;
    ctx.bulk_above_one = c.bulked;
    Result<TraverserBatch> out = c.step->process(ctx, batch_of({3, 2, 4}));
    // Must be fatal, since the next check dereferences the result.
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(kept(*out), c.out) << c.name;
  }
}

TEST(RangeStepsTest, RangeRefusesBadBoundsWhenItRuns) {
  // Two rows break more than one rule and so pin the order of the checks: [-1, -3) reports low
  // first, and [0, -2) reports the high below -1 rather than high being under low.
  const std::tuple<std::int64_t, std::int64_t, const char*> cases[] = {
      {-1, 5, "Invalid range [-1, 5): low must be zero or a positive integer"},
      {-1, -3, "Invalid range [-1, -3): low must be zero or a positive integer"},
      {0, -2, "Invalid range [0, -2): high must be -1 (unbounded) or zero or a positive integer"},
      {5, 2, "Invalid range [5, 2): high must be at least low"},
  };
  for (const auto& [low, high, message] : cases) {
    TraversalContext ctx;
    // Construction accepts the bad bounds; the error comes from process(). The input's size plays
    // no part, as the bounds are tested before the batch is used.
    Result<TraverserBatch> out = RangeStep(low, high).process(ctx, batch_of({1}));
    ASSERT_FALSE(out.has_value()) << message;
    EXPECT_EQ(out.error()->message(), message);
  }
}

TEST(RangeStepsTest, ScriptForms) {
  // The limit built with the display flag has to show its suffix, and an unbounded range prints
  // its -1 as given.
  const std::pair<std::shared_ptr<const FlatBarrierStep>, const char*> cases[] = {
      {std::make_shared<LimitStep>(3), "limit(3)"},
      {std::make_shared<LimitStep>(11, true), "limit(11) [display]"},
      {std::make_shared<SkipStep>(2), "skip(2)"},
      {std::make_shared<TailStep>(1), "tail(1)"},
      {std::make_shared<RangeStep>(0, -1), "range(0, -1)"},
  };
  for (const auto& [step, text] : cases) EXPECT_EQ(step->describe(), text);
}

}  // namespace
}  // namespace knotwarden::traversal::step
