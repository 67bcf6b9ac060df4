#include "knotwarden/traversal/run/driver.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/own_memory_mark.hpp"
#include "knotwarden/base/os/large_block_cache.hpp"
#include "knotwarden/error/render.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/subgraph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/optimizer/optimizer.hpp"
#include "knotwarden/traversal/plan/access_checks.hpp"
#include "knotwarden/traversal/plan/path_plan.hpp"
#include "knotwarden/traversal/plan/step_location.hpp"
#include "knotwarden/traversal/run/kept_plans.hpp"
#include "knotwarden/traversal/run/metrics.hpp"
#include "knotwarden/traversal/run/terminal.hpp"
#include "knotwarden/traversal/run/profile_rows.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/side_effect_step.hpp"
#include "knotwarden/traversal/step/step_frame.hpp"
#include "knotwarden/traversal/traversal_options.hpp"

namespace knotwarden::traversal {
namespace {

// The baseline a memory budget measures growth from: the graph's own size
// and what the run's thread adds when a counting allocator feeds the
// counters (counting: `base_bytes` and `base_allocated` form the run's
// base::OwnMemoryMark), else the graph's size and element count.
void measure_budget(MemoryBudget& b, const graph::TraversalGraph& g) {
  if (b.mode == BudgetMode::kOff) return;
  const std::uint64_t bytes = g.memory_total_bytes();
  if (base::allocations_counted()) {
    const base::OwnMemoryMark mark = base::OwnMemoryMark::now(bytes);
    b.mode = BudgetMode::kCounting;
    b.base_bytes = mark.base_bytes;
    b.base_allocated = mark.thread_bytes;
    return;
  }
  std::uint64_t elements = 0;
  if (__builtin_add_overflow(g.live_vertex_count(), g.live_edge_count(), &elements)) {
    elements = ~std::uint64_t{0};
  }
  b.mode = BudgetMode::kEstimating;
  b.base_bytes = bytes;
  b.base_elements = elements;
  b.bytes_per_element = elements > 0 && bytes / elements > 128 ? bytes / elements : 128;
}

// A run is a burst of use of the process's block cache: the batches it
// releases stay cached for its next steps, and once no run is left the
// cache trims to what it keeps for the next one.
struct BlockCacheUse {
  BlockCacheUse() { base::os::LargeBlockCache::process().begin_use(); }
  BlockCacheUse(const BlockCacheUse&) = delete;
  BlockCacheUse& operator=(const BlockCacheUse&) = delete;
  ~BlockCacheUse() { base::os::LargeBlockCache::process().end_use(); }
};

// Each step's children numbered from 0 in the order the step lists them, at
// every depth: the index a failure's location and the profile records name.
void number_child_traversals(step::Pipeline& pipeline) {
  // Only children wait on the stack: a pipeline without any allocates none.
  std::vector<step::Pipeline*> pending;
  for (step::Pipeline* p = &pipeline; p != nullptr;) {
    for (step::PipelineEntry& e : *p) {
      std::uint64_t index = 0;
      for (step::ChildTraversal* c : e.step().mutable_child_traversals()) {
        if (c == nullptr) continue;
        c->child_index = index++;
        pending.push_back(&c->steps);
      }
    }
    p = nullptr;
    if (!pending.empty()) {
      p = pending.back();
      pending.pop_back();
    }
  }
}

// Every key a step of the traversal collects into exists from the start,
// empty, whether or not its step runs: cap("s") after an aggregate("s") in
// a where() that no traverser reached, an untaken choose() branch or an
// emit() before the first loop reads the empty collection, as it does after
// a top-level aggregate over an empty stream. A key the source declared
// keeps its value.
// The run's table is made at the first step that declares one: most
// pipelines have none.
void declare_step_side_effects(const step::Pipeline& pipeline, TraversalContext& ctx) {
  std::vector<const step::Pipeline*> pending;
  for (const step::Pipeline* p = &pipeline; p != nullptr;) {
    for (const step::PipelineEntry& e : *p) {
      if (e.family() == step::StepFamily::kSideEffect) {
        e.as<step::SideEffectStep>()->register_side_effect(ctx.side_effect_table());
      }
      for (const step::ChildTraversal* c : e.step().child_traversals()) {
        if (c != nullptr) pending.push_back(&c->steps);
      }
    }
    p = nullptr;
    if (!pending.empty()) {
      p = pending.back();
      pending.pop_back();
    }
  }
}

Error respelled(Error e, Spelling spelling) {
  error::respell_error(e, spelling == Spelling::kCamel);
  return e;
}

// Step 1 of a run: the source's own requests, each g.with() key in bytewise
// order, then every step of the pipeline as compiled. A refusal in the
// pipeline is named at its step.
std::optional<Error> check_run_access(CompiledTraversal& t) {
  const TraversalAccess& access = *t.access_checks;
  std::vector<error::AccessRequestBuf> granted;
  for (const auto& [step, request] : access.pending_requests) {
    if (std::optional<Error> e = check_access_request(access, granted, step, request)) return e;
  }
  std::vector<std::string_view> keys;
  for (const auto& entry : t.with_options) keys.push_back(entry.key().view());
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    const error::AccessRequestBuf request{error::ActionKind::kUpdate,
                                          {},
                                          error::AccessResource{error::AccessResource::Option{std::string(key)}}};
    const std::string step = "with(\"" + std::string(key) + "\")";
    if (std::optional<Error> e = check_access_request(access, granted, step, request)) return e;
  }
  // A pending kept pipeline is checked as written: the limit it may still
  // get asks for nothing. Its requests are the same at every run, so an
  // authorizer whose answers never change, which granted them all before,
  // would grant them again.
  const std::uint64_t fixed = access.authorizer != nullptr ? access.authorizer->fixed_answers_id() : 0;
  if (t.kept_pending && fixed != 0 && t.kept->written_granted_by == fixed &&
      t.kept->written_granted_private == access.private_graph) {
    return std::nullopt;
  }
  std::optional<Error> refused =
      check_pipeline_access(access, t.kept_pending ? t.kept->written : t.pipeline, granted);
  if (!refused) {
    if (t.kept_pending && fixed != 0) {
      t.kept->written_granted_by = fixed;
      t.kept->written_granted_private = access.private_graph;
    }
    return std::nullopt;
  }
  make_kept_pipeline(t);
  number_child_traversals(t.pipeline);
  return attach_step_location(t.pipeline, nullptr, std::move(*refused),
                              [&access](const step::PipelineEntry& entry) {
                                return step_access_refused(access, entry);
                              });
}

// What a kept recording's prepared plans are told apart by: everything of
// the run that the optimizer and the path analysis read besides the
// pipeline, and the result limit the terminal pushes.
std::string prepared_plan_key(const CompiledTraversal& t, const TraversalOptions& options) {
  // Two flags, the limit, and the two rule sets' bits: the whole key is
  // made in one go and fits the string's own room.
  char head[2 + 20 + 1 + 2 * (5 + 1)];
  char* const end = head + sizeof(head);
  char* at = head;
  *at++ = (t.run_flags & kRunTrackProvenance) != 0 ? 'p' : '-';
  *at++ = options.path_analysis ? 'a' : '-';
  if (t.kept_first) at = std::to_chars(at, end, *t.kept_first).ptr;
  *at++ = ';';
  for (const RuleNameSet set : {options.optimizer_disabled, options.optimizer_enabled}) {
    at = std::to_chars(at, end, set.bits()).ptr;
    *at++ = ';';
  }
  return std::string(head, at);
}

// Steps 5 to 12 of a run: everything between opening the unit and the
// executor's answer.
Result<TraverserBatch> run_inside(CompiledTraversal& t, TraversalContext& ctx,
                                  std::vector<std::string>& applied,
                                  std::shared_ptr<const PlanOrigin>& origin) {
  ctx.start_interruption();
  if (t.initial_sack) {
    KW_ASSIGN_OR_RETURN(ctx.initial_sack, ctx.sack_arena.physical_value_of(*t.initial_sack));
    ctx.current_sack = ctx.initial_sack;
    ctx.sack_merge_operator = t.sack_operator;
  }
  // A kept recording has no source options: no side effects, no sack.
  std::optional<std::string> prepared_key;
  // What making the plan allocates, as charged (see kept_plans.hpp).
  const auto charged_now = [] {
    return base::thread_allocation_counters().allocations - kept_plan_allocations().uncharged;
  };
  const std::uint64_t charged_before_plan = charged_now();
  if (t.kept_pending) {
    {
      const UnchargedAllocations keying;
      prepared_key = prepared_plan_key(t, ctx.options);
    }
    if (std::shared_ptr<const PreparedPlan> found = t.kept->find_prepared(*prepared_key)) {
      // Read in place, held by the traversal: a run inside this one that
      // keeps plans of the same recording changes the list, not the plan.
      std::optional<UnchargedAllocations> copying(std::in_place);
      t.prepared = std::move(found);
      const PreparedPlan& prepared = *t.prepared;
      t.kept_pending = false;
      origin = prepared.origin;
      applied = prepared.applied;
      ctx.graph_writes = prepared.plan.mutates;
      ctx.bulk_above_one = false;
      add_skipped_allocations(prepared.allocations);
      copying.reset();
      declare_step_side_effects(prepared.pipeline, ctx);
      return execute_pipeline(ctx, prepared.pipeline, {}, {}, origin.get(), prepared.plan.per_entry);
    }
    make_kept_pipeline(t);
  }
  if (t.early) {
    CompiledTraversal::EarlyPlan& early = *t.early;
    origin = std::move(early.origin);
    applied = std::move(early.applied);
    const PathPlan plan = std::move(early.plan);
    t.early.reset();
    ctx.graph_writes = plan.mutates;
    ctx.bulk_above_one = false;
    declare_step_side_effects(t.pipeline, ctx);
    return execute_pipeline(ctx, t.pipeline, {}, {}, origin.get(), plan.per_entry);
  }
  optimizer::Optimizer opt =
      optimizer::Optimizer::select(ctx.options.optimizer_disabled, ctx.options.optimizer_enabled);
  opt.set_track_provenance((t.run_flags & kRunTrackProvenance) != 0);
  std::unique_ptr<PlanOrigin> made_origin = opt.apply(t.pipeline);
  origin = std::move(made_origin);
  applied = opt.applied_rule_names();
  if (opt.fault()) {
    return fail(error::make_error(error::TraverserError::QueryExecution{
        "optimizer", "internal error: a rule broke the plan (" + *opt.fault() + ")"}));
  }
  number_child_traversals(t.pipeline);
  if (std::optional<Error> deep = check_child_nesting(t.pipeline)) return fail(std::move(*deep));
  std::vector<value::ShortString> declared;
  if (t.side_effects) {
    SideEffectTable& table = ctx.side_effect_table();
    t.side_effects(table);
    declared = table.names();
  }
  KW_ASSIGN_OR_RETURN(PathPlan plan,
                      run_path_analysis(t.pipeline, std::move(declared), ctx.options.path_analysis,
                                        origin.get()));
  if (prepared_key && t.kept != nullptr) {
    const std::uint64_t allocations = charged_now() - charged_before_plan;
    t.kept->keep_prepared(std::move(*prepared_key),
                          std::make_shared<const PreparedPlan>(
                              PreparedPlan{t.pipeline, origin, applied, plan, allocations}));
  }
  ctx.graph_writes = plan.mutates;
  ctx.bulk_above_one = false;
  declare_step_side_effects(t.pipeline, ctx);
  return execute_pipeline(ctx, t.pipeline, {}, {}, origin.get(), plan.per_entry);
}

// A unit over a graph held for writing, nothing over one held for reading:
// the driver's around a run, and each terminal's own around the driver's, so
// that failures after the run (the bulk expansion, the conversion to values)
// undo the run's writes too.
constexpr std::string_view kOutOfMemory = "the run ran out of memory";

class WriteUnit {
 public:
  explicit WriteUnit(CompiledTraversal& t)
      : t_(t),
        g_(t.access == GraphAccess::kWrite ? t.graph : nullptr),
        seq_before_(g_ != nullptr ? g_->last_commit_seq() : 0),
        token_(g_ != nullptr ? g_->begin_unit() : 0) {
    ++t_.open_units;
  }
  WriteUnit(const WriteUnit&) = delete;
  WriteUnit& operator=(const WriteUnit&) = delete;
  // A unit left without end() (a fault in the run) took the run's writes
  // back; the target copies the run handed up go with them.
  ~WriteUnit() {
    if (ended_) return;
    const std::string reason(graph::kPanicRollbackMessage);
    (void)leave(&reason);
  }

