// GType: the type token of P.typeOf (and of the cast steps): a schema
// property type, one of the plain shapes Number, List and Map, or a kind of
// graph reference. Sits in the value area beside PropertyType.
//
// Immutable value; a property type it holds is shared between copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace knotwarden::value {

struct PropertyType;

class GType {
 public:
  // Plain shapes that match a family of property types.
  enum class Shape : std::uint8_t { kNumber, kList, kMap };
  // Graph-reference kinds; the numbers are exchanged (0 vertex ... 3 graph).
  enum class Element : std::uint8_t { kVertex = 0, kEdge = 1, kPath = 2, kGraph = 3 };

  static GType property(PropertyType type);
  static GType shape(Shape s) { return GType(s); }
  static GType element(Element e) { return GType(e); }
  // The scalar tokens of the GType module.
  static GType null_type();     // NULL
  static GType boolean_type();  // BOOLEAN
  static GType int64_type();    // INT, LONG
  static GType float64_type();  // FLOAT, DOUBLE
  static GType string_type();   // STRING
  static GType uuid_type();     // UUID

  // Exactly one of these is set.
  const PropertyType* property_type() const;
  const Shape* as_shape() const { return std::get_if<Shape>(&v_); }
  const Element* as_element() const { return std::get_if<Element>(&v_); }

 private:
  template <typename T>
  explicit GType(T v) : v_(std::move(v)) {}
  std::variant<std::shared_ptr<const PropertyType>, Shape, Element> v_;
};

// "GType." and the member's name (NULL, BOOLEAN, LONG, DOUBLE, STRING, UUID,
// LIST, MAP, NUMBER, VERTEX, EDGE, PATH, GRAPH); a union property type is
// written in the schema's text without the prefix.
std::string gtype_name(const GType& type);

// Whether a value of the given property type passes typeOf: Number matches
// int64 and float64, List any array, Map the object type, an element kind
// nothing, a property type by structural equality.
bool gtype_matches(const GType& type, const PropertyType& value_type);

}  // namespace knotwarden::value
