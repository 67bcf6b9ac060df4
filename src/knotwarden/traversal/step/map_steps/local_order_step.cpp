/*
 * Sorts the collection inside one traverser by the step's by() clauses. map_one turns the value
 * into items or entries, sort() computes their keys and reorders them, and map_one rebuilds a
 * value of the matching kind.
 */
#include "knotwarden/traversal/step/map_steps/local_order_step.hpp"

#include <utility>

#include "knotwarden/graph/local_collection.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

void LocalOrderStep::display(std::string& out) const {
  out += "order(Scope.local)";
  clauses_.display(out);
}

ModulatorAnswer LocalOrderStep::accept_by(ByProjection projection, std::string_view) {
  clauses_.accept(std::move(projection));
  return kTaken;
}

// accept_by takes every modulator, so a refused clause shows up here, and map_one checks it before
// touching the value.
std::optional<Error> LocalOrderStep::refusal() const {
  if (clauses_.refusal()) return by_refusal_error("order", *clauses_.refusal());
  return std::nullopt;
}

// Keys lie in one flat vector, key_width() per kept item, and index k from sorted_order must mean
// keyed[k]. An item without keys is left out of the result.
Result<value::TraverserValueList> LocalOrderStep::sort(TraversalContext& ctx, const Traverser& t,
                                                       value::TraverserValueList items) const {
  std::vector<Traverser> keyed;
  keyed.reserve(items.size());
  std::vector<value::Value> keys;
  keys.reserve(items.size() * clauses_.key_width());
  for (value::TraverserValue& item : items) {
    // The by() clauses see the item as a traverser of its own, with the outer path and sack.
    Traverser one{std::move(item), t.path, 1, t.sack};
    KW_ASSIGN_OR_RETURN(const bool has_keys, clauses_.append_keys(ctx, one, keys));
    if (has_keys) keyed.push_back(std::move(one));
  }
  value::TraverserValueList out;
  out.reserve(keyed.size());
  for (const std::size_t k : clauses_.sorted_order(ctx, keys)) out.push_back(std::move(keyed[k].value));
  return out;
}

Result<Traverser> LocalOrderStep::map_one(TraversalContext& ctx, Traverser t) const {
  if (std::optional<Error> refused = refusal()) return fail(std::move(*refused));
  // Paths pass unsorted. This test and the record test must precede the conversion, which moves
  // t.value out.
  if (t.value.kind() == value::TraverserKind::kPath) return t;
  const bool was_record = t.value.kind() == value::TraverserKind::kRecord;
  KW_ASSIGN_OR_RETURN(graph::LocalCollection c,
                      graph::convert_value_for_step(run_graph(ctx), std::move(t.value)));
  if (value::TraverserValueList* items = c.as_items()) {
    KW_ASSIGN_OR_RETURN(value::TraverserValueList sorted, sort(ctx, t, std::move(*items)));
    t.value = value::TraverserValue::array(std::move(sorted));
    return t;
  }
  if (graph::LocalEntries* entries = c.as_entries()) {
    value::TraverserValueList as_entries;
    as_entries.reserve(entries->size());
    for (graph::LocalEntry& e : *entries) {
      // Entries are sorted as single values, so a clause can read an entry's key or value.
      as_entries.push_back(value::TraverserValue::entry(std::move(e.first), std::move(e.second)));
    }
    KW_ASSIGN_OR_RETURN(value::TraverserValueList sorted, sort(ctx, t, std::move(as_entries)));
    t.value = was_record ? graph::record_from_entry_items(std::move(sorted))
                         : graph::object_from_entry_items(std::move(sorted));
    return t;
  }
  // The conversion took the value, so a single one has to be put back.
  if (value::TraverserValue* single = c.as_single()) t.value = std::move(*single);
  return t;
}

}  // namespace knotwarden::traversal::step
