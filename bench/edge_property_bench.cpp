// What a stored property costs: the bytes an edge takes with and without one
// float property, and how fast queries read properties, through the driver
// as a script job runs them (optimizer and path analysis included).
//
// Bytes are read from the counting allocator this binary links (usable block
// sizes) and from the graph's own estimate; the difference between the rows
// with and without the property is the property's cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "script_job_loop.hpp"

namespace {

namespace graph = knotwarden::graph;
namespace value = knotwarden::value;

constexpr std::uint64_t kPropVertices = 100'000;
constexpr std::uint64_t kPropEdges = 1'000'000;

std::vector<graph::ElementRef> add_aged_vertices(graph::TraversalGraph& g, std::uint64_t n) {
  std::mt19937_64 rng(11);
  std::vector<graph::ElementRef> vs;
  vs.reserve(n);
  const value::ShortString label("N");
  for (std::uint64_t i = 0; i < n; ++i) {
    value::PropertyMap props;
    props.insert(value::ShortString("age"), value::Value::integer(static_cast<std::int64_t>(rng() % 100)));
    vs.push_back(g.add_vertex_record(std::to_string(i), {label}, std::move(props)));
  }
  return vs;
}

enum class WeightForm { kNone = 0, kWithAdd = 1, kWrittenAfter = 2 };

// 1M edges between random vertices, with a float "weight" given with the
// edge (as loaders add it), written by a property write after the edge was
// added (as a script's property() step does), or none.
void add_weighted_edges(graph::TraversalGraph& g, const std::vector<graph::ElementRef>& vs,
                        std::uint64_t ne, WeightForm form) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const value::ShortString label("E");
  const value::ShortString weight("weight");
  for (std::uint64_t i = 0; i < ne; ++i) {
    const graph::ElementRef a = vs[rng() % vs.size()];
    const graph::ElementRef b = vs[rng() % vs.size()];
    value::PropertyMap props;
    if (form == WeightForm::kWithAdd) props.insert(weight, value::Value::float64(unit(rng)));
    const auto e = g.add_edge(std::nullopt, label, a, b, std::move(props));
    if (form == WeightForm::kWrittenAfter && e) {
      (void)g.set_edge_property(*e, weight, value::Value::float64(unit(rng)));
    }
  }
}

// Bytes per edge of 1M edges (range 0: a WeightForm), the edge table
// reserved beforehand so that its slots are not counted.
void BM_EdgeFloatPropertyBytes(benchmark::State& state) {
  const auto form = static_cast<WeightForm>(state.range(0));
  double counted = 0;
  double estimated = 0;
  for (auto _ : state) {
    graph::TraversalGraph g;
    g.reserve(kPropVertices, kPropEdges);
    const auto vs = add_aged_vertices(g, kPropVertices);
    const std::uint64_t est_before = g.compute_memory_usage().total();
    const std::uint64_t bytes_before = knotwarden::base::allocated_bytes_total();
    add_weighted_edges(g, vs, kPropEdges, form);
    benchmark::DoNotOptimize(g.live_edge_count());
    counted = static_cast<double>(knotwarden::base::allocated_bytes_total() - bytes_before) /
              static_cast<double>(kPropEdges);
    estimated = static_cast<double>(g.compute_memory_usage().total() - est_before) /
                static_cast<double>(kPropEdges);
    state.PauseTiming();
    g = graph::TraversalGraph();
    state.ResumeTiming();
  }
  state.counters["allocated_bytes_per_edge"] = counted;
  state.counters["estimated_bytes_per_edge"] = estimated;
}
BENCHMARK(BM_EdgeFloatPropertyBytes)
    ->Arg(static_cast<int>(WeightForm::kNone))
    ->Arg(static_cast<int>(WeightForm::kWithAdd))
    ->Arg(static_cast<int>(WeightForm::kWrittenAfter))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

const std::shared_ptr<graph::SharedGraph>& property_graph() {
  static const std::shared_ptr<graph::SharedGraph> g = [] {
    graph::TraversalGraph t;
    t.reserve(kPropVertices, kPropEdges);
    const auto vs = add_aged_vertices(t, kPropVertices);
    add_weighted_edges(t, vs, kPropEdges, WeightForm::kWithAdd);
    return graph::SharedGraph::make(std::move(t));
  }();
  return g;
}

void BM_PropertyRead(benchmark::State& state, const char* text) {
  knotwarden::bench::time_script_jobs(state, property_graph(), text,
                                      [](const knotwarden::engine::Dynamic& r) { benchmark::DoNotOptimize(r.tag()); });
}
BENCHMARK_CAPTURE(BM_PropertyRead, vertex_has_gt, R"(g.v().has("age", P.gt(30)).count().next())")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PropertyRead, vertex_values_sum, R"(g.v().values("age").sum().next())")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PropertyRead, edge_has_gt, R"(g.e().has("weight", P.gt(0.5)).count().next())")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PropertyRead, edge_values_sum, R"(g.e().values("weight").sum().next())")
    ->Unit(benchmark::kMillisecond);

}  // namespace
