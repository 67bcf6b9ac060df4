// The graph's writes into its catalog of definitions: checked, undoable and
// captured like every other change. Rollback puts the image it recorded
// back (undo.cpp); capture turns each entry into a set_definition change
// (change_capture.cpp).
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::graph {

namespace {

// The first other compression rule over the same element kind, label and
// path as `rule`, if any.
const Definition* conflicting_rule(const DefinitionCatalog& catalog, const std::string& name,
                                   const CompressionRule& rule) {
  const Definition* found = nullptr;
  catalog.for_each([&](const Definition& d) {
    if (found != nullptr || d.name == name) return;
    const CompressionRule* other = d.rule();
    if (other == nullptr || other->element != rule.element || other->label != rule.label) return;
    if (other->path != nullptr && rule.path != nullptr && *other->path == *rule.path) found = &d;
  });
  return found;
}

}  // namespace

Status TraversalGraph::set_definition(Definition definition) {
  if (auto refused = validate_definition(definition)) return std::unexpected(definition_error(std::move(*refused)));
  if (const CompressionRule* rule = definition.rule()) {
    if (const Definition* other = conflicting_rule(definitions_, definition.name, *rule)) {
      const std::string reason = "the rule '" + other->name + "' already covers " +
                                 (rule->element == ElementKind::kEdge ? "edge" : "vertex") +
                                 " '" + rule->label + "' at " + value::fmt_json_path(*rule->path);
      return std::unexpected(
          definition_error(error::DefinitionError::Conflict{definition.name, other->name, reason}));
    }
  }
  const Definition* stored = definitions_.find_by_kind_and_name(definition.kind, definition.name);
  if (stored != nullptr && definitions_equal(*stored, definition)) return {};
  if (stored == nullptr && definitions_.count() >= kMaxDefinitions) {
    return std::unexpected(definition_error(error::DefinitionError::TooManyDefinitions{kMaxDefinitions}));
  }
  const std::uint8_t kind = definition.kind;
  ShortString name(definition.name);
  std::optional<Definition> replaced = definitions_.insert_definition(std::move(definition));
  if (depth_ > 0) {
    std::shared_ptr<const Definition> before;
    if (replaced) before = std::make_shared<const Definition>(std::move(*replaced));
    record_undo(undo::DefinitionChanged{kind, std::move(name), std::move(before)});
  }
  return {};
}

Result<bool> TraversalGraph::remove_definition(std::uint8_t kind, std::string_view name) {
  std::optional<Definition> removed = definitions_.take_definition(kind, name);
  if (!removed) return false;
  if (depth_ > 0) {
    record_undo(undo::DefinitionChanged{kind, ShortString(name),
                                        std::make_shared<const Definition>(std::move(*removed))});
  }
  return true;
}

}  // namespace knotwarden::graph
