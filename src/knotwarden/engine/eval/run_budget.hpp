// What a run may still spend beyond its own evaluation: the time it spends
// asleep, and the file work it has done on its own behalf (a module read
// and compiled for an import, a graph file read or written by a host
// function), charged to its operation count, so that the operation limit
// bounds a run however the run spends it; and the memory its bound still
// leaves for what a host function reads in. Part of the evaluator; stands
// on the run's state and the base's counting allocator. Used on the run's
// thread only.
#pragma once

#include <cstdint>

#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {

struct Engine;
struct RunState;

// What a millisecond of sleep costs a run: about the operations the
// evaluator counts in a millisecond of work, so that the default limit of
// ten million allows some ten seconds of sleep, not hours.
inline constexpr std::uint64_t kWaitedOperationsPerMillisecond = 1000;

// Adds `operations` to the run's count: ErrorTooManyOperations once the
// count passes the engine's limit (none without a limit).
[[nodiscard]] EngineResult<void> charge_operations(const Engine& engine, RunState& run, std::uint64_t operations);

// What file work costs a run: counted from what the call moved, never from
// the time it took, so the same script over the same files counts the same
// operations on a busy machine as on an idle one. Each call costs
// kFileCallOperations (its opens, looks and closes), each sync to the disk
// kFileSyncOperations (about its millisecond, so a loop of small durable
// writes meets the default limit after some ten thousand of them), and
// every kFileBytesPerOperation bytes read or written, begun, one more (a
// 2 GB export, some half a million of the default ten million).
inline constexpr std::uint64_t kFileCallOperations = 250;
inline constexpr std::uint64_t kFileSyncOperations = 1000;
inline constexpr std::uint64_t kFileBytesPerOperation = 4096;

// The operations of one file call that moved `bytes` and made `syncs`.
constexpr std::uint64_t file_work_operations(std::uint64_t bytes, std::uint64_t syncs) {
  return kFileCallOperations + syncs * kFileSyncOperations +
         (bytes + kFileBytesPerOperation - 1) / kFileBytesPerOperation;
}

// Charges `run` (none without one: a call from outside a run) one file
// call's operations. Charged once the call has ended: a call that failed
// answers its own error, and passing the limit ends the run at its next
// operation; a call that succeeded answers ErrorTooManyOperations once the
// count passes the limit.
[[nodiscard]] EngineResult<void> charge_file_work(const Engine& engine, RunState* run, std::uint64_t bytes,
                                                  std::uint64_t syncs);

// The bytes the engine's memory bound (Engine::max_run_memory) leaves the
// run beside what it holds now: 0 once it holds the bound or more. Only
// meaningful where the engine has a bound.
std::uint64_t run_memory_room(const Engine& engine, const RunState& run);

}  // namespace knotwarden::engine
