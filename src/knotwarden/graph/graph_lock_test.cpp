#include "knotwarden/graph/graph_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <thread>
#include <vector>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/testing/eventually.hpp"

namespace knotwarden::graph {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; the lock's waiting is observed through
// its word, never through timing assertions.
using base::testing::eventually;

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

// A writer that releases and at once takes the lock again passes a waiting
// reader over at most once: the reader, woken and beaten, parks again at its
// old place, and the next release hands it the lock (the read hold is in the
// word before the releaser returns). Counted in releases, not in time. The
// reader stays inside until the end, so the word after a hand-over shows it.
TEST(GraphLock, AReaderIsPassedOverAtMostOnceByALoopingWriter) {
  GraphLock lock;
  lock.lock();
  std::atomic<bool> reader_in{false};
  std::atomic<bool> reader_may_leave{false};
  std::thread reader([&] {
    lock.lock_shared();
    reader_in = true;
    while (!reader_may_leave) std::this_thread::yield();
    lock.unlock_shared();
  });
  std::vector<std::uint64_t> word_after_release;
  for (;;) {
    // The reader is parked (the lock is write-held, so it cannot be inside).
    ASSERT_TRUE(eventually([&] { return lock.parked_for_testing() == 1; }));
    lock.unlock();
    word_after_release.push_back(lock.word_for_testing());
    // Straight back in, as a looping writer does, unless the reader got in.
    bool retaken = false;
    while (!reader_in && !retaken) retaken = lock.try_lock();
    if (!retaken || word_after_release.size() == 50) break;
  }
  reader_may_leave = true;
  reader.join();
  if (!reader_in) lock.unlock();
  ASSERT_TRUE(reader_in.load());
  // Either the reader won the race after the first release, or the second
  // release handed it the lock: its read hold was in the word at once.
  ASSERT_LE(word_after_release.size(), 2u);
  if (word_after_release.size() == 2) {
    EXPECT_EQ(word_after_release[1], GraphLock::kReader);
  }
  EXPECT_EQ(lock.word_for_testing(), 0u);
  EXPECT_EQ(lock.parked_for_testing(), 0u);
}

// A reader among writers that loop without pause is passed over at most
// once per wait, whatever the scheduling: woken and beaten, it parks again at
// its old place and the next release hands it the lock. Counted by the lock
// itself, not by a clock.
TEST(GraphLock, AReaderBehindLoopingWritersIsPassedOverAtMostOnce) {
  GraphLock lock;
  constexpr int kWriters = 4;
  std::atomic<bool> stop{false};
  std::atomic<long> sections{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        lock.lock();
        sections.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return sections.load() > 1000; }));
  std::uint64_t worst = 0;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t before = GraphLock::parked_again_for_testing();
    lock.lock_shared();
    worst = std::max(worst, GraphLock::parked_again_for_testing() - before);
    lock.unlock_shared();
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_LE(worst, 1u);
  EXPECT_EQ(lock.word_for_testing(), 0u);
}

// Waiting threads are let in by arrival: a release lets in the readers that
// came before the first waiting writer, and that writer; a reader that came
// after the writer waits for it.
TEST(GraphLock, ReleaseWakesInArrivalOrder) {
  GraphLock lock;
  lock.lock();
  std::atomic<int> order{0};
  int first_reader_at = 0;
  int writer_at = 0;
  int last_reader_at = 0;
  std::thread first_reader([&] {
    lock.lock_shared();
    first_reader_at = ++order;
    lock.unlock_shared();
  });
  ASSERT_TRUE(eventually([&] { return lock.parked_for_testing() == 1; }));
  std::thread writer([&] {
    lock.lock();
    writer_at = ++order;
    lock.unlock();
  });
  ASSERT_TRUE(eventually([&] { return lock.parked_for_testing() == 2; }));
  std::thread last_reader([&] {
    lock.lock_shared();
    last_reader_at = ++order;
    lock.unlock_shared();
  });
  ASSERT_TRUE(eventually([&] { return lock.parked_for_testing() == 3; }));
  lock.unlock();
  first_reader.join();
  writer.join();
  last_reader.join();
  EXPECT_LT(writer_at, last_reader_at);
  EXPECT_EQ(lock.word_for_testing(), 0u);
}

// Many threads of both kinds: every waiter is let in once and nobody is left
// parked behind a free lock.
TEST(GraphLock, NoWaiterIsLeftBehind) {
  GraphLock lock;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  lock.lock();
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if ((t + i) % 3 == 0) {
          lock.lock();
          lock.unlock();
        } else {
          lock.lock_shared();
          lock.unlock_shared();
        }
      }
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return lock.parked_for_testing() > 0; }));
  lock.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 12);
  EXPECT_EQ(lock.word_for_testing(), 0u);
  EXPECT_EQ(lock.parked_for_testing(), 0u);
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

// A check that answers "give up" once it is told to.
class FlagCheck final : public LockWaitCheck {
 public:
  bool give_up() const override { return stop.load(); }
  std::atomic<bool> stop{false};
};

