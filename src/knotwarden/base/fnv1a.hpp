// Unseeded 64-bit FNV-1a, the one hash of the value model: property-map keys,
// value maps, values, traverser values, group keys and bulking identities all
// hash through it, so a hash is the same in every run and on every machine.
// Numbers are fed as little-endian bytes and a string as its UTF-8 bytes
// followed by 0xFF, which keeps ("ab","c") and ("a","bc") apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace knotwarden::base {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Incremental hasher; cheap to copy, holds no resources.
class Fnv1a {
 public:
  constexpr Fnv1a() = default;
  constexpr explicit Fnv1a(std::uint64_t state) : state_(state) {}

  constexpr void byte(std::uint8_t b) {
    state_ ^= b;
    state_ *= kFnvPrime;
  }
  constexpr void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) byte(p[i]);
  }
  // Little-endian, whatever the host order.
  constexpr void u8(std::uint8_t v) { byte(v); }
  constexpr void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  constexpr void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  constexpr void u128(unsigned __int128 v) {
    u64(static_cast<std::uint64_t>(v));
    u64(static_cast<std::uint64_t>(v >> 64));
  }
  // A string's bytes and the 0xFF terminator.
  constexpr void str(std::string_view s) {
    for (char c : s) byte(static_cast<std::uint8_t>(c));
    byte(0xFF);
  }

  constexpr std::uint64_t finish() const { return state_; }

 private:
  std::uint64_t state_ = kFnvOffsetBasis;
};

// Hash of one string key, as used by the property-map index.
constexpr std::uint64_t fnv1a_str(std::string_view s) {
  Fnv1a h;
  h.str(s);
  return h.finish();
}

}  // namespace knotwarden::base
