/*
 * Copies definitions out of a graph's catalog and runs each catalog write inside a unit that it
 * closes with commit_unit or rollback_unit. The number returned by begin_unit identifies the unit
 * for both calls, so each path must hand back the one it opened. Moving and describing a query
 * share one path that edits a copy and sets it again, while a batch nests one unit per definition
 * inside an outer one.
 */
#include "knotwarden/graph/definition_ops.hpp"

#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

namespace {

constexpr std::uint8_t kQueryKind = static_cast<std::uint8_t>(DefinitionKind::kQuery);

// Copies the stored query, changes one field, and sets the copy in a unit
// of its own: the whole definition is checked again.
template <typename Edit>
Status change_query(TraversalGraph& g, std::string_view name, Edit&& edit) {
  const Definition* stored = g.definition_catalog().find_by_kind_and_name(kQueryKind, name);
  if (stored == nullptr) {
    return std::unexpected(
        definition_error(error::DefinitionError::NotFound{"query", std::string(name)}));
  }
  // A definition can be filed under the query kind and still hold an opaque body. This check has
  // to come before std::get below, which throws when the body holds another alternative.
  if (stored->query() == nullptr) {
    return std::unexpected(definition_error(error::DefinitionError::InvalidField{
        std::string(name), "payload",
        "it is kept opaque (this version could not decode it), so it cannot be changed"}));
  }
  Definition copy = *stored;
  edit(std::get<SavedQuery>(copy.body));
  // The unit opens only after both lookups have passed, so the early returns above have nothing to
  // roll back.
  const std::uint64_t start = g.begin_unit();
  if (Status s = g.set_definition(std::move(copy)); !s.has_value()) {
    g.rollback_unit(start, RollbackReason::failed(error_display_text(s.error())));
    return s;
  }
  return g.commit_unit(start);
}

}  // namespace

std::vector<Definition> copy_definitions(const TraversalGraph& g, std::optional<std::uint8_t> kind) {
  std::vector<Definition> out;
  for (const Definition* d : g.definition_catalog().definitions_of(kind)) out.push_back(*d);
  return out;
}

std::optional<Definition> copy_definition(const TraversalGraph& g, std::uint8_t kind,
                                          std::string_view name) {
  const Definition* d = g.definition_catalog().find_by_kind_and_name(kind, name);
  if (d == nullptr) return std::nullopt;
  return *d;
}

Status set_definitions(TraversalGraph& g, std::vector<Definition> definitions) {
  const std::uint64_t outer = g.begin_unit();
  std::optional<Error> failure;
  try {
    for (Definition& d : definitions) {
      const std::uint64_t inner = g.begin_unit();
      if (Status s = g.set_definition(std::move(d)); !s.has_value()) {
        g.rollback_unit(inner, RollbackReason::failed(error_display_text(s.error())));
        // The rollback reason is built from the error before this move, which may leave the error
        // without its text.
        failure = std::move(s.error());
        break;
      }
      if (Status s = g.commit_unit(inner); !s.has_value()) {
        failure = std::move(s.error());
        break;
      }
    }
  } catch (...) {
    g.rollback_unit(outer, RollbackReason::failed(std::string(kPanicRollbackMessage)));
    return std::unexpected(internal_unit_fault("setting definitions"));
  }
  if (failure) {
    // Definitions set earlier in the list have already committed their inner units. Rolling back
    // the outer one takes them out too: with {first, bad}, 'first' goes as well.
    g.rollback_unit(outer, RollbackReason::failed("the transaction closure returned an error"));
    return std::unexpected(std::move(*failure));
  }
  return g.commit_unit(outer);
}

Result<bool> remove_definition_in_unit(TraversalGraph& g, std::uint8_t kind, std::string_view name) {
  const std::uint64_t start = g.begin_unit();
  Result<bool> removed = g.remove_definition(kind, name);
  if (!removed.has_value()) {
    g.rollback_unit(start, RollbackReason::failed(error_display_text(removed.error())));
    return removed;
  }
  // A removal that found nothing yields false, not an error, and still commits its unit.
  KW_TRY(g.commit_unit(start));
  return removed;
}

Status move_query_in_unit(TraversalGraph& g, std::string_view name, std::optional<std::string> folder) {
  // Validation refuses an empty folder string as an empty segment, so "" must become an absent
  // folder before the edit.
  if (folder && folder->empty()) folder.reset();
  // The edit runs at most once per call, which is why it may move the captured folder out.
  return change_query(g, name, [&](SavedQuery& q) { q.folder = std::move(folder); });
}

Status describe_query_in_unit(TraversalGraph& g, std::string_view name,
                              std::optional<std::string> description) {
  return change_query(g, name,
                      [&](SavedQuery& q) { set_query_description(q, std::move(description)); });
}

}  // namespace knotwarden::graph
