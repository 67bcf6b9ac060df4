// CompactEdgeProperties: the property of edges whose only property is a
// number, kept per edge slot as a one-byte key code and the number's eight
// bytes instead of a one-entry map block of its own (64 bytes on the heap).
// A graph loaded from a weighted edge list is almost all such edges.
//
// A slot's code names one of at most 255 (key, number kind) pairs; code 0
// means the slot keeps whatever it has in its record's own map. An edge
// leaves this form for good on its first property write (the graph moves the
// entry into its record's map then), so the order of keys, undo and every
// other map semantics are those of the map; this form only ever holds
// exactly one entry, which has no order to keep.
//
// Owned by the TraversalGraph; not synchronised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "knotwarden/base/os/growing_table.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph::internal {

class CompactEdgeProperties {
 public:
  bool holds(std::uint32_t slot) const noexcept { return slot < codes_.size() && codes_[slot] != 0; }
  bool empty() const noexcept { return held_ == 0; }

  // Takes the entry of `map` into `slot` when it fits this form (one entry,
  // a number, a key kept inline) and empties the map; otherwise leaves
  // both alone. `room` is the edge table's capacity, which the columns
  // follow so that a load reserving the table reserves them too.
  void take(std::uint32_t slot, value::PropertyMap& map, std::size_t room) {
    if (map.size() != 1) return;
    const value::PropertyMap::Entry& e = map.entry_at(0);
    const value::Number* n = e.value().as_number();
    if (n != nullptr && put(slot, e.key(), *n, room)) map = value::PropertyMap();
  }
  // The same for an edge whose one entry is (key, n) and whose map is
  // empty: true when the columns took it.
  bool put(std::uint32_t slot, const value::ShortString& key, value::Number n, std::size_t room) {
    // An inline key is copied into a reader's view without an allocation.
    if (key.heap_capacity() != 0) return false;
    const std::uint8_t code = code_of(key, n.kind);
    if (code == 0) return false;
    if (slot >= codes_.size()) cover(std::size_t{slot} + 1, room);
    codes_[slot] = code;
    bits_[slot] = n.bits;
    ++held_;
    return true;
  }

  // For a run of edges placed on several threads at once: the code that
  // put() would give (key, kind), 0 where it would refuse them; then room
  // for every slot below `slots`, made on one thread, after which each
  // thread puts its own slots' entries, and the run counts them once.
  std::uint8_t code_for(const value::ShortString& key, value::NumberKind kind) {
    return key.heap_capacity() != 0 ? 0 : code_of(key, kind);
  }
  void cover(std::size_t slots, std::size_t room) {
    if (!make_room(slots, room)) return;
    codes_.resize(slots, 0);
    bits_.resize(slots, 0);
  }
  // cover() for a run placed on several threads: the new slots are cleared
  // in `parts` parts by `run(parts, make)` (GrowingTable::resize_in_parts),
  // so that their pages are first touched on those threads.
  template <typename Run>
  void cover_in_parts(std::size_t slots, std::size_t room, std::size_t parts, Run&& run) {
    if (!make_room(slots, room)) return;
    codes_.resize_in_parts(slots, parts, run);
    bits_.resize_in_parts(slots, parts, run);
  }
  void put_coded(std::uint32_t slot, std::uint8_t code, std::uint64_t bits) noexcept {
    codes_[slot] = code;
    bits_[slot] = bits;
  }
  void count_put(std::size_t n) noexcept { held_ += n; }

  // The held entry's key and value; `slot` must hold one.
  const value::ShortString& key(std::uint32_t slot) const noexcept { return keys_[codes_[slot] - 1].key; }
  value::Value value(std::uint32_t slot) const noexcept {
    return value::Value::number(value::Number{keys_[codes_[slot] - 1].kind, bits_[slot]});
  }

  // The held entry as a one-entry map, no longer held here.
  value::PropertyMap release(std::uint32_t slot) {
    value::PropertyMap m(1);
    m.insert(key(slot), value(slot));
    codes_[slot] = 0;
    --held_;
    return m;
  }
  // Forgets the held entry of a slot (its edge is gone or rebuilt).
  void forget(std::uint32_t slot) noexcept {
    if (!holds(slot)) return;
    codes_[slot] = 0;
    --held_;
  }

  void shrink_to_fit() {
    if (held_ == 0) {
      codes_ = {};
      bits_ = {};
      return;
    }
    codes_.shrink_to_fit();
    bits_.shrink_to_fit();
  }

  // The columns keep their room, not the pages of it past the last slot.
  void release_spare_pages() noexcept {
    codes_.release_spare_pages();
    bits_.release_spare_pages();
  }

  // What the columns and their key table occupy.
  std::size_t bytes() const noexcept {
    return codes_.capacity() + bits_.capacity() * sizeof(std::uint64_t) + keys_.capacity() * sizeof(Key);
  }

 private:
  struct Key {
    value::ShortString key;
    value::NumberKind kind;
  };

  // The code of (key, kind), added when new; 0 when the table is full.
  std::uint8_t code_of(const value::ShortString& key, value::NumberKind kind) {
    // Edges of one load share their key: the last code is checked first.
    if (last_ != 0 && keys_[last_ - 1].kind == kind && keys_[last_ - 1].key.view() == key.view()) return last_;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].kind == kind && keys_[i].key.view() == key.view()) {
        last_ = static_cast<std::uint8_t>(i + 1);
        return last_;
      }
    }
    if (keys_.size() >= 255) return 0;
    keys_.push_back(Key{key, kind});
    last_ = static_cast<std::uint8_t>(keys_.size());
    return last_;
  }

  // Room for `room` slots and at least `slots`; false when `slots` are
  // covered already.
  bool make_room(std::size_t slots, std::size_t room) {
    if (slots <= codes_.size()) return false;
    // Both columns take their room before either grows, so that one refused
    // for memory leaves them as long as each other.
    room = std::max(room, slots);
    if (codes_.capacity() < room) codes_.reserve(room);
    if (bits_.capacity() < room) bits_.reserve(room);
    return true;
  }

  std::vector<Key> keys_;  // code - 1 -> its key and number kind
  // Per edge slot; grown without copying (remapped), zeroed in parts.
  base::os::GrowingTable<std::uint8_t> codes_;  // 0: the record's own map
  base::os::GrowingTable<std::uint64_t> bits_;  // the number's bits
  std::size_t held_ = 0;
  std::uint8_t last_ = 0;
};

}  // namespace knotwarden::graph::internal
