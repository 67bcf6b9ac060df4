// HashSlots: the probe table behind the graph's insertion-ordered indexes.
// The entries themselves live in a dense vector owned by the index; this
// table maps a 64-bit hash to an entry position. Linear probing with
// backward-shift deletion (no tombstones), so that removals, which the graph
// does constantly, never degrade lookups. Not thread-safe; owned by its index.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace knotwarden::graph::internal {

class HashSlots {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Finds the position of an entry with this hash for which eq(position)
  // holds, or kNone.
  template <typename Eq>
  std::uint32_t find(std::uint64_t hash, Eq&& eq) const {
    if (slots_.empty()) return kNone;
    const std::uint64_t tag = tag_of(hash);
    std::size_t i = home(hash);
    for (;;) {
      const std::uint64_t s = slots_[i];
      if (s == kEmpty) return kNone;
      if ((s & kTagMask) == tag) {
        const auto pos = static_cast<std::uint32_t>(s);
        if (eq(pos)) return pos;
      }
      i = (i + 1) & mask_;
    }
  }

  // Adds the entry at `pos`, which the caller has already appended: `count`
  // is the number of entries including it; `hash_of(p)` gives the hash of
  // any entry (for rehashing when the table grows).
  template <typename HashOf>
  void insert(std::uint64_t hash, std::uint32_t pos, std::size_t count, HashOf&& hash_of) {
    if (slots_.empty() || count * 8 > slots_.size() * 7) {
      grow(count, hash_of);
      return;
    }
    place(hash, pos);
  }

  // Removes the slot holding `pos`.
  void erase(std::uint64_t hash, std::uint32_t pos) {
    std::size_t i = locate(hash, pos);
    if (i == kNoSlot) return;
    // Backward-shift: pull later members of the probe run into the hole.
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & mask_;
      const std::uint64_t s = slots_[j];
      if (s == kEmpty) break;
      const std::size_t h = home_of_tag(s);
      // Move s into the hole when its home is not cyclically in (i, j].
      const bool in_range = (i <= j) ? (h > i && h <= j) : (h > i || h <= j);
      if (!in_range) {
        slots_[i] = s;
        i = j;
      }
    }
    slots_[i] = kEmpty;
  }

  // The entry that was at `from` is now at `to` (swap-remove of the owner).
  void repoint(std::uint64_t hash, std::uint32_t from, std::uint32_t to) {
    const std::size_t i = locate(hash, from);
    if (i != kNoSlot) slots_[i] = (slots_[i] & kTagMask) | to;
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    mask_ = 0;
    shift_ = 64;
  }

  template <typename HashOf>
  void rebuild(std::size_t count, HashOf&& hash_of) {
    clear();
    if (count > 0) grow(count, hash_of);
  }

  std::size_t capacity() const { return slots_.size(); }
  std::size_t bytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kTagMask = 0xFFFFFFFF00000000ull;
  static constexpr std::size_t kNoSlot = ~std::size_t{0};

  // Only the high half of the hash is stored (as a tag beside the position),
  // so the home slot is derived from that half alone: Fibonacci hashing
  // spreads it over the table whatever its size.
  static std::uint64_t tag_of(std::uint64_t hash) { return hash & kTagMask; }
  std::size_t home(std::uint64_t hash) const { return home_of_tag(hash); }
  std::size_t home_of_tag(std::uint64_t slot) const {
    return static_cast<std::size_t>(((slot >> 32) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::size_t locate(std::uint64_t hash, std::uint32_t pos) const {
    if (slots_.empty()) return kNoSlot;
    const std::uint64_t want = tag_of(hash) | pos;
    std::size_t i = home(hash);
    for (;;) {
      const std::uint64_t s = slots_[i];
      if (s == kEmpty) return kNoSlot;
      if (s == want) return i;
      i = (i + 1) & mask_;
    }
  }

  void place(std::uint64_t hash, std::uint32_t pos) {
    std::size_t i = home(hash);
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = tag_of(hash) | pos;
  }

  template <typename HashOf>
  void grow(std::size_t count, HashOf&& hash_of) {
    const std::size_t want = std::bit_ceil(std::max<std::size_t>(8, count * 2));
    slots_.assign(want, kEmpty);
    mask_ = want - 1;
    shift_ = 64 - std::countr_zero(want);
    for (std::size_t p = 0; p < count; ++p) {
      place(hash_of(static_cast<std::uint32_t>(p)), static_cast<std::uint32_t>(p));
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace knotwarden::graph::internal
