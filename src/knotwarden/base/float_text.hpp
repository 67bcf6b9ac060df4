// Shortest round-trip texts of 64-bit floats, shared by every area that
// prints a float (the value forms, the JSON writers, the script engine's
// value texts). Finite values only; callers spell NaN and the infinities
// themselves. Relies on std::to_chars giving the shortest round-trip digits.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace knotwarden::base {

// The shortest digits that read back as |x| (x finite and nonzero) and the
// decimal exponent of the first digit: 123.456 gives "123456" and 2, 1e-7
// gives "1" and -7. At most 17 digits.
struct FloatDigits {
  char digits[24];
  std::size_t count = 0;
  int exponent = 0;

  std::string_view view() const noexcept { return {digits, count}; }
};

inline FloatDigits shortest_float_digits(double x) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  FloatDigits d;
  const char* p = buf;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  if (p != r.ptr) {
    ++p;  // 'e'
    const bool negative = p != r.ptr && *p == '-';
    if (p != r.ptr && (*p == '+' || *p == '-')) ++p;
    int e = 0;
    std::from_chars(p, r.ptr, e);
    d.exponent = negative ? -e : e;
  }
  return d;
}

// Plain notation with the shortest digits that read back exactly, padded
// with zeros: 1e21 is a 1 and 21 zeros, 1e-7 is 0.0000001, -0.0 is -0.
// (The fixed form of std::to_chars would print the exact binary value of a
// large float, 1e23 as 99999999999999991611392, so the digits are placed here.)
inline void append_float_plain(std::string& out, double x) {
  if (std::signbit(x)) out.push_back('-');
  if (x == 0.0) {
    out.push_back('0');
    return;
  }
  const FloatDigits d = shortest_float_digits(x);
  const std::string_view digits = d.view();
  const int e = d.exponent;
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(e) + 1 >= d.count) {
    out += digits;
    out.append(static_cast<std::size_t>(e) + 1 - d.count, '0');
  } else {
    const auto point = static_cast<std::size_t>(e) + 1;
    out += digits.substr(0, point);
    out.push_back('.');
    out += digits.substr(point);
  }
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

// x with exactly `decimals` digits after the point, rounded (table cells:
// 2.50, 0.1).
inline void append_float_fixed(std::string& out, double x, int decimals) {
  char buf[400];  // the longest finite double in fixed notation fits
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

}  // namespace knotwarden::base
