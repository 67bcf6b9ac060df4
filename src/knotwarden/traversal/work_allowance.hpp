// What the calling thread's script may still spend on the traversals it
// runs, in allocations (its operation limit counts one operation per block a
// traversal allocates). Counted only
// after a run, that share would let one traversal whose values double at
// each step run for minutes before it is charged: a run started while an
// allowance is installed checks it wherever it checks its time-out, and
// fails with the script's operation limit once it is spent.
#pragma once

#include <cstdint>
#include <optional>

namespace knotwarden::traversal {

struct WorkAllowance {
  std::uint64_t allocations;
};

struct ThreadInterrupts;

// Installs an allowance (none: keeps the thread's) for as long as it lives,
// then puts back the one that was there; a nested scope never widens it.
// Keeps the thread's block it found when made, for its destructor.
class ThreadWorkAllowanceScope {
 public:
  explicit ThreadWorkAllowanceScope(std::optional<WorkAllowance> allowance);
  ThreadWorkAllowanceScope(const ThreadWorkAllowanceScope&) = delete;
  ThreadWorkAllowanceScope& operator=(const ThreadWorkAllowanceScope&) = delete;
  ~ThreadWorkAllowanceScope();

 private:
  ThreadInterrupts* thread_;
  std::optional<WorkAllowance> outer_;
  std::uint64_t outer_start_ = 0;
};

}  // namespace knotwarden::traversal
