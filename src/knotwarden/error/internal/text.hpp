// Small text writers shared by the error area's formatters: decimal numbers
// (through std::to_chars), JSON string literals, escapes and concatenation.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "knotwarden/base/json_string.hpp"

namespace knotwarden::error::internal {

template <typename Int>
  requires std::is_integral_v<Int>
inline void append_dec(std::string& out, Int n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

template <typename Int>
  requires std::is_integral_v<Int>
inline std::string dec(Int n) {
  std::string s;
  append_dec(s, n);
  return s;
}

inline std::string json_string(std::string_view text) { return quote_json_string(text); }

// A text a message quotes that a script or a file supplied (a step's call
// text, an equation), cut to its first and last characters around "…" when
// it is longer than kQuotedTextChars characters: a message must not grow
// with a hostile input.
inline constexpr std::size_t kQuotedTextChars = 128;
std::string cut_quoted(std::string_view text);
// cut_quoted(json_string(text)), without quoting the middle of a long text
// that the cut drops.
std::string cut_quoted_json(std::string_view text);

// A count with commas between groups of three digits: 1,234,567.
std::string grouped_count(std::uint64_t n);

// Control, format and separator characters that texts show escaped.
bool is_unprintable(char32_t cp);
// Combining marks (grapheme extenders) of the common blocks.
bool is_combining(char32_t cp);

// Concatenation of text pieces without intermediate strings.
inline void append_all(std::string&) {}
template <typename... Rest>
inline void append_all(std::string& out, std::string_view first, const Rest&... rest) {
  out.append(first);
  append_all(out, rest...);
}
template <typename... Parts>
inline std::string cat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ... + 0));
  append_all(out, std::string_view(parts)...);
  return out;
}

}  // namespace knotwarden::error::internal
