// word_hash: a fast 64-bit hash of short byte strings for in-memory tables
// (the graph's id indexes). It reads the text a word at a time and mixes
// with 64x64->128-bit multiplies, where FNV-1a (fnv1a.hpp) spends a
// dependent multiply on every byte: a lookup among a million ids spends a
// fair part of its time hashing the key. Unseeded and never stored or
// compared across processes: tables may rebuild with another version of it.
// Every byte of the text and its length feed the result; both halves are
// well mixed (the id tables place entries by the high half). Reads only
// [data, data + size); byte order only changes the values, not the spread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace knotwarden::base {

namespace word_hash_detail {

inline constexpr std::uint64_t kK0 = 0xa0761d6478bd642fULL;
inline constexpr std::uint64_t kK1 = 0xe7037ed1a0b428dbULL;

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t load32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Folds the 128-bit product: every input bit reaches both halves.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace word_hash_detail

// Inlined into its callers: most hash a short name or id, for which a call
// costs as much as the hashing.
[[gnu::always_inline]] inline std::uint64_t word_hash(std::string_view text) noexcept {
  using namespace word_hash_detail;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t seed = kK0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      // Two overlapping pairs of 4-byte reads cover every byte of 4..16.
      const std::size_t q = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + q);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - q);
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
      a = (byte(0) << 16) | (byte(n >> 1) << 8) | byte(n - 1);
    }
  } else {
    std::size_t left = n;
    while (left > 16) {
      seed = mix(load64(p) ^ kK1, load64(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    // The last 16 bytes, overlapping the words already mixed if need be.
    a = load64(p + left - 16);
    b = load64(p + left - 8);
  }
  return mix(kK1 ^ n, mix(a ^ kK1, b ^ seed));
}

}  // namespace knotwarden::base
