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
  PropertyMap(PropertyMap&&) noexcept = default;
  PropertyMap& operator=(const PropertyMap& other);
  PropertyMap& operator=(PropertyMap&&) noexcept = default;
  ~PropertyMap() = default;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // Entries the map has room for: the smaller of its entry storage's and its
  // index's capacity.
  std::size_t capacity() const noexcept {
    return std::min(entries_.capacity(), index_.capacity());
  }
  void reserve(std::size_t additional);

  const Value* find(std::string_view key) const noexcept {
    const auto pos = index_of(key);
    return pos ? &entries_[*pos].value_ : nullptr;
  }
  Value* find(std::string_view key) noexcept {
    const auto pos = index_of(key);
    return pos ? &entries_[*pos].value_ : nullptr;
  }
  bool contains(std::string_view key) const noexcept { return index_of(key).has_value(); }
  std::optional<std::size_t> index_of(std::string_view key) const noexcept {
    const std::uint64_t h = key_hash(key);
    const auto pos = index_.find(h, [&](std::uint32_t p) {
      return entries_[p].hash_ == h && entries_[p].key_.view() == key;
    });
    if (!pos) return std::nullopt;
    return *pos;
  }

  // Inserts or replaces in place; gives the replaced value, or none.
  std::optional<Value> insert(ShortString key, Value value);
  // The value under the key, inserting Null at the end when absent; the flag
  // tells whether it was inserted.
  std::pair<Value*, bool> find_or_insert(ShortString key);
  // Removes the key keeping the order of the others; costs in proportion to
  // the entries after it, which move up one place.
  std::optional<Value> erase(std::string_view key);
  // Inserts a key that is not present at `position` (at the end when beyond
  // it); the entries from there move down one place, at a cost in proportion
  // to their number.
  void insert_at(std::size_t position, ShortString key, Value value);
  void clear() noexcept;

  const Entry& entry_at(std::size_t i) const noexcept { return entries_[i]; }
  Entry& entry_at(std::size_t i) noexcept { return entries_[i]; }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }

 private:
  void grow_for_one();

  std::vector<Entry> entries_;
  internal::HashIndex index_;
};

static_assert(sizeof(PropertyMap::Entry) == 64, "memory accounting counts 64 bytes per entry");

}  // namespace knotwarden::value