// Waiters with a check leave the queue without the lock when it tells them
// to, in both kinds and beside a waiter that stays: the stayer is let in at
// the release, and the lock ends free with nobody parked.
TEST(GraphLock, AWaiterGivesUpWhenItsCheckSaysSo) {
  GraphLock lock;
  lock.lock();
  FlagCheck check;
  std::atomic<int> gave_up{0};
  std::atomic<bool> stayer_in{false};
  std::thread writer([&] { gave_up += lock.lock_unless(check) ? 0 : 1; });
  std::thread reader([&] { gave_up += lock.lock_shared_unless(check) ? 0 : 1; });
  ASSERT_TRUE(eventually([&] { return lock.parked_for_testing() == 2; }));
  std::thread stayer([&] {
    lock.lock_shared();
    stayer_in = true;
    lock.unlock_shared();
  });
  ASSERT_TRUE(eventually([&] { return lock.parked_for_testing() == 3; }));
  check.stop = true;
  writer.join();
  reader.join();
  EXPECT_EQ(gave_up.load(), 2);
  EXPECT_EQ(lock.parked_for_testing(), 1u);
  EXPECT_FALSE(stayer_in.load());
  lock.unlock();
  stayer.join();
  EXPECT_TRUE(stayer_in.load());
  EXPECT_EQ(lock.word_for_testing(), 0u);

  // Alone in the queue, the last one to give up clears the parked bit, so
  // the holder's release takes the fast road.
  lock.lock();
  check.stop = false;
  std::thread last([&] { gave_up += lock.lock_unless(check) ? 0 : 1; });
  ASSERT_TRUE(eventually([&] { return lock.parked_for_testing() == 1; }));
  check.stop = true;
  last.join();
  EXPECT_EQ(lock.word_for_testing(), GraphLock::kWriter);
  lock.unlock();
  EXPECT_EQ(lock.word_for_testing(), 0u);
  // A free lock is taken whatever the check says.
  EXPECT_TRUE(lock.lock_unless(check));
  lock.unlock();
  EXPECT_TRUE(lock.lock_shared_unless(check));
  lock.unlock_shared();
}

// A writer that has claimed the lock and waits for a reader inside gives up
// too, and withdraws its claim: a reader queued behind it gets in beside the
// reader inside; a writer queued behind it claims in its place and gets the
// lock once the reader inside leaves; alone, it leaves the word as the
// readers inside made it, and they leave by the fast road.
TEST(GraphLock, AClaimingWriterThatGivesUpLetsTheQueueIn) {
  enum class Behind { kReader, kWriter, kNobody };
  for (const Behind behind : {Behind::kReader, Behind::kWriter, Behind::kNobody}) {
    SCOPED_TRACE(static_cast<int>(behind));
    GraphLock lock;
    lock.lock_shared();
    FlagCheck check;
    std::atomic<bool> gave_up{false};
    std::thread claimer([&] { gave_up = !lock.lock_unless(check); });
    const auto claimer_waits = [&] {
      return eventually([&] { return (lock.word_for_testing() & GraphLock::kWriterParked) != 0; });
    };
    ASSERT_TRUE(claimer_waits());
    std::atomic<bool> in{false};
    std::thread queued;
    if (behind == Behind::kReader) {
      queued = std::thread([&] {
        lock.lock_shared();
        in = true;
        lock.unlock_shared();
      });
    } else if (behind == Behind::kWriter) {
      queued = std::thread([&] {
        lock.lock();
        in = true;
        lock.unlock();
      });
    }
    if (queued.joinable()) {
      ASSERT_TRUE(eventually([&] { return lock.parked_for_testing() == 1; }));
    }
    EXPECT_FALSE(in.load());
    check.stop = true;
    claimer.join();
    EXPECT_TRUE(gave_up.load());
    if (behind == Behind::kReader) {
      queued.join();
      EXPECT_TRUE(in.load());
    } else if (behind == Behind::kWriter) {
      ASSERT_TRUE(claimer_waits());
      EXPECT_FALSE(in.load());
    } else {
      EXPECT_EQ(lock.word_for_testing(), GraphLock::kReader);
    }
    lock.unlock_shared();
    if (queued.joinable()) queued.join();
    EXPECT_TRUE(in.load() || behind == Behind::kNobody);
    EXPECT_EQ(lock.word_for_testing(), 0u);
  }
}

// A check that always answers "give up".
class AlwaysGiveUp final : public LockWaitCheck {
 public:
  bool give_up() const override { return true; }
};

// Children forked while threads park on, wake from, and give up waiting for
// a lock must find its parking queue usable: the queue's mutex is shared by
// every lock hashing there, so a child that inherited it taken would hang
// the first time one of its own locks had to park. The child asks the
// queue (which takes that mutex) under an alarm; a hung one dies of it.
TEST(GraphLock, ChildrenForkedWhileThreadsParkAndGiveUpCanUseTheParkingQueue) {
  enum class Work { kContend, kGiveUpQuieted };
  struct Case {
    const char* name;
    Work work;
  };
  const Case cases[] = {
      {"threads fork() does not quiet, contending", Work::kContend},
      {"quieted threads whose timed waits give up", Work::kGiveUpQuieted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphLock lock;
    if (c.work == Work::kGiveUpQuieted) lock.lock();  // every wait gives up
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&, t] {
        if (c.work == Work::kContend) {
          while (!stop.load()) {
            if (t % 3 == 0) {
              lock.lock_shared();
              lock.unlock_shared();
            } else {
              lock.lock();
              lock.unlock();
            }
            ++rounds;
          }
          return;
        }
        const base::os::ForkQuietThread quiet;
        const AlwaysGiveUp check;
        while (!stop.load()) {
          const bool got = t % 2 == 0 ? lock.lock_unless(check) : lock.lock_shared_unless(check);
          EXPECT_FALSE(got);
          ++rounds;
          base::os::fork_safepoint();
        }
      });
    }
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < 150; ++i) {
      const long before = rounds.load();
      while (rounds.load() == before) std::this_thread::yield();
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::alarm(3);
        (void)lock.parked_for_testing();
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        ++hung;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
      }
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
    if (c.work == Work::kGiveUpQuieted) lock.unlock();
    EXPECT_EQ(lock.word_for_testing(), 0u);
    EXPECT_EQ(lock.parked_for_testing(), 0u);
  }
}

}  // namespace
}  // namespace knotwarden::graph