  // Runs `run`: an exception out of it is an engine fault, so nothing the
  // run half-wrote may stay; the unit rolls back with the panic reason and
  // the fault is the answer. Running out of memory is no fault of the
  // engine's: it fails as the memory limit does (`limit`, when one is set).
  template <typename Run>
  Status guarded(Run&& run, std::optional<std::uint64_t> limit = std::nullopt) {
    try {
      run();
      return {};
    } catch (const std::bad_alloc&) {
      if (g_ != nullptr) g_->rollback_unit(token_, graph::RollbackReason::failed(std::string(kOutOfMemory)));
      return fail(error::resource_limit_error(kMemoryLimitKey, limit, std::nullopt));
    } catch (...) {
      if (g_ != nullptr) {
        g_->rollback_unit(
            token_, graph::RollbackReason::failed(std::string(graph::kPanicRollbackMessage)));
      }
      return fail(graph::internal_unit_fault("a traversal run"));
    }
  }
  // What the unit holds so far (nothing over a read).
  graph::UndoSummary kinds() const {
    return g_ != nullptr ? g_->undo_log_summary(token_) : graph::UndoSummary{};
  }
  // Ends the unit after the run: rolls it back on the run's error, which is
  // then the answer, else commits (a refused commit has rolled the unit
  // back already).
  template <typename T>
  Status end(Result<T>& outcome) {
    Status own = end_own(outcome);
    const std::string reason = own ? std::string() : graph::error_display_text(own.error());
    Status targets = leave(own ? nullptr : &reason);
    if (!own) return own;
    return targets;
  }
  bool sequence_moved() const { return g_ != nullptr && g_->last_commit_seq() > seq_before_; }

