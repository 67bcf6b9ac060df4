// EdgeColumnAlong: the typed column of one edge property laid out along the
// adjacency lists of one direction: the cells of vertex 0's incoming (or
// outgoing) edges in its list's order, then vertex 1's, and so on. The
// slot column (PropertyColumn) is in edge slot order, which a walk of the
// incoming lists meets at random: a read of an edge's value after in_e()
// then waits for a cache miss or two. Read at the edge's place in its list
// instead, the walk of a vertex's edges reads the copy front to back.
//
// A copy describes the edges as they were when it was made: every change to
// an edge (an add, a removal, a property or label write) may move places in
// the lists, so the graph keeps a copy only while no edge changes
// (TraversalGraph::edge_column_along) and makes it again at a later
// request. It costs a cell and a number per edge (nine bytes for floats,
// five for small integers) and four bytes per vertex slot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "knotwarden/graph/internal/adjacency_list.hpp"
#include "knotwarden/graph/property_column.hpp"

namespace knotwarden::graph {

class EdgeColumnAlong {
 public:
  // From the slot column `by_slot` and `list_of(v)`, the adjacency entries
  // of vertex slot v in the direction wanted, for `vertex_slots` slots.
  // None where the lists already meet the slots nearly in slot order
  // (edges loaded grouped by their source, walked out): the slot column
  // serves them as well, and no copy is made; none either where no edge
  // holds the key. The cells are gathered in `parts` parts through `split`
  // (PropertyColumn::gathered).
  template <typename ListOf, typename Split>
  static std::optional<EdgeColumnAlong> make(const PropertyColumn& by_slot, std::uint32_t vertex_slots,
                                             ListOf&& list_of, unsigned parts, Split&& split) {
    if (by_slot.int_only() && by_slot.float_only()) return std::nullopt;
    EdgeColumnAlong c;
    c.firsts_.resize(std::size_t{vertex_slots} + 1);
    std::uint32_t total = 0;
    for (std::uint32_t v = 0; v < vertex_slots; ++v) {
      c.firsts_[v] = total;
      total += static_cast<std::uint32_t>(list_of(v).size());
    }
    c.firsts_[vertex_slots] = total;
    std::vector<std::uint32_t> slots(total);
    std::uint64_t near = 0;
    for (std::uint32_t v = 0, p = 0; v < vertex_slots; ++v) {
      for (const internal::AdjacencyEntry& e : list_of(v)) {
        // A walk reads a list backwards: consecutive entries a few slots
        // apart share the slot column's cache lines.
        if (p != 0 && slots[p - 1] - e.edge + kNear <= 2 * kNear) ++near;
        slots[p++] = e.edge;
      }
    }
    if (near * 8 >= std::uint64_t{total} * 7) return std::nullopt;
    c.column_ = PropertyColumn::gathered(by_slot, slots, parts, split);
    return c;
  }

  // The place of the first entry of vertex slot v's list; an entry k places
  // into the list sits at first(v) + k. Only for a vertex slot the graph
  // had when the copy was made.
  std::uint32_t first(std::uint32_t vertex_slot) const { return firsts_[vertex_slot]; }
  std::uint32_t vertex_slots() const { return static_cast<std::uint32_t>(firsts_.size() - 1); }
  // Asks for what a walk of vertex slot v's list reads first: its first()
  // (some walkers ahead), then, once that is in, its first cells, so that
  // a walk of vertices in no order has the misses of several in flight.
  void prefetch_first(std::uint32_t vertex_slot) const {
    if (vertex_slot < firsts_.size()) base::prefetch_for_read(&firsts_[vertex_slot]);
  }
  void prefetch_cells(std::uint32_t vertex_slot) const {
    if (vertex_slot < firsts_.size()) column_.prefetch_number(firsts_[vertex_slot]);
  }
  // Read by place, not by edge slot; it keeps no stamps (every edge in a
  // list is live).
  const PropertyColumn& column() const { return column_; }
  std::uint64_t bytes() const { return firsts_.capacity() * sizeof(std::uint32_t) + column_.bytes(); }

 private:
  static constexpr std::uint32_t kNear = 8;
  std::vector<std::uint32_t> firsts_;
  PropertyColumn column_;
};

}  // namespace knotwarden::graph
