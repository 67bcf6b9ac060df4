// Short builders of plain values for tests: I(1), S("a"), L({I(1), S("a")}),
// Obj({{"k", I(1)}}) and the like.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value::test_values {

using Entries = std::initializer_list<std::pair<std::string_view, Value>>;

inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value F(double v) { return Value::float64(v); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value S(std::string_view s) { return string_value_from_text(s); }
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

}  // namespace knotwarden::value::test_values
