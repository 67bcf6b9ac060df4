// PropertyMap: the insertion-ordered map from ShortString key to Value behind
// objects, detached vertex and edge records and the stored properties of
// graph elements. Relies on Value and the unseeded FNV-1a hasher.
//
// Keys are unique. Inserting a present key replaces its value in place (its
// position is kept and the old value handed back); a new key goes to the end.
// Each entry is 56 bytes (key, value); memory accounting counts 64 bytes for
// each entry the map has room for, its share of the block's header and of
// the heap's own overhead.
//
// Storage. The map is one pointer to a block allocated for it. Most maps are
// small (an edge with a weight, a vertex with a name and an age), and a graph
// holds one per element, so their layout decides much of a graph's size:
//
// - room for one entry: the block is that entry alone, with no header. The
//   pointer's low bits say so (kSingleTag) and whether the entry is
//   constructed (kVacantTag): 56 bytes, one 64-byte heap block, where a
//   header would push it into the next size class.
// - room for 2 to kLinearMax entries: a header (the entries in use and the
//   room) followed by the entries in order. Lookups compare the keys one
//   after another, which is also quicker than hashing for so few, and growth
//   goes 1, 2, 4, 8 so that one property costs one entry.
// - more: the map is indexed. Its block then starts with an open-addressing
//   index over the entry positions (the index hashes a key with FNV-1a over
//   its bytes and a 0xFF byte, the same in every run) and the count of vacant
//   places at its front, and room follows the index's capacity (14, 28, ...).
//   The entries keep no hash: the index keeps part of each, and moving
//   entries recomputes theirs from the key, a few nanoseconds per short key.
//   It stays indexed until it is destroyed.
//
// An empty map owns no block.
//
// A borrowed map (borrowing()) reads one entry that something else owns, so
// that a record kept in a denser form can be read as a map without a heap
// block per read; it is only ever read, and copies of it own their entry.
//
// Removing a key from an indexed map moves the shorter side of the map by one
// place: the entries after it up, or the entries before it down into a gap at
// the front (head vacant places), so removing the keys from the front one by
// one, and putting them back at the front as a rollback does, costs one step
// per key. The gap is given back when the block would otherwise grow. A small
// map simply moves the entries after the key.
//
// Plain owned data; not synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/value/internal/hash_index.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

class PropertyMap {
 public:
  class Entry {
   public:
    Entry(ShortString key, Value value) noexcept : key_(std::move(key)), value_(std::move(value)) {}
    const ShortString& key() const noexcept { return key_; }
    const Value& value() const noexcept { return value_; }
    Value& value() noexcept { return value_; }
    std::uint64_t hash() const noexcept { return key_hash(key_.view()); }

   private:
    friend class PropertyMap;
    ShortString key_;
    Value value_;
  };
  using const_iterator = const Entry*;
  using iterator = Entry*;

  // The most entries of room a map keeps without an index.
  static constexpr std::size_t kLinearMax = 8;

  // The index hash of a key.
  static std::uint64_t key_hash(std::string_view key) noexcept { return base::fnv1a_str(key); }

  PropertyMap() noexcept = default;
  // A read-only map of the one entry `entry`, which must outlive it; only
  // its const members may be used.
  static PropertyMap borrowing(const Entry& entry) noexcept {
    PropertyMap m;
    m.block_ = reinterpret_cast<std::uintptr_t>(&entry) | kSingleTag | kBorrowedTag;
    return m;
  }
  // Room for n entries; 0 allocates nothing.
  explicit PropertyMap(std::size_t n);
  PropertyMap(const PropertyMap& other);
  PropertyMap(PropertyMap&& other) noexcept : block_(std::exchange(other.block_, 0)) {}
  PropertyMap& operator=(const PropertyMap& other);
  PropertyMap& operator=(PropertyMap&& other) noexcept {
    if (this != &other) {
      if (block_ != 0) release();
      block_ = std::exchange(other.block_, 0);
    }
    return *this;
  }
  // Most maps a loader moves through hold nothing: those skip the call.
  ~PropertyMap() {
    if (block_ != 0) release();
  }

  std::size_t size() const noexcept { return block_ == 0 ? 0 : used_end() - head(); }
  bool empty() const noexcept { return size() == 0; }
  // Entries the map has room for: for an indexed map the smaller of its
  // block's and its index's room.
  std::size_t capacity() const noexcept {
    if (block_ == 0) return 0;
    if (!indexed()) return room();
    return std::min<std::size_t>(room(), index_part().index.capacity());
  }
  void reserve(std::size_t additional);

  const Value* find(std::string_view key) const noexcept {
    const std::uint32_t p = place_of(key);
    return p == kAbsent ? nullptr : &entries()[p].value_;
  }
  Value* find(std::string_view key) noexcept {
    const std::uint32_t p = place_of(key);
    return p == kAbsent ? nullptr : &entries()[p].value_;
  }
  bool contains(std::string_view key) const noexcept { return place_of(key) != kAbsent; }
  std::optional<std::size_t> index_of(std::string_view key) const noexcept {
    const std::uint32_t p = place_of(key);
    if (p == kAbsent) return std::nullopt;
    return p - head();
  }

