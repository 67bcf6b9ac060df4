#include "knotwarden/traversal/exec/executor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/own_memory_mark.hpp"
#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/os/large_block_cache.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/internal/step_loop.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/range_steps.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"
#include "knotwarden/traversal/step/inject_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/side_effect_step.hpp"
#include "knotwarden/traversal/step/step_frame.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/traversal/traverser_diagnostic.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace knotwarden::traversal {

using step::PipelineEntry;
using step::StepFamily;

namespace internal {

Error StepLoop::wrap(Error e) const { return wrap_at(std::move(e), *entry, position); }

Error StepLoop::wrap_at(Error e, const PipelineEntry& named, std::uint64_t pos) const {
  return wrap_named(std::move(e), step::step_entry_name(named), pos);
}

Error StepLoop::wrap_named(Error e, std::string name, std::uint64_t pos) const {
  return name_step_failure(std::move(e), std::move(name), pipeline, scope, origin, pos);
}

namespace {

Status record_path_position(TraversalContext& ctx, Traverser& t) {
  KW_ASSIGN_OR_RETURN(t.path, value::push_path_arena_entry(ctx.path_arena, t.path,
                                                           value::clone_traverser_value(t.value),
                                                           nullptr));
  return {};
}

}  // namespace

Status apply_output_path(TraversalContext& ctx, const PathRequirement& req, bool changes_value,
                         Traverser& t) {
  switch (req.mode) {
    case PathMode::kNone:
      t.path = kNoPath;
      return {};
    case PathMode::kLabels:
      return {};
    case PathMode::kWhole:
      return changes_value ? record_path_position(ctx, t) : Status{};
  }
  return {};
}

const PathRequirement& requirement_at(std::span<const PathRequirement> reqs, std::size_t i) {
  static const PathRequirement kFull = PathRequirement::whole();
  return i < reqs.size() ? reqs[i] : kFull;
}

Status StepLoop::record_position(Traverser& t) const { return record_path_position(ctx, t); }

Status StepLoop::root_position(Traverser& t) const {
  t.path = kNoPath;
  return record_position(t);
}

Status StepLoop::output_path(Traverser& t, bool changes_value) const {
  return apply_output_path(ctx, req, changes_value, t);
}

void StepLoop::clear_paths(TraverserBatch& batch) const {
  if (req.mode != PathMode::kNone || prev_none) return;
  for (Traverser& t : batch) t.path = kNoPath;
}

Status StepLoop::tick() const {
  if (ctx.interrupt) {
    if (Status s = ctx.interrupt->tick(); !s) return fail(wrap(std::move(s.error())));
  }
  return {};
}

Status StepLoop::tick_n(std::uint64_t n) const {
  if (ctx.interrupt) {
    if (Status s = ctx.interrupt->tick_n(n); !s) return fail(wrap(std::move(s.error())));
  }
  return {};
}

Result<TraverserBatch> StepLoop::fused_count(std::uint64_t n, bool record_root) {
  if (n > kMaxBulk) return fail(error::bulk_overflow_error(kCountName));
  counted = n;
  fused = true;
  TraverserBatch out;
  out.push_back(count_traverser(ctx, n));
  if (record_root && req.mode == PathMode::kWhole) KW_TRY(record_position(out.back()));
  return out;
}

}  // namespace internal

