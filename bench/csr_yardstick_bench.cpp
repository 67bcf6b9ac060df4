// The physical yardstick of the traversal figures in
// bench/traversal_scale_bench.py: a single-threaded loop over a
// compressed-sparse-row adjacency (an offset per vertex, the targets in one
// array) of the same edges, read from the binary file that script writes
// (little-endian uint32 source, target pairs) and KW_SCALE_EDGES names.
// Without it the cases skip.
//
// two_hop counts the paths a->b->c as the sum over edges (a, b) of b's
// out-degree; three_hop propagates a count per vertex one move at a time
// (the walkers at each vertex), then sums count x out-degree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

namespace {

struct Csr {
  std::vector<std::uint32_t> offsets;  // vertices + 1
  std::vector<std::uint32_t> targets;
  std::uint32_t vertices() const { return static_cast<std::uint32_t>(offsets.size() - 1); }
  std::uint32_t degree(std::uint32_t v) const { return offsets[v + 1] - offsets[v]; }
};

const Csr* scale_csr() {
  static const std::optional<Csr> csr = []() -> std::optional<Csr> {
    const char* path = std::getenv("KW_SCALE_EDGES");
    if (path == nullptr) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint32_t> pairs;
    in.seekg(0, std::ios::end);
    pairs.resize(static_cast<std::size_t>(in.tellg()) / sizeof(std::uint32_t));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(pairs.data()), static_cast<std::streamsize>(pairs.size() * 4));
    std::uint32_t n = 0;
    for (const std::uint32_t x : pairs) n = std::max(n, x + 1);
    std::optional<Csr> c(std::in_place);
    c->offsets.assign(n + 1, 0);
    for (std::size_t i = 0; i < pairs.size(); i += 2) ++c->offsets[pairs[i] + 1];
    for (std::uint32_t v = 0; v < n; ++v) c->offsets[v + 1] += c->offsets[v];
    std::vector<std::uint32_t> fill(c->offsets.begin(), c->offsets.end() - 1);
    c->targets.resize(pairs.size() / 2);
    for (std::size_t i = 0; i < pairs.size(); i += 2) c->targets[fill[pairs[i]]++] = pairs[i + 1];
    return c;
  }();
  return csr ? &*csr : nullptr;
}

void BM_CsrYardstickTwoHop(benchmark::State& state) {
  const Csr* c = scale_csr();
  if (c == nullptr) {
    state.SkipWithError("KW_SCALE_EDGES names no edge file");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (std::uint32_t v = 0; v < c->vertices(); ++v) {
      for (std::uint32_t i = c->offsets[v]; i < c->offsets[v + 1]; ++i) n += c->degree(c->targets[i]);
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["answer"] = static_cast<double>(n);
}
BENCHMARK(BM_CsrYardstickTwoHop)->Name("BM_CsrYardstick/two_hop")->Unit(benchmark::kMillisecond);

void BM_CsrYardstickThreeHop(benchmark::State& state) {
  const Csr* c = scale_csr();
  if (c == nullptr) {
    state.SkipWithError("KW_SCALE_EDGES names no edge file");
    return;
  }
  std::uint64_t n = 0;
  std::vector<std::uint64_t> walkers(c->vertices());
  std::vector<std::uint64_t> next(c->vertices());
  for (auto _ : state) {
    std::fill(walkers.begin(), walkers.end(), 1);
    for (int hop = 0; hop < 2; ++hop) {
      std::fill(next.begin(), next.end(), 0);
      for (std::uint32_t v = 0; v < c->vertices(); ++v) {
        const std::uint64_t w = walkers[v];
        if (w == 0) continue;
        for (std::uint32_t i = c->offsets[v]; i < c->offsets[v + 1]; ++i) next[c->targets[i]] += w;
      }
      walkers.swap(next);
    }
    n = 0;
    for (std::uint32_t v = 0; v < c->vertices(); ++v) n += walkers[v] * c->degree(v);
    benchmark::DoNotOptimize(n);
  }
  state.counters["answer"] = static_cast<double>(n);
}
BENCHMARK(BM_CsrYardstickThreeHop)->Name("BM_CsrYardstick/three_hop")->Unit(benchmark::kMillisecond);

}  // namespace
