#include "knotwarden/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace knotwarden::base {

namespace {
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
std::uint64_t word_at(std::string_view s, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}
}  // namespace

std::size_t count_utf8_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the common case, go eight bytes at a step.
    if (i + 8 <= s.size() && (word_at(s, i) & (kEveryByte << 7)) == 0) {
      i += 8;
      n += 8;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : decode_utf8(s, i).len;
    ++n;
  }
  return n;
}

std::size_t count_utf8_starts(std::string_view s) noexcept {
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = word_at(s, i);
    // A continuation byte has its top bit set and the next one clear.
    const std::uint64_t continuations = (w >> 7) & ~(w >> 6) & kEveryByte;
    // Each byte of `continuations` is 0 or 1: the multiply sums them into
    // the top byte (no popcount instruction is assumed of the target).
    n += 8 - static_cast<std::size_t>((continuations * kEveryByte) >> 56);
  }
  for (; i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 ? 1 : 0;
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
