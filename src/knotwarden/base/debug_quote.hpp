// A text in double quotes as a debugging form shows it, byte by byte: the
// quote, the backslash and the common control characters escaped, other
// control bytes as \u{hex}; used where a message names a text that may
// hold anything (a file name, an option's value).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace knotwarden::base {

inline std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace knotwarden::base
