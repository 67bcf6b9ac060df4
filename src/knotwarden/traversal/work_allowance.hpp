// What the calling thread's script may still spend on the traversals it
// runs, in the work its operation limit counts for them (allocation_work:
// one operation per block a traversal allocates, and more for the bytes of
// large ones). Counted only after a run, that share would let one traversal
// whose values double at each step run for minutes before it is charged: a
// run started while an allowance is installed checks it wherever it checks
// its time-out, and fails with the script's operation limit once it is
// spent.
#pragma once

#include <cstdint>
#include <optional>

namespace knotwarden::traversal {

// Bytes a run allocates cost nothing past its blocks up to kFreeWorkBytes
// (a small run's few kilobytes), then one work per kBytesPerWork: a long
// string copied into a traversal and out again, each turn of a loop, costs
// by its length, as the engine counts a long string it makes.
inline constexpr std::uint64_t kFreeWorkBytes = 64 * 1024;
inline constexpr std::uint64_t kBytesPerWork = 64;

// The work of `allocations` blocks of `bytes` in all. The one measure of a
// run's allocations, for its allowance while it runs and for what the
// script is charged after it: measured apart, a run that allocates few
// large blocks passed its allowance unchecked and failed only once charged.
constexpr std::uint64_t allocation_work(std::uint64_t allocations, std::uint64_t bytes) {
  return allocations + (bytes > kFreeWorkBytes ? (bytes - kFreeWorkBytes) / kBytesPerWork : 0);
}

struct WorkAllowance {
  std::uint64_t work;  // in allocation_work
  // The script's operation limit, which the stop names as the script's own
  // stop at that limit does; none where it is not known.
  std::optional<std::uint64_t> limit = std::nullopt;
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
  std::uint64_t outer_start_bytes_ = 0;
};

}  // namespace knotwarden::traversal
