// The queries of the side-by-side comparison with a peer database
// (scripts/peer-compare/side_by_side.mjs), over the graph that script
// generates: vertices.csv (id,age) and edges.csv (src,dst) in the folder
// KW_PEER_DIR names. Each query runs as a script job through the driver,
// optimizer and path analysis included, as the Python module runs it; the
// graph is loaded once, outside the timing. Without KW_PEER_DIR the cases
// skip.
//
// Memory: each case also reports the resident set once the graph is loaded
// (graph_rss_mb, before any query) and the peak resident set while the query ran
// (peak_rss_mb, after the kernel's peak mark is reset), as the side-by-side
// script runs each case in a process of its own. The peak includes the
// batch blocks cached from an earlier repetition.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "knotwarden/base/os/process_memory.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "script_job_loop.hpp"

namespace {

namespace graph = knotwarden::graph;
namespace value = knotwarden::value;

// "a,b" lines after a header.
template <typename Row>
bool read_pairs(const std::string& path, Row&& row) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    row(line.substr(0, comma), std::stoll(line.substr(comma + 1)));
  }
  return true;
}

std::shared_ptr<graph::SharedGraph> load_peer_graph(const std::string& dir) {
  graph::TraversalGraph g;
  std::vector<graph::ElementRef> vertices;
  g.begin_bulk_load(100'000, 1'000'000);
  const bool read = read_pairs(dir + "/vertices.csv", [&](const std::string& id, long long age) {
    value::PropertyMap properties;
    properties.insert(value::ShortString("age"), value::Value::integer(age));
    vertices.push_back(g.add_vertex_record(id, {value::ShortString("N")}, std::move(properties)));
  });
  const value::ShortString label("E");
  std::uint64_t n = 0;
  const bool read_edges = read && read_pairs(dir + "/edges.csv", [&](const std::string& src, long long dst) {
    std::string id = "e";
    id += std::to_string(n++);
    g.add_edge_record(value::ShortString(id), label, {},
                      vertices[static_cast<std::size_t>(std::stoll(src))], vertices[static_cast<std::size_t>(dst)]);
  });
  g.finish_bulk_load();
  if (!read_edges) return nullptr;
  return graph::SharedGraph::make(std::move(g));
}

// The resident set right after the graph was loaded, before any query ran
// (later, batch blocks kept in the block cache are resident too).
double g_graph_rss = 0;

const std::shared_ptr<graph::SharedGraph>& peer_graph() {
  static const std::shared_ptr<graph::SharedGraph> g = [] () -> std::shared_ptr<graph::SharedGraph> {
    const char* dir = std::getenv("KW_PEER_DIR");
    std::shared_ptr<graph::SharedGraph> loaded = dir == nullptr ? nullptr : load_peer_graph(dir);
    g_graph_rss = static_cast<double>(knotwarden::base::os::resident_bytes().value_or(0));
    return loaded;
  }();
  return g;
}

// The peak resident set (VmHWM) in bytes, or none where it cannot be read.
std::optional<double> peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return std::nullopt;
}

// Lowers the peak mark to the resident set now (Linux).
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void run_peer_query(benchmark::State& state, const char* text) {
  const std::shared_ptr<graph::SharedGraph>& g = peer_graph();
  if (!g) {
    state.SkipWithError("KW_PEER_DIR names no folder with vertices.csv and edges.csv");
    return;
  }
  reset_peak_resident();
  const double graph_rss = g_graph_rss;
  double answer = 0;
  knotwarden::bench::time_script_jobs(state, g, text, [&](const knotwarden::engine::Dynamic& r) {
    if (r.tag() == knotwarden::engine::DynamicTag::Int) answer = static_cast<double>(r.as_int());
  });
  if (state.error_occurred()) return;
  state.counters["answer"] = answer;
  if (const std::optional<double> peak = peak_resident_bytes(); peak && graph_rss > 0) {
    state.counters["graph_rss_mb"] = graph_rss / 1e6;
    state.counters["peak_rss_mb"] = *peak / 1e6;
  }
}

void BM_Peer(benchmark::State& state, const char* text) { run_peer_query(state, text); }

BENCHMARK_CAPTURE(BM_Peer, two_hop, "g.v().out().out().count().next()")->Name("BM_Peer/two_hop")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peer, three_hop, "g.v().out().out().out().count().next()")
    ->Name("BM_Peer/three_hop")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peer, dedup, "g.v().out().out().dedup().count().next()")
    ->Name("BM_Peer/dedup")
    ->Unit(benchmark::kMillisecond);
// Distinct (a, c) pairs two moves apart, through labels and select(): under a
// memory limit of 2 GB it answers or fails with the memory-limit error.
BENCHMARK_CAPTURE(BM_Peer, distinct_pairs,
                  R"(g.with("memory.limit", 2000000000).v().as("a").out().out().as("c").select("a", "c").dedup().count().next())")
    ->Name("BM_Peer/distinct_pairs")
    ->Unit(benchmark::kMillisecond);
// Moves whose last hop hands every walker on as a traverser (values()
// reads each one): the batch of the last move is the run's big block, of
// millions of records. The first repetition allocates fresh blocks; later
// ones find them in the block cache, without page faults.
BENCHMARK_CAPTURE(BM_Peer, two_hop_values, R"(g.v().out().out().values("age").sum().next())")
    ->Name("BM_Peer/two_hop_values")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peer, three_hop_values, R"(g.v().has("age", P.lt(20)).out().out().out().values("age").sum().next())")
    ->Name("BM_Peer/three_hop_values")
    ->Unit(benchmark::kMillisecond);
// An explicit barrier() over the 1M traversers of one move, which stand at
// fewer than 100k vertices: the merge table is sized by what it holds.
BENCHMARK_CAPTURE(BM_Peer, barrier, "g.v().out().barrier().count().next()")
    ->Name("BM_Peer/barrier")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peer, filtered, R"(g.v().has("age", P.gt(30)).count().next())")
    ->Name("BM_Peer/filtered")
    ->Unit(benchmark::kMillisecond);
// Chains that a filter, or an edge step and its far end, split: no lazy
// barrier stands between the moves, and the walkers still meet on one
// frontier.
BENCHMARK_CAPTURE(BM_Peer, filtered_two_hop, R"(g.v().out().has("age", P.gt(30)).out().count().next())")
    ->Name("BM_Peer/filtered_two_hop")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peer, edge_two_hop, "g.v().out_e().in_v().out_e().in_v().count().next()")
    ->Name("BM_Peer/edge_two_hop")
    ->Unit(benchmark::kMillisecond);

}  // namespace
