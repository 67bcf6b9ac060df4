// LargeBlockCache: large blocks kept after their release, so that the next
// big batch of a traversal (the next step's, or the next run's) takes one
// whose pages are already there. A fresh block costs a page fault and a
// zeroed page per 2 MiB (per 4 KiB without huge pages): for a run that
// makes batches of millions of traversers that is a third of its time.
// CachedBlockAllocator is the container allocator that goes through the
// process's cache; blocks below kLargeBlockBytes come from the heap as with
// LargeBlockAllocator (large_block_allocator.hpp), whose alignment and
// huge-page advice every cached block has too.
//
// Accounting: a cached block is not in use. While the counting allocator is
// linked (base/allocation_total.hpp), a block entering the cache leaves the
// counted bytes as its release would, and a block taken from it counts again
// as an allocation, so memory budgets and profiles see only blocks held.
//
// Bounds: at most kMaxBlocks blocks; while a user is busy (a traversal run,
// between begin_use() and end_use()) at most `busy_bytes`, else at most
// `idle_bytes`, to which the last end_use() trims. A request that no cached
// block fits empties the cache before it allocates, so cached blocks never
// sit beside a fresh one: a run's peak stays the one it reaches without the
// cache. A cached block serves a request it exceeds by at most a quarter.
//
// Thread-safe: one mutex guards the lists; blocks are freed outside it.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "knotwarden/base/os/large_block_allocator.hpp"

namespace knotwarden::base::os {

class LargeBlockCache {
 public:
  static constexpr std::size_t kMaxBlocks = 8;

  LargeBlockCache(std::size_t busy_bytes, std::size_t idle_bytes);
  // Frees the cached blocks; blocks still lent out must not come back.
  ~LargeBlockCache();
  LargeBlockCache(const LargeBlockCache&) = delete;
  LargeBlockCache& operator=(const LargeBlockCache&) = delete;

  // The process's cache. Never destroyed: a batch in static storage may be
  // released after the statics of this file are gone.
  static LargeBlockCache& process();

  // A 2 MiB-aligned block of at least `bytes` (kLargeBlockBytes or more);
  // throws std::bad_alloc.
  void* allocate(std::size_t bytes);
  // Takes back a block that allocate(bytes) handed out.
  void deallocate(void* p, std::size_t bytes) noexcept;
  // Frees cached blocks, the largest first, until at most `keep_bytes`
  // stay cached.
  void trim(std::size_t keep_bytes) noexcept;

  // Around a burst of use (a run): released blocks are kept up to the busy
  // bound until the last burst ends, which trims to the idle bound. Nests.
  void begin_use() noexcept;
  void end_use() noexcept;

  std::size_t cached_bytes() const;
  std::size_t cached_blocks() const;

 private:
  struct State;  // the lists and their mutex (large_block_cache.cpp)
  std::unique_ptr<State> state_;
};

// The blocks of 2 MiB and more of a CachedBlockAllocator: through the
// process's LargeBlockCache.
struct CachedLargeBlocks {
  static void* allocate(std::size_t bytes) { return LargeBlockCache::process().allocate(bytes); }
  static void deallocate(void* p, std::size_t bytes) noexcept { LargeBlockCache::process().deallocate(p, bytes); }
};

// Like LargeBlockAllocator, with the large blocks going through the cache.
// Stateless.
template <typename T>
using CachedBlockAllocator = LargeBlockAllocator<T, CachedLargeBlocks>;

}  // namespace knotwarden::base::os
