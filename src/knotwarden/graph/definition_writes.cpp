// The graph's writes into its catalog of definitions: checked, undoable and
// captured like every other change. Rollback puts the image it recorded
// back (undo.cpp); capture turns each entry into a set_definition change
// (change_capture.cpp).
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::graph {


// The validation, conflict and limit checks come before the first write, so a refusal leaves the
// catalog as it was. The one failure after the write, a compression rule that cannot be rebuilt,
// is undone through put_back_definition.
Status TraversalGraph::set_definition(Definition definition) {
  if (auto refused = validate_definition(definition)) return std::unexpected(definition_error(std::move(*refused)));
  if (const CompressionRule* rule = definition.rule()) {
    if (const Definition* other = conflicting_rule(definitions_, definition.name, *rule)) {
      return std::unexpected(definition_error(
          error::DefinitionError::Conflict{definition.name, other->name, rule_conflict_reason(*other, *rule)}));
    }
  }
  const Definition* stored = definitions_.find_by_kind_and_name(definition.kind, definition.name);
  // Storing an equal definition again succeeds without a write, so it leaves no undo entry.
  if (stored != nullptr && definitions_equal(*stored, definition)) return {};
  // The limit holds for new names alone: with kMaxDefinitions stored, replacing one of them still
  // passes.
  if (stored == nullptr && definitions_.count() >= kMaxDefinitions) {
    return std::unexpected(definition_error(error::DefinitionError::TooManyDefinitions{kMaxDefinitions}));
  }
  // Kind and name are copied out because the insert below moves `definition` away, and the
  // rebuild, the put-back and the undo entry still need them.
  const std::uint8_t kind = definition.kind;
  ShortString name(definition.name);
  // Read ahead of the insert, while the dictionary still belongs to the definition about to be
  // replaced.
  std::optional<value::SharedDictionary> dictionary = dictionary_for_undo(kind, name.view());
  std::optional<Definition> replaced = definitions_.insert_definition(std::move(definition));
  if (is_compression_kind(kind)) {
    if (std::optional<Error> damaged = rebuild_compression_rule(replaced ? &*replaced : nullptr, name.view())) {
      put_back_definition(kind, name.view(), std::move(replaced), dictionary);
      return std::unexpected(std::move(*damaged));
    }
  }
  if (depth_ > 0) {
    // A null `before` records that the name was new. `replaced` is moved only here, since the
    // rebuild above reads it through a pointer.
    std::shared_ptr<const Definition> before;
    if (replaced) before = std::make_shared<const Definition>(std::move(*replaced));
    record_undo(undo::DefinitionChanged{kind, std::move(name), std::move(before), std::move(dictionary)});
  }
  return {};
}

// False means that nothing was stored under this kind and name. On an error the definition had
// been taken out, its rebuild failed, and it was put back.
Result<bool> TraversalGraph::remove_definition(std::uint8_t kind, std::string_view name) {
  std::optional<value::SharedDictionary> dictionary = dictionary_for_undo(kind, name);
  std::optional<Definition> removed = definitions_.take_definition(kind, name);
  if (!removed) return false;
  if (is_compression_kind(kind)) {
    if (std::optional<Error> damaged = rebuild_compression_rule(&*removed, name)) {
      put_back_definition(kind, name, std::move(removed), dictionary);
      return std::unexpected(std::move(*damaged));
    }
  }
  if (depth_ > 0) {
    record_undo(undo::DefinitionChanged{kind, ShortString(name),
                                        std::make_shared<const Definition>(std::move(*removed)),
                                        std::move(dictionary)});
  }
  return true;
}

void TraversalGraph::put_back_definition(std::uint8_t kind, std::string_view name, std::optional<Definition> before,
                                         const std::optional<value::SharedDictionary>& dictionary) {
  // An empty `before` means the name did not exist, so the change is undone by taking it out.
  // `displaced` is then the definition that failed; after a failed removal nothing is displaced
  // and the rebuild gets null.
  std::optional<Definition> displaced =
      before ? definitions_.insert_definition(std::move(*before)) : definitions_.take_definition(kind, name);
  // The values go back onto the rule they had; the damaged record that
  // stopped the change is met again and stays as it is.
  (void)rebuild_compression_rule(displaced ? &*displaced : nullptr, name, dictionary);
}

std::optional<value::SharedDictionary> TraversalGraph::dictionary_for_undo(std::uint8_t kind,
                                                                          std::string_view name) const {
  if (!is_compression_kind(kind)) return std::nullopt;
  return rule_dictionary(name);
}

}  // namespace knotwarden::graph
