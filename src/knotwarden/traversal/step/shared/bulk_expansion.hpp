// Where bulks become real: expanding bulked traversers into one result per
// walker for the terminals that hand results out (under bulk.max_expansion,
// traversal.max_materialized_bytes and the memory budget), the per-traverser
// guard of repeat(), repeating a value for a bulk, slicing a window of
// walkers for the global range steps, and the two questions the grouping
// steps ask (is a child bulk-sensitive; may n copies of a value be made).
//
// All run on the traversal's thread; the interruption counter they tick is
// the run's shared one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/memory_budget.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {

class TraversalContext;
class InterruptState;

// The limits an expansion obeys, copied from the run's options.
struct ExpansionLimits {
  std::uint64_t bulk_max_expansion = 10000000;
  std::uint64_t max_materialized_bytes = 1073741824;
  MemoryBudget memory_budget;

  static ExpansionLimits of(const TraversalContext& ctx);
};

// The memory budget's test of `bytes` more on what the run holds: the
// error naming memory.limit with the budget and that sum, none within it
// (and none without a budget).
std::optional<Error> memory_budget_refusal(const MemoryBudget& budget, std::uint64_t bytes);

// One traverser of bulk 1 per walker: n - 1 copies of the value, then the
// traverser itself, in input order (paths and sacks shared by reference). A
// batch whose bulks are all 1 passes unchanged and unchecked; a bulk-0
// traverser stands for no walker and yields nothing. Errors name `operation`.
Result<TraverserBatch> expand_bulk(TraverserBatch batch, const ExpansionLimits& limits,
                                   InterruptState* interrupt, std::string_view operation);

// repeat()'s guard for one traverser it produced: value depth
// (traversal.max_value_depth, walked with an explicit stack), bytes of the
// value, the run's recorded paths and the sack (traversal.max_materialized_bytes)
// and the memory budget.
Status check_materialized_traverser(const TraversalContext& ctx, const Traverser& t);

// Weighs a copy of the positions on `path` before it is made, against the
// same limits. A position may hold a path itself, so a chain of path() steps
// doubles the copy at each one: the weighing reads what the run already
// holds and allocates nothing.
Status check_path_copy(const TraversalContext& ctx, value::PathRef path);

// Appends `n` copies of a value for a bulk (the last one moved in), ticking
// the interruption counter per copy. n = 0 appends nothing: a bulk-0
// traverser stands for no walker.
Status unbulk_traverser(std::vector<value::TraverserValue>& out, value::TraverserValue v,
                        std::uint64_t n, InterruptState* interrupt);
Status unbulk_value(std::vector<value::Value>& out, value::Value v, std::uint64_t n,
                    InterruptState* interrupt);

// The traversers whose walkers fall in [low, low + count) (the end saturates),
// counting walkers from 0 in batch order; a traverser straddling an edge is
// kept once with its share as bulk.
TraverserBatch slice_bulk_range(TraverserBatch batch, std::uint64_t low, std::uint64_t count);

// What a bulk-sensitivity question is for.
enum class BulkUse : std::uint8_t {
  // A grouping step's by() child: does it gather, count or cut?
  kGrouping,
  // A child run for a bulked traverser: must it run once per walker? Also
  // true for steps that draw or gather per walker (any FlatBarrier but
  // barrier, discard and repeat, which answer through their body).
  kPerWalkerRun,
};

// Whether the pipeline itself (not its children) is sensitive to bulk: a
// Barrier or Count, or one of the FlatBarriers skip, tail, dedup, order,
// range, limit; for kPerWalkerRun also the FlatBarriers named above.
bool has_bulk_sensitive_step(std::span<const step::PipelineEntry> pipeline,
                             BulkUse use = BulkUse::kGrouping);

// Whether `copies` copies of `v` stay within bulk.max_expansion,
// traversal.max_materialized_bytes (64 bytes per copy beside the value) and
// the memory budget; the first limit that fails, naming `step`.
std::optional<Error> check_value_expansion(const ExpansionLimits& limits,
                                           const value::TraverserValue& v, std::uint64_t copies,
                                           std::string_view step);

}  // namespace knotwarden::traversal