namespace {

using internal::sat_add;
using internal::sat_mul;
using internal::StepLoop;

// ---- family handlers ------------------------------------------------------

Result<TraverserBatch> run_inject(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::InjectStep>();
  Result<TraverserBatch> made = step.produce(loop.ctx);
  if (!made) return fail(loop.wrap(std::move(made.error())));
  if (loop.req.mode == PathMode::kNone) {
    for (Traverser& t : batch) t.path = kNoPath;
  }
  batch.reserve(batch.size() + made->size());
  for (Traverser& t : *made) {
    t.path = kNoPath;
    if (loop.req.mode == PathMode::kWhole) KW_TRY(loop.record_position(t));
    batch.push_back(std::move(t));
  }
  if (loop.count_next) {
    KW_ASSIGN_OR_RETURN(const std::uint64_t n, count_batch(loop.ctx, batch));
    return loop.fused_count(n, true);
  }
  return batch;
}

Result<TraverserBatch> run_map(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::MapStep>();
  const bool may_drop = step.may_drop();
  if (loop.count_next && !may_drop && !step.children_write()) {
    // Skipped before count(): the step yields one traverser per input, so
    // the input is counted as it stands; a problem it was built with still
    // reports. A step whose children write runs, for their writes.
    if (std::optional<Error> problem = step.validate()) return fail(loop.wrap(std::move(*problem)));
    KW_ASSIGN_OR_RETURN(const std::uint64_t n, count_batch(loop.ctx, batch));
    return loop.fused_count(n, true);
  }
  // One-to-one: the outputs take the inputs' places, so a step allocates no
  // new batch (a dropped traverser closes the gap, keeping the order).
  const bool changes = step.extends_path();
  std::size_t kept = 0;
  std::size_t checked = 0;
  for (std::size_t r = 0; r < batch.size(); ++r) {
    KW_TRY(loop.tick());
    if (may_drop) {
      Result<std::optional<Traverser>> out = step.map_next(loop.ctx, std::move(batch[r]));
      if (!out) return fail(loop.wrap(std::move(out.error())));
      if (!*out) continue;
      batch[kept] = std::move(**out);
    } else {
      Result<Traverser> out = step.map_one(loop.ctx, std::move(batch[r]));
      if (!out) return fail(loop.wrap(std::move(out.error())));
      batch[kept] = std::move(*out);
    }
    KW_TRY(loop.output_path(batch[kept], changes));
    ++kept;
    KW_TRY(internal::check_growth(loop, batch, r + 1, checked));
  }
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
  if (loop.count_next) {
    KW_ASSIGN_OR_RETURN(const std::uint64_t n, count_batch(loop.ctx, batch));
    return loop.fused_count(n, false);
  }
  return batch;
}

// Whether the flat map at the loop's entry is a move to vertices that a lazy
// barrier follows, in a run that merges, with no path: the barrier merges
// its output, and merging the output as it grows hands the barrier the
// batch it would make itself (the same vertices in first-touch order with
// the summed bulks), which the steps after it see alike (the optimizer puts
// the barrier only where merging is unseen).
bool merges_as_it_goes(const StepLoop& loop) {
  if (!step::moves_to_vertices(loop.entry->id())) return false;
  if (loop.req.mode != PathMode::kNone || loop.count_next || loop.ctx.graph == nullptr ||
      !merge_traversers(loop.ctx)) {
    return false;
  }
  std::size_t j = loop.index + 1;
  while (j < loop.pipeline.size() && loop.pipeline[j].is_modulator()) ++j;
  if (j == loop.pipeline.size() || loop.pipeline[j].id() != step::StepId::kBarrier) return false;
  const auto* b = loop.pipeline[j].as<step::FlatBarrierStep>();
  return b != nullptr && dynamic_cast<const step::LazyBarrierStep*>(b) != nullptr;
}

// The move's output, merged by vertex slot each time it has grown by the
// graph's vertex slots since the last merge (at least
// kMergeEveryRecords): at most about twice as many records as the graph has
// vertices stand at once. A batch that cannot merge by slot (a sack, two
// generations of a slot) is expanded unmerged from there on.
constexpr std::size_t kMergeEveryRecords = 1 << 16;

Result<TraverserBatch> expand_merging(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::FlatMapStep>();
  const std::uint32_t slots = loop.ctx.graph->vertex_slot_count();
  const std::size_t every = std::max<std::size_t>(slots, kMergeEveryRecords);
  TraverserBatch out;
  std::size_t merged_size = 0;
  bool merging = true;
  bool merged = false;
  std::size_t checked = 0;
  const auto merge = [&]() -> Status {
    KW_ASSIGN_OR_RETURN(std::optional<TraverserBatch> by_slot,
                        bulk_vertices_by_slot(loop.ctx, out, "lazy_barrier", slots));
    if (!by_slot) {
      merging = false;
      return {};
    }
    out = std::move(*by_slot);
    merged_size = out.size();
    merged = true;
    checked = 0;
    return {};
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    KW_TRY(loop.tick());
    loop.ctx.prefetch_ahead(batch, i);
    const std::size_t before = out.size();
    if (Status s = step.expand(loop.ctx, std::move(batch[i]), out); !s) return fail(loop.wrap(std::move(s.error())));
    KW_TRY(loop.tick_n(out.size() - before));
    for (std::size_t r = before; r < out.size(); ++r) out[r].path = kNoPath;  // under None
    if (merging && out.size() - merged_size >= every) KW_TRY(merge());
    KW_TRY(internal::check_growth(loop, out, out.size(), checked));
  }
  // A batch that never grew that far is left to the barrier, which judges
  // whether merging it pays.
  if (merging && merged) KW_TRY(merge());
  return out;
}

Result<TraverserBatch> run_flat_map(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::FlatMapStep>();
  const bool batch_mode = step.expands_batch();
  if (loop.count_next && !batch_mode) {
    std::uint64_t n = 0;
    for (const Traverser& t : batch) {
      KW_TRY(loop.tick());
      Result<std::uint64_t> one = step.count_one(loop.ctx, t);
      if (!one) return fail(loop.wrap(std::move(one.error())));
      KW_ASSIGN_OR_RETURN(n, checked_bulk_add(n, *one, internal::kCountName));
    }
    return loop.fused_count(n, true);
  }
  const bool changes = step.extends_path();
  TraverserBatch out;
  if (batch_mode) {
    KW_TRY(loop.tick_n(batch.size()));
    if (Status s = step.expand_batch(loop.ctx, std::move(batch), out); !s) {
      return fail(loop.wrap(std::move(s.error())));
    }
    KW_TRY(loop.tick_n(out.size()));
  } else {
    // A move into a lazy barrier merges its walkers as they come, so that
    // its output holds about as many records as it reaches vertices.
    if (merges_as_it_goes(loop)) return expand_merging(loop, std::move(batch));
    // Reserved once when the step knows its output's size; else grown under
    // the same check as the records come.
    const std::optional<std::uint64_t> exact = step.records_of(loop.ctx, batch);
    KW_TRY(internal::reserve_checked(loop, out, exact.value_or(batch.size())));
    std::size_t checked = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      KW_TRY(loop.tick());
      loop.ctx.prefetch_ahead(batch, i);
      // Small batches grow as vectors do; a batch reserved at its exact
      // size never grows, so it is not doubled as it fills.
      if (!exact && out.capacity() >= internal::kGrowthCheckRecords &&
          out.capacity() - out.size() < internal::kGrowthCheckRecords) {
        KW_TRY(internal::reserve_checked(loop, out, std::uint64_t{out.capacity()} * 2));
      }
      const std::size_t before = out.size();
      if (Status s = step.expand(loop.ctx, std::move(batch[i]), out); !s) {
        return fail(loop.wrap(std::move(s.error())));
      }
      KW_TRY(loop.tick_n(out.size() - before));
      KW_TRY(internal::check_growth(loop, out, out.size(), checked));
    }
  }
  if (loop.req.mode != PathMode::kLabels && (changes || loop.req.mode == PathMode::kNone)) {
    for (Traverser& t : out) KW_TRY(loop.output_path(t, changes));
  }
  if (loop.count_next) {
    KW_ASSIGN_OR_RETURN(const std::uint64_t n, count_batch(loop.ctx, out));
    return loop.fused_count(n, true);
  }
  return out;
}

