#include "knotwarden/value/property_map.hpp"

#include <memory>

#include "knotwarden/value/internal/ordered_entries.hpp"

namespace knotwarden::value {

PropertyMap::PropertyMap(std::size_t n) { internal::init_entries(n, entries_, index_); }

PropertyMap::PropertyMap(const PropertyMap& other) {
  if (other.head_ == 0) {
    internal::copy_entries(other.entries_, other.index_, entries_, index_);
    return;
  }
  // A copy leaves the source's front gap behind.
  entries_.reserve(std::max(other.index_.capacity(), other.size()));
  entries_.assign(other.begin(), other.end());
  index_.copy_from(other.index_);
  index_.lower_positions(other.head_);
}

PropertyMap& PropertyMap::operator=(const PropertyMap& other) {
  if (this != &other) {
    PropertyMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void PropertyMap::drop_front_gap() {
  if (head_ == 0) return;
  entries_.erase(entries_.begin(), entries_.begin() + head_);
  index_.lower_positions(head_);
  head_ = 0;
}

void PropertyMap::reserve(std::size_t additional) {
  drop_front_gap();
  internal::reserve_entries(additional, entries_, index_);
}

void PropertyMap::grow_for_one() {
  if (head_ > 0) {
    if (size() < index_.capacity() && entries_.size() < entries_.capacity()) return;
    // The vector is full (or the index is): give the gap back first. A small
    // gap alone would leave room for only a few more keys, and a map used as
    // a queue (keys out at the front, in at the back) would then move all its
    // entries every few inserts, so the map grows by an eighth as well.
    const std::size_t gap = head_;
    drop_front_gap();
    if (gap * 8 < size()) internal::reserve_entries(size() / 8 + 1, entries_, index_);
  }
  internal::grow_entries_for_one(entries_, index_);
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
  const std::uint64_t h = key_hash(key);
  const auto found = index_.find(h, [&](std::uint32_t p) {
    return entries_[p].hash_ == h && entries_[p].key_.view() == key;
  });
  if (!found) return std::nullopt;
  const std::uint32_t pos = *found;
  const auto end = static_cast<std::uint32_t>(entries_.size());
  const auto hash_of = [this](std::uint32_t p) { return entries_[p].hash_; };
  // The index learns the moves while every entry is still at its old place.
  index_.erase(h, pos, hash_of);
  Value old = std::move(entries_[pos].value_);
  if (pos - head_ < end - pos - 1) {
    index_.shift_positions(head_, pos, true, hash_of);
    std::move_backward(entries_.begin() + head_, entries_.begin() + pos, entries_.begin() + pos + 1);
    entries_[head_] = Entry(ShortString(), Value(), 0);
    ++head_;
    if (head_ == entries_.size()) {
      entries_.clear();
      head_ = 0;
    }
  } else {
    index_.shift_positions(pos + 1, end, false, hash_of);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return old;
}

void PropertyMap::insert_at(std::size_t position, ShortString key, Value value) {
  const std::uint64_t h = key_hash(key.view());
  const std::size_t live = size();
  const std::size_t at = position < live ? position : live;
  const auto hash_of = [this](std::uint32_t p) { return entries_[p].hash_; };
  if (head_ > 0 && at <= live - at && live < index_.capacity()) {
    // Into the gap: the entries before the position move one place to the front.
    const std::uint32_t from = head_;
    const auto to = static_cast<std::uint32_t>(head_ + at);
    index_.shift_positions(from, to, false, hash_of);
    std::move(entries_.begin() + from, entries_.begin() + to, entries_.begin() + from - 1);
    --head_;
    entries_[to - 1] = Entry(std::move(key), std::move(value), h);
    index_.insert(h, to - 1);
    return;
  }
  grow_for_one();
  const auto n = static_cast<std::uint32_t>(entries_.size());
  const auto p = static_cast<std::uint32_t>(head_ + at);
  index_.shift_positions(p, n, true, hash_of);
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(p), std::move(key),
                   std::move(value), h);
  index_.insert(h, p);
}

void PropertyMap::clear() noexcept {
  entries_.clear();
  head_ = 0;
  index_.reset(index_.capacity());
}

}  // namespace knotwarden::value
