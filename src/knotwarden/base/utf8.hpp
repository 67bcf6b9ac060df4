// UTF-8 decoding, validation and encoding: the one decoder every reader and
// writer of text in the project uses. Part of base; relies on nothing else.
//
// The rule for ill-formed input is the Unicode Standard's "maximal subpart"
// practice (also the WHATWG decoder): each maximal subpart of an ill-formed
// sequence (a byte that cannot start a sequence, or the longest prefix of a
// sequence that is broken off or cut short by the end of the text) reads as
// one U+FFFD. The decoder never consumes a byte that cannot continue the
// sequence it is reading, so a quote, backslash or control byte after a broken
// lead byte is always decoded on its own: escapers built on it cannot be
// tricked into copying a quote unescaped. Overlong forms, surrogates and code
// points above U+10FFFF are ill-formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace knotwarden::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;
// U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One decoded character: its code point (U+FFFD when `valid` is false), and
// the number of bytes it spans (at least 1, so every text can be walked).
struct Utf8Char {
  char32_t cp;
  std::uint32_t len;
  bool valid;
};

// Decodes the character that starts at byte `i` of `s` (`i < s.size()`).
constexpr Utf8Char decode_utf8(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::uint32_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  for (std::uint32_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {kReplacementChar, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {kReplacementChar, k, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, need, true};
}

// Whether the whole text is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs dominate; skip them eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    // A tail under eight bytes (most of a short text, such as an id) is
    // tested whole: two overlapping loads, or three bytes, cover it.
    if (n - i < 8) {
      const std::size_t left = n - i;
      std::uint32_t w;
      if (left >= 4) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, p + i, 4);
        std::memcpy(&tail, p + n - 4, 4);
        w = head | tail;
      } else {
        w = p[i] | p[i + left / 2] | p[n - 1];
      }
      if ((w & 0x80808080U) == 0) break;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

// Writes `cp` as UTF-8 into `buf` and returns its length; a surrogate or a
// value above U+10FFFF writes U+FFFD.
inline std::size_t encode_utf8(char32_t cp, char (&buf)[4]) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  std::size_t n;
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    n = 4;
  }
  for (std::size_t k = 1; k < n; ++k) {
    buf[k] = static_cast<char>(0x80 | ((cp >> (6 * (n - 1 - k))) & 0x3F));
  }
  return n;
}

// Appends `cp` as UTF-8, as encode_utf8 writes it.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char buf[4];
  out.append(buf, encode_utf8(cp, buf));
}

// Number of characters as decode_utf8 walks them (an ill-formed subpart
// counts as one).
std::size_t count_utf8_chars(std::string_view s) noexcept;

// Number of bytes that are not continuation bytes (10xxxxxx): the number of
// characters of text known to be well-formed, read a word at a time.
std::size_t count_utf8_starts(std::string_view s) noexcept;

// The text with every ill-formed subpart replaced by U+FFFD; well-formed
// text comes back unchanged.
std::string to_valid_utf8(std::string_view s);

}  // namespace knotwarden::base
