// FrozenRecords: the vertex and edge records of a TraversalGraph as they
// stood at one moment (a checkpoint's commit), readable in short slices
// under the graph's read lock while writers go on between the slices.
//
// Copy-on-write at the grain of one record. Freezing costs a byte per slot
// and copies nothing: every slot starts "as frozen", meaning the graph's
// own slot still holds what stood there. While the freeze is attached to
// the graph (TraversalGraph::freeze), the graph calls in here before it
// writes to, removes or fills a slot of the frozen range for the first
// time: a record then is copied here first, a vacant slot is marked as
// having been vacant. So a writer pays the copy of what it changes first,
// once per record, and nothing after; a reader of the frozen state reads
// the copy where there is one and the graph's record everywhere else.
//
// Slots past the frozen range were vacant at the freeze (tables only grow
// at their end).
//
// Ownership and threads: made by TraversalGraph::freeze and shared (the
// reader holds it until done, the graph while attached). Its writer side is
// called by the graph under exclusive access, its reader side under shared
// access to the same graph, so the graph's lock orders the two; any number
// of readers may read at once. What a read returns points into the graph
// or into this: valid until the read lock is let go. Destroying it needs
// no lock (the copies are plain owned values).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/graph/edge_properties.hpp"
#include "knotwarden/graph/element_records.hpp"

namespace knotwarden::graph {

class TraversalGraph;

// An edge as frozen, for one read: the id points into the record or its
// copy, the ends are vertex slots.
struct FrozenEdge {
  std::string_view id;
  EdgeLabelId label = kNoEdgeLabel;
  std::uint32_t source = kNoSlot;
  std::uint32_t target = kNoSlot;
};

class FrozenRecords {
 public:
  FrozenRecords(std::uint64_t commit_seq, std::uint32_t vertex_slots, std::uint32_t edge_slots);
  FrozenRecords(const FrozenRecords&) = delete;
  FrozenRecords& operator=(const FrozenRecords&) = delete;

  // The commit the records stand at.
  std::uint64_t commit_seq() const { return commit_seq_; }
  // The table sizes at the freeze: no slot past them held anything.
  std::uint32_t vertex_slots() const { return static_cast<std::uint32_t>(vertex_state_.size()); }
  std::uint32_t edge_slots() const { return static_cast<std::uint32_t>(edge_state_.size()); }

  // (Shared access to `g`, the graph it was frozen from and is attached
  // to.) The record the slot held at the freeze; null when it held none.
  const VertexRecord* vertex(const TraversalGraph& g, std::uint32_t slot) const;
  // The same for an edge, its properties shown in `view` (keep the view
  // while using them); false when the slot held none.
  bool edge(const TraversalGraph& g, std::uint32_t slot, FrozenEdge& out, EdgeProperties& view) const;
  // The id alone.
  std::optional<std::string_view> edge_id(const TraversalGraph& g, std::uint32_t slot) const;

  // A copy could not be made (out of memory): the frozen state is lost, and
  // a reader must not trust what it read. Read under shared access.
  bool lost() const { return lost_; }
  // The records copied so far (for tests and diagnostics).
  std::size_t kept_count() const { return kept_vertices_.size() + kept_edges_.size(); }

 private:
  friend class TraversalGraph;

  enum class State : std::uint8_t { kAsFrozen = 0, kKept, kVacant };
  struct KeptEdge {
    ShortString id;
    EdgeLabelId label = kNoEdgeLabel;
    std::uint32_t source = kNoSlot;
    std::uint32_t target = kNoSlot;
    PropertyMap properties;
  };

  // Whether a change to the slot must first be noted here.
  bool wants_vertex(std::uint32_t slot) const {
    return slot < vertex_state_.size() && vertex_state_[slot] == State::kAsFrozen;
  }
  bool wants_edge(std::uint32_t slot) const {
    return slot < edge_state_.size() && edge_state_[slot] == State::kAsFrozen;
  }
  // The slot's record as it stands (null: vacant), before its first change.
  void keep_vertex(std::uint32_t slot, const VertexRecord* record) noexcept;
  void keep_edge(std::uint32_t slot, const EdgeRecord* record, const PropertyMap* properties) noexcept;

  std::uint64_t commit_seq_;
  std::vector<State> vertex_state_;
  std::vector<State> edge_state_;
  std::unordered_map<std::uint32_t, VertexRecord> kept_vertices_;
  std::unordered_map<std::uint32_t, KeptEdge> kept_edges_;
  bool lost_ = false;
};

}  // namespace knotwarden::graph