Result<TraverserBatch> run_barrier(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::BarrierStep>();
  if (loop.count_next && step.yields_one() && !step.children_write()) {
    return loop.fused_count(1, false);
  }
  Result<TraverserBatch> r = step.process(loop.ctx, std::move(batch));
  if (!r) return fail(loop.wrap(std::move(r.error())));
  if (loop.count_next) return loop.fused_count(r->empty() ? 0 : 1, false);
  for (Traverser& t : *r) {
    t.path = kNoPath;
    if (loop.req.mode == PathMode::kWhole) KW_TRY(loop.record_position(t));
  }
  return std::move(*r);
}

// The records the step after the current one takes at most (a limit), where
// it takes a first stretch; none under a profile, whose counts show every
// record a step yields.
std::optional<std::uint64_t> records_wanted_next(const StepLoop& loop) {
  if (loop.ctx.profile.enabled) return std::nullopt;
  std::size_t j = loop.index + 1;
  while (j < loop.pipeline.size() && loop.pipeline[j].is_modulator()) ++j;
  return j < loop.pipeline.size() ? step::records_taken(loop.pipeline[j]) : std::nullopt;
}

Result<TraverserBatch> run_flat_barrier(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::FlatBarrierStep>();
  const std::optional<std::uint64_t> wanted = records_wanted_next(loop);
  Result<TraverserBatch> r = wanted ? step.process_first(loop.ctx, std::move(batch), *wanted)
                                    : step.process(loop.ctx, std::move(batch));
  if (!r) return fail(loop.wrap(std::move(r.error())));
  if (loop.count_next) {
    KW_ASSIGN_OR_RETURN(const std::uint64_t n, count_batch(loop.ctx, *r));
    return loop.fused_count(n, true);
  }
  loop.clear_paths(*r);
  return std::move(*r);
}

Result<TraverserBatch> run_filter(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::FilterStep>();
  if (loop.count_next) {
    // Kept bulks are summed only for the count that follows.
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      KW_TRY(loop.tick());
      loop.ctx.prefetch_ahead(batch, i);
      const Traverser& t = batch[i];
      if (t.bulk == 0) continue;
      Result<std::uint64_t> kept = step.keep_count(loop.ctx, t);
      if (!kept) return fail(loop.wrap(std::move(kept.error())));
      KW_ASSIGN_OR_RETURN(n, checked_bulk_add(n, *kept, internal::kCountName));
    }
    return loop.fused_count(n, true);
  }
  // Kept traversers close up in place, keeping their order.
  const bool clear = loop.req.mode == PathMode::kNone && !loop.prev_none;
  std::size_t kept = 0;
  for (std::size_t r = 0; r < batch.size(); ++r) {
    KW_TRY(loop.tick());
    loop.ctx.prefetch_ahead(batch, r);
    Traverser& t = batch[r];
    if (t.bulk == 0) continue;
    Result<std::uint64_t> n = step.keep_count(loop.ctx, t);
    if (!n) return fail(loop.wrap(std::move(n.error())));
    if (*n == 0) continue;
    t.bulk = *n;
    if (clear) t.path = kNoPath;
    if (kept != r) batch[kept] = std::move(t);
    ++kept;
  }
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
  return batch;
}

