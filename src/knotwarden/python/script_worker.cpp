#include "knotwarden/python/script_worker.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/os/native_thread.hpp"
#include "knotwarden/base/os/word_wait.hpp"
#include "knotwarden/base/thread_block.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"

namespace knotwarden::python {

namespace {

// A small job is over in microseconds, less than it takes the kernel to put
// a sleeping thread back on a core (a futex wake and the sleeper's return
// cost 5-10 us here, more on a loaded machine). So both sides look for what
// they wait for a short while before they sleep: the worker for the next job
// after each one (a caller that runs scripts one after another sends it
// soon), the caller for its answer. Neither looks longer than
// kSpinBeforeSleeping, so an idle worker and a long job cost no more than
// that. (Looking longer, as long as a commit's disk sync, spares the
// kernel's wake of the caller; but on a machine with more threads than
// cores the looking caller keeps a core from the worker whose sync has
// ended, and commits got slower.)
//
// The look asks the kernel nothing: a sched_yield costs about a microsecond
// here, as much as the rest of a hand-off, the answer that comes during one
// waits for it, and on a loaded machine a yielding thread is put back behind
// the other threads of its core. Past the look the waiting side sleeps on
// its word, which frees its core for the other side at once.
constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(30);
// Looks between two readings of the clock (each about as long as a pause).
constexpr int kLooksPerClockReading = 32;

// Spins until `ready()` or the time is up; true when ready.
template <typename Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < kLooksPerClockReading; ++i) {
      if (ready()) return true;
      base::os::cpu_pause();
    }
    if (std::chrono::steady_clock::now() - start >= limit) return ready();
  }
}

// How long one side spins, learnt from the last hand-offs. On a loaded
// machine the scheduler often puts the worker on its caller's core; there a
// spin cannot succeed (the other side needs that very core) and only delays
// it by the whole spin on every call. Each side says where it last ran, so
// a side that finds the other on its own core does not spin at all. The
// scheduler may move either side meanwhile, so a spin that failed still
// halves the next one, one that succeeded restores it in full, and once it
// has shrunk to nothing every kProbeEvery-th wait spins in full again, to
// notice that the two sides have cores of their own again.
class SpinBudget {
 public:
  template <typename Ready>
  bool spin(Ready&& ready, bool shares_core) {
    if (shares_core) return ready();
    std::chrono::nanoseconds limit = budget_;
    if (limit < kFloor) {
      if (++since_probe_ < kProbeEvery) return ready();
      since_probe_ = 0;
      limit = kSpinBeforeSleeping;
    }
    const bool caught = spin_until(ready, limit);
    budget_ = caught ? std::chrono::nanoseconds(kSpinBeforeSleeping) : limit / 2;
    return caught;
  }

 private:
  static constexpr std::chrono::nanoseconds kFloor = std::chrono::microseconds(2);
  static constexpr int kProbeEvery = 8;
  std::chrono::nanoseconds budget_ = kSpinBeforeSleeping;
  int since_probe_ = 0;
};

// True when both processors are known and the same.
bool same_cpu(int mine, int theirs) { return mine >= 0 && mine == theirs; }

using Answer = std::variant<JobAnswer, WorkerReply::Fault>;

// Runs the job's body; an escaping exception becomes the fault's message.
// The job is destroyed here, on the thread that ran it.
Answer run_capturing_faults(ScriptJob job) {
  const base::os::ForkQuietThread quiet;
  try {
    return job.body(job);
  } catch (const ScriptWorkerExitForTesting&) {
    throw;
  } catch (const std::exception& e) {
    return WorkerReply::Fault{e.what()};
  } catch (...) {
    return WorkerReply::Fault{"an unknown C++ exception escaped the script job"};
  }
}

