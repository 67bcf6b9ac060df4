// IdIndex: the graph's index from an element id to the slot of the live
// element that has it. The id itself is not copied: the table holds slot
// numbers and compares a candidate against the id kept in the element's
// record, which the caller reads for it. The index also keeps an order of
// its own (insertion order, the last entry moved into a removal's gap), an
// order users see; each record keeps its position in that order, so that a
// removal costs no search.
//
// The table is a HashSlots of slot numbers, placed by word_hash of the id:
// a lookup among a million ids is a miss in the table and one in the
// record, and a per-byte hash would add a third of that again.
// Not thread-safe; owned by the TraversalGraph that holds it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/base/word_hash.hpp"
#include "knotwarden/graph/internal/hash_slots.hpp"
#include "knotwarden/graph/internal/large_vector.hpp"

namespace knotwarden::graph::internal {

class IdIndex {
 public:
  static constexpr std::uint32_t kNone = HashSlots::kNone;

  // The hash every method below takes for an id.
  static std::uint64_t hash(std::string_view id) { return base::word_hash(id); }

  // The slot of the element whose hash is `hash` and for which
  // `matches(slot)` holds, or kNone.
  template <typename Matches>
  std::uint32_t find(std::uint64_t hash, Matches&& matches) const {
    if (order_.empty()) return kNone;
    return table_.find(hash, matches);
  }

  void prefetch(std::uint64_t hash) const { table_.prefetch(hash); }
  // The table's lookups, copied out of the index (find and
  // first_candidate through it answer as the index's own do).
  HashSlots::View view() const { return order_.empty() ? HashSlots::View() : table_.view(); }
  // The first slot whose entry carries `hash`'s tag, or kNone: the element
  // a find would compare first, whose record a batch of lookups loads
  // ahead.
  std::uint32_t first_candidate(std::uint64_t hash) const {
    if (order_.empty()) return kNone;
    return table_.first_candidate(hash);
  }

  // Adds `slot` (hashed `hash`, not present) at the end of the order and
  // answers its position.
  std::uint32_t append(std::uint64_t hash, std::uint32_t slot) {
    table_.insert(hash, slot, order_.size() + 1);
    order_.push_back(slot);
    return static_cast<std::uint32_t>(order_.size() - 1);
  }

  // append(hash, slot) unless an entry for which `matches(entry)` holds
  // is there, which it answers instead (kNone once `slot` is in), in one
  // probe of the table. The index is settled.
  template <typename Matches>
  std::uint32_t find_or_append(std::uint64_t hash, std::uint32_t slot, Matches&& matches) {
    const std::uint32_t there = table_.find_or_insert(hash, slot, order_.size() + 1, matches);
    if (there == kNone) {
      try {
        order_.push_back(slot);
      } catch (...) {
        // The order could not grow: the entry goes again.
        table_.erase(hash, slot);
        throw;
      }
    }
    return there;
  }

  // find_or_append for ids 0..count-1 in turn, id i hashed hash_of(i)
  // under slot_of(i), where matches(i, slot) tells whether the element in
  // `slot` has id i, on up to `threads` threads
  // (HashSlots::find_or_insert_together). Answers the first id found
  // there already, or count: the ids before it are appended in order, and
  // none from it on. The index is settled. The table takes the room the
  // appends one by one would have grown it to, before anything goes in.
  template <typename HashOf, typename SlotOf, typename Matches, typename OnThreads>
  std::size_t find_or_append_together(std::size_t count, HashOf&& hash_of, SlotOf&& slot_of, Matches&& matches,
                                      unsigned threads, OnThreads&& on_threads) {
    const std::size_t at = order_.size();
    reserve_order_for(at + count);
    table_.grow_as_if_to(at + count);
    const std::size_t found = table_.find_or_insert_together(count, hash_of, slot_of, matches, threads, on_threads);
    order_.resize(at + found);
    for (std::size_t i = 0; i < found; ++i) order_[at + i] = slot_of(i);
    return found;
  }

  // Adds `slot` at the end of the order without its table entry, which
  // waits for settle(): for an id that no entry can have (a number above
  // every number the index has held). A loader's ids are such numbers, and
  // putting each into the table as it comes costs a cache miss per id;
  // settle() puts them in together, loading places ahead of their use.
  // Until then only append_unhashed and order() may be used.
  std::uint32_t append_unhashed(std::uint32_t slot) {
    order_.push_back(slot);
    ++unhashed_;
    return static_cast<std::uint32_t>(order_.size() - 1);
  }
  // append_unhashed for slots first, first + 1, ... (count of them); the
  // first one's position.
  std::uint32_t append_unhashed_run(std::uint32_t first, std::uint32_t count) {
    const std::size_t at = order_.size();
    reserve_order_for(at + count);
    order_.resize(at + count);
    for (std::uint32_t i = 0; i < count; ++i) order_[at + i] = first + i;
    unhashed_ += count;
    return static_cast<std::uint32_t>(at);
  }
  bool settled() const { return unhashed_ == 0; }
  std::size_t unhashed() const { return unhashed_; }
  // Enters the entries append_unhashed left out; `hash_of(slot)` answers
  // the hash of the id of the element in `slot`. `to_fit`: no entries are
  // to follow soon (a load's end), so the table gets just the room they
  // need instead of doubling.
  template <typename HashOf>
  void settle(HashOf&& hash_of, bool to_fit = false) {
    if (unhashed_ == 0) return;
    if (to_fit) {
      table_.reserve_to_fit(order_.size());
    } else {
      table_.reserve(order_.size());
    }
    constexpr std::size_t kAhead = 16;
    std::uint64_t hashes[kAhead];
    const std::size_t begin = order_.size() - unhashed_;
    const std::size_t end = order_.size();
    std::size_t count = begin;  // the entries the table holds
    for (std::size_t i = begin; i < end + kAhead; ++i) {
      if (i >= begin + kAhead) {
        const std::size_t j = i - kAhead;
        table_.insert(hashes[j % kAhead], order_[j], ++count);
      }
      if (i < end) {
        const std::uint64_t h = hash_of(order_[i]);
        table_.prefetch(h);
        hashes[i % kAhead] = h;
      }
    }
    unhashed_ = 0;
  }

