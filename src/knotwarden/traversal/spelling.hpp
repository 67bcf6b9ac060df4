// Step-name spelling: every script function of the dialect is registered
// under its snake_case name and, where it has one, a camelCase alias. A run
// may ask (option `render.spelling`) that the names in what it shows are
// written in camelCase. The rule itself lives with error rendering, which
// needs it below this area; these are the traversal's entry points to it.
// Pure functions of their input; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "knotwarden/error/spelling.hpp"

namespace knotwarden::traversal {

using Spelling = error::Spelling;

// The camelCase form of a snake_case name ("out_e" -> "outE"), or the name
// itself when it does not look like one (empty, not starting with a lowercase
// letter, no "_", ending in "_", or holding anything but ASCII letters, digits
// and "_").
inline std::string camel_name_of(std::string_view name) { return error::convert_identifier(name); }

// Rewrites every call form (a word directly followed by "(") outside
// double-quoted passages into its camelCase form when `spelling` is camel;
// anything else is copied unchanged.
inline std::string spell_text(std::string_view text, Spelling spelling) {
  return spelling == Spelling::kCamel ? error::convert_spelling(text) : std::string(text);
}

// The name shown for a pipeline entry in messages: the part before the first
// "(", with the internal names "where_p"/"where_t" shown as "where" and
// "has_p" as "has".
std::string user_facing_step_name(std::string_view entry_name);

}  // namespace knotwarden::traversal
