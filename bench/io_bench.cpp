// GraphML and GraphSON side by side: export and import of one graph of 1M
// vertices and 10M edges (a person or thing label, a name and an age per
// vertex, a label per edge and a weight on every tenth), through files in the
// temporary folder. Each case runs once; items are vertices plus edges.
//
// Run the cases together (--benchmark_filter=GraphML\|GraphSON): the exports
// write the files the imports read. KW_IO_BENCH_DIVISOR=10 runs them on a
// tenth of the graph (100k vertices, 1M edges) where the full size takes
// too long on a busy machine. KW_IO_BENCH_KEEP=1 leaves the files behind, so
// that a later run (or a profiler) can time one import case on its own.
//
// Counters: elements per second (items_per_second); for imports, the peak
// of the counting allocator's total above its level before the import
// (sampled every millisecond) divided by what the imported graph holds once
// the import is done (peak_over_graph; goal below 1.5).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/graph_files.hpp"

namespace knotwarden::io {
namespace {

using graph::ElementRef;
using graph::TraversalGraph;
using value::ShortString;
using value::Value;

std::uint64_t size_divisor() {
  const char* text = std::getenv("KW_IO_BENCH_DIVISOR");
  const long long d = text != nullptr ? std::atoll(text) : 1;
  return d > 0 ? static_cast<std::uint64_t>(d) : 1;
}
const std::uint64_t kVertices = 1'000'000 / size_divisor();
const std::uint64_t kEdges = 10'000'000 / size_divisor();

std::string bench_path(std::string_view ending) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/kw_io_bench" + std::string(ending);
}

TraversalGraph build_graph() {
  TraversalGraph g;
  std::vector<ElementRef> vs;
  vs.reserve(kVertices);
  {
    const graph::BulkLoad load(g, kVertices, kEdges);
    for (std::uint64_t i = 0; i < kVertices; ++i) {
      value::PropertyMap props;
      props.insert(ShortString("name"), Value::string(ShortString("name-" + std::to_string(i))));
      props.insert(ShortString("age"), Value::integer(static_cast<std::int64_t>(i % 90)));
      vs.push_back(*g.add_vertex(ShortString(std::to_string(i)),
                                 {ShortString(i % 2 == 0 ? "person" : "thing")}, std::move(props)));
    }
    std::mt19937_64 rng(42);
    const ShortString labels[] = {ShortString("knows"), ShortString("created"), ShortString("likes")};
    for (std::uint64_t i = 0; i < kEdges; ++i) {
      value::PropertyMap props;
      if (i % 10 == 0) props.insert(ShortString("weight"), Value::float64(static_cast<double>(i % 100) / 8));
      (void)g.add_edge(std::nullopt, labels[i % 3], vs[rng() % kVertices], vs[rng() % kVertices],
                       std::move(props));
    }
  }
  return g;
}

// The files every case reads, written once by the export cases' setup.
struct Files {
  std::string graphml = bench_path(".graphml");
  std::string graphson = bench_path(".json");
};

// Removes the files this process wrote when the benchmark binary ends
// (unless asked to keep them): a run of other cases leaves alone what
// another run is reading.
struct FileCleanup {
  bool wrote_graphml = false;
  bool wrote_graphson = false;
  ~FileCleanup() {
    if (const char* keep = std::getenv("KW_IO_BENCH_KEEP"); keep != nullptr && *keep == '1') return;
    if (wrote_graphml) std::remove(Files().graphml.c_str());
    if (wrote_graphson) std::remove(Files().graphson.c_str());
  }
};
FileCleanup cleanup;

std::shared_ptr<graph::SharedGraph>& source_graph() {
  static std::shared_ptr<graph::SharedGraph> g;
  return g;
}

void ensure_source() {
  if (!source_graph()) source_graph() = graph::SharedGraph::make(build_graph());
}

// Samples the allocation total while alive; reports its highest value.
class PeakSampler {
 public:
  PeakSampler() : thread_([this] {
      while (!stop_.load()) {
        const std::uint64_t now = base::allocated_bytes_total();
        if (now > peak_.load()) peak_.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }) {}
  ~PeakSampler() { finish(); }
  std::uint64_t finish() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    const std::uint64_t now = base::allocated_bytes_total();
    if (now > peak_.load()) peak_.store(now);
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

void BM_ExportGraphML(benchmark::State& state) {
  ensure_source();
  cleanup.wrote_graphml = true;
  for (auto _ : state) {
    if (!export_graphml_file(*source_graph(), Files().graphml).has_value()) state.SkipWithError("export failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kVertices + kEdges)));
}

void BM_ExportGraphSON(benchmark::State& state) {
  ensure_source();
  cleanup.wrote_graphson = true;
  for (auto _ : state) {
    if (!export_graphson_file(*source_graph(), Files().graphson).has_value()) state.SkipWithError("export failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kVertices + kEdges)));
  // The imports that follow read the files; the source graph is no longer
  // needed and would only blur their memory figures.
  source_graph().reset();
}

template <typename Import>
void run_import(benchmark::State& state, Import&& import) {
  for (auto _ : state) {
    const std::uint64_t before = base::allocated_bytes_total();
    PeakSampler sampler;
    auto held = import();
    const std::uint64_t peak = sampler.finish();
    if (!held) {
      state.SkipWithError("import failed");
      return;
    }
    const std::uint64_t after = base::allocated_bytes_total();
    state.counters["graph_MiB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["peak_over_graph"] =
        static_cast<double>(peak - before) / static_cast<double>(after > before ? after - before : 1);
    state.PauseTiming();
    held.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kVertices + kEdges)));
}

void BM_LoadGraphML(benchmark::State& state) {
  run_import(state, [] {
    auto g = load_graphml_file(Files().graphml);
    return g ? std::make_unique<TraversalGraph>(std::move(*g)) : nullptr;
  });
}

void BM_LoadGraphSON(benchmark::State& state) {
  run_import(state, [] {
    auto g = load_graphson_file(Files().graphson);
    return g ? std::make_unique<TraversalGraph>(std::move(g->graph)) : nullptr;
  });
}

void BM_ImportGraphMLAsUnit(benchmark::State& state) {
  run_import(state, []() -> std::shared_ptr<graph::SharedGraph> {
    auto g = graph::SharedGraph::make();
    return import_graphml_file(*g, Files().graphml).has_value() ? g : nullptr;
  });
}

void BM_ImportGraphSONAsUnit(benchmark::State& state) {
  run_import(state, []() -> std::shared_ptr<graph::SharedGraph> {
    auto g = graph::SharedGraph::make();
    return import_graphson_file(*g, Files().graphson).has_value() ? g : nullptr;
  });
}

BENCHMARK(BM_ExportGraphML)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportGraphSON)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadGraphML)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadGraphSON)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportGraphMLAsUnit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportGraphSONAsUnit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace knotwarden::io
