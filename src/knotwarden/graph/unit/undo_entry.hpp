// UndoEntry: one entry of a unit's undo log, enough to put the graph back as
// it was before one change, and the before image that change capture reads.
// Large payloads sit behind owning pointers so that entries stay small and
// the log stays a compact array. Owned by the graph's unit state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/value/compressed.hpp"

namespace knotwarden::graph {

struct Definition;

struct VertexDroppedPayload {
  DroppedVertex vertex;
  std::vector<RemovedEdge> edges;  // incident edges in removal order
};

namespace undo {

// A run of adds that took consecutive slots, oldest first. Undo runs
// strictly newest first, so at its turn each slot holds what the add put
// there: the slot alone finds it. A unit that only adds (an import) keeps a
// handful of these instead of one entry per element.
// A run also keeps its kind's auto-id sequence as it stood before the
// run's first add: undoing the run takes back what explicit numeric ids
// raised it by (an import naming the highest id would otherwise leave no
// auto id), but never below an auto id already drawn.
struct VertexAdded {
  std::uint32_t first_slot = 0;
  std::uint32_t count = 1;
  std::uint64_t sequence_before = 0;
};
struct EdgeAdded {
  std::uint32_t first_slot = 0;
  std::uint32_t count = 1;
  std::uint64_t sequence_before = 0;
};
struct VertexDropped {
  std::unique_ptr<VertexDroppedPayload> payload;
};
struct EdgeDropped {
  std::unique_ptr<RemovedEdge> edge;
};
struct VertexPropertyWritten {
  ShortString id;
  ShortString key;
  std::uint64_t position = 0;  // index of the key before the change
  std::optional<Value> before;  // absent when the key was not set
};
struct EdgePropertyWritten {
  bool created_map = false;  // this write created the edge's property map
  ShortString id;
  ShortString key;
  std::uint64_t position = 0;
  std::optional<Value> before;
};
struct VertexLabelsChanged {
  ShortString id;
  std::unique_ptr<LabelList> labels;  // the whole list before the change
  // Where the vertex sat among the members of the label it lost, if one.
  std::uint32_t member_pos = kNoSlot;
};
struct EdgeLabelChanged {
  ShortString id;
  std::optional<ShortString> label;
  std::uint32_t member_pos = kNoSlot;  // among the members of `label`
};
struct SchemaReplaced {
  std::unique_ptr<GraphSchema> schema;
};
// A catalog definition set or removed: what stood under (kind, name)
// before, none when the definition was new. Shared, so that capture's
// images and the log hold one copy.
struct DefinitionChanged {
  std::uint8_t kind = 0;
  ShortString name;
  std::shared_ptr<const Definition> before;
  // For a compression rule: the dictionary the rule had before the change
  // (none when no rule had the name), which an undo gives back to it, so
  // that the values are encoded again exactly as they were.
  std::optional<value::SharedDictionary> dictionary_before;
};

}  // namespace undo

// Alternatives in the order of the entry kinds.
using UndoEntry =
    std::variant<undo::VertexAdded, undo::EdgeAdded, undo::VertexDropped, undo::EdgeDropped,
                 undo::VertexPropertyWritten, undo::EdgePropertyWritten,
                 undo::VertexLabelsChanged, undo::EdgeLabelChanged, undo::SchemaReplaced,
                 undo::DefinitionChanged>;

}  // namespace knotwarden::graph
