// The form a graph value takes in the script engine and back, rule by rule:
// what the script area's value_to_dynamic and then dynamic_to_value give.
// The script area's engine_form and the Python converter's engine form both
// give it without making the engine values between, from these rules.
//
// Sits in the value area over Value and the compressed texts. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

// A number as the engine holds it: both float zeros are +0.0.
Number engine_number(Number n) noexcept;

// A compressed text as the engine holds it: its text; for a record that does
// not decode, the message that says why (a conversion that cannot fail).
ShortString engine_text(const CompressedText& text);

// Whether the engine form reaches into the values `v` holds: the entries of
// a Map stay as they stand, as the engine holds the graph's map itself.
inline bool engine_form_enters(const Value& v) noexcept { return !v.is_map(); }

// The engine's maps hold their keys in byte order. Appends to `order` the
// positions of `m`'s entries in that order and answers true, or answers
// false (appending nothing) when the entries are in that order already.
bool engine_key_order(const PropertyMap& m, std::vector<std::uint32_t>& order);

}  // namespace knotwarden::value
