/*
 * Looks a key up in a fixed order of sources and stops at the first that has it: the map or record
 * in the lookup value, a side effect of the run, then the labelled entries of the traverser's
 * path. Path matches are gathered newest first as pointers, either by walking the `previous` links
 * or from a PathLabelIndex built beforehand, and the Pop then decides which are copied into the
 * result. Both ways must yield the same order, since select_by_key reads the front as newest and
 * the back as oldest.
 */
#include "knotwarden/traversal/step/shared/select_by_key.hpp"

#include <algorithm>
#include <vector>

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;

// The current value of the run's side effect named `key` (a subgraph read
// as a new graph), none when the run has no such side effect.
Result<std::optional<TraverserValue>> side_effect_entry(TraversalContext& ctx,
                                                        std::string_view key) {
  // A missing entry is reported as none and not as an error, so that select_by_key can go on to
  // the path labels.
  const SideEffectEntry* entry = ctx.side_effect_table().find(key);
  if (entry == nullptr) return std::optional<TraverserValue>();
  KW_ASSIGN_OR_RETURN(TraverserValue v, side_effect_value_building_graph(*entry, run_graph(ctx)));
  return std::optional<TraverserValue>(std::move(v));
}

// The value under `key` of the map or record the traverser holds. A map
// that stayed a plain value (an injected one) is searched as the converted
// map would be, converting only the entry found.
Result<std::optional<TraverserValue>> own_entry(const TraverserValue& lookup,
                                                std::string_view key) {
  if (const value::Value* plain = lookup.computed_value()) {
    const value::Value* found = graph::entry_of_map_value(*plain, key);
    if (found == nullptr) return std::optional<TraverserValue>();
    KW_ASSIGN_OR_RETURN(TraverserValue v, value::traverser_value_from_value_ref(*found));
    return std::optional<TraverserValue>(std::move(v));
  }
  // Map keys are traverser values themselves, so the text is wrapped as a computed string before
  // the lookup.
  if (const value::TraverserValueMap* m = lookup.as_object()) {
    const TraverserValue k =
        TraverserValue::computed(value::Value::string(value::ShortString(key)));
    if (const TraverserValue* found = m->get(k)) return std::optional<TraverserValue>(*found);
    return std::optional<TraverserValue>();
  }
  if (const value::Record* r = lookup.as_record()) {
    for (std::size_t i = 0; i < r->keys->size(); ++i) {
      if ((*r->keys)[i].view() == key) {
        // Names and values are matched by position; a name past the end of the values counts as no
        // entry, and the search moves on to the next source.
        if (i < r->values.size()) return std::optional<TraverserValue>(r->values[i]);
        return std::optional<TraverserValue>();
      }
    }
  }
  return std::optional<TraverserValue>();
}

bool carries_label(const value::PathEntry& e, std::string_view key) {
  if (!e.labels) return false;
  return std::any_of(e.labels->begin(), e.labels->end(),
                     [&](const value::ShortString& l) { return l.view() == key; });
}

// The matches of `key` on the path, newest first.
std::vector<const TraverserValue*> labelled(const value::PathArena& arena, PathRef ref,
                                            std::string_view key, bool newest_only) {
  std::vector<const TraverserValue*> out;
  while (arena.contains(ref)) {
    const value::PathEntry& e = arena.entry(ref);
    if (carries_label(e, key)) {
      out.push_back(&e.value);
      // kLast needs the newest match alone, so the walk can end here; the other Pops need the
      // matches back to the oldest.
      if (newest_only) break;
    }
    ref = e.previous;
  }
  return out;
}

