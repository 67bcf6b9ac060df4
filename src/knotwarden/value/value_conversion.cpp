/*
 * Turns plain values into traverser values through two parallel recursive walks, and extracts the
 * keys or values of map-like results. from_ref copies from a const input and from_owned moves out
 * of its input; a rule changed in one must change in the other, or the two forms give different
 * results. Both carry the container depth down and stop at the first failure, dropping what was
 * built so far. Column reads reuse these walks, except that the keys of a plain value are
 * collected without converting its values.
 */
#include "knotwarden/value/value_conversion.hpp"

#include <utility>
#include <vector>

#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::value {

namespace {

// The decoded text of a compressed string; a record that does not decode
// fails (after the decoder's event) instead of passing for the empty text.
Result<Value> decoded_string(const CompressedText& rec) {
  auto text = decompress_property_text(rec);
  if (!text) return fail(damaged_text_error(text.error()));
  return Value::string(std::move(*text));
}

// Property keys take the form a converted String value has, so a lookup by string finds them.
TraverserValue key_string(ShortString key) {
  return TraverserValue::computed(Value::string(std::move(key)));
}

// Converting recurses once per level, and so do the walkers of the traverser
// value it makes: deeper values are refused (the graph and the script engine
// refuse them where they come in; this guards values built in code).
Status check_conversion_depth(std::uint64_t depth) {
  // Exactly kMaxConvertedValueDepth levels pass; one more fails.
  if (depth > kMaxConvertedValueDepth) {
    return fail(error::resource_limit_error("traversal.max_value_depth", kMaxConvertedValueDepth,
                                            std::nullopt));
  }
  return {};
}

Result<TraverserValue> from_ref(const Value& v, std::uint64_t depth);

// `depth` already counts this object, so it goes to the entries unchanged.
Result<TraverserValue> object_from_properties_ref(const PropertyMap& m, std::uint64_t depth) {
  TraverserValueMap out(m.size());
  for (const PropertyMap::Entry& e : m) {
    KW_ASSIGN_OR_RETURN(TraverserValue item, from_ref(e.value(), depth));
    out.insert(key_string(e.key()), std::move(item));
  }
  return TraverserValue::object(std::move(out));
}

// `depth` counts the containers around `v`.
Result<TraverserValue> from_ref(const Value& v, std::uint64_t depth) {
  // Only containers add a level, and the check runs before the members are visited, which bounds
  // the recursion. In [[1]] the outer list is level 1, the inner one level 2, and the number adds
  // none.
  if (v.is_container()) KW_TRY(check_conversion_depth(++depth));
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::String:
    case ValueKind::Number:
    case ValueKind::Bool:
    case ValueKind::Uuid:
      return TraverserValue::computed(clone_value(v));
    case ValueKind::Compressed: {
      KW_ASSIGN_OR_RETURN(Value text, decoded_string(*v.as_compressed()));
      return TraverserValue::computed(std::move(text));
    }
    case ValueKind::List: {
      const ValueList& l = *v.as_list();
      TraverserValueList out;
      out.reserve(l.size());
      for (const Value& item : l) {
        KW_ASSIGN_OR_RETURN(TraverserValue converted, from_ref(item, depth));
        out.push_back(std::move(converted));
      }
      return TraverserValue::array(std::move(out));
    }
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge:
      return object_from_properties_ref(*v.as_property_map(), depth);
    case ValueKind::Map: {
      const ValueMap& m = *v.as_map();
      // The size is an upper bound, as keys that convert to the same value merge.
      TraverserValueMap out(m.size());
      for (const ValueMap::Entry& e : m) {
        KW_ASSIGN_OR_RETURN(TraverserValue key, from_ref(e.key(), depth));
        KW_ASSIGN_OR_RETURN(TraverserValue item, from_ref(e.value(), depth));
        out.insert(std::move(key), std::move(item));
      }
      return TraverserValue::object(std::move(out));
    }
  }
  // Every case above returns, so this is reached only by a kind outside the list.
  return TraverserValue();
}