// One call on its way through the worker: the job, and then its answer (the
// call's reply channel, which carries exactly one reply). It lives on the
// calling thread's stack, which waits until the call is settled: run and
// answered, or abandoned by a worker that ended first. The worker touches it
// only until it settles it, and the caller reads the answer only after.
class PendingCall {
 public:
  explicit PendingCall(ScriptJob job) : job_(std::move(job)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // On the worker. The job is consumed, and destroyed there, before the
  // answer is settled: its graph reference must be gone by the time the
  // caller returns (a caller that drops its graph next expects it to go,
  // journal and all). Hence two statements: a by-value argument lives to
  // the end of the full expression that passed it.
  // ScriptWorkerExitForTesting passes through unsettled.
  void run() {
    Answer answer = run_capturing_faults(std::move(job_));
    settle(std::move(answer));
  }
  // The call will not run: its worker ended, or is ending.
  void abandon() noexcept { settle(std::nullopt); }

  bool settled() const noexcept { return state_.load(std::memory_order_acquire) == kSettled; }

  // Sleeps until settled, or at most `interval` when given; true once
  // settled. The caller holds no lock meanwhile, so fork() need not wait.
  bool wait(std::optional<std::chrono::nanoseconds> interval) {
    const base::os::ForkSafeWait waiting;
    const auto until = std::chrono::steady_clock::now() + interval.value_or(std::chrono::nanoseconds(0));
    for (;;) {
      std::uint32_t s = state_.load(std::memory_order_acquire);
      if (s == kSettled) return true;
      // Tells the worker that settling must wake this thread.
      if (s == kPending && !state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) {
        continue;
      }
      if (!interval) {
        base::os::wait_on_word(state_, kSleeping);
        continue;
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return settled();
      (void)base::os::wait_on_word_for(state_, kSleeping, static_cast<std::uint64_t>(left.count()));
    }
  }

  // After settled(): the answer, or none when the call was abandoned.
  std::optional<Answer> take_answer() { return std::move(answer_); }

  PendingCall* next = nullptr;  // the job channel's queue, under its lock

 private:
  static constexpr std::uint32_t kPending = 0;
  static constexpr std::uint32_t kSleeping = 1;  // pending, and the caller sleeps on state_
  static constexpr std::uint32_t kSettled = 2;

  void settle(std::optional<Answer> answer) noexcept {
    answer_ = std::move(answer);
    // The wake reads nothing behind the address, so it may come after the
    // caller saw the call settled and went on.
    const std::atomic<std::uint32_t>& word = state_;
    if (state_.exchange(kSettled, std::memory_order_acq_rel) == kSleeping) {
      base::os::wake_one_on_word(word);
    }
  }

  ScriptJob job_;
  std::optional<Answer> answer_;
  std::atomic<std::uint32_t> state_{kPending};
};

// The job channel: first in, first out, unbounded (a caller waits for its
// answer, so it never holds more than one call). Calls are linked through
// their own `next`, so sending allocates nothing.
class JobChannel {
 public:
  // False when the worker has ended; the call is then left unrun.
  bool send(PendingCall& call) {
    sender_cpu_.store(base::os::current_cpu(), std::memory_order_relaxed);
    {
      const std::lock_guard lock(mu_);
      if (receiver_gone_) return false;
      call.next = nullptr;
      (tail_ != nullptr ? tail_->next : head_) = &call;
      tail_ = &call;
    }
    post();
    return true;
  }

  // The next call; none once the sender closed and everything was taken.
  // Spins for a moment, then sleeps on the post word; the sleep is a safe
  // wait for fork().
  PendingCall* receive() {
    // Spins only on the worker thread, the only one that receives.
    for (;;) {
      const std::uint32_t seen = posts_.load(std::memory_order_acquire);
      {
        const std::lock_guard lock(mu_);
        if (PendingCall* call = head_) {
          head_ = call->next;
          if (head_ == nullptr) tail_ = nullptr;
          receiver_cpu_.store(base::os::current_cpu(), std::memory_order_relaxed);
          return call;
        }
        if (closed_) return nullptr;
      }
      const auto posted = [&] {
        return (posts_.load(std::memory_order_acquire) | kSleeping) != (seen | kSleeping);
      };
      const int cpu = base::os::current_cpu();
      receiver_cpu_.store(cpu, std::memory_order_relaxed);
      if (spin_.spin(posted, same_cpu(cpu, sender_cpu_.load(std::memory_order_relaxed)))) continue;
      const base::os::ForkSafeWait idle;
      std::uint32_t expected = seen;
      if ((seen & kSleeping) == 0 &&
          !posts_.compare_exchange_strong(expected, seen | kSleeping, std::memory_order_acq_rel)) {
        continue;  // a post came in between
      }
      base::os::wait_on_word(posts_, seen | kSleeping);
      posts_.fetch_and(~kSleeping, std::memory_order_relaxed);
    }
  }

  // Where the worker last ran: the caller spins for its answer only where
  // the worker may run beside it.
  int receiver_cpu() const noexcept { return receiver_cpu_.load(std::memory_order_relaxed); }

  void close() {
    {
      const std::lock_guard lock(mu_);
      closed_ = true;
    }
    post();
  }

  // The worker is leaving: later sends fail, and the calls left are
  // abandoned (each caller learns that no answer will come).
  void receiver_ended() {
    PendingCall* left = nullptr;
    {
      const std::lock_guard lock(mu_);
      receiver_gone_ = true;
      left = head_;
      head_ = tail_ = nullptr;
    }
    while (left != nullptr) {
      PendingCall* next = left->next;
      left->abandon();
      left = next;
    }
  }

 private:
  // posts_ counts sends and closes in its high bits; its low bit says the
  // worker sleeps on it, so that a post wakes it only then.
  static constexpr std::uint32_t kSleeping = 1;
  static constexpr std::uint32_t kPost = 2;

  void post() {
    if ((posts_.fetch_add(kPost, std::memory_order_acq_rel) & kSleeping) != 0) {
      base::os::wake_one_on_word(posts_);
    }
  }

  std::mutex mu_;
  PendingCall* head_ = nullptr;  // guarded by mu_
  PendingCall* tail_ = nullptr;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  bool receiver_gone_ = false;   // guarded by mu_
  std::atomic<std::uint32_t> posts_{0};
  // The processors the two sides last ran on (-1: not known), each written
  // by its own side only.
  std::atomic<int> sender_cpu_{-1};
  std::atomic<int> receiver_cpu_{-1};
  SpinBudget spin_;  // the receiver's
};

void script_worker_main(const std::shared_ptr<JobChannel>& channel) {
  const base::os::ForkQuietThread quiet;
  try {
    while (PendingCall* call = channel->receive()) {
      try {
        call->run();
      } catch (...) {
        call->abandon();
        throw;
      }
    }
  } catch (...) {
    // Ends the thread; the call it was running was abandoned above.
  }
  channel->receiver_ended();
}

// The calling thread's worker. Its destructor, at thread exit, closes the
// channel so that the worker ends.
struct WorkerSlot {
  std::shared_ptr<JobChannel> channel;
  // The cancel flag of the thread's calls. Every run lets go of it before
  // it answers, so a flag that only the slot holds is nobody else's and
  // serves the next call cleared; one that something still holds is left
  // to it.
  traversal::CancelFlag cancel_flag;
  // The caller's spin for its answers.
  SpinBudget answer_spin;

  traversal::CancelFlag clear_cancel_flag() {
    if (cancel_flag == nullptr || cancel_flag.use_count() != 1) {
      cancel_flag = std::make_shared<std::atomic<bool>>(false);
    } else {
      cancel_flag->store(false, std::memory_order_relaxed);
    }
    return cancel_flag;
  }
  // A child process made by fork() inherits the slot but not the worker
  // thread: a job sent there would wait for ever.
  std::uint64_t fork_generation = 0;

  void clear() {
    if (channel) channel->close();
    channel.reset();
  }
  ~WorkerSlot() { clear(); }
};

WorkerSlot& thread_worker_slot() { return base::thread_block<WorkerSlot>(); }

WorkerReply from_answer(Answer answer) {
  if (auto* fault = std::get_if<WorkerReply::Fault>(&answer)) return {std::move(*fault), false};
  return {std::move(std::get<JobAnswer>(answer)), false};
}

// Runs of this thread on its own stack under way: a call made inside one
// (from a signal handler the run's poll ran) goes to the worker, since the
// run below it may hold the very graph lock the call waits for, and the
// stack it stands on was measured for one run.
thread_local int t_runs_here = 0;

// The caller's poll as the run's host poll: asked until it answers true,
// not after.
class CallerPoll final : public traversal::HostInterruptPoll {
 public:
  explicit CallerPoll(const InterruptPoll& poll) : poll_(poll) {}
  bool asks_to_stop() override {
    if (!stopped_) stopped_ = poll_();
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  const InterruptPoll& poll_;
  bool stopped_ = false;
};

WorkerReply run_here(ScriptJob job, const InterruptPoll& poll, bool poll_here) {
  ++t_runs_here;
  struct Leave {
    ~Leave() { --t_runs_here; }
  } leave;
  CallerPoll caller_poll(poll);
  std::optional<traversal::ThreadHostPollScope> polled;
  if (poll && poll_here) {
    polled.emplace(caller_poll, job.cancel,
                   traversal::ClockTime::from_millis(static_cast<std::uint64_t>(kInterruptPollInterval.count())));
  }
  WorkerReply reply = from_answer(run_capturing_faults(std::move(job)));
  reply.interrupted = caller_poll.stopped();
  return reply;
}

bool may_run_here(const ScriptJob& job) {
  if (job.road != JobRoad::kCallerOrWorker || t_runs_here != 0) return false;
  const std::optional<std::size_t> room = base::os::stack_room_here();
  return room && *room >= caller_stack_need(job.limits);
}

}  // namespace

std::size_t caller_stack_need(const ScriptLimits& limits) {
  // The engine stops an evaluation 1 MiB below where it began; the rest is
  // the frames between here and there, the traversal runs (child nesting
  // has a fixed bound) and, the one walk a user can deepen, the conversion
  // of nested values, a few hundred bytes a level.
  constexpr std::size_t kFixed = std::size_t{4} << 20;
  constexpr std::size_t kPerValueLevel = 4096;
  const std::uint64_t depth = limits.max_value_depth == 0 ? 128 : limits.max_value_depth;
  if (depth > (kScriptWorkerStackBytes - kFixed) / kPerValueLevel) return kScriptWorkerStackBytes;
  return kFixed + static_cast<std::size_t>(depth) * kPerValueLevel;
}

WorkerReply run_script_call(ScriptJob job, const InterruptPoll& poll, bool poll_on_caller) {
  WorkerSlot& slot = thread_worker_slot();
  if (may_run_here(job)) {
    if (!job.cancel) job.cancel = slot.clear_cancel_flag();
    return run_here(std::move(job), poll, poll_on_caller);
  }
  if (slot.channel && slot.fork_generation != base::os::fork_generation()) {
    // The parent's worker never runs here. Its channel is dropped without
    // closing it: its lock may have been held by that worker at the fork.
    slot.channel.reset();
  }
  if (!slot.channel) {
    slot.fork_generation = base::os::fork_generation();
    auto channel = std::make_shared<JobChannel>();
    if (base::os::spawn_detached_thread(kScriptWorkerName, kScriptWorkerStackBytes,
                                        [channel] { script_worker_main(channel); })) {
      slot.channel = std::move(channel);
    }
  }
  if (!job.cancel) job.cancel = slot.clear_cancel_flag();
  if (!slot.channel) return run_here(std::move(job), poll, poll_on_caller);

  const traversal::CancelFlag cancel = job.cancel;
  PendingCall call(std::move(job));
  if (!slot.channel->send(call)) {
    slot.clear();
    return {WorkerReply::Lost{}, false};
  }
  bool interrupted = false;
  const bool shares_core = same_cpu(base::os::current_cpu(), slot.channel->receiver_cpu());
  if (!slot.answer_spin.spin([&] { return call.settled(); }, shares_core)) {
    if (poll) {
      while (!call.wait(kInterruptPollInterval)) {
        interrupted = poll();
        if (interrupted) {
          if (cancel) cancel->store(true, std::memory_order_release);
          break;
        }
      }
    }
    call.wait(std::nullopt);
  }
  std::optional<Answer> answer = call.take_answer();
  if (!answer) {
    slot.clear();
    return {WorkerReply::Lost{}, interrupted};
  }
  WorkerReply reply = from_answer(std::move(*answer));
  reply.interrupted = interrupted;
  return reply;
}

}  // namespace knotwarden::python
