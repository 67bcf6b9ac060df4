// ElementRef: how a vertex or an edge is addressed inside a TraversalGraph:
// its slot in the vertex or edge table and the stamp the slot carried when
// the element was inserted. Whether it names a vertex or an edge is known
// from context. Two 32-bit words, trivially copyable, so traverser values
// that hold one stay small. Relies on nothing but the standard library.
#pragma once

#include <cstdint>

namespace knotwarden::graph {

// Marks "no slot" in every slot link of the tables (free lists, edge lists).
inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

struct ElementRef {
  std::uint32_t slot = 0;
  // Never 0 for a real element, so an optional reference needs no flag.
  std::uint32_t stamp = 0;

  friend constexpr bool operator==(ElementRef, ElementRef) = default;
  constexpr bool is_null() const { return stamp == 0; }
};

// FNV-1a over the slot's four bytes then the stamp's, least significant
// byte first: the hash of the label indexes.
constexpr std::uint64_t hash_element_ref(ElementRef r) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 4; ++i) {
    h ^= (r.slot >> (8 * i)) & 0xFF;
    h *= 0x100000001b3ULL;
  }
  for (int i = 0; i < 4; ++i) {
    h ^= (r.stamp >> (8 * i)) & 0xFF;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The stamp that follows `stamp` when its slot is vacated: 0xFFFFFFFF wraps
// to 1, never to 0.
constexpr std::uint32_t next_stamp(std::uint32_t stamp) {
  return stamp == 0xFFFFFFFFu ? 1u : stamp + 1u;
}

}  // namespace knotwarden::graph
