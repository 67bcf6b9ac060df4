// Cooperative interruption of a traversal run: a time-out (the option
// `evaluationTimeout`) and a cancel flag that another thread may set. The run
// holds one InterruptState; the code doing the run's work ticks it per unit of
// work and checks the clock and the flag at every 1024th unit, and the executor
// checks it before every step.
//
// Owned by the run's TraversalContext and used only from the run's thread; the
// cancel flag is the one shared part (set elsewhere, read with an atomic load).
// The calling thread's deadline and flag also end a wait for a graph's lock
// (CallerGaveUpCheck).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/graph_lock.hpp"

namespace knotwarden::traversal {

// A span or instant of the monotonic clock: whole seconds and nanoseconds.
struct ClockTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static ClockTime from_nanos(std::uint64_t ns);
  static ClockTime from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
  }
  bool is_zero() const { return secs == 0 && nanos == 0; }
  // seconds * 1000 + nanoseconds / 1e6, saturating at 2^64 - 1.
  std::uint64_t as_millis() const;
  friend bool operator==(const ClockTime&, const ClockTime&) = default;
  friend bool operator<(const ClockTime& a, const ClockTime& b) {
    return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
  }
};

// start + span, or none when the sum leaves the clock's range (signed 64-bit
// seconds): a time-out that large can never pass, so it means "no deadline".
std::optional<ClockTime> checked_add(ClockTime start, ClockTime span);
// a - b, zero when b is later than a.
ClockTime saturating_sub(ClockTime a, ClockTime b);
// The monotonic clock, exact: what deadlines are measured with.
ClockTime monotonic_now();
// The same clock as of the kernel's last tick (a few milliseconds behind,
// never ahead), for what only has to happen about once an interval.
ClockTime coarse_monotonic_now();

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The calling thread's current cancel flag (none by default). A run started on
// this thread takes its own reference to it; a check reads it in place,
// with no count of holders raised and lowered (an atomic each) per check.
// Good until the thread installs another.
const CancelFlag& thread_cancel_flag();
// Installs (or, with nullptr, removes) the calling thread's cancel flag.
void set_thread_cancel_flag(CancelFlag flag);

// Everything this file keeps per thread, in one place.
struct ThreadInterrupts;

// Installs a cancel flag as the calling thread's for as long as it lives,
// then puts back the one that was there.
//
// This scope and the other thread scopes below keep the thread's block
// they found when made: a scope lives on its thread's stack, and taking it
// down then needs no thread-local look-up (a call of __tls_get_addr in the
// Python module) of its own.
class ThreadCancelFlagScope {
 public:
  explicit ThreadCancelFlagScope(CancelFlag flag);
  ThreadCancelFlagScope(const ThreadCancelFlagScope&) = delete;
  ThreadCancelFlagScope& operator=(const ThreadCancelFlagScope&) = delete;
  ~ThreadCancelFlagScope();

 private:
  ThreadInterrupts* thread_;
  CancelFlag outer_;
};

