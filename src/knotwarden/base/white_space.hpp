// The characters with the Unicode White_Space property, for every tokenizer
// and text function that skips or trims white space (math expressions, the
// script language, the text steps). The set is fixed by Unicode and small,
// so a plain comparison chain beats a table here.
#pragma once

#include <cstddef>
#include <string_view>

#include "knotwarden/base/utf8.hpp"

namespace knotwarden::base {

constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// `s` without the white space at both of its ends. A byte that is not
// UTF-8 counts as text.
constexpr std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t first = s.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    if (!(c.valid && is_white_space(c.cp))) {
      if (first == s.size()) first = i;
      last = i + c.len;
    }
    i += c.len;
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

}  // namespace knotwarden::base