 private:
  // The outermost unit ends the target units the run handed up, as it ended.
  Status leave(const std::string* reason) {
    ended_ = true;
    if (--t_.open_units > 0 || t_.pending_targets == nullptr) return {};
    return end_target_units(*t_.pending_targets, reason);
  }

  template <typename T>
  Status end_own(Result<T>& outcome) {
    if (!outcome) {
      if (g_ != nullptr) {
        // An engine fault that a nested unit caught is still the fault here:
        // the hooks hear its own reason, not the error that carries it.
        const Error& e = outcome.error();
        const auto* q = e->get_if<error::TraverserError::QueryExecution>();
        const bool fault = q != nullptr && q->reason == graph::kPanicRollbackMessage;
        g_->rollback_unit(token_, graph::RollbackReason::failed(
                                      fault ? std::string(graph::kPanicRollbackMessage)
                                            : graph::error_display_text(e)));
      }
      return fail(std::move(outcome.error()));
    }
    return g_ != nullptr ? g_->commit_unit(token_) : Status{};
  }

  CompiledTraversal& t_;
  bool ended_ = false;
  graph::TraversalGraph* g_;
  std::uint64_t seq_before_;
  std::uint64_t token_;
};

// The run's results with every bulk expanded within the run's limits, under
// the terminal's name; the run's error when it failed.
Result<TraverserBatch> expanded_results(RunOutcome& out, std::string_view terminal) {
  if (!out.result) return fail(std::move(out.result.error()));
  const ExpansionLimits limits{out.max_bulk_expansion, out.max_materialized_bytes,
                               out.memory_budget};
  InterruptState* interrupt = out.interrupt ? &*out.interrupt : nullptr;
  return expand_bulk(std::move(*out.result), limits, interrupt, terminal);
}

}  // namespace

