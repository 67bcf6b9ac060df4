// Runs in a binary whose global allocator counts (the counting allocator is
// linked in): profiles show what each step allocated, and a run's memory
// budget measures the process total instead of estimating from the graph.
#include <gtest/gtest.h>

#include <string>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
namespace {

using namespace compiler::testing;  // NOLINT: the builder reads as a script

CompiledTraversal of(graph::TraversalGraph& g, const Traversal& t) {
  CompiledTraversal c;
  c.graph = &g;
  Result<step::Pipeline> p = compile(t);
  EXPECT_TRUE(p.has_value()) << p.error()->message();
  if (p) c.pipeline = std::move(*p);
  return c;
}

TEST(CountedRun, ProfilesShowWhatEachStepAllocated) {
  graph::TraversalGraph g = graph::build_modern_graph();
  CompiledTraversal c = of(g, v().values({"name"}).fold());
  c.run_flags |= kRunProfile;
  c.memory_profile = true;
  RunOutcome out = optimize_and_execute(c);
  ASSERT_TRUE(out.result.has_value()) << out.result.error()->message();
  ASSERT_EQ(out.step_profiles.size(), 3u);
  for (const StepRecord& r : out.step_profiles) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.memory.has_value());
    // Every step builds at least its output batch.
    EXPECT_GT(r.memory->allocated, 0u);
    EXPECT_GT(r.memory->allocations.value_or(0), 0u);
  }
}

TEST(CountedRun, BudgetsMeasureTheProcessTotal) {
  ASSERT_GT(base::allocated_bytes_total(), 0u);
  graph::TraversalGraph g = graph::build_modern_graph();
  CompiledTraversal c = of(g, v().count());
  c.with_options.insert(value::ShortString("memory.limit"), value::Value::integer(std::int64_t{1} << 40));
  RunOutcome out = optimize_and_execute(c);
  ASSERT_TRUE(out.result.has_value()) << out.result.error()->message();
  EXPECT_EQ(out.memory_budget.mode, BudgetMode::kCounting);
  EXPECT_GT(out.memory_budget.base_allocated, 0);
}

}  // namespace
}  // namespace knotwarden::traversal
