// ProcessShared: threads that start together read one value when its
// Shareable accepts it, and each its own when it refuses it.
#include "knotwarden/base/process_shared.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace knotwarden::base {
namespace {

struct Made {
  int serial = 0;
};

std::atomic<int> shared_builds{0};
std::atomic<int> own_builds{0};

Made build_shared() { return {++shared_builds}; }
Made build_own() { return {++own_builds}; }
bool accept(const Made&) { return true; }
bool refuse(const Made&) { return false; }

// Read on the thread: a value of the thread's own ends with it.
struct Read {
  const Made* value = nullptr;
  int serial = 0;
  bool again_same = false;
  bool shared = false;
};

// Every thread waits for the others, then asks twice.
template <class Shared>
std::vector<Read> read_on_threads_at_once(std::size_t n) {
  std::latch start(static_cast<std::ptrdiff_t>(n));
  std::vector<Read> reads(n);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      reads[t].value = &Shared::get();
      reads[t].serial = reads[t].value->serial;
      reads[t].again_same = &Shared::get() == reads[t].value;
      reads[t].shared = Shared::shared_here();
    });
  }
  for (std::thread& th : threads) th.join();
  return reads;
}

TEST(ProcessSharedTest, ThreadsStartingTogetherReadOneValue) {
  using Shared = ProcessShared<&build_shared, &accept>;
  constexpr std::size_t kThreads = 8;
  const std::vector<Read> reads = read_on_threads_at_once<Shared>(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reads[t].value, reads[0].value) << "thread " << t;
    EXPECT_TRUE(reads[t].again_same) << "thread " << t;
    EXPECT_TRUE(reads[t].shared) << "thread " << t;
  }
  // A thread that came later builds nothing; those that lost the race
  // dropped their builds.
  const int built = shared_builds.load();
  EXPECT_EQ(&Shared::get(), reads[0].value);
  EXPECT_EQ(shared_builds.load(), built);
  EXPECT_GE(built, 1);
  EXPECT_LE(built, static_cast<int>(kThreads));
}

TEST(ProcessSharedTest, AValueItRefusesStaysWithTheThreadThatBuiltIt) {
  using Own = ProcessShared<&build_own, &refuse>;
  constexpr std::size_t kThreads = 4;
  const std::vector<Read> reads = read_on_threads_at_once<Own>(kThreads);
  std::set<int> serials;
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(reads[t].again_same) << "thread " << t;
    EXPECT_FALSE(reads[t].shared) << "thread " << t;
    serials.insert(reads[t].serial);
  }
  EXPECT_EQ(serials.size(), kThreads);
  EXPECT_FALSE(Own::shared_here());
  EXPECT_EQ(own_builds.load(), static_cast<int>(kThreads) + 1);
}

}  // namespace
}  // namespace knotwarden::base
