// Two hops through the executor: v().out().out().count() over a random graph
// of 100k vertices and 1M edges, next to the same two hops written by hand
// over the adjacency lists. (The loop's per-step cost is in traversal_bench.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/executor.hpp"
#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/start_steps.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal {
namespace {

using graph::ElementRef;
using graph::TraversalGraph;
using value::ShortString;
using value::TraverserValue;

// The random graph of the storage benchmarks: `nv` vertices, `ne` edges with
// uniformly drawn endpoints and two labels.
TraversalGraph random_graph(std::uint64_t nv, std::uint64_t ne, std::uint64_t seed = 7) {
  // Both counts are capacity hints given before any insert, so the tables need not grow step by
  // step while the graph fills.
  TraversalGraph g;
  g.reserve(nv, ne);
  std::vector<ElementRef> vs;
  vs.reserve(nv);
  for (std::uint64_t i = 0; i < nv; ++i) {
    // Ids are the decimal index and so never repeat, which lets the result be dereferenced
    // unchecked. Even indexes become "thing", odd ones "person".
    vs.push_back(*g.add_vertex(ShortString(std::to_string(i)),
                               {ShortString(i % 2 ? "person" : "thing")}, {}));
  }
  // The fixed default seed gives the same edges on every run, so timings and path counts stay
  // comparable between runs.
  std::mt19937_64 rng(seed);
  const ShortString knows("knows");
  const ShortString likes("likes");
  for (std::uint64_t i = 0; i < ne; ++i) {
    // The ends are drawn independently, so self-loops and parallel edges can occur, and both count
    // as ordinary hops. Two separate statements fix which draw becomes the source.
    const ElementRef a = vs[rng() % nv];
    const ElementRef b = vs[rng() % nv];
    (void)g.add_edge(std::nullopt, (i & 1) ? knows : likes, a, b, value::PropertyMap());
  }
  return g;
}

// Stand-in for the navigation step out(): the out-neighbours of a vertex.
class OutNeighbours final : public step::FlatMapStep {
 public:
  void display(std::string& out) const override { out += "out()"; }
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override {
    const TraversalGraph& g = *ctx.graph;
    // The input must hold a vertex, as it does after v() or another out().
    const std::uint32_t v = t.value.as_vertex()->slot;
    // Out-edges form a chain of slots: each edge gives the next, and kNoSlot ends it. A vertex
    // without out-edges emits nothing.
    for (std::uint32_t e = g.first_out_edge(v); e != graph::kNoSlot; e = g.next_out_edge(e)) {
      const ElementRef to = g.edge_target(g.edge_ref_at(e));
      // Parallel edges give one traverser each, with no merging here, and each takes over the
      // bulk, path and sack of the input.
      out.push_back(Traverser{TraverserValue::vertex({to.slot, to.stamp}), t.path, t.bulk, t.sack});
    }
    return {};
  }
  // Must agree with the summed bulks that expand() would emit: a traverser of bulk 4 on a vertex
  // with 3 out-edges yields 12 either way, but here no traverser is built.
  Result<std::uint64_t> count_one(TraversalContext& ctx, const Traverser& t) const override {
    const TraversalGraph& g = *ctx.graph;
    std::uint64_t n = 0;
    for (std::uint32_t e = g.first_out_edge(t.value.as_vertex()->slot); e != graph::kNoSlot;
         e = g.next_out_edge(e)) {
      ++n;
    }
    return n * t.bulk;
  }
  bool extends_path() const override { return true; }
  std::unique_ptr<step::FlatMapStep> clone() const override {
    return std::make_unique<OutNeighbours>();
  }
};

// Built on the first call and then shared, so both benchmarks count the same graph. They call it
// ahead of their timed loops, which keeps the build out of the figures.
const TraversalGraph& bench_graph() {
  static const TraversalGraph g = random_graph(100'000, 1'000'000);
  return g;
}

void BM_OutOutCount(benchmark::State& state) {
  const TraversalGraph& g = bench_graph();
  step::Pipeline p;
  step::add_step(p, step::PipelineEntry::make("v", std::unique_ptr<step::StartStep>(step::GraphStartStep::vertices(std::nullopt))), "__");
  for (int i = 0; i < 2; ++i) {
    step::add_step(p, step::PipelineEntry::make("out", std::unique_ptr<step::FlatMapStep>(std::make_unique<OutNeighbours>())), "__");
  }
  step::add_step(p, step::PipelineEntry::make("count", std::make_unique<step::CountStep>()), "__");
  // One entry per step, so it is sized only after the last step has been added.
  const std::vector<step::PathRequirement> none(p.size(), step::PathRequirement::none());
  std::int64_t answer = 0;
  for (auto _ : state) {
    // Each run gets a fresh context, while the pipeline and path requirements are reused.
    TraversalContext ctx;
    ctx.attach_graph(g);
    Result<TraverserBatch> r = run_traversal(ctx, p, none);
    answer = *(*r)[0].value.computed_value()->as_int();
  }
  // Expect about 10 million: 1M first hops, each reaching a vertex with 10 out-edges on average.
  // The hand-written count must report the same number.
  state.counters["two_hop_paths"] = static_cast<double>(answer);
  // The rate flag multiplies by the iteration count before dividing by time, so the answer of a
  // single run is passed.
  state.counters["paths_per_s"] = benchmark::Counter(static_cast<double>(answer),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OutOutCount)->Unit(benchmark::kMillisecond);

// The same count written directly over the adjacency lists.
void BM_RawTwoHopCount(benchmark::State& state) {
  const TraversalGraph& g = bench_graph();
  std::uint64_t answer = 0;
  for (auto _ : state) {
    std::uint64_t n = 0;
    // Walks raw slots without a liveness check, which suffices because nothing is ever removed
    // from this graph.
    for (std::uint32_t v = 0; v < g.vertex_slots().size(); ++v) {
      for (auto e = g.first_out_edge(v); e != graph::kNoSlot; e = g.next_out_edge(e)) {
        const std::uint32_t w = g.edge_target(g.edge_ref_at(e)).slot;
        // The second hop only counts edges and never reads their targets.
        for (auto f = g.first_out_edge(w); f != graph::kNoSlot; f = g.next_out_edge(f)) ++n;
      }
    }
    answer = n;
    benchmark::DoNotOptimize(n);
  }
  state.counters["two_hop_paths"] = static_cast<double>(answer);
  state.counters["paths_per_s"] = benchmark::Counter(static_cast<double>(answer),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RawTwoHopCount)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace knotwarden::traversal
