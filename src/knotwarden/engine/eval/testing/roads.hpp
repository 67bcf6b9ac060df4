// The one way to switch the evaluator's roads: tests run a script on the
// general road (the oracle its programs are held equal to). Test support
// only: production code may not include it (`make layering`), so no host,
// script or Python caller can reach the general road.
#pragma once

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/eval/internal/tree_walk.hpp"

namespace knotwarden::engine::testing {

struct RoadsForTesting {
  static constexpr RoadSwitch switched(bool on) { return RoadSwitch(on ? nullptr : &internal::kGeneralWalk); }
};

// A switch for a script run's input (script::ScriptRunInput::fast_roads).
constexpr RoadSwitch fast_roads_for_testing(bool on) { return RoadsForTesting::switched(on); }

// Whether `engine` runs scripts on the machine (off: the general road).
inline void set_fast_roads_for_testing(Engine& engine, bool on) { engine.fast_roads = RoadsForTesting::switched(on); }

// Makes `general` take the general road for every script.
inline void use_general_path(Engine& general) { set_fast_roads_for_testing(general, false); }

}  // namespace knotwarden::engine::testing
