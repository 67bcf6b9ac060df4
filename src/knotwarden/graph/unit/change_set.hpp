// ChangeSet and Mutation: the record of what one unit of change did to a
// graph, each change with its before and after image, oldest first. Commit
// hands one to the commit hooks, a dry run hands one to its caller, and
// replay applies one to another graph. Derived from the undo log at commit
// (capture_changes); plain owned data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {

// A catalog definition (saved query, compression rule or opaque kind); its
// body belongs to the definitions catalog.
struct Definition;

namespace mutation {

struct AddVertex {
  std::string id;
  std::vector<std::string> labels;
  value::PropertyMap properties;  // right after the addition
};
struct DropVertex {
  std::string id;
  std::vector<std::string> labels;
  value::PropertyMap properties;  // as it was when dropped
};
struct AddEdge {
  std::string id;
  std::optional<std::string> label;
  std::string out_id;
  std::string in_id;
  value::PropertyMap properties;  // empty when the edge had none
};
struct DropEdge {
  std::string id;
  std::optional<std::string> label;
  std::string out_id;
  std::string in_id;
  value::PropertyMap properties;
};
struct ElementId {
  ElementKind kind = ElementKind::kVertex;
  std::string id;
};
struct SetProperty {
  ElementId element;
  std::string key;
  std::optional<value::Value> before;  // absent when the key was not set
  value::Value after;
};
struct RemoveProperty {
  ElementId element;
  std::string key;
  value::Value before;
};
struct AddLabel {
  std::string id;
  std::string label;
};
struct RemoveLabel {
  std::string id;
  std::string label;
};
struct SetEdgeLabel {
  std::string id;
  std::optional<std::string> before;
  std::string after;
};
struct SetSchema {
  std::unique_ptr<GraphSchema> before;
  std::unique_ptr<GraphSchema> after;
};
struct SetDefinition {
  std::uint8_t kind = static_cast<std::uint8_t>(DefinitionKind::kQuery);
  std::string name;
  std::shared_ptr<const Definition> before;
  std::shared_ptr<const Definition> after;
};

}  // namespace mutation

// Alternatives in the order of the op names.
using Mutation =
    std::variant<mutation::AddVertex, mutation::DropVertex, mutation::AddEdge,
                 mutation::DropEdge, mutation::SetProperty, mutation::RemoveProperty,
                 mutation::AddLabel, mutation::RemoveLabel, mutation::SetEdgeLabel,
                 mutation::SetSchema, mutation::SetDefinition>;

// The op name of a mutation ("add_vertex", "set_property", ...).
std::string_view mutation_op_name(const Mutation& m);

struct ChangeSet {
  std::uint64_t commit_seq = 0;   // from 1; 0 when never committed (dry run)
  std::int64_t committed_at = 0;  // microseconds since the Unix epoch; 0 likewise
  std::uint64_t node_sequence = 0;
  std::uint64_t edge_sequence = 0;
  std::optional<std::string> principal;
  value::PropertyMap attributes;
  std::vector<Mutation> mutations;
};

}  // namespace knotwarden::graph
