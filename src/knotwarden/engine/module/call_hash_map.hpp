// CallHashMap<V>: a map by precomputed 64-bit call hash (the module's
// functions, its index and its "any value" masks). Registration fills a
// few hundred of these per worker thread and every call looks them up, so
// the entries sit in one vector in the order they were first stored and an
// open-addressing index (base/hash_index.hpp) finds their positions: no
// allocation per entry, one walk of one vector to copy or destroy them.
//
// Reads like the std::unordered_map it replaces (find, at, operator[],
// insert_or_assign, iteration over key/value pairs), with two differences:
// iteration follows the order keys were first stored in, and storing a new
// key may move every entry (no reference or iterator survives it). There
// is no erase: a module only grows until it is shared.
//
// Plain value type: one owner, no internal synchronisation, like a module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "knotwarden/base/hash_index.hpp"

namespace knotwarden::engine {

template <class V>
class CallHashMap {
 public:
  using key_type = std::uint64_t;
  using mapped_type = V;
  using value_type = std::pair<const std::uint64_t, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  CallHashMap() = default;
  CallHashMap(const CallHashMap& o) : entries_(o.entries_) { index_.copy_from(o.index_); }
  CallHashMap(CallHashMap&& o) noexcept = default;
  CallHashMap& operator=(const CallHashMap& o) {
    if (this != &o) {
      CallHashMap copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  CallHashMap& operator=(CallHashMap&& o) noexcept {
    // The entries' keys are const, so the vector is taken whole, never
    // assigned element by element.
    if (this != &o) {
      std::vector<value_type>().swap(entries_);
      entries_.swap(o.entries_);
      index_ = std::move(o.index_);
    }
    return *this;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  // Makes room for `n` entries in all, so that storing them moves nothing.
  // Room grows at least twofold, so that registrars that each reserve what
  // they add move the entries a bounded number of times in all.
  void reserve(std::size_t n) {
    if (n <= entries_.capacity() && fits(n)) return;
    entries_.reserve(std::max(n, entries_.capacity() * 2));
    if (!fits(n)) rebuild_index(std::max(n, entries_.size() * 2));
  }

  void clear() noexcept {
    std::vector<value_type>().swap(entries_);
    index_ = base::HashIndex();
  }

  iterator find(std::uint64_t key) noexcept {
    const std::optional<std::uint32_t> at = position(key);
    return at ? entries_.begin() + *at : entries_.end();
  }
  const_iterator find(std::uint64_t key) const noexcept {
    const std::optional<std::uint32_t> at = position(key);
    return at ? entries_.begin() + *at : entries_.end();
  }
  bool contains(std::uint64_t key) const noexcept { return position(key).has_value(); }
  // The value under `key`, or null.
  const V* get(std::uint64_t key) const noexcept {
    const std::optional<std::uint32_t> at = position(key);
    return at ? &entries_[*at].second : nullptr;
  }

  V& at(std::uint64_t key) {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("CallHashMap::at");
    return it->second;
  }
  const V& at(std::uint64_t key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("CallHashMap::at");
    return it->second;
  }

  // The value under `key`, stored value-initialised when there is none.
  V& operator[](std::uint64_t key) {
    if (const std::optional<std::uint32_t> at = position(key)) return entries_[*at].second;
    return append(key, V())->second;
  }

  // Stores `value` under `key`, replacing the value there in its place.
  template <class T>
  std::pair<iterator, bool> insert_or_assign(std::uint64_t key, T&& value) {
    if (const std::optional<std::uint32_t> at = position(key)) {
      entries_[*at].second = std::forward<T>(value);
      return {entries_.begin() + *at, false};
    }
    return {append(key, std::forward<T>(value)), true};
  }

 private:
  // The index keeps at least half its buckets empty: a call's first probe
  // is usually a miss (the untyped key before the typed one), and a miss
  // ends at the first empty bucket.
  bool fits(std::size_t n) const noexcept { return n * 2 <= index_.capacity(); }

  void rebuild_index(std::size_t n) {
    index_.reset(n * 2);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      index_.insert(entries_[i].first, static_cast<std::uint32_t>(i));
    }
  }

  std::optional<std::uint32_t> position(std::uint64_t key) const noexcept {
    return index_.find(key, [&](std::uint32_t at) { return entries_[at].first == key; });
  }

  template <class T>
  iterator append(std::uint64_t key, T&& value) {
    if (!fits(entries_.size() + 1)) rebuild_index(entries_.empty() ? 4 : entries_.size() * 2);
    entries_.emplace_back(key, std::forward<T>(value));
    index_.insert(key, static_cast<std::uint32_t>(entries_.size() - 1));
    return entries_.end() - 1;
  }

  std::vector<value_type> entries_;
  base::HashIndex index_;
};

}  // namespace knotwarden::engine
