// The counting allocator as the global operator new/delete of this binary:
// every block raises the thread's counters and the process total, and its
// release brings the bytes in use back, whichever form of new and delete.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/large_block_cache.hpp"

namespace knotwarden::base {
namespace {

struct alignas(64) Wide {
  unsigned char bytes[200];
};

TEST(CountingAllocator, EveryFormOfNewIsCountedAndGivenBack) {
  const struct {
    const char* name;
    void* (*make)();
    void (*drop)(void*);
  } cases[] = {
      {"plain", [] { return static_cast<void*>(new std::int64_t[100]); },
       [](void* p) { delete[] static_cast<std::int64_t*>(p); }},
      {"sized delete", [] { return static_cast<void*>(new std::uint64_t(7)); },
       [](void* p) { delete static_cast<std::uint64_t*>(p); }},
      {"over-aligned", [] { return static_cast<void*>(new Wide()); },
       [](void* p) { delete static_cast<Wide*>(p); }},
      {"over-aligned array", [] { return static_cast<void*>(new Wide[3]); },
       [](void* p) { delete[] static_cast<Wide*>(p); }},
      {"nothrow", [] { return static_cast<void*>(new (std::nothrow) char[1000]); },
       [](void* p) { delete[] static_cast<char*>(p); }},
      {"zero bytes", [] { return static_cast<void*>(new char[0]); },
       [](void* p) { delete[] static_cast<char*>(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreadAllocationCounters before = thread_allocation_counters();
    const std::uint64_t total_before = allocated_bytes_total();
    void* p = c.make();
    const ThreadAllocationCounters held = thread_allocation_counters();
    const std::uint64_t total_held = allocated_bytes_total();
    c.drop(p);
    const ThreadAllocationCounters after = thread_allocation_counters();

    EXPECT_EQ(held.allocations, before.allocations + 1);
    const std::int64_t grown = held.current_bytes - before.current_bytes;
    EXPECT_GT(grown, 0);
    EXPECT_EQ(held.allocated_total - before.allocated_total, static_cast<std::uint64_t>(grown));
    // Only this thread allocates here, so the total moves with it.
    EXPECT_EQ(static_cast<std::int64_t>(total_held - total_before), grown);
    EXPECT_EQ(after.current_bytes, before.current_bytes);
    EXPECT_EQ(after.allocated_total, held.allocated_total);
    EXPECT_EQ(allocated_bytes_total(), total_before);
  }
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(std::make_unique<Wide>().get()) % 64, 0u);
}

TEST(CountingAllocator, ABlockFreedOnAnotherThreadLowersThatThread) {
  std::unique_ptr<std::vector<char>> block;
  std::int64_t allocating_delta = 0;
  std::int64_t freeing_delta = 0;
  std::thread([&] {
    const std::int64_t before = thread_allocation_counters().current_bytes;
    block = std::make_unique<std::vector<char>>(4096);
    allocating_delta = thread_allocation_counters().current_bytes - before;
  }).join();
  std::thread([&] {
    const std::int64_t before = thread_allocation_counters().current_bytes;
    block.reset();
    freeing_delta = thread_allocation_counters().current_bytes - before;
  }).join();
  EXPECT_GE(allocating_delta, 4096);
  EXPECT_EQ(freeing_delta, -allocating_delta);
}

// A cached block is not in use: released into the cache it leaves the
// counts as a free does, taken again it counts as an allocation, and the
// cache freeing it moves no count. Memory budgets read these counts.
TEST(CountingAllocator, CachedLargeBlocksAreNotInUse) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  os::LargeBlockCache cache(64 * kMiB, 64 * kMiB);
  const ThreadAllocationCounters before = thread_allocation_counters();
  const std::uint64_t total_before = allocated_bytes_total();

  void* p = cache.allocate(5 * kMiB);
  const ThreadAllocationCounters held = thread_allocation_counters();
  const std::uint64_t total_held = allocated_bytes_total();
  EXPECT_GE(total_held - total_before, 6 * kMiB);  // whole 2 MiB blocks
  EXPECT_EQ(held.allocations, before.allocations + 1);

  cache.deallocate(p, 5 * kMiB);
  EXPECT_EQ(cache.cached_bytes(), 6 * kMiB);
  EXPECT_EQ(allocated_bytes_total(), total_before);
  EXPECT_EQ(thread_allocation_counters().current_bytes, before.current_bytes);

  void* q = cache.allocate(6 * kMiB);
  EXPECT_EQ(q, p);
  EXPECT_EQ(allocated_bytes_total(), total_held);
  EXPECT_EQ(thread_allocation_counters().current_bytes, held.current_bytes);
  EXPECT_EQ(thread_allocation_counters().allocations, held.allocations + 1);
  cache.deallocate(q, 6 * kMiB);

  // A request the cached block cannot serve frees it first: only the new
  // block counts.
  void* big = cache.allocate(20 * kMiB);
  EXPECT_EQ(cache.cached_blocks(), 0u);
  EXPECT_GE(allocated_bytes_total() - total_before, 20 * kMiB);
  EXPECT_LT(allocated_bytes_total() - total_before, 21 * kMiB);
  cache.deallocate(big, 20 * kMiB);
  cache.trim(0);
  EXPECT_EQ(allocated_bytes_total(), total_before);
  const ThreadAllocationCounters after = thread_allocation_counters();
  EXPECT_EQ(after.current_bytes, before.current_bytes);
  EXPECT_EQ(after.allocations, held.allocations + 2);
}

// Threads hold part of what they count back from the shared total for a
// while; whatever they allocate, keep or free, and however they end, the
// total comes back to where it was once their blocks are freed, here or on
// another thread. Swept over the sizes around the holding slack.
TEST(CountingAllocator, ThreadsThatEndLeaveTheTotalExact) {
  constexpr std::size_t kSlack = static_cast<std::size_t>(internal::kUnpostedSlackBytes);
  for (const std::size_t bytes : {std::size_t{16}, std::size_t{1000}, kSlack / 2, kSlack - 64, kSlack + 64,
                                  4 * kSlack}) {
    for (const std::size_t threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << bytes << " bytes, " << threads << " threads");
      // On the stack: the test's own containers would count too.
      std::unique_ptr<std::vector<char>> kept[3];
      std::thread running[3];
      const std::uint64_t total_before = allocated_bytes_total();
      for (std::size_t t = 0; t < threads; ++t) {
        running[t] = std::thread([&kept, bytes, t] {
          // Some blocks go before the thread ends, one stays for the caller.
          for (std::size_t i = 1; i <= 5; ++i) {
            std::vector<char> passing(bytes * i);
            static_cast<volatile char&>(passing.back()) = 1;
          }
          kept[t] = std::make_unique<std::vector<char>>(bytes);
        });
      }
      for (std::size_t t = 0; t < threads; ++t) running[t].join();
      EXPECT_GE(allocated_bytes_total(), total_before + bytes * threads);
      for (auto& block : kept) block.reset();
      EXPECT_EQ(allocated_bytes_total(), total_before);
    }
  }
}

}  // namespace
}  // namespace knotwarden::base
