// Graph storage: bulk building, adjacency scans, id lookups, rollback.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/process_memory.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"
#include "knotwarden/traversal/step/start_steps.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::graph {
namespace {

ShortString id_of(std::uint64_t n) { return ShortString(std::to_string(n)); }

std::vector<ElementRef> add_vertices(TraversalGraph& g, std::uint64_t nv) {
  std::vector<ElementRef> vs;
  vs.reserve(nv);
  for (std::uint64_t i = 0; i < nv; ++i) {
    vs.push_back(*g.add_vertex(id_of(i), {ShortString(i % 2 ? "person" : "thing")}, {}));
  }
  return vs;
}

struct Endpoints {
  ElementRef out;
  ElementRef in;
};

// The endpoints of `ne` edges between random vertices, drawn before any
// timing starts: a loader reads its edges in order from its input, while
// drawing them here costs two random reads of `vs` per edge.
std::vector<Endpoints> draw_endpoints(const std::vector<ElementRef>& vs, std::uint64_t ne,
                                      std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::uint64_t nv = vs.size();
  std::vector<Endpoints> ends;
  ends.reserve(ne);
  for (std::uint64_t i = 0; i < ne; ++i) {
    const ElementRef a = vs[rng() % nv];
    const ElementRef b = vs[rng() % nv];
    ends.push_back({a, b});
  }
  return ends;
}

// Edges without properties, with two labels, as a loader adds them (outside
// any unit).
void add_edges(TraversalGraph& g, const std::vector<Endpoints>& ends) {
  const ShortString knows("knows");
  const ShortString likes("likes");
  for (std::size_t i = 0; i < ends.size(); ++i) {
    (void)g.add_edge(std::nullopt, (i & 1) ? knows : likes, ends[i].out, ends[i].in,
                     PropertyMap());
  }
}

// A first read: adds outside a unit hold their adjacency entries back until
// one, so a build is timed up to it.
void first_read(const TraversalGraph& g, const std::vector<Endpoints>& ends) {
  benchmark::DoNotOptimize(g.out_edges(ends.front().out).unfiltered_size());
}

// A random graph of `nv` vertices and `ne` edges, bulk loaded.
TraversalGraph build(std::uint64_t nv, std::uint64_t ne, std::uint64_t seed = 7) {
  TraversalGraph g;
  g.begin_bulk_load(nv, ne);
  const auto vs = add_vertices(g, nv);
  add_edges(g, draw_endpoints(vs, ne, seed));
  g.finish_bulk_load();
  return g;
}

// Page faults the process has taken so far: on a virtual machine each one
// costs tens of microseconds, so they are shown beside the build figures.
std::uint64_t page_faults_so_far() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_minflt + u.ru_majflt);
}

