#include "knotwarden/base/json_string.hpp"

#include <array>

#include "knotwarden/base/utf8.hpp"

namespace knotwarden {
namespace {

// The letter after the backslash for each byte that needs an escape: 'u' for
// the \u00xx form, 0 for a byte written as it is; bytes from 0x80 up are
// marked 'x' and decoded, so that an ill-formed sequence is written as U+FFFD.
template <bool kNamed>
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 'x';
  if constexpr (kNamed) {
    t['\b'] = 'b';
    t['\f'] = 'f';
  }
  return t;
}

constexpr std::array<char, 256> kCompactEscapes = make_escape_table<false>();
constexpr std::array<char, 256> kNamedEscapes = make_escape_table<true>();

}  // namespace

// Copies runs of bytes that need no escape in one append each.
void append_json_string(std::string& out, std::string_view text, JsonEscapes escapes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto& table =
      escapes == JsonEscapes::kCompact ? kCompactEscapes : kNamedEscapes;
  out.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    const char esc = table[byte];
    if (esc == 0) continue;
    if (esc == 'x') {
      const base::Utf8Char c = base::decode_utf8(text, static_cast<std::size_t>(p - text.data()));
      if (c.valid) {
        p += c.len - 1;
        continue;
      }
      out.append(run, static_cast<std::size_t>(p - run));
      out.append(base::kReplacementUtf8);
      p += c.len - 1;
      run = p + 1;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (esc == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(u, sizeof u);
    } else {
      const char e[2] = {'\\', esc};
      out.append(e, sizeof e);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

}  // namespace knotwarden
