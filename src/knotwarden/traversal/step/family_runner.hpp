// The frame that drives a pipeline family by family: which operation of its
// family interface each entry gets, over a whole batch, with the count()
// shortcut (a step followed by count() counts without producing traversers
// when its family allows), the interruption ticks and the path bookkeeping of
// the outputs. The executor builds on it; run_pipeline is its plain form
// (no optimizer, no profile).
#pragma once

#include <cstddef>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/traverser.hpp"

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::step {

// The index of the next entry after `index` that is not a modulator.
std::optional<std::size_t> next_step_index(const Pipeline& pipeline, std::size_t index);

// Runs the entry at `index` over `batch`. When the entry answered the count()
// that follows it itself, `*consumed_count` is set and the output is the one
// count traverser.
Result<TraverserBatch> run_entry(TraversalContext& ctx, const Pipeline& pipeline,
                                 std::size_t index, TraverserBatch batch, bool* consumed_count);

// Runs every entry in order: before each non-modulator entry the modulators
// after it are asked for a placeholder's error and the interruption state is
// checked.
Result<TraverserBatch> run_pipeline(TraversalContext& ctx, const Pipeline& pipeline,
                                    TraverserBatch batch);

// The traverser that stands for a count: a computed integer, bulk 1.
Traverser count_traverser(std::uint64_t count);

}  // namespace knotwarden::traversal::step
