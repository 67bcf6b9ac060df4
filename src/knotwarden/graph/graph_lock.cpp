#include "knotwarden/graph/graph_lock.hpp"

#include <chrono>
#include <mutex>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/base/os/word_wait.hpp"

namespace knotwarden::graph {
namespace {

// How long a waiter looks at the word before it parks: about what parking
// and being woken cost (a futex wait and wake, and, on a virtual machine
// whose idle processors halt, the interrupt that brings the sleeper's
// processor back: 5-30 us). A writer holds the lock for a commit's few
// microseconds, so a thread that arrives behind one (or two) takes the lock
// as it is let go instead of sleeping through the hand-over, which would
// leave the lock idle for the wake's time on every commit; one behind a
// longer hold parks, having looked for about one wake's time.
constexpr std::chrono::nanoseconds kLookFor = std::chrono::microseconds(30);

// One waiter's look at the word: again() pauses once and answers whether
// the look goes on (the clock is read every few pauses only).
class Look {
 public:
  bool again() {
    if (over_) return false;
    base::os::cpu_pause();
    if ((++pauses_ & 15) != 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (pauses_ == 16) {
      until_ = now + kLookFor;
      return true;
    }
    over_ = now >= until_;
    return !over_;
  }

 private:
  bool over_ = false;
  std::uint32_t pauses_ = 0;
  std::chrono::steady_clock::time_point until_{};
};

// How a parked thread was let go.
enum class Wake : std::uint32_t {
  kWaiting = 0,
  kRetry = 1,      // woken: compete for the lock again
  kHandedOver = 2, // the releaser took the lock on this thread's behalf
  kNotParked = 3,  // the lock changed before the thread could park
  kGaveUp = 4,     // the thread's check told it to stop waiting; it left the queue
};

// One parked thread. It lives in thread-local storage, as a thread parks on
// one lock at a time. Once the releaser has set `wake`, the thread may run on
// and even exit before the releaser's notify: that notify is a futex wake on
// the address, which neither reads nor writes the memory behind it, so it is
// harmless on memory that is gone (at worst a spurious wake of a new waiter,
// who checks `wake` again). Both ends use the OS layer's word wait, which
// the waiting side can leave after a time-out to ask its check.
struct Waiter {
  const void* lock = nullptr;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  Waiter* next_woken = nullptr;  // the releaser's list, once out of the queue
  std::uint64_t ticket = 0;   // arrival order, kept when the thread parks again
  bool writer = false;
  bool passed_over = false;   // woken before, and the lock was taken first
  std::atomic<std::uint32_t> wake{0};
};

thread_local Waiter t_waiter;
// Times this thread, woken to compete, lost the race and parked again.
thread_local std::uint64_t t_parked_again = 0;

// The parking queue: waiters of every lock whose address hashes here, in
// ticket order. The bucket mutex orders parking against releasing: a thread
// sets the parked bit and joins the queue under it, and a releaser reads the
// queue and rewrites the word under it, so no wake-up is lost. Every
// bucket mutex is held across fork(): a thread of any kind (one that fork()
// quiets, leaving a wait it gave up, or one it does not) may be inside one
// when another forks, and a child that inherited it taken would hang the
// first time a lock of its own hashing there had to park or wake.
struct alignas(64) Bucket {
  std::mutex mu;
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
  std::uint64_t next_ticket = 1;
};

Bucket& bucket_of(const void* lock) {
  static Bucket table[64];
  [[maybe_unused]] static const bool held = [] {
    for (Bucket& b : table) base::os::hold_across_fork(b.mu);
    return true;
  }();
  const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(lock)) *
                 0x9E3779B97F4A7C15ULL;
  return table[h >> 58];
}

void insert_by_ticket(Bucket& b, Waiter* w) {
  Waiter* after = b.tail;
  while (after != nullptr && after->ticket > w->ticket) after = after->prev;
  w->prev = after;
  w->next = after != nullptr ? after->next : b.head;
  if (w->next != nullptr) {
    w->next->prev = w;
  } else {
    b.tail = w;
  }
  if (after != nullptr) {
    after->next = w;
  } else {
    b.head = w;
  }
}

void unlink(Bucket& b, Waiter* w) {
  (w->prev != nullptr ? w->prev->next : b.head) = w->next;
  (w->next != nullptr ? w->next->prev : b.tail) = w->prev;
  w->prev = w->next = nullptr;
}

// Whether a thread of `lock` other than `me` waits in the bucket.
bool others_wait(const Bucket& b, const void* lock, const Waiter* me) {
  for (const Waiter* w = b.head; w != nullptr; w = w->next) {
    if (w != me && w->lock == lock) return true;
  }
  return false;
}

// Parks the calling thread in `lock`'s queue while `must_wait(word)` holds,
// setting the parked bit; answers how it was let go. `ticket` is the
// thread's arrival (0 on its first park: a new one is drawn). With a
// `check`, the thread asks it every kWaitCheckNs; told to give up, it leaves
// the queue under the bucket mutex, so no releaser can pick it after that
// (one that picked it before wins: the thread takes what it was given).
template <typename MustWait>
Wake park(const void* lock, std::atomic<std::uint64_t>& word, bool writer, bool passed_over,
          std::uint64_t& ticket, const LockWaitCheck* check, MustWait must_wait) {
  Bucket& b = bucket_of(lock);
  Waiter& me = t_waiter;
  {
    std::lock_guard<std::mutex> guard(b.mu);
    std::uint64_t w = word.load(std::memory_order_relaxed);
    for (;;) {
      if (!must_wait(w)) return Wake::kNotParked;
      if ((w & GraphLock::kParked) != 0 ||
          word.compare_exchange_weak(w, w | GraphLock::kParked, std::memory_order_relaxed,
                                     std::memory_order_relaxed)) {
        break;
      }
    }
    if (ticket == 0) ticket = b.next_ticket++;
    me.lock = lock;
    me.ticket = ticket;
    me.writer = writer;
    me.passed_over = passed_over;
    me.wake.store(static_cast<std::uint32_t>(Wake::kWaiting), std::memory_order_relaxed);
    insert_by_ticket(b, &me);
    if (passed_over) ++t_parked_again;
  }
  constexpr auto kWaiting = static_cast<std::uint32_t>(Wake::kWaiting);
  for (;;) {
    const std::uint32_t v = me.wake.load(std::memory_order_acquire);
    if (v != kWaiting) return static_cast<Wake>(v);
    if (check == nullptr) {
      const base::os::ForkSafeWait queued;
      base::os::wait_on_word(me.wake, v);
      continue;
    }
    // Only the kernel wait is safe for fork(): the check and the leaving
    // run as any other work of the thread does.
    bool woken;
    {
      const base::os::ForkSafeWait queued;
      woken = base::os::wait_on_word_for(me.wake, v, GraphLock::kWaitCheckNs);
    }
    if (woken || !check->give_up()) continue;
    std::lock_guard<std::mutex> guard(b.mu);
    const std::uint32_t now = me.wake.load(std::memory_order_acquire);
    if (now != kWaiting) return static_cast<Wake>(now);
    unlink(b, &me);
    // The parked bit says someone waits: with nobody left for this lock, a
    // holder's release takes the fast road again.
    if (!others_wait(b, lock, &me)) word.fetch_and(~GraphLock::kParked, std::memory_order_relaxed);
    return Wake::kGaveUp;
  }
}

}  // namespace

// A reader waits while a writer holds or has claimed the lock: while nobody
// is parked it looks at the word for up to kLookFor, then parks. A thread that was woken and
// finds a writer first parks again at its old place, marked as passed over,
// so that the next release hands it the lock.
bool GraphLock::lock_shared_slow(const LockWaitCheck* check) {
  Look look;
  bool woken_before = false;
  std::uint64_t ticket = 0;
  for (;;) {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    if ((w & kWriter) == 0 && w < ~std::uint64_t{0} - 15) {
      if (word_.compare_exchange_weak(w, w + kReader, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    if ((w & kParked) == 0 && look.again()) continue;
    const Wake how = park(this, word_, false, woken_before, ticket, check,
                          [](std::uint64_t v) { return (v & kWriter) != 0; });
    if (how == Wake::kHandedOver) return true;
    if (how == Wake::kGaveUp) return false;
    if (how == Wake::kRetry) woken_before = true;
  }
}

// A writer first claims the writer bit (parking while another writer has it),
// which shuts out new readers, then waits for the readers inside to leave. A
// writer handed the lock holds the writer bit already, perhaps with readers
// handed in beside it that arrived before it.
bool GraphLock::lock_slow(const LockWaitCheck* check) {
  Look look;
  bool woken_before = false;
  std::uint64_t ticket = 0;
  for (;;) {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    if ((w & kWriter) == 0) {
      if (word_.compare_exchange_weak(w, w | kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        break;
      }
      continue;
    }
    if ((w & kParked) == 0 && look.again()) continue;
    const Wake how = park(this, word_, true, woken_before, ticket, check,
                          [](std::uint64_t v) { return (v & kWriter) != 0; });
    if (how == Wake::kHandedOver) break;
    if (how == Wake::kGaveUp) return false;
    if (how == Wake::kRetry) woken_before = true;
  }
  return wait_for_readers(check);
}

// The claiming writer waits on the word itself: the reader count and the
// writer-parked bit both live in its low half, which is what the kernel
// compares, so every reader that leaves ends the wait. Told to give up, it
// withdraws its claim: the readers that queued behind it must not wait for a
// writer that will never come.
bool GraphLock::wait_for_readers(const LockWaitCheck* check) {
  Look look;
  for (;;) {
    std::uint64_t w = word_.load(std::memory_order_acquire);
    if ((w >> 4) == 0) return true;
    if (look.again()) continue;
    if ((w & kWriterParked) == 0) {
      if (!word_.compare_exchange_weak(w, w | kWriterParked, std::memory_order_relaxed,
                                       std::memory_order_relaxed)) {
        continue;
      }
      w |= kWriterParked;
    }
    const auto low = static_cast<std::uint32_t>(w);
    if (check == nullptr) {
      const base::os::ForkSafeWait queued;
      base::os::wait_on_low_half(word_, low);
      continue;
    }
    bool woken;
    {
      const base::os::ForkSafeWait queued;
      woken = base::os::wait_on_low_half_for(word_, low, kWaitCheckNs);
    }
    if (woken || !check->give_up()) continue;
    withdraw_claim();
    return false;
  }
}

// Gives up the writer bit while readers may still be inside. Nobody parked:
// clearing the bits is the whole release. Else the parked threads are let
// go as at an unlock, which keeps the readers inside counted.
void GraphLock::withdraw_claim() {
  std::uint64_t w = word_.load(std::memory_order_relaxed);
  while ((w & kParked) == 0) {
    if (word_.compare_exchange_weak(w, w & ~(kWriter | kWriterParked), std::memory_order_release,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
  unlock_slow();
}

// Reached when threads are parked. Under the bucket mutex, nobody else adds
// to the word: readers and writers only add to it while the writer bit is
// clear, and parking threads hold the same mutex. Only readers still inside
// (after a writer withdrew its claim) may leave meanwhile. So the word is
// rewritten whole but for their count: either with the writer bits cleared
// (the woken threads compete again), or, when one of them was passed over
// before, with the lock taken for all of them: their read holds added, the
// writer bit kept for the woken writer.
void GraphLock::unlock_slow() {
  Bucket& b = bucket_of(this);
  Waiter* woken = nullptr;
  Waiter** woken_tail = &woken;
  bool hand_over = false;
  {
    std::lock_guard<std::mutex> guard(b.mu);
    std::uint64_t readers = 0;
    bool writer = false;
    bool more_waiting = false;
    for (Waiter* w = b.head; w != nullptr;) {
      Waiter* next = w->next;
      if (w->lock == this) {
        if (writer) {
          more_waiting = true;
          break;
        }
        unlink(b, w);
        w->next_woken = nullptr;
        *woken_tail = w;
        woken_tail = &w->next_woken;
        hand_over = hand_over || w->passed_over;
        if (w->writer) {
          writer = true;
        } else {
          ++readers;
        }
      }
      w = next;
    }
    const std::uint64_t parked = more_waiting ? kParked : 0;
    const std::uint64_t given =
        hand_over ? readers * kReader | (writer ? kWriter : 0) | parked : parked;
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(w, (w & ~std::uint64_t{15}) + given,
                                        std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  const auto how = static_cast<std::uint32_t>(hand_over ? Wake::kHandedOver : Wake::kRetry);
  for (Waiter* w = woken; w != nullptr;) {
    // Read the link first: once `wake` is set the thread may run and park again.
    Waiter* next = w->next_woken;
    w->wake.store(how, std::memory_order_release);
    base::os::wake_one_on_word(w->wake);
    w = next;
  }
}

void GraphLock::wake_writer() {
  word_.fetch_and(~kWriterParked, std::memory_order_relaxed);
  base::os::wake_all_on_low_half(word_);
}

std::uint64_t GraphLock::parked_again_for_testing() { return t_parked_again; }

std::size_t GraphLock::parked_for_testing() const {
  Bucket& b = bucket_of(this);
  std::lock_guard<std::mutex> guard(b.mu);
  std::size_t n = 0;
  for (const Waiter* w = b.head; w != nullptr; w = w->next) n += w->lock == this ? 1 : 0;
  return n;
}

}  // namespace knotwarden::graph
