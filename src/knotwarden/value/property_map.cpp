#include "knotwarden/value/property_map.hpp"

#include <memory>
#include <new>

namespace knotwarden::value {

namespace {

// Blocks are allocated in words so that the header and entries are aligned.
using BlockWord = std::uint64_t;

std::size_t block_words(std::size_t bytes) { return (bytes + sizeof(BlockWord) - 1) / sizeof(BlockWord); }

}  // namespace

std::uint32_t PropertyMap::indexed_place_of(std::uint64_t h, std::string_view key) const noexcept {
  const Entry* e = entries();
  return index_part().index.find(h, [&](std::uint32_t p) { return e[p].key_.view() == key; }).value_or(kAbsent);
}

PropertyMap::PropertyMap(std::size_t n) {
  if (n == 0) return;
  move_to_block(n);
  if (indexed()) index_part().index.reset(n);
}

PropertyMap::PropertyMap(const PropertyMap& other) {
  if (other.block_ == 0) return;
  // A copy keeps the source's room and leaves its front gap behind.
  const std::size_t live = other.size();
  if (!other.indexed()) {
    move_to_block(other.room());
  } else {
    const internal::HashIndex& from = other.index_part().index;
    move_to_block(std::max(from.capacity(), live));
    internal::HashIndex& index = index_part().index;
    index.copy_from(from);
    if (other.head() > 0) index.lower_positions(other.head());
  }
  try {
    Entry* to = entries();
    for (const Entry& e : other) {
      std::construct_at(to++, e);
      set_used_end(used_end() + 1);
    }
  } catch (...) {
    release();
    throw;
  }
}

PropertyMap& PropertyMap::operator=(const PropertyMap& other) {
  if (this != &other) {
    PropertyMap copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void PropertyMap::release() noexcept {
  if (block_ == 0) return;
  if ((block_ & kBorrowedTag) != 0) {
    block_ = 0;
    return;
  }
  Entry* const e = entries();
  std::destroy(e, e + used_end());
  if (single()) {
    std::allocator<BlockWord>().deallocate(reinterpret_cast<BlockWord*>(e), block_words(sizeof(Entry)));
    block_ = 0;
    return;
  }
  const bool with_index = indexed();
  const std::size_t bytes =
      (with_index ? sizeof(IndexPart) : 0) + sizeof(Header) + header()->room * sizeof(Entry);
  auto* base = reinterpret_cast<unsigned char*>(header());
  if (with_index) {
    std::destroy_at(&index_part());
    base -= sizeof(IndexPart);
  }
  std::allocator<BlockWord>().deallocate(reinterpret_cast<BlockWord*>(base), block_words(bytes));
  block_ = 0;
}

void PropertyMap::move_to_block(std::size_t room) {
  std::uintptr_t fresh_bits = 0;
  Entry* to = nullptr;
  IndexPart* part = nullptr;
  Header* fresh = nullptr;
  if (room == 1) {
    to = reinterpret_cast<Entry*>(std::allocator<BlockWord>().allocate(block_words(sizeof(Entry))));
    fresh_bits = reinterpret_cast<std::uintptr_t>(to) | kSingleTag | kVacantTag;
  } else {
    const bool with_index = room > kLinearMax;
    const std::size_t bytes = (with_index ? sizeof(IndexPart) : 0) + sizeof(Header) + room * sizeof(Entry);
    auto* base = reinterpret_cast<unsigned char*>(std::allocator<BlockWord>().allocate(block_words(bytes)));
    if (with_index) {
      part = std::construct_at(reinterpret_cast<IndexPart*>(base));
      base += sizeof(IndexPart);
    }
    fresh = std::construct_at(reinterpret_cast<Header*>(base), Header{0, static_cast<std::uint32_t>(room)});
    to = reinterpret_cast<Entry*>(fresh + 1);
    fresh_bits = reinterpret_cast<std::uintptr_t>(fresh);
  }
  if (block_ != 0) {
    // Only growth moves entries, so a one-entry block is never the target
    // of a move from a block that holds any.
    const std::uint32_t from = head();
    const std::uint32_t end = used_end();
    for (Entry* e = entries() + from; e != entries() + end; ++e) {
      std::construct_at(to++, std::move(*e));
    }
    if (fresh != nullptr) {
      fresh->end = end - from;
    } else if (end > from) {
      fresh_bits &= ~kVacantTag;
    }
    if (part != nullptr && indexed()) {
      part->index = std::move(index_part().index);
      if (from > 0) part->index.lower_positions(from);
    }
    release();
  }
  block_ = fresh_bits;
}

void PropertyMap::rebuild_index() noexcept {
  internal::HashIndex& index = index_part().index;
  index.reset(index.capacity());
  const Entry* e = entries();
  for (std::uint32_t i = head(); i < header()->end; ++i) index.insert(e[i].hash(), i);
}

void PropertyMap::drop_front_gap() noexcept {
  const std::uint32_t gap = head();
  if (gap == 0) return;
  Entry* e = entries();
  std::move(e + gap, e + header()->end, e);
  std::destroy(e + header()->end - gap, e + header()->end);
  header()->end -= gap;
  index_part().index.lower_positions(gap);
  index_part().head = 0;
}

void PropertyMap::reserve_indexed(std::size_t want) {
  if (block_ == 0 || !indexed()) {
    // The index's room decides the block's, as for any indexed map.
    move_to_block(std::max(want, internal::HashIndex::capacity_of(internal::HashIndex::buckets_for(want))));
    index_part().index.reset(want);
    rebuild_index();
    return;
  }
  internal::HashIndex& index = index_part().index;
  if (want > index.capacity()) {
    index.reset(want);
    rebuild_index();
  }
  if (want > header()->room) move_to_block(std::max(want, index.capacity()));
}

void PropertyMap::reserve(std::size_t additional) {
  const std::size_t want = size() + additional;
  if (block_ == 0 || !indexed()) {
    if (want <= capacity()) return;
    if (want <= kLinearMax) {
      move_to_block(want);
      return;
    }
    reserve_indexed(want);
    return;
  }
  drop_front_gap();
  reserve_indexed(want);
}

void PropertyMap::grow_for_one() {
  if (block_ == 0) {
    move_to_block(1);
    return;
  }
  const std::size_t n = size();
  if (!indexed()) {
    if (used_end() < room()) return;
    if (room() < kLinearMax) {
      move_to_block(std::min<std::size_t>(room() * 2, kLinearMax));
    } else {
      reserve_indexed(n + 1);
    }
    return;
  }
  if (head() > 0) {
    if (n < index_part().index.capacity() && header()->end < header()->room) return;
    // The block is full (or the index is): give the gap back first. A small
    // gap alone would leave room for only a few more keys, and a map used as
    // a queue (keys out at the front, in at the back) would then move all its
    // entries every few inserts, so the map grows by an eighth as well.
    const std::size_t gap = head();
    drop_front_gap();
    if (gap * 8 < n) reserve_indexed(n + n / 8 + 1);
  }
  internal::HashIndex& index = index_part().index;
  if (n >= index.capacity()) {
    index.reset(std::max(n + 1, index.capacity() + 1));
    rebuild_index();
  }
  if (header()->end == header()->room) move_to_block(std::max(index.capacity(), n + 1));
}

void PropertyMap::emplace_at(std::uint32_t p, ShortString key, Value value) noexcept {
  Entry* e = entries();
  const std::uint32_t end = used_end();
  if (p == end) {
    std::construct_at(e + end, std::move(key), std::move(value));
  } else {
    std::construct_at(e + end, std::move(e[end - 1]));
    std::move_backward(e + p, e + end - 1, e + end);
    e[p] = Entry(std::move(key), std::move(value));
  }
  set_used_end(end + 1);
}

void PropertyMap::remove_at(std::uint32_t p) noexcept {
  Entry* e = entries();
  const std::uint32_t end = used_end();
  std::move(e + p + 1, e + end, e + p);
  std::destroy_at(e + end - 1);
  set_used_end(end - 1);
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
  // Only an indexed map hashes the key, and only once.
  std::optional<std::uint64_t> h;
  if (block_ != 0) {
    std::uint32_t p = kAbsent;
    if (indexed()) {
      h = key_hash(key.view());
      p = indexed_place_of(*h, key.view());
    } else {
      p = place_of(key.view());
    }
    if (p != kAbsent) return {&entries()[p].value_, false};
  }
  grow_for_one();
  const std::uint32_t at = used_end();
  const bool index_it = indexed();
  if (index_it && !h) h = key_hash(key.view());
  emplace_at(at, std::move(key), Value());
  if (index_it) index_part().index.insert(*h, at);
  return {&entries()[at].value_, true};
}

std::optional<Value> PropertyMap::erase(std::string_view key) {
  const std::uint32_t pos = place_of(key);
  if (pos == kAbsent) return std::nullopt;
  Entry* e = entries();
  Value old = std::move(e[pos].value_);
  if (!indexed()) {
    remove_at(pos);
    return old;
  }
  IndexPart& part = index_part();
  const std::uint32_t end = header()->end;
  const auto hash_of = [e](std::uint32_t p) { return e[p].hash(); };
  // The index learns the moves while every entry is still at its old place.
  part.index.erase(e[pos].hash(), pos, hash_of);
  if (pos - part.head < end - pos - 1) {
    part.index.shift_positions(part.head, pos, true, hash_of);
    std::move_backward(e + part.head, e + pos, e + pos + 1);
    e[part.head] = Entry(ShortString(), Value());
    ++part.head;
    if (part.head == end) {
      std::destroy(e, e + end);
      header()->end = 0;
      part.head = 0;
    }
  } else {
    part.index.shift_positions(pos + 1, end, false, hash_of);
    remove_at(pos);
  }
  return old;
}

void PropertyMap::insert_at(std::size_t position, ShortString key, Value value) {
  const std::uint64_t h = key_hash(key.view());
  const std::size_t live = size();
  const std::size_t at = position < live ? position : live;
  if (block_ != 0 && indexed()) {
    IndexPart& part = index_part();
    Entry* e = entries();
    const auto hash_of = [e](std::uint32_t p) { return e[p].hash(); };
    if (part.head > 0 && at <= live - at && live < part.index.capacity()) {
      // Into the gap: the entries before the position move one place to the front.
      const std::uint32_t from = part.head;
      const auto to = static_cast<std::uint32_t>(part.head + at);
      part.index.shift_positions(from, to, false, hash_of);
      std::move(e + from, e + to, e + from - 1);
      --part.head;
      e[to - 1] = Entry(std::move(key), std::move(value));
      part.index.insert(h, to - 1);
      return;
    }
  }
  grow_for_one();
  const auto p = static_cast<std::uint32_t>(head() + at);
  if (indexed()) {
    Entry* e = entries();
    index_part().index.shift_positions(p, header()->end, true, [e](std::uint32_t q) { return e[q].hash(); });
  }
  emplace_at(p, std::move(key), std::move(value));
  if (indexed()) index_part().index.insert(h, p);
}

void PropertyMap::clear() noexcept {
  if (block_ == 0) return;
  std::destroy(entries(), entries() + used_end());
  set_used_end(0);
  if (indexed()) {
    IndexPart& part = index_part();
    part.head = 0;
    part.index.reset(part.index.capacity());
  }
}

}  // namespace knotwarden::value
