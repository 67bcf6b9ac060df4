// barrier(), barrier(n), barrier(Barrier.normSack), discard() and the lazy
// barrier over hand-made batches.
#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"

namespace knotwarden::traversal::step {
namespace {

namespace rb = compiler::testing;
using testing::GraphFixture;
using testing::message;
using value::Value;

// Runs the steps with path recording off, so traversers at the same vertex can count as equal even
// if they arrived by different routes; with whole paths recorded they would stay apart.
class BarrierStepsTest : public ::testing::Test {
 protected:
  BarrierStepsTest() { f_.ctx.path_requirement = PathRequirement::none(); }

  // Pairs bulks with rows by position; a row beyond the end of `bulks` gets bulk 1. So {2, 1} over
  // two rows gives bulks 2 and 1, and an empty list gives 1 throughout.
  TraverserBatch with_sacks(std::initializer_list<std::pair<const char*, Value>> rows,
                            std::initializer_list<std::uint64_t> bulks = {}) {
    TraverserBatch out;
    auto bulk = bulks.begin();
    for (const auto& [id, sack] : rows) {
      Traverser t = f_.at_v(id, bulk != bulks.end() ? *bulk++ : 1);
      // A null sack is not stored: the traverser keeps the sack at_v() gave it. Any other sack
      // goes into the context's arena, and the traverser carries only the handle to it.
      if (!sack.is_null()) t.sack = *f_.ctx.sack_arena.physical_value_of(value::clone_value(sack));
      out.push_back(std::move(t));
    }
    return out;
  }
  // Reads the sacks back through the arena as script text, which keeps the kind visible: "1.0" is
  // a float, "()" a null.
  std::vector<std::string> sacks(const TraverserBatch& batch) {
    std::vector<std::string> out;
    for (const Traverser& t : batch) {
      out.push_back(value::value_script_text(f_.ctx.sack_arena.get(t.sack)));
    }
    return out;
  }

  GraphFixture f_;
};

TEST_F(BarrierStepsTest, MergesEqualTraversersWhateverItsSize) {
  for (const MergeBarrierStep& step : {MergeBarrierStep::plain(), MergeBarrierStep::sized(10)}) {
    TraverserBatch in;
    // Three walkers at vertex 1 and one at vertex 2 must leave as two traversers of bulk 3 and 1,
    // which still count as 4.
    for (int i = 0; i < 3; ++i) in.push_back(f_.at_v("1"));
    in.push_back(f_.at_v("2"));
    Result<TraverserBatch> out = step.process(f_.ctx, std::move(in));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].bulk, 3u);
    EXPECT_EQ((*out)[1].bulk, 1u);
    EXPECT_EQ(count_batch(f_.ctx, *out).value(), 4u);
  }
  EXPECT_EQ(MergeBarrierStep::plain().describe(), "barrier()");
  EXPECT_EQ(MergeBarrierStep::sized(10).describe(), "barrier(10)");
  EXPECT_EQ(MergeBarrierStep::norm_sack().describe(), "barrier(Barrier.normSack)");
  // The size is checked when the step runs, not when it is built, and even an empty batch gets the
  // error.
  EXPECT_EQ(message(MergeBarrierStep::sized(0).process(f_.ctx, {}).error()),
            "Argument mismatch for step 'barrier': expected a maximum size of at least 1, got 0");
}

