/*
 * Classifies bytes by explicit ASCII ranges, so the answer does not depend on the locale, and a
 * byte above 0x7f fits no range whether char is signed or not.
 */
#pragma once

#include <string_view>

namespace knotwarden::base {

inline constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter or '_' followed by letters, digits and '_'.
inline constexpr bool is_ascii_identifier(std::string_view s) {
  if (s.empty() || !(is_ascii_letter(s[0]) || s[0] == '_')) return false;
  for (const char c : s) {
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_')) return false;
  }
  return true;
}

}  // namespace knotwarden::base
