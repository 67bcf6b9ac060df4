// The executor: the one loop that drives compiled pipelines. Every traversal
// runs through it, and so does every child traversal that a step runs in
// batch form; the child runners (child_runner.hpp) stream single traversers
// and hand over to it where a step needs the whole batch.
//
// Entry points, for steps, terminals and tests:
//
//  - run_traversal(ctx, pipeline, requirements): a top-level run. Starts from
//    an empty batch, clears the context's bulked flag, refuses a pipeline whose
//    child traversals nest deeper than kMaxChildNesting, and answers the
//    batch that leaves the last step (bulks not expanded).
//  - run_traversal_to_list(ctx, pipeline, requirements, operation): the same,
//    then expand_bulk (bulk_expansion.hpp) under bulk.max_expansion,
//    traversal.max_materialized_bytes and the memory budget, naming
//    `operation` ("to_list", "display", "execute") in its errors.
//  - execute_pipeline(ctx, entries, batch, scope, origin, requirements,
//    units_wanted): the step loop itself over any batch; child runs pass
//    their StepScope. With `units_wanted`, the caller looks only at the
//    first that many bulk units of the answer (coalesce() before a limit):
//    a pulled stretch that reaches the end stops there, as before a limit.
//
// Before a run the caller fills the TraversalContext: the graph and the
// access it holds (attach_graph: under read access every write fails with
// "Cannot mutate immutable graph reference"), the options (limits, spelling),
// start_interruption() for a time-out or cancel flag, the initial sack and
// the side-effect store. Requirements are the optimizer's path verdicts, one
// per entry; an empty list records every path in full.
//
// What the loop owns: start steps v()/e() (read straight from the graph's
// tables and indexes), count fusion (the step before a global count() counts
// its own output; steps that cannot fail for what they receive are skipped),
// path recording by requirement, the interruption checks, the
// traversal.max_traversers and memory.limit checks after every step, and
// naming every failure as a StepFailed of the failing step.
//
// Synchronous, on the calling thread; steps may re-enter it (child runs) on
// the same context. It takes no lock: the caller holds the graph's lock for
// the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/step_frame.hpp"
#include "knotwarden/traversal/traverser.hpp"

namespace knotwarden::traversal {

class TraversalContext;

Result<TraverserBatch> execute_pipeline(TraversalContext& ctx,
                                        std::span<const step::PipelineEntry> pipeline,
                                        TraverserBatch batch, const StepScope& scope = {},
                                        const PlanOrigin* origin = nullptr,
                                        std::span<const PathRequirement> requirements = {},
                                        std::optional<std::uint64_t> units_wanted = std::nullopt);

Result<TraverserBatch> run_traversal(TraversalContext& ctx, const step::Pipeline& pipeline,
                                     std::span<const PathRequirement> requirements = {});

Result<TraverserBatch> run_traversal_to_list(
    TraversalContext& ctx, const step::Pipeline& pipeline,
    std::span<const PathRequirement> requirements = {},
    std::string_view operation = "to_list");

// Turns the pulled runs (a stretch of per-traverser steps run over bounded
// batches until the limit after it has its traversers) off or back on, so
// that a test can hold them equal to whole-batch runs. Process-wide; set it
// while no run is going.
void set_pulled_runs_for_testing(bool on);

// How deep child traversals nest under `pipeline` (0 without children).
// Walked with an explicit stack; stops counting past kMaxChildNesting + 1.
std::uint64_t child_nesting_depth(std::span<const step::PipelineEntry> pipeline);
// The resource-limit error for a nesting deeper than kMaxChildNesting, or
// none.
std::optional<Error> check_child_nesting(std::span<const step::PipelineEntry> pipeline);

// The traverser that stands for a count: the integer, bulk 1, no path, the
// run's initial sack.
Traverser count_traverser(const TraversalContext& ctx, std::uint64_t count);

// Counting a batch: records while the run has not bulked, else the sum of
// bulks; above 2^63 - 1 is BulkOverflow naming "count".
Result<std::uint64_t> count_batch(const TraversalContext& ctx, const TraverserBatch& batch);

}  // namespace knotwarden::traversal