// Consumes `v` piece by piece, so after a failure the input may be partly moved from and must not
// be reused as if whole.
Result<TraverserValue> from_owned(Value&& v, std::uint64_t depth) {
  if (v.is_container()) KW_TRY(check_conversion_depth(++depth));
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::String:
    case ValueKind::Number:
    case ValueKind::Bool:
    case ValueKind::Uuid:
      return TraverserValue::computed(std::move(v));
    case ValueKind::Compressed: {
      // Decoding comes before the reset below because the record lives inside `v`.
      KW_ASSIGN_OR_RETURN(Value text, decoded_string(*v.as_compressed()));
      v = Value();  // releases the record and its share of the dictionary
      return TraverserValue::computed(std::move(text));
    }
    case ValueKind::List: {
      ValueList l = std::move(*v.as_list());
      TraverserValueList out;
      out.reserve(l.size());
      for (Value& item : l) {
        KW_ASSIGN_OR_RETURN(TraverserValue converted, from_owned(std::move(item), depth));
        out.push_back(std::move(converted));
      }
      return TraverserValue::array(std::move(out));
    }
    case ValueKind::Object:
    case ValueKind::Vertex:
    case ValueKind::Edge: {
      PropertyMap m = std::move(*v.as_property_map());
      TraverserValueMap out(m.size());
      for (PropertyMap::Entry& e : m) {
        // Keys are distinct strings, so nothing merges here.
        KW_ASSIGN_OR_RETURN(TraverserValue item, from_owned(std::move(e.value()), depth));
        out.insert(key_string(e.key()), std::move(item));
      }
      return TraverserValue::object(std::move(out));
    }
    case ValueKind::Map: {
      // Taking the entries out as pairs makes the keys movable too, so neither half has to be
      // copied.
      std::vector<std::pair<Value, Value>> entries = std::move(*v.as_map()).take_entries();
      TraverserValueMap out(entries.size());
      for (auto& [k, val] : entries) {
        KW_ASSIGN_OR_RETURN(TraverserValue key, from_owned(std::move(k), depth));
        KW_ASSIGN_OR_RETURN(TraverserValue item, from_owned(std::move(val), depth));
        out.insert(std::move(key), std::move(item));
      }
      return TraverserValue::object(std::move(out));
    }
  }
  return TraverserValue();
}

// Order and duplicates are kept; no names give an empty list.
TraverserValueList strings_of(const std::vector<ShortString>& names) {
  TraverserValueList out;
  out.reserve(names.size());
  for (const ShortString& n : names) out.push_back(key_string(n));
  return out;
}

ColumnOutcome extracted(TraverserValue v) {
  return ColumnOutcome{ColumnOutcome::Status::kExtracted, std::move(v)};
}

// The keys of a plain object or map, converted as traverser_value_from_value
// converts them, without touching the values: asking for the keys must not
// fail on a value that cannot be read.
Result<TraverserValue> keys_of_plain(const Value& plain) {
  if (const PropertyMap* m = plain.as_property_map()) {
    TraverserValueList out;
    out.reserve(m->size());
    for (const PropertyMap::Entry& e : *m) out.push_back(key_string(e.key()));
    return TraverserValue::array(std::move(out));
  }
  // The caller must have ruled out kinds other than objects, records and maps, since this
  // dereference assumes a map.
  const ValueMap& m = *plain.as_map();
  // Keys that become equal once converted merge, as they do in the object.
  TraverserValueMap merged(m.size());
  for (const ValueMap::Entry& e : m) {
    // Depth 1 stands for the map itself, the level from_ref would pass to its keys, so both routes
    // accept the same keys.
    KW_ASSIGN_OR_RETURN(TraverserValue key, from_ref(e.key(), 1));
    // The placeholder stands in for the unread value; merging depends on the key alone.
    merged.insert(std::move(key), TraverserValue());
  }
  std::vector<TraverserMapEntry> kept = std::move(merged).take_entries();
  TraverserValueList out;
  out.reserve(kept.size());
  for (TraverserMapEntry& e : kept) out.push_back(std::move(e.key));
  return TraverserValue::array(std::move(out));
}

}  // namespace

