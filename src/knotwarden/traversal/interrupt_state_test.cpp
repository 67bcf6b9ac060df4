#include "knotwarden/traversal/interrupt_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "knotwarden/traversal/work_allowance.hpp"

#include "knotwarden/base/allocation_total.hpp"

#include "knotwarden/error/traverser_error.hpp"

namespace knotwarden::traversal {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::string message_of(const Status& s) { return s.error()->message(); }

TEST(InterruptState, NoTimeoutAndNoFlagMeansNoState) {
  EXPECT_FALSE(InterruptState::for_run(std::nullopt, nullptr).has_value());
}

TEST(InterruptState, CancelFlagSetBeforeTheRunStopsTheFirstCheck) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  std::optional<InterruptState> st = InterruptState::for_run(std::nullopt, flag);
  ASSERT_TRUE(st.has_value());
  const Status s = st->check();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error()->kind(), error::TraverserErrorKind::kCancelled);
  EXPECT_EQ(message_of(s), "Traversal cancelled after 0 ms");
}

TEST(InterruptState, DeadlineReachedAndCancellationWins) {
  const ClockTime start{100, 0};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const InterruptState st = InterruptState::for_testing(start, ClockTime::from_millis(1500), flag);
  EXPECT_FALSE(st.poll_at({101, 499999999}).has_value());
  // The deadline instant itself counts as passed.
  const std::optional<Interruption> at = st.poll_at({101, 500000000});
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->kind, Interruption::Kind::kTimeout);
  EXPECT_EQ(at->limit_ms, 1500u);
  EXPECT_EQ(at->elapsed_ms, 1500u);
  EXPECT_EQ(error::make_error(error::TraverserError::Timeout{at->limit_ms, at->elapsed_ms})
                ->message(),
            "Traversal exceeded evaluationTimeout of 1500 ms (ran 1500 ms)");
  flag->store(true);
  const std::optional<Interruption> both = st.poll_at({200, 0});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->kind, Interruption::Kind::kCancelled);
  EXPECT_EQ(both->elapsed_ms, 100000u);
}

TEST(InterruptState, HugeTimeoutNeverTripsAndOverflowMeansNoDeadline) {
  // The largest timeout a query can give is far in the future, never an
  // instant time-out.
  std::optional<InterruptState> run =
      InterruptState::for_run(ClockTime::from_millis(kMaxU64), nullptr);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->check().has_value());
  // Where start plus timeout leaves the clock's range there is no deadline.
  constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max();
  const InterruptState st = InterruptState::for_testing(
      {kMaxSecs - 10, 999999999}, ClockTime::from_millis(kMaxU64), nullptr);
  EXPECT_FALSE(st.deadline().has_value());
  EXPECT_FALSE(st.poll_at({kMaxSecs, 0}).has_value());
  EXPECT_FALSE(checked_add({kMaxSecs, 999999999}, {0, 1}).has_value());
  EXPECT_EQ(checked_add({1, 999999999}, {0, 1}), (ClockTime{2, 0}));
  EXPECT_EQ(ClockTime::from_millis(kMaxU64).as_millis(), kMaxU64);
  EXPECT_EQ((ClockTime{kMaxU64, 999999999}).as_millis(), kMaxU64);
}

TEST(InterruptState, TicksCheckAtEveryMultipleOf1024) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  InterruptState st = InterruptState::for_testing(monotonic_now(), {}, flag);
  for (int i = 1; i < 1024; ++i) ASSERT_TRUE(st.tick().has_value()) << i;
  EXPECT_FALSE(st.tick().has_value());
  EXPECT_EQ(st.ticks(), 1024u);
  // A bulk tick checks when it crosses a multiple of 1024.
  InterruptState st2 = InterruptState::for_testing(monotonic_now(), {}, flag);
  EXPECT_TRUE(st2.tick_n(800).has_value());
  EXPECT_TRUE(st2.tick_n(200).has_value());
  EXPECT_FALSE(st2.tick_n(300).has_value());
  EXPECT_FALSE(st2.tick_n(5000).has_value());
}

