/*
 * Runs bulk_traversers on small hand-made batches and checks which traversers survive, in what
 * order, with what bulk and sack. Further cases cover the lazy window, the agreement of key hash
 * and key equality, and the limits of the checked arithmetic. A fresh TraversalContext supplies
 * default options, which single tests then change; several calls may share one context, so its
 * bulk_above_one flag speaks for all of them. bulk_vertices_by_slot is not called here.
 */
#include "knotwarden/traversal/bulk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal {
namespace {

using value::TraverserValue;
using value::Value;

// The second number of the vertex reference is fixed at 1, so the slot alone decides whether two
// of these are equal.
Traverser vertex(std::uint32_t slot, std::uint64_t bulk = 1, SackRef sack = kNoSack) {
  return Traverser{TraverserValue::vertex({slot, 1}), kNoPath, bulk, sack};
}
Traverser computed(Value v, std::uint64_t bulk = 1) {
  return Traverser{TraverserValue::computed(std::move(v)), kNoPath, bulk, kNoSack};
}

Result<BulkResult> bulk(TraversalContext& ctx, TraverserBatch b, bool lazy = false) {
  return bulk_traversers(ctx, std::move(b), "barrier", lazy);
}

TEST(Bulking, EqualVerticesMergeInFirstSeenOrder) {
  TraversalContext ctx;
  TraverserBatch b;
  b.push_back(vertex(1, 2));
  b.push_back(vertex(2));
  b.push_back(vertex(1));
  b.push_back(vertex(1, 4));
  Result<BulkResult> r = bulk(ctx, std::move(b));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->traversers.size(), 2u);
  EXPECT_EQ(r->traversers[0].value.as_vertex()->slot, 1u);
  // The bulks of the three traversers at slot 1 add up: 2 + 1 + 4 = 7.
  EXPECT_EQ(r->traversers[0].bulk, 7u);
  EXPECT_EQ(r->traversers[1].value.as_vertex()->slot, 2u);
  EXPECT_EQ(r->traversers[1].bulk, 1u);
  EXPECT_TRUE(r->keep_bulking);
  EXPECT_TRUE(ctx.bulk_above_one);
}

TEST(Bulking, ComputedIdentity) {
  TraversalContext ctx;
  TraverserBatch b;
  b.push_back(computed(Value::integer(1)));
  b.push_back(computed(Value::float64(1.0)));
  b.push_back(computed(Value::float64(std::nan(""))));
  b.push_back(computed(Value::float64(std::nan(""))));
  value::ValueList l1{Value::integer(1)};
  value::ValueList l2{Value::integer(1)};
  b.push_back(computed(Value::list(std::move(l1))));
  b.push_back(computed(Value::list(std::move(l2))));
  Result<BulkResult> r = bulk(ctx, std::move(b));
  ASSERT_TRUE(r.has_value());
  // 1 and 1.0 stay apart, the NaNs merge, equal lists never merge.
  ASSERT_EQ(r->traversers.size(), 5u);
  // Survivors keep arrival order: 1, 1.0, the merged NaN, then the two lists, so index 2 is the
  // NaN pair. Merging it needs an equality that holds NaN equal to itself, unlike the
  // floating-point ==.
  EXPECT_EQ(r->traversers[2].bulk, 2u);
  EXPECT_EQ(r->traversers[3].bulk, 1u);
  EXPECT_EQ(r->traversers[4].bulk, 1u);
}

TEST(Bulking, NothingToDo) {
  TraversalContext ctx;
  Result<BulkResult> empty = bulk(ctx, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->traversers.empty());
  EXPECT_TRUE(empty->keep_bulking);

  TraverserBatch two;
  two.push_back(vertex(1));
  two.push_back(vertex(1));
  ctx.options.bulk_merge = false;
  // Passed as a copy, not moved, so that the same two vertices serve the next call as well.
  Result<BulkResult> off = bulk(ctx, two);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->traversers.size(), 2u);

  ctx.options.bulk_merge = true;
  // Merging is switched on again above, so only the whole-path requirement can now keep the two
  // equal vertices apart.
  ctx.path_requirement = PathRequirement::whole();
  Result<BulkResult> whole = bulk(ctx, two);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->traversers.size(), 2u);
  // The context is shared by all three calls, so this shows that none of them merged.
  EXPECT_FALSE(ctx.bulk_above_one);
}