void make_kept_pipeline(CompiledTraversal& t) {
  if (!t.kept_pending) return;
  t.kept_pending = false;
  {
    const UnchargedAllocations copying;
    t.pipeline = t.kept->written;
  }
  if (t.kept_first && !t.kept->writes) push_result_limit(t.pipeline, *t.kept_first);
}

const step::Pipeline& run_pipeline(const CompiledTraversal& t) {
  return t.prepared != nullptr ? t.prepared->pipeline : t.pipeline;
}

std::optional<Error> run_access_refusal(CompiledTraversal& t) {
  if (t.access_checks == nullptr) return std::nullopt;
  std::optional<Error> refused = check_run_access(t);
  if (!refused) return std::nullopt;
  return respelled(std::move(*refused), spelling_of_options(t.with_options));
}

EarlyPlanOutcome plan_before_lock(CompiledTraversal& t) {
  if (t.kept_pending || t.prepared != nullptr || t.side_effects || t.initial_sack || t.early) {
    return EarlyPlanOutcome::kNone;
  }
  const Result<TraversalOptions> options = traversal_options_from_map(t.with_options, graph::ExecutionPolicy{});
  // A run under a memory limit counts what its planning allocates: it plans
  // under the lock, inside its budget.
  if (!options || options->memory_budget.mode != BudgetMode::kOff) return EarlyPlanOutcome::kNone;
  // An exception out of the pass leaves the pipeline part-way: the caller
  // compiles again, and the run meets it inside its guard, where it fails
  // as the memory limit or as an internal fault does.
  try {
    optimizer::Optimizer opt = optimizer::Optimizer::select(options->optimizer_disabled, options->optimizer_enabled);
    opt.set_track_provenance((t.run_flags & kRunTrackProvenance) != 0);
    std::shared_ptr<const PlanOrigin> origin = opt.apply(t.pipeline);
    if (opt.fault()) return EarlyPlanOutcome::kSpoiled;
    number_child_traversals(t.pipeline);
    if (check_child_nesting(t.pipeline)) return EarlyPlanOutcome::kSpoiled;
    Result<PathPlan> plan = run_path_analysis(t.pipeline, {}, options->path_analysis, origin.get());
    if (!plan) return EarlyPlanOutcome::kSpoiled;
    t.early = CompiledTraversal::EarlyPlan{std::move(origin), opt.applied_rule_names(), std::move(*plan)};
    return EarlyPlanOutcome::kMade;
  } catch (...) {
    t.early.reset();
    return EarlyPlanOutcome::kSpoiled;
  }
}

