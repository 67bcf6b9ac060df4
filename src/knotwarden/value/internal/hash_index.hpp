// HashIndex: the open-addressing index behind the two insertion-ordered maps
// (PropertyMap, ValueMap). It maps a 64-bit key hash to a position in the
// map's entry vector; the entries keep the keys, values and full hashes, so
// the index holds positions only and can be rebuilt from the entries.
//
// Capacity follows the familiar Swiss-table rule (4 or 8 buckets for small
// tables, a 7/8 load factor above), because memory accounting counts the
// capacity a map has room for and those figures must stay stable.
//
// Owned by its map; single-threaded like the map.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace knotwarden::value::internal {

class HashIndex {
 public:
  HashIndex() noexcept = default;
  HashIndex(HashIndex&& o) noexcept
      : slots_(std::move(o.slots_)), buckets_(std::exchange(o.buckets_, 0)),
        shift_(std::exchange(o.shift_, 64)), items_(std::exchange(o.items_, 0)) {}
  HashIndex& operator=(HashIndex&& o) noexcept {
    slots_ = std::move(o.slots_);
    buckets_ = std::exchange(o.buckets_, 0);
    shift_ = std::exchange(o.shift_, 64);
    items_ = std::exchange(o.items_, 0);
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
  std::size_t bucket_count() const noexcept { return buckets_; }

  // Drops every position and makes room for `cap` items.
  void reset(std::size_t cap) {
    const std::size_t b = buckets_for(cap);
    if (b != buckets_) {
      buckets_ = b;
      slots_ = b == 0 ? nullptr : std::make_unique<Slot[]>(b);
      shift_ = b == 0 ? 64 : 64 - std::countr_zero(b);
    }
    for (std::size_t i = 0; i < buckets_; ++i) slots_[i] = Slot{};
    items_ = 0;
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

  // Adds a position; the caller has made room (size() < capacity()).
  void insert(std::uint64_t h, std::uint32_t pos) noexcept {
    std::size_t i = home(h);
    while (slots_[i].pos != kEmpty) i = (i + 1) & (buckets_ - 1);
    slots_[i] = Slot{pos, static_cast<std::uint32_t>(h)};
    ++items_;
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

  // FNV-1a's low bits depend only on the low bits of each byte, so the home
  // bucket is taken from the high bits of a multiplicative mix.
  std::size_t home(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t buckets_ = 0;
  int shift_ = 64;
  std::size_t items_ = 0;
};

}  // namespace knotwarden::value::internal