Result<TraverserBatch> run_as(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::AsStep>();
  std::size_t checked = 0;
  for (std::size_t r = 0; r < batch.size(); ++r) {
    if (Status s = step.apply_labels(loop.ctx, batch[r]); !s) return fail(loop.wrap(std::move(s.error())));
    // Each label is a path entry more.
    KW_TRY(internal::check_growth(loop, batch, r + 1, checked));
  }
  return batch;
}

Result<TraverserBatch> run_side_effect(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::SideEffectStep>();
  step.register_side_effect(loop.ctx.side_effect_table());
  // A bulk-0 traverser stands for no walker: it contributes nothing.
  std::erase_if(batch, [](const Traverser& t) { return t.bulk == 0; });
  KW_TRY(loop.tick_n(batch.size()));
  Result<TraverserBatch> r = step.process(loop.ctx, std::move(batch));
  if (!r) return fail(loop.wrap(std::move(r.error())));
  if (Status s = step.finish(loop.ctx); !s) return fail(loop.wrap(std::move(s.error())));
  if (loop.count_next) {
    KW_ASSIGN_OR_RETURN(const std::uint64_t n, count_batch(loop.ctx, *r));
    return loop.fused_count(n, true);
  }
  loop.clear_paths(*r);
  return std::move(*r);
}

Result<TraverserBatch> run_mutation(StepLoop& loop, TraverserBatch batch) {
  const auto& step = *loop.entry->as<step::MutationStep>();
  const bool changes = step.extends_path();
  const std::string_view name = loop.entry->name();
  TraverserBatch out;
  std::uint64_t total = 0;
  // One call's outputs: counted when a count() follows, else kept.
  auto take = [&](TraverserBatch produced) -> Status {
    if (loop.count_next) {
      std::uint64_t n = 0;
      if (loop.ctx.bulk_above_one) {
        for (const Traverser& t : produced) {
          KW_ASSIGN_OR_RETURN(n, checked_bulk_add(n, t.bulk, name));
        }
      } else {
        n = produced.size();
      }
      total = total > kMaxBulk - std::min(n, kMaxBulk) ? kMaxBulk + 1 : total + n;
      return {};
    }
    for (Traverser& t : produced) {
      KW_TRY(loop.output_path(t, changes));
      out.push_back(std::move(t));
    }
    return {};
  };
  if (loop.index == 0 && batch.empty()) {
    // A mutation used as a source runs once at the top; a child traversal
    // that begins with one and receives nothing has nothing to write for.
    if (!loop.scope.child_index) {
      Result<TraverserBatch> r = step.mutate(loop.ctx, {});
      if (!r) return fail(loop.wrap(std::move(r.error())));
      KW_TRY(take(std::move(*r)));
    }
  } else {
    for (Traverser& t : batch) {
      // The write happens once per walker the traverser stands for; a bulk-0
      // traverser stands for none and writes nothing. A bulk beyond what
      // the run may expand is refused before its first write, and every
      // write counts towards the interruption checks.
      const std::uint64_t units = t.bulk;
      if (units > loop.ctx.options.bulk_max_expansion) {
        return fail(loop.wrap(
            error::bulk_expansion_limit_error(loop.ctx.options.bulk_max_expansion, units, name)));
      }
      for (std::uint64_t u = 0; u < units; ++u) {
        KW_TRY(loop.tick());
        TraverserBatch one;
        if (u + 1 < units) {
          one.push_back(copy_with_bulk(t, 1));
        } else {
          t.bulk = 1;
          one.push_back(std::move(t));
        }
        Result<TraverserBatch> r = step.mutate(loop.ctx, std::move(one));
        if (!r) return fail(loop.wrap(std::move(r.error())));
        KW_TRY(take(std::move(*r)));
        // What a write adds (a large property value) is the graph's, in no
        // batch: the budget is checked after each one, not at the step's
        // end, where a run of large writes would already be far past it.
        KW_TRY(check_limits(loop, out.size(), &out));
      }
    }
  }
  if (loop.count_next) {
    if (total > kMaxBulk) return fail(error::bulk_overflow_error(name));
    return loop.fused_count(total, true);
  }
  return out;
}