RunOutcome optimize_and_execute(CompiledTraversal& t) {
  const BlockCacheUse block_cache_use;
  // Run again after a run that read a kept plan in place: this run starts
  // from a copy of it, as it would from the pipeline the last run left.
  if (t.prepared != nullptr) {
    const UnchargedAllocations copying;
    t.pipeline = t.prepared->pipeline;
    t.prepared.reset();
  }
  RunOutcome out{{}, {}, TraverserBatch{}, std::nullopt, ~std::uint64_t{0}, ~std::uint64_t{0}, {}};
  if (t.graph == nullptr) {
    make_kept_pipeline(t);
    out.result = fail(error::box_graph_error(error::immutable_graph_error()));
    return out;
  }
  graph::TraversalGraph& g = *t.graph;
  if (std::optional<Error> refused = run_access_refusal(t)) {
    out.result = fail(std::move(*refused));
    return out;
  }
  Result<TraversalOptions> options = traversal_options_from_map(t.with_options, g.execution_policy());
  if (!options) {
    make_kept_pipeline(t);
    out.result = fail(respelled(std::move(options.error()), spelling_of_options(t.with_options)));
    return out;
  }
  measure_budget(options->memory_budget, g);
  const Spelling spelling = options->spelling;
  TraversalContext ctx(std::move(*options));
  if (t.access == GraphAccess::kWrite) {
    ctx.attach_graph(g, GraphAccess::kWrite);
  } else {
    ctx.attach_graph(static_cast<const graph::TraversalGraph&>(g));
  }
  ctx.profile.enabled = (t.run_flags & kRunProfile) != 0;
  ctx.profile.memory = ctx.profile.enabled && t.memory_profile;

  WriteUnit unit(t);
  Result<TraverserBatch> result = TraverserBatch{};
  // How the optimizer rewrote the plan; read by failure frames until the
  // run ends.
  std::shared_ptr<const PlanOrigin> origin;
  const MemoryBudget& budget = ctx.options.memory_budget;
  if (Status s = unit.guarded([&] { result = run_inside(t, ctx, out.optimizer_rules_applied, origin); },
                              budget.mode == BudgetMode::kOff ? std::nullopt : std::optional(budget.limit));
      !s) {
    out.result = fail(std::move(s.error()));
    return out;
  }
  t.plan_origin = std::move(origin);
  out.step_profiles = std::move(ctx.profile).take_roots();
  respell_profile_records(out.step_profiles, spelling);
  out.interrupt = std::move(ctx.interrupt);
  ctx.interrupt.reset();
  if (!result) result = fail(respelled(std::move(result.error()), spelling));
  // Cancelled after its last check: the caller has given up on the run, so
  // what it wrote must not commit behind its back.
  if (result && t.access == GraphAccess::kWrite && out.interrupt) {
    if (const std::optional<Interruption> why = out.interrupt->poll();
        why && why->kind == Interruption::Kind::kCancelled) {
      result = fail(interruption_error(*why));
    }
  }
  if (Status s = unit.end(result); !s) result = fail(std::move(s.error()));
  // subgraph()'s copies into a target graph end with the terminal's unit,
  // which may still fail after the run; without a terminal around the run,
  // with the run's. A run that never asked for its side-effect table has
  // none to end.
  if (ctx.side_effects != nullptr) {
    if (result && t.open_units > 0) {
      if (t.pending_targets == nullptr) t.pending_targets = std::make_shared<PendingTargetUnits>();
      hold_subgraph_target_units(*ctx.side_effects, *t.pending_targets);
    } else if (Status s = end_subgraph_target_units(*ctx.side_effects, result ? nullptr : &result.error()); !s) {
      result = fail(std::move(s.error()));
    }
  }
  out.result = std::move(result);
  out.max_bulk_expansion = ctx.options.bulk_max_expansion;
  out.max_materialized_bytes = ctx.options.max_materialized_bytes;
  out.memory_budget = ctx.options.memory_budget;
  return out;
}

namespace {
std::atomic<AnswerCheckHookForTesting> answer_check_hook{nullptr};
}  // namespace

void set_answer_check_hook_for_testing(AnswerCheckHookForTesting hook) {
  answer_check_hook.store(hook, std::memory_order_release);
}

Result<TraverserBatch> execute_to_list(CompiledTraversal& t, std::string_view terminal) {
  RunOutcome out = optimize_and_execute(t);
  return expanded_results(out, terminal);
}

