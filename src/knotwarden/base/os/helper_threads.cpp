#include "knotwarden/base/os/helper_threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/os/native_thread.hpp"

namespace knotwarden::base::os {
namespace {

constexpr char kHelperName[] = "kw-helper";
// The work a helper runs walks flat tables and scans text in loops; it
// nests nothing deeply.
constexpr std::size_t kHelperStackBytes = std::size_t{8} << 20;
constexpr std::size_t kMaxHelpers = kMostHelperThreads;

// One task on offer, held by its HelperOffer until the caller has seen every
// helper that joined return.
class Pool;
struct Offer {
  HelperTask task;
  Pool* pool = nullptr;
  std::size_t wanted = 0;     // helpers that may still join
  std::size_t next_part = 1;  // the part the next joining helper gets
  std::size_t running = 0;    // joined and not yet returned
  bool listed = false;        // in the pool's list
  std::condition_variable all_returned;
  Offer* next = nullptr;
};

// The helpers of one process. Its threads live as long as the process and
// the pool with them; a child after fork() makes a new pool and leaves the
// copy of the parent's (whose threads it does not have) untouched.
class Pool {
 public:
  explicit Pool(std::uint64_t generation) : generation_(generation) {}
  std::uint64_t generation() const { return generation_; }
  std::size_t threads() {
    const std::lock_guard lock(mu_);
    return threads_;
  }

  void offer(Offer& o) {
    std::size_t start = 0;
    std::size_t wake = 0;
    {
      const std::lock_guard lock(mu_);
      if (o.wanted == 0) return;
      // Helpers already idle take the offer; start enough others that
      // the helpers number what this offer asks, within the process's cap.
      const std::size_t have = threads_ + starting_;
      if (have < kMaxHelpers && o.wanted > idle_) {
        start = std::min(kMaxHelpers - have, o.wanted - idle_);
        starting_ += start;
      }
      o.listed = true;
      o.next = nullptr;
      (tail_ != nullptr ? tail_->next : head_) = &o;
      tail_ = &o;
      wake = std::min(o.wanted, idle_);
    }
    // As many idle helpers as the offer can take: a process that once ran
    // a wide pass keeps many, and waking them all for every small offer
    // would have most of them find nothing.
    for (std::size_t i = 0; i < wake; ++i) work_.notify_one();
    for (std::size_t i = 0; i < start; ++i) {
      // Every start reserved above is given back, a throw included: one
      // kept would lower the process's cap for good.
      bool started = false;
      try {
        started = spawn_detached_thread(kHelperName, kHelperStackBytes, [this] { serve(); });
      } catch (...) {
        started = false;
      }
      const std::lock_guard lock(mu_);
      --starting_;
      if (started) ++threads_;
    }
  }

  // Withdraws `o` and waits for the helpers that joined it. Answers how
  // many did.
  std::size_t finish(Offer& o) {
    std::unique_lock lock(mu_);
    unlist(o);
    o.all_returned.wait(lock, [&] { return o.running == 0; });
    return o.next_part - 1;
  }

 private:
  void unlist(Offer& o) {
    if (!o.listed) return;
    Offer** link = &head_;
    Offer* prev = nullptr;
    while (*link != &o) {
      prev = *link;
      link = &(*link)->next;
    }
    *link = o.next;
    if (tail_ == &o) tail_ = prev;
    o.listed = false;
  }

  // A helper's life: takes a part of the first offer listed, runs it, and
  // waits for the next when none is listed.
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return head_ != nullptr; });
      --idle_;
      Offer& o = *head_;
      const std::size_t part = o.next_part++;
      ++o.running;
      if (--o.wanted == 0) unlist(o);
      lock.unlock();
      o.task.run(o.task.context, part);
      lock.lock();
      if (--o.running == 0 && !o.listed) o.all_returned.notify_all();
    }
  }

  const std::uint64_t generation_;
  std::mutex mu_;
  std::condition_variable work_;
  Offer* head_ = nullptr;     // guarded by mu_
  Offer* tail_ = nullptr;     // guarded by mu_
  std::size_t threads_ = 0;   // guarded by mu_
  std::size_t starting_ = 0;  // guarded by mu_
  std::size_t idle_ = 0;      // guarded by mu_
};

// The process's pool, made on first need and again in a child after fork().
Pool& process_pool() {
  static std::mutex mu;
  static Pool* current = nullptr;
  static const bool held = [] {
    hold_across_fork(mu);
    return true;
  }();
  (void)held;
  const std::uint64_t generation = fork_generation();
  const std::lock_guard lock(mu);
  // Never freed: its threads serve for the process's life, and a child
  // leaves the parent's copy as it found it.
  if (current == nullptr || current->generation() != generation) current = new Pool(generation);
  return *current;
}

}  // namespace

std::size_t helper_threads_started_for_testing() noexcept {
  try {
    return process_pool().threads();
  } catch (...) {
    return 0;
  }
}

HelperOffer::HelperOffer(HelperTask task, std::size_t helpers) noexcept : state_(nullptr) {
  if (helpers == 0 || task.run == nullptr) return;
  try {
    auto* o = new Offer();
    o->task = task;
    o->wanted = std::min(helpers, kMaxHelpers);
    state_ = o;
    o->pool = &process_pool();
    o->pool->offer(*o);
  } catch (...) {
    // No helper then: the caller does the whole task. An offer already
    // listed is withdrawn by finish().
  }
}

HelperOffer::~HelperOffer() { (void)finish(); }

std::size_t HelperOffer::finish() noexcept {
  if (finished_) return joined_;
  finished_ = true;
  auto* o = static_cast<Offer*>(state_);
  if (o == nullptr) return 0;
  if (o->pool != nullptr) joined_ = o->pool->finish(*o);
  delete o;
  state_ = nullptr;
  return joined_;
}

}  // namespace knotwarden::base::os
