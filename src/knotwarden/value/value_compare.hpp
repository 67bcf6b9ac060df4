// Equality and ordering of plain values: value_eq (the equality of map keys,
// traverser values and every record that holds values), compare_values (the
// partial comparison of two values of one kind, for min/max and numeric
// accumulation) and total_order_values (the total order of sorting).
// Relies on Value and its containers; compressed texts compare by their
// decoded text through compressed.hpp.
//
// Pure functions, safe on any number of threads; compressed texts decode
// into the calling thread's buffer.
#pragma once

#include <compare>

#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

// Different kinds are unequal, except String against Compressed (by text).
// Numbers keep their kind (1 != 1.0); NaN equals NaN; 0.0 equals -0.0;
// objects, records and maps ignore entry order; a record never equals an object.
bool value_eq(const Value& a, const Value& b) noexcept;
// Same size and every key of `a` found in `b` with an equal value; order ignored.
bool property_map_eq(const PropertyMap& a, const PropertyMap& b) noexcept;
bool value_map_eq(const ValueMap& a, const ValueMap& b) noexcept;

// Texts, numbers (ints and floats mixed; NaN unordered), booleans and UUIDs;
// every other pair, Null with Null included, is unordered.
std::partial_ordering compare_values(const Value& a, const Value& b) noexcept;

// Kinds by rank: Null, Bool, Number, text, Uuid, List, Object, Map, Vertex,
// Edge. Within numbers NaN is greatest and 0.0 equals -0.0; the integer 1 and
// the float 1.0 are equivalent here although value_eq tells them apart.
std::weak_ordering total_order_values(const Value& a, const Value& b) noexcept;

}  // namespace knotwarden::value