namespace {

// A run expanded under "execute", timed from before the run to after the
// expansion, with the profiling switch as asked (put back afterwards).
struct ExpandedRun {
  RunOutcome outcome;
  Result<TraverserBatch> expanded = TraverserBatch{};
  StepDuration elapsed;
};

ExpandedRun run_expanded(CompiledTraversal& t, std::optional<ProfileType> profile,
                         ClockTime start) {
  const std::uint32_t saved_flags = t.run_flags;
  const bool saved_memory = t.memory_profile;
  if (profile) {
    t.run_flags |= kRunProfile;
    t.memory_profile = *profile == ProfileType::kMemory;
  }
  ExpandedRun r{optimize_and_execute(t), TraverserBatch{}, {}};
  t.run_flags = saved_flags;
  t.memory_profile = saved_memory;
  r.expanded = expanded_results(r.outcome, "execute");
  const ClockTime elapsed = saturating_sub(monotonic_now(), start);
  r.elapsed = StepDuration{elapsed.secs, elapsed.nanos};
  return r;
}

TraversalMetrics metrics_of(ExpandedRun& r) {
  TraversalMetrics m;
  m.duration = r.elapsed;
  m.metrics = profile_rows(std::move(r.outcome.step_profiles), r.elapsed);
  m.optimizer_rules_applied = std::move(r.outcome.optimizer_rules_applied);
  return m;
}

// The run's interruption checks, carried on into the building of its answer
// (which is still the run: its unit is open, and a time-out there fails the
// call as it would in any step). The resolution counts the values and
// checks at the rate a step ticks.
class AnswerCheck final : public graph::ResolutionCheck {
 public:
  explicit AnswerCheck(InterruptState& state) : state_(state) {}

  // None for a run that is never interrupted: its answer counts nothing.
  static std::optional<AnswerCheck> of(std::optional<InterruptState>& state) {
    if (!state) return std::nullopt;
    return std::optional<AnswerCheck>(std::in_place, *state);
  }

 private:
  Status check() override {
    ++checks_;
    if (const AnswerCheckHookForTesting hook = answer_check_hook.load(std::memory_order_acquire)) {
      hook(checks_, state_);
    }
    return state_.check();
  }

  InterruptState& state_;
  std::uint64_t checks_ = 0;
};

// Resolves a run's traversers, one item of its answer after the other,
// against the run's graph under the run's checks; every failure (a value
// that cannot be resolved, an interruption) is named at the traversal's
// last step. Not copied: its count holds the check.
class AnswerItems {
 public:
  AnswerItems(const CompiledTraversal& t, std::optional<InterruptState>& interrupt)
      : t_(t), check_(AnswerCheck::of(interrupt)), counted_(check()) {}
  AnswerItems(const AnswerItems&) = delete;
  AnswerItems& operator=(const AnswerItems&) = delete;

  // Counts the next item, whether or not it is resolved.
  Status next() { return named(counted_.one()); }
  Result<value::Value> resolve(const value::TraverserValue& v) {
    Result<value::Value> plain = graph::resolve_plain_value(*t_.graph, v, check());
    if (!plain) return fail(failure(std::move(plain.error())));
    return plain;
  }
  // After the last item: the count not yet handed to the check.
  Status finish() { return named(counted_.flush()); }
  // A failure of the answer, named at the traversal's last step.
  Error failure(Error e) const {
    return attach_last_step_location(run_pipeline(t_), t_.plan_origin.get(), t_.with_options, std::move(e));
  }

 private:
  graph::ResolutionCheck* check() { return check_ ? &*check_ : nullptr; }
  Status named(Status s) const {
    if (!s) return fail(failure(std::move(s.error())));
    return s;
  }

  const CompiledTraversal& t_;
  std::optional<AnswerCheck> check_;
  graph::CountedParts counted_;
};

// The traversers as values, in order: a graph value stays a graph, anything
// else is resolved against the run's graph. A value that cannot be resolved
// fails, named at the traversal's last step, as does an interruption, the
// items kept passing the run's memory budget, and `weigh`'s error or
// refusal: a resolved vertex or edge is a record of its properties, so an
// answer can take many times what its traversers took, and is held to the
// budget as it grows. Over a run that writes, `weigh` is shown every item
// but refuses nothing here: the run's writes stand whatever its answer
// weighs, and the taker checks the whole answer after the unit ends.
Result<std::vector<ResultItem>> items_of(const CompiledTraversal& t, TraverserBatch batch,
                                         std::optional<InterruptState>& interrupt, const MemoryBudget& budget,
                                         AnswerWeigher* weigh = nullptr) {
  const bool may_refuse = t.access != GraphAccess::kWrite;
  AnswerItems answer(t, interrupt);
  std::vector<ResultItem> items;
  items.reserve(batch.size());
  // Charged where the taker weighs the answer (a script's list); other
  // answers are taken as they always were.
  const bool budgeted = budget.mode != BudgetMode::kOff;
  bool keeping = true;
  ResultItem dropped;  // the item in hand once nothing is kept
  for (Traverser& tr : batch) {
    KW_TRY(answer.next());
    ResultItem& item = keeping ? items.emplace_back() : dropped;
    if (const value::SharedGraphHandle* held = tr.value.as_graph()) {
      item = *held;  // shared: the handle is counted, not copied
    } else {
      KW_ASSIGN_OR_RETURN(item, answer.resolve(tr.value));
      tr.value = value::TraverserValue{};  // released as it is converted
    }
    if (weigh != nullptr) {
      Result<bool> keep = weigh->weigh(item);
      if (!may_refuse) continue;
      if (!keep.has_value()) return fail(answer.failure(std::move(keep.error())));
      if (!*keep && keeping) {
        keeping = false;
        std::vector<ResultItem>().swap(items);
      }
    }
    if (keeping && budgeted && weigh != nullptr) {
      if (std::optional<Error> over = memory_budget_refusal(budget, 0)) return fail(answer.failure(std::move(*over)));
    }
  }
  KW_TRY(answer.finish());
  if (!keeping) return fail(answer.failure(weigh->refusal()));
  return items;
}

}  // namespace

