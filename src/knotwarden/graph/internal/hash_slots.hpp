// HashSlots: the probe table behind the graph's indexes. The entries
// themselves live elsewhere (a dense vector owned by the index, or the
// graph's slot tables); this table maps a 64-bit hash to a 32-bit value (an
// entry position or a slot number) and keeps the high half of the hash
// beside it, so that most mismatches are rejected without reading an entry
// and the table grows without reading any. Linear probing with
// backward-shift deletion (no tombstones), so that removals, which the graph
// does constantly, never degrade lookups. The table may have any size of at
// least 8 (a home slot is the hash scaled to the size, not masked), so that
// a loader's reserve gets exactly the room it asks for, not the next power
// of two. Not thread-safe; owned by its index.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "knotwarden/base/os/huge_pages.hpp"
#include "knotwarden/base/os/mapped_blocks.hpp"
#include "knotwarden/base/prefetch.hpp"

namespace knotwarden::graph::internal {

class HashSlots {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The lookups of a table that does not change meanwhile, with the
  // table's place and size copied out of it: threads that look up through
  // a view never read the cache line of the table's owner, which another
  // thread may be writing (see TraversalGraph::VertexIdLookup).
  class View {
   public:
    View() = default;

    // Finds the value of an entry with this hash for which eq(value)
    // holds, or kNone.
    template <typename Eq>
    std::uint32_t find(std::uint64_t hash, Eq&& eq) const {
      if (size_ == 0) return kNone;
      const std::uint64_t tag = tag_of(hash);
      std::size_t i = home_of_tag(hash, size_);
      for (;;) {
        const std::uint64_t s = slots_[i];
        if (s == kEmpty) return kNone;
        if ((s & kTagMask) == tag) {
          const auto pos = static_cast<std::uint32_t>(s);
          if (eq(pos)) return pos;
        }
        i = next(i, size_);
      }
    }

    // The value of the first entry with this hash's tag, or kNone: the
    // entry a find would test first.
    std::uint32_t first_candidate(std::uint64_t hash) const {
      if (size_ == 0) return kNone;
      const std::uint64_t tag = tag_of(hash);
      for (std::size_t i = home_of_tag(hash, size_);; i = next(i, size_)) {
        const std::uint64_t s = slots_[i];
        if (s == kEmpty) return kNone;
        if ((s & kTagMask) == tag) return static_cast<std::uint32_t>(s);
      }
    }

    // Starts loading the place where a find or insert of `hash` begins.
    void prefetch(std::uint64_t hash) const {
      if (size_ != 0) base::prefetch_for_read(&slots_[home_of_tag(hash, size_)]);
    }

   private:
    friend class HashSlots;
    View(const std::uint64_t* slots, std::size_t size) : slots_(slots), size_(size) {}
    const std::uint64_t* slots_ = nullptr;
    std::size_t size_ = 0;
  };

  View view() const { return View(slots_.data(), slots_.size()); }

  template <typename Eq>
  std::uint32_t find(std::uint64_t hash, Eq&& eq) const {
    return view().find(hash, eq);
  }
  std::uint32_t first_candidate(std::uint64_t hash) const { return view().first_candidate(hash); }
  void prefetch(std::uint64_t hash) const { view().prefetch(hash); }

  // Adds `value` under `hash`; `count` is the number of values the table
  // then holds.
  void insert(std::uint64_t hash, std::uint32_t value, std::size_t count) {
    reserve(count);
    place(hash, value);
  }

  // insert(hash, value, count) unless an entry with this hash for which
  // eq(entry) holds is there already, which it answers instead (kNone once
  // `value` is in): a new value costs one probe, not a find's and then an
  // insert's. A table that has to grow first still looks before it grows,
  // so that a value refused leaves the table as it was.
  template <typename Eq>
  std::uint32_t find_or_insert(std::uint64_t hash, std::uint32_t value, std::size_t count, Eq&& eq) {
    if (!holds_without_growing(count)) {
      if (const std::uint32_t there = find(hash, eq); there != kNone) return there;
      insert(hash, value, count);
      return kNone;
    }
    const std::uint64_t tag = tag_of(hash);
    std::size_t i = home(hash);
    for (;;) {
      const std::uint64_t s = slots_[i];
      if (s == kEmpty) break;
      if ((s & kTagMask) == tag && eq(static_cast<std::uint32_t>(s))) return static_cast<std::uint32_t>(s);
      i = next(i);
    }
    slots_[i] = tag | value;
    return kNone;
  }

