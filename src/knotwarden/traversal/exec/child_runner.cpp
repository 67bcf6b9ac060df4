/*
 * Runs a child traversal for a parent traverser or a batch, either as a depth-first walk that
 * stops at its first result or through execute_pipeline(). child_has_result() and
 * child_first_result() reach ChildStream, which keeps a stack of levels and has visit() run one
 * entry on one traverser at a time; steps it cannot stream go to the batch loop through
 * hand_off(). child_all_results() and child_batch_results() use the batch loop directly. All runs
 * share the context, whose path requirement is set before each streamed step call and whose spare
 * lists pass from one run to the next.
 */
#include "knotwarden/traversal/exec/child_runner.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/exec/internal/step_loop.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/side_effect_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal {
namespace {

using step::PipelineEntry;
using step::StepFamily;

// Clears in_repeat_body for a child run and restores it however it ends.
class OutsideRepeatBody {
 public:
  explicit OutsideRepeatBody(TraversalContext& ctx) : ctx_(ctx), saved_(ctx.in_repeat_body) {
    ctx_.in_repeat_body = false;
  }
  ~OutsideRepeatBody() { ctx_.in_repeat_body = saved_; }
  OutsideRepeatBody(const OutsideRepeatBody&) = delete;
  OutsideRepeatBody& operator=(const OutsideRepeatBody&) = delete;

 private:
  TraversalContext& ctx_;
  bool saved_;
};

// One such entry sends the whole child to the batch loop. visit() has no case for these families,
// and its default branch would silently drop the traverser.
bool batch_only(StepFamily f) {
  return f == StepFamily::kInject || f == StepFamily::kBarrier || f == StepFamily::kFlatBarrier ||
         f == StepFamily::kCount;
}

// One level of the depth-first walk: the traversers waiting at entry `index`.
struct Level {
  // One past the entry that produced these traversers. When only modulators remain from here on,
  // the next traverser taken is the child's result.
  std::size_t index;
  std::uint64_t position;  // non-modulator entries before `index`
  // Set for the start traverser and behind a filter, which passes its input on without a copy. It
  // points at the caller's traverser or into the list of a level lower in the stack, so that list
  // must not change until this level is popped.
  const Traverser* borrowed = nullptr;
  TraverserBatch owned;
  std::size_t cursor = 0;
  // A move that hands its outputs on a part at a time: the traverser it
  // expands and where its next part starts, while parts remain (a walk
  // that wants one result stops before the rest of a long adjacency list).
  const step::FlatMapStep* parted = nullptr;
  std::optional<Traverser> source;
  std::uint64_t resume = 0;

  // Null means that nothing is waiting now, not that the level is finished: while `parted` is set,
  // next_part() can refill it. The pointer holds until the list is cleared or given back.
  const Traverser* next() {
    if (borrowed != nullptr) {
      return cursor++ == 0 ? borrowed : nullptr;
    }
    return cursor < owned.size() ? &owned[cursor++] : nullptr;
  }
};

// Output lists kept for reuse between child runs: a child streamed for
// millions of traversers reuses one list per level instead of allocating one
// per step call. Lists grown past this many records are released instead,
// so one large expansion does not stay held for the rest of the run.
constexpr std::size_t kMaxSpareLists = 32;
constexpr std::size_t kMaxSpareCapacity = 4096;

// The outputs a move hands on at first, and in each later part: a walk
// that wants one result mostly needs the first few.
constexpr std::size_t kFirstPart = 64;
// With each part filled to its limit, 3000 outputs would take four calls: 64, 1024, 1024 and 888.
constexpr std::size_t kLaterPart = 1024;

// One streamed step call, measured when the run is profiled: one traverser
// in, what the step passed on out, the step's own operation timed.
class StreamMeasure {
 public:
  StreamMeasure(TraversalContext& ctx, std::uint64_t child_index, std::uint64_t position,
                const PipelineEntry& e, const PathRequirement& req)
      : ctx_(ctx) {
    if (!ctx.profile.enabled) return;
    on_ = true;
    ctx.profile.open_record(child_index, position, [&] { return step::step_entry_name(e); }, req);
    if (ctx.profile.memory) baseline_ = MemoryBaseline::now();
    // Read last, so that opening the record and sampling the memory baseline are not counted as
    // the step's time.
    started_ = std::chrono::steady_clock::now();
  }
  // Called once the step has succeeded and before its outputs' paths are adjusted, which keeps
  // that work out of the time. A step that fails returns before it gets here.
  void record(std::uint64_t out) {
    if (!on_) return;
    StepCall call;
    call.elapsed = StepDuration::from_nanos(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             started_)
            .count()));
    call.in = 1;
    call.out = out;
    if (baseline_) call.memory = baseline_->sample();
    ctx_.profile.record_step_metrics(call);
  }

 private:
  TraversalContext& ctx_;
  bool on_ = false;
  std::optional<MemoryBaseline> baseline_;
  std::chrono::steady_clock::time_point started_;
};

