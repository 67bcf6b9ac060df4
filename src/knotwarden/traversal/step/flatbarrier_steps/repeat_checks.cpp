#include "knotwarden/traversal/step/flatbarrier_steps/repeat_checks.hpp"

#include <string_view>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/repeat_step.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

constexpr std::string_view kCheckedStepName = "repeat";

// A step whose runs may differ on the same input: it writes, or draws.
bool differs_between_runs(const PipelineEntry& e) {
  return entry_writes(e) || e.id() == StepId::kCoin || e.id() == StepId::kSample ||
         e.id() == StepId::kOrder;
}

// A traversal condition for one traverser. A child that counts or cuts
// answers per unit of bulk: it holds when it holds for one unit. Every unit
// runs the same child on the same value, so one run answers for all unless
// the child writes or draws; then the units run one by one (bounded by
// bulk.max_expansion, the clock read each run) up to the first that holds.
// Any other child runs once on the traverser as it is. The child runs leave
// the context's path requirement as they found it.
Result<bool> child_holds(TraversalContext& ctx, const ChildTraversal& child, const Traverser& t) {
  const PathRequirement own = ctx.path_requirement;
  Result<bool> held = false;
  if (t.bulk > 1 && has_bulk_sensitive_step(child.steps, BulkUse::kPerWalkerRun)) {
    const Traverser one = copy_with_bulk(t, 1);
    if (!pipeline_has(child.steps, differs_between_runs)) {
      held = child_has_result(ctx, child, one);
      ctx.path_requirement = own;
      return held;
    }
    const std::uint64_t limit = ctx.options.bulk_max_expansion;
    if (t.bulk > limit) {
      return fail(error::bulk_expansion_limit_error(limit, t.bulk, kCheckedStepName));
    }
    for (std::uint64_t u = 0; u < t.bulk; ++u) {
      if (Status s = ctx.check_interrupt(); !s) {
        held = fail(std::move(s.error()));
        break;
      }
      held = child_has_result(ctx, child, one);
      if (!held.has_value() || *held) break;
    }
  } else {
    held = child_has_result(ctx, child, t);
  }
  ctx.path_requirement = own;
  return held;
}

Result<bool> condition_holds(TraversalContext& ctx, const LoopCondition& c, const Traverser& t,
                             std::uint32_t loop_count) {
  switch (c.kind()) {
    case LoopCondition::Kind::kAlways:
      return true;
    case LoopCondition::Kind::kTimes:
      return loop_count >= c.count();
    case LoopCondition::Kind::kTraversal:
      return child_holds(ctx, c.child(), t);
  }
  return false;
}

void add_loops(LoopTotal& total, std::uint32_t loop_count, std::uint64_t bulk) {
  total += static_cast<LoopTotal>(loop_count) * bulk;
}

RepeatCheckOutcome run_checks(const RepeatStep& step, TraversalContext& ctx, Traverser t,
                              std::uint32_t loop_count, TraverserBatch& outputs,
                              LoopTotal& loops_total, bool before) {
  if (step.until() && step.until_before() == before) {
    KW_ASSIGN_OR_RETURN(const bool leaves, condition_holds(ctx, *step.until(), t, loop_count));
    if (leaves) {
      add_loops(loops_total, loop_count, t.bulk);
      outputs.push_back(std::move(t));
      return std::nullopt;
    }
  }
  if (step.emit() && step.emit_before() == before) {
    KW_ASSIGN_OR_RETURN(const bool emitted, condition_holds(ctx, *step.emit(), t, loop_count));
    if (emitted) {
      add_loops(loops_total, loop_count, t.bulk);
      outputs.push_back(copy_with_bulk(t, t.bulk));
    }
  }
  return std::optional<Traverser>(std::move(t));
}

}  // namespace

RepeatCheckOutcome repeat_checks_before_body(const RepeatStep& step, TraversalContext& ctx,
                                             Traverser t, std::uint32_t loop_count,
                                             TraverserBatch& outputs, LoopTotal& loops_total) {
  return run_checks(step, ctx, std::move(t), loop_count, outputs, loops_total, true);
}

RepeatCheckOutcome repeat_checks_after_body(const RepeatStep& step, TraversalContext& ctx,
                                            Traverser t, std::uint32_t loop_count,
                                            TraverserBatch& outputs, LoopTotal& loops_total) {
  return run_checks(step, ctx, std::move(t), loop_count, outputs, loops_total, false);
}

}  // namespace knotwarden::traversal::step
