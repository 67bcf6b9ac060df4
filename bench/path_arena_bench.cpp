// The path arena: appending positions, labelled lookups, materialising and
// the simple-path test.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace {

using namespace knotwarden::value;

// Reports neither label nor property for any element, which lets the simple-path test run without
// a graph behind it.
class NoGraph final : public PathGraphReader {
 public:
  std::optional<std::string_view> element_label(const TraverserValue&) const override {
    return std::nullopt;
  }
  const Value* element_property(const TraverserValue&) const override { return nullptr; }
};

// Appends a chain of vertex positions, the way a full-path traversal walks.
void BM_PathArenaAppend(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    // A new arena each round means that its growth from empty and its release are both part of the
    // measured cost.
    PathArena arena;
    PathRef at = kNoPath;
    for (std::uint32_t i = 0; i < n; ++i) {
      // Each push returns the reference of the new entry, which becomes the parent of the next;
      // kNoPath stands for the empty path at the start.
      at = *push_path_arena_entry(arena, at, TraverserValue::vertex(VertexRef{i, 1}), nullptr);
    }
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PathArenaAppend)->Arg(1024)->Arg(65536);

// Many traversers branching from shared prefixes, with labelled positions.
void BM_PathArenaBranchLabelled(benchmark::State& state) {
  // One label list is created up front and shared by all labelled positions, so labelling does not
  // build a new list per entry.
  const PathLabels label = std::make_shared<const std::vector<ShortString>>(
      std::vector<ShortString>{"a"});
  for (auto _ : state) {
    PathArena arena;
    // The single empty path is the root. Every level gives each path eight children, so the
    // frontier grows to 8, 64, 512 and then 4096 paths.
    std::vector<PathRef> frontier{kNoPath};
    for (int depth = 0; depth < 4; ++depth) {
      std::vector<PathRef> next;
      for (PathRef p : frontier) {
        for (std::uint32_t b = 0; b < 8; ++b) {
          // Siblings are all appended to the same parent p, so their common prefix is stored once.
          // Only the 64 entries of the second level carry the label.
          next.push_back(*push_path_arena_entry(arena, p, TraverserValue::vertex(VertexRef{b, 1}),
                                                depth == 1 ? label : nullptr));
        }
      }
      frontier.swap(next);
    }
    benchmark::DoNotOptimize(frontier.data());
  }
  // Counts the entries of all four levels, 4680 in total; the sum must change with the depth or
  // the fan-out.
  state.SetItemsProcessed(state.iterations() * (8 + 64 + 512 + 4096));
}
BENCHMARK(BM_PathArenaBranchLabelled);

// Builds a path over vertices 0 to n - 1 and returns its last position; n = 0 gives kNoPath. Only
// the first position is labelled, and the reference is meaningful only with the arena it was made
// in.
PathRef chain(PathArena& arena, std::uint32_t n) {
  PathRef at = kNoPath;
  for (std::uint32_t i = 0; i < n; ++i) {
    at = *push_path_arena_entry(arena, at, TraverserValue::vertex(VertexRef{i, 1}),
                                i == 0 ? std::make_shared<const std::vector<ShortString>>(
                                             std::vector<ShortString>{"start"})
                                       : nullptr);
  }
  return at;
}

// The label sits at the opposite end from p: 63 positions back in a chain of 64.
void BM_PathArenaLookup(benchmark::State& state) {
  PathArena arena;
  const PathRef p = chain(arena, static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(find_path_label(arena, p, "start"));
}
BENCHMARK(BM_PathArenaLookup)->Arg(8)->Arg(64);

// The steps are gathered into a new container every round, so its allocation is timed too.
void BM_PathCollect(benchmark::State& state) {
  PathArena arena;
  const PathRef p = chain(arena, static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto steps = collect_traverser_path(arena, p);
    benchmark::DoNotOptimize(steps.data());
  }
}
BENCHMARK(BM_PathCollect)->Arg(8)->Arg(64);

// All vertices in the chain differ, so the path is simple and no repeat can end the test early.
// The scratch object lives outside the loop and is handed to every round.
void BM_SimplePathDirect(benchmark::State& state) {
  PathArena arena;
  const PathRef p = chain(arena, static_cast<std::uint32_t>(state.range(0)));
  const NoGraph graph;
  PathHashScratch scratch;
  for (auto _ : state) {
    auto r = is_simple_path(arena, p, graph, scratch, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SimplePathDirect)->Arg(4)->Arg(16)->Arg(64);

}  // namespace
