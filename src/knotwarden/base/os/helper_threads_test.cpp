#include "knotwarden/base/os/helper_threads.hpp"

#include "knotwarden/base/testing/helpers_held.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace knotwarden::base::os {
namespace {

// Runs run_parts(parts) and answers whether every part ran exactly once,
// each before run_parts returned.
bool each_part_runs_once(std::size_t parts) {
  std::vector<std::atomic<int>> ran(parts);
  run_parts(parts, [&](std::size_t p) noexcept { ran[p].fetch_add(1, std::memory_order_relaxed); });
  for (const std::atomic<int>& r : ran) {
    if (r.load() != 1) return false;
  }
  return true;
}

// Many callers at once, each offering runs of every width, some of whose
// parts offer runs of their own: every part of every run runs once, and
// however many runs are offered the process never holds more helpers than
// its cap (a thread per part per run would have made thousands).
TEST(HelperThreads, ManyOffersAtOnceRunEveryPartOnceOnKeptThreads) {
  constexpr int kCallers = 8;
  constexpr int kRounds = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t parts = static_cast<std::size_t>((round + c) % 13);
        if (!each_part_runs_once(parts)) ++wrong;
        // Nested: each outer part offers an inner run while the outer
        // run's helpers are busy with it.
        std::vector<std::atomic<int>> inner_ok(3);
        run_parts(3, [&](std::size_t p) noexcept {
          inner_ok[p].store(each_part_runs_once(static_cast<std::size_t>(round % 5 + 2)) ? 1 : 2);
        });
        for (const std::atomic<int>& ok : inner_ok) {
          if (ok.load() != 1) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(helper_threads_started_for_testing(), kMostHelperThreads);
  EXPECT_GE(helper_threads_started_for_testing(), 1u);
}

// With every helper busy and none left to start (as when the system
// refuses a thread), a run is done by its caller alone, every part on the
// calling thread; once the helpers are free they serve again.
TEST(HelperThreads, ACallerWithNoHelperToHaveFinishesTheRunAlone) {
  {
    testing::AllHelpersHeld held;
    if (held.held() < kMostHelperThreads) GTEST_SKIP() << "the system gave only " << held.held() << " threads";
    const std::thread::id here = std::this_thread::get_id();
    std::vector<std::thread::id> ran_on(16);
    run_parts(ran_on.size(), [&](std::size_t p) noexcept { ran_on[p] = std::this_thread::get_id(); });
    for (const std::thread::id id : ran_on) EXPECT_EQ(id, here);
    // An offer alone finds no helper either.
    std::atomic<int> joined{0};
    HelperOffer none(HelperTask{[](void* j, std::size_t) noexcept { ++*static_cast<std::atomic<int>*>(j); }, &joined},
                     4);
    EXPECT_EQ(none.finish(), 0u);
    EXPECT_EQ(joined.load(), 0);
  }
  EXPECT_TRUE(each_part_runs_once(9));
  EXPECT_LE(helper_threads_started_for_testing(), kMostHelperThreads);
}

// Waits until a helper joins an offer, and answers whether one did: the
// proof that the calling process has helpers that serve (a child after
// fork() has none of its parent's).
bool a_helper_joins() {
  struct Seen {
    std::mutex mu;
    std::condition_variable joined;
    bool any = false;
  } seen;
  HelperOffer offer(HelperTask{[](void* s, std::size_t) noexcept {
                                 auto& seen = *static_cast<Seen*>(s);
                                 const std::lock_guard lock(seen.mu);
                                 seen.any = true;
                                 seen.joined.notify_all();
                               },
                               &seen},
                    2);
  {
    std::unique_lock lock(seen.mu);
    seen.joined.wait(lock, [&] { return seen.any; });
  }
  return offer.finish() >= 1;
}

// A child made by fork() after the parent's helpers served has none of
// those threads: its offers start helpers of its own, which serve runs from
// several of its threads at once, and the parent's go on serving it.
TEST(HelperThreads, AForkedChildServesItsRunsOnHelpersOfItsOwn) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer cannot follow the child of a process with threads";
#endif
  ASSERT_TRUE(a_helper_joins());
  ASSERT_TRUE(each_part_runs_once(8));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);
    int bad = helper_threads_started_for_testing() == 0 ? 0 : 1;
    if (!a_helper_joins()) bad |= 2;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&] {
        for (std::size_t parts = 0; parts < 20; ++parts) {
          if (!each_part_runs_once(parts)) ++wrong;
        }
      });
    }
    for (std::thread& t : callers) t.join();
    if (wrong.load() != 0) bad |= 4;
    if (helper_threads_started_for_testing() == 0) bad |= 8;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(a_helper_joins());
}