TEST(InterruptState, TimeoutStopsALongLoopAtATickBoundary) {
  std::optional<InterruptState> st = InterruptState::for_run(ClockTime::from_millis(1), nullptr);
  ASSERT_TRUE(st.has_value());
  std::uint64_t units = 0;
  Status s;
  while (s.has_value() && units < 10000000000ULL) {
    s = st->tick();
    ++units;
  }
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(units % 1024, 0u);
  EXPECT_EQ(s.error()->kind(), error::TraverserErrorKind::kTimeout);
  const auto* t = s.error()->get_if<error::TraverserError::Timeout>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->limit_ms, 1u);
  EXPECT_GE(t->elapsed_ms, 1u);
}

TEST(InterruptState, ThreadCancelFlagIsPickedUpByTheRun) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  set_thread_cancel_flag(flag);
  std::optional<InterruptState> st = InterruptState::for_run(std::nullopt, thread_cancel_flag());
  set_thread_cancel_flag(nullptr);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->check().has_value());
  flag->store(true);
  EXPECT_FALSE(st->check().has_value());
}

// A run with a cancel flag and no deadline measures what its cancellation
// reports by the coarse clock: still the time since the run started, within
// a tick at either end, and a host poll due at once is still asked at every
// check.
TEST(InterruptState, CancellationWithoutADeadlineReportsTheTimeSinceTheStart) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<InterruptState> st = InterruptState::for_run(std::nullopt, flag);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->deadline().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(st->check().has_value());
  flag->store(true);
  const std::optional<Interruption> why = st->poll();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->kind, Interruption::Kind::kCancelled);
  EXPECT_GE(why->elapsed_ms, 20u);
  EXPECT_LT(why->elapsed_ms, 3600000u);
  // A deadline of the run's own keeps the exact start: a time-out that has
  // passed reports at least its own span.
  std::optional<InterruptState> timed = InterruptState::for_run(ClockTime::from_millis(30), nullptr);
  ASSERT_TRUE(timed.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(35));
  const std::optional<Interruption> late = timed->poll();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->kind, Interruption::Kind::kTimeout);
  EXPECT_GE(late->elapsed_ms, 30u);
}

TEST(InterruptState, TheThreadsDeadlineStandsInWhenItComesFirst) {
  const ClockTime now = monotonic_now();
  const ClockTime an_hour = ClockTime::from_millis(3600000);
  {
    // A deadline already passed ends a run with no time-out of its own,
    // reporting the caller's span.
    const ThreadRunDeadlineScope passed(RunDeadline{saturating_sub(now, an_hour), {0, 1000000}, now});
    EXPECT_TRUE(thread_run_deadline_passed());
    std::optional<InterruptState> st = InterruptState::for_run(std::nullopt, nullptr);
    ASSERT_TRUE(st.has_value());
    const Status s = st->check();
    ASSERT_FALSE(s.has_value());
    const auto* t = s.error()->get_if<error::TraverserError::Timeout>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->limit_ms, 1u);
    // A later one nested inside does not lift it; the run's own shorter
    // time-out still wins over a later thread deadline.
    const ThreadRunDeadlineScope later(run_deadline_from(now, an_hour));
    EXPECT_TRUE(thread_run_deadline_passed());
  }
  EXPECT_FALSE(thread_run_deadline().has_value());
  const ThreadRunDeadlineScope far(run_deadline_from(now, an_hour));
  std::optional<InterruptState> own = InterruptState::for_run(ClockTime::from_millis(5), nullptr);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->timeout(), ClockTime::from_millis(5));
  std::optional<InterruptState> inherited = InterruptState::for_run(std::nullopt, nullptr);
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->timeout(), an_hour);
  EXPECT_TRUE(inherited->check().has_value());
  // A span past the clock's range is no deadline.
  EXPECT_FALSE(run_deadline_from(now, ClockTime{~std::uint64_t{0}, 0}).has_value());
}

// A host poll that counts its askings and answers `stop` from the n-th on;
// `inner` is asked from inside it, as Python code that a signal handler
// runs may reach a check of its own.
class CountingPoll final : public HostInterruptPoll {
 public:
  explicit CountingPoll(int stop_from) : stop_from_(stop_from) {}
  bool asks_to_stop() override {
    ++asked;
    if (inner) (void)thread_caller_gave_up();
    return asked >= stop_from_;
  }
  int asked = 0;
  bool inner = false;

