// For checking and measuring what repeat() counts with bulking: paths_off
// (no step records a path), a seeded random graph shaped like a small real
// network, and an independent count of its walks. The graph has 800
// vertices and 8,000 edges, one endpoint in five drawn among eight hubs, so
// that self-loops and parallel edges occur and the number of 8-step walks
// runs into the 10^15s.
//
// Test and benchmark support; not used by the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::step::testing {

struct WalkGraph {
  graph::TraversalGraph graph;
  // (out, in) vertex numbers of every edge, in insertion order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::uint32_t vertex_count = 0;
};

// No step records a path, children included: what the path analysis decides
// for a traversal that never reads one, and what lets repeat() merge its
// levels. Answers the requirements of the pipeline's own entries.
inline std::vector<PathRequirement> paths_off(Pipeline& pipeline) {
  std::vector<Pipeline*> todo{&pipeline};
  while (!todo.empty()) {
    Pipeline* p = todo.back();
    todo.pop_back();
    for (PipelineEntry& e : *p) {
      for (ChildTraversal* c : e.step().mutable_child_traversals()) {
        c->path_requirements.assign(c->steps.size(), PathRequirement::none());
        todo.push_back(&c->steps);
      }
    }
  }
  return std::vector<PathRequirement>(pipeline.size(), PathRequirement::none());
}

inline WalkGraph build_walk_graph(std::uint64_t seed = 42, std::uint32_t vertices = 800,
                                  std::uint32_t edges = 8000) {
  constexpr std::uint64_t kHubs = 8;
  constexpr std::uint64_t kHubShare = 5;  // one endpoint in five is a hub
  std::uint64_t state = seed;
  auto next = [&state] {  // SplitMix64: reproducible without a library
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  auto endpoint = [&](std::uint64_t r) {
    return static_cast<std::uint32_t>(r % kHubShare == 0 ? (r >> 2) % kHubs : (r >> 8) % vertices);
  };
  WalkGraph out;
  out.vertex_count = vertices;
  out.graph.reserve(vertices, edges);
  std::vector<graph::ElementRef> refs;
  refs.reserve(vertices);
  for (std::uint32_t i = 0; i < vertices; ++i) {
    refs.push_back(*out.graph.add_vertex(value::ShortString(std::to_string(i)),
                                         {value::ShortString("node")}, {}));
  }
  const value::ShortString label("link");
  for (std::uint32_t i = 0; i < edges; ++i) {
    const std::uint32_t a = endpoint(next());
    const std::uint32_t b = endpoint(next());
    out.edges.emplace_back(a, b);
    (void)out.graph.add_edge(std::nullopt, label, refs[a], refs[b], value::PropertyMap());
  }
  return out;
}

// The number of k-edge walks, by k vector-matrix products over the edge
// list; none when a sum leaves the signed 64-bit range.
inline std::optional<std::uint64_t> count_walks(const WalkGraph& g, std::uint32_t k) {
  constexpr std::uint64_t kMax = 0x7fffffffffffffffULL;
  std::vector<std::uint64_t> walks(g.vertex_count, 1);  // walks of length 0 from each vertex
  for (std::uint32_t step = 0; step < k; ++step) {
    std::vector<std::uint64_t> next(g.vertex_count, 0);
    for (const auto& [a, b] : g.edges) {
      if (__builtin_add_overflow(next[a], walks[b], &next[a]) || next[a] > kMax) return std::nullopt;
    }
    walks = std::move(next);
  }
  std::uint64_t total = 0;
  for (const std::uint64_t w : walks) {
    if (__builtin_add_overflow(total, w, &total) || total > kMax) return std::nullopt;
  }
  return total;
}

}  // namespace knotwarden::traversal::step::testing
