// Shortest round-trip texts of 64-bit floats, shared by the script form and
// the text form of values. Finite values only; callers spell NaN and the
// infinities themselves.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>

namespace knotwarden::value::internal {

// Plain notation with the shortest digits that read back exactly: 1e21 is
// written out in full, 1e-7 as 0.0000001, -0.0 as -0.
inline void append_float_plain(std::string& out, double x) {
  char buf[400];  // the longest fixed form of a double is about 330 bytes
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Exponent notation with the shortest digits: "1e16", "1.5e-7", "-2.5e20".
inline void append_float_exponent(std::string& out, double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  while (p != r.ptr && *p != 'e') out.push_back(*p++);
  if (p == r.ptr) return;
  out.push_back('e');
  ++p;
  if (p != r.ptr && (*p == '+' || *p == '-')) {
    if (*p == '-') out.push_back('-');
    ++p;
  }
  while (p + 1 < r.ptr && *p == '0') ++p;  // "e-07" -> "e-7", keep one digit
  out.append(p, static_cast<std::size_t>(r.ptr - p));
}

}  // namespace knotwarden::value::internal
