// The helper threads that every parallel pass of the process shares out its
// work to: frontier runs, the graph's bulk passes, the readers' scans ahead.
// They are kept by the process and started on first need, so that a pass
// pays a wake of threads already there instead of the start and join of a
// thread per part (tens of microseconds each: a load that adds its vertices
// in short runs, or a run of a few milliseconds, felt them, and a test that
// loads small files in many shapes started tens of thousands). Part of
// base's OS layer; relies on native_thread for the threads and on the fork
// counter.
//
// A caller offers one task to up to n helpers and runs its own share on the
// calling thread; helpers that are busy with other tasks, or that the system
// refused, simply do not join, so the task must be written so that every
// joined thread takes its work from one shared counter until none is left:
// the calling thread alone can always finish it (run_parts does that for
// work cut in parts). After fork() the child never reaches a parent's helper
// (those threads are not in the child): the first offer in a child starts
// helpers of its own.
//
// Thread-safe: any number of threads may offer tasks at once, and a task may
// offer tasks of its own (a helper busy in the outer one does not serve the
// inner one; others start, within the process's cap, or the caller does it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace knotwarden::base::os {

// At most this many helpers in a process, however many tasks ask.
inline constexpr std::size_t kMostHelperThreads = 63;

// What a helper runs: run(context, part) with the part index it was given
// (1, 2, ..., the calling thread being part 0). Must not throw.
struct HelperTask {
  void (*run)(void* context, std::size_t part) noexcept = nullptr;
  void* context = nullptr;
};

class HelperPool;  // the process's helpers, private to helper_threads.cpp

// What the helpers that join an offer do with their time. One that parks
// (a scanner waiting for the next region of a load) holds its helpers for as
// long as the offer stands, mostly waiting: an idle helper serves every
// offer that works before one that parks, so that runs made meanwhile are
// not left to their callers behind it.
enum class OfferKind { kWorks, kParks };

// An offer of a task to helpers, from construction until finish() (or the
// destructor): helpers join it while it stands, each with a part index in
// [1, helpers]. The task's context must outlive the offer. Owned by the
// thread that made it; not shared, and not moved (the pool lists it where
// it is). Its state lives here, so that an offer allocates nothing.
class HelperOffer {
 public:
  // Offers nothing.
  HelperOffer() noexcept = default;
  HelperOffer(HelperTask task, std::size_t helpers, OfferKind kind = OfferKind::kWorks) noexcept;
  // Withdraws the offer and waits for the helpers that joined.
  ~HelperOffer();
  HelperOffer(const HelperOffer&) = delete;
  HelperOffer& operator=(const HelperOffer&) = delete;

  // Withdraws the offer (no helper joins after) and waits until every helper
  // that joined has returned from the task. Answers how many joined. In a
  // child made by fork() after the offer was made, the helpers that joined
  // are not there to wait for, nor is the pool theirs: the offer is dropped
  // and answers 0.
  std::size_t finish() noexcept;

 private:
  friend class HelperPool;

  HelperTask task_;
  HelperPool* pool_ = nullptr;  // none: nothing offered
  std::uint64_t generation_ = 0;          // the fork generation it was made in
  // Guarded by the pool's mutex while listed or joined.
  std::size_t wanted_ = 0;     // helpers that may still join
  std::size_t next_part_ = 1;  // the part the next joining helper gets
  std::size_t running_ = 0;    // joined and not yet returned
  HelperOffer* next_ = nullptr;
  bool listed_ = false;
  bool parks_ = false;
  // The owner's.
  bool finished_ = false;
  std::size_t joined_ = 0;
};

// Offers `task` to up to `helpers` helper threads, runs `own()` on the
// calling thread, then waits until every helper that joined has returned
// from the task. Answers the number of helpers that joined.
template <typename Own>
std::size_t run_with_helpers(HelperTask task, std::size_t helpers, Own&& own) {
  HelperOffer offer(task, helpers);
  own();
  return offer.finish();
}

// Calls work(p) once for each p in [0, parts), on the calling thread and on
// up to parts - 1 helpers, each thread taking the next part not yet taken;
// returns when every part has returned. Parts must not wait for each other
// (any number of them, all of them included, may run one after the other on
// the calling thread), and `work` must not throw.
template <typename Work>
void run_parts(std::size_t parts, Work&& work) {
  if (parts == 0) return;
  if (parts == 1) {
    work(std::size_t{0});
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto take_parts = [&]() noexcept {
    for (std::size_t p = next.fetch_add(1, std::memory_order_relaxed); p < parts;
         p = next.fetch_add(1, std::memory_order_relaxed)) {
      work(p);
    }
  };
  using TakeParts = decltype(take_parts);
  const HelperTask task{[](void* context, std::size_t) noexcept { (*static_cast<const TakeParts*>(context))(); },
                        const_cast<void*>(static_cast<const void*>(&take_parts))};
  run_with_helpers(task, parts - 1, take_parts);
}

// How many helper threads this process (since its last fork) has started:
// for tests that check the threads are kept.
std::size_t helper_threads_started_for_testing() noexcept;

}  // namespace knotwarden::base::os