class ChildStream {
 public:
  ChildStream(TraversalContext& ctx, std::span<const PipelineEntry> pipeline,
              std::uint64_t child_index, const PlanOrigin* origin,
              std::span<const PathRequirement> requirements, std::optional<Traverser>* slot)
      : ctx_(ctx),
        pipeline_(pipeline),
        scope_{child_index, 0, {}},
        origin_(origin),
        reqs_(requirements),
        slot_(slot) {}
  ~ChildStream() {
    // A walk that ends at its first result or on an error leaves levels on the stack; their lists
    // go back to the spares here.
    for (Level& l : stack_) give_back(std::move(l.owned));
  }
  ChildStream(const ChildStream&) = delete;
  ChildStream& operator=(const ChildStream&) = delete;

  // Returns true at the first traverser to get past the last entry and false once all levels have
  // run dry. An empty pipeline yields the start itself. The stack and yielded_ are not reset, so
  // one object serves one run.
  Result<bool> run(const Traverser& start) {
    // A modulator that found no step fails every run, before any step.
    for (std::size_t j = 0; j < pipeline_.size(); ++j) {
      const auto* m = pipeline_[j].as<step::ModulatorStep>();
      if (m == nullptr) continue;
      if (std::optional<Error> err = m->take_error()) {
        const std::optional<std::size_t> target = step::modulated_step_index(pipeline_, j);
        std::uint64_t pos = 0;
        // Modulators do not count towards a position: for the entries step, modulator, step and a
        // target index of 2, pos is 1. Without a target it stays 0.
        for (std::size_t k = 0; target && k < *target; ++k) pos += pipeline_[k].is_modulator() ? 0 : 1;
        return fail(name_step_failure(std::move(*err),
                                                step::modulated_step_name(pipeline_, j), pipeline_,
                                                scope_, origin_, pos));
      }
    }
    for (const PipelineEntry& e : pipeline_) {
      // Decided before any step has run, so the batch loop can begin at entry 0 without repeating
      // a side effect.
      if (batch_only(e.family())) return hand_off(0, 0, start);
    }
    std::vector<Level>& stack = stack_;
    stack.push_back(Level{0, 0, &start, {}, 0, nullptr, std::nullopt, 0});
    while (!stack.empty()) {
      const Traverser* t = stack.back().next();
      // A drained level is refilled before it is popped. This happens only to the top level, so no
      // filter level above it can still be borrowing from the list that next_part() clears.
      if (t == nullptr && stack.back().parted != nullptr) {
        KW_TRY(next_part(stack.back()));
        t = stack.back().next();
      }
      if (t == nullptr) {
        give_back(std::move(stack.back().owned));
        stack.pop_back();
        continue;
      }
      std::size_t index = stack.back().index;
      const std::uint64_t position = stack.back().position;
      // Modulators run nothing here and leave the position as it is, since it counts steps only. A
      // requirement set here stands if the pipeline ends on a modulator; otherwise visit()
      // replaces it with that of the next step.
      while (index < pipeline_.size() && pipeline_[index].is_modulator()) {
        ctx_.path_requirement = requirement(index);
        ++index;
      }
      if (index == pipeline_.size()) {
        // Copied because `t` belongs to a level's list or to the caller. A null slot means the
        // caller only asks whether there is a result.
        if (slot_ != nullptr) *slot_ = copy_with_bulk(*t, t->bulk);
        return true;
      }
      KW_ASSIGN_OR_RETURN(std::optional<Level> deeper, visit(index, position, *t));
      if (yielded_) return true;
      if (deeper) {
        // The push may move the other levels, so moving a list has to leave its traversers at the
        // same addresses: a filter level may hold a pointer into one.
        stack.push_back(std::move(*deeper));
      }
    }
    return false;
  }

