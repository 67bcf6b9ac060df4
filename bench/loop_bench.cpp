// repeat(), order() and dedup(): a bulked walk count over a hub-heavy random
// graph, sorting a million vertices by a property, deduplicating a million
// values.
#include <benchmark/benchmark.h>

#include <random>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/dedup_step.hpp"
#include "knotwarden/traversal/step/internal/walk_graph_for_testing.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal {
namespace {

namespace rb = compiler::testing;
using value::Value;

// v().repeat(out()).times(8).count() over 800 vertices and 8,000 edges:
// some 3 * 10^15 walks, counted by merging each level.
void BM_RepeatOutTimes8Count(benchmark::State& state) {
  // Graph, compiled pipeline and path requirements are made once before the loop, so the timing
  // covers runs only. The requirements are derived from this very pipeline, so a change to the
  // steps has to come before them.
  const step::testing::WalkGraph w = step::testing::build_walk_graph();
  step::Pipeline p = *rb::compile(rb::v().repeat(rb::__().out()).times(8).count());
  const std::vector<PathRequirement> reqs = step::testing::paths_off(p);
  for (auto _ : state) {
    // Each round gets a fresh context, so nothing one run leaves there can help the next; its
    // set-up counts as part of the run.
    TraversalContext ctx;
    ctx.attach_graph(w.graph);
    Result<TraverserBatch> out = run_traversal(ctx, p, reqs);
    if (!out) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RepeatOutTimes8Count)->Unit(benchmark::kMillisecond);

// v().order().by("age") over a million vertices with random ages.
void BM_OrderByAge1M(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. A
  // static graph is filled on the first call only, and the fixed seed gives the same ages in every
  // process.
  static const graph::TraversalGraph g = [] {
    graph::TraversalGraph out;
    out.reserve(1000000, 0);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000000; ++i) {
      value::PropertyMap props;
      // Ages fall in 0 to 99, so about 10,000 vertices share each one and the sort meets mostly
      // equal keys.
      props.insert("age", Value::integer(static_cast<std::int64_t>(rng() % 100)));
      (void)out.add_vertex(value::ShortString(std::to_string(i)), {value::ShortString("person")},
                           std::move(props));
    }
    return out;
  }();
  step::Pipeline p = *rb::compile(rb::v().order().by("age"));
  const std::vector<PathRequirement> reqs = step::testing::paths_off(p);
  for (auto _ : state) {
    TraversalContext ctx;
    ctx.attach_graph(g);
    Result<TraverserBatch> out = run_traversal(ctx, p, reqs);
    // Checks that no entry was lost or merged; the order itself is not checked.
    if (!out || out->size() != 1000000) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_OrderByAge1M)->Unit(benchmark::kMillisecond);

// dedup() over a million integers of which a tenth are distinct.
void BM_Dedup1M(benchmark::State& state) {
  TraverserBatch input;
  input.reserve(1000000);
  for (std::int64_t i = 0; i < 1000000; ++i) {
    // 7919 shares no factor with 100000, so i from 0 to 99999 yields each remainder once (0, 7919,
    // 15838, ...) and then the sequence repeats. Every value thus occurs ten times, with equal
    // values 100,000 entries apart. The products pass 32 bits, hence the 64-bit counter.
    input.push_back({value::TraverserValue::computed(Value::integer((i * 7919) % 100000)), kNoPath,
                     1, kNoSack});
  }
  const step::DedupStep dedup;
  for (auto _ : state) {
    // process() takes its batch by move, so every round needs its own copy of the input. The pause
    // keeps that copy out of the figure; the result is still destroyed on the clock, at the end of
    // the round.
    state.PauseTiming();
    TraverserBatch b = input;
    TraversalContext ctx;
    state.ResumeTiming();
    Result<TraverserBatch> out = dedup.process(ctx, std::move(b));
    if (!out || out->size() != 100000) state.SkipWithError("dedup failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_Dedup1M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace knotwarden::traversal
