// The characters with the Unicode White_Space property, for every tokenizer
// and text function that skips or trims white space (math expressions, the
// script language, the text steps). The set is fixed by Unicode and small,
// so a plain comparison chain beats a table here.
#pragma once

namespace knotwarden::base {

constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace knotwarden::base
