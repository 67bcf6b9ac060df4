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

}  // namespace

// The helpers of one process. Its threads live as long as the process and
// the pool with them; a child after fork() makes a new pool and leaves the
// copy of the parent's (whose threads it does not have) untouched. The
// offers it lists are the HelperOffers themselves, held by their callers
// until every helper that joined one has returned from it.
class HelperPool {
 public:
  explicit HelperPool(std::uint64_t generation) : generation_(generation) {}
  std::uint64_t generation() const { return generation_; }
  std::size_t threads() {
    const std::lock_guard lock(mu_);
    return threads_;
  }

  void offer(HelperOffer& o) {
    std::size_t start = 0;
    std::size_t wake = 0;
    {
      const std::lock_guard lock(mu_);
      if (o.wanted_ == 0) return;
      // Helpers already idle take the offer; start enough others that
      // the helpers number what this offer asks, within the process's cap.
      const std::size_t have = threads_ + starting_;
      if (have < kMaxHelpers && o.wanted_ > idle_) {
        start = std::min(kMaxHelpers - have, o.wanted_ - idle_);
        starting_ += start;
      }
      o.listed_ = true;
      o.next_ = nullptr;
      (tail_ != nullptr ? tail_->next_ : head_) = &o;
      tail_ = &o;
      wake = std::min(o.wanted_, idle_);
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
  std::size_t finish(HelperOffer& o) {
    std::unique_lock lock(mu_);
    unlist(o);
    returned_.wait(lock, [&] { return o.running_ == 0; });
    return o.next_part_ - 1;
  }

 private:
  void unlist(HelperOffer& o) {
    if (!o.listed_) return;
    HelperOffer** link = &head_;
    HelperOffer* prev = nullptr;
    while (*link != &o) {
      prev = *link;
      link = &(*link)->next_;
    }
    *link = o.next_;
    if (tail_ == &o) tail_ = prev;
    o.listed_ = false;
  }

  // The oldest listed offer that works, else the oldest that parks.
  HelperOffer* next_offer() const {
    HelperOffer* parking = nullptr;
    for (HelperOffer* o = head_; o != nullptr; o = o->next_) {
      if (!o->parks_) return o;
      if (parking == nullptr) parking = o;
    }
    return parking;
  }

  // A helper's life: takes a part of an offer listed, runs it, and waits
  // for the next when none is listed.
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return head_ != nullptr; });
      --idle_;
      HelperOffer& o = *next_offer();
      const std::size_t part = o.next_part_++;
      ++o.running_;
      if (--o.wanted_ == 0) unlist(o);
      lock.unlock();
      o.task_.run(o.task_.context, part);
      lock.lock();
      // The offer may be gone as soon as its finisher sees this: it is
      // not touched after.
      if (--o.running_ == 0 && !o.listed_) returned_.notify_all();
    }
  }

  const std::uint64_t generation_;
  std::mutex mu_;
  std::condition_variable work_;
  // Finishers wait here for their offers' helpers; few wait at once, and
  // one shared condition keeps the offers free of state of their own.
  std::condition_variable returned_;
  HelperOffer* head_ = nullptr;  // guarded by mu_
  HelperOffer* tail_ = nullptr;  // guarded by mu_
  std::size_t threads_ = 0;      // guarded by mu_
  std::size_t starting_ = 0;     // guarded by mu_
  std::size_t idle_ = 0;         // guarded by mu_
};

namespace {

// The process's pool, made on first need and again in a child after
// fork(). Every offer asks for it, so it is found with one load where it
// is already made for this generation; only making one takes the lock.
HelperPool& process_pool(std::uint64_t generation) {
  constinit static std::atomic<HelperPool*> current{nullptr};
  if (HelperPool* p = current.load(std::memory_order_acquire); p != nullptr && p->generation() == generation) {
    return *p;
  }
  static std::mutex mu;
  static const bool held = [] {
    hold_across_fork(mu);
    return true;
  }();
  (void)held;
  const std::lock_guard lock(mu);
  HelperPool* p = current.load(std::memory_order_relaxed);
  // Never freed: its threads serve for the process's life, and a child
  // leaves the parent's copy as it found it.
  if (p == nullptr || p->generation() != generation) {
    p = new HelperPool(generation);
    current.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

std::size_t helper_threads_started_for_testing() noexcept {
  try {
    return process_pool(fork_generation()).threads();
  } catch (...) {
    return 0;
  }
}

HelperOffer::HelperOffer(HelperTask task, std::size_t helpers, OfferKind kind) noexcept
    : task_(task), parks_(kind == OfferKind::kParks) {
  if (helpers == 0 || task.run == nullptr) return;
  try {
    generation_ = fork_generation();
    wanted_ = std::min(helpers, kMostHelperThreads);
    pool_ = &process_pool(generation_);
    pool_->offer(*this);
  } catch (...) {
    // No helper then: the caller does the whole task. An offer already
    // listed is withdrawn by finish().
  }
}

HelperOffer::~HelperOffer() { (void)finish(); }

std::size_t HelperOffer::finish() noexcept {
  if (finished_) return joined_;
  finished_ = true;
  if (pool_ == nullptr) return 0;
  // A fork() in the caller's own part leaves the child this offer, but
  // neither the helpers that had joined it nor a pool whose lock they
  // might have held: waiting for them would never end.
  if (generation_ == fork_generation()) joined_ = pool_->finish(*this);
  pool_ = nullptr;
  return joined_;
}

}  // namespace knotwarden::base::os
