// Respelling of step names in error texts: snake_case call forms become their
// camelCase aliases ("group_count(" -> "groupCount(") when a run renders with
// `render.spelling` "camel". Error rendering needs this below the traversal
// area, so the error area keeps its own copy of the rule. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace knotwarden::error {

// The spelling of step names in what a run shows: the two values of the
// `render.spelling` option. Stored as one byte in the traversal options.
enum class Spelling : std::uint8_t { kSnake, kCamel };

// The camelCase alias of one snake_case identifier ("out_e" -> "outE"); a
// text that is not a snake_case identifier is answered unchanged.
std::string convert_identifier(std::string_view name);

// Rewrites every snake_case identifier directly followed by "(" into its
// alias, leaving double-quoted passages (with backslash escapes) alone.
std::string convert_spelling(std::string_view text);

}  // namespace knotwarden::error
