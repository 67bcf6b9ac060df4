// The JSON text of a plain value, as messages show an offending option value
// and as the start steps show a folded has() value. Never fails.
#pragma once

#include <string>

namespace knotwarden::value {
class Value;
}  // namespace knotwarden::value

namespace knotwarden::traversal::internal {

// Strings quoted with JSON escapes (never cut); integers in decimal; floats
// shortest with ".0" on whole numbers, non-finite floats as null; UUIDs as
// their canonical string; lists as arrays; objects, maps and vertex or edge
// records as objects (a non-string map key as its JSON text); compressed
// text as its decoded string.
void append_value_json(std::string& out, const value::Value& v);

}  // namespace knotwarden::traversal::internal
