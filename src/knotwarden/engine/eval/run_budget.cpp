#include "knotwarden/engine/eval/run_budget.hpp"

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/run_state.hpp"

namespace knotwarden::engine {

EngineResult<void> charge_operations(const Engine& engine, RunState& run, std::uint64_t operations) {
  run.op_count += operations;
  if (engine.max_operations != 0 && run.op_count > engine.max_operations) {
    return std::unexpected(make_eval_error(EvalErrorKind::ErrorTooManyOperations));
  }
  return {};
}

EngineResult<void> WaitedWork::charge(const Engine& engine, RunState* run) const {
  if (run == nullptr) return {};
  const std::uint64_t now = base::os::monotonic_nanos();
  const std::uint64_t micros = now > start_ns_ ? (now - start_ns_ + 999) / 1000 : 0;
  return charge_operations(engine, *run, micros * kWaitedOperationsPerMillisecond / 1000);
}

std::uint64_t run_memory_room(const Engine& engine, const RunState& run) {
  const std::uint64_t taken = base::thread_bytes_held_since(run.memory_base);
  return taken < engine.max_run_memory ? engine.max_run_memory - taken : 0;
}

}  // namespace knotwarden::engine
