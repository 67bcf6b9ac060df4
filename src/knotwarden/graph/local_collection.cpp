/*
 * Takes a traverser value apart into a LocalCollection of items, entries, path steps or a single
 * value, and builds objects and records back from entries. convert_value_for_step chooses by the
 * value's kind and hands plain values to plain_collection, which moves out of owned values and
 * copies stored ones. collect_path_values and list_elements narrow that result to a list; their
 * const overloads look at the kind first, to avoid needless copies. The graph is only read, to
 * find stored properties.
 */
#include "knotwarden/graph/local_collection.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_conversion.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::graph {
namespace {

using value::PropertyMap;
using value::TraverserKind;
using value::TraverserValue;
using value::TraverserValueList;
using value::Value;
using value::ValueKind;
using value::ValueList;
using value::ValueMap;

// A property key as the computed string a step sees; keys never carry an
// origin vertex.
TraverserValue key_string(const value::ShortString& key) {
  return TraverserValue::computed(Value::string(key));
}

// One element of a plain collection as a traverser value: moved out of an
// owned collection, copied out of a borrowed one (a stored property).
template <typename V>
Result<TraverserValue> element_of(V& v) {
  // The constness of V alone decides between copy and move, so passing a non-const element gives
  // it up.
  if constexpr (std::is_const_v<V>) {
    return value::traverser_value_from_value_ref(v);
  } else {
    return value::traverser_value_from_value(std::move(v));
  }
}

// The Items or Entries of a plain Object, List or Map; none for any other
// kind. Vertex and edge records are not collections here. `V` is Value (the
// elements are taken over) or const Value (they are copied).
// A damaged compressed text inside fails the whole collection.
template <typename V>
Result<std::optional<LocalCollection>> plain_collection(V& v) {
  constexpr bool kOwned = !std::is_const_v<V>;
  switch (v.kind()) {
    case ValueKind::Object: {
      // `auto&` keeps the constness of `v`, which is how element_of learns whether it may move the
      // values.
      auto& m = *v.as_object();
      LocalEntries out;
      out.reserve(m.size());
      for (auto& e : m) {
        // The first element that fails to convert ends the call. In the owned case the elements
        // before it have already been moved out, so the source must not be used after an error.
        KW_ASSIGN_OR_RETURN(TraverserValue item, element_of(e.value()));
        out.emplace_back(key_string(e.key()), std::move(item));
      }
      return LocalCollection::entries(std::move(out));
    }
    case ValueKind::List: {
      auto& l = *v.as_list();
      TraverserValueList out;
      out.reserve(l.size());
      for (auto& item : l) {
        KW_ASSIGN_OR_RETURN(TraverserValue converted, element_of(item));
        out.push_back(std::move(converted));
      }
      return LocalCollection::items(std::move(out));
    }
    case ValueKind::Map: {
      LocalEntries out;
      // Generic because the owned branch passes mutable pairs and the borrowed one const
      // references; element_of then moves or copies to match.
      const auto add = [&out](auto& key, auto& val) -> Status {
        KW_ASSIGN_OR_RETURN(TraverserValue k, element_of(key));
        KW_ASSIGN_OR_RETURN(TraverserValue item, element_of(val));
        out.emplace_back(std::move(k), std::move(item));
        return {};
      };
      if constexpr (kOwned) {
        // Map keys are const in place; take the pairs out to move them.
        auto pairs = std::move(*v.as_map()).take_entries();
        out.reserve(pairs.size());
        for (auto& [k, val] : pairs) KW_TRY(add(k, val));
      } else {
        const ValueMap& m = *v.as_map();
        out.reserve(m.size());
        for (const auto& e : m) KW_TRY(add(e.key(), e.value()));
      }
      return LocalCollection::entries(std::move(out));
    }
    default:
      // No collection is not the same as an empty one: an empty list gives Items of length 0,
      // while a number gives nothing here and is left untouched.
      return std::optional<LocalCollection>();
  }
}

LocalCollection record_entries(value::Record&& r) {
  // Keys may be absent, and the shorter side sets the length: 3 keys with 2 values give 2 entries.
  const std::size_t n = r.keys != nullptr ? std::min(r.keys->size(), r.values.size()) : 0;
  LocalEntries out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The keys sit behind a shared pointer and are therefore copied, while the values belong to
    // this record and are moved.
    out.emplace_back(key_string((*r.keys)[i]), std::move(r.values[i]));
  }
  return LocalCollection::entries(std::move(out));
}

