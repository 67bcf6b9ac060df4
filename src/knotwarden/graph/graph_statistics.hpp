// GraphStatistics: the running counts of a graph's live elements and of
// their labels, kept current by every write, commit and rollback so that
// counts and per-label counts cost one lookup. A plain value: the graph owns
// its copy; the `statistics` operation hands out clones.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/graph/internal/string_index.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::graph {

// Label -> count; no entry ever holds 0.
class LabelCountMap {
 public:
  void increment(std::string_view label) { add(label, 1); }
  void add(std::string_view label, std::uint64_t n) {
    map_.find_or_insert(label, [] { return std::uint64_t{0}; }) += n;
  }
  void decrement(std::string_view label) {
    std::uint64_t* c = map_.find(label);
    if (c == nullptr) return;
    if (*c <= 1) {
      map_.erase(label);
    } else {
      --*c;
    }
  }
  std::uint64_t get(std::string_view label) const {
    if (map_.empty()) return 0;
    const std::uint64_t* c = map_.find(label);
    return c ? *c : 0;
  }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // (label, count) pairs sorted bytewise by label.
  std::vector<std::pair<value::ShortString, std::uint64_t>> sorted() const;

 private:
  internal::StringIndex<std::uint64_t> map_;
};

struct GraphStatistics {
  LabelCountMap vertex_labels;          // every label of every live vertex
  LabelCountMap primary_vertex_labels;  // first labels only
  LabelCountMap edge_labels;
  std::uint64_t vertex_count = 0;
  std::uint64_t edge_count = 0;

  // Number of live vertices carrying `label` (0 when absent).
  std::uint64_t label_count(std::string_view label) const { return vertex_labels.get(label); }
  std::vector<std::pair<value::ShortString, std::uint64_t>> edge_label_counts() const {
    return edge_labels.sorted();
  }
  std::vector<std::pair<value::ShortString, std::uint64_t>> primary_label_counts() const {
    return primary_vertex_labels.sorted();
  }

  // The statistics side of replacing a vertex's label list.
  template <typename OldList, typename NewList>
  void relabel(const OldList& old_labels, const NewList& new_labels) {
    for (const auto& l : old_labels) vertex_labels.decrement(l);
    if (!old_labels.empty()) primary_vertex_labels.decrement(*old_labels.begin());
    for (const auto& l : new_labels) vertex_labels.increment(l);
    if (!new_labels.empty()) primary_vertex_labels.increment(*new_labels.begin());
  }
};

// MemoryUsage: the graph's estimate of its own footprint, by area.
struct MemoryUsage {
  std::uint64_t structure_bytes = 0;
  std::uint64_t index_bytes = 0;
  std::uint64_t property_bytes = 0;
  std::uint64_t compressed_values = 0;
  std::uint64_t compressed_plain_bytes = 0;
  std::uint64_t compressed_stored_bytes = 0;
  std::uint64_t compression_dictionary_bytes = 0;

  // The compressed counts are informational: their stored bytes are inside
  // property_bytes already.
  std::uint64_t total() const {
    return structure_bytes + index_bytes + property_bytes + compression_dictionary_bytes;
  }
};

}  // namespace knotwarden::graph