 private:
  TraverserBatch take_list() {
    // The spares live in the context, so nested child runs draw on the same pool. give_back()
    // clears each list first, so what comes out is empty.
    std::vector<TraverserBatch>& spare = ctx_.child_scratch;
    if (spare.empty()) return {};
    TraverserBatch b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void give_back(TraverserBatch b) {
    if (b.capacity() == 0 || b.capacity() > kMaxSpareCapacity) return;
    std::vector<TraverserBatch>& spare = ctx_.child_scratch;
    if (spare.size() >= kMaxSpareLists) return;
    b.clear();
    spare.push_back(std::move(b));
  }

  const PathRequirement& requirement(std::size_t index) const {
    static const PathRequirement kFull = PathRequirement::whole();
    // An entry without a requirement of its own keeps the whole path, so a short or empty list of
    // requirements costs memory but never history.
    return index < reqs_.size() ? reqs_[index] : kFull;
  }

  Error wrap(Error e, const PipelineEntry& entry, std::uint64_t position) const {
    return name_step_failure(std::move(e), step::step_entry_name(entry), pipeline_,
                                       scope_, origin_, position);
  }

  // The rest of the pipeline from `index` in the batch loop, for one copy.
  Result<bool> hand_off(std::size_t index, std::uint64_t position, const Traverser& t) {
    TraverserBatch one;
    one.push_back(copy_with_bulk(t, t.bulk));
    // The batch loop sees only the tail as its pipeline, so the scope hands it the position
    // reached and the full pipeline.
    const StepScope scope{scope_.child_index, position, pipeline_};
    // subspan() with an offset past the end is undefined, so a list of requirements shorter than
    // the pipeline gives an empty span instead.
    const std::span<const PathRequirement> reqs =
        index < reqs_.size() ? reqs_.subspan(index) : std::span<const PathRequirement>();
    KW_ASSIGN_OR_RETURN(TraverserBatch out,
                        execute_pipeline(ctx_, pipeline_.subspan(index), std::move(one), scope,
                                         origin_, reqs));
    if (out.empty()) return false;
    // Only the first output counts as the child's result; the others are dropped.
    if (slot_ != nullptr) *slot_ = std::move(out.front());
    return true;
  }

  // The next part of a parted move's outputs into the level, which has
  // handed on all it held.
  Status next_part(Level& level) {
    // visit() places a level one past its step in both counts, so subtracting one names the step
    // that is being resumed. For a step at entry 2 and position 1, the level holds 3 and 2.
    const std::size_t index = level.index - 1;
    const std::uint64_t position = level.position - 1;
    const PipelineEntry& e = pipeline_[index];
    const PathRequirement& req = requirement(index);
    ctx_.path_requirement = req;
    if (ctx_.interrupt) {
      // Ticking for each part lets a timeout or a cancel stop the expansion of one very long list
      // between parts.
      if (Status s = ctx_.interrupt->tick(); !s) return fail(wrap(std::move(s.error()), e, position));
    }
    level.owned.clear();
    level.cursor = 0;
    Result<std::optional<std::uint64_t>> more =
        level.parted->expand_part(ctx_, *level.source, level.resume, kLaterPart, level.owned);
    if (!more) return fail(wrap(std::move(more.error()), e, position));
    // Read before the branch below may clear `parted`.
    const bool changes = level.parted->extends_path();
    if (*more) {
      level.resume = **more;
    } else {
      level.parted = nullptr;
      level.source.reset();
    }
    for (Traverser& out : level.owned) KW_TRY(internal::apply_output_path(ctx_, req, changes, out));
    return {};
  }

  // Runs entry `index` on `t`; the traversers it passes on wait at the next
  // level. Sets yielded_ when a hand-off produced the result.
  Result<std::optional<Level>> visit(std::size_t index, std::uint64_t position,
                                     const Traverser& t) {
    const PipelineEntry& e = pipeline_[index];
    const PathRequirement& req = requirement(index);
    // Set again for each step call, because a child run on the same context writes this field too.
    ctx_.path_requirement = req;
    if (ctx_.interrupt) {
      if (Status s = ctx_.interrupt->tick(); !s) return fail(wrap(std::move(s.error()), e, position));
    }
    const StepFamily family = e.family();
    // If the tail yields nothing, yielded_ stays false and the walk goes on with the next waiting
    // traverser, which then gets a hand-off of its own.
    if (family == StepFamily::kStart || family == StepFamily::kMutation) {
      // A start step or a mutation: the rest runs in the batch loop.
      KW_ASSIGN_OR_RETURN(yielded_, hand_off(index, position, t));
      return std::nullopt;
    }
    Level next{index + 1, position + 1, nullptr, {}, 0, nullptr, std::nullopt, 0};
    // Created after the hand-off branch, so an entry that goes to the batch loop opens no streamed
    // record here.
    StreamMeasure measure(ctx_, scope_.child_index.value_or(0), position, e, req);
    switch (family) {
      case StepFamily::kFilter: {
        Result<bool> keep = e.as<step::FilterStep>()->test(ctx_, t);
        if (!keep.has_value()) return fail(wrap(std::move(keep.error()), e, position));
        measure.record(*keep ? 1 : 0);
        if (!*keep) return std::nullopt;
        next.borrowed = &t;
        return next;
      }
      case StepFamily::kMap: {
        const auto& s = *e.as<step::MapStep>();
        // map_next() takes its traverser by value, while `t` still belongs to its level and may be
        // borrowed by others, hence the copy.
        Result<std::optional<Traverser>> r = s.map_next(ctx_, copy_with_bulk(t, t.bulk));
        if (!r) return fail(wrap(std::move(r.error()), e, position));
        measure.record(*r ? 1 : 0);
        if (!*r) return std::nullopt;
        KW_TRY(internal::apply_output_path(ctx_, req, s.extends_path(), **r));
        next.owned = take_list();
        next.owned.push_back(std::move(**r));
        return next;
      }
      case StepFamily::kFlatMap: {
        const auto& s = *e.as<step::FlatMapStep>();
        next.owned = take_list();
        // A profiled run counts each call's outputs whole (so does a test's
        // whole-batch run).
        const std::size_t part = ctx_.profile.enabled || !internal::pulled_runs_enabled()
                                     ? std::numeric_limits<std::size_t>::max()
                                     : kFirstPart;
        // Starts at 0, the beginning of the expansion. A value in the result is the point to
        // resume from; an empty one means that nothing remains.
        Result<std::optional<std::uint64_t>> more = s.expand_part(ctx_, t, 0, part, next.owned);
        if (!more) {
          give_back(std::move(next.owned));
          return fail(wrap(std::move(more.error()), e, position));
        }
        if (*more) {
          next.parted = &s;
          // next_part() expands this copy again from `resume`, so the level does not rely on `t`
          // for its later parts.
          next.source = copy_with_bulk(t, t.bulk);
          next.resume = **more;
        }
        measure.record(next.owned.size());
        const bool changes = s.extends_path();
        for (Traverser& out : next.owned) KW_TRY(internal::apply_output_path(ctx_, req, changes, out));
        return next;
      }
      case StepFamily::kAs: {
        // Labels are written to a copy, which leaves the traverser waiting in the level below
        // unchanged.
        Traverser copy = copy_with_bulk(t, t.bulk);
        if (Status st = e.as<step::AsStep>()->apply_labels(ctx_, copy); !st) {
          return fail(wrap(std::move(st.error()), e, position));
        }
        measure.record(1);
        next.owned = take_list();
        next.owned.push_back(std::move(copy));
        return next;
      }
      case StepFamily::kSideEffect: {
        const auto& s = *e.as<step::SideEffectStep>();
        // The walk has no point at which this step has seen all its input, so each traverser goes
        // through register, process and finish as a batch of one.
        s.register_side_effect(ctx_.side_effect_table());
        TraverserBatch one = take_list();
        one.push_back(copy_with_bulk(t, t.bulk));
        Result<TraverserBatch> r = s.process(ctx_, std::move(one));
        if (!r) return fail(wrap(std::move(r.error()), e, position));
        if (Status st = s.finish(ctx_); !st) return fail(wrap(std::move(st.error()), e, position));
        measure.record(r->size());
        // When no later step needs paths, the outputs drop theirs here. In the other modes they
        // keep the path that process() gave them.
        if (req.mode == PathMode::kNone) {
          for (Traverser& out : *r) out.path = kNoPath;
        }
        next.owned = std::move(*r);
        return next;
      }
      default:
        break;
    }
    return std::nullopt;
  }

  TraversalContext& ctx_;
  std::span<const PipelineEntry> pipeline_;
  StepScope scope_;
  const PlanOrigin* origin_;
  std::span<const PathRequirement> reqs_;
  std::optional<Traverser>* slot_;
  bool yielded_ = false;
  std::vector<Level> stack_;
};

std::uint64_t index_of(const step::ChildTraversal& child) { return child.child_index.value_or(0); }

Result<bool> stream(TraversalContext& ctx, const step::ChildTraversal& child, const Traverser& start,
                    std::optional<Traverser>* slot) {
  return run_child_pipeline(ctx, child.steps, start, index_of(child), child.origin.get(),
                            child.path_requirements, slot);
}

// The unit tick of a child run once per walker: a Timeout or Cancelled
// comes back as it is.
Status unit_tick(TraversalContext& ctx) { return tick_interrupt(ctx.interrupt_state()); }

// A child that writes side effects runs once per walker, so that the side
// effects see the true bulk; a bulk above bulk.max_expansion is refused
// before the first run rather than looping for ever.
Status per_unit_runs(const TraversalContext& ctx, std::uint64_t n) {
  // The limit itself is allowed: with a limit of 1000, a bulk of 1000 runs and 1001 fails.
  if (n > ctx.options.bulk_max_expansion) {
    return fail(error::bulk_expansion_limit_error(ctx.options.bulk_max_expansion, n,
                                                  "child traversal"));
  }
  return {};
}

}  // namespace

