// TraversalContext: the per-run state the executor hands to every step: the
// graph the run holds, the current step's path mode, the path and sack arenas,
// the side effects, the interruption state, the run's options and the bulking
// flags. Created when a run starts and dropped when it ends.
//
// Owned by the run; used only on the run's thread (the cancel flag inside the
// interruption state is the one part another thread may touch).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/base/chacha_rng.hpp"
#include "knotwarden/base/tokens.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/traversal/sack_arena.hpp"
#include "knotwarden/traversal/step/path_requirement.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/traversal/traverser.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph
namespace knotwarden::value {
class PathArena;
}  // namespace knotwarden::value

namespace knotwarden::traversal {

class SideEffectTable;

class TraversalContext {
 public:
  TraversalContext() = default;
  explicit TraversalContext(TraversalOptions options) : options(std::move(options)) {}

  // Starts the run's interruption state from the options and the calling
  // thread's cancel flag (none when there is neither).
  void start_interruption() {
    interrupt = InterruptState::for_run(options.timeout, thread_cancel_flag());
  }
  InterruptState* interrupt_state() { return interrupt ? &*interrupt : nullptr; }
  [[nodiscard]] Status tick() { return tick_interrupt(interrupt_state()); }
  [[nodiscard]] Status check_interrupt() const {
    return interrupt ? interrupt->check() : Status{};
  }
  // The run's random generator, made at the first draw: keyed from
  // `random.seed` when set, else from the system's random source.
  base::ChaChaRng& rng() {
    if (!rng_) {
      rng_ = options.random_seed ? base::ChaChaRng::from_u64(*options.random_seed)
                                 : base::ChaChaRng::from_os();
    }
    return *rng_;
  }
  // The path requirement of the step now running, set by the executor.
  step::PathMode path_mode() const { return path_requirement.mode; }

  // Not owned: the graph the run holds (read or write access).
  graph::TraversalGraph* graph = nullptr;
  step::PathRequirement path_requirement;
  // Not owned: the run's path arena.
  value::PathArena* path_arena = nullptr;
  SackArena sack_arena;
  SackRef initial_sack = kNoSack;
  SackRef current_sack = kNoSack;
  // Not owned: the run's side effects.
  SideEffectTable* side_effects = nullptr;
  std::optional<InterruptState> interrupt;
  TraversalOptions options;
  std::optional<Operator> sack_merge_operator;
  // repeat() bulks its frontiers while this is set.
  bool loop_merge = true;
  // Set once bulking summed bulks: counting steps must then sum bulks.
  bool bulk_above_one = false;
  // Reused by simple_path() and cyclic_path(): (key hash, position) pairs.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> path_scratch;

 private:
  std::optional<base::ChaChaRng> rng_;
};

}  // namespace knotwarden::traversal
