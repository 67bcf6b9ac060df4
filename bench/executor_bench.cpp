// The executor's own cost: traversers per second through a chain of
// identity-like steps (the loop's per-step overhead), and v().out().out()
// .count() over a random graph of 100k vertices and 1M edges next to the
// same two hops written by hand over the adjacency lists.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/executor.hpp"
#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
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
  TraversalGraph g;
  g.reserve(nv, ne);
  std::vector<ElementRef> vs;
  vs.reserve(nv);
  for (std::uint64_t i = 0; i < nv; ++i) {
    vs.push_back(*g.add_vertex(ShortString(std::to_string(i)),
                               {ShortString(i % 2 ? "person" : "thing")}, {}));
  }
  std::mt19937_64 rng(seed);
  const ShortString knows("knows");
  const ShortString likes("likes");
  for (std::uint64_t i = 0; i < ne; ++i) {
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
    const std::uint32_t v = t.value.as_vertex()->slot;
    for (std::uint32_t e = g.first_out_edge(v); e != graph::kNoSlot; e = g.next_out_edge(e)) {
      const ElementRef to = g.edge_target(g.edge_ref_at(e));
      out.push_back(Traverser{TraverserValue::vertex({to.slot, to.stamp}), t.path, t.bulk, t.sack});
    }
    return {};
  }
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

class Identity final : public step::MapStep {
 public:
  void display(std::string& out) const override { out += "identity()"; }
  Result<Traverser> map_one(TraversalContext&, Traverser t) const override { return t; }
  bool extends_path() const override { return false; }
  std::unique_ptr<step::MapStep> clone() const override { return std::make_unique<Identity>(); }
};

class PassAll final : public step::FilterStep {
 public:
  void display(std::string& out) const override { out += "pass()"; }
  Result<bool> test(TraversalContext&, const Traverser&) const override { return true; }
  std::unique_ptr<step::FilterStep> clone() const override { return std::make_unique<PassAll>(); }
};

// Per-step cost of the loop: 1M unbulked traversers through `range(0)`
// identity-like steps (alternating filter and map), paths not recorded, the
// interruption checks armed.
void BM_StepLoopPerStep(benchmark::State& state) {
  const auto steps = static_cast<std::size_t>(state.range(0));
  step::Pipeline p;
  for (std::size_t i = 0; i < steps; ++i) {
    if (i % 2 == 0) {
      step::add_step(p, step::PipelineEntry::make("pass", std::unique_ptr<step::FilterStep>(std::make_unique<PassAll>())), "__");
    } else {
      step::add_step(p, step::PipelineEntry::make("identity", std::unique_ptr<step::MapStep>(std::make_unique<Identity>())), "__");
    }
  }
  const std::vector<step::PathRequirement> none(steps, step::PathRequirement::none());
  constexpr std::size_t kTraversers = 1'000'000;
  TraverserBatch input;
  input.reserve(kTraversers);
  for (std::uint32_t i = 0; i < kTraversers; ++i) {
    input.push_back({TraverserValue::vertex({i, 1}), kNoPath, 1, kNoSack});
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state) {
    state.PauseTiming();
    TraverserBatch b = input;
    TraversalContext ctx;
    ctx.interrupt = InterruptState::for_run(ClockTime::from_millis(600000), flag);
    state.ResumeTiming();
    Result<TraverserBatch> r = execute_pipeline(ctx, p, std::move(b), {}, nullptr, none);
    benchmark::DoNotOptimize(r);
  }
  state.counters["traverser_steps_per_s"] = benchmark::Counter(
      static_cast<double>(kTraversers * steps), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StepLoopPerStep)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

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
  const std::vector<step::PathRequirement> none(p.size(), step::PathRequirement::none());
  std::int64_t answer = 0;
  for (auto _ : state) {
    TraversalContext ctx;
    ctx.attach_graph(g);
    Result<TraverserBatch> r = run_traversal(ctx, p, none);
    answer = *(*r)[0].value.computed_value()->as_int();
  }
  state.counters["two_hop_paths"] = static_cast<double>(answer);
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
    for (std::uint32_t v = 0; v < g.vertex_slots().size(); ++v) {
      for (auto e = g.first_out_edge(v); e != graph::kNoSlot; e = g.next_out_edge(e)) {
        const std::uint32_t w = g.edge_target(g.edge_ref_at(e)).slot;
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
