// The helper threads that frontier runs share out their work to: kept by the
// process and started on first need, so that a run pays a wake of threads
// already there instead of the start and join of a thread per helper (tens
// of microseconds each, which a run of a few milliseconds felt). Part of the
// executor (exec/frontier_run.cpp); relies on base's OS layer for the
// threads and the fork counter.
//
// A run offers one task to up to n helpers and runs its own share on the
// calling thread; helpers that are busy with other runs' tasks, or that do
// not exist, simply do not join, so the task must be written as chunks that
// every joined thread takes from one counter until none are left (the
// calling thread alone can finish it). After fork() the child never reaches
// a parent's helper (those threads are not in the child): the first offer in
// a child starts helpers of its own.
//
// Thread-safe: any number of threads may offer tasks at once.
#pragma once

#include <cstddef>

namespace knotwarden::traversal::internal {

// What a helper runs: run(context, part) with the part index it was given
// (1, 2, ..., the calling thread being part 0). Must not throw.
struct HelperTask {
  void (*run)(void* context, std::size_t part) noexcept = nullptr;
  void* context = nullptr;
};

// Offers `task` to up to `helpers` helper threads, runs `own()` on the
// calling thread, then waits until every helper that joined has returned
// from the task. Part indexes go to joined helpers in [1, helpers]; the
// caller's `own` is part 0. Answers the number of helpers that joined.
template <typename Own>
std::size_t run_with_helpers(HelperTask task, std::size_t helpers, Own&& own);

// The machinery behind run_with_helpers, out of line.
class HelperOffer {
 public:
  HelperOffer(HelperTask task, std::size_t helpers) noexcept;
  // Withdraws the offer (no helper joins after) and waits for those that
  // joined.
  ~HelperOffer();
  HelperOffer(const HelperOffer&) = delete;
  HelperOffer& operator=(const HelperOffer&) = delete;

  std::size_t finish() noexcept;

 private:
  void* state_;
  bool finished_ = false;
  std::size_t joined_ = 0;
};

template <typename Own>
std::size_t run_with_helpers(HelperTask task, std::size_t helpers, Own&& own) {
  HelperOffer offer(task, helpers);
  own();
  return offer.finish();
}

}  // namespace knotwarden::traversal::internal
