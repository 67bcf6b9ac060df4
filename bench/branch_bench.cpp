// The branching steps through the driver on the 100k-vertex, 1M-edge random
// graph, beside the plain navigation they wrap: union(out(), in()).count()
// against both().count(), and choose(...) against the same walk written
// without it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/run/driver.hpp"

namespace knotwarden::traversal {
namespace {

using namespace compiler::testing;  // NOLINT: the builder reads as a script

// 100k vertices labelled person and thing in turn, every other one with an
// age, and 1M edges between random vertices (seeded).
graph::TraversalGraph& branch_bench_graph() {
  static graph::TraversalGraph g = [] {
    constexpr std::uint64_t kVertices = 100'000;
    constexpr std::uint64_t kEdges = 1'000'000;
    graph::TraversalGraph out;
    out.begin_bulk_load(kVertices, kEdges);
    std::vector<graph::ElementRef> vs;
    vs.reserve(kVertices);
    for (std::uint64_t i = 0; i < kVertices; ++i) {
      value::PropertyMap props;
      if (i % 2 == 0)
        props.insert(value::ShortString("age"),
                     value::Value::integer(static_cast<std::int64_t>(i % 90)));
      vs.push_back(*out.add_vertex(value::ShortString(std::to_string(i)),
                                   {value::ShortString(i % 2 ? "person" : "thing")},
                                   std::move(props)));
    }
    std::mt19937_64 rng(7);
    for (std::uint64_t i = 0; i < kEdges; ++i) {
      (void)out.add_edge(std::nullopt, value::ShortString(i % 2 ? "knows" : "likes"),
                         vs[rng() % kVertices], vs[rng() % kVertices], {});
    }
    out.finish_bulk_load();
    return out;
  }();
  return g;
}

void run_count(benchmark::State& state, const Traversal& t) {
  graph::TraversalGraph& g = branch_bench_graph();
  Result<step::Pipeline> p = compile(t);
  if (!p) {
    state.SkipWithError("the traversal does not compile");
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    CompiledTraversal c;
    c.graph = &g;
    c.pipeline = *p;
    Result<TraverserBatch> r = execute_to_list(c);
    n = r && r->size() == 1 ? *r->front().value.computed_value()->as_int() : -1;
    benchmark::DoNotOptimize(n);
  }
  state.counters["count"] = static_cast<double>(n);
}

void BM_DriverBothCount(benchmark::State& state) { run_count(state, v().both().count()); }
BENCHMARK(BM_DriverBothCount)->Unit(benchmark::kMillisecond);

void BM_DriverUnionOutInCount(benchmark::State& state) {
  run_count(state, v().union_({__().out(), __().in()}).count());
}
BENCHMARK(BM_DriverUnionOutInCount)->Unit(benchmark::kMillisecond);

// The navigation choose() routes to, written as two filtered walks.
void BM_DriverHasOutCount(benchmark::State& state) {
  run_count(state, v().union_({__().has("age").out(), __().has_not("age").in()}).count());
}
BENCHMARK(BM_DriverHasOutCount)->Unit(benchmark::kMillisecond);

void BM_DriverChooseCount(benchmark::State& state) {
  run_count(state, v().choose(__().has("age"), __().out(), __().in()).count());
}
BENCHMARK(BM_DriverChooseCount)->Unit(benchmark::kMillisecond);

void BM_DriverChooseOptionCount(benchmark::State& state) {
  run_count(state, v().choose(__().label())
                       .option(val("person"), __().out())
                       .option(compiler::OptionArgs::KeyForm::kPickNone, __().in())
                       .count());
}
BENCHMARK(BM_DriverChooseOptionCount)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace knotwarden::traversal
