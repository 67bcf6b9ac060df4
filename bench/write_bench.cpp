// Writing traversals run the way a script terminal runs them: through the
// driver, which opens one unit, runs the optimizer and the executor, and
// commits or rolls back. A million injected values into add_v, add_e from
// every vertex of a million-vertex graph to one existing vertex, a creating
// traversal of a million vertices that fails at its end and is rolled back,
// merge_v by id over a graph that holds half of the ids, and drop() of a
// million vertices. Graph set-up and compilation are outside the timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/run/driver.hpp"

namespace knotwarden::traversal {
namespace {

using namespace compiler::testing;  // NOLINT: the builder reads as a script

constexpr std::int64_t kMillion = 1'000'000;

std::vector<value::Value> numbers(std::int64_t n) {
  std::vector<value::Value> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out.push_back(value::Value::integer(i));
  return out;
}

graph::TraversalGraph vertices(std::int64_t n) {
  graph::TraversalGraph g;
  g.reserve(static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  const value::ShortString label("v");
  for (std::int64_t i = 0; i < n; ++i) {
    (void)g.add_vertex(value::ShortString(std::to_string(i)), {label}, {});
  }
  return g;
}

// One timed write run of `t` over a graph `make` builds per iteration;
// `expect_ok` tells whether the run must commit or fail.
template <typename Make>
void run_writes(benchmark::State& state, const Traversal& t, Make make, bool expect_ok) {
  const Result<step::Pipeline> compiled = compile(t);
  if (!compiled) {
    state.SkipWithError(compiled.error()->message().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    graph::TraversalGraph g = make();
    CompiledTraversal run;
    run.graph = &g;
    run.access = GraphAccess::kWrite;
    run.pipeline = *compiled;
    run.run_flags = 0;
    state.ResumeTiming();
    RunOutcome out = optimize_and_execute(run);
    if (out.result.has_value() != expect_ok) {
      state.SkipWithError(expect_ok ? out.result.error()->message().c_str()
                                    : "the failing run succeeded");
      return;
    }
    state.PauseTiming();
    {
      graph::TraversalGraph gone = std::move(g);  // freed outside the timing
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_InjectIntoAddV(benchmark::State& state) {
  run_writes(state, inject(numbers(state.range(0))).add_v({"x"}),
             [] { return graph::TraversalGraph(); }, true);
}
BENCHMARK(BM_InjectIntoAddV)->Arg(kMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

// v().add_e("k").to("0"): one new edge per existing vertex.
void BM_AddEBetweenExistingVertices(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  run_writes(state, v().add_e("k").to({"0"}), [n] { return vertices(n); }, true);
}
BENCHMARK(BM_AddEBetweenExistingVertices)
    ->Arg(kMillion)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A million vertices created, then the first add_e fails on an end that
// names nothing and the unit is rolled back.
void BM_FailingCreationRollsBack(benchmark::State& state) {
  run_writes(state, inject(numbers(state.range(0))).add_v({"x"}).add_e("k").to({"nobody"}),
             [] { return graph::TraversalGraph(); }, false);
}
BENCHMARK(BM_FailingCreationRollsBack)->Arg(kMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

// inject(0..n-1).merge_v(__.project("T.id").by()) over a graph holding the
// ids 0..n/2-1: one id lookup per value, half found, half created.
void BM_MergeVById(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  run_writes(state, inject(numbers(n)).merge_v(__().project({"T.id"}).by()),
             [n] { return vertices(n / 2); }, true);
}
BENCHMARK(BM_MergeVById)->Arg(kMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

// v().drop() over a million vertices without edges.
void BM_DropVertices(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  run_writes(state, v().drop(), [n] { return vertices(n); }, true);
}
BENCHMARK(BM_DropVertices)->Arg(kMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace knotwarden::traversal
