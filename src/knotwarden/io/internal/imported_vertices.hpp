// The vertices one import added, by id: how the readers find an edge's ends.
// Files nearly always number their vertices, and an edge names its ends at
// random, so ids written as plain decimal numbers go in a table indexed by
// the number (one memory access a lookup, where the graph's id index takes
// a hash probe and a look at the record). Other ids, and numbers too large
// for the table, are found in the graph's own index when the graph held
// nothing before the import, else in a map of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/base/os/huge_pages.hpp"
#include "knotwarden/base/prefetch.hpp"
#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::io::internal {

// The value of an id written as a decimal number of at most nine digits,
// without a sign or a leading zero: any other spelling is another id.
inline std::optional<std::uint64_t> decimal_id_number(std::string_view id) {
  if (id.empty() || id.size() > 9 || (id[0] == '0' && id.size() > 1)) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Whether a table indexed by id number takes `n` when `count` elements
// went in before: the table stays within a small multiple of what it holds,
// so sparse numbering is left to another lookup.
inline bool fits_number_table(std::uint64_t n, std::uint64_t count) { return n < 2 * count + 4096; }

// Room in a number table for at least `n` entries. The lookups land at
// random: huge pages spare each of them a miss in the translation cache
// too, and without them the readers' lookahead loads are mostly lost.
template <typename T>
void reserve_number_table(std::vector<T>& table, std::size_t n) {
  if (n <= table.capacity()) return;
  table.reserve(n);
  base::os::advise_huge_pages(table.data(), table.capacity() * sizeof(T));
}

// Grows the table to take index `n`.
template <typename T>
void grow_number_table(std::vector<T>& table, std::size_t n, const T& fill) {
  if (n >= table.capacity()) reserve_number_table(table, std::max(n + 1, 2 * table.capacity()));
  table.resize(n + 1, fill);
}

class ImportedVertices {
 public:
  // `whole_graph`: the graph holds only this import's vertices.
  ImportedVertices(const graph::TraversalGraph& graph, bool whole_graph)
      : graph_(graph), whole_graph_(whole_graph) {}

  // A vertex is expected for each number up to `n`.
  void reserve(std::size_t n) { reserve_number_table(numbered_, n); }

  // Records the vertex this import added with `id` (ids are unique).
  void add(std::string_view id, graph::ElementRef ref) {
    ++count_;
    const auto n = decimal_id_number(id);
    if (n && fits_number_table(*n, count_)) {
      if (*n >= numbered_.size()) grow_number_table(numbered_, *n, graph::ElementRef{});
      numbered_[*n] = ref;
    } else {
      if (n) {
        refused_.push_back({*n, ref});
        if (*n < refused_floor_) refused_floor_ = *n;
      }
      if (!whole_graph_) others_.insert_or_assign(std::string(id), ref);
    }
    if (count_ == admit_at_) admit_refused();
  }

  // Starts loading the place where find(id) will look, if it is the table.
  void prefetch(std::string_view id) const { prefetch_number(decimal_id_number(id)); }
  // The same for an id whose decimal_id_number the caller has.
  void prefetch_number(std::optional<std::uint64_t> n) const {
    if (n && *n < numbered_.size()) base::prefetch_for_read(&numbered_[*n]);
  }
  // prefetch_number and find_numbered for a plain number (a null reference
  // for none): the edge passes ask them of every edge.
  void prefetch_numbered(std::uint64_t n) const {
    if (n < numbered_.size()) base::prefetch_for_read(&numbered_[n]);
  }
  graph::ElementRef numbered(std::uint64_t n) const {
    return n < numbered_.size() ? numbered_[n] : graph::ElementRef{};
  }
  // The vertex of the table with that number (an id's decimal_id_number),
  // if the table holds one; else find() has the answer.
  std::optional<graph::ElementRef> find_numbered(std::uint64_t n) const {
    if (n < numbered_.size() && !numbered_[n].is_null()) return numbered_[n];
    return std::nullopt;
  }

  // For an id without a decimal_id_number, hashed `hash` as the graph's id
  // index hashes it: where find() looks it up in the graph's index, the
  // index's place for it, and then (called again once that is in the
  // cache) the record it would compare first.
  void prefetch_text(std::uint64_t hash) const {
    if (whole_graph_) graph_.prefetch_vertex_id(hash);
  }
  void prefetch_text_record(std::uint64_t hash) const {
    if (whole_graph_) graph_.prefetch_vertex_id_candidate(hash);
  }

  // The vertex this import added with `id`.
  std::optional<graph::ElementRef> find(std::string_view id) const { return find(id, 0); }
  // The same with the id's hash as the graph's id index hashes it, where
  // the caller has it (0: not known).
  std::optional<graph::ElementRef> find(std::string_view id, std::uint64_t hash) const {
    if (const auto n = decimal_id_number(id)) {
      if (*n < numbered_.size() && !numbered_[*n].is_null()) return numbered_[*n];
      // Below every number the table refused, the table has the answer:
      // a new vertex's check for a repeat then costs no probe elsewhere.
      if (*n < refused_floor_) return std::nullopt;
    }
    // A number too large for the table when it came stands with the others.
    return find_text(id, hash);
  }
  // find(id, hash) for an id the caller knows has no decimal_id_number.
  std::optional<graph::ElementRef> find_text(std::string_view id, std::uint64_t hash = 0) const {
    if (whole_graph_) {
      return hash != 0 ? graph_.vertex_by_id(id, hash) : graph_.vertex_by_id(id);
    }
    const auto it = others_.find(id);
    if (it == others_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // A file that lists its vertices out of order gives large numbers before
  // the count reaches them: each time the count doubles, the numbers the
  // table refused that it takes now go in, so that a shuffled file's ends
  // are found by number as a sorted file's are (the rest stand where they
  // were). Each pass reads at most what was added before it.
  void admit_refused() {
    admit_at_ *= 2;
    std::uint64_t floor = ~std::uint64_t{0};
    std::size_t kept = 0;
    for (const auto& [n, ref] : refused_) {
      if (fits_number_table(n, count_)) {
        if (n >= numbered_.size()) grow_number_table(numbered_, n, graph::ElementRef{});
        numbered_[n] = ref;
      } else {
        floor = std::min(floor, n);
        refused_[kept++] = {n, ref};
      }
    }
    refused_.resize(kept);
    refused_floor_ = floor;
  }

  const graph::TraversalGraph& graph_;
  bool whole_graph_;
  std::uint64_t count_ = 0;
  std::uint64_t admit_at_ = 4096;  // the count at which admit_refused runs next
  // The smallest number the table refused (too large when it came) and
  // does not hold yet.
  std::uint64_t refused_floor_ = ~std::uint64_t{0};
  std::vector<std::pair<std::uint64_t, graph::ElementRef>> refused_;  // those numbers and their vertices
  std::vector<graph::ElementRef> numbered_;
  std::unordered_map<std::string, graph::ElementRef, value::ShortStringHash, std::equal_to<>> others_;
};

// The edge slots one import added, by id, for numbered ids (as above): the
// GraphSON edge pass finds the edge an in-copy repeats here with one memory
// access, where the graph's id index takes a hash probe and a look at the
// record. An id the table does not hold may still name an edge of the
// import (one whose number was too large for the table when it came): the
// caller then asks the graph, unless the table was sized before the first
// add and the number is within what it took from the start.
class ImportedEdgeSlots {
 public:
  // What the table knows of an id.
  struct Known {
    bool added = false;   // an edge of this import has it, in `slot`
    bool absent = false;  // no edge of this import has it
    std::uint32_t slot = 0;
  };

  // Before the first add: about `count` edges come, whose numbered ids go
  // up to `largest`. The table takes every number below twice the count
  // from the start (its room only up to `largest`, as growing would
  // overshoot it), so that a number it lacks names no edge of the import,
  // whatever order the ids come in.
  void reserve(std::uint64_t count, std::optional<std::uint64_t> largest) {
    if (count_ != 0) return;
    floor_count_ = count;
    if (largest && fits_number_table(*largest, floor_count_)) {
      reserve_number_table(slots_, static_cast<std::size_t>(*largest) + 1);
    }
  }
  // The edge in `slot` has an id with that decimal_id_number (or none).
  void add(std::optional<std::uint64_t> n, std::uint32_t slot) {
    if (n) {
      add_number(*n, slot);
    } else {
      ++count_;
    }
  }
  // For an id with that decimal_id_number (none: an id the table never takes).
  void prefetch(std::optional<std::uint64_t> n) const {
    if (n) prefetch_number(*n);
  }
  Known find(std::optional<std::uint64_t> n) const {
    if (!n) return {};
    return find_number(*n);
  }
  // The same for a number the caller holds as a plain integer: the passes
  // ask for every edge, and an optional handed on by value is written in
  // parts and then read back whole, a stall each time.
  void add_number(std::uint64_t n, std::uint32_t slot) {
    ++count_;
    if (!fits_number_table(n, std::max(count_, floor_count_))) return;
    if (n >= slots_.size()) grow_number_table(slots_, n, std::uint32_t{0});
    slots_[n] = slot + 1;
  }
  // add(std::nullopt, ...) for `count` edges, in slots the table never
  // reads.
  void add_unnumbered(std::uint64_t count) { count_ += count; }
  void prefetch_number(std::uint64_t n) const {
    if (n < slots_.size()) base::prefetch_for_read(&slots_[n]);
  }
  Known find_number(std::uint64_t n) const {
    if (n < slots_.size() && slots_[n] != 0) return {true, false, slots_[n] - 1};
    return {false, fits_number_table(n, floor_count_), 0};
  }

 private:
  std::vector<std::uint32_t> slots_;  // slot + 1; 0 for none
  std::uint64_t count_ = 0;
  std::uint64_t floor_count_ = 0;  // the count the table took numbers for from the start
};

}  // namespace knotwarden::io::internal
