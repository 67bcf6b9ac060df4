#include "knotwarden/python/script_worker.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/os/native_thread.hpp"

namespace knotwarden::python {

namespace {

using Task = std::move_only_function<void()>;

// A small job is over in microseconds, less than it takes the kernel to put
// a sleeping thread back on a core. So both sides look for what they wait
// for a short while before they sleep: the worker for the next job after
// each one (a caller that runs scripts one after another sends it soon),
// the caller for its answer. Neither looks longer than this, so an idle
// worker and a long job cost no more than the wait.
constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(50);

// Spins until `ready()` or the time is up; true when ready.
template <typename Ready>
bool spin_until(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleeping;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
    // On a busy machine the other side may be waiting for this core.
    std::this_thread::yield();
  }
}

// The job channel: first in, first out, unbounded (a caller waits for its
// answer, so it never holds more than one job).
class JobChannel {
 public:
  // False when the worker has ended; the task is then dropped unrun.
  bool send(Task task) {
    std::unique_lock lock(mu_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    const bool wake = sleeping_;
    lock.unlock();
    // A worker still looking for the job finds it without being woken.
    if (wake) cv_.notify_one();
    return true;
  }
  // The next task; none once the sender closed and everything was taken.
  std::optional<Task> receive() {
    spin_until([this] { return queued_.load(std::memory_order_acquire) != 0; });
    std::unique_lock lock(mu_);
    sleeping_ = true;
    cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    sleeping_ = false;
    if (queue_.empty()) return std::nullopt;
    Task t = std::move(queue_.front());
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return t;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  // The worker is leaving: later sends fail, and the tasks left are dropped
  // (each drop tells its caller that no answer will come).
  void receiver_ended() {
    std::deque<Task> left;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      left.swap(queue_);
      queued_.store(0, std::memory_order_relaxed);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for the spin
  bool sleeping_ = false;               // the worker waits on cv_
  bool closed_ = false;
  bool receiver_gone_ = false;
};

using Answer = std::variant<JobAnswer, WorkerReply::Fault>;

// One call's reply: set once by the task, or abandoned when the task is
// destroyed without answering.
struct ReplyCell {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;
  bool abandoned = false;
  bool waiting = false;              // the caller sleeps on cv
  std::atomic<bool> settled{false};  // answer or abandoned is set, for the spin
};

class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyCell> cell) : cell_(std::move(cell)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() {
    if (cell_) finish(std::nullopt);
  }
  void send(Answer answer) { finish(std::move(answer)); }

 private:
  void finish(std::optional<Answer> answer) {
    bool wake = false;
    {
      std::lock_guard lock(cell_->mu);
      if (answer) {
        cell_->answer = std::move(answer);
      } else {
        cell_->abandoned = true;
      }
      cell_->settled.store(true, std::memory_order_release);
      wake = cell_->waiting;
    }
    if (wake) cell_->cv.notify_one();
    cell_.reset();
  }
  std::shared_ptr<ReplyCell> cell_;
};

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

// The worker is quieted for fork() while it lives, idle in a safe wait.
std::optional<Task> next_task(JobChannel& channel) {
  const base::os::ForkSafeWait idle;
  return channel.receive();
}

void script_worker_main(const std::shared_ptr<JobChannel>& channel) {
  const base::os::ForkQuietThread quiet;
  try {
    while (std::optional<Task> task = next_task(*channel)) (*task)();
  } catch (...) {
    // Ends the thread; the task's unwound sender told its caller.
  }
  channel->receiver_ended();
}

// The calling thread's worker. Its destructor, at thread exit, closes the
// channel so that the worker ends.
struct WorkerSlot {
  std::shared_ptr<JobChannel> channel;
  // A child process made by fork() inherits the slot but not the worker
  // thread: a job sent there would wait for ever.
  std::uint64_t fork_generation = 0;

  void clear() {
    if (channel) channel->close();
    channel.reset();
  }
  ~WorkerSlot() { clear(); }
};

thread_local WorkerSlot tls_worker_slot;

WorkerReply from_answer(Answer answer) {
  if (auto* fault = std::get_if<WorkerReply::Fault>(&answer)) return {std::move(*fault), false};
  return {std::move(std::get<JobAnswer>(answer)), false};
}

}  // namespace

WorkerReply run_on_script_worker(ScriptJob job, const InterruptPoll& poll) {
  WorkerSlot& slot = tls_worker_slot;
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
  if (!slot.channel) return from_answer(run_capturing_faults(std::move(job)));

  const traversal::CancelFlag cancel = job.cancel;
  auto cell = std::make_shared<ReplyCell>();
  Task task = [job = std::move(job), sender = ReplySender(cell)]() mutable {
    Answer answer = run_capturing_faults(std::move(job));
    sender.send(std::move(answer));
  };
  if (!slot.channel->send(std::move(task))) {
    slot.clear();
    return {WorkerReply::Lost{}, false};
  }
  spin_until([&] { return cell->settled.load(std::memory_order_acquire); });
  const auto answered = [&] { return cell->answer.has_value() || cell->abandoned; };
  // Waiting is safe across fork(); the wait is left only with the cell's
  // lock let go, so that a fork never waits on a worker that waits for it.
  const auto wait_for_answer = [&](std::optional<std::chrono::milliseconds> interval) {
    const base::os::ForkSafeWait waiting;
    std::unique_lock lock(cell->mu);
    cell->waiting = true;
    if (!interval) {
      cell->cv.wait(lock, answered);
      return true;
    }
    return cell->cv.wait_for(lock, *interval, answered);
  };
  bool interrupted = false;
  if (poll) {
    while (!wait_for_answer(kInterruptPollInterval)) {
      interrupted = poll();
      if (interrupted) {
        if (cancel) cancel->store(true, std::memory_order_release);
        break;
      }
    }
  }
  wait_for_answer(std::nullopt);
  std::unique_lock lock(cell->mu);
  if (!cell->answer) {
    lock.unlock();
    slot.clear();
    return {WorkerReply::Lost{}, interrupted};
  }
  WorkerReply reply = from_answer(std::move(*cell->answer));
  reply.interrupted = interrupted;
  return reply;
}

}  // namespace knotwarden::python
