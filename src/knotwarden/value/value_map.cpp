/*
 * Holds the entries in a vector in insertion order, beside an index that maps a key's hash to a
 * position in that vector. A lookup hashes the key, asks the index for a position and confirms it
 * against the stored entry. The two must change together: an append adds one position, an erase
 * rebuilds the index, and clearing or taking the entries resets it.
 */
#include "knotwarden/value/value_map.hpp"

#include "knotwarden/value/internal/ordered_entries.hpp"
#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_hash.hpp"

namespace knotwarden::value {

std::uint64_t ValueMap::key_hash(const Value& key) noexcept {
  base::Fnv1a h;
  hash_value(key, h);
  return h.finish();
}

ValueMap::ValueMap(std::size_t n) { internal::init_entries(n, entries_, index_); }

ValueMap::ValueMap(const ValueMap& other) {
  internal::copy_entries(other.entries_, other.index_, entries_, index_);
}

ValueMap& ValueMap::operator=(const ValueMap& other) {
  if (this != &other) {
    // The copy is finished before this map is touched, so a copy that throws leaves the old
    // entries in place.
    ValueMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void ValueMap::reserve(std::size_t additional) {
  internal::reserve_entries(additional, entries_, index_);
}

void ValueMap::grow_for_one() { internal::grow_entries_for_one(entries_, index_); }

void ValueMap::rebuild_index() { internal::rebuild_entry_index(entries_, index_); }

std::optional<std::size_t> ValueMap::index_of_hashed(const Value& key,
                                                     std::uint64_t h) const noexcept {
  // Different keys can share a hash, so value_eq decides; comparing the full hash first spares
  // most of those deeper comparisons.
  const auto pos = index_.find(h, [&](std::uint32_t p) {
    return entries_[p].hash_ == h && value_eq(entries_[p].key_, key);
  });
  if (!pos) return std::nullopt;
  return *pos;
}

std::optional<std::size_t> ValueMap::index_of(const Value& key) const noexcept {
  // An empty map answers without hashing the key, which may be a large nested value.
  if (entries_.empty()) return std::nullopt;
  return index_of_hashed(key, key_hash(key));
}

const Value* ValueMap::find(const Value& key) const noexcept {
  const auto pos = index_of(key);
  return pos ? &entries_[*pos].value_ : nullptr;
}

std::optional<Value> ValueMap::insert(Value key, Value value) {
  auto [slot, inserted] = find_or_insert(std::move(key));
  if (inserted) {
    *slot = std::move(value);
    return std::nullopt;
  }
  return std::exchange(*slot, std::move(value));
}

// The pointer leads into the entry vector, so a later insert or erase can invalidate it.
std::pair<Value*, bool> ValueMap::find_or_insert(Value key) {
  const std::uint64_t h = key_hash(key);
  if (const auto pos = index_of_hashed(key, h)) return {&entries_[*pos].value_, false};
  grow_for_one();
  // The position is the size before the append: the fourth entry gets 3.
  const auto at = static_cast<std::uint32_t>(entries_.size());
  entries_.emplace_back(std::move(key), Value(), h);
  index_.insert(h, at);
  return {&entries_.back().value_, true};
}

std::optional<Value> ValueMap::erase(const Value& key) {
  const auto pos = index_of(key);
  if (!pos) return std::nullopt;
  Value old = std::move(entries_[*pos].value_);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*pos));
  // Entries behind the gap have moved down by one: after erasing position 1 of 4, those at 2 and 3
  // sit at 1 and 2, and the index would still name the old places.
  rebuild_index();
  return old;
}

void ValueMap::clear() noexcept {
  entries_.clear();
  index_.reset(index_.capacity());
}

std::vector<std::pair<Value, Value>> ValueMap::take_entries() && {
  std::vector<std::pair<Value, Value>> out;
  out.reserve(entries_.size());
  for (auto& e : entries_) out.emplace_back(std::move(e.key_), std::move(e.value_));
  entries_.clear();
  index_.reset(0);
  return out;
}

}  // namespace knotwarden::value