  // settle() on up to `threads` threads (HashSlots::place_together), each
  // part run through on_threads(work) as internal::on_threads runs it.
  template <typename HashOf, typename OnThreads>
  void settle_together(HashOf&& hash_of, bool to_fit, unsigned threads, OnThreads&& on_threads) {
    if (unhashed_ == 0) return;
    if (to_fit) {
      table_.reserve_to_fit(order_.size());
    } else {
      table_.reserve(order_.size());
    }
    const std::size_t begin = order_.size() - unhashed_;
    table_.place_together(
        unhashed_, [&](std::size_t i) { return hash_of(order_[begin + i]); },
        [&](std::size_t i) { return order_[begin + i]; }, threads, on_threads);
    unhashed_ = 0;
  }

  // Removes the entry at `pos` (slot `slot`, hashed `hash`); the last entry
  // moves into its place. Answers the slot that moved, or kNone.
  std::uint32_t erase(std::uint64_t hash, std::uint32_t slot, std::uint32_t pos) {
    table_.erase(hash, slot);
    const std::uint32_t last = order_.back();
    order_.pop_back();
    if (pos == order_.size()) return kNone;
    order_[pos] = last;
    return last;
  }

  // The inverse of erase: puts `slot` back at `pos`, and the entry that
  // filled the gap back at the end. Answers the slot that moved to the end
  // (its new position is size() - 1), or kNone.
  std::uint32_t insert_at(std::uint64_t hash, std::uint32_t slot, std::uint32_t pos) {
    table_.insert(hash, slot, order_.size() + 1);
    if (pos >= order_.size()) {
      order_.push_back(slot);
      return kNone;
    }
    const std::uint32_t moved = order_[pos];
    order_.push_back(moved);
    order_[pos] = slot;
    return moved;
  }

  // Points the entry of `from` (hashed `hash`, at `pos`) at `to` instead,
  // keeping its position: an id taken over by another slot.
  void repoint(std::uint64_t hash, std::uint32_t from, std::uint32_t to, std::uint32_t pos) {
    table_.repoint(hash, from, to);
    order_[pos] = to;
  }

  std::span<const std::uint32_t> order() const { return order_; }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

  // The room one more entry takes, grown as its add would grow it (the
  // table only where the entry is `hashed`, not left for settle()): the add
  // then cannot fail.
  void make_room_for_one(bool hashed) {
    if (order_.size() == order_.capacity()) order_.reserve(order_.size() + std::max<std::size_t>(order_.size(), 1));
    if (hashed) table_.reserve(order_.size() + 1);
  }

  // Whether `more` entries go in without the order or the table growing.
  bool has_room_for(std::size_t more) const {
    return order_.capacity() - order_.size() >= more && table_.holds_without_growing(order_.size() + more);
  }
  void reserve(std::size_t n) {
    order_.reserve(n);
    table_.reserve(n);
  }
  // Gives back loose room (HashSlots::shrink_loose): the order list too is
  // copied into a fresh block only where more than a quarter is spare.
  void shrink_to_fit() {
    shrink_to_fit_together(1, [](auto&& work) { work(0u); });
  }
  // shrink_to_fit(), the table built again on up to `threads` threads
  // (HashSlots::shrink_loose_together).
  template <typename OnThreads>
  void shrink_to_fit_together(unsigned threads, OnThreads&& on_threads) {
    if (order_.capacity() - order_.size() > order_.size() / 4) order_.shrink_to_fit();
    table_.shrink_loose_together(order_.size(), threads, on_threads);
  }
  // Bytes held: the order list's and the table's capacity.
  std::size_t bytes() const { return order_.capacity() * 4 + table_.bytes(); }

 private:
  // The room appending one by one would grow the order to, for `n`.
  void reserve_order_for(std::size_t n) {
    if (std::size_t room = order_.capacity(); room < n) {
      room = std::max<std::size_t>(room, 1);
      while (room < n) room *= 2;
      order_.reserve(room);
    }
  }

  LargeVector<std::uint32_t> order_;
  HashSlots table_;
  std::size_t unhashed_ = 0;  // the last entries of order_, not in table_
};

}  // namespace knotwarden::graph::internal