// Keys here are traverser values in their own right and move over unchanged, unlike a record's
// text keys, which must be wrapped first.
LocalCollection object_entries(value::TraverserValueMap&& m) {
  auto taken = std::move(m).take_entries();
  LocalEntries out;
  out.reserve(taken.size());
  for (auto& e : taken) out.emplace_back(std::move(e.key), std::move(e.value));
  return LocalCollection::entries(std::move(out));
}

// Whether the value is one of the three list-like kinds list_elements
// accepts.
bool has_list_elements(const TraversalGraph& g, const TraverserValue& v) {
  // Must stay in step with convert_value_for_step: each kind answered true here has to come out of
  // it as Items, or list_elements would consume a value and then answer nothing.
  switch (v.kind()) {
    case TraverserKind::kComputed:
      return v.as_computed()->value.is_list();
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      const Value* stored = element_property(g, v);
      return stored != nullptr && stored->is_list();
    }
    case TraverserKind::kArray:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<LocalCollection> convert_value_for_step(const TraversalGraph& g, TraverserValue&& v) {
  switch (v.kind()) {
    case TraverserKind::kComputed: {
      value::ComputedValue& c = *v.as_computed();
      // c.value is not const, so a collection's elements are moved out of it. Without a collection
      // it is still whole, which is why it can be moved again below.
      KW_ASSIGN_OR_RETURN(auto coll, plain_collection(c.value));
      if (coll) return std::move(*coll);
      return LocalCollection::single(
          TraverserValue::computed(value::decompress_nested_strings(std::move(c.value)), c.origin));
    }
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      // Only stored properties count: "id" and "label" are ordinary keys.
      if (const Value* stored = element_property(g, v)) {
        // `stored` points to const, so the elements are copied and the graph's property stays as
        // it is.
        KW_ASSIGN_OR_RETURN(auto coll, plain_collection(*stored));
        if (coll) return std::move(*coll);
      }
      // A property that is not stored, or is stored but no collection, goes on as the property
      // value it came as, not as its content.
      return LocalCollection::single(std::move(v));
    }
    case TraverserKind::kPath:
      return LocalCollection::path_steps(std::move(v.as_path()->steps));
    case TraverserKind::kRecord:
      return record_entries(std::move(*v.as_record()));
    case TraverserKind::kObject:
      return object_entries(std::move(*v.as_object()));
    case TraverserKind::kArray:
      return LocalCollection::items(std::move(*v.as_array()));
    default:
      return LocalCollection::single(std::move(v));
  }
}

Result<LocalCollection> to_local_collection(const TraversalGraph& g, TraverserValue&& v) {
  return convert_value_for_step(g, std::move(v));
}

Result<TraverserValueList> collect_path_values(const TraversalGraph& g, TraverserValue&& v) {
  KW_ASSIGN_OR_RETURN(LocalCollection coll, to_local_collection(g, std::move(v)));
  if (auto* items = coll.as_items()) return std::move(*items);
  if (auto* steps = coll.as_path_steps()) {
    TraverserValueList out;
    out.reserve(steps->size());
    // Only the value of each step is kept; whatever else a step carries is dropped here.
    for (auto& s : *steps) out.push_back(std::move(s.value));
    return out;
  }
  // Entries and single values are not an error: they count as having no path values.
  return TraverserValueList();
}