Result<TraverserBatch> run_count(StepLoop& loop, TraverserBatch batch) {
  if (loop.previous_fused) {
    if (loop.req.mode == PathMode::kWhole) {
      for (Traverser& t : batch) KW_TRY(loop.root_position(t));
    }
    return batch;
  }
  KW_ASSIGN_OR_RETURN(const std::uint64_t n, count_batch(loop.ctx, batch));
  if (n > kMaxBulk) return fail(error::bulk_overflow_error(internal::kCountName));
  TraverserBatch out;
  out.push_back(count_traverser(loop.ctx, n));
  if (loop.req.mode == PathMode::kWhole) KW_TRY(loop.record_position(out.back()));
  return out;
}

std::optional<Error> deferred_error(const PipelineEntry& e) {
  const auto* m = e.as<step::ModulatorStep>();
  return m != nullptr ? m->take_error() : std::nullopt;
}

// The StepFailed of a modulator's deferred error: named after the step the
// modulator belongs to ("by()" when none), at that step's position.
Error modulator_failure(const StepLoop& loop, Error e, std::size_t modulator_index) {
  const std::optional<std::size_t> target = step::modulated_step_index(loop.pipeline, modulator_index);
  std::uint64_t pos = 0;
  if (target) {
    for (std::size_t k = 0; k < *target; ++k) pos += loop.pipeline[k].is_modulator() ? 0 : 1;
  }
  return loop.wrap_named(std::move(e), step::modulated_step_name(loop.pipeline, modulator_index),
                         pos);
}

// The step trace of mutation steps: formatted only when someone listens.
constexpr std::string_view kTraceTarget = "knotwarden::traversal::source";

void trace_mutation(std::string_view arrow, std::string_view name, const TraverserBatch& batch) {
  if (!base::diagnostics_wanted(base::DiagnosticLevel::Trace)) return;
  std::string text(arrow);
  text += " step: ";
  text += name;
  text += "; source: ";
  write_diag(text, batch);
  base::emit_diagnostic({base::DiagnosticLevel::Trace, kTraceTarget, text, {}});
}

// The bulk an output stands for beyond one per traverser, once the run has
// bulked; a sum past 64 bits is taken as the largest value, not an error.
std::uint64_t extra_bulk(const TraversalContext& ctx, const TraverserBatch& batch) {
  if (!ctx.bulk_above_one) return 0;
  std::uint64_t sum = 0;
  for (const Traverser& t : batch) {
    if (__builtin_add_overflow(sum, t.bulk, &sum)) return std::numeric_limits<std::uint64_t>::max();
  }
  return sum > batch.size() ? sum - batch.size() : 0;
}

// One profiled step call: opened before the handler, timed around it, and
// recorded after the limit checks (a failed step is not recorded).
class StepMeasure {
 public:
  StepMeasure(TraversalContext& ctx, const StepLoop& loop, const PipelineEntry& e,
              std::uint64_t in)
      : ctx_(ctx), in_(in) {
    ctx.profile.open_record(loop.scope.child_index, loop.scope.step_offset + loop.position,
                            [&] { return step::step_entry_name(e); }, loop.req);
    if (ctx.profile.memory) baseline_ = MemoryBaseline::now();
    started_ = std::chrono::steady_clock::now();
  }
  void stop() { stopped_ = std::chrono::steady_clock::now(); }
  void record(const StepLoop& loop, const TraverserBatch& out) {
    StepCall call;
    call.elapsed = StepDuration::from_nanos(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(stopped_ - started_).count()));
    call.in = in_;
    call.out = out.size();
    if (loop.fused) {
      call.out = loop.counted;
    } else {
      call.extra_bulk = extra_bulk(ctx_, out);
    }
    if (baseline_) call.memory = baseline_->sample();
    ctx_.profile.record_step_metrics(call);
  }

 private:
  TraversalContext& ctx_;
  std::uint64_t in_;
  std::optional<MemoryBaseline> baseline_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point stopped_;
};

}  // namespace

namespace internal {

namespace {

// The heap bytes a record of `batch` owns beyond itself, averaged over a
// few records spread across the batch: a batch of maps or lists holds far
// more than its records.
std::uint64_t sampled_heap_per_record(const TraverserBatch* batch) {
  if (batch == nullptr || batch->empty()) return 0;
  constexpr std::size_t kSamples = 16;
  const std::size_t step = std::max<std::size_t>(1, batch->size() / kSamples);
  std::uint64_t bytes = 0;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < batch->size() && seen < kSamples; i += step, ++seen) {
    bytes = sat_add(bytes, value::value_heap_size((*batch)[i].value));
  }
  return bytes / seen;
}

}  // namespace

