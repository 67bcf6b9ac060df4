// Traverser values on the hot paths of grouping, dedup and bulking: hashing,
// map insertion and lookup, copies, and resolution of vertices into records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/value/group_key.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace {

using knotwarden::value::GroupKey;
using knotwarden::value::TraverserValue;
using knotwarden::value::TraverserValueMap;
using knotwarden::value::Value;
using knotwarden::value::VertexRef;

// Keys alternates vertices and integers, so the hash and map loops meet both kinds of value:
// Keys(4) is vertex 0, integer 1, vertex 2, integer 3, all distinct. The fixtures are built before
// the timed loops, and each loop hands its sum, size or result to DoNotOptimize so that the work
// is not removed.
std::vector<TraverserValue> Keys(int n) {
  std::vector<TraverserValue> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(i % 2 == 0 ? TraverserValue::vertex(VertexRef{static_cast<std::uint32_t>(i), 1})
                             : TraverserValue::computed(Value::integer(i)));
  }
  return out;
}

void BM_TraverserValueHash(benchmark::State& state) {
  const auto keys = Keys(1024);
  for (auto _ : state) {
    // Summing the hashes makes each one count towards the value that is kept; the unsigned sum may
    // wrap without harm.
    std::uint64_t acc = 0;
    for (const auto& k : keys) acc += knotwarden::value::traverser_value_hash(k);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_TraverserValueHash);

// group_count(): one insert or update per traverser over a few distinct keys.
void BM_TraverserMapGroupCount(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TraverserValueMap m;
    // The first round inserts every key into the empty map and the other three find it there and
    // update it, so a quarter of the operations are inserts. The map's construction, growth and
    // release are timed too.
    for (int round = 0; round < 4; ++round) {
      for (const auto& k : keys) m.insert(k, TraverserValue::computed(Value::integer(round)));
    }
    benchmark::DoNotOptimize(m.size());
  }
  // An item is one insert call: 16 keys make 64 per iteration, 4096 keys make 16384.
  state.SetItemsProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_TraverserMapGroupCount)->Arg(16)->Arg(4096);

void BM_GroupKeyHash(benchmark::State& state) {
  std::vector<GroupKey> keys;
  for (std::uint32_t i = 0; i < 1024; ++i) keys.push_back(GroupKey::vertex(VertexRef{i, 1}));
  for (auto _ : state) {
    std::uint64_t acc = 0;
    for (const auto& k : keys) acc += knotwarden::value::group_key_hash(k);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_GroupKeyHash);

void BM_ResolveVertexRecord(benchmark::State& state) {
  const auto g = knotwarden::graph::build_modern_graph();
  // The dereference relies on the sample graph having a vertex with id "1". The reference must
  // come from the same graph that resolves it below.
  const auto ref = knotwarden::graph::to_vertex_ref(*g.vertex_by_id("1"));
  const TraverserValue v = TraverserValue::vertex(ref);
  for (auto _ : state) {
    auto r = knotwarden::graph::resolve_plain_value(g, v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveVertexRecord);

}  // namespace
