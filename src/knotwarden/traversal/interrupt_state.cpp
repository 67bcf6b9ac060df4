#include "knotwarden/traversal/interrupt_state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/os/monotonic_clock.hpp"
#include "knotwarden/base/thread_block.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/work_allowance.hpp"

namespace knotwarden::traversal {
namespace {

constexpr std::uint64_t kMaxClockSecs =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

struct ThreadInterrupts {
  CancelFlag cancel_flag;
  std::optional<RunDeadline> run_deadline;
  // The allowance and the thread's allocation counts when it was installed.
  std::optional<WorkAllowance> work_allowance;
  std::uint64_t work_start = 0;
  std::uint64_t work_start_bytes = 0;
  InstalledHostPoll host;
  // True while the thread's host poll is being asked: Python code that a
  // signal handler runs may reach an interruption check of its own.
  bool host_polling = false;
  // The same thread's allocation counters, which the allowance is counted
  // in; the block is made on its own thread.
  const base::ThreadAllocationCounters* allocation = &base::this_thread_allocation_counters();
};

namespace {

// The calling thread's block, taken once by each function that reads or
// writes it: the scopes a call sets up and takes down touched it up to five
// times each.
ThreadInterrupts& thread_interrupts() { return base::thread_block<ThreadInterrupts>(); }

std::uint64_t allocations_now(const ThreadInterrupts& t) { return base::charged_allocations(*t.allocation); }
std::uint64_t bytes_now(const ThreadInterrupts& t) { return base::charged_bytes(*t.allocation); }

// What the thread spent since its allowance was installed.
std::uint64_t work_spent(const ThreadInterrupts& t) {
  return allocation_work(allocations_now(t) - t.work_start, bytes_now(t) - t.work_start_bytes);
}

// What is left of the thread's allowance.
std::uint64_t work_left(const ThreadInterrupts& t) {
  const std::uint64_t spent = work_spent(t);
  return spent < t.work_allowance->work ? t.work_allowance->work - spent : 0;
}

void poll_host(ThreadInterrupts& t) {
  InstalledHostPoll& host = t.host;
  if (host.poll == nullptr || t.host_polling) return;
  if (coarse_monotonic_now() < host.next_due) return;
  t.host_polling = true;
  const bool stop = host.poll->asks_to_stop();
  t.host_polling = false;
  // Counted from the poll's end: a host that takes long to answer (it waits
  // for the interpreter, say) is not asked again at once.
  const ClockTime after = coarse_monotonic_now();
  host.next_due = checked_add(after, host.interval).value_or(after);
  if (stop && host.cancel) host.cancel->store(true, std::memory_order_release);
}

// The key of the script limit a spent allowance reports.
constexpr std::string_view kScriptOperationsKey = "script.max_operations";

}  // namespace

ThreadWorkAllowanceScope::ThreadWorkAllowanceScope(std::optional<WorkAllowance> allowance)
    : thread_(&thread_interrupts()), outer_(), outer_start_(0) {
  ThreadInterrupts& t = *thread_;
  outer_ = t.work_allowance;
  outer_start_ = t.work_start;
  outer_start_bytes_ = t.work_start_bytes;
  if (!allowance) return;
  // Held to what the outer one has left, its stop is the outer one's.
  if (outer_ && work_left(t) < allowance->work) *allowance = WorkAllowance{work_left(t), outer_->limit};
  t.work_allowance = allowance;
  t.work_start = allocations_now(t);
  t.work_start_bytes = bytes_now(t);
}

ThreadWorkAllowanceScope::~ThreadWorkAllowanceScope() {
  ThreadInterrupts& t = *thread_;
  t.work_allowance = outer_;
  t.work_start = outer_start_;
  t.work_start_bytes = outer_start_bytes_;
}

std::uint64_t ClockTime::as_millis() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = nanos / 1000000u;
  if (secs > (kMax - extra) / 1000) return kMax;
  return secs * 1000 + extra;
}

std::optional<ClockTime> checked_add(ClockTime start, ClockTime span) {
  std::uint64_t nanos = std::uint64_t{start.nanos} + span.nanos;
  std::uint64_t carry = nanos / 1000000000u;
  nanos %= 1000000000u;
  if (start.secs > kMaxClockSecs || span.secs > kMaxClockSecs - start.secs) {
    return std::nullopt;
  }
  const std::uint64_t secs = start.secs + span.secs;
  if (secs > kMaxClockSecs - carry) return std::nullopt;
  return ClockTime{secs + carry, static_cast<std::uint32_t>(nanos)};
}

ClockTime saturating_sub(ClockTime a, ClockTime b) {
  if (a < b) return {};
  if (a.nanos >= b.nanos) return {a.secs - b.secs, a.nanos - b.nanos};
  return {a.secs - b.secs - 1, a.nanos + 1000000000u - b.nanos};
}

ClockTime ClockTime::from_nanos(std::uint64_t ns) {
  return {ns / 1000000000u, static_cast<std::uint32_t>(ns % 1000000000u)};
}

ClockTime monotonic_now() { return ClockTime::from_nanos(base::os::monotonic_nanos()); }

ClockTime coarse_monotonic_now() { return ClockTime::from_nanos(base::os::coarse_monotonic_nanos()); }

const CancelFlag& thread_cancel_flag() { return thread_interrupts().cancel_flag; }
void set_thread_cancel_flag(CancelFlag flag) { thread_interrupts().cancel_flag = std::move(flag); }

ThreadCancelFlagScope::ThreadCancelFlagScope(CancelFlag flag)
    : thread_(&thread_interrupts()), outer_(std::exchange(thread_->cancel_flag, std::move(flag))) {}

ThreadCancelFlagScope::~ThreadCancelFlagScope() { thread_->cancel_flag = std::move(outer_); }

std::optional<RunDeadline> run_deadline_from(ClockTime started, ClockTime timeout) {
  const std::optional<ClockTime> at = checked_add(started, timeout);
  if (!at) return std::nullopt;
  return RunDeadline{started, timeout, *at};
}

std::optional<RunDeadline> thread_run_deadline() { return thread_interrupts().run_deadline; }

ThreadRunDeadlineScope::ThreadRunDeadlineScope(std::optional<RunDeadline> deadline)
    : thread_(&thread_interrupts()), outer_() {
  ThreadInterrupts& t = *thread_;
  outer_ = t.run_deadline;
  if (deadline && (!outer_ || deadline->at < outer_->at)) t.run_deadline = deadline;
}

ThreadRunDeadlineScope::~ThreadRunDeadlineScope() { thread_->run_deadline = outer_; }

bool thread_run_deadline_passed() {
  const std::optional<RunDeadline>& deadline = thread_interrupts().run_deadline;
  return deadline && !(monotonic_now() < deadline->at);
}

InterruptState::InterruptState(ClockTime started, ClockTime timeout, CancelFlag cancel)
    : InterruptState(thread_interrupts(), started, timeout, std::move(cancel)) {}

InterruptState::InterruptState(ThreadInterrupts& thread, ClockTime started, ClockTime timeout, CancelFlag cancel)
    : thread_(&thread),
      started_(started),
      timeout_(timeout),
      deadline_(timeout.is_zero() ? std::nullopt : checked_add(started, timeout)),
      cancel_(std::move(cancel)) {}

std::optional<InterruptState> InterruptState::for_run(std::optional<ClockTime> timeout,
                                                      CancelFlag cancel) {
  return start(thread_interrupts(), timeout, std::move(cancel));
}

std::optional<InterruptState> InterruptState::for_run(std::optional<ClockTime> timeout) {
  ThreadInterrupts& t = thread_interrupts();
  return start(t, timeout, t.cancel_flag);
}

std::optional<InterruptState> InterruptState::start(ThreadInterrupts& t, std::optional<ClockTime> timeout,
                                                    CancelFlag cancel) {
  const ClockTime span = timeout.value_or(ClockTime{});
  // The exact clock is read only for a deadline of the run's own; one the
  // thread gives comes with its start.
  InterruptState state(t, span.is_zero() ? ClockTime{} : monotonic_now(), span, std::move(cancel));
  if (t.run_deadline && (!state.deadline_ || t.run_deadline->at < *state.deadline_)) {
    state.started_ = t.run_deadline->started;
    state.timeout_ = t.run_deadline->timeout;
    state.deadline_ = t.run_deadline->at;
  }
  if (!state.deadline_ && !state.cancel_ && !t.work_allowance) return std::nullopt;
  // Without a deadline the start only measures what a cancellation
  // reports, in milliseconds: the coarse clock does, and poll() reads the
  // same clock for it.
  if (!state.deadline_) state.started_ = coarse_monotonic_now();
  return state;
}

InterruptState InterruptState::for_testing(ClockTime started, ClockTime timeout,
                                           CancelFlag cancel) {
  return InterruptState(started, timeout, std::move(cancel));
}

// The poll is due about once an interval, so its times come from the
// coarse clock: a check that finds it not due costs no exact clock read.
ThreadHostPollScope::ThreadHostPollScope(HostInterruptPoll& poll, CancelFlag cancel, ClockTime interval)
    : thread_(&thread_interrupts()) {
  ThreadInterrupts& t = *thread_;
  const ClockTime now = coarse_monotonic_now();
  outer_ = std::exchange(t.host, InstalledHostPoll{&poll, std::move(cancel), interval,
                                                   checked_add(now, interval).value_or(now)});
}

ThreadHostPollScope::~ThreadHostPollScope() { thread_->host = std::move(outer_); }

bool ThreadHostPollScope::installed() { return thread_interrupts().host.poll != nullptr; }

std::optional<Interruption> InterruptState::poll() const {
  // Where a run looks at its interruption it holds no lock a forked child
  // could need.
  base::os::fork_safepoint();
  if (!cancel_ && !deadline_) return std::nullopt;
  poll_host(*thread_);
  if (deadline_) return poll_at(monotonic_now());
  // Only a cancellation can end a run without a deadline; its start was
  // read from the coarse clock (for_run), so is the time it reports.
  if (!cancel_->load(std::memory_order_acquire)) return std::nullopt;
  return Interruption{Interruption::Kind::kCancelled, 0,
                      saturating_sub(coarse_monotonic_now(), started_).as_millis()};
}

std::optional<Interruption> InterruptState::poll_at(ClockTime now) const {
  if (cancel_ && cancel_->load(std::memory_order_acquire)) {
    return Interruption{Interruption::Kind::kCancelled, 0,
                        saturating_sub(now, started_).as_millis()};
  }
  if (!deadline_ || now < *deadline_) return std::nullopt;
  return Interruption{Interruption::Kind::kTimeout, timeout_.as_millis(),
                      saturating_sub(now, started_).as_millis()};
}

Error interruption_error(const Interruption& why) {
  if (why.kind == Interruption::Kind::kCancelled) {
    return error::make_error(error::TraverserError::Cancelled{why.elapsed_ms});
  }
  return error::make_error(error::TraverserError::Timeout{why.limit_ms, why.elapsed_ms});
}

std::optional<Interruption> thread_caller_gave_up() {
  ThreadInterrupts& t = thread_interrupts();
  poll_host(t);
  if (t.cancel_flag && t.cancel_flag->load(std::memory_order_acquire)) {
    return Interruption{Interruption::Kind::kCancelled, 0, 0};
  }
  if (!t.run_deadline) return std::nullopt;
  const RunDeadline& deadline = *t.run_deadline;
  const ClockTime now = monotonic_now();
  if (now < deadline.at) return std::nullopt;
  return Interruption{Interruption::Kind::kTimeout, deadline.timeout.as_millis(),
                      saturating_sub(now, deadline.started).as_millis()};
}

Error caller_gave_up_error() {
  return interruption_error(thread_caller_gave_up().value_or(Interruption{Interruption::Kind::kCancelled, 0, 0}));
}

// The thread's work allowance is checked here, with the time-out: it
// belongs to the script that runs the traversal, not to the run's state.
Status InterruptState::check() const {
  const std::optional<Interruption> why = poll();
  if (why) return fail(interruption_error(*why));
  const ThreadInterrupts& t = *thread_;
  if (t.work_allowance && work_spent(t) > t.work_allowance->work) {
    // The limit the script set, not the room it was drawn from (which
    // also counts the values the script copied, and starts at a million).
    return fail(error::resource_limit_error(kScriptOperationsKey, t.work_allowance->limit, std::nullopt));
  }
  return {};
}

}  // namespace knotwarden::traversal
