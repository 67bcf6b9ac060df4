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

}  // namespace
}  // namespace knotwarden::base::os