// Building 1M vertices and 10M edges, as a loader does (a bulk load) or one
// by one outside a unit (range 1 = 0); the bytes an edge costs are taken
// both from the graph's own estimate and from the growth of the resident
// set while the edges went in.
void BM_Build1MVertices10MEdges(benchmark::State& state) {
  const std::uint64_t nv = 1'000'000;
  const std::uint64_t ne = static_cast<std::uint64_t>(state.range(0));
  const bool bulk = state.range(1) != 0;
  double estimate_per_edge = 0;
  double resident_per_edge = 0;
  std::uint64_t faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TraversalGraph g;
    g.reserve(nv, 0);
    const auto vs = add_vertices(g, nv);
    const std::vector<Endpoints> ends = draw_endpoints(vs, ne, 7);
    const std::uint64_t estimate_before = g.compute_memory_usage().total();
    const std::uint64_t rss_before = base::os::resident_bytes().value_or(0);
    const std::uint64_t faults_before = page_faults_so_far();
    state.ResumeTiming();
    if (bulk) {
      g.begin_bulk_load(0, ne);
    } else {
      g.reserve(0, ne);
    }
    add_edges(g, ends);
    if (bulk) g.finish_bulk_load();
    first_read(g, ends);
    state.PauseTiming();
    faults = page_faults_so_far() - faults_before;
    const std::uint64_t rss_after = base::os::resident_bytes().value_or(0);
    estimate_per_edge = static_cast<double>(g.compute_memory_usage().total() - estimate_before) /
                        static_cast<double>(ne);
    resident_per_edge =
        static_cast<double>(rss_after - rss_before) / static_cast<double>(ne);
    benchmark::DoNotOptimize(g.live_edge_count());
    state.ResumeTiming();
  }
  state.counters["bytes_per_edge"] = estimate_per_edge;
  state.counters["resident_bytes_per_edge"] = resident_per_edge;
  state.counters["page_faults"] = static_cast<double>(faults);
  state.counters["edges_per_s"] =
      benchmark::Counter(static_cast<double>(ne), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Build1MVertices10MEdges)
    ->Args({10'000'000, 1})
    ->Args({10'000'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The whole of a loader's build, vertices included, timed from an empty
// graph: a bulk load (range 0 = 1) or reserve and then one add after
// another outside a unit (range 0 = 0). A fresh graph gives its vertices
// the same slots and stamps every time, so the endpoints are drawn from an
// untimed build of the vertices alone.
void BM_BuildWholeGraph1MVertices10MEdges(benchmark::State& state) {
  const std::uint64_t nv = 1'000'000;
  const std::uint64_t ne = 10'000'000;
  const bool bulk = state.range(0) != 0;
  std::vector<Endpoints> ends;
  {
    TraversalGraph scratch;
    ends = draw_endpoints(add_vertices(scratch, nv), ne, 7);
  }
  for (auto _ : state) {
    TraversalGraph g;
    if (bulk) {
      g.begin_bulk_load(nv, ne);
    } else {
      g.reserve(nv, ne);
    }
    benchmark::DoNotOptimize(add_vertices(g, nv).size());
    add_edges(g, ends);
    if (bulk) g.finish_bulk_load();
    first_read(g, ends);
    benchmark::DoNotOptimize(g.live_edge_count());
    state.PauseTiming();
    g = TraversalGraph();
    state.ResumeTiming();
  }
  state.counters["edges_per_s"] =
      benchmark::Counter(static_cast<double>(ne), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BuildWholeGraph1MVertices10MEdges)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

const TraversalGraph& scan_graph() {
  static const TraversalGraph g = build(100'000, 1'000'000);
  return g;
}

void BM_AdjacencyScan(benchmark::State& state) {
  const TraversalGraph& g = scan_graph();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const ElementRef v : g.vertices()) {
      for (const AdjacentEdge e : g.out_edges(v)) sum += e.other_slot();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["edges_per_s"] =
      benchmark::Counter(1'000'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AdjacencyScan)->Unit(benchmark::kMillisecond);

namespace steps = traversal::step;

steps::PipelineEntry start_v() {
  return steps::PipelineEntry::make<steps::StartStep>(
      steps::StepId::kV, steps::GraphStartStep::vertices(std::nullopt));
}
steps::PipelineEntry out_step() {
  return steps::PipelineEntry::make<steps::FlatMapStep>(
      steps::StepId::kOut,
      std::make_unique<steps::AdjacencyStep>(steps::Adjacency::kOut, std::nullopt));
}
steps::PipelineEntry count_step() {
  return steps::PipelineEntry::make<steps::CountStep>(steps::StepId::kCount,
                                                      std::make_unique<steps::CountStep>());
}

// v().out().out().count(), hand-built.
steps::Pipeline out_out_count() {
  steps::Pipeline p;
  p.push_back(start_v());
  p.push_back(out_step());
  p.push_back(out_step());
  p.push_back(count_step());
  return p;
}

std::int64_t count_of(const Result<traversal::TraverserBatch>& r) {
  return r && r->size() == 1 ? *r->front().value.computed_value()->as_int() : -1;
}

// v().out().out().count() as the executor runs it: the second out() counts
// its edges without making traversers.
void BM_OutOutCount(benchmark::State& state) {
  static TraversalGraph g = build(100'000, 1'000'000);
  const steps::Pipeline p = out_out_count();
  std::int64_t n = 0;
  for (auto _ : state) {
    traversal::TraversalContext ctx;
    ctx.attach_graph(g);
    n = count_of(traversal::run_traversal(ctx, p));
    benchmark::DoNotOptimize(n);
  }
  state.counters["paths"] = static_cast<double>(n);
}
BENCHMARK(BM_OutOutCount)->Unit(benchmark::kMillisecond);

// The same count with the path verdicts of an optimised run (no path is
// read): the executor's own cost beside the hand-written two hops below.
void BM_OutOutCountNoPaths(benchmark::State& state) {
  static TraversalGraph g = build(100'000, 1'000'000);
  const steps::Pipeline p = out_out_count();
  const std::vector<traversal::PathRequirement> none(p.size(), traversal::PathRequirement::none());
  std::int64_t n = 0;
  for (auto _ : state) {
    traversal::TraversalContext ctx;
    ctx.attach_graph(g);
    n = count_of(traversal::run_traversal(ctx, p, none));
    benchmark::DoNotOptimize(n);
  }
  state.counters["paths"] = static_cast<double>(n);
}
BENCHMARK(BM_OutOutCountNoPaths)->Unit(benchmark::kMillisecond);

// Two hops written by hand over the adjacency lists: for every vertex, the
// out-neighbours of its out-neighbours, the work of g.v().out().out().count()
// without bulking.
void BM_RawTwoHopCount(benchmark::State& state) {
  const TraversalGraph& g = scan_graph();
  std::uint64_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (const ElementRef v : g.vertices()) {
      for (const AdjacentEdge e : g.out_edges(v)) {
        for (const AdjacentEdge f : g.out_edges(e.other())) {
          benchmark::DoNotOptimize(f);
          ++n;
        }
      }
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["paths"] = static_cast<double>(n);
}
BENCHMARK(BM_RawTwoHopCount)->Unit(benchmark::kMillisecond);

// The same with the first hop's 1M traversers bulked onto their ~100k
// distinct vertices before the second hop counts.
void BM_OutOutCountBulked(benchmark::State& state) {
  static TraversalGraph g = build(100'000, 1'000'000);
  steps::Pipeline first;
  first.push_back(start_v());
  first.push_back(out_step());
  steps::Pipeline second;
  second.push_back(out_step());
  second.push_back(count_step());
  std::int64_t n = 0;
  for (auto _ : state) {
    traversal::TraversalContext ctx;
    ctx.attach_graph(g);
    Result<traversal::TraverserBatch> hop = traversal::run_traversal(ctx, first);
    Result<traversal::BulkResult> bulked =
        traversal::bulk_traversers(ctx, std::move(*hop), "barrier", /*lazy=*/false);
    ctx.bulk_above_one = true;
    n = count_of(traversal::execute_pipeline(ctx, second, std::move(bulked->traversers)));
    benchmark::DoNotOptimize(n);
  }
  state.counters["paths"] = static_cast<double>(n);
}
BENCHMARK(BM_OutOutCountBulked)->Unit(benchmark::kMillisecond);

// v().out().out().count() through the driver, as a script runs it: options,
// optimizer, path analysis, executor. Arg 1: the optimizer as a run sets it
// (lazy_barrier merges the first hop's traversers); Arg 0: lazy_barrier
// disabled.
void BM_DriverOutOutCount(benchmark::State& state) {
  static TraversalGraph g = build(100'000, 1'000'000);
  const steps::Pipeline p = out_out_count();
  std::int64_t n = 0;
  for (auto _ : state) {
    traversal::CompiledTraversal c;
    c.graph = &g;
    c.pipeline = p;
    if (state.range(0) == 0) {
      c.with_options.insert(ShortString("optimizer.disabled"),
                            value::Value::list({value::Value::string("lazy_barrier")}));
    }
    n = count_of(traversal::execute_to_list(c));
    benchmark::DoNotOptimize(n);
  }
  state.counters["paths"] = static_cast<double>(n);
}
BENCHMARK(BM_DriverOutOutCount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The driver's fixed cost: g.v("1").values("name") on the modern graph,
// from a compiled pipeline (copied per run, as the optimizer rewrites it)
// to the expanded result list.
void BM_DriverFixedCost(benchmark::State& state) {
  static TraversalGraph g = build_modern_graph();
  using namespace traversal::compiler::testing;  // NOLINT: the builder reads as a script
  const steps::Pipeline p = *compile(v({"1"}).values({"name"}));
  const std::uint64_t allocations = knotwarden::base::thread_allocation_counters().allocations;
  for (auto _ : state) {
    traversal::CompiledTraversal c;
    c.graph = &g;
    c.pipeline = p;
    Result<traversal::TraverserBatch> r = traversal::execute_to_list(c);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(knotwarden::base::thread_allocation_counters().allocations - allocations),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DriverFixedCost)->Unit(benchmark::kMicrosecond);

// v().has("age", P.gt(30)).count() over 1M vertices whose ages run 0..99.
void BM_HasAgeGt30(benchmark::State& state) {
  static TraversalGraph g = [] {
    TraversalGraph graph;
    graph.reserve(1'000'000, 0);
    for (std::uint64_t i = 0; i < 1'000'000; ++i) {
      PropertyMap m;
      m.insert(ShortString("age"), Value::integer(static_cast<std::int64_t>(i % 100)));
      (void)graph.add_vertex(id_of(i), {ShortString("person")}, std::move(m));
    }
    return graph;
  }();
  steps::Pipeline p;
  p.push_back(start_v());
  p.push_back(steps::PipelineEntry::make<steps::FilterStep>(
      steps::StepId::kHasP,
      std::make_unique<steps::HasPStep>(
          "age", value::Predicate::gt(value::PredicateOperand::integer(30)))));
  p.push_back(count_step());
  std::int64_t n = 0;
  for (auto _ : state) {
    traversal::TraversalContext ctx;
    ctx.attach_graph(g);
    n = count_of(traversal::run_traversal(ctx, p));
    benchmark::DoNotOptimize(n);
  }
  state.counters["kept"] = static_cast<double>(n);
  state.counters["vertices_per_s"] =
      benchmark::Counter(1'000'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HasAgeGt30)->Unit(benchmark::kMillisecond);


// Looks up ids among 1M, cycling over `range(0)` random keys (a power of
// two): 4096 keys stay in the caches after the first round, 1M keys miss
// in the index table and in the record like lookups spread over the graph.
void BM_IdLookup(benchmark::State& state) {
  static const TraversalGraph g = build(1'000'000, 0);
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<ShortString> keys;
  keys.reserve(n);
  std::mt19937_64 rng(3);
  for (std::size_t k = 0; k < n; ++k) keys.push_back(id_of(rng() % 1'000'000));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.vertex_by_id(keys[i++ & (n - 1)]));
  }
}
BENCHMARK(BM_IdLookup)->Arg(4096)->Arg(1 << 20);

void BM_Rollback100kChanges(benchmark::State& state) {
  TraversalGraph g = build(50'000, 50'000);
  std::vector<ElementRef> vs;
  for (const ElementRef v : g.vertices()) vs.push_back(v);
  for (auto _ : state) {
    state.PauseTiming();
    const auto start = g.begin_unit();
    for (std::size_t i = 0; i < 50'000; ++i) {
      (void)g.set_vertex_property(vs[i], ShortString("k"), Value::integer(static_cast<std::int64_t>(i)));
    }
    for (std::size_t i = 0; i < 50'000; ++i) (void)g.add_vertex(std::nullopt, {}, {});
    state.ResumeTiming();
    g.rollback_unit(start, RollbackReason::failed("bench"));
  }
  state.counters["changes"] = 100'000;
}
BENCHMARK(BM_Rollback100kChanges)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace knotwarden::graph