  // Inserts or replaces in place; gives the replaced value, or none.
  std::optional<Value> insert(ShortString key, Value value);
  // The value under the key, inserting Null at the end when absent; the flag
  // tells whether it was inserted.
  std::pair<Value*, bool> find_or_insert(ShortString key);
  // Removes the key keeping the order of the others; costs in proportion to
  // the entries before or after it (before it only in an indexed map),
  // whichever are fewer, which move one place.
  std::optional<Value> erase(std::string_view key);
  // Inserts a key that is not present at `position` (at the end when beyond
  // it); the entries from there move down one place, at a cost in proportion
  // to their number, or, when an indexed map has vacant places at its front
  // left by removals and the position is in the first half, the entries
  // before it move up.
  void insert_at(std::size_t position, ShortString key, Value value);
  // Drops every entry and keeps the room.
  void clear() noexcept;

  const Entry& entry_at(std::size_t i) const noexcept { return entries()[head() + i]; }
  Entry& entry_at(std::size_t i) noexcept { return entries()[head() + i]; }
  const_iterator begin() const noexcept { return block_ == 0 ? nullptr : entries() + head(); }
  const_iterator end() const noexcept { return block_ == 0 ? nullptr : entries() + used_end(); }
  iterator begin() noexcept { return block_ == 0 ? nullptr : entries() + head(); }
  iterator end() noexcept { return block_ == 0 ? nullptr : entries() + used_end(); }

 private:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

  // The block: [IndexPart, indexed maps only] Header Entry[room], the map
  // pointing at the header; or, for room 1, the Entry alone, the map pointing
  // at it with kSingleTag set (and kVacantTag while it is not constructed).
  // Entries [0, end) are constructed; in an indexed map [0, head) are vacant
  // placeholders. Blocks come from operator new, aligned well beyond the
  // two tag bits.
  struct Header {
    std::uint32_t end = 0;
    std::uint32_t room = 0;
  };
  struct IndexPart {
    internal::HashIndex index;  // positions in the entries, the gap included
    std::uint32_t head = 0;     // vacant places at the front
  };

  static constexpr std::uintptr_t kSingleTag = 1;
  static constexpr std::uintptr_t kVacantTag = 2;
  static constexpr std::uintptr_t kBorrowedTag = 4;  // with kSingleTag: the entry is not ours
  static constexpr std::uintptr_t kTagBits = kSingleTag | kVacantTag | kBorrowedTag;

  // The members below need a block.
  bool single() const noexcept { return (block_ & kSingleTag) != 0; }
  Header* header() const noexcept { return reinterpret_cast<Header*>(block_); }
  std::uint32_t room() const noexcept { return single() ? 1 : header()->room; }
  // One past the last constructed entry.
  std::uint32_t used_end() const noexcept {
    if (single()) return (block_ & kVacantTag) != 0 ? 0 : 1;
    return header()->end;
  }
  void set_used_end(std::uint32_t end) noexcept {
    if (single()) {
      block_ = (block_ & ~kVacantTag) | (end == 0 ? kVacantTag : 0);
    } else {
      header()->end = end;
    }
  }
  bool indexed() const noexcept { return !single() && header()->room > kLinearMax; }
  std::uint32_t head() const noexcept {
    return block_ != 0 && indexed() ? index_part().head : 0;
  }
  Entry* entries() const noexcept {
    if (single()) return reinterpret_cast<Entry*>(block_ & ~kTagBits);
    return reinterpret_cast<Entry*>(header() + 1);
  }
  IndexPart& index_part() const noexcept {
    return *reinterpret_cast<IndexPart*>(reinterpret_cast<unsigned char*>(header()) -
                                         sizeof(IndexPart));
  }

  // The place of a key among the entries, the front gap counted, or kAbsent.
  std::uint32_t place_of(std::string_view key) const noexcept {
    if (block_ == 0) return kAbsent;
    if (indexed()) return indexed_place_of(key_hash(key), key);
    const Entry* e = entries();
    const std::uint32_t end = used_end();
    for (std::uint32_t i = 0; i < end; ++i) {
      if (e[i].key_.view() == key) return i;
    }
    return kAbsent;
  }
  std::uint32_t indexed_place_of(std::uint64_t h, std::string_view key) const noexcept;

  // Allocates a block with room for `room` entries (indexed above
  // kLinearMax, its index empty) and moves the live entries to its front;
  // the old block's index goes with them when both are indexed.
  void move_to_block(std::size_t room);
  void release() noexcept;
  // Makes room for one more entry at the end.
  void grow_for_one();
  // Indexed maps: room for `want` entries in the index and the block.
  void reserve_indexed(std::size_t want);
  void rebuild_index() noexcept;
  // Moves the entries to the front of the block (head becomes 0).
  void drop_front_gap() noexcept;
  // Constructs a new entry at `p`, moving the entries from there one place
  // down; the block has room.
  void emplace_at(std::uint32_t p, ShortString key, Value value) noexcept;
  // Removes the entry at `p`, moving the entries after it one place up.
  void remove_at(std::uint32_t p) noexcept;

  std::uintptr_t block_ = 0;  // the block's address and tag bits; 0 without one
};

// A one-entry block must fit the heap's 64-byte size class (56 usable bytes).
static_assert(sizeof(PropertyMap::Entry) == 56, "a one-entry map is one 64-byte heap block");
static_assert(alignof(PropertyMap::Entry) <= 8, "entries follow an 8-byte block header");
static_assert(alignof(PropertyMap::Entry) >= 8, "entries leave three tag bits in their address");
// Element records hold a map each: an empty one costs them one pointer.
static_assert(sizeof(PropertyMap) == sizeof(void*), "a property map is one pointer");

}  // namespace knotwarden::value
