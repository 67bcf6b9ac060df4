// fold() and the group steps fed straight with bulked traversers: bulk as
// copies (fold, group's projected lists) or as a count, and the limits that
// guard the copies.
#include <gtest/gtest.h>

#include "knotwarden/traversal/step/barrier_steps/fold_step.hpp"
#include "knotwarden/traversal/step/barrier_steps/group_step.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"

namespace knotwarden::traversal::step {
namespace {

using testing::GraphFixture;
using value::TraverserValue;
using value::Value;

// A computed 5 needs no graph lookup, so the cases built on it differ only in their bulk.
Traverser five(std::uint64_t bulk) {
  return GraphFixture::holding(TraverserValue::computed(Value::integer(5)), bulk);
}

// Turns either outcome into text: a failure becomes "error: " plus its message, a result is
// rendered by the fixture. On success it also checks what yields_one() promises, a single
// traverser of bulk 1.
std::string run(GraphFixture& f, const BarrierStep& step, TraverserBatch in) {
  Result<TraverserBatch> out = step.process(f.ctx, std::move(in));
  if (!out) return "error: " + out.error()->message();
  EXPECT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().bulk, 1u);
  return f.text(out->front().value);
}

TEST(FoldStepTest, BulkCountsOncePerWalker) {
  GraphFixture f;
  EXPECT_EQ(run(f, FoldStep(), {five(3)}), "[5, 5, 5]");
  // The accumulator takes one 5 per unit of bulk: 0, 5, 10, 15.
  EXPECT_EQ(run(f, FoldStep(Value::integer(0), Operator::kSum), {five(3)}), "15");
  EXPECT_EQ(run(f, FoldStep(), {}), "[]");
  // A bulk of 0 expands to no walker, so the seed comes back untouched.
  EXPECT_EQ(run(f, FoldStep(Value::integer(0), Operator::kSum), {five(0)}), "0");

  f.ctx.options.bulk_max_expansion = 4;
  // The limit holds for the sum of the bulks, 3 + 2 = 5, though each one alone would fit in 4.
  EXPECT_EQ(run(f, FoldStep(), {five(3), five(2)}),
            "error: Step 'fold' would have to materialize 5 values, more than the limit of 4 "
            "(bulk.max_expansion)");
}

TEST(FoldStepTest, KeepsElementReferences) {
  GraphFixture f;
  Result<TraverserBatch> out = FoldStep().process(f.ctx, {f.at_v("1"), f.at_v("2", 2)});
  ASSERT_TRUE(out.has_value());
  const value::TraverserValueList* items = out->front().value.as_array();
  ASSERT_NE(items, nullptr);
  // One entry for vertex 1 and two for vertex 2, whose bulk is 2.
  ASSERT_EQ(items->size(), 3u);
  for (const TraverserValue& item : *items) EXPECT_NE(item.as_vertex(), nullptr);
}

TEST(GroupStepTest, BulkCountsAndCopies) {
  GraphFixture f;
  GroupStep count(true);
  EXPECT_EQ(run(f, count, {five(3), five(1)}), "#{5: 4}");

  GroupStep by_label(false);
  // Position gives a by() its role: the first accepted is the key, the second the value.
  by_label.accept_by(ByProjection::token(ByProjection::Kind::kLabel), "by");
  by_label.accept_by(ByProjection::property(value::ShortString("name")), "by");
  EXPECT_EQ(run(f, by_label, {f.at_v("1", 2), f.at_v("3")}),
            "#{person: [\"marko\", \"marko\"], software: [\"lop\"]}");

  // run_project() adds up the bulks beforehand only when this flag is set; the total here is 2 + 1
  // = 3.
  f.ctx.bulk_above_one = true;
  f.ctx.options.bulk_max_expansion = 2;
  EXPECT_EQ(run(f, by_label, {f.at_v("1", 2), f.at_v("3")}),
            "error: Step 'group' would have to materialize 3 values, more than the limit of 2 "
            "(bulk.max_expansion)");
  // A count copies nothing, so the limit does not apply.
  EXPECT_EQ(run(f, count, {five(3)}), "#{5: 3}");
}

TEST(GroupStepTest, CountOverflow) {
  GraphFixture f;
  // The sum leaves 64 bits, which the checked addition catches.
  EXPECT_EQ(run(f, GroupStep(true), {five(UINT64_MAX), five(1)}),
            "error: The number of traversers at step 'group_count' is too large to count (more "
            "than 2^63 - 1)");
  // 2^63 fits the unsigned counter without wrapping, so this one is caught by the later comparison
  // with kMaxBulk.
  EXPECT_EQ(run(f, GroupStep(true), {five(1ULL << 63)}),
            "error: The number of traversers at step 'group_count' is too large to count (more "
            "than 2^63 - 1)");
}

TEST(GroupStepTest, PropertiesGroupByTheirValues) {
  GraphFixture f;
  const auto lang = [&](const char* id) {
    return GraphFixture::holding(
        TraverserValue::vertex_property(value::ShortString("lang"), f.v(id), false));
  };
  // Two different vertices hold the same text, so grouping by the property reference would have
  // given two keys of 1.
  EXPECT_EQ(run(f, GroupStep(true), {lang("3"), lang("5")}), "#{java: 2}");
}

}  // namespace
}  // namespace knotwarden::traversal::step
