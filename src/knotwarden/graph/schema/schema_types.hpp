// The type vocabulary of property-schema nodes as messages, diffs and
// renderings name it: "int64" for integer, "float64" for number, "uuid" for
// a uuid-formatted string, "array<T>", "union<A|B>", "any" for a node that
// names no type.
//
// Pure functions of a node; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "knotwarden/graph/graph_schema.hpp"

namespace knotwarden::graph::schema {

// The node's type text: its type list (arrays with their items), else its
// alternatives, else "any"; several texts read "union<a|b>".
std::string schema_type_text(const PropertySchema& node);
// The type a message says a node expects: as schema_type_text, with null
// left out of a type list of two or more, and null-only alternatives left
// out of an anyOf ("union<int64|null>" expects "int64").
std::string fmt_schema_types(const PropertySchema& node);
// Whether the node admits values of type `t` (an untyped node admits all).
bool schema_types_contain(const PropertySchema& node, SchemaType t);

// One admitted type: plain string and uuid string are different entries.
struct ConcreteType {
  SchemaType type;
  bool uuid = false;
  friend bool operator==(const ConcreteType&, const ConcreteType&) = default;
};
// The admitted types, or none for "any" (no type list and no alternatives,
// or an alternative that admits anything).
std::optional<std::vector<ConcreteType>> admitted_type_set(const PropertySchema& node);

}  // namespace knotwarden::graph::schema
