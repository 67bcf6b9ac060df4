#include "knotwarden/value/property_map.hpp"

#include <memory>

namespace knotwarden::value {

PropertyMap::PropertyMap(std::size_t n) {
  if (n == 0) return;
  index_.reset(n);
  entries_.reserve(n);
}

PropertyMap::PropertyMap(const PropertyMap& other) {
  entries_.reserve(std::max(other.index_.capacity(), other.entries_.size()));
  entries_ = other.entries_;
  index_.copy_from(other.index_);
}

PropertyMap& PropertyMap::operator=(const PropertyMap& other) {
  if (this != &other) {
    PropertyMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void PropertyMap::reserve(std::size_t additional) {
  const std::size_t want = entries_.size() + additional;
  if (want > index_.capacity()) {
    index_.reset(want);
    rebuild_index();
  }
  if (want > entries_.capacity()) entries_.reserve(std::max(want, index_.capacity()));
}

void PropertyMap::grow_for_one() {
  const std::size_t n = entries_.size();
  if (n >= index_.capacity()) {
    index_.reset(std::max(n + 1, index_.capacity() + 1));
    rebuild_index();
  }
  if (n == entries_.capacity()) entries_.reserve(std::max(index_.capacity(), n + 1));
}

void PropertyMap::rebuild_index() {
  index_.reset(index_.capacity());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    index_.insert(entries_[i].hash_, static_cast<std::uint32_t>(i));
  }
}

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
