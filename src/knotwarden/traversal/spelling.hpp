// Step-name spelling: every script function of the dialect is registered
// under its snake_case name and, where it has one, a camelCase alias. A run
// may ask (option `render.spelling`) that the names in what it shows are
// written in camelCase; these helpers do that respelling for single names and
// for whole message texts. Pure functions of their input; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace knotwarden::traversal {

// How names are shown. Stored in TraversalOptions as one byte.
enum class Spelling : std::uint8_t { kSnake = 0, kCamel = 1 };

// Drops every "_" and upper-cases an ASCII lowercase letter that directly
// follows one: "out_e" -> "outE", "a__b" -> "aB", "x_1" -> "x1".
std::string snake_to_camel(std::string_view name);

// The camelCase form of a snake_case name, or the name itself when it does not
// look like one (empty, not starting with a lowercase letter, no "_", ending
// in "_", or holding anything but ASCII letters, digits and "_").
std::string camel_name_of(std::string_view name);

// Whether camel_name_of would change the name.
bool qualifies_for_camel(std::string_view name);

// Rewrites every call form (a word directly followed by "(") outside
// double-quoted passages into its camelCase form when `spelling` is camel;
// anything else is copied unchanged.
std::string spell_text(std::string_view text, Spelling spelling);

// The name shown for a pipeline entry in messages: the part before the first
// "(", with the internal names "where_p"/"where_t" shown as "where" and
// "has_p" as "has".
std::string user_facing_step_name(std::string_view entry_name);

}  // namespace knotwarden::traversal