  // Room for `count` values without growing: at most 7/8 full, doubling
  // as values are added one by one.
  void reserve(std::size_t count) {
    if (slots_.empty() || count * 8 > slots_.size() * 7) {
      rehash(std::max<std::size_t>({8, room_for(count), slots_.size() * 2}));
    }
  }

  // reserve(count) for a table whose final size is known: room for just
  // `count`, where growing by doubling could leave twice that, which a
  // shrink would then build again.
  void reserve_to_fit(std::size_t count) {
    if (slots_.empty() || count * 8 > slots_.size() * 7) rehash(std::max<std::size_t>(8, room_for(count)));
  }

  // Places `count` values (insert without the growing: the table has the
  // room), value i under hash_of(i) with value value_of(i), on up to
  // `threads` threads: the values are dealt into buckets by the block of
  // the table their home falls in, and each block is filled by one thread,
  // which leaves to this thread the few values whose probe runs past the
  // block's end. Lookups then find every value as after one-by-one
  // inserts (the probe sequences hold no gap); where each value sits in
  // its cluster may differ, which nothing observes.
  template <typename HashOf, typename ValueOf, typename OnThreads>
  void place_together(std::size_t count, HashOf&& hash_of, ValueOf&& value_of, unsigned threads,
                      OnThreads&& on_threads) {
    const std::size_t size = slots_.size();
    const std::size_t per_block = std::max<std::size_t>(1, (size + std::size_t{threads} * 8 - 1) / (std::size_t{threads} * 8));
    const std::size_t blocks = (size + per_block - 1) / per_block;
    const auto stretch = [&](unsigned t) {
      return std::pair<std::size_t, std::size_t>{count * t / threads, count * (t + 1) / threads};
    };
    const auto entry = [&](std::size_t i) { return tag_of(hash_of(i)) | value_of(i); };
    std::vector<std::size_t> next(std::size_t{threads} * blocks, 0);
    on_threads([&](unsigned t) {
      std::size_t* const n = &next[std::size_t{t} * blocks];
      const auto [lo, hi] = stretch(t);
      for (std::size_t i = lo; i < hi; ++i) ++n[home_of_tag(entry(i)) / per_block];
    });
    const std::vector<std::size_t> bucket_begin = deal_offsets(next, threads, blocks);
    const base::os::MappedScratch<std::uint64_t> buckets(count);
    on_threads([&](unsigned t) {
      std::size_t* const at = &next[std::size_t{t} * blocks];
      const auto [lo, hi] = stretch(t);
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint64_t e = entry(i);
        buckets[at[home_of_tag(e) / per_block]++] = e;
      }
    });
    // A placed value leaves its bucket entry empty.
    on_threads([&](unsigned t) {
      for (std::size_t b = t; b < blocks; b += threads) {
        const std::size_t end = std::min(size, (b + 1) * per_block);
        for (std::size_t k = bucket_begin[b]; k < bucket_begin[b + 1]; ++k) {
          std::size_t i = home_of_tag(buckets[k]);
          while (i < end && slots_[i] != kEmpty) ++i;
          if (i == end) continue;
          slots_[i] = std::exchange(buckets[k], kEmpty);
        }
      }
    });
    for (std::size_t k = 0; k < count; ++k) {
      if (buckets[k] != kEmpty) place(buckets[k], static_cast<std::uint32_t>(buckets[k]));
    }
  }

