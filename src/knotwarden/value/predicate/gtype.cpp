/*
 * Builds type tokens, names them and tests property types against them. A token holds one of three
 * alternatives, and both gtype_name and gtype_matches rule out the shape and the element before
 * they read the property type. That order matters, because property_type() is null for the other
 * two.
 */
#include "knotwarden/value/predicate/gtype.hpp"

#include "knotwarden/value/property_type.hpp"

namespace knotwarden::value {

// Defined here because make_shared needs the complete PropertyType, which the header leaves
// forward-declared.
GType GType::property(PropertyType type) {
  return GType(std::make_shared<const PropertyType>(std::move(type)));
}
GType GType::null_type() { return property(PropertyType::scalar(PropertyTypeKind::Null)); }
GType GType::boolean_type() { return property(PropertyType::scalar(PropertyTypeKind::Boolean)); }
GType GType::int64_type() { return property(PropertyType::scalar(PropertyTypeKind::Int64)); }
GType GType::float64_type() { return property(PropertyType::scalar(PropertyTypeKind::Float64)); }
GType GType::string_type() { return property(PropertyType::scalar(PropertyTypeKind::String)); }
GType GType::uuid_type() { return property(PropertyType::scalar(PropertyTypeKind::Uuid)); }

// The pointer is borrowed from the token's shared state, so it is valid while some copy of the
// token still holds it.
const PropertyType* GType::property_type() const {
  const auto* p = std::get_if<std::shared_ptr<const PropertyType>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

std::string gtype_name(const GType& type) {
  if (const GType::Shape* s = type.as_shape()) {
    switch (*s) {
      case GType::Shape::kNumber: return "GType.NUMBER";
      case GType::Shape::kList: return "GType.LIST";
      case GType::Shape::kMap: return "GType.MAP";
    }
  }
  if (const GType::Element* e = type.as_element()) {
    switch (*e) {
      case GType::Element::kVertex: return "GType.VERTEX";
      case GType::Element::kEdge: return "GType.EDGE";
      case GType::Element::kPath: return "GType.PATH";
      case GType::Element::kGraph: return "GType.GRAPH";
    }
  }
  // The dereference relies on both branches above having returned for a shape or an element.
  const PropertyType& t = *type.property_type();
  switch (t.kind) {
    case PropertyTypeKind::Null: return "GType.NULL";
    case PropertyTypeKind::Boolean: return "GType.BOOLEAN";
    case PropertyTypeKind::Int64: return "GType.LONG";
    case PropertyTypeKind::Float64: return "GType.DOUBLE";
    case PropertyTypeKind::String: return "GType.STRING";
    case PropertyTypeKind::Uuid: return "GType.UUID";
    // An array or object property type gets the same name as the plain shape, so the name alone
    // does not tell the two tokens apart.
    case PropertyTypeKind::Array: return "GType.LIST";
    case PropertyTypeKind::Object: return "GType.MAP";
    case PropertyTypeKind::Union: break;
  }
  return fmt_property_type(t);
}

bool gtype_matches(const GType& type, const PropertyType& value_type) {
  if (const GType::Shape* s = type.as_shape()) {
    switch (*s) {
      case GType::Shape::kNumber:
        return value_type.kind == PropertyTypeKind::Int64 ||
               value_type.kind == PropertyTypeKind::Float64;
      case GType::Shape::kList: return value_type.kind == PropertyTypeKind::Array;
      case GType::Shape::kMap: return value_type.kind == PropertyTypeKind::Object;
    }
  }
  // Must come before the comparison below, which would dereference a null property type for an
  // element token.
  if (type.as_element() != nullptr) return false;
  // Exact, unlike kNumber: an int64 token refuses a float64 value type, while kNumber accepts
  // both.
  return property_type_eq(*type.property_type(), value_type);
}

}  // namespace knotwarden::value