// Tasks whose helpers stay in them until let go, counting those that came
// to each of two doors.
struct Holding {
  struct Door {
    Holding* holding;
    int which;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::size_t came[2] = {0, 0};
  std::size_t let_go = 0;  // how many may leave
  bool all_go = false;
  Door doors[2] = {{this, 0}, {this, 1}};

  static void run(void* door, std::size_t) noexcept {
    const Door& d = *static_cast<const Door*>(door);
    Holding& h = *d.holding;
    std::unique_lock lock(h.mu);
    ++h.came[d.which];
    h.changed.notify_all();
    h.changed.wait(lock, [&] { return h.all_go || h.let_go > 0; });
    if (!h.all_go) --h.let_go;
  }
  HelperTask task(int which = 0) { return HelperTask{&Holding::run, &doors[which]}; }
  template <typename Ready>
  void wait_for(Ready ready) {
    std::unique_lock lock(mu);
    changed.wait(lock, ready);
  }
  void release(bool all) {
    {
      const std::lock_guard lock(mu);
      if (all) {
        all_go = true;
      } else {
        ++let_go;
      }
    }
    changed.notify_all();
  }
};

// An offer whose helpers park (a load's scanners, waiting for regions for
// as long as it reads) is listed first and still wants helpers; a run
// offered after it must not wait behind it for a helper to come free. With
// every helper held and none left to start, one let go must serve the run,
// not park in the older offer.
TEST(HelperThreads, AnIdleHelperServesARunBeforeAnOfferThatParks) {
  Holding all;
  HelperOffer holding(all.task(), kMostHelperThreads);
  all.wait_for([&] { return all.came[0] > 0 && all.came[0] == helper_threads_started_for_testing(); });
  if (all.came[0] < kMostHelperThreads) {
    all.release(true);
    GTEST_SKIP() << "the system gave only " << all.came[0] << " threads";
  }
  Holding doors;
  HelperOffer parks(doors.task(0), 2, OfferKind::kParks);
  HelperOffer works(doors.task(1), 1);
  all.release(false);
  // The helper let go comes to one door or the other.
  doors.wait_for([&] { return doors.came[0] + doors.came[1] > 0; });
  {
    const std::lock_guard lock(doors.mu);
    EXPECT_EQ(doors.came[1], 1u);
    EXPECT_EQ(doors.came[0], 0u);
  }
  doors.release(true);
  EXPECT_EQ(works.finish(), 1u);
  all.release(true);
  EXPECT_EQ(holding.finish(), kMostHelperThreads);
  // The parking offer is served once helpers are free.
  doors.wait_for([&] { return doors.came[0] == 2; });
  EXPECT_EQ(parks.finish(), 2u);
}

// A fork() in the caller's own part, with a helper of the parent's in the
// task: the child has neither that helper nor a right to the parent's
// pool, so its finish() drops the offer instead of waiting for a helper
// that is not there; the parent's goes on and is waited for as ever.
TEST(HelperThreads, AForkInTheCallersOwnPartLeavesTheChildNothingToWaitFor) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer cannot follow the child of a process with threads";
#endif
  Holding held;
  std::size_t joined = 0;
  pid_t pid = -1;
  joined = run_with_helpers(held.task(), 1, [&] {
    held.wait_for([&] { return held.came[0] == 1; });
    pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      return;
    }
    held.release(true);
  });
  if (pid == 0) {
    // The child's copy of the offer was finished above, answering 0;
    // its own offers are served by helpers of its own.
    int bad = joined == 0 ? 0 : 1;
    if (!a_helper_joins()) bad |= 2;
    _exit(bad);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(joined, 1u);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace knotwarden::base::os