Result<bool> run_child_pipeline(TraversalContext& ctx, std::span<const PipelineEntry> pipeline,
                                const Traverser& start, std::uint64_t child_index,
                                const PlanOrigin* origin,
                                std::span<const PathRequirement> requirements,
                                std::optional<Traverser>* slot) {
  // Leaves in_repeat_body as it is; child_has_result() and child_first_result() clear it before
  // they get here.
  ChildStream s(ctx, pipeline, child_index, origin, requirements, slot);
  return s.run(start);
}

Result<bool> child_has_result(TraversalContext& ctx, const step::ChildTraversal& child,
                              const Traverser& parent) {
  const OutsideRepeatBody outside(ctx);
  const std::uint64_t n = parent.bulk;
  // A bulk of 0 stands for no walkers, so the child does not run at all and has no side effects.
  if (n == 0) return false;
  if (n == 1) return stream(ctx, child, parent, nullptr);
  const Traverser one = copy_with_bulk(parent, 1);
  // Walkers merged into one bulk are alike, so a single run with bulk 1 answers for all of them
  // unless the child has to run per unit.
  if (!child.per_unit) return stream(ctx, child, one, nullptr);
  KW_TRY(per_unit_runs(ctx, n));
  bool any = false;
  for (std::uint64_t u = 0; u < n; ++u) {
    KW_TRY(unit_tick(ctx));
    KW_ASSIGN_OR_RETURN(const bool got, stream(ctx, child, one, nullptr));
    // A hit does not end the loop, because the remaining walkers still owe their side effects.
    any = any || got;
  }
  return any;
}

