#include "knotwarden/value/property_map.hpp"

#include <memory>

#include "knotwarden/value/internal/ordered_entries.hpp"

namespace knotwarden::value {

PropertyMap::PropertyMap(std::size_t n) { internal::init_entries(n, entries_, index_); }

PropertyMap::PropertyMap(const PropertyMap& other) {
  internal::copy_entries(other.entries_, other.index_, entries_, index_);
}

PropertyMap& PropertyMap::operator=(const PropertyMap& other) {
  if (this != &other) {
    PropertyMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void PropertyMap::reserve(std::size_t additional) {
  internal::reserve_entries(additional, entries_, index_);
}

void PropertyMap::grow_for_one() { internal::grow_entries_for_one(entries_, index_); }

std::optional<Value> PropertyMap::insert(ShortString key, Value value) {
  auto [slot, inserted] = find_or_insert(std::move(key));
  if (inserted) {
    *slot = std::move(value);
    return std::nullopt;
  }
  return std::exchange(*slot, std::move(value));
}

std::pair<Value*, bool> PropertyMap::find_or_insert(ShortString key) {
  const std::uint64_t h = key_hash(key.view());
  const auto pos = index_.find(h, [&](std::uint32_t p) {
    return entries_[p].hash_ == h && entries_[p].key_ == key;
  });
  if (pos) return {&entries_[*pos].value_, false};
  grow_for_one();
  const auto at = static_cast<std::uint32_t>(entries_.size());
  entries_.emplace_back(std::move(key), Value(), h);
  index_.insert(h, at);
  return {&entries_.back().value_, true};
}

std::optional<Value> PropertyMap::erase(std::string_view key) {
  const auto found = index_of(key);
  if (!found) return std::nullopt;
  const auto pos = static_cast<std::uint32_t>(*found);
  const auto hash_of = [this](std::uint32_t p) { return entries_[p].hash_; };
  index_.erase(entries_[pos].hash_, pos, hash_of);
  index_.shift_positions(pos + 1, static_cast<std::uint32_t>(entries_.size()), false, hash_of);
  Value old = std::move(entries_[pos].value_);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  return old;
}

void PropertyMap::insert_at(std::size_t position, ShortString key, Value value) {
  grow_for_one();
  const std::uint64_t h = key_hash(key.view());
  const auto n = static_cast<std::uint32_t>(entries_.size());
  const auto at = static_cast<std::uint32_t>(position < n ? position : n);
  index_.shift_positions(at, n, true, [this](std::uint32_t p) { return entries_[p].hash_; });
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::move(key),
                   std::move(value), h);
  index_.insert(h, at);
}

void PropertyMap::clear() noexcept {
  entries_.clear();
  index_.reset(index_.capacity());
}

}  // namespace knotwarden::value
