/*
 * Compares property types and spells them as text by recursing through their members, so call
 * depth follows how deeply a type nests.
 */
#include "knotwarden/value/property_type.hpp"

namespace knotwarden::value {

bool property_type_eq(const PropertyType& a, const PropertyType& b) noexcept {
  // Equal counts here keep b.members[i] in range below; two scalars of one kind have no members
  // and pass straight to true.
  if (a.kind != b.kind || a.members.size() != b.members.size()) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (!property_type_eq(a.members[i], b.members[i])) return false;
  }
  return true;
}

// Appends without clearing out, so nested calls build one string: an array of int64 adds "array<",
// "int64", then ">".
void write_property_type(const PropertyType& t, std::string& out) {
  switch (t.kind) {
    case PropertyTypeKind::Null: out += "null"; return;
    case PropertyTypeKind::Boolean: out += "boolean"; return;
    case PropertyTypeKind::Int64: out += "int64"; return;
    case PropertyTypeKind::Float64: out += "float64"; return;
    case PropertyTypeKind::String: out += "string"; return;
    case PropertyTypeKind::Uuid: out += "uuid"; return;
    case PropertyTypeKind::Object: out += "object"; return;
    case PropertyTypeKind::Array:
      out += "array<";
      // A memberless array prints "array<>", since front() on an empty vector is undefined.
      if (!t.members.empty()) write_property_type(t.members.front(), out);
      out += '>';
      return;
    case PropertyTypeKind::Union:
      out += "union<";
      for (std::size_t i = 0; i < t.members.size(); ++i) {
        if (i != 0) out += '|';
        write_property_type(t.members[i], out);
      }
      out += '>';
      return;
  }
}

std::string fmt_property_type(const PropertyType& t) {
  std::string out;
  write_property_type(t, out);
  return out;
}

}  // namespace knotwarden::value
