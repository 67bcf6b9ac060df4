// The vertices one import added, by id: how the readers find an edge's ends.
// Files nearly always number their vertices, and an edge names its ends at
// random, so ids written as plain decimal numbers go in a table indexed by
// the number (one memory access a lookup, where the graph's id index takes
// a hash probe and a look at the record). Other ids, and numbers too large
// for the table, are found in the graph's own index when the graph held
// nothing before the import, else in a map of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::io::internal {

class ImportedVertices {
 public:
  // `whole_graph`: the graph holds only this import's vertices.
  ImportedVertices(const graph::TraversalGraph& graph, bool whole_graph)
      : graph_(graph), whole_graph_(whole_graph) {}

  // A vertex is expected for each number up to `n`.
  void reserve(std::size_t n) { numbered_.reserve(n); }

  // Records the vertex this import added with `id` (ids are unique).
  void add(std::string_view id, graph::ElementRef ref) {
    ++count_;
    if (const auto n = table_number(id)) {
      if (*n >= numbered_.size()) numbered_.resize(*n + 1);
      numbered_[*n] = ref;
      return;
    }
    if (!whole_graph_) others_.insert_or_assign(std::string(id), ref);
  }

  // Starts loading the place where find(id) will look, if it is the table.
  void prefetch(std::string_view id) const {
    if (const auto n = number(id); n && *n < numbered_.size()) __builtin_prefetch(&numbered_[*n]);
  }

  // The vertex this import added with `id`.
  std::optional<graph::ElementRef> find(std::string_view id) const {
    if (const auto n = number(id); n && *n < numbered_.size() && !numbered_[*n].is_null()) {
      return numbered_[*n];
    }
    // A number too large for the table when it came stands with the others.
    if (whole_graph_) return graph_.vertex_by_id(id);
    const auto it = others_.find(id);
    if (it == others_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The value of an id written as a decimal number without a sign or a
  // leading zero: any other spelling is another id.
  static std::optional<std::uint64_t> number(std::string_view id) {
    if (id.empty() || id.size() > 9 || (id[0] == '0' && id.size() > 1)) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : id) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  // A number the table takes: the table stays within a small multiple of
  // the vertices it holds, so sparse numbering falls back to the map.
  std::optional<std::uint64_t> table_number(std::string_view id) const {
    const auto n = number(id);
    if (!n || *n >= 2 * count_ + 4096) return std::nullopt;
    return n;
  }

  const graph::TraversalGraph& graph_;
  bool whole_graph_;
  std::uint64_t count_ = 0;
  std::vector<graph::ElementRef> numbered_;
  std::unordered_map<std::string, graph::ElementRef, value::ShortStringHash, std::equal_to<>> others_;
};

}  // namespace knotwarden::io::internal