 private:
  int stop_from_;
};

TEST(ThreadHostPoll, AskedOnlyWhenDueAndItsStopCancelsTheRun) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const ThreadCancelFlagScope cancel(flag);
  std::optional<InterruptState> st = InterruptState::for_run(std::nullopt, thread_cancel_flag());
  ASSERT_TRUE(st.has_value());
  {
    // Not due within the run: checks and lock waits leave the host alone.
    CountingPoll poll(1);
    const ThreadHostPollScope scope(poll, flag, ClockTime{3600, 0});
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(st->check().has_value());
    EXPECT_FALSE(thread_caller_gave_up().has_value());
    EXPECT_EQ(poll.asked, 0);
  }
  // Due at every check: the second asking says stop, the flag is set, and
  // the run ends cancelled, as does a wait for a lock.
  CountingPoll poll(2);
  const ThreadHostPollScope scope(poll, flag, ClockTime{});
  ASSERT_TRUE(st->check().has_value());
  EXPECT_EQ(poll.asked, 1);
  EXPECT_FALSE(flag->load());
  const Status s = st->check();
  EXPECT_EQ(poll.asked, 2);
  EXPECT_TRUE(flag->load());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error()->kind(), error::TraverserErrorKind::kCancelled);
  EXPECT_TRUE(thread_caller_gave_up().has_value());
}

TEST(ThreadHostPoll, NotAskedFromInsideItselfAndGoneWithItsScope) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  CountingPoll outer_poll(1000);
  outer_poll.inner = true;
  {
    const ThreadHostPollScope scope(outer_poll, flag, ClockTime{});
    EXPECT_TRUE(ThreadHostPollScope::installed());
    EXPECT_FALSE(thread_caller_gave_up().has_value());
    EXPECT_EQ(outer_poll.asked, 1);
    CountingPoll inner_poll(1);
    auto inner_flag = std::make_shared<std::atomic<bool>>(false);
    {
      // The inner scope is in force while it lives.
      const ThreadHostPollScope inner(inner_poll, inner_flag, ClockTime{});
      (void)thread_caller_gave_up();
      EXPECT_EQ(inner_poll.asked, 1);
      EXPECT_TRUE(inner_flag->load());
    }
    EXPECT_EQ(outer_poll.asked, 1);
    (void)thread_caller_gave_up();
    EXPECT_EQ(outer_poll.asked, 2);
    EXPECT_FALSE(flag->load());
  }
  EXPECT_FALSE(ThreadHostPollScope::installed());
  (void)thread_caller_gave_up();
  EXPECT_EQ(outer_poll.asked, 2);
}

}  // namespace

