#include "knotwarden/graph/graph_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace knotwarden::graph {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; the lock's waiting is observed through
// its word, never through timing assertions.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 300000; ++i) {  // generous: the host may be heavily loaded
    if (pred()) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

TEST(GraphLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  GraphLock lock;
  lock.lock_shared();
  lock.lock_shared();  // two readers inside at once
  EXPECT_EQ(lock.word_for_testing(), 2 * GraphLock::kReader);

  std::atomic<int> order{0};
  int writer_at = 0;
  int late_reader_at = 0;
  std::thread writer([&] {
    lock.lock();
    writer_at = ++order;
    lock.unlock();
  });
  // The writer has claimed the lock and waits for the two readers.
  ASSERT_TRUE(eventually([&] { return (lock.word_for_testing() & GraphLock::kWriter) != 0; }));
  EXPECT_FALSE(lock.try_lock_shared());
  std::thread late_reader([&] {
    lock.lock_shared();
    late_reader_at = ++order;
    lock.unlock_shared();
  });
  ASSERT_TRUE(eventually([&] { return (lock.word_for_testing() & GraphLock::kParked) != 0; }));
  EXPECT_EQ(order.load(), 0);

  lock.unlock_shared();
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(late_reader_at, 2);
  EXPECT_EQ(lock.word_for_testing(), 0u);
}

TEST(GraphLock, WritersExcludeEachOtherUnderContention) {
  GraphLock lock;
  long counter = 0;
  std::atomic<int> readers_inside_with_writer{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.lock();
        ++counter;
        lock.unlock();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.lock_shared();
        if ((lock.word_for_testing() & GraphLock::kWriter) != 0 &&
            (lock.word_for_testing() >> 4) == 0) {
          ++readers_inside_with_writer;
        }
        lock.unlock_shared();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_EQ(readers_inside_with_writer.load(), 0);
  EXPECT_EQ(lock.word_for_testing(), 0u);
}

}  // namespace
}  // namespace knotwarden::graph