TEST(Bulking, SackModes) {
  TraversalContext ctx;
  Result<SackRef> s1 = ctx.sack_arena.physical_value_of(Value::integer(1));
  Result<SackRef> s2 = ctx.sack_arena.physical_value_of(Value::integer(10));
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  // Each run consumes its batch, so the lambda builds a new one with the same two sack references.
  auto batch = [&] {
    TraverserBatch b;
    b.push_back(vertex(1, 1, *s1));
    b.push_back(vertex(1, 1, *s2));
    return b;
  };
  // Default mode: different sacks keep traversers apart.
  Result<BulkResult> plain = bulk(ctx, batch());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->traversers.size(), 2u);
  // With an operator: one traverser, the leader's sack on the left.
  ctx.sack_merge_operator = Operator::kMinus;
  Result<BulkResult> merged = bulk(ctx, batch());
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->traversers.size(), 1u);
  EXPECT_EQ(merged->traversers[0].bulk, 2u);
  // 1 - 10 = -9; with the operands swapped it would be 9, so this fixes the order as well as the
  // operator.
  EXPECT_EQ(ctx.sack_arena.get(merged->traversers[0].sack), Value::integer(-9));
  // bulk.one without an operator: sacked traversers never merge, others keep
  // the first one's bulk and bulk_above_one stays clear.
  TraversalContext one;
  one.options.bulk_one = true;
  TraverserBatch b;
  b.push_back(vertex(1, 3));
  b.push_back(vertex(1, 5));
  // The sack reference 0 has no value behind it in this context. That is enough, because without
  // an operator the run never reads the arena.
  b.push_back(vertex(2, 1, 0));
  b.push_back(vertex(2, 1, 0));
  Result<BulkResult> r = bulk(one, std::move(b));
  ASSERT_TRUE(r.has_value());
  // The two vertices at slot 1 become one, while the two at slot 2 both stay although their sacks
  // are the same.
  ASSERT_EQ(r->traversers.size(), 3u);
  EXPECT_EQ(r->traversers[0].bulk, 3u);
  EXPECT_FALSE(one.bulk_above_one);
}

TEST(Bulking, OverflowNamesTheStep) {
  TraversalContext ctx;
  TraverserBatch b;
  // kMaxBulk + 1 is 2^63, which an unsigned 64-bit integer still holds, so it is the ceiling that
  // fails here and not a wrap.
  b.push_back(vertex(1, kMaxBulk));
  b.push_back(vertex(1, 1));
  Result<BulkResult> r = bulk_traversers(ctx, std::move(b), "lazy_barrier", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(),
            "The number of traversers at step 'lazy_barrier' is too large to count (more than "
            "2^63 - 1)");
  EXPECT_TRUE(checked_bulk_add(kMaxBulk - 1, 1, "x").has_value());
  EXPECT_FALSE(checked_bulk_add(kMaxBulk, 1, "x").has_value());
  EXPECT_FALSE(checked_bulk_mul(1ULL << 32, 1ULL << 31, "x").has_value());
}

