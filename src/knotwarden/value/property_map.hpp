// PropertyMap: the insertion-ordered map from ShortString key to Value behind
// objects, detached vertex and edge records and the stored properties of
// graph elements. Relies on Value and the unseeded FNV-1a hasher.
//
// Keys are unique. Inserting a present key replaces its value in place (its
// position is kept and the old value handed back); a new key goes to the end.
// The index hashes a key with FNV-1a over its bytes and a 0xFF byte, the same
// in every run. Each entry is 64 bytes (key, value, hash); memory accounting
// counts 64 bytes for each entry the map has room for.
//
// Removing a key moves the shorter side of the map by one place: the entries
// after it up, or the entries before it down into a gap at the front of the
// entry vector (head_ vacant places), so removing the keys from the front one
// by one, and putting them back at the front as a rollback does, costs one
// step per key. The gap is given back when the vector would otherwise grow.
//
// Plain owned data; not synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/value/internal/hash_index.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

class PropertyMap {
 public:
  class Entry {
   public:
    Entry(ShortString key, Value value, std::uint64_t hash) noexcept
        : key_(std::move(key)), value_(std::move(value)), hash_(hash) {}
    const ShortString& key() const noexcept { return key_; }
    const Value& value() const noexcept { return value_; }
    Value& value() noexcept { return value_; }
    std::uint64_t hash() const noexcept { return hash_; }

   private:
    friend class PropertyMap;
    ShortString key_;
    Value value_;
    std::uint64_t hash_;
  };
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  // The index hash of a key.
  static std::uint64_t key_hash(std::string_view key) noexcept { return base::fnv1a_str(key); }

  PropertyMap() noexcept = default;
  // Room for n entries in both the entry storage and the index; 0 allocates nothing.
  explicit PropertyMap(std::size_t n);
  PropertyMap(const PropertyMap& other);
  PropertyMap(PropertyMap&& other) noexcept
      : entries_(std::move(other.entries_)), index_(std::move(other.index_)),
        head_(std::exchange(other.head_, 0)) {
    other.entries_.clear();
  }
  PropertyMap& operator=(const PropertyMap& other);
  PropertyMap& operator=(PropertyMap&& other) noexcept {
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    head_ = std::exchange(other.head_, 0);
    other.entries_.clear();
    return *this;
  }
  ~PropertyMap() = default;

  std::size_t size() const noexcept { return entries_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }
  // Entries the map has room for: the smaller of its entry storage's and its
  // index's capacity.
  std::size_t capacity() const noexcept {
    return std::min(entries_.capacity(), index_.capacity());
  }
  void reserve(std::size_t additional);

  const Value* find(std::string_view key) const noexcept {
    const auto pos = slot_of(key);
    return pos ? &entries_[*pos].value_ : nullptr;
  }
  Value* find(std::string_view key) noexcept {
    const auto pos = slot_of(key);
    return pos ? &entries_[*pos].value_ : nullptr;
  }
  bool contains(std::string_view key) const noexcept { return slot_of(key).has_value(); }
  std::optional<std::size_t> index_of(std::string_view key) const noexcept {
    const auto pos = slot_of(key);
    if (!pos) return std::nullopt;
    return *pos - head_;
  }

  // Inserts or replaces in place; gives the replaced value, or none.
  std::optional<Value> insert(ShortString key, Value value);
  // The value under the key, inserting Null at the end when absent; the flag
  // tells whether it was inserted.
  std::pair<Value*, bool> find_or_insert(ShortString key);
  // Removes the key keeping the order of the others; costs in proportion to
  // the entries before or after it, whichever are fewer, which move one place.
  std::optional<Value> erase(std::string_view key);
  // Inserts a key that is not present at `position` (at the end when beyond
  // it); the entries from there move down one place, at a cost in proportion
  // to their number, or, when the front has vacant places left by removals
  // and the position is in the first half, the entries before it move up.
  void insert_at(std::size_t position, ShortString key, Value value);
  void clear() noexcept;

  const Entry& entry_at(std::size_t i) const noexcept { return entries_[head_ + i]; }
  Entry& entry_at(std::size_t i) noexcept { return entries_[head_ + i]; }
  const_iterator begin() const noexcept { return entries_.begin() + head_; }
  const_iterator end() const noexcept { return entries_.end(); }
  iterator begin() noexcept { return entries_.begin() + head_; }
  iterator end() noexcept { return entries_.end(); }

 private:
  // The place of a key in entries_, the front gap counted.
  std::optional<std::uint32_t> slot_of(std::string_view key) const noexcept {
    const std::uint64_t h = key_hash(key);
    return index_.find(h, [&](std::uint32_t p) {
      return entries_[p].hash_ == h && entries_[p].key_.view() == key;
    });
  }
  void grow_for_one();
  // Moves the entries to the front of the vector (head_ becomes 0).
  void drop_front_gap();

  // The index holds positions in entries_, the gap included.
  std::vector<Entry> entries_;
  [[no_unique_address]] internal::HashIndex index_;
  std::uint32_t head_ = 0;  // vacant places at the front of entries_
};

static_assert(sizeof(PropertyMap::Entry) == 64, "memory accounting counts 64 bytes per entry");
// The front gap's count sits in the index's tail padding: element records hold
// a map each, so the map stays seven words.
static_assert(sizeof(PropertyMap) == 56, "a property map is seven words");

}  // namespace knotwarden::value