Status check_limits(const StepLoop& loop, std::uint64_t records, const TraverserBatch* batch,
                    std::uint64_t pending_bytes) {
  const TraversalContext& ctx = loop.ctx;
  if (records > ctx.options.max_traversers) {
    return fail(loop.wrap(error::resource_limit_error(kMaxTraversersKey,
                                                      ctx.options.max_traversers, records)));
  }
  return check_memory(loop, records, batch, pending_bytes);
}

Status check_memory(const StepLoop& loop, std::uint64_t records, const TraverserBatch* batch,
                    std::uint64_t pending_bytes) {
  const TraversalContext& ctx = loop.ctx;
  const MemoryBudget& b = ctx.options.memory_budget;
  if (b.mode == BudgetMode::kOff) return {};
  std::uint64_t observed = 0;
  if (b.mode == BudgetMode::kCounting) {
    observed = sat_add(base::OwnMemoryMark{b.base_bytes, b.base_allocated}.in_use(), pending_bytes);
  } else {
    std::uint64_t elements = 0;
    if (ctx.graph != nullptr) {
      elements = sat_add(ctx.graph->live_vertex_count(), ctx.graph->live_edge_count());
    }
    const std::uint64_t grown = elements > b.base_elements ? elements - b.base_elements : 0;
    observed = sat_add(sat_add(b.base_bytes, sat_mul(grown, b.bytes_per_element)),
                       sat_mul(sat_add(kTraverserRecordBytes, sampled_heap_per_record(batch)), records));
    // The paths the run keeps: each position's entry and what its value owns.
    observed = sat_add(observed, sat_add(sat_mul(ctx.path_arena.size(), sizeof(value::PathEntry)),
                                         ctx.path_arena.bytes()));
    observed = sat_add(observed, pending_bytes);
  }
  if (observed > b.limit) {
    return fail(loop.wrap(error::resource_limit_error(kMemoryLimitKey, b.limit, observed)));
  }
  // Cached batch blocks are resident but in no count: they give way before
  // the run and they together pass the limit.
  base::os::LargeBlockCache& blocks = base::os::LargeBlockCache::process();
  if (const std::uint64_t cached = blocks.cached_bytes(); cached > b.limit - observed) {
    blocks.trim(static_cast<std::size_t>(b.limit - observed));
  }
  return {};
}

Status check_growth(const StepLoop& loop, const TraverserBatch& batch, std::size_t done, std::size_t& checked) {
  if (done - checked < kGrowthCheckRecords) return {};
  checked = done;
  return check_limits(loop, batch.size(), &batch);
}

Status reserve_checked(const StepLoop& loop, TraverserBatch& out, std::uint64_t records) {
  if (records <= out.capacity()) return {};
  if (records > loop.ctx.options.max_traversers) {
    // Fails when the records are there, as without the reservation.
    records = std::max<std::uint64_t>(out.capacity(), loop.ctx.options.max_traversers);
  }
  // The new block is allocated while the old one still holds the records.
  KW_TRY(check_limits(loop, out.size(), &out, sat_mul(records, sizeof(Traverser))));
  out.reserve(static_cast<std::size_t>(records));
  return {};
}

Result<TraverserBatch> run_entry(StepLoop& loop, TraverserBatch batch) {
  switch (loop.entry->family()) {
    case StepFamily::kStart:
      return run_start(loop, std::move(batch));
    case StepFamily::kInject:
      return run_inject(loop, std::move(batch));
    case StepFamily::kMap:
      return run_map(loop, std::move(batch));
    case StepFamily::kFlatMap:
      return run_flat_map(loop, std::move(batch));
    case StepFamily::kBarrier:
      return run_barrier(loop, std::move(batch));
    case StepFamily::kFlatBarrier:
      return run_flat_barrier(loop, std::move(batch));
    case StepFamily::kFilter:
      return run_filter(loop, std::move(batch));
    case StepFamily::kAs:
      return run_as(loop, std::move(batch));
    case StepFamily::kSideEffect:
      return run_side_effect(loop, std::move(batch));
    case StepFamily::kMutation:
      return run_mutation(loop, std::move(batch));
    case StepFamily::kCount:
      return run_count(loop, std::move(batch));
    case StepFamily::kModulator:
      break;
  }
  return batch;
}

namespace {
std::atomic<bool> pulled_runs{true};
}  // namespace

bool pulled_runs_enabled() { return pulled_runs.load(std::memory_order_relaxed); }

}  // namespace internal

void set_pulled_runs_for_testing(bool on) { internal::pulled_runs.store(on, std::memory_order_relaxed); }

Traverser count_traverser(const TraversalContext& ctx, std::uint64_t count) {
  return Traverser{
      value::TraverserValue::computed(value::Value::integer(static_cast<std::int64_t>(count))),
      kNoPath, 1, ctx.initial_sack};
}