Result<std::vector<ResultItem>> to_list_items(CompiledTraversal& t, std::uint64_t keep, AnswerWeigher* weigh) {
  WriteUnit unit(t);
  Result<std::vector<ResultItem>> items = std::vector<ResultItem>{};
  KW_TRY(unit.guarded([&] {
    RunOutcome out = optimize_and_execute(t);
    Result<TraverserBatch> batch = expanded_results(out, "to_list");
    if (batch && batch->size() > keep) batch->erase(batch->begin() + static_cast<std::ptrdiff_t>(keep), batch->end());
    items = batch ? items_of(t, std::move(*batch), out.interrupt, out.memory_budget, weigh)
                  : fail(std::move(batch.error()));
  }));
  KW_TRY(unit.end(items));
  return items;
}

ExecuteAnswer execute_traversal(CompiledTraversal& t, std::optional<ProfileType> profile) {
  ExecuteAnswer out;
  const ClockTime start = monotonic_now();
  WriteUnit unit(t);
  ExpandedRun r;
  Result<std::vector<ResultItem>> items = std::vector<ResultItem>{};
  if (Status s = unit.guarded([&] {
        r = run_expanded(t, profile, start);
        items = r.expanded ? items_of(t, std::move(*r.expanded), r.outcome.interrupt, r.outcome.memory_budget)
                           : fail(std::move(r.expanded.error()));
      });
      !s) {
    out.error = std::move(s.error());
    return out;
  }
  if (profile) out.profile = metrics_of(r);
  const graph::UndoSummary kinds = unit.kinds();
  if (Status s = unit.end(items); !s) {
    out.error = std::move(s.error());
    return out;
  }
  out.results = std::move(*items);
  if (kinds.data || kinds.schema || kinds.definitions) {
    out.mutated = true;
    out.data = kinds.data;
    out.schema = kinds.schema;
    out.definitions = kinds.definitions;
  } else if (unit.sequence_moved()) {
    out.mutated = true;
    out.data = true;
  }
  return out;
}

Result<TraversalMetrics> profile_traversal(CompiledTraversal& t, ProfileType type) {
  const ClockTime start = monotonic_now();
  WriteUnit unit(t);
  ExpandedRun r;
  KW_TRY(unit.guarded([&] { r = run_expanded(t, type, start); }));
  KW_TRY(unit.end(r.expanded));
  return metrics_of(r);
}

Status iterate_traversal(CompiledTraversal& t) {
  WriteUnit unit(t);
  RunOutcome out;
  KW_TRY(unit.guarded([&] { out = optimize_and_execute(t); }));
  return unit.end(out.result);
}

namespace {

Error to_graph_error(std::string reason) {
  return error::make_error(error::TraverserError::QueryExecution{"to_graph", std::move(reason)});
}

// The kind a refusal names: a property read as its value (values(), id())
// is the computed value it stands for.
std::string_view yielded_kind_name(const value::TraverserValue& v) {
  const value::VertexPropertyValue* vp = v.as_vertex_property();
  const value::EdgePropertyValue* ep = v.as_edge_property();
  if ((vp != nullptr && vp->as_value()) || (ep != nullptr && ep->as_value())) return "computed";
  return value::traverser_kind_name(v.kind());
}

// The graph the results make, read while the run's graph is still held as
// the run left it.
Result<std::shared_ptr<graph::SharedGraph>> graph_of_results(const CompiledTraversal& t,
                                                             const TraverserBatch& results) {
  // Edges in the order first yielded, each once.
  std::vector<graph::ElementRef> edges;
  std::unordered_set<std::uint64_t> seen;
  value::SharedGraphHandle held;
  for (const Traverser& tr : results) {
    if (const value::EdgeRef* e = tr.value.as_edge()) {
      if (seen.insert((std::uint64_t{e->slot} << 32) | e->stamp).second) {
        edges.push_back({e->slot, e->stamp});
      }
      continue;
    }
    if (const value::SharedGraphHandle* g = tr.value.as_graph(); g != nullptr && !held) {
      held = *g;
      continue;
    }
    return fail(to_graph_error("to_graph() needs edges, but the traversal yields a " +
                               std::string(yielded_kind_name(tr.value))));
  }
  if (held) {
    if (!edges.empty() || results.size() != 1) {
      return fail(to_graph_error("to_graph() needs either edges or exactly one graph value, not a mix"));
    }
    return held;
  }
  graph::TraversalGraph copy;
  KW_TRY(graph::copy_subgraph_edges(*t.graph, edges, copy));
  return graph::SharedGraph::make(std::move(copy));
}

}  // namespace