Result<TraverserValueList> collect_path_values(const TraversalGraph& g, const TraverserValue& v) {
  // Kinds that can only give entries or a single value are answered without
  // copying them.
  switch (v.kind()) {
    case TraverserKind::kComputed:
      // Of the plain kinds only a list becomes Items, so an Object or Map is answered here before
      // the copy below.
      if (!v.as_computed()->value.is_list()) return TraverserValueList();
      break;
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty:
    case TraverserKind::kPath:
    case TraverserKind::kArray:
      break;
    default:
      return TraverserValueList();
  }
  // The copy is an rvalue and so selects the overload above; passing `v` itself would call this
  // function again without end.
  return collect_path_values(g, TraverserValue(v));
}

Result<std::optional<TraverserValueList>> list_elements(const TraversalGraph& g, TraverserValue&& v) {
  // Tested before the conversion, which consumes `v`: when the answer is nothing, the caller's
  // value has not been moved from. An empty list still answers a list, of length 0.
  if (!has_list_elements(g, v)) return std::nullopt;
  KW_ASSIGN_OR_RETURN(LocalCollection coll, to_local_collection(g, std::move(v)));
  if (auto* items = coll.as_items()) return std::optional<TraverserValueList>(std::move(*items));
  return std::nullopt;
}

Result<std::optional<TraverserValueList>> list_elements(const TraversalGraph& g,
                                                        const TraverserValue& v) {
  // Spares the copy of a value that has no list elements. The overload called next tests its own
  // copy again.
  if (!has_list_elements(g, v)) return std::nullopt;
  return list_elements(g, TraverserValue(v));
}

void extend_object_map(value::TraverserValueMap& map, LocalEntries pairs) {
  for (LocalEntry& e : pairs) map.insert(std::move(e.first), std::move(e.second));
}

TraverserValue object_from_entries(LocalEntries pairs) {
  value::TraverserValueMap map(pairs.size());
  extend_object_map(map, std::move(pairs));
  return TraverserValue::object(std::move(map));
}

namespace {

LocalEntries entries_of_items(value::TraverserValueList items) {
  LocalEntries pairs;
  pairs.reserve(items.size());
  for (TraverserValue& item : items) {
    // Items that are not entries are skipped silently, so the result may be shorter than the room
    // reserved.
    if (value::TraverserEntry* e = item.as_entry()) {
      pairs.emplace_back(std::move(e->key), std::move(e->value));
    }
  }
  return pairs;
}

}  // namespace

// Gives a record only when every key is a computed string. Keys "a" and "b" make a record, while
// "a" and 7 make an object of all the pairs. With no entries at all the flag stays true and the
// result is an empty record.
TraverserValue record_from_entry_items(value::TraverserValueList items) {
  LocalEntries pairs = entries_of_items(std::move(items));
  bool text_keys = true;
  for (const LocalEntry& e : pairs) {
    // Null for a key that is not a computed value, so it must be tested before is_string.
    const value::Value* k = e.first.computed_value();
    text_keys = text_keys && k != nullptr && k->is_string();
  }
  if (!text_keys) return object_from_entries(std::move(pairs));
  auto keys = std::make_shared<value::RecordKeys>();
  value::TraverserValueList values;
  keys->reserve(pairs.size());
  values.reserve(pairs.size());
  for (LocalEntry& e : pairs) {
    // The loop above has shown every key to be a string, so both pointers can be followed
    // unchecked. Keys and values grow together, because a record pairs them by index; a repeated
    // key is kept as a second field.
    keys->push_back(*e.first.computed_value()->as_string());
    values.push_back(std::move(e.second));
  }
  return TraverserValue::record(std::move(keys), std::move(values));
}

// Builds an object whatever the keys are, for callers that must not get a record when all keys
// happen to be text.
TraverserValue object_from_entry_items(value::TraverserValueList items) {
  return object_from_entries(entries_of_items(std::move(items)));
}

}  // namespace knotwarden::graph
