// Runs in a binary whose global allocator counts (the counting allocator is
// linked in): profiles show what each step allocated, and a run's memory
// budget measures the process total instead of estimating from the graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/value/property_map.hpp"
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

// A key's column, made by the first run that reads the key over many
// elements and kept by the graph for every later run, is not charged to
// that run: the first run of a reduction is charged about what the second
// is, though it allocated the column besides. A write in between is read
// into the column, uncharged too.
TEST(CountedRun, AColumnTheGraphKeepsIsNotChargedToTheRunThatMakesIt) {
  graph::TraversalGraph g;
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < 20000; ++i) {
    value::PropertyMap props;
    props.insert(value::ShortString("age"), value::Value::integer(i % 90));
    refs.push_back(*g.add_vertex(value::ShortString("v" + std::to_string(i)), {}, std::move(props)));
  }
  struct Spent {
    std::uint64_t charged;
    std::uint64_t allocated;
  };
  const auto run = [&] {
    CompiledTraversal c = of(g, v().values({"age"}).sum());
    const base::ThreadAllocationCounters before = base::thread_allocation_counters();
    RunOutcome out = optimize_and_execute(c);
    const base::ThreadAllocationCounters after = base::thread_allocation_counters();
    EXPECT_TRUE(out.result.has_value());
    return Spent{base::charged_bytes(after) - base::charged_bytes(before), after.allocated_total - before.allocated_total};
  };
  const Spent first = run();
  const Spent second = run();
  ASSERT_TRUE(g.set_vertex_property(refs[7], value::ShortString("age"), value::Value::integer(-1)));
  const Spent after_write = run();
  // The column holds a word per slot at least; of what the first run
  // allocated more, at most a tenth is charged (a few first-use blocks).
  const std::uint64_t column = first.allocated - second.allocated;
  EXPECT_GT(column, 20000U * 4);
  EXPECT_LT(first.charged, second.charged + column / 10);
  EXPECT_LT(after_write.charged, second.charged + column / 10);
}

