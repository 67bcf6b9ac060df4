// Type identity words: one 64-bit word per concrete type a script value can
// hold, compared for equality only. Call resolution mixes them into native
// function hashes, the built-in operators choose by them, and a custom value
// answers with the word of the type it holds. Words are fixed per build:
// they derive from the types' internal names, which are unique per type.
#pragma once

#include <cstdint>
#include <string_view>

namespace knotwarden::engine {

using TypeWord = std::uint64_t;

// FNV-1a of the internal type name; only used to spread the words apart.
constexpr TypeWord type_word_from_name(std::string_view internal_name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : internal_name) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace knotwarden::engine
