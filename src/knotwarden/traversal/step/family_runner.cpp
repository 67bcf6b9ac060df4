/*
 * Drives a batch through a pipeline one entry at a time: run_pipeline() walks the entries, and
 * run_entry() switches on the family to pick the call a step gets, each output batch becoming the
 * next input. When a count() follows, some steps answer with a number alone, and `consumed_count`
 * tells the loop to jump past that count(). The first error ends the run and drops what was
 * gathered so far.
 */
#include "knotwarden/traversal/step/family_runner.hpp"

#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/inject_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/side_effect_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace knotwarden::traversal::step {
namespace {

constexpr std::string_view kCountName = "count";

// The count of a batch: the sum of the bulks once bulks above one may exist,
// else the number of records.
Result<std::uint64_t> count_batch(const TraversalContext& ctx, const TraverserBatch& batch) {
  // While no bulk exceeds one, the size is the count. The flag must be set before a larger bulk
  // turns up: records with bulks 3 and 1 count 4 through the loop, but 2 here.
  if (!ctx.bulk_above_one) return static_cast<std::uint64_t>(batch.size());
  std::uint64_t n = 0;
  for (const Traverser& t : batch) {
    KW_ASSIGN_OR_RETURN(n, checked_bulk_add(n, t.bulk, kCountName));
  }
  return n;
}

// The path of an output as the step's path mode wants it.
Status settle_path(TraversalContext& ctx, bool extends_path, Traverser& out) {
  // kNone clears whatever path the output carries, kLabels leaves it as the step made it, and
  // kWhole appends the output's value.
  switch (ctx.path_mode()) {
    case PathMode::kNone:
      out.path = kNoPath;
      return {};
    case PathMode::kLabels:
      return {};
    case PathMode::kWhole:
      if (!extends_path || ctx.path_arena == nullptr) return {};
      // The current path goes in and the longer one replaces it. The value is cloned because `out`
      // still needs its own.
      KW_ASSIGN_OR_RETURN(out.path,
                          value::push_path_arena_entry(*ctx.path_arena, out.path,
                                                       value::clone_traverser_value(out.value),
                                                       nullptr));
      return {};
  }
  return {};
}

Result<TraverserBatch> run_map(TraversalContext& ctx, const MapStep& step, TraverserBatch batch) {
  TraverserBatch out;
  out.reserve(batch.size());
  const bool extends = step.extends_path();
  for (Traverser& t : batch) {
    KW_TRY(ctx.tick());
    KW_ASSIGN_OR_RETURN(std::optional<Traverser> next, step.map_next(ctx, std::move(t)));
    // An empty answer drops the traverser, so the output can be shorter than the input but never
    // longer.
    if (!next) continue;
    KW_TRY(settle_path(ctx, extends, *next));
    out.push_back(std::move(*next));
  }
  return out;
}

Result<TraverserBatch> run_flat_map(TraversalContext& ctx, const FlatMapStep& step,
                                    TraverserBatch batch) {
  TraverserBatch out;
  // Such a step takes the whole batch in one call, so there is no tick per traverser on this
  // branch.
  if (step.expands_batch()) {
    KW_TRY(step.expand_batch(ctx, std::move(batch), out));
  } else {
    out.reserve(batch.size());
    for (Traverser& t : batch) {
      KW_TRY(ctx.tick());
      KW_TRY(step.expand(ctx, std::move(t), out));
    }
  }
  const bool extends = step.extends_path();
  for (Traverser& t : out) {
    // Under kNone each output still has to go through settle_path() to lose its path; in the other
    // modes a step that does not extend paths has nothing to settle.
    if (!extends && ctx.path_mode() != PathMode::kNone) continue;
    KW_TRY(settle_path(ctx, extends, t));
  }
  return out;
}

// Sums count_one() without building any output. Nothing here multiplies by the bulk, so
// count_one() must already include it: answers of 2, 0 and 3 give 5.
Result<std::uint64_t> count_flat_map(TraversalContext& ctx, const FlatMapStep& step,
                                     const TraverserBatch& batch) {
  std::uint64_t n = 0;
  for (const Traverser& t : batch) {
    KW_TRY(ctx.tick());
    KW_ASSIGN_OR_RETURN(const std::uint64_t one, step.count_one(ctx, t));
    KW_ASSIGN_OR_RETURN(n, checked_bulk_add(n, one, kCountName));
  }
  return n;
}

Result<TraverserBatch> run_filter(TraversalContext& ctx, const FilterStep& step,
                                  TraverserBatch batch) {
  TraverserBatch out;
  out.reserve(batch.size());
  // Kept for its overflow check alone: the batch fails once the bulks of the survivors no longer
  // add up to a countable number.
  std::uint64_t kept = 0;
  const bool clear_path = ctx.path_mode() == PathMode::kNone;
  for (Traverser& t : batch) {
    KW_TRY(ctx.tick());
    KW_ASSIGN_OR_RETURN(const std::uint64_t n, step.keep_count(ctx, t));
    if (n == 0) continue;
    KW_ASSIGN_OR_RETURN(kept, checked_bulk_add(kept, n, kCountName));
    // The answer replaces the bulk, so a step can keep part of a traverser: bulk 5 answered with 2
    // goes on as bulk 2.
    t.bulk = n;
    if (clear_path) t.path = kNoPath;
    out.push_back(std::move(t));
  }
  return out;
}

// Modulators in between are skipped, so a step with a by() after it still sees the count() behind
// that.
bool next_is_count(const Pipeline& pipeline, std::size_t index) {
  const std::optional<std::size_t> next = next_step_index(pipeline, index);
  return next && pipeline[*next].family() == StepFamily::kCount;
}

}  // namespace

