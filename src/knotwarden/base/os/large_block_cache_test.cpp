#include "knotwarden/base/os/large_block_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace knotwarden::base::os {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A released block serves the next request it fits (up to a quarter
// larger), whatever size that asks for, and comes back at its own size.
TEST(LargeBlockCache, AReleasedBlockServesTheNextRequestItFits) {
  LargeBlockCache cache(64 * kMiB, 64 * kMiB);
  void* p = cache.allocate(9 * kMiB);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kLargeBlockBytes, 0u);
  std::memset(p, 1, 10 * kMiB);  // rounded up to whole 2 MiB blocks
  cache.deallocate(p, 9 * kMiB);
  EXPECT_EQ(cache.cached_bytes(), 10 * kMiB);

  void* q = cache.allocate(8 * kMiB);  // 10 MiB for 8: within a quarter
  EXPECT_EQ(q, p);
  EXPECT_EQ(cache.cached_blocks(), 0u);
  cache.deallocate(q, 8 * kMiB);
  EXPECT_EQ(cache.cached_bytes(), 10 * kMiB);  // its own size, not the request's

  // 10 MiB for 6 is too much slack, and 12 MiB does not fit: both miss,
  // and a miss frees what is cached before it allocates.
  for (const std::size_t bytes : {6 * kMiB, 12 * kMiB}) {
    SCOPED_TRACE(bytes);
    void* r = cache.allocate(bytes);
    EXPECT_EQ(cache.cached_blocks(), 0u);
    cache.deallocate(r, bytes);
    EXPECT_EQ(cache.cached_bytes(), bytes);
  }
}

// While in use the cache keeps up to the busy bound; the last end of use
// trims it to the idle bound, the largest blocks going first. Past either
// bound the oldest blocks go, and a block larger than the bound is freed.
TEST(LargeBlockCache, KeepsToItsBoundsAndGivesMemoryBack) {
  LargeBlockCache cache(32 * kMiB, 8 * kMiB);
  const auto release_new = [&](std::size_t bytes) { cache.deallocate(cache.allocate(bytes), bytes); };

  release_new(40 * kMiB);  // larger than either bound
  EXPECT_EQ(cache.cached_blocks(), 0u);
  release_new(10 * kMiB);  // over the idle bound
  EXPECT_EQ(cache.cached_blocks(), 0u);

  cache.begin_use();
  cache.begin_use();
  std::vector<void*> held;
  for (const std::size_t mib : {4, 16, 6, 8}) held.push_back(cache.allocate(mib * kMiB));
  cache.deallocate(held[0], 4 * kMiB);
  cache.deallocate(held[1], 16 * kMiB);
  cache.deallocate(held[2], 6 * kMiB);
  EXPECT_EQ(cache.cached_bytes(), 26 * kMiB);
  cache.deallocate(held[3], 8 * kMiB);  // 34 MiB would pass 32: the oldest goes
  EXPECT_EQ(cache.cached_bytes(), 30 * kMiB);
  cache.end_use();
  EXPECT_EQ(cache.cached_bytes(), 30 * kMiB);  // still one user
  cache.end_use();
  EXPECT_EQ(cache.cached_bytes(), 6 * kMiB);  // 16 and 8 went; 6 stays
  cache.trim(0);
  EXPECT_EQ(cache.cached_blocks(), 0u);
}

// Several threads take and return blocks of a few sizes at once; each
// marks both ends of the block it holds and finds its marks still there
// before it returns it, so two holders of one block would show.
TEST(LargeBlockCache, ThreadsNeverShareABlock) {
  LargeBlockCache cache(64 * kMiB, 64 * kMiB);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto mark = static_cast<unsigned char>(t + 1);
      for (int i = 0; i < 40; ++i) {
        const std::size_t bytes = (2 + static_cast<std::size_t>((i + t) % 3) * 2) * kMiB;
        auto* p = static_cast<unsigned char*>(cache.allocate(bytes));
        p[0] = mark;
        p[bytes - 1] = mark;
        std::this_thread::yield();
        wrong[static_cast<std::size_t>(t)] += (p[0] != mark) + (p[bytes - 1] != mark);
        cache.deallocate(p, bytes);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const int w : wrong) EXPECT_EQ(w, 0);
  EXPECT_LE(cache.cached_blocks(), LargeBlockCache::kMaxBlocks);
}

}  // namespace
}  // namespace knotwarden::base::os
