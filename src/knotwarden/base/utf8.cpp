#include "knotwarden/base/utf8.hpp"

namespace knotwarden::base {

std::size_t count_utf8_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : decode_utf8(s, i).len;
  }
  return n;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) {
      out.append(s.substr(run, i - run));
      out.append(kReplacementUtf8);
      run = i + c.len;
    }
    i += c.len;
  }
  out.append(s.substr(run));
  return out;
}

}  // namespace knotwarden::base
