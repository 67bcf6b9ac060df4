// The text operations of the text steps (trim, case, length, substring,
// split, replace, reverse): pure functions from one UTF-8 text to a new text
// or list. A character is a Unicode scalar value as base/utf8.hpp decodes it,
// never a byte and never a grapheme cluster. Inputs are well-formed UTF-8
// (strings of values always are); the operations never cut inside a
// character.
//
// Case mapping uses ICU's full mappings of the root locale (SpecialCasing
// and UnicodeData, Final_Sigma in lower case, no language tailoring).
//
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/error/result.hpp"

namespace knotwarden::traversal::step {

// Length arithmetic of the steps that grow strings and lists: stops at the
// largest value instead of wrapping, so a prediction never looks small.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// The Unicode White_Space property (25 code points), which the trims remove.
bool is_white_space(char32_t c) noexcept;
// The separators of split() without a separator: the white space of Java's
// isWhitespace (U+001C..U+001F in, the no-break spaces and U+0085 out).
bool is_split_separator(char32_t c) noexcept;

// The sub-span without leading, trailing or both kinds of white space.
std::string_view ltrim_text(std::string_view text) noexcept;
std::string_view rtrim_text(std::string_view text) noexcept;
std::string_view trim_text(std::string_view text) noexcept;

std::string to_lower_text(std::string_view text);
std::string to_upper_text(std::string_view text);

// Characters (Unicode scalar values); an all-ASCII text counts its bytes.
std::uint64_t char_count(std::string_view text) noexcept;

// The characters from the clamped start to the clamped exclusive end;
// negative positions count from the end, positions past either end clamp.
std::string_view substring_text(std::string_view text, std::int32_t start,
                                std::optional<std::int32_t> end) noexcept;

// The pieces of split(): words at separators when `separator` is none, one
// piece per character when it is empty, else the texts between
// non-overlapping occurrences (empty pieces before an occurrence dropped, the
// piece after the last one kept).
std::vector<std::string_view> split_text(std::string_view text,
                                          const std::optional<std::string_view>& separator);

// Every non-overlapping occurrence of `search`, left to right, replaced. An
// absent text or an empty search hands the text on unchanged. When the
// replacement is longer than the search, the result's length is predicted
// (saturating) first and a prediction above `limit` is the string-size error
// (traversal.max_string_bytes), before anything is built.
Result<std::string> replace_text(std::string_view text, const std::optional<std::string_view>& search,
                                 const std::optional<std::string_view>& replacement,
                                 std::uint64_t limit);

// The characters in reverse order (a combining mark comes before its base).
std::string reverse_text(std::string_view text);

}  // namespace knotwarden::traversal::step
