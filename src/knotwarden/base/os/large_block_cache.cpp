#include "knotwarden/base/os/large_block_cache.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/fork_generation.hpp"

namespace knotwarden::base::os {

namespace {

// The process's cache: up to 1 GiB of released batches while a run goes on,
// for its next steps; 256 MiB between runs, for the next run.
constexpr std::size_t kProcessCacheBusyBytes = std::size_t{1} << 30;
constexpr std::size_t kProcessCacheIdleBytes = std::size_t{256} << 20;

// What the counting allocator counted for the block: its usable size.
std::int64_t block_counted_bytes(void* p) {
  return static_cast<std::int64_t>(malloc_usable_size(p));
}

// A block entering the cache leaves the bytes in use, as its release would.
void count_block_set_aside(void* p) {
  if (!counting_allocator_active()) return;
  const std::int64_t n = block_counted_bytes(p);
  thread_allocation_note_free(static_cast<std::uint64_t>(n));
  allocation_total_add(-n);
}

// A block taken from the cache for a request counts as an allocation.
void count_block_reused(void* p) {
  if (!counting_allocator_active()) return;
  const std::int64_t n = block_counted_bytes(p);
  thread_allocation_note_alloc(static_cast<std::uint64_t>(n));
  allocation_total_add(n);
}

// A block leaving the cache for the heap is back in use for the moment its
// release takes it out again: no allocation is counted.
void free_cached_block(void* p, std::size_t bytes) noexcept {
  if (counting_allocator_active()) {
    const std::int64_t n = block_counted_bytes(p);
    internal::t_allocation.counters.current_bytes += n;
    allocation_total_add(n);
  }
  HeapLargeBlocks::deallocate(p, bytes);
}

std::size_t rounded_block_bytes(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - kLargeBlockBytes) throw std::bad_alloc();
  return (bytes + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
}

}  // namespace

struct LargeBlockCache::State {
  struct Block {
    void* p = nullptr;
    std::size_t bytes = 0;
  };
  // Blocks leaving the cache, freed once the lock is released.
  struct Released {
    Block blocks[kMaxBlocks + 1];
    std::size_t n = 0;

    void free_all() noexcept {
      for (std::size_t i = 0; i < n; ++i) free_cached_block(blocks[i].p, blocks[i].bytes);
    }
  };

  State(std::size_t busy, std::size_t idle) : busy_bytes(busy), idle_bytes(idle) { cached.reserve(kMaxBlocks); }

  void take_out(std::size_t i, Released& out) {
    cached_bytes.store(cached_bytes.load(std::memory_order_relaxed) - cached[i].bytes, std::memory_order_relaxed);
    out.blocks[out.n++] = cached[i];
    cached.erase(cached.begin() + static_cast<std::ptrdiff_t>(i));
  }

