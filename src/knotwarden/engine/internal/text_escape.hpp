// UTF-8 stepping (the project's one decoder, ill-formed input reading as
// U+FFFD per maximal subpart) and the escaped (Debug) text of strings and
// characters for the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/base/utf8.hpp"

namespace knotwarden::engine::internal {

struct Utf8Step {
  char32_t c;
  std::size_t len;
};

inline Utf8Step decode_utf8(std::string_view s, std::size_t i) {
  const base::Utf8Char ch = base::decode_utf8(s, i);
  return {ch.cp, ch.len};
}

inline void append_utf8(std::string& out, char32_t c) { base::append_utf8(out, c); }
inline std::string char_text(char32_t c) {
  std::string out;
  base::append_utf8(out, c);
  return out;
}

// One character in the Debug form: backslash escapes for the quote, the
// backslash and control characters; everything printable as itself.
inline void append_escaped(std::string& out, char32_t c, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const auto d = (c >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    out.push_back('}');
    return;
  }
  append_utf8(out, c);
}

inline std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = decode_utf8(text, i);
    append_escaped(out, c, '"');
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace knotwarden::engine::internal