Result<std::optional<Traverser>> child_first_result(TraversalContext& ctx,
                                                    const step::ChildTraversal& child,
                                                    const Traverser& parent) {
  const OutsideRepeatBody outside(ctx);
  const std::uint64_t n = parent.bulk;
  std::optional<Traverser> first;
  if (n == 0) return first;
  if (n == 1) {
    KW_TRY(stream(ctx, child, parent, &first));
    return first;
  }
  const Traverser one = copy_with_bulk(parent, 1);
  if (!child.per_unit) {
    // The result keeps the bulk it got in a run for one walker. It is not multiplied by the
    // parent's: for a parent bulk of 5, a result of bulk 1 comes back as 1.
    KW_TRY(stream(ctx, child, one, &first));
    return first;
  }
  KW_TRY(per_unit_runs(ctx, n));
  for (std::uint64_t u = 0; u < n; ++u) {
    KW_TRY(unit_tick(ctx));
    std::optional<Traverser> got;
    KW_TRY(stream(ctx, child, one, &got));
    // Later runs happen for their side effects alone; the answer is that of the first run, even if
    // it is empty.
    if (u == 0) first = std::move(got);
  }
  return first;
}

Result<TraverserBatch> child_all_results(TraversalContext& ctx, const step::ChildTraversal& child,
                                         const Traverser& parent, std::optional<std::uint64_t> units_wanted) {
  const OutsideRepeatBody outside(ctx);
  const std::uint64_t n = parent.bulk;
  if (n == 0) return TraverserBatch{};
  const StepScope scope{index_of(child), 0, {}};
  auto run_once = [&]() -> Result<TraverserBatch> {
    TraverserBatch start;
    start.push_back(copy_with_bulk(parent, 1));
    // A per-unit child is given no limit, so a caller that wants few results does not cut its runs
    // short. Other children pass `units_wanted` on to the batch loop.
    return execute_pipeline(ctx, child.steps, std::move(start), scope, child.origin.get(),
                            child.path_requirements, child.per_unit ? std::nullopt : units_wanted);
  };
  if (n >= 2 && child.per_unit) {
    KW_TRY(per_unit_runs(ctx, n));
    TraverserBatch all;
    for (std::uint64_t u = 0; u < n; ++u) {
      KW_TRY(unit_tick(ctx));
      KW_ASSIGN_OR_RETURN(TraverserBatch got, run_once());
      // Results are appended in run order with the bulks each run gave them; this branch returns
      // before the multiplication below.
      all.insert(all.end(), std::make_move_iterator(got.begin()),
                 std::make_move_iterator(got.end()));
    }
    return all;
  }
  KW_ASSIGN_OR_RETURN(TraverserBatch out, run_once());
  if (n != 1) {
    for (Traverser& t : out) {
      // The single run stood for one walker, so each result is scaled by the parent's bulk: a
      // result of bulk 2 under a parent of bulk 3 becomes 6. If the checked product fails, the
      // call returns the error and no results.
      KW_ASSIGN_OR_RETURN(t.bulk, checked_bulk_mul(t.bulk, n, "child traversal"));
    }
  }
  return out;
}

Result<TraverserBatch> child_batch_results(TraversalContext& ctx, const step::ChildTraversal& child,
                                           TraverserBatch batch,
                                           std::optional<std::uint64_t> child_index) {
  // The whole batch goes through the child in one run with its bulks as they are, without a run
  // per walker and without scaling the results. An unset child index is passed on unset, and
  // in_repeat_body stays as the caller left it.
  const StepScope scope{child_index, 0, {}};
  return execute_pipeline(ctx, child.steps, std::move(batch), scope, child.origin.get(),
                          child.path_requirements);
}

}  // namespace knotwarden::traversal