// Steps that make or grow many records check the budget as they go: a run
// over 60 vertices with 1,000 edges each stops near its limit in whichever
// step passes it, not after that step made all its records. Each case runs
// once unlimited, for what it allocates, then with a limit halfway there.
TEST(CountedRun, StepsThatGrowStopNearTheMemoryLimit) {
  graph::TraversalGraph g;
  const graph::ElementRef end = *g.add_vertex(value::ShortString("end"), {}, {});
  for (int i = 0; i < 60; ++i) {
    const graph::ElementRef from = *g.add_vertex(std::nullopt, {}, {});
    for (int k = 0; k < 1'000; ++k) ASSERT_TRUE(g.add_edge(std::nullopt, value::ShortString("x"), from, end, {}));
  }
  const struct {
    const char* name;
    Traversal t;
  } cases[] = {
      {"a move that knows its size", v().out()},
      {"a move that does not", v().out({"x"})},
      {"labels", v().as({"a"}).out().as({"b"})},
      {"a map", v().as({"a"}).out().as({"b"}).select({"a", "b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = base::thread_allocation_counters().allocated_total;
    CompiledTraversal free_run = of(g, c.t);
    RunOutcome whole = optimize_and_execute(free_run);
    ASSERT_TRUE(whole.result.has_value()) << whole.result.error()->message();
    const std::uint64_t needed = base::thread_allocation_counters().allocated_total - before;
    whole = {};
    CompiledTraversal limited = of(g, c.t);
    const std::uint64_t limit = base::allocated_bytes_total() + needed / 2;
    limited.with_options.insert(value::ShortString("memory.limit"), value::Value::integer(static_cast<std::int64_t>(limit)));
    const std::uint64_t start = base::thread_allocation_counters().allocated_total;
    RunOutcome out = optimize_and_execute(limited);
    const std::uint64_t used = base::thread_allocation_counters().allocated_total - start;
    ASSERT_FALSE(out.result.has_value());
    const auto* hit = error::root_cause(*out.result.error()).get_if<error::TraverserError::ResourceLimitExceeded>();
    ASSERT_NE(hit, nullptr) << out.result.error()->message();
    EXPECT_EQ(hit->limit, "memory.limit");
    // Half the way, and a block of records or one growth of a table more.
    EXPECT_LT(used, needed / 4 * 3) << "needed " << needed;
  }
}

// A reducer of edge values on several threads keeps each chunk's numbers
// until it folds them in walk order, a number per edge the one-thread road
// never holds: where memory.limit leaves no room for them, the run takes
// the one-thread road and answers, bit for bit, what it answers unlimited.
TEST(CountedRun, AReducerOnThreadsLeavesRoomUnderTheMemoryLimit) {
  graph::TraversalGraph g;
  constexpr int kVertices = 2000;
  constexpr int kEdgesEach = 300;  // enough edges for several threads
  std::vector<graph::ElementRef> refs;
  for (int i = 0; i < kVertices; ++i) refs.push_back(*g.add_vertex(std::nullopt, {}, {}));
  for (int i = 0; i < kVertices; ++i) {
    for (int k = 0; k < kEdgesEach; ++k) {
      value::PropertyMap props;
      props.insert(value::ShortString("weight"), value::Value::float64(1.0 / (1 + (i * 31 + k) % 977)));
      ASSERT_TRUE(g.add_edge(std::nullopt, value::ShortString("x"), refs[i], refs[(i * 7 + k) % kVertices],
                             std::move(props)));
    }
  }
  const auto sum = [&](std::optional<std::uint64_t> limit) {
    CompiledTraversal c = of(g, v().out_e().values({"weight"}).sum());
    c.with_options.insert(value::ShortString("traversal.threads"), value::Value::integer(4));
    if (limit) c.with_options.insert(value::ShortString("memory.limit"), value::Value::integer(static_cast<std::int64_t>(*limit)));
    RunOutcome out = optimize_and_execute(c);
    EXPECT_TRUE(out.result.has_value()) << out.result.error()->message();
    return out.result && out.result->size() == 1 ? *(*out.result)[0].value.computed_value() : value::Value();
  };
  const value::Value unlimited = sum(std::nullopt);
  ASSERT_TRUE(unlimited.as_float().has_value());
  // Room for the run's own tables, a sixth of what a number per edge takes.
  const std::uint64_t numbers = std::uint64_t{kVertices} * kEdgesEach * sizeof(double);
  EXPECT_EQ(sum(base::allocated_bytes_total() + numbers / 6), unlimited);
}

// A unit's budget measures by the counters whenever they count, whatever
// the process's posted total reads as it begins: the helpers' unposted
// counts can leave that total at or below zero, and a unit that took that
// for "nothing counts" estimated its growth from element counts, letting a
// few vertices with large values through. The adds here go in without a
// traversal, so no run's budget stops them first.
TEST(CountedRun, AUnitsBudgetCountsWhateverTheTotalReads) {
  // `total`: what the process total reads as the unit begins (none: as it is).
  const auto commit_large_values = [](std::optional<std::int64_t> total) {
    graph::ExecutionPolicy policy;
    policy.defaults.insert("memory.limit", value::Value::integer(std::int64_t{4} << 20));
    graph::TraversalGraph g = graph::TraversalGraph::with_execution_policy(graph::TraversalGraph(), policy);
    const std::int64_t shift = total ? *total - base::allocated_bytes_total() : 0;
    base::allocation_total_add(shift);
    const std::uint64_t start = g.begin_unit();
    base::allocation_total_add(-shift);
    for (int i = 0; i < 40; ++i) {
      value::PropertyMap props;
      props.insert("s", value::Value::string(std::string(200'000, static_cast<char>('a' + i % 26))));
      EXPECT_TRUE(g.add_vertex(std::nullopt, {}, std::move(props)).has_value());
    }
    Status committed = g.commit_unit(start);
    return committed.has_value() ? std::string("committed") : committed.error()->message().substr(0, 60);
  };
  const std::string counted = commit_large_values(std::nullopt);
  EXPECT_EQ(counted.substr(0, 38), "Resource limit 'memory.limit' exceeded") << counted;
  // The total read as zero, and far below it.
  for (const std::int64_t total : {std::int64_t{0}, -(std::int64_t{1} << 40)}) {
    EXPECT_EQ(commit_large_values(total), counted) << "total read as " << total;
  }
}

}  // namespace
}  // namespace knotwarden::traversal
