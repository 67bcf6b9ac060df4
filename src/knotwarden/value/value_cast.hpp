// The conversions of the cast steps on plain values: the strict cast_value
// to a property type (behind cast(), as_string() and as_number(DOUBLE)) and
// the lenient as_number_value, as_long_value and as_bool_value, which fall
// back to it. A value that does not convert is a CastException naming the
// target and the value's type; a container or union target is an
// UnsupportedCastTarget. Null converts to null for every target.
//
// Pure functions over Value; the conversion steps add the graph, the
// policies and the string limit (traversal/step/map_steps/cast_step.hpp).
#pragma once

#include <string>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/property_type.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

Result<Value> cast_value(const Value& v, const PropertyType& target);
// Numbers as they are; booleans 1 or 0; an integer text an integer, any
// other text through the float64 cast.
Result<Value> as_number_value(const Value& v);
// Floats in the 64-bit range truncated toward zero; the rest through the
// int64 cast.
Result<Value> as_long_value(const Value& v);
// "true"/"false" in any letter case, numbers by zero (NaN is false); the
// rest through the boolean cast.
Result<Value> as_bool_value(const Value& v);

// The script text of a value for an error, cut after 96 characters with
// "…".
std::string value_message_text(const Value& v);

}  // namespace knotwarden::value
