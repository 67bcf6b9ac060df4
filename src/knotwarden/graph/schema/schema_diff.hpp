// The differences between two schemas, each marked compatible when data that
// satisfied the old schema still satisfies the new one in that respect.
// Validation answers carry the diff from the stored schema to a candidate;
// diff_schema answers it alone.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/graph_schema.hpp"

namespace knotwarden::graph::schema {

enum class SchemaChangeKind : std::uint8_t {
  kModeChanged,
  kMetaChanged,
  kLabelAdded,
  kLabelRemoved,
  kConnectionAdded,
  kConnectionRemoved,
  kPropertyAdded,
  kPropertyRemoved,
  kRequiredAdded,
  kRequiredRemoved,
  kTypeChanged,
  kConstraintChanged,
  kAdditionalPropertiesChanged,
  kAnnotationChanged,
};
// "mode_changed", "meta_changed", ... "annotation_changed".
std::string_view schema_change_kind_name(SchemaChangeKind k) noexcept;

enum class ChangeElement : std::uint8_t { kVertex, kEdge, kNone };

struct SchemaChange {
  std::optional<std::string> label;
  std::optional<std::string> path;  // "$.address.city", "$.tags[*]", or a connection text
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool compatible = true;
  ChangeElement element = ChangeElement::kNone;
  SchemaChangeKind kind = SchemaChangeKind::kModeChanged;
};

// From `old_schema` (none: the empty schema) to `new_schema`, in the order
// found: mode, meta, vertex labels, edge labels.
std::vector<SchemaChange> diff_schemas(const GraphSchema* old_schema, const GraphSchema& new_schema);

// True when every change is compatible (an empty list included).
bool changes_compatible(const std::vector<SchemaChange>& changes);
// The list of change objects ("kind", "element", "label", "path", "before",
// "after", "compatible").
value::Value schema_changes_to_list(const std::vector<SchemaChange>& changes);
// {"changes": [...], "compatible": bool}.
value::Value schema_diff_to_value(const std::vector<SchemaChange>& changes);

}  // namespace knotwarden::graph::schema
