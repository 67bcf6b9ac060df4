// Respelling of step names in error texts: snake_case call forms become their
// camelCase aliases ("group_count(" -> "groupCount(") when a run renders with
// `render.spelling` "camel". Error rendering needs this below the traversal
// area, so the error area keeps its own copy of the rule. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace knotwarden::error {

// The spelling of step names in what a run shows: the two values of the
// `render.spelling` option. Stored as one byte in the traversal options.
enum class Spelling : std::uint8_t { kSnake, kCamel };

// Where the names scripts can call come from (the script area's catalog of
// its registered functions). The first respelling after it is handed over
// reads it once for the process and learns from it the camelCase twin each
// snake_case name is registered with; before that, and in a program
// without scripts, the rule alone spells.
using FunctionNameCatalog = std::vector<std::string> (*)();
void set_function_name_catalog(FunctionNameCatalog catalog);

// The camelCase alias of one snake_case identifier ("out_e" -> "outE"): the
// twin the catalog has for it, else the rule (each underscore dropped, the
// letter after it upper-cased); a text that is not a snake_case identifier
// is answered unchanged.
std::string convert_identifier(std::string_view name);

// The twins a catalog gives: snake_case name -> its registered camelCase
// spelling, for each snake_case name whose twin differs from what the rule
// makes of it (the rule serves every other name).
std::vector<std::pair<std::string, std::string>> catalog_twins(const std::vector<std::string>& catalog);

// Rewrites every snake_case identifier directly followed by "(" into its
// alias, leaving double-quoted passages (with backslash escapes) alone.
std::string convert_spelling(std::string_view text);

}  // namespace knotwarden::error
