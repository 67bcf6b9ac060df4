// The records a TraversalGraph keeps in its slot tables, and the records that
// removal hands back for undo. Owned by the graph's tables (or by an undo
// entry); never shared between threads except under the graph's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

using value::PropertyMap;
using value::ShortString;
using value::Value;

using LabelList = std::vector<ShortString>;

// An edge label interned in the graph's label table. Adjacency carries the
// number, not the text, so that a walk filters by label with one integer
// compare and never reads the edge record. Numbers are never reused within
// one graph value.
using EdgeLabelId = std::uint32_t;
inline constexpr EdgeLabelId kNoEdgeLabel = 0xFFFFFFFFu;  // an unlabelled edge

// The vertex's stamp is not kept here: the graph's per-slot state word holds
// it (TraversalGraph::vertex_state_), the one place liveness checks read.
struct VertexRecord {
  LabelList labels;  // the first is the primary label
  PropertyMap properties;
  ShortString id;
  std::uint32_t id_pos = 0;  // position in the vertex id index's order
};

// An edge slot of the edge table, live or vacant. A vacant slot has no
// source (kNoSlot), links the next vacant slot through `target` and keeps
// the stamp its next occupant gets. The endpoints' stamps are not kept: an
// edge never outlives its endpoints, so they are the endpoints' own.
struct EdgeRecord {
  // An empty map is one null pointer: most bulk-built edges carry none. The
  // first property write gives it a block (an edge "has a property map" from
  // then on, as far as undo and the memory estimate are concerned). It is
  // also empty while the edge's one numeric property sits in the graph's
  // compact columns: read it through TraversalGraph::edge_properties and
  // write it through edge_properties_mut, never here directly.
  PropertyMap own_properties;
  ShortString id;
  EdgeLabelId label = kNoEdgeLabel;  // the text is the graph's (edge_label_text)
  std::uint32_t stamp = 1;
  std::uint32_t source = kNoSlot;
  std::uint32_t target = kNoSlot;
  std::uint32_t id_pos = 0;     // position in the edge id index's order
  std::uint32_t label_pos = 0;  // position among the members of its label

  bool live() const { return source != kNoSlot; }
};

// Where a removed element sat in the orders users can see, so that undo
// puts it back exactly there. Positions count from the oldest entry.
struct EdgePlaces {
  std::uint32_t slot = kNoSlot;
  std::uint32_t out_pos = kNoSlot;  // in the source's outgoing edges
  std::uint32_t in_pos = kNoSlot;   // in the target's incoming edges
  std::uint32_t id_pos = kNoSlot;
  std::uint32_t label_pos = kNoSlot;
};

// What the removal of an edge hands back and what re-creates it. Endpoints
// are kept by id: a vertex restored by undo gets a new reference.
struct RemovedEdge {
  PropertyMap properties;  // without a block when the edge never had a property
  ShortString id;
  std::optional<ShortString> label;
  ShortString out_id;
  ShortString in_id;
  EdgePlaces places;
};

struct DroppedVertex {
  LabelList labels;
  PropertyMap properties;
  ShortString id;
  std::uint32_t slot = kNoSlot;
  std::uint32_t id_pos = kNoSlot;
  std::vector<std::uint32_t> label_pos;  // per label, its position among the members
};

}  // namespace knotwarden::graph
