/*
 * Adds to a run's operation count and works out what its memory bound still leaves. File work is
 * first turned into operations and then takes the same charge and limit check as any other, so one
 * count bounds both kinds of spending.
 */
#include "knotwarden/engine/eval/run_budget.hpp"

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/run_state.hpp"

namespace knotwarden::engine {

EngineResult<void> charge_operations(const Engine& engine, RunState& run, std::uint64_t operations) {
  // The charge stays in the count even when the check below fails, so a later charge fails as
  // well.
  run.op_count += operations;
  if (engine.max_operations != 0 && run.op_count > engine.max_operations) {
    return std::unexpected(make_eval_error(EvalErrorKind::ErrorTooManyOperations));
  }
  return {};
}

EngineResult<void> charge_file_work(const Engine& engine, RunState* run, std::uint64_t bytes, std::uint64_t syncs) {
  if (run == nullptr) return {};
  return charge_operations(engine, *run, file_work_operations(bytes, syncs));
}

std::uint64_t run_memory_room(const Engine& engine, const RunState& run) {
  const std::uint64_t taken = base::thread_bytes_held_since(run.memory_base);
  // Compared before subtracting because both are unsigned: a run that holds 120 bytes under a
  // bound of 100 gets 0, not a huge wrapped number.
  return taken < engine.max_run_memory ? engine.max_run_memory - taken : 0;
}

}  // namespace knotwarden::engine