Result<std::uint64_t> count_batch(const TraversalContext& ctx, const TraverserBatch& batch) {
  if (!ctx.bulk_above_one) return static_cast<std::uint64_t>(batch.size());
  std::uint64_t n = 0;
  for (const Traverser& t : batch) {
    KW_ASSIGN_OR_RETURN(n, checked_bulk_add(n, t.bulk, internal::kCountName));
  }
  return n;
}

Result<TraverserBatch> execute_pipeline(TraversalContext& ctx,
                                        std::span<const PipelineEntry> pipeline,
                                        TraverserBatch batch, const StepScope& scope,
                                        const PlanOrigin* origin,
                                        std::span<const PathRequirement> requirements,
                                        std::optional<std::uint64_t> units_wanted) {
  StepLoop loop(ctx, pipeline, scope, origin);
  loop.wanted_at_end = units_wanted;
  static const PathRequirement kFull = PathRequirement::whole();
  const std::size_t n = pipeline.size();
  // g.union(..): the step that starts the traversal runs on one traverser
  // holding null.
  if (const step::FlatMapStep* f = n > 0 ? pipeline[0].as<step::FlatMapStep>() : nullptr;
      batch.empty() && f != nullptr && f->can_start_traversal()) {
    batch.push_back(Traverser{value::TraverserValue::computed(value::Value::null()), kNoPath, 1, ctx.initial_sack});
  }
  // The start a repeat() right after it takes as it needs it, and where.
  std::optional<internal::StartFeed> feed;
  std::size_t fed = 0;
  bool fed_edges = false;  // what the feed hands the loop
  std::size_t i = 0;
  while (i < n) {
    const PipelineEntry& e = pipeline[i];
    loop.entry = &e;
    loop.index = i;
    loop.req = i < requirements.size() ? requirements[i] : kFull;
    std::size_t j = i + 1;
    while (j < n && pipeline[j].is_modulator()) {
      if (std::optional<Error> err = deferred_error(pipeline[j])) {
        return fail(modulator_failure(loop, std::move(*err), j));
      }
      ++j;
    }
    loop.count_next = j < n && pipeline[j].family() == StepFamily::kCount;
    if (e.is_modulator()) {
      // Only a modulator with no step before it gets here.
      ctx.path_requirement = loop.req;
      if (std::optional<Error> err = deferred_error(e)) {
        return fail(modulator_failure(loop, std::move(*err), i));
      }
      i = j;
      continue;
    }
    if (ctx.interrupt) {
      if (Status s = ctx.interrupt->check(); !s) return fail(loop.wrap(std::move(s.error())));
    }
    if (!ctx.profile.enabled && internal::pulled_runs_enabled() && e.family() == StepFamily::kStart && i == 0) {
      if (const std::optional<std::size_t> repeat = internal::loop_fed_by_start(loop, requirements, batch, j, fed_edges)) {
        // The start and the steps before the loop run inside the feed.
        std::vector<internal::StartFeed::Step> steps;
        for (std::size_t k = j; k < *repeat; ++k) {
          steps.push_back({internal::LoopPlace{&pipeline[k], k, loop.position + 1 + (k - j),
                                                 internal::requirement_at(requirements, k)},
                             internal::requirement_at(requirements, k == j ? i : k - 1).mode == PathMode::kNone,
                             pipeline[k].family() == StepFamily::kFlatMap});
        }
        loop.prev_none = (steps.empty() ? loop.req : internal::requirement_at(requirements, *repeat - 1)).mode ==
                         PathMode::kNone;
        feed.emplace(loop, requirements, std::move(steps));
        fed = *repeat;
        loop.position += 1 + (*repeat - j);
        i = *repeat;
        continue;
      }
    }
    if (!ctx.profile.enabled && i >= loop.unpulled_before && internal::pulled_runs_enabled() &&
        (e.family() == StepFamily::kStart ? i == 0 : !batch.empty())) {
      KW_ASSIGN_OR_RETURN(std::optional<internal::PulledOutcome> pulled,
                          internal::run_pulled(loop, requirements, batch));
      if (pulled) {
        batch = std::move(pulled->batch);
        i = pulled->next;
        loop.position = pulled->position;
        loop.fused = false;
        loop.prev_none = pulled->prev_none;
        continue;
      }
    }
    if ((e.family() == StepFamily::kFlatMap || e.family() == StepFamily::kStart || e.family() == StepFamily::kAs) &&
        !loop.count_next) {
      KW_ASSIGN_OR_RETURN(std::optional<internal::FrontierOutcome> frontier,
                          internal::run_frontier(loop, requirements, batch));
      if (frontier) {
        batch = std::move(frontier->batch);
        i = frontier->next;
        continue;
      }
    }
    ctx.path_requirement = loop.req;
    loop.previous_fused = loop.fused;
    loop.fused = false;
    if (const auto* f = e.as<step::FilterStep>()) {
      // A problem the filter found in its own modulators (a where() scope
      // that names no label) fails here even when nothing reaches the test.
      if (std::optional<Error> err = f->check_modulators()) {
        return fail(loop.wrap(std::move(*err)));
      }
    }
    std::optional<StepMeasure> measure;
    if (ctx.profile.enabled) {
      // After a fused count the count entry takes the number counted.
      measure.emplace(ctx, loop, e,
                      e.family() == StepFamily::kCount && loop.previous_fused ? loop.counted
                                                                               : batch.size());
    }
    const bool traced = e.family() == StepFamily::kMutation;
    if (traced) trace_mutation(">>>", e.name(), batch);
    // A repeat() or coalesce() that a limit follows may stop once the limit
    // has its answers (repeat_step.cpp and branch_steps.cpp say when); a
    // repeat() whose limit comes some steps later, once those steps make
    // what the limit takes of its answers.
    std::optional<internal::LoopConsumer> consumer;
    if (!ctx.profile.enabled && internal::pulled_runs_enabled() &&
        (e.id() == step::StepId::kRepeat || e.id() == step::StepId::kCoalesce)) {
      ctx.units_wanted_after = internal::units_wanted_after(loop.pipeline, i, loop.wanted_at_end);
      const bool fed_here = feed && i == fed;
      if (fed_here) ctx.input_feed = &*feed;
      if (!ctx.units_wanted_after && e.id() == step::StepId::kRepeat && (fed_here || !batch.empty())) {
        const bool edges = fed_here ? fed_edges : batch.front().value.kind() == value::TraverserKind::kEdge;
        consumer = internal::consumer_after_loop(loop, requirements, i, edges, true);
        if (consumer) {
          ctx.units_wanted_after = consumer->units;
          ctx.answers_after = consumer->gauge.get();
        }
      }
    }
    Result<TraverserBatch> next = internal::run_entry(loop, std::move(batch));
    ctx.units_wanted_after.reset();
    ctx.input_feed = nullptr;
    ctx.answers_after = nullptr;
    if (!next) return fail(std::move(next.error()));
    batch = std::move(*next);
    if (measure) measure->stop();
    if (traced) trace_mutation("<<<", e.name(), batch);
    KW_TRY(internal::check_limits(loop, batch.size(), &batch));
    if (measure) measure->record(loop, batch);
    ++loop.position;
    loop.prev_none = loop.req.mode == PathMode::kNone;
    i = j;
  }
  return batch;
}