TEST(Bulking, LazyModeGivesUpAfterTheWindow) {
  TraversalContext ctx;
  TraverserBatch b;
  // The first 100 traversers use slots 0 to 49 twice and the rest are distinct, so the window sees
  // 50 merges, fewer than the 256 required. The full 5000 come back, those 50 unmerged.
  for (std::uint32_t i = 0; i < 5000; ++i) b.push_back(vertex(i < 100 ? i % 50 : i));
  Result<BulkResult> r = bulk(ctx, std::move(b), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->keep_bulking);
  EXPECT_EQ(r->traversers.size(), 5000u);

  // Exactly 4096 traversers are examined to the end.
  TraverserBatch full;
  // Only the last traverser repeats a slot. One merge would be too few to go on, but the loop ends
  // before index 4096, where that is judged.
  for (std::uint32_t i = 0; i < 4096; ++i) full.push_back(vertex(i == 4095 ? 0 : i));
  Result<BulkResult> f = bulk(ctx, std::move(full), true);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->keep_bulking);
  EXPECT_EQ(f->traversers.size(), 4095u);

  // Enough merges in the window: bulking goes on past it.
  TraverserBatch many;
  // Slots repeat after 3000, so the window has seen 4096 - 3000 = 1096 merges. The estimate of
  // 4394 keys then makes the table grow from 8192 to 16384 slots, so later traversers must find
  // leaders that were placed anew.
  for (std::uint32_t i = 0; i < 6000; ++i) many.push_back(vertex(i % 3000));
  Result<BulkResult> m = bulk(ctx, std::move(many), true);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->keep_bulking);
  EXPECT_EQ(m->traversers.size(), 3000u);
}

TEST(Bulking, KeyHashAgreesWithEquality) {
  const TraverserValue a = TraverserValue::vertex_property("name", {3, 1}, false);
  // Differs from the first only in the last argument, which must affect neither equality nor hash.
  const TraverserValue b = TraverserValue::vertex_property("name", {3, 1}, true);
  const TraverserValue c = TraverserValue::vertex_property("age", {3, 1}, false);
  EXPECT_TRUE(bulk_key_eq({&a, 0, kNoSack}, {&b, 0, kNoSack}));
  EXPECT_EQ(hash_bulk_key({&a, 0, kNoSack}), hash_bulk_key({&b, 0, kNoSack}));
  EXPECT_FALSE(bulk_key_eq({&a, 0, kNoSack}, {&c, 0, kNoSack}));
  EXPECT_FALSE(bulk_key_eq({&a, 0, kNoSack}, {&a, 1, kNoSack}));
  // An array is unequal even to itself, so it could not merge even if it reached the table.
  const TraverserValue p = TraverserValue::array({});
  EXPECT_FALSE(bulk_key_eq({&p, 0, kNoSack}, {&p, 0, kNoSack}));
}

TEST(BulkArithmetic, CountsAndProducts) {
  auto neg = checked_bulk_count(-1, "range");
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error()->kind(), error::TraverserErrorKind::kBulkOverflow);
  EXPECT_EQ(neg.error()->message(),
            "The number of traversers at step 'range' is too large to count (more than 2^63 - 1)");
  // Zero is a valid count; only negative ones fail.
  EXPECT_EQ(checked_bulk_count(0, "range").value(), 0u);
  EXPECT_EQ(checked_bulk_count(std::numeric_limits<std::int64_t>::max(), "x").value(),
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));

  // This product is 2^64, which wraps to 0, so comparing the result with the ceiling would not be
  // enough to notice it.
  EXPECT_FALSE(checked_bulk_mul(1ULL << 32, 1ULL << 32, "repeat").has_value());
  // 2^63 no longer fits the signed count that scripts and Python receive.
  EXPECT_FALSE(checked_bulk_mul(1ULL << 32, 1ULL << 31, "repeat").has_value());
  EXPECT_EQ(checked_bulk_mul(1ULL << 31, 1ULL << 31, "repeat").value(), 1ULL << 62);
  EXPECT_EQ(checked_bulk_mul(kMaxBulk, 1, "x").value(), kMaxBulk);
  EXPECT_EQ(checked_bulk_add(kMaxBulk - 1, 1, "x").value(), kMaxBulk);
  EXPECT_FALSE(checked_bulk_add(kMaxBulk, 1, "x").has_value());
  // The limit applies to the product, not the operands: a factor above kMaxBulk is accepted when
  // the other is 0.
  EXPECT_EQ(checked_bulk_mul(0, ~0ULL, "x").value(), 0u);
}

}  // namespace
}  // namespace knotwarden::traversal