  // find_or_insert of values 0..count-1 in turn, value i under hash_of(i)
  // as value_of(i), where eq(i, value) tells whether an entry's value is
  // i's own, on up to `threads` threads run through on_threads (as
  // place_together's). The table has the room for all of them. Answers the
  // first i found there already, or count: the values before it are in,
  // and none from it on.
  //
  // The table is cut in one stretch per thread, and each thread takes, in
  // order, the values whose home falls in its stretch: equal values share
  // a home, so each thread meets the repeats of its values as the one-by-
  // one inserts would. A value whose probe would run past its stretch's
  // end waits for this thread, which puts those in after, in order (a
  // later value of the same home meets the same full run and waits too).
  // A thread stops at its first value found; those past the first found
  // overall that went in meanwhile are taken out again. Lookups then find
  // what they find after the inserts one by one; where each value sits in
  // its cluster may differ, which nothing observes.
  template <typename HashOf, typename ValueOf, typename Eq, typename OnThreads>
  std::size_t find_or_insert_together(std::size_t count, HashOf&& hash_of, ValueOf&& value_of, Eq&& eq,
                                      unsigned threads, OnThreads&& on_threads) {
    if (count == 0) return 0;
    const std::size_t size = slots_.size();
    threads = std::max(threads, 1u);
    const auto bound = [&](unsigned t) { return size * t / threads; };
    // The thread whose stretch holds the home of an entry.
    const auto owner = [&](std::uint64_t e) {
      const std::size_t home = home_of_tag(e);
      auto t = static_cast<unsigned>(home * threads / size);
      while (t + 1 < threads && bound(t + 1) <= home) ++t;
      while (bound(t) > home) --t;
      return t;
    };
    const auto part = [&](unsigned c) {
      return std::pair<std::size_t, std::size_t>{count * c / threads, count * (c + 1) / threads};
    };
    struct Dealt {
      std::uint64_t entry;
      std::size_t index;
    };
    // Everything is allocated before the table changes. The passes' own
    // arrays are mapped (base/os/mapped_blocks.hpp): the pass runs on the
    // loader's helper threads, whose heaps would keep them.
    const base::os::MappedScratch<std::uint64_t> entries(count);
    const base::os::MappedScratch<Dealt> dealt(count);
    // Per value: kept out (0), in (1), waiting for this thread (2).
    const base::os::MappedScratch<std::uint8_t> state(count);
    std::vector<std::size_t> at(std::size_t{threads} * threads, 0);  // [part][owner]
    on_threads([&](unsigned c) {
      const auto [lo, hi] = part(c);
      std::size_t* const counts = &at[std::size_t{c} * threads];
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint64_t e = tag_of(hash_of(i)) | value_of(i);
        entries[i] = e;
        ++counts[owner(e)];
      }
    });
    const std::vector<std::size_t> begin = deal_offsets(at, threads, threads);
    on_threads([&](unsigned c) {
      const auto [lo, hi] = part(c);
      std::size_t* const next = &at[std::size_t{c} * threads];
      for (std::size_t i = lo; i < hi; ++i) {
        dealt[next[owner(entries[i])]++] = {entries[i], i};
      }
    });
    std::atomic<std::size_t> found{count};
    on_threads([&](unsigned t) {
      const std::size_t end = bound(t + 1);
      constexpr std::size_t kAhead = 16;
      for (std::size_t k = begin[t]; k < std::min(begin[t + 1], begin[t] + kAhead); ++k) {
        base::prefetch_for_read(&slots_[home_of_tag(dealt[k].entry)]);
      }
      for (std::size_t k = begin[t]; k < begin[t + 1]; ++k) {
        if (k + kAhead < begin[t + 1]) base::prefetch_for_read(&slots_[home_of_tag(dealt[k + kAhead].entry)]);
        const auto [e, i] = dealt[k];
        if (i > found.load(std::memory_order_relaxed)) return;
        for (std::size_t j = home_of_tag(e);; ++j) {
          if (j == end) {
            state[i] = 2;
            break;
          }
          const std::uint64_t s = slots_[j];
          if (s == kEmpty) {
            slots_[j] = e;
            state[i] = 1;
            break;
          }
          if ((s & kTagMask) == (e & kTagMask) && eq(i, static_cast<std::uint32_t>(s))) {
            for (std::size_t seen = found.load(std::memory_order_relaxed);
                 i < seen && !found.compare_exchange_weak(seen, i, std::memory_order_relaxed);) {
            }
            return;
          }
        }
      }
    });
    std::size_t first = found.load(std::memory_order_relaxed);
    // The values that waited, in order, each probed to its end.
    for (std::size_t i = 0; i < first; ++i) {
      if (state[i] != 2) continue;
      const std::uint64_t e = entries[i];
      std::size_t j = home_of_tag(e);
      while (slots_[j] != kEmpty &&
             !((slots_[j] & kTagMask) == (e & kTagMask) && eq(i, static_cast<std::uint32_t>(slots_[j])))) {
        j = next(j);
      }
      if (slots_[j] != kEmpty) {
        first = i;
        break;
      }
      slots_[j] = e;
      state[i] = 1;
    }
    for (std::size_t i = first; i < count; ++i) {
      if (state[i] == 1) erase(entries[i], static_cast<std::uint32_t>(entries[i]));
    }
    return first;
  }

  // Removes the slot holding `pos`.
  void erase(std::uint64_t hash, std::uint32_t pos) {
    std::size_t i = locate(hash, pos);
    if (i == kNoSlot) return;
    // Backward-shift: pull later members of the probe run into the hole.
    std::size_t j = i;
    for (;;) {
      j = next(j);
      const std::uint64_t s = slots_[j];
      if (s == kEmpty) break;
      const std::size_t h = home_of_tag(s);
      // Move s into the hole when its home is not cyclically in (i, j].
      const bool in_range = (i <= j) ? (h > i && h <= j) : (h > i || h <= j);
      if (!in_range) {
        slots_[i] = s;
        i = j;
      }
    }
    slots_[i] = kEmpty;
  }

  // The entry that was at `from` is now at `to` (swap-remove of the owner).
  void repoint(std::uint64_t hash, std::uint32_t from, std::uint32_t to) {
    const std::size_t i = locate(hash, from);
    if (i != kNoSlot) slots_[i] = (slots_[i] & kTagMask) | to;
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
  }

  // The smallest table that holds `count` values (none for 0), unless the
  // table is that small already.
  void shrink(std::size_t count) {
    if (count == 0) {
      clear();
      return;
    }
    const std::size_t want = std::max<std::size_t>(8, room_for(count));
    if (want < slots_.size()) rehash(want);
  }

  // shrink(count), unless the table is at most a quarter larger than
  // that: a loader that sized the table from an estimate leaves up to about
  // that much over (a file's first elements, whose ids and ends are its
  // shortest, tell too many bytes per element), and building the table
  // again is a pass of random stores over every value, made while the old
  // table is still held. The room left over costs 8 bytes a slot and makes
  // lookups shorter.
  void shrink_loose(std::size_t count) {
    const std::size_t want = std::max<std::size_t>(8, room_for(count));
    if (count == 0 || slots_.size() > want + want / 4) shrink(count);
  }
  // shrink_loose(count), the table built again on up to `threads` threads
  // run through on_threads (as place_together's): at the end of a large
  // load the rebuild is a pass of random stores over millions of values,
  // which would otherwise hold up the loading thread alone. The values are
  // gathered out of the old table first, which then goes before the new
  // one is filled: no more is held at once than by the one-thread rebuild.
  template <typename OnThreads>
  void shrink_loose_together(std::size_t count, unsigned threads, OnThreads&& on_threads) {
    const std::size_t want = std::max<std::size_t>(8, room_for(count));
    if (threads < 2 || count == 0) {
      shrink_loose(count);
      return;
    }
    if (slots_.size() <= want + want / 4) return;
    // Made before the old table changes: a refusal leaves it as it was.
    std::vector<std::uint64_t> fresh;
    fresh.reserve(want);
    base::os::advise_huge_pages(fresh.data(), want * sizeof(std::uint64_t));
    base::os::populate_pages_on_helpers(fresh.data(), want * sizeof(std::uint64_t));
    fresh.assign(want, kEmpty);
    // The table holds at most `count` values (those of an owner not yet
    // entered are not in it).
    const base::os::MappedScratch<std::uint64_t> held(count);
    std::size_t n = 0;
    for (const std::uint64_t s : slots_) {
      if (s != kEmpty) held[n++] = s;
    }
    slots_.swap(fresh);
    std::vector<std::uint64_t>().swap(fresh);
    const auto entry = [&held](std::size_t i) { return held[i]; };
    const auto value = [&held](std::size_t i) { return static_cast<std::uint32_t>(held[i]); };
    try {
      place_together(n, entry, value, threads, on_threads);
    } catch (...) {
      // Out of memory for the deal: the values go in one by one, which
      // takes nothing more.
      std::fill(slots_.begin(), slots_.end(), kEmpty);
      for (std::size_t k = 0; k < n; ++k) place(held[k], value(k));
    }
  }

  // The size the table would have grown to had values been added one by
  // one, from those it holds now, until `count` were held.
  std::size_t size_grown_to(std::size_t count) const {
    std::size_t size = slots_.size();
    for (;;) {
      const std::size_t grows_at = size == 0 ? 1 : size * 7 / 8 + 1;
      if (grows_at > count) return size;
      size = std::max<std::size_t>({8, room_for(grows_at), size * 2});
    }
  }
  // Takes that size at once.
  void grow_as_if_to(std::size_t count) {
    const std::size_t size = size_grown_to(count);
    if (size != slots_.size()) rehash(size);
  }

  std::size_t capacity() const { return slots_.size(); }
  // Whether the table takes `count` values without growing.
  bool holds_without_growing(std::size_t count) const { return !slots_.empty() && count * 8 <= slots_.size() * 7; }
  std::size_t bytes() const { return slots_.capacity() * sizeof(std::uint64_t); }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kTagMask = 0xFFFFFFFF00000000ull;
  static constexpr std::size_t kNoSlot = ~std::size_t{0};

  // Only the high half of the hash is stored (as a tag beside the position),
  // so the home slot is derived from that half alone: a Fibonacci multiply
  // spreads it over 32 bits, which are then scaled to the table's size.
  static std::uint64_t tag_of(std::uint64_t hash) { return hash & kTagMask; }
  static std::size_t home_of_tag(std::uint64_t slot, std::size_t size) {
    const std::uint32_t spread = static_cast<std::uint32_t>(slot >> 32) * 0x9E3779B9u;
    return static_cast<std::size_t>((std::uint64_t{spread} * size) >> 32);
  }
  static std::size_t next(std::size_t i, std::size_t size) { return i + 1 == size ? 0 : i + 1; }
  std::size_t home(std::uint64_t hash) const { return home_of_tag(hash, slots_.size()); }
  std::size_t home_of_tag(std::uint64_t slot) const { return home_of_tag(slot, slots_.size()); }
  std::size_t next(std::size_t i) const { return next(i, slots_.size()); }
  // The size at which `count` values fill 7/8 of the table.
  static std::size_t room_for(std::size_t count) { return count + count / 7 + 1; }

  // Turns counts[p * buckets + b], the values part p deals to bucket b,
  // into the place part p's first value of bucket b goes to: the buckets
  // one after the other, each with its parts' values in part order.
  // Answers where each bucket begins, and last the total.
  static std::vector<std::size_t> deal_offsets(std::vector<std::size_t>& counts, unsigned parts,
                                               std::size_t buckets) {
    std::vector<std::size_t> begin(buckets + 1);
    std::size_t dealt = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
      begin[b] = dealt;
      for (unsigned p = 0; p < parts; ++p) dealt += std::exchange(counts[std::size_t{p} * buckets + b], dealt);
    }
    begin[buckets] = dealt;
    return begin;
  }

  std::size_t locate(std::uint64_t hash, std::uint32_t pos) const {
    if (slots_.empty()) return kNoSlot;
    const std::uint64_t want = tag_of(hash) | pos;
    std::size_t i = home(hash);
    for (;;) {
      const std::uint64_t s = slots_[i];
      if (s == kEmpty) return kNoSlot;
      if (s == want) return i;
      i = next(i);
    }
  }

  void place(std::uint64_t hash, std::uint32_t pos) {
    std::size_t i = home(hash);
    while (slots_[i] != kEmpty) i = next(i);
    slots_[i] = tag_of(hash) | pos;
  }

  void rehash(std::size_t buckets) {
    // The new table is made before the old one is let go: a growth the
    // system refuses leaves the table as it was.
    std::vector<std::uint64_t> old;
    old.reserve(buckets);
    base::os::advise_huge_pages(old.data(), buckets * sizeof(std::uint64_t));
    // A load's id tables are tens of megabytes: their page faults are taken
    // on the helpers rather than one by one by this thread's fill.
    base::os::populate_pages_on_helpers(old.data(), buckets * sizeof(std::uint64_t));
    old.assign(buckets, kEmpty);
    slots_.swap(old);
    for (const std::uint64_t s : old) {
      if (s != kEmpty) place(s, static_cast<std::uint32_t>(s));
    }
  }

  std::vector<std::uint64_t> slots_;
};

}  // namespace knotwarden::graph::internal
