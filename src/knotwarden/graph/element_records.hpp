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

struct VertexRecord {
  LabelList labels;  // the first is the primary label
  PropertyMap properties;
  ShortString id;
  std::uint32_t stamp = 0;
};

struct EdgeRecord {
  // Absent until the first property write: most bulk-built edges carry none,
  // and the box keeps an edge slot small.
  std::unique_ptr<PropertyMap> properties;
  ShortString id;
  std::optional<ShortString> label;
  std::uint32_t stamp = 0;
  std::uint32_t source_stamp = 0;
  std::uint32_t target_stamp = 0;
};

// What the removal of an edge hands back and what re-creates it. Endpoints
// are kept by id: a vertex restored by undo gets a new reference.
struct RemovedEdge {
  std::unique_ptr<PropertyMap> properties;  // absent when the edge never had a map
  ShortString id;
  std::optional<ShortString> label;
  ShortString out_id;
  ShortString in_id;
};

struct DroppedVertex {
  LabelList labels;
  PropertyMap properties;
  ShortString id;
};

}  // namespace knotwarden::graph