  std::mutex mu;
  std::vector<Block> cached;  // guarded by mu, oldest first
  // Blocks handed out larger than their request: deallocate() learns their
  // true size here. Guarded by mu.
  std::vector<Block> lent;
  // Written under mu; read without it where a stale answer only delays a
  // trim.
  std::atomic<std::size_t> cached_bytes{0};
  std::atomic<std::uint64_t> users{0};
  const std::size_t busy_bytes;
  const std::size_t idle_bytes;
};

LargeBlockCache::LargeBlockCache(std::size_t busy_bytes, std::size_t idle_bytes)
    : state_(std::make_unique<State>(busy_bytes, idle_bytes)) {}

LargeBlockCache::~LargeBlockCache() { trim(0); }

LargeBlockCache& LargeBlockCache::process() {
  alignas(LargeBlockCache) static unsigned char storage[sizeof(LargeBlockCache)];
  static LargeBlockCache* const cache = [] {
    LargeBlockCache* made =
        std::construct_at(reinterpret_cast<LargeBlockCache*>(storage), kProcessCacheBusyBytes, kProcessCacheIdleBytes);
    // A child whose parent had a thread inside the cache at the fork would
    // otherwise wait for ever on its first large block.
    hold_across_fork(made->state_->mu);
    return made;
  }();
  return *cache;
}

void* LargeBlockCache::allocate(std::size_t bytes) {
  const std::size_t want = rounded_block_bytes(bytes);
  State& s = *state_;
  State::Released dropped;
  {
    const std::lock_guard<std::mutex> lock(s.mu);
    std::size_t best = s.cached.size();
    for (std::size_t i = 0; i < s.cached.size(); ++i) {
      const std::size_t have = s.cached[i].bytes;
      if (have >= want && have - want <= want / 4 && (best == s.cached.size() || have < s.cached[best].bytes)) {
        best = i;
      }
    }
    if (best != s.cached.size()) {
      const State::Block b = s.cached[best];
      if (b.bytes != want) s.lent.push_back(b);  // may throw: nothing changed yet
      s.cached_bytes.store(s.cached_bytes.load(std::memory_order_relaxed) - b.bytes, std::memory_order_relaxed);
      s.cached.erase(s.cached.begin() + static_cast<std::ptrdiff_t>(best));
      count_block_reused(b.p);
      return b.p;
    }
    while (!s.cached.empty()) s.take_out(s.cached.size() - 1, dropped);
  }
  dropped.free_all();
  return HeapLargeBlocks::allocate(want);
}

void LargeBlockCache::deallocate(void* p, std::size_t bytes) noexcept {
  State::Block b{p, rounded_block_bytes(bytes)};
  State& s = *state_;
  State::Released dropped;
  bool keep = false;
  {
    const std::lock_guard<std::mutex> lock(s.mu);
    for (std::size_t i = 0; i < s.lent.size(); ++i) {
      if (s.lent[i].p == p) {
        b.bytes = s.lent[i].bytes;
        s.lent[i] = s.lent.back();
        s.lent.pop_back();
        break;
      }
    }
    const std::size_t bound = s.users.load(std::memory_order_relaxed) > 0 ? s.busy_bytes : s.idle_bytes;
    keep = b.bytes <= bound;
    if (keep) {
      while (!s.cached.empty() &&
             (s.cached.size() >= kMaxBlocks || s.cached_bytes.load(std::memory_order_relaxed) + b.bytes > bound)) {
        s.take_out(0, dropped);
      }
      // Out of use before another thread can take it.
      count_block_set_aside(p);
      s.cached.push_back(b);  // within the reserved kMaxBlocks
      s.cached_bytes.store(s.cached_bytes.load(std::memory_order_relaxed) + b.bytes, std::memory_order_relaxed);
    }
  }
  dropped.free_all();
  if (!keep) HeapLargeBlocks::deallocate(p, b.bytes);
}

void LargeBlockCache::trim(std::size_t keep_bytes) noexcept {
  State& s = *state_;
  // The end of every run asks: most find nothing to do, without the lock.
  if (s.cached_bytes.load(std::memory_order_relaxed) <= keep_bytes) return;
  State::Released dropped;
  {
    const std::lock_guard<std::mutex> lock(s.mu);
    while (s.cached_bytes.load(std::memory_order_relaxed) > keep_bytes) {
      std::size_t largest = 0;
      for (std::size_t i = 1; i < s.cached.size(); ++i) {
        if (s.cached[i].bytes > s.cached[largest].bytes) largest = i;
      }
      s.take_out(largest, dropped);
    }
  }
  dropped.free_all();
}

void LargeBlockCache::begin_use() noexcept { state_->users.fetch_add(1, std::memory_order_relaxed); }

void LargeBlockCache::end_use() noexcept {
  if (state_->users.fetch_sub(1, std::memory_order_relaxed) == 1) trim(state_->idle_bytes);
}

std::size_t LargeBlockCache::cached_bytes() const {
  return state_->cached_bytes.load(std::memory_order_relaxed);
}

std::size_t LargeBlockCache::cached_blocks() const {
  const std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cached.size();
}

}  // namespace knotwarden::base::os
