/*
 * Links a watch into the engine for its lifetime and turns a crossed memory bound or a progress
 * callback's answer into one stored error. look() and room_for() both go through within_memory(),
 * and whichever check fails sets stopped_ and stop_ together. Watches nest: each one saves the
 * pointer it replaces and puts it back, so they must end in the reverse order of their creation.
 */
#include "knotwarden/engine/parser/compile_watch.hpp"

#include <string>
#include <utility>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/engine/engine.hpp"

namespace knotwarden::engine {

CompileWatch::CompileWatch(Engine& engine)
    : CompileWatch(engine, base::thread_allocation_counters().current_bytes) {}

CompileWatch::CompileWatch(Engine& engine, std::int64_t memory_base)
    : engine_(engine), outer_(engine.compile_watch), memory_base_(memory_base) {
  engine_.compile_watch = this;
}

CompileWatch::~CompileWatch() { engine_.compile_watch = outer_; }

bool CompileWatch::within_memory(std::size_t more) {
  // Zero means no bound; holding exactly max_run_memory still passes.
  if (engine_.max_run_memory == 0) return true;
  const std::uint64_t after = base::thread_bytes_held_since(memory_base_) + more;
  if (after <= engine_.max_run_memory) return true;
  stop_ = eval_error_with(EvalErrorKind::ErrorDataTooLarge, std::string(kRunMemoryText));
  stopped_ = true;
  return false;
}

bool CompileWatch::room_for(std::size_t bytes) {
  if (stopped_) return false;
  // Where no allocator counts, the compile's blocks are nobody's bytes,
  // and one about to be taken is no more the run's than those were.
  return !base::counting_allocator_active() || within_memory(bytes);
}

bool CompileWatch::look() {
  if (!within_memory(0)) return false;
  if (engine_.progress_callback) {
    if (std::optional<Dynamic> stop = engine_.progress_callback(0)) {
      EvalError e = make_eval_error(EvalErrorKind::ErrorTerminated, Position::none());
      e->value = std::move(*stop);
      stop_ = std::move(e);
      stopped_ = true;
      return false;
    }
  }
  return true;
}

// Empties stop_ but leaves stopped_ set, so tick() goes on answering false after the error is
// taken.
std::optional<EvalError> CompileWatch::take_stop() { return std::exchange(stop_, std::nullopt); }

}  // namespace knotwarden::engine
