// The text form of a plain value: the compact, one-line form in which values
// appear in diagnostic output and dumps (never parsed back; JSON is the form
// for data exchange). Strings are quoted but not escaped, object member
// names are quoted and escaped, floats are written out in full without an
// exponent, records show their identity: v[1], e[7][1-knows->2].
//
// Sits in the value area over Value, its containers and compressed text.
// Pure; any thread (a compressed string decodes into the thread's buffer).
#pragma once

#include <string>

#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

// Appends the text form of the value.
void fmt_value(const Value& v, std::string& out);
std::string value_text(const Value& v);

}  // namespace knotwarden::value
