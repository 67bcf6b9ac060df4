// Short builders of plain values for tests: I(1), S("a"), L({I(1), S("a")}),
// Obj({{"k", I(1)}}) and the like.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value::test_values {

using Entries = std::initializer_list<std::pair<std::string_view, Value>>;

inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value F(double v) { return Value::float64(v); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value S(std::string_view s) { return string_value_from_text(s); }
// A plain string value, stored as it is even where a long text would be compressed.
inline Value Str(std::string_view s) { return Value::string(ShortString(s)); }
inline Value L(std::initializer_list<Value> items) { return Value::list(ValueList(items)); }
inline Value L(std::vector<Value> items) { return Value::list(ValueList(std::move(items))); }
inline PropertyMap Props(Entries entries) {
  PropertyMap m;
  for (const auto& [k, v] : entries) m.insert(ShortString(k), v);
  return m;
}
inline Value Obj(Entries entries) { return Value::object(Props(entries)); }
inline Value Vtx(Entries entries) { return Value::vertex(Props(entries)); }
inline Value Edg(Entries entries) { return Value::edge(Props(entries)); }
// A map with keys of any kind, in the given order.
inline Value M(std::initializer_list<std::pair<Value, Value>> entries) {
  ValueMap m;
  for (const auto& [k, v] : entries) m.insert(k, v);
  return Value::map(std::move(m));
}

// `leaf` wrapped `depth` times in one-member lists, objects (key "a") or maps
// (integer keys), without recursion.
enum class Nesting { kList, kObject, kMap };
inline Value Nest(Nesting shape, std::size_t depth, Value leaf) {
  Value v = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) {
    if (shape == Nesting::kList) {
      ValueList wrap;
      wrap.push_back(std::move(v));
      v = Value::list(std::move(wrap));
    } else if (shape == Nesting::kObject) {
      PropertyMap m;
      m.insert("a", std::move(v));
      v = Value::object(std::move(m));
    } else {
      ValueMap m;
      m.insert(Value::integer(static_cast<std::int64_t>(i)), std::move(v));
      v = Value::map(std::move(m));
    }
  }
  return v;
}

// Computed traverser values.
inline TraverserValue CI(std::int64_t v) { return TraverserValue::computed(Value::integer(v)); }
inline TraverserValue CF(double v) { return TraverserValue::computed(Value::float64(v)); }
inline TraverserValue CS(std::string_view s) { return TraverserValue::computed(string_value_from_text(s)); }
inline TraverserValue TObj(std::vector<std::pair<TraverserValue, TraverserValue>> entries) {
  TraverserValueMap m;
  for (auto& [k, v] : entries) m.insert(std::move(k), std::move(v));
  return TraverserValue::object(std::move(m));
}
inline TraverserValue Rec(std::vector<ShortString> keys, std::vector<TraverserValue> values) {
  return TraverserValue::record(std::make_shared<const RecordKeys>(std::move(keys)), std::move(values));
}

}  // namespace knotwarden::value::test_values