// `count` must be at most 2^63 - 1, as the cast would turn a larger one negative.
Traverser count_traverser(std::uint64_t count) {
  return Traverser{value::TraverserValue::computed(value::Value::integer(static_cast<std::int64_t>(count))),
                   kNoPath, 1, kNoSack};
}

std::optional<std::size_t> next_step_index(const Pipeline& pipeline, std::size_t index) {
  for (std::size_t i = index + 1; i < pipeline.size(); ++i) {
    if (!pipeline[i].is_modulator()) return i;
  }
  return std::nullopt;
}

Result<TraverserBatch> run_entry(TraversalContext& ctx, const Pipeline& pipeline,
                                 std::size_t index, TraverserBatch batch, bool* consumed_count) {
  const PipelineEntry& entry = pipeline[index];
  if (consumed_count != nullptr) *consumed_count = false;
  // Passing null for `consumed_count` turns the shortcut off, since the caller could not learn
  // that the count() was already answered.
  const bool count_next = consumed_count != nullptr && next_is_count(pipeline, index);
  switch (entry.family()) {
    case StepFamily::kStart:
      // Producing a start batch reads the graph; the executor does it.
      return batch;
    case StepFamily::kInject: {
      KW_ASSIGN_OR_RETURN(TraverserBatch made, entry.as<InjectStep>()->produce(ctx));
      // Injected traversers are appended, so those already in the batch keep their place in front.
      batch.reserve(batch.size() + made.size());
      for (Traverser& t : made) batch.push_back(std::move(t));
      return batch;
    }
    case StepFamily::kMap: {
      const MapStep& step = *entry.as<MapStep>();
      // A map step that cannot drop counts as much as its input.
      if (count_next && !step.may_drop()) return batch;
      return run_map(ctx, step, std::move(batch));
    }
    case StepFamily::kFlatMap: {
      const FlatMapStep& step = *entry.as<FlatMapStep>();
      if (count_next && !step.expands_batch()) {
        KW_ASSIGN_OR_RETURN(const std::uint64_t n, count_flat_map(ctx, step, batch));
        *consumed_count = true;
        TraverserBatch out;
        out.push_back(count_traverser(n));
        return out;
      }
      return run_flat_map(ctx, step, std::move(batch));
    }
    case StepFamily::kBarrier: {
      const BarrierStep& step = *entry.as<BarrierStep>();
      // The batch is not read and process() does not run. The answer is 1 even for an empty batch,
      // so yields_one() has to hold for that case as well.
      if (count_next && step.yields_one()) {
        *consumed_count = true;
        TraverserBatch out;
        out.push_back(count_traverser(1));
        return out;
      }
      return step.process(ctx, std::move(batch));
    }
    case StepFamily::kFlatBarrier:
      return entry.as<FlatBarrierStep>()->process(ctx, std::move(batch));
    case StepFamily::kFilter:
      return run_filter(ctx, *entry.as<FilterStep>(), std::move(batch));
    case StepFamily::kAs: {
      const AsStep& step = *entry.as<AsStep>();
      for (Traverser& t : batch) KW_TRY(step.apply_labels(ctx, t));
      return batch;
    }
    case StepFamily::kSideEffect: {
      const SideEffectStep& step = *entry.as<SideEffectStep>();
      // Registered before processing, so this happens even when the batch is empty.
      if (ctx.side_effects != nullptr) step.register_side_effect(*ctx.side_effects);
      KW_ASSIGN_OR_RETURN(TraverserBatch out, step.process(ctx, std::move(batch)));
      // Runs once the whole batch went through; if it fails, the output is dropped.
      KW_TRY(step.finish(ctx));
      return out;
    }
    case StepFamily::kMutation:
      return entry.as<MutationStep>()->mutate(ctx, std::move(batch));
    case StepFamily::kModulator:
      return batch;
    case StepFamily::kCount: {
      KW_ASSIGN_OR_RETURN(const std::uint64_t n, count_batch(ctx, batch));
      TraverserBatch out;
      out.push_back(count_traverser(n));
      return out;
    }
  }
  // Each case above returns, so only a family value without a case gets here, and its batch passes
  // unchanged.
  return batch;
}

Result<TraverserBatch> run_pipeline(TraversalContext& ctx, const Pipeline& pipeline,
                                    TraverserBatch batch) {
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    if (pipeline[i].is_modulator()) continue;
    // Asked before the entry runs, so a bad modulator stops the pipeline before this step has any
    // effect.
    if (std::optional<Error> err = modulator_error_after(pipeline, i)) return fail(std::move(*err));
    KW_TRY(ctx.check_interrupt());
    bool consumed_count = false;
    KW_ASSIGN_OR_RETURN(batch, run_entry(ctx, pipeline, i, std::move(batch), &consumed_count));
    // The flag is set only when next_is_count() found a count(), so the index read below exists.
    // With a flat map at 0, a modulator at 1 and count() at 2, `i` becomes 2 and the loop goes on
    // at 3.
    if (consumed_count) {
      // The count() entry was answered by this step; go past it.
      i = *next_step_index(pipeline, i);
      // The skipped count() gets no turn of its own in the loop, so the modulators after it are
      // checked here.
      if (std::optional<Error> err = modulator_error_after(pipeline, i)) {
        return fail(std::move(*err));
      }
    }
  }
  return batch;
}

}  // namespace knotwarden::traversal::step
