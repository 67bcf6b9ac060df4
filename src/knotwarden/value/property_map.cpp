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

void PropertyMap::rebuild_index() { internal::rebuild_entry_index(entries_, index_); }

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
  const auto pos = index_of(key);
  if (!pos) return std::nullopt;
  Value old = std::move(entries_[*pos].value_);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*pos));
  rebuild_index();
  return old;
}

void PropertyMap::clear() noexcept {
  entries_.clear();
  index_.reset(index_.capacity());
}

}  // namespace knotwarden::value
