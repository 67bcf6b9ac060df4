// Child-traversal runners: how a step runs one of its child traversals for
// one traverser (where(), not(), by(__...), map(), union(), local(), ...).
//
//  - child_has_result: whether the child yields anything for the traverser;
//  - child_first_result: the first traverser the child yields, or none;
//  - child_all_results: everything the child yields, bulks scaled by the
//    parent's bulk.
//
// The first two stream the traverser depth first through the child and stop
// at the first traverser that passes its last step (run_child_pipeline); a
// child holding an inject, a barrier, a flat barrier or a count() is run by
// the batch loop (execute_pipeline) instead, and so is the rest of a child
// from a start step or a mutation on. child_all_results always runs the batch
// loop.
//
// Bulk: a parent of bulk n stands for n walkers. A child that writes side
// effects (ChildTraversal::per_unit) runs once per walker; any other child
// runs once on a bulk-1 copy. A bulk-0 parent stands for no walker: the child
// does not run and yields nothing.
//
// Failures come back already named: a StepFailed of the child's step, with
// the child's index, whose frame lists the child's steps. The run's
// interruption counter, path arena and side effects are the parent's. The
// context's in_repeat_body flag is clear while the child runs and restored
// afterwards. Same thread as the calling step; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/traverser.hpp"

namespace knotwarden::traversal {

class TraversalContext;
struct PlanOrigin;

namespace step {
struct ChildTraversal;
}  // namespace step

Result<bool> child_has_result(TraversalContext& ctx, const step::ChildTraversal& child,
                              const Traverser& parent);
Result<std::optional<Traverser>> child_first_result(TraversalContext& ctx,
                                                    const step::ChildTraversal& child,
                                                    const Traverser& parent);
// With `units_wanted`, only the first that many bulk units of the results
// are looked at: a child that runs once may stop there where its steps let
// a shorter run be the same run (execute_pipeline's units_wanted).
Result<TraverserBatch> child_all_results(TraversalContext& ctx, const step::ChildTraversal& child,
                                         const Traverser& parent,
                                         std::optional<std::uint64_t> units_wanted = std::nullopt);

// A whole batch through the child in the batch loop (execute_pipeline), for
// steps that gather first and run the child once per group or loop round;
// failures are numbered as child `child_index`. Bulks pass unscaled.
Result<TraverserBatch> child_batch_results(TraversalContext& ctx, const step::ChildTraversal& child,
                                           TraverserBatch batch,
                                           std::optional<std::uint64_t> child_index);

// A child's outputs over a batch taken a part at a time, in the order
// child_batch_results gives them at once, for a step that may stop before
// the child has made them all (a loop whose limit has its answers). Only a
// child whose steps each take a traverser alone, write nothing, keep no
// side effect and cannot fail on what reaches them qualifies, so that a
// part made is the same as the head of the whole. Borrows the context and
// the child, which must outlive it; same thread as the step.
class ChildPull {
 public:
  virtual ~ChildPull() = default;
  // The next outputs: about `want` of them (more where a step's last group
  // makes more), none once the child has made them all.
  virtual Result<TraverserBatch> take(std::size_t want) = 0;
  virtual bool done() const = 0;
};

// The stream of `child` over `batch` (taken from it), or none, the batch
// untouched, where the child does not qualify or the batch holds anything
// but vertices alone or edges alone.
std::unique_ptr<ChildPull> stream_child(TraversalContext& ctx, const step::ChildTraversal& child,
                                          TraverserBatch& batch, std::optional<std::uint64_t> child_index);

// The streaming engine of the first two: runs `start` (never changed)
// through `pipeline` depth first; true once a traverser passed the last
// entry, stored in `*slot` when a slot is given. Bulks are not looked at.
Result<bool> run_child_pipeline(TraversalContext& ctx, std::span<const step::PipelineEntry> pipeline,
                                const Traverser& start, std::uint64_t child_index,
                                const PlanOrigin* origin,
                                std::span<const PathRequirement> requirements,
                                std::optional<Traverser>* slot);

}  // namespace knotwarden::traversal