Result<TraverserValue> mixed(const TraversalContext& ctx,
                             std::vector<const TraverserValue*> matches) {
  // Expects at least one match, newest first. A lone match comes back as itself, not wrapped in a
  // list. With more, only the oldest is spliced if it is a list: [1, 2] then 3 gives [1, 2, 3],
  // while 3 then [1, 2] gives [3, [1, 2]].
  if (matches.size() == 1) return *matches.front();
  std::reverse(matches.begin(), matches.end());  // path order
  value::TraverserValueList items;
  std::size_t from = 0;
  // A property reference splices by its current value (labels() names a
  // list of labels).
  KW_ASSIGN_OR_RETURN(const TraverserValue oldest, select_lookup_value(ctx, *matches.front()));
  if (const value::TraverserValueList* a = oldest.as_array()) {
    items = *a;
    from = 1;
  } else if (const value::Value* c = oldest.computed_value(); c != nullptr && c->is_list()) {
    for (const value::Value& x : *c->as_list()) {
      KW_ASSIGN_OR_RETURN(TraverserValue item, value::traverser_value_from_value_ref(x));
      items.push_back(std::move(item));
    }
    from = 1;
  }
  // `from` is 1 when the oldest match was spliced in above, so that it is not added a second time.
  for (std::size_t i = from; i < matches.size(); ++i) items.push_back(*matches[i]);
  return TraverserValue::array(std::move(items));
}

}  // namespace

Result<TraverserValue> select_lookup_value(const TraversalContext& ctx, const TraverserValue& v) {
  if (v.as_vertex_property() == nullptr && v.as_edge_property() == nullptr) return v;
  Result<value::Value> plain = graph::resolve_plain_value(run_graph(ctx), v);
  if (!plain) return v;
  return value::traverser_value_from_value(std::move(*plain));
}

PathLabelIndex::PathLabelIndex(const value::PathArena& arena, PathRef path) {
  // Counts path positions from the newest, which is 0. Held starts `last_entry` at the largest
  // size_t, so position 0 does not look already seen.
  std::size_t entry = 0;
  while (arena.contains(path)) {
    const value::PathEntry& e = arena.entry(path);
    if (e.labels) {
      for (const value::ShortString& l : *e.labels) {
        Held& held = by_label_[l.view()];
        // An entry that carries the same label twice would otherwise be listed twice. The walk
        // finishes one entry before the next, so comparing with the last position is enough.
        if (held.last_entry == entry) continue;
        held.last_entry = entry;
        held.values.push_back(&e.value);
      }
    }
    path = e.previous;
    ++entry;
  }
}

const std::vector<const TraverserValue*>* PathLabelIndex::matches(std::string_view label) const {
  const auto at = by_label_.find(label);
  return at == by_label_.end() ? nullptr : &at->second.values;
}

Result<std::optional<TraverserValue>> select_by_key(TraversalContext& ctx, PathRef path,
                                                    const TraverserValue& lookup,
                                                    std::string_view key, Pop pop,
                                                    const PathLabelIndex* index) {
  KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> own, own_entry(lookup, key));
  // The test is on the optional and not on the value in it, so a key whose value is null still
  // ends the search.
  if (own) return own;
  KW_ASSIGN_OR_RETURN(std::optional<TraverserValue> side, side_effect_entry(ctx, key));
  if (side) return side;
  std::vector<const TraverserValue*> matches;
  if (index != nullptr) {
    if (const std::vector<const TraverserValue*>* found = index->matches(key)) {
      if (pop == Pop::kLast) {
        // A label enters the index together with its first entry, so a list that is found is never
        // empty and front() is valid.
        matches.push_back(found->front());
      } else {
        matches = *found;
      }
    }
  } else {
    matches = labelled(ctx.path_arena, path, key, pop == Pop::kLast);
  }
  if (matches.empty()) return std::optional<TraverserValue>();
  switch (pop) {
    case Pop::kLast:
      return std::optional<TraverserValue>(*matches.front());
    case Pop::kFirst:
      return std::optional<TraverserValue>(*matches.back());
    case Pop::kAll: {
      value::TraverserValueList items;
      items.reserve(matches.size());
      // Matches run newest first, so reading them backwards gives path order. A single match still
      // comes back as a list of one, unlike with kMixed.
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) items.push_back(**it);
      return std::optional<TraverserValue>(TraverserValue::array(std::move(items)));
    }
    case Pop::kMixed: {
      KW_ASSIGN_OR_RETURN(TraverserValue all, mixed(ctx, std::move(matches)));
      return std::optional<TraverserValue>(std::move(all));
    }
  }
  return std::optional<TraverserValue>();
}

}  // namespace knotwarden::traversal::step