// A unit of its own spans the run and the building of the graph, so a
// refused result undoes the run's writes.
Result<std::shared_ptr<graph::SharedGraph>> to_graph(CompiledTraversal& t) {
  WriteUnit unit(t);
  Result<std::shared_ptr<graph::SharedGraph>> made = std::shared_ptr<graph::SharedGraph>{};
  KW_TRY(unit.guarded([&] {
    RunOutcome out = optimize_and_execute(t);
    made = out.result ? graph_of_results(t, *out.result) : fail(std::move(out.result.error()));
  }));
  KW_TRY(unit.end(made));
  return made;
}

namespace {

// `what` is a literal: the error keeps the view.
Error render_not_available(std::string_view what) {
  return error::make_error(error::TraverserError::NotImplemented{what});
}

// Every schema among the results, each rendered in `format`, one blank line
// between two; none when no result is a schema.
std::optional<Result<RenderOutcome>> schema_rendering(const TraverserBatch& results,
                                                      VisualizeFormat format,
                                                      const DisplayRenderer& renderer) {
  std::string text;
  bool any = false;
  for (const Traverser& tr : results) {
    const value::SchemaPayload* schema = tr.value.as_schema();
    if (schema == nullptr) continue;
    if (!renderer.schema) return fail(render_not_available("the rendering of a schema"));
    Result<std::string> one = renderer.schema(*schema, format);
    if (!one) return fail(std::move(one.error()));
    if (any) text += "\n\n";
    text += *one;
    any = true;
  }
  if (!any) return std::nullopt;
  return RenderOutcome{std::move(text), std::nullopt};
}

// Rows cut to max_rows, wrapped as {"path": ...} when every one is a path
// and the format draws rows, resolved in the run's graph, then drawn.
Result<RenderOutcome> row_rendering(const CompiledTraversal& t, TraverserBatch results,
                                    std::optional<InterruptState>& interrupt,
                                    const terminal::Display& request) {
  const std::optional<std::uint64_t> max_rows = request.options.max_rows;
  const bool rows_cut = max_rows && results.size() > *max_rows;
  if (rows_cut) results.erase(results.begin() + static_cast<std::ptrdiff_t>(*max_rows), results.end());
  const bool wrap_paths =
      request.format < VisualizeFormat::kJson && !results.empty() &&
      std::all_of(results.begin(), results.end(),
                  [](const Traverser& tr) { return tr.value.as_path() != nullptr; });
  std::vector<value::Value> rows;
  rows.reserve(results.size());
  AnswerItems answer(t, interrupt);
  for (Traverser& tr : results) {
    KW_TRY(answer.next());
    KW_ASSIGN_OR_RETURN(value::Value plain, answer.resolve(tr.value));
    tr.value = value::TraverserValue{};
    if (wrap_paths) {
      value::PropertyMap row;
      row.insert(value::ShortString("path"), std::move(plain));
      rows.push_back(value::Value::object(std::move(row)));
    } else {
      rows.push_back(std::move(plain));
    }
  }
  KW_TRY(answer.finish());
  if (!request.renderer.rows) return fail(render_not_available("the rendering of results"));
  const std::uint64_t shown = rows.size();
  return request.renderer.rows(std::move(rows), request.format, request.options, shown, rows_cut);
}

}  // namespace

Result<RenderOutcome> display_traversal(CompiledTraversal& t, const terminal::Display& request) {
  if (request.options.max_rows && request.read_only) {
    const std::uint64_t rows = *request.options.max_rows;
    push_result_limit(t.pipeline, rows == ~std::uint64_t{0} ? rows : rows + 1);
  }
  WriteUnit unit(t);
  Result<RenderOutcome> outcome = RenderOutcome{};
  KW_TRY(unit.guarded([&] {
    RunOutcome run = optimize_and_execute(t);
    Result<TraverserBatch> results = expanded_results(run, "display");
    if (!results) {
      outcome = fail(std::move(results.error()));
      return;
    }
    if (std::optional<Result<RenderOutcome>> schemas =
            schema_rendering(*results, request.format, request.renderer)) {
      outcome = std::move(*schemas);
      return;
    }
    outcome = row_rendering(t, std::move(*results), run.interrupt, request);
  }));
  KW_TRY(unit.end(outcome));
  return outcome;
}

}  // namespace knotwarden::traversal
