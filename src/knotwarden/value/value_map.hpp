// ValueMap: the insertion-ordered map from Value key to Value, the payload of
// a Map value (a map with at least one key that is not a string). Keys are
// unique under value_eq and indexed by the fresh FNV-1a hash of hash_value;
// both live in value_compare.hpp / value_hash.hpp, which the .cpp relies on.
//
// Inserting a present key replaces its value in place and hands back the old
// one; a new key goes to the end. Iteration follows insertion order.
//
// Plain owned data; not synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/value/internal/hash_index.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

class ValueMap {
 public:
  class Entry {
   public:
    Entry(Value key, Value value, std::uint64_t hash) noexcept
        : key_(std::move(key)), value_(std::move(value)), hash_(hash) {}
    const Value& key() const noexcept { return key_; }
    const Value& value() const noexcept { return value_; }
    Value& value() noexcept { return value_; }
    std::uint64_t hash() const noexcept { return hash_; }

   private:
    friend class ValueMap;
    Value key_;
    Value value_;
    std::uint64_t hash_;
  };
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  // The index hash of a key: the fresh FNV-1a hash of hash_value.
  static std::uint64_t key_hash(const Value& key) noexcept;

  ValueMap() noexcept = default;
  // Room for n entries; 0 allocates nothing.
  explicit ValueMap(std::size_t n);
  ValueMap(const ValueMap& other);
  ValueMap(ValueMap&&) noexcept = default;
  ValueMap& operator=(const ValueMap& other);
  ValueMap& operator=(ValueMap&&) noexcept = default;
  ~ValueMap() = default;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t capacity() const noexcept {
    return std::min(entries_.capacity(), index_.capacity());
  }
  void reserve(std::size_t additional);

  const Value* find(const Value& key) const noexcept;
  Value* find(const Value& key) noexcept {
    return const_cast<Value*>(std::as_const(*this).find(key));
  }
  bool contains(const Value& key) const noexcept { return index_of(key).has_value(); }
  std::optional<std::size_t> index_of(const Value& key) const noexcept;

  // Inserts or replaces in place; gives the replaced value, or none. A
  // replaced entry keeps its original key.
  std::optional<Value> insert(Value key, Value value);
  std::pair<Value*, bool> find_or_insert(Value key);
  // Removes the key keeping the order of the others (linear in the size).
  std::optional<Value> erase(const Value& key);
  void clear() noexcept;

  const Entry& entry_at(std::size_t i) const noexcept { return entries_[i]; }
  Entry& entry_at(std::size_t i) noexcept { return entries_[i]; }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }

  // Moves the entries out as (key, value) pairs, in order, leaving the map empty.
  std::vector<std::pair<Value, Value>> take_entries() &&;

 private:
  std::optional<std::size_t> index_of_hashed(const Value& key, std::uint64_t h) const noexcept;
  void grow_for_one();
  void rebuild_index();

  std::vector<Entry> entries_;
  internal::HashIndex index_;
};

}  // namespace knotwarden::value
