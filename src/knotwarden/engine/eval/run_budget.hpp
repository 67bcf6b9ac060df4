// What a run may still spend beyond its own evaluation: the time it spends
// outside the evaluator on its own behalf -- asleep, or waiting on the file
// system for it (a module read and compiled for an import, a graph file read
// or written by a host function) -- charged to its operation count, so that
// the operation limit bounds a run's time however the run spends it; and the
// memory its bound still leaves for what a host function reads in. Part of
// the evaluator; stands on the run's state, the base's clock and its
// counting allocator. Used on the run's thread only.
#pragma once

#include <cstdint>

#include "knotwarden/base/os/monotonic_clock.hpp"
#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {

struct Engine;
struct RunState;

// What a millisecond of waiting costs a run: about the operations the
// evaluator counts in a millisecond of work, so that the default limit of
// ten million allows some ten seconds of sleep or file work, not hours.
inline constexpr std::uint64_t kWaitedOperationsPerMillisecond = 1000;

// Adds `operations` to the run's count: ErrorTooManyOperations once the
// count passes the engine's limit (none without a limit).
[[nodiscard]] EngineResult<void> charge_operations(const Engine& engine, RunState& run, std::uint64_t operations);

// A stretch of waiting, from construction to `charge`, which charges the
// run the operations its time is worth (whole microseconds, rounded up).
// The time, not the bytes: a small durable write costs its syncs, a large
// read its bytes, and the time holds both.
class WaitedWork {
 public:
  WaitedWork() noexcept : start_ns_(base::os::monotonic_nanos()) {}
  // Nothing to charge without a run (a call from outside one).
  [[nodiscard]] EngineResult<void> charge(const Engine& engine, RunState* run) const;

 private:
  std::uint64_t start_ns_;
};

// The bytes the engine's memory bound (Engine::max_run_memory) leaves the
// run beside what it holds now: 0 once it holds the bound or more. Only
// meaningful where the engine has a bound.
std::uint64_t run_memory_room(const Engine& engine, const RunState& run);

}  // namespace knotwarden::engine