TEST_F(BarrierStepsTest, WithoutMergingTheBatchPassesButSacksAreStillScaled) {
  // Turning merging off must not turn scaling off: the sacks sum to 1 + 3 = 4, so they leave as
  // 1/4 and 3/4.
  f_.ctx.options.bulk_merge = false;
  Result<TraverserBatch> out = MergeBarrierStep::norm_sack().process(
      f_.ctx, with_sacks({{"1", Value::integer(1)}, {"1", Value::integer(3)}}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(sacks(*out), (std::vector<std::string>{"0.25", "0.75"}));
}

TEST_F(BarrierStepsTest, NormSackScalesNumericSacksToSumOne) {
  // Worked from the rows: sacks 1 and 2 with bulks 2 and 1 sum to 1*2 + 2*1 = 4, so they become
  // 1/4 and 2/4, and weighted by bulk again they give 1. With a merge operator a sack already
  // stands for its whole bulk, so the expected values are 1*2/4 and 2*1/4, which sum to 1
  // unweighted. Two sacks of 1e308 overflow to an infinite sum, and a finite number divided by
  // that is 0.
  const struct {
    const char* name;
    TraverserBatch batch;
    bool sack_operator;
    std::vector<std::string> sacks;
  } cases[] = {
      {"two of bulk 1", with_sacks({{"1", Value::integer(1)}, {"2", Value::integer(3)}}), false,
       {"0.25", "0.75"}},
      {"weighted by bulk", with_sacks({{"1", Value::integer(1)}, {"2", Value::integer(2)}}, {2, 1}),
       false, {"0.25", "0.5"}},
      {"a merge operator already summed them",
       with_sacks({{"1", Value::integer(1)}, {"2", Value::integer(2)}}, {2, 1}), true,
       {"0.5", "0.5"}},
      {"null sacks are skipped and kept",
       with_sacks({{"1", Value::float64(2.0)}, {"2", Value::null()}, {"3", Value::float64(-0.0)}}),
       false, {"1.0", "()", "0.0"}},
      {"a run without sacks has nothing to scale",
       with_sacks({{"1", Value::null()}, {"2", Value::null()}}), false, {"()", "()"}},
      // The sum is not checked: dividing by 0 gives infinities of the
      // values' signs, a zero sack NaN, as a float division does.
      {"sacks summing to 0", with_sacks({{"1", Value::integer(1)}, {"2", Value::integer(-1)}}), false,
       {"inf", "-inf"}},
      {"all-zero sacks", with_sacks({{"1", Value::integer(0)}}), false, {"NaN"}},
      {"an infinite sum", with_sacks({{"1", Value::float64(1e308)}, {"2", Value::float64(1e308)}}), false,
       {"0.0", "0.0"}},
  };
  for (const auto& c : cases) {
    // The rows share one context, so the operator is set for a single process() call and reset
    // right after it; otherwise the rows that follow would be scaled under the wrong rule.
    if (c.sack_operator) f_.ctx.sack_merge_operator = Operator::kSum;
    TraverserBatch in;
    // The table is const while process() takes over its batch, so each row is rebuilt from cloned
    // values. The sack handles are copied and still name the same arena entries.
    for (const Traverser& t : c.batch) in.push_back(Traverser{value::clone_traverser_value(t.value), t.path, t.bulk, t.sack});
    Result<TraverserBatch> out = MergeBarrierStep::norm_sack().process(f_.ctx, std::move(in));
    f_.ctx.sack_merge_operator.reset();
    ASSERT_TRUE(out.has_value()) << c.name << ": " << message(out.error());
    EXPECT_EQ(sacks(*out), c.sacks) << c.name;
  }
  // No traversers means no sum to divide by; the result is an empty batch, not an error.
  Result<TraverserBatch> empty = MergeBarrierStep::norm_sack().process(f_.ctx, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(BarrierStepsTest, NormSackRefusesWhatItCannotScale) {
  const struct {
    const char* name;
    TraverserBatch batch;
    const char* error;
  } cases[] = {
      {"a string sack", with_sacks({{"1", Value::integer(1)}, {"2", Value::string("x")}}),
       "Operator 'normSack' cannot combine string with the sum of the sacks (float64): expected "
       "number"},
  };
  for (const auto& c : cases) {
    // Taken before the run to show that a refusal leaves nothing behind: the first sack, 1, could
    // be scaled, yet no new sack may be in the arena once the string is refused.
    const std::size_t stored = f_.ctx.sack_arena.size();
    TraverserBatch in;
    for (const Traverser& t : c.batch) in.push_back(Traverser{value::clone_traverser_value(t.value), t.path, t.bulk, t.sack});
    Result<TraverserBatch> out = MergeBarrierStep::norm_sack().process(f_.ctx, std::move(in));
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(message(out.error()), c.error) << c.name;
    EXPECT_EQ(f_.ctx.sack_arena.size(), stored) << c.name;
  }
}

TEST_F(BarrierStepsTest, DiscardDropsEverything) {
  Result<TraverserBatch> out = DiscardStep().process(f_.ctx, f_.all_vertices());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  // The same through the compiler and executor, starting from recorded calls instead of a
  // hand-made batch.
  Result<step::Pipeline> p = rb::compile(rb::v().discard());
  ASSERT_TRUE(p.has_value());
  Result<TraverserBatch> run = run_traversal(f_.ctx, *p);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->empty());
}

class LazyBarrierTest : public BarrierStepsTest {
 protected:
  // Builds a lazy barrier holding the out() step of a compiled child traversal. The step is cloned
  // because the pipeline that owns it is gone when this returns.
  LazyBarrierStep lazy() {
    Result<Pipeline> p = rb::compile_child(rb::__().out());
    return LazyBarrierStep((*p)[0].as<FlatMapStep>()->clone());
  }
  TraverserBatch repeated(const char* id, std::size_t n) {
    TraverserBatch out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(f_.at_v(id));
    return out;
  }
  // Values 0 to n - 1, all different, so merging can never shrink the batch.
  TraverserBatch integers(std::size_t n) {
    TraverserBatch out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(GraphFixture::holding(value::TraverserValue::computed(
          Value::integer(static_cast<std::int64_t>(i)))));
    }
    return out;
  }
};

TEST_F(LazyBarrierTest, MergesOnlyWhenMergingSavesTheNextStepWork) {
  EXPECT_EQ(lazy().describe(), "lazy_barrier()");
  // A failed run gives 0, a size none of the checks expects, so an error cannot pass as a result.
  auto size_after = [&](TraverserBatch in) {
    Result<TraverserBatch> out = lazy().process(f_.ctx, std::move(in));
    return out ? out->size() : 0;
  };
  // Below the sample size it always merges.
  EXPECT_EQ(size_after(repeated("2", 100)), 1u);
  // One below kSampleSize, so the batch is merged without a judgement; with all values different
  // its size stays the same.
  EXPECT_EQ(size_after(integers(4095)), 4095u);
  // Distinct keys spare nothing.
  EXPECT_EQ(size_after(integers(4096)), 4096u);
  // A large batch of vertices is judged whole: one vertex repeated merges.
  EXPECT_EQ(size_after(repeated("1", 5000)), 1u);
  // Vertex 2 has no outgoing edges, so the held out() has nothing to expand there; the batch
  // merges all the same, since large vertex batches go by their repeats.
  EXPECT_EQ(size_after(repeated("2", 5000)), 1u);
  // Lists are never looked at, whatever they repeat.
  TraverserBatch lists;
  // All 5000 lists are equal, so any merge would show as size 1. The count is above kSampleSize
  // because a smaller batch would be merged unjudged.
  for (int i = 0; i < 5000; ++i) {
    lists.push_back(GraphFixture::holding(
        value::TraverserValue::computed(Value::list({Value::integer(1)}))));
  }
  EXPECT_EQ(size_after(std::move(lists)), 5000u);
}

// Over a larger graph the repeats are counted over the whole batch, not
// its head: a batch whose repeats all come late still merges, and one with
// few repeats does not.
TEST_F(LazyBarrierTest, BatchesOfVerticesAreJudgedByTheirRepeats) {
  graph::TraversalGraph& g = f_.graph();
  std::vector<value::TraverserValue> made;
  for (int i = 0; i < 10000; ++i) {
    const graph::ElementRef v = g.add_vertex_record("n" + std::to_string(i), {}, {});
    // A vertex is named by slot and stamp together; the slot is what the barrier counts repeats
    // by.
    made.push_back(value::TraverserValue::vertex({v.slot, v.stamp}));
  }
  // Lays out all the distinct vertices once, then the whole run again for each further copy, so
  // the first repeat comes only after `distinct` traversers.
  auto size_after = [&](std::size_t distinct, std::size_t copies) {
    TraverserBatch in;
    for (std::size_t c = 0; c < copies; ++c) {
      for (std::size_t i = 0; i < distinct; ++i) in.push_back(GraphFixture::holding(made[i]));
    }
    Result<TraverserBatch> out = lazy().process(f_.ctx, std::move(in));
    return out ? out->size() : 0;
  };
  // 10000 traversers hold 5000 repeats, far above the one in kRepeatShare (1250) that merging
  // needs, though the first 4096 show none.
  EXPECT_EQ(size_after(5000, 2), 5000u);  // repeats from traverser 5001 on
  EXPECT_EQ(size_after(9000, 1), 9000u);  // no repeats

  // Merged through the slot array: the same traversers, order and bulks as
  // the general merge.
  TraverserBatch in;
  // A fixed start and wrapping unsigned arithmetic give the same batch in every run. Vertices are
  // picked from the high bits, as the low bits of such a generator repeat after a short period.
  std::uint64_t x = 12345;
  for (int i = 0; i < 8000; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    // 8000 traversers over at most 3000 vertices hold at least 5000 repeats, above the 1000
    // needed, so the lazy barrier is sure to merge.
    Traverser t = GraphFixture::holding(made[(x >> 33) % 3000]);
    // Bulks run from 1 to 4, so the merge has to add up bulks and not just count traversers.
    t.bulk = 1 + (x & 3);
    in.push_back(std::move(t));
  }
  // Copied before the first run takes `in` over, so that both merges start from the same batch.
  TraverserBatch copy = in;
  Result<TraverserBatch> by_slot = lazy().process(f_.ctx, std::move(in));
  Result<BulkResult> general = bulk_traversers(f_.ctx, std::move(copy), "lazy_barrier", false);
  ASSERT_TRUE(by_slot.has_value() && general.has_value());
  // Stops the test on different sizes, since the loop below indexes both batches by the same
  // position.
  ASSERT_EQ(by_slot->size(), general->traversers.size());
  for (std::size_t i = 0; i < by_slot->size(); ++i) {
    EXPECT_EQ(*(*by_slot)[i].value.as_vertex(), *general->traversers[i].value.as_vertex()) << i;
    EXPECT_EQ((*by_slot)[i].bulk, general->traversers[i].bulk) << i;
  }
}

TEST_F(LazyBarrierTest, DoesNothingWhereTheRunMustNotMerge) {
  // Each row changes one setting that must hold the barrier back by itself.
  const struct {
    const char* name;
    void (*set)(TraversalContext&);
  } cases[] = {
      {"bulk.merge off", [](TraversalContext& c) { c.options.bulk_merge = false; }},
      {"bulk.one on", [](TraversalContext& c) { c.options.bulk_one = true; }},
      {"a sack merge operator", [](TraversalContext& c) { c.sack_merge_operator = Operator::kSum; }},
      {"whole paths recorded",
       [](TraversalContext& c) { c.path_requirement = PathRequirement::whole(); }},
  };
  for (const auto& c : cases) {
    // A fresh fixture per row keeps one row's setting from reaching the next. Paths are off before
    // the row is applied, so only the last row records them.
    GraphFixture f;
    f.ctx.path_requirement = PathRequirement::none();
    c.set(f.ctx);
    TraverserBatch in;
    // Ten equal traversers are below the sample size and would merge into one under the default
    // settings; 10 coming out shows that the setting stopped it.
    for (int i = 0; i < 10; ++i) in.push_back(f.at_v("1"));
    Result<TraverserBatch> out = lazy().process(f.ctx, std::move(in));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), 10u) << c.name;
  }
}

}  // namespace
}  // namespace knotwarden::traversal::step
