// PropertyType: the type of a schema property, and the shape of a value as
// messages name it ("int64", "array<union<int64|string>>", "object"). It sits
// in the value area because values derive their type from it; the schema
// code builds on it.
//
// Plain owned data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace knotwarden::value {

// Declared order of the schema's property types.
enum class PropertyTypeKind : std::uint8_t {
  Null,
  Boolean,
  Int64,
  Float64,
  String,
  Uuid,
  Array,
  Object,
  Union,
};

struct PropertyType {
  PropertyTypeKind kind = PropertyTypeKind::Null;
  // Array: exactly one member, the element type. Union: the member types in
  // order. Empty for every other kind.
  std::vector<PropertyType> members;

  static PropertyType scalar(PropertyTypeKind k) { return PropertyType{k, {}}; }
  static PropertyType array_of(PropertyType element) {
    PropertyType t{PropertyTypeKind::Array, {}};
    t.members.push_back(std::move(element));
    return t;
  }
  static PropertyType union_of(std::vector<PropertyType> types) {
    return PropertyType{PropertyTypeKind::Union, std::move(types)};
  }
  const PropertyType& element() const { return members.front(); }  // Array only
};

// Same variant; Array elements equal recursively; Union members pairwise in order.
bool property_type_eq(const PropertyType& a, const PropertyType& b) noexcept;
inline bool operator==(const PropertyType& a, const PropertyType& b) noexcept {
  return property_type_eq(a, b);
}

// "null", "boolean", "int64", "float64", "string", "uuid", "array<T>",
// "object", "union<A|B>" ("union<>" when empty).
void write_property_type(const PropertyType& t, std::string& out);
std::string fmt_property_type(const PropertyType& t);

}  // namespace knotwarden::value