std::uint64_t child_nesting_depth(std::span<const PipelineEntry> pipeline) {
  struct Item {
    std::span<const PipelineEntry> entries;
    std::uint64_t depth;
  };
  // Only children wait on the stack: a pipeline without any allocates none.
  std::vector<Item> stack;
  std::uint64_t deepest = 0;
  // A plain item rather than an optional one: GCC 12 under ThreadSanitizer
  // takes the optional's payload for uninitialised (-Wmaybe-uninitialized).
  Item item{pipeline, 0};
  for (;;) {
    deepest = std::max(deepest, item.depth);
    if (item.depth <= kMaxChildNesting) {
      for (const PipelineEntry& e : item.entries) {
        for (const step::ChildTraversal* c : e.step().child_traversals()) {
          if (c != nullptr) stack.push_back({c->steps, item.depth + 1});
        }
      }
    }
    if (stack.empty()) break;
    item = stack.back();
    stack.pop_back();
  }
  return deepest;
}

std::optional<Error> check_child_nesting(std::span<const PipelineEntry> pipeline) {
  const std::uint64_t depth = child_nesting_depth(pipeline);
  if (depth <= kMaxChildNesting) return std::nullopt;
  return error::resource_limit_error(kChildNestingLimitName, kMaxChildNesting, depth);
}

Result<TraverserBatch> run_traversal(TraversalContext& ctx, const step::Pipeline& pipeline,
                                     std::span<const PathRequirement> requirements) {
  if (std::optional<Error> deep = check_child_nesting(pipeline)) return fail(std::move(*deep));
  ctx.bulk_above_one = false;
  return execute_pipeline(ctx, pipeline, {}, {}, nullptr, requirements);
}

Result<TraverserBatch> run_traversal_to_list(TraversalContext& ctx, const step::Pipeline& pipeline,
                                             std::span<const PathRequirement> requirements,
                                             std::string_view operation) {
  KW_ASSIGN_OR_RETURN(TraverserBatch out, run_traversal(ctx, pipeline, requirements));
  return expand_bulk(std::move(out), ExpansionLimits::of(ctx), ctx.interrupt_state(), operation);
}

}  // namespace knotwarden::traversal