// Whether the calling thread's cancel flag is set: a unit that would commit
// after it was set rolls back instead, since its caller has given up on it.
inline bool thread_cancel_requested() {
  const CancelFlag& flag = thread_cancel_flag();
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

// A deadline over everything the calling thread runs for one caller: a
// whole script with its traversals, sleeps and nested runs. Every run
// started on the thread while it is installed stops at it as at its own
// time-out (the earlier of the two wins), and reports the caller's span.
struct RunDeadline {
  ClockTime started;
  ClockTime timeout;
  ClockTime at;  // started + timeout
};

// A deadline of `timeout` from `started`, or none when the sum leaves the
// clock's range (it could never pass).
std::optional<RunDeadline> run_deadline_from(ClockTime started, ClockTime timeout);

// The calling thread's current deadline (none by default).
std::optional<RunDeadline> thread_run_deadline();

// Installs a deadline (none: keeps the thread without one) for as long as it
// lives, then puts back the one that was there. A nested scope never
// extends the outer deadline: the earlier one stays in force.
class ThreadRunDeadlineScope {
 public:
  explicit ThreadRunDeadlineScope(std::optional<RunDeadline> deadline);
  ThreadRunDeadlineScope(const ThreadRunDeadlineScope&) = delete;
  ThreadRunDeadlineScope& operator=(const ThreadRunDeadlineScope&) = delete;
  ~ThreadRunDeadlineScope();

 private:
  ThreadInterrupts* thread_;
  std::optional<RunDeadline> outer_;
};

// Whether the calling thread's deadline has passed.
bool thread_run_deadline_passed();

// The host's own interruption, for a run on its caller's thread: a host
// that waits for a run on another thread asks its own sources (a signal
// handler, say) while it waits and sets the run's cancel flag; where the
// caller's thread runs the job itself, nobody waits, so the run asks the
// host instead, at its interruption checks, at most once an interval. The
// host is asked on the run's thread, in the middle of the run (graph locks
// may be held), and must not start a run of its own there.
class HostInterruptPoll {
 public:
  // True asks the run to stop: the scope's cancel flag is then set.
  virtual bool asks_to_stop() = 0;

 protected:
  ~HostInterruptPoll() = default;
};

// Installs `poll` for the calling thread's runs for as long as it lives,
// first asked `interval` after it is made; a stop it asks for sets `cancel`,
// which the runs started inside read as their own. Scopes nest (the inner
// one is in force); no poll is asked while one is being asked.
// The host poll a ThreadHostPollScope installed.
struct InstalledHostPoll {
  HostInterruptPoll* poll = nullptr;
  CancelFlag cancel;
  ClockTime interval;
  ClockTime next_due;
};

class ThreadHostPollScope {
 public:
  ThreadHostPollScope(HostInterruptPoll& poll, CancelFlag cancel, ClockTime interval);
  ThreadHostPollScope(const ThreadHostPollScope&) = delete;
  ThreadHostPollScope& operator=(const ThreadHostPollScope&) = delete;
  ~ThreadHostPollScope();

  static bool installed();

 private:
  ThreadInterrupts* thread_;
  InstalledHostPoll outer_;
};


// What stopped a run.
struct Interruption {
  enum class Kind : std::uint8_t { kTimeout, kCancelled };
  Kind kind;
  std::uint64_t limit_ms;    // the time-out, for kTimeout
  std::uint64_t elapsed_ms;  // time since the run started
};

class InterruptState {
 public:
  // The state for a run that starts now, or none when there is neither a
  // deadline nor a cancel flag (then nothing is ever checked or counted).
  // The thread's deadline (thread_run_deadline) stands in for `timeout`
  // when it comes first.
  static std::optional<InterruptState> for_run(std::optional<ClockTime> timeout,
                                               CancelFlag cancel);
  // for_run with the calling thread's cancel flag (thread_cancel_flag()),
  // read from the block the state keeps anyway.
  static std::optional<InterruptState> for_run(std::optional<ClockTime> timeout);
  // For tests: a state with an explicit start instant.
  static InterruptState for_testing(ClockTime started, ClockTime timeout,
                                    CancelFlag cancel);

  // Cancellation first, then the deadline (reached when now >= deadline).
  // Has no side effect: asking again gives the same answer.
  std::optional<Interruption> poll() const;
  std::optional<Interruption> poll_at(ClockTime now) const;

  // poll() as the error that ends the run.
  [[nodiscard]] Status check() const;

  // One unit of work: checks when the counter reaches a multiple of 1024.
  [[nodiscard]] Status tick() {
    ++ticks_;
    if ((ticks_ & 1023u) != 0) [[likely]] return {};
    return check();
  }
  // n units at once: checks when n >= 1024 or the counter crossed a multiple
  // of 1024.
  [[nodiscard]] Status tick_n(std::uint64_t n) {
    const std::uint32_t before = ticks_;
    ticks_ = before + static_cast<std::uint32_t>(n);
    if (n >= 1024 || ((before ^ ticks_) & ~std::uint32_t{1023}) != 0) return check();
    return {};
  }

  std::uint32_t ticks() const { return ticks_; }
  std::optional<ClockTime> deadline() const { return deadline_; }
  ClockTime timeout() const { return timeout_; }

 private:
  InterruptState(ClockTime started, ClockTime timeout, CancelFlag cancel);
  InterruptState(ThreadInterrupts& thread, ClockTime started, ClockTime timeout, CancelFlag cancel);
  static std::optional<InterruptState> start(ThreadInterrupts& thread, std::optional<ClockTime> timeout,
                                             CancelFlag cancel);

  // The interruption state of the thread the run was made on, looked up
  // once: a check reads it through this, not through a thread-local
  // lookup of its own per check.
  ThreadInterrupts* thread_;
  ClockTime started_;
  ClockTime timeout_;
  std::optional<ClockTime> deadline_;
  CancelFlag cancel_;
  std::uint32_t ticks_ = 0;
};

// The error of an interruption (Timeout or Cancelled).
Error interruption_error(const Interruption& why);

// Why the calling thread's caller has given up on what it runs: its cancel
// flag was set, or its deadline passed (cancellation first); none while
// neither holds.
std::optional<Interruption> thread_caller_gave_up();
// The error of thread_caller_gave_up(), for a caller that found it had (a
// cancellation should it not have).
Error caller_gave_up_error();

// A wait for a graph's lock that ends once the calling thread's caller gave
// up (thread_caller_gave_up): a run blocked behind another thread's atomic
// run then ends with the time-out or cancellation it would meet running.
class CallerGaveUpCheck final : public graph::LockWaitCheck {
 public:
  bool give_up() const override { return thread_caller_gave_up().has_value(); }
};

// The tick rule for callers that hold an optional state.
[[nodiscard]] inline Status tick_interrupt(InterruptState* state) {
  if (state == nullptr) [[likely]] return {};
  return state->tick();
}

}  // namespace knotwarden::traversal
