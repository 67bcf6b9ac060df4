// HashIndex: the open-addressing index behind the insertion-ordered maps
// (the value area's PropertyMap and ValueMap, the engine's tables of
// functions by call hash). It maps a 64-bit key hash to a position in the
// map's entry vector; the entries keep the keys and values (and their full
// hashes, or the keys they are computed from), so the index holds positions
// and a tag only and can be rebuilt from the entries.
//
// Capacity follows the familiar Swiss-table rule (4 or 8 buckets for small
// tables, a 7/8 load factor above), because memory accounting counts the
// capacity a map has room for and those figures must stay stable. A map
// that wants shorter probes asks for more room than it fills.
//
// Owned by its map; single-threaded like the map. Relies on the standard
// library and base/prefetch.hpp only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "knotwarden/base/prefetch.hpp"

namespace knotwarden::base {

class HashIndex {
 public:
  HashIndex() noexcept = default;
  HashIndex(HashIndex&& o) noexcept
      : slots_(std::move(o.slots_)), buckets_(std::exchange(o.buckets_, 0)),
        items_(std::exchange(o.items_, 0)), shift_(std::exchange(o.shift_, 64)) {}
  HashIndex& operator=(HashIndex&& o) noexcept {
    slots_ = std::move(o.slots_);
    buckets_ = std::exchange(o.buckets_, 0);
    items_ = std::exchange(o.items_, 0);
    shift_ = std::exchange(o.shift_, 64);
    return *this;
  }

  // Buckets for room of `cap` items; 0 for 0.
  static std::size_t buckets_for(std::size_t cap) noexcept {
    if (cap == 0) return 0;
    if (cap < 8) return cap < 4 ? 4 : 8;
    return std::bit_ceil(cap * 8 / 7);
  }
  static std::size_t capacity_of(std::size_t buckets) noexcept {
    if (buckets == 0) return 0;
    return buckets <= 8 ? buckets - 1 : buckets / 8 * 7;
  }

  std::size_t capacity() const noexcept { return capacity_of(buckets_); }
  std::size_t size() const noexcept { return items_; }

  // Drops every position and makes room for `cap` items.
  void reset(std::size_t cap) {
    const std::size_t b = buckets_for(cap);
    items_ = 0;
    if (b != buckets_) {
      // New slots are made empty; only a table kept is emptied.
      buckets_ = b;
      slots_ = b == 0 ? nullptr : std::make_unique<Slot[]>(b);
      shift_ = b == 0 ? 64 : 64 - std::countr_zero(b);
      return;
    }
    for (std::size_t i = 0; i < buckets_; ++i) slots_[i] = Slot{};
  }

  // Position of the entry whose hash is `h` and for which `eq(pos)` holds.
  template <typename Eq>
  std::optional<std::uint32_t> find(std::uint64_t h, Eq&& eq) const {
    if (items_ == 0) return std::nullopt;
    const std::uint32_t tag = static_cast<std::uint32_t>(h);
    for (std::size_t i = home(h);; i = (i + 1) & (buckets_ - 1)) {
      const Slot& s = slots_[i];
      if (s.pos == kEmpty) return std::nullopt;
      if (s.tag == tag && eq(s.pos)) return s.pos;
    }
  }

  // Asks for the home bucket of `h` to be brought into the cache, for a
  // caller that will look `h` up a little later: a table of many names is
  // bigger than the cache, and each first look-up of a name would wait.
  // A bare __builtin_prefetch here was dropped by GCC 12 wherever this was
  // not inlined first (see prefetch_for_read): the parser asked for nothing.
  void prefetch(std::uint64_t h) const noexcept {
    if (buckets_ != 0) prefetch_for_read(&slots_[home(h)]);
  }

  // Adds a position; the caller has made room (size() < capacity()).
  void insert(std::uint64_t h, std::uint32_t pos) noexcept {
    std::size_t i = home(h);
    while (slots_[i].pos != kEmpty) i = (i + 1) & (buckets_ - 1);
    slots_[i] = Slot{pos, static_cast<std::uint32_t>(h)};
    ++items_;
  }

  // Removes the position `pos` of the entry hashed `h`; `hash_of(p)` gives
  // the hash of the entry at any indexed position. Backward-shift deletion,
  // so no tombstone is left to lengthen later probes.
  template <typename HashOf>
  void erase(std::uint64_t h, std::uint32_t pos, HashOf&& hash_of) noexcept {
    std::size_t i = bucket_of(h, pos);
    for (std::size_t j = (i + 1) & (buckets_ - 1); slots_[j].pos != kEmpty;
         j = (j + 1) & (buckets_ - 1)) {
      const std::size_t k = home(hash_of(slots_[j].pos));
      // Slot j may fill the hole at i unless its home lies cyclically in (i, j].
      const bool home_between = i <= j ? (k > i && k <= j) : (k > i || k <= j);
      if (!home_between) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --items_;
  }

  // Moves every indexed position in [from, to) by one, up or down, as an
  // insertion or removal at `from` shifts the entries after it. Touches only
  // those positions when they are few; sweeps the table when they are many.
  template <typename HashOf>
  void shift_positions(std::uint32_t from, std::uint32_t to, bool up, HashOf&& hash_of) noexcept {
    if (from >= to) return;
    if (std::size_t{to - from} * 4 >= buckets_) {
      for (std::size_t i = 0; i < buckets_; ++i) {
        Slot& s = slots_[i];
        if (s.pos != kEmpty && s.pos >= from && s.pos < to) s.pos = up ? s.pos + 1 : s.pos - 1;
      }
      return;
    }
    // One at a time, in the order that never leaves two slots holding the
    // same position.
    if (up) {
      for (std::uint32_t p = to; p-- > from;) slots_[bucket_of(hash_of(p), p)].pos = p + 1;
    } else {
      for (std::uint32_t p = from; p < to; ++p) slots_[bucket_of(hash_of(p), p)].pos = p - 1;
    }
  }

  // Moves every indexed position down by `k`, after the first `k` entries
  // were dropped from the front of the entry vector. One sweep of the table.
  void lower_positions(std::uint32_t k) noexcept {
    for (std::size_t i = 0; i < buckets_; ++i) {
      if (slots_[i].pos != kEmpty) slots_[i].pos -= k;
    }
  }

  void copy_from(const HashIndex& o) {
    if (o.buckets_ != buckets_) {
      buckets_ = o.buckets_;
      slots_ = buckets_ == 0 ? nullptr : std::make_unique<Slot[]>(buckets_);
      shift_ = o.shift_;
    }
    for (std::size_t i = 0; i < buckets_; ++i) slots_[i] = o.slots_[i];
    items_ = o.items_;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint32_t pos = kEmpty;
    std::uint32_t tag = 0;  // low half of the hash, to skip most entry reads
  };

  // The bucket holding `pos`; the position must be indexed.
  std::size_t bucket_of(std::uint64_t h, std::uint32_t pos) const noexcept {
    std::size_t i = home(h);
    while (slots_[i].pos != pos) i = (i + 1) & (buckets_ - 1);
    return i;
  }

  // FNV-1a's low bits depend only on the low bits of each byte, so the home
  // bucket is taken from the high bits of a multiplicative mix (which also
  // serves hashes of any other make).
  std::size_t home(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  // shift_ last: its map may keep a 32-bit field in the padding after it.
  std::unique_ptr<Slot[]> slots_;
  std::size_t buckets_ = 0;
  std::size_t items_ = 0;
  int shift_ = 64;
};

}  // namespace knotwarden::base