// The thread's allowance, spent through the allocator's hooks (nothing
// else on this thread counts here): a run stops once its work passes the
// allowance, blocks and bytes alike, and names the limit of the script it
// was drawn from; an allowance that an outer one clips stops where the
// outer one's room ends and names the outer script's limit.
TEST(ThreadWorkAllowance, AStopNamesTheLimitOfTheScriptWhoseRoomRanOut) {
  struct Case {
    const char* name;
    std::optional<WorkAllowance> outer;
    std::uint64_t spent_in_outer;  // blocks, before the inner one is installed
    WorkAllowance inner;
    std::uint64_t blocks;  // spent in the inner one, each of `bytes`
    std::uint64_t bytes;
    std::optional<std::string> error;
  };
  constexpr std::uint64_t kSmall = 16;
  const Case cases[] = {
      {"at the allowance", std::nullopt, 0, {10, 77}, 10, kSmall, std::nullopt},
      {"past it", std::nullopt, 0, {10, 77}, 11, kSmall,
       "Resource limit 'script.max_operations' exceeded (limit 77)"},
      {"past it by bytes", std::nullopt, 0, {10, 77}, 1, kFreeWorkBytes + 10 * kBytesPerWork + kSmall,
       "Resource limit 'script.max_operations' exceeded (limit 77)"},
      {"bytes within it", std::nullopt, 0, {10, 77}, 1, kFreeWorkBytes + 9 * kBytesPerWork, std::nullopt},
      {"no limit known", std::nullopt, 0, {10}, 11, kSmall, "Resource limit 'script.max_operations' exceeded"},
      {"clipped by the outer", WorkAllowance{100, 5}, 95, {50, 9}, 6, kSmall,
       "Resource limit 'script.max_operations' exceeded (limit 5)"},
      {"within the clip", WorkAllowance{100, 5}, 95, {50, 9}, 5, kSmall, std::nullopt},
      {"inside the outer's room", WorkAllowance{100, 5}, 10, {3, 9}, 4, kSmall,
       "Resource limit 'script.max_operations' exceeded (limit 9)"},
  };
  const auto spend = [](std::uint64_t blocks, std::uint64_t bytes) {
    for (std::uint64_t i = 0; i < blocks; ++i) {
      base::thread_allocation_note_alloc(bytes);
      base::thread_allocation_note_free(bytes);
    }
  };
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  for (const Case& c : cases) {
    const ThreadWorkAllowanceScope outer(c.outer);
    spend(c.spent_in_outer, kSmall);
    const ThreadWorkAllowanceScope inner(c.inner);
    spend(c.blocks, c.bytes);
    const std::optional<InterruptState> st = InterruptState::for_run(std::nullopt, flag);
    ASSERT_TRUE(st.has_value());
    const Status s = st->check();
    if (!c.error) {
      EXPECT_TRUE(s.has_value()) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(message_of(s), *c.error) << c.name;
    }
  }
}

// Each thread scope keeps the block of the thread that made it, so that its
// destructor needs no look-up: several threads nesting every kind of scope
// at once each find their own flag, deadline, allowance and host poll in
// force inside, and exactly what was there before once each scope is gone.
TEST(ThreadScopes, NestedOnSeveralThreadsAtOncePutBackWhatEachThreadHad) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::vector<int> faults(kThreads, 0);
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([n, &faults] {
      int& fault = faults[static_cast<std::size_t>(n)];
      const auto expect = [&fault](bool ok) { fault += ok ? 0 : 1; };
      const auto outer_flag = std::make_shared<std::atomic<bool>>(false);
      const ThreadCancelFlagScope outer(outer_flag);
      for (int r = 0; r < kRounds; ++r) {
        const auto flag = std::make_shared<std::atomic<bool>>(r % 2 == 0);
        const ClockTime now = monotonic_now();
        const std::optional<RunDeadline> deadline =
            run_deadline_from(now, ClockTime{3600 + 10u * static_cast<std::uint64_t>(n), 0});
        {
          const ThreadCancelFlagScope cancel(flag);
          const ThreadRunDeadlineScope until(deadline);
          CountingPoll poll(1000000);
          const ThreadHostPollScope polled(poll, flag, ClockTime{3600, 0});
          const ThreadWorkAllowanceScope allowance(WorkAllowance{1u << 30});
          expect(thread_cancel_flag() == flag);
          expect(thread_run_deadline().has_value() && thread_run_deadline()->at == deadline->at);
          expect(ThreadHostPollScope::installed());
          // The run's state reads this thread's flag, set on even rounds.
          std::optional<InterruptState> st = InterruptState::for_run(std::nullopt);
          expect(st.has_value());
          if (st) expect(st->check().has_value() == (r % 2 != 0));
        }
        expect(thread_cancel_flag() == outer_flag);
        expect(!thread_run_deadline().has_value());
        expect(!ThreadHostPollScope::installed());
        // Only the outer flag is left, unset: no run stops.
        std::optional<InterruptState> st = InterruptState::for_run(std::nullopt);
        expect(st.has_value() && st->check().has_value());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int n = 0; n < kThreads; ++n) EXPECT_EQ(faults[static_cast<std::size_t>(n)], 0) << "thread " << n;
  EXPECT_EQ(thread_cancel_flag(), nullptr);
  EXPECT_FALSE(InterruptState::for_run(std::nullopt).has_value());
}

}  // namespace knotwarden::traversal
