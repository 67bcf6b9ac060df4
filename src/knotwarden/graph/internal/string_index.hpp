// StringIndex<V>: an insertion-ordered map from a ShortString key to V, the
// shape of the graph's id indexes, label indexes and label-count maps. Keys
// hash with unseeded FNV-1a (bytes then 0xFF), so layouts are the same in
// every run. Removing a key moves the last entry into its place: that order
// is visible (id listings, label members) and must not change.
// Not thread-safe; owned by the TraversalGraph that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/graph/internal/hash_slots.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::graph::internal {

template <typename V>
class StringIndex {
 public:
  struct Entry {
    std::uint64_t hash;
    value::ShortString key;
    V value;
  };

  V* find(std::string_view key) { return find_with_hash(key, base::fnv1a_str(key)); }
  const V* find(std::string_view key) const {
    return const_cast<StringIndex*>(this)->find_with_hash(key, base::fnv1a_str(key));
  }

  V* find_with_hash(std::string_view key, std::uint64_t hash) {
    if (entries_.empty()) return nullptr;
    const std::uint32_t pos = slots_.find(hash, [&](std::uint32_t p) {
      return entries_[p].hash == hash && entries_[p].key.view() == key;
    });
    return pos == HashSlots::kNone ? nullptr : &entries_[pos].value;
  }

  // The value under `key`, appended with `make()` when absent; `inserted`
  // tells which happened.
  template <typename Make>
  V& find_or_insert(std::string_view key, Make&& make, bool* inserted = nullptr) {
    const std::uint64_t hash = base::fnv1a_str(key);
    if (V* v = find_with_hash(key, hash)) {
      if (inserted) *inserted = false;
      return *v;
    }
    entries_.push_back(Entry{hash, value::ShortString(key), make()});
    const auto pos = static_cast<std::uint32_t>(entries_.size() - 1);
    try {
      slots_.insert(hash, pos, entries_.size());
    } catch (...) {
      // The table could not grow: the entry goes again, found by nothing.
      entries_.pop_back();
      throw;
    }
    if (inserted) *inserted = true;
    return entries_.back().value;
  }

  // Removes `key`; the last entry takes its position. Answers whether it was there.
  bool erase(std::string_view key) {
    if (entries_.empty()) return false;
    const std::uint64_t hash = base::fnv1a_str(key);
    const std::uint32_t pos = slots_.find(hash, [&](std::uint32_t p) {
      return entries_[p].hash == hash && entries_[p].key.view() == key;
    });
    if (pos == HashSlots::kNone) return false;
    erase_at(pos);
    return true;
  }

  void erase_at(std::uint32_t pos) {
    const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
    slots_.erase(entries_[pos].hash, pos);
    if (pos != last) {
      slots_.repoint(entries_[last].hash, last, pos);
      entries_[pos] = std::move(entries_[last]);
    }
    entries_.pop_back();
    if (entries_.empty()) slots_.clear();
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

  // Room for entries before the entry list or the table must grow.
  std::size_t allowance() const {
    const std::size_t table = slots_.capacity() * 7 / 8;
    return entries_.capacity() < table ? entries_.capacity() : table;
  }

  void reserve(std::size_t n) { entries_.reserve(n); }
  void shrink_to_fit() {
    entries_.shrink_to_fit();
    slots_.shrink(entries_.size());
  }
  void clear() {
    entries_.clear();
    slots_.clear();
  }

 private:
  std::vector<Entry> entries_;
  HashSlots slots_;
};

}  // namespace knotwarden::graph::internal
