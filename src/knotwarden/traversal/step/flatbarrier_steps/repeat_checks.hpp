// The exit and emit checks that repeat() runs on a traverser around each
// pass of its body. A condition written before repeat() (until(c).repeat(b),
// emit().repeat(b)) is checked before every pass, one written after it after
// every pass; the two operations are the same but for that selection.
//
// The exit test runs first: when it holds the traverser leaves (it is moved
// to the outputs and the emit test is skipped). When the emit test holds a
// copy of the traverser (value cloned; bulk, path and sack kept) goes to the
// outputs and the traverser stays in the loop. Either adds loop count x bulk
// to the run's loop total, which profiles divide by the traversers returned.
//
// Sits beside RepeatStep (the only caller besides tests); a condition that
// is a child traversal runs through the child runner on the run's context.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/traverser.hpp"

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

class RepeatStep;

// A loop count (32 bits) times a bulk (64 bits) needs 96 bits, and the sum of
// such products over a run more: the total is 128 bits wide and cannot wrap
// in any run that could finish.
__extension__ using LoopTotal = unsigned __int128;

// The traverser handed back (it stays in the loop), none (it left the loop
// and now stands last in `outputs`), or the error of a condition's child
// traversal (the traverser released, `outputs` and `loops_total` unchanged).
using RepeatCheckOutcome = Result<std::optional<Traverser>>;

// The checks written before repeat(), for a traverser about to enter the
// body with `loop_count` passes behind it.
RepeatCheckOutcome repeat_checks_before_body(const RepeatStep& step, TraversalContext& ctx,
                                             Traverser t, std::uint32_t loop_count,
                                             TraverserBatch& outputs, LoopTotal& loops_total);
// The checks written after repeat(), for a traverser the body returned;
// `loop_count` counts the pass that made it.
RepeatCheckOutcome repeat_checks_after_body(const RepeatStep& step, TraversalContext& ctx,
                                            Traverser t, std::uint32_t loop_count,
                                            TraverserBatch& outputs, LoopTotal& loops_total);

// The loop count after one more pass: stays at the largest 32-bit value
// once there.
inline std::uint32_t next_loop_count(std::uint32_t k) {
  return k == std::numeric_limits<std::uint32_t>::max() ? k : k + 1;
}

}  // namespace knotwarden::traversal::step