// The outermost value has no container around it, hence depth 0.
Result<TraverserValue> traverser_value_from_value(Value&& v) { return from_owned(std::move(v), 0); }

Result<TraverserValue> traverser_value_from_value_ref(const Value& v) { return from_ref(v, 0); }

// Where a kind does not apply, the switch breaks before anything is moved, so the last return
// hands `v` back whole.
Result<ColumnOutcome> apply_column(Column column, TraverserValue&& v) {
  const bool keys = column == Column::kKeys;
  switch (v.kind()) {
    case TraverserKind::kComputed: {
      Value& plain = v.as_computed()->value;
      // Vertex and edge records still in plain form are refused here, although they would convert
      // to objects.
      if (!plain.is_object() && !plain.is_map()) break;
      if (keys) {
        KW_ASSIGN_OR_RETURN(TraverserValue names, keys_of_plain(plain));
        return extracted(std::move(names));
      }
      KW_ASSIGN_OR_RETURN(TraverserValue converted, traverser_value_from_value(std::move(plain)));
      // The converted value is now of kind kObject, so this recursion goes one call deep and ends
      // in the case below.
      return apply_column(column, std::move(converted));
    }
    case TraverserKind::kObject: {
      std::vector<TraverserMapEntry> entries = std::move(*v.as_object()).take_entries();
      TraverserValueList out;
      out.reserve(entries.size());
      // Only the chosen half of each entry is moved; the other is dropped with `entries`.
      for (TraverserMapEntry& e : entries) out.push_back(std::move(keys ? e.key : e.value));
      return extracted(TraverserValue::array(std::move(out)));
    }
    case TraverserKind::kRecord: {
      Record& r = *v.as_record();
      if (keys) {
        // The names sit behind a pointer that may be null, so they are copied, with an empty array
        // for null; the values belong to the record and are moved.
        return extracted(TraverserValue::array(
            r.keys != nullptr ? strings_of(*r.keys) : TraverserValueList()));
      }
      return extracted(TraverserValue::array(std::move(r.values)));
    }
    case TraverserKind::kPath: {
      std::vector<TraverserPathStep>& steps = v.as_path()->steps;
      TraverserValueList out;
      out.reserve(steps.size());
      for (TraverserPathStep& s : steps) {
        // Both columns give one item per step: a step without labels still yields an empty array,
        // which keeps labels and values aligned by index.
        if (keys) {
          out.push_back(TraverserValue::array(s.label.has_value() ? strings_of(*s.label)
                                                                  : TraverserValueList()));
        } else {
          out.push_back(std::move(s.value));
        }
      }
      return extracted(TraverserValue::array(std::move(out)));
    }
    case TraverserKind::kEntry: {
      TraverserEntry& e = *v.as_entry();
      return extracted(std::move(keys ? e.key : e.value));
    }
    default:
      break;
  }
  return ColumnOutcome{ColumnOutcome::Status::kNotApplicable, std::move(v)};
}

// Keys are read straight from the stored value. For values the whole of `plain` is copied and
// converted first, nested members included, so one unreadable text anywhere in it fails the call.
Result<TraverserValue> column_of_plain(Column column, const Value& plain) {
  if (column == Column::kKeys) return keys_of_plain(plain);
  KW_ASSIGN_OR_RETURN(TraverserValue converted, from_ref(plain, 0));
  KW_ASSIGN_OR_RETURN(ColumnOutcome out, apply_column(column, std::move(converted)));
  return std::move(out.value);
}

}  // namespace knotwarden::value
