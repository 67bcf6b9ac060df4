#include "knotwarden/traversal/step/flatbarrier_steps/repeat_step.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/bulk.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/repeat_checks.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

constexpr std::string_view kRepeatName = "repeat";

void write_condition(std::string& out, const LoopCondition& c, bool is_until) {
  switch (c.kind()) {
    case LoopCondition::Kind::kTimes:
      out += is_until ? "times(" + std::to_string(c.count()) + ")" : "emit()";
      return;
    case LoopCondition::Kind::kTraversal:
      out += is_until ? "until(" : "emit(";
      write_child_traversal(out, c.child().steps);
      out += ')';
      return;
    case LoopCondition::Kind::kAlways:
      out += is_until ? "until()" : "emit()";
      return;
  }
}

// The loop's frame on the run's loop stack and the in-repeat flag, for one
// call: pushed and set on entry, put back however the call ends (frames a
// nested call left above ours go with it).
class FrameScope {
 public:
  FrameScope(TraversalContext& ctx, std::shared_ptr<const std::string> name)
      : ctx_(ctx), depth_(ctx.loop_stack.size()), saved_in_repeat_(ctx.in_repeat_body) {
    ctx_.loop_stack.emplace_back(std::move(name));
    ctx_.in_repeat_body = true;
  }
  ~FrameScope() {
    ctx_.loop_stack.erase(ctx_.loop_stack.begin() + static_cast<std::ptrdiff_t>(depth_),
                          ctx_.loop_stack.end());
    ctx_.in_repeat_body = saved_in_repeat_;
  }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

  // Indexed anew each time: a nested loop's push may move the frames.
  void set_loops(std::uint32_t k) { ctx_.loop_stack[depth_].loops = k; }

 private:
  TraversalContext& ctx_;
  std::size_t depth_;
  bool saved_in_repeat_;
};

// The most passes a loop pulls its answers through: one frame of the
// descent per pass.
constexpr std::uint32_t kMaxPulledPasses = 64;
// A take of a streamed body's outputs that takes all that are left.
constexpr std::size_t kAllOutputs = std::numeric_limits<std::size_t>::max();
// Traversers of a pass's frontier run through the body at once while the
// head of its output is looked at: one, then twice as many each time, up to
// this (a frontier's first vertices may each have a long adjacency list).
constexpr std::size_t kLargestHeadGroup = 64;
// The start's traversers a loop fed by it pulls at once: the first batch,
// and the largest (a batch grows fourfold each time).
constexpr std::size_t kFirstFeedBatch = 64;
constexpr std::size_t kLargestFeedBatch = 4096;

// What a loop walks: vertices, or edges (from e(), or an edge step in the
// body before the step back to the edges' ends).
enum class Walked : std::uint8_t { kVertices, kEdges };

// What the steps of `child` hand on for `walked`, each element alone, with
// no write, side effect, barrier, child traversal or failure: the moves
// edges_after_move takes and filters that cannot fail on elements. None
// where a step does not qualify.
std::optional<Walked> walked_after(const ChildTraversal& child, Walked walked) {
  for (const PipelineEntry& e : child.steps) {
    if (e.is_modulator() || !e.step().child_traversals().empty()) return std::nullopt;
    if (e.family() == StepFamily::kFlatMap) {
      const std::optional<bool> edges = edges_after_move(e.id(), walked == Walked::kEdges);
      if (!edges) return std::nullopt;
      walked = *edges ? Walked::kEdges : Walked::kVertices;
      continue;
    }
    const auto* f = e.as<FilterStep>();
    if (e.family() == StepFamily::kFilter && f != nullptr && !f->may_fail_on_elements()) continue;
    return std::nullopt;
  }
  return walked;
}

bool all_walked(const TraverserBatch& batch, Walked walked) {
  const value::TraverserKind kind =
      walked == Walked::kVertices ? value::TraverserKind::kVertex : value::TraverserKind::kEdge;
  return std::all_of(batch.begin(), batch.end(), [&](const Traverser& t) { return t.value.kind() == kind; });
}

// Whether a loop test runs on what the loop walks with no write, side
// effect or failure: a count, always, or a child of steps that qualify.
bool condition_streams(const std::optional<LoopCondition>& c, Walked walked) {
  return !c || c->kind() != LoopCondition::Kind::kTraversal || walked_after(c->child(), walked).has_value();
}

// The output of a pass merged as it is made, batch after batch, as
// bulk_traversers merges the whole output at once: each traverser at the
// first place of its equals (value, path, sack), their bulks summed, a
// tick for each traverser added.
class MergedOutput {
 public:
  // Whether a run merges as this does: bulks summed, sacks in the key, and
  // none of the cases in which bulk_traversers leaves a batch as it is.
  static bool fits(const TraversalContext& ctx) {
    return ctx.options.bulk_merge && !ctx.options.bulk_one && !ctx.sack_merge_operator && !ctx.graph_writes &&
           ctx.path_mode() != PathMode::kWhole;
  }

  Status add(TraversalContext& ctx, TraverserBatch batch) {
    for (Traverser& t : batch) {
      KW_TRY(ctx.tick());
      if (!is_mergeable(t.value)) {
        out_.push_back(std::move(t));
        continue;
      }
      if (2 * (out_.size() + 1) > places_.size()) grow();
      const BulkKey key{&t.value, t.path, t.sack};
      std::size_t at = hash_bulk_key(key) & (places_.size() - 1);
      for (; places_[at] != 0; at = (at + 1) & (places_.size() - 1)) {
        Traverser& leader = out_[places_[at] - 1];
        if (!bulk_key_eq(key, BulkKey{&leader.value, leader.path, leader.sack})) continue;
        KW_ASSIGN_OR_RETURN(leader.bulk, checked_bulk_add(leader.bulk, t.bulk, kRepeatName));
        ctx.bulk_above_one = true;
        break;
      }
      if (places_[at] != 0) continue;
      out_.push_back(std::move(t));
      places_[at] = static_cast<std::uint32_t>(out_.size());
    }
    return {};
  }

  TraverserBatch& traversers() { return out_; }

 private:
  void grow() {
    places_.assign(std::max<std::size_t>(64, 2 * places_.size()), 0);
    for (std::size_t k = 0; k < out_.size(); ++k) {
      const Traverser& t = out_[k];
      if (!is_mergeable(t.value)) continue;
      std::size_t at = hash_bulk_key(BulkKey{&t.value, t.path, t.sack}) & (places_.size() - 1);
      while (places_[at] != 0) at = (at + 1) & (places_.size() - 1);
      places_[at] = static_cast<std::uint32_t>(k + 1);
    }
  }

  TraverserBatch out_;
  std::vector<std::uint32_t> places_;  // an index into out_ plus one; 0 where free
};

}  // namespace

// ---- construction -----------------------------------------------------------

void RepeatStep::set_body(ChildTraversal body, std::shared_ptr<const std::string> name) {
  body_ = std::move(body);
  name_ = std::move(name);
}

void RepeatStep::set_until(LoopCondition condition) {
  until_ = std::move(condition);
  until_before_ = !body_.has_value();
  emit_declared_first_ = emit_.has_value();
}

void RepeatStep::set_emit(LoopCondition condition) {
  emit_ = std::move(condition);
  emit_before_ = !body_.has_value();
  emit_declared_first_ = !until_.has_value();
}

// ---- trait answers ----------------------------------------------------------

void RepeatStep::display(std::string& out) const {
  std::string text;
  auto piece = [&](const LoopCondition& c, bool is_until) {
    if (!text.empty()) text += '.';
    write_condition(text, c, is_until);
  };
  if (emit_ && emit_before_) piece(*emit_, false);
  if (until_ && until_before_) piece(*until_, true);
  if (body_) {
    if (!text.empty()) text += '.';
    text += "repeat(";
    if (name_) text += quote_json_string(*name_) + ", ";
    write_child_traversal(text, body_->steps);
    text += ')';
  }
  if (until_ && !until_before_) piece(*until_, true);
  if (emit_ && !emit_before_) piece(*emit_, false);
  out += text;
}

std::vector<const ChildTraversal*> RepeatStep::child_traversals() const {
  std::vector<const ChildTraversal*> out;
  if (body_) out.push_back(&*body_);
  const LoopCondition* first = emit_declared_first_ ? (emit_ ? &*emit_ : nullptr)
                                                    : (until_ ? &*until_ : nullptr);
  const LoopCondition* second = emit_declared_first_ ? (until_ ? &*until_ : nullptr)
                                                     : (emit_ ? &*emit_ : nullptr);
  for (const LoopCondition* c : {first, second}) {
    if (c != nullptr && c->kind() == LoopCondition::Kind::kTraversal) out.push_back(&c->child());
  }
  return out;
}

std::vector<ChildTraversal*> RepeatStep::mutable_child_traversals() {
  std::vector<ChildTraversal*> out;
  for (const ChildTraversal* c : std::as_const(*this).child_traversals()) {
    out.push_back(const_cast<ChildTraversal*>(c));  // NOLINT: our own members
  }
  return out;
}

PathRequirement RepeatStep::analyze_child_paths(PathAnalysisState& state) {
  // Read first: every walk below sets it for its own entries.
  const PathRequirement after = state.downstream;
  PathRequirement tests = PathRequirement::none();
  for (std::optional<LoopCondition>* slot : {&until_, &emit_}) {
    if (*slot && (*slot)->kind() == LoopCondition::Kind::kTraversal) {
      tests = union_path_requirements(
          std::move(tests),
          analyze_child_traversal(state, (*slot)->child(), PathRequirement::none()));
    }
  }
  if (!body_) return tests;
  const PathRequirement exit = union_path_requirements(after, tests);
  PathRequirement body = analyze_child_traversal(state, *body_, exit);
  PathRequirement held = exit;
  constexpr int kMaxPasses = 8;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    PathRequirement next = union_path_requirements(exit, body);
    if (next == held) break;
    held = std::move(next);
    body = analyze_child_traversal(state, *body_, held);
  }
  return union_path_requirements(std::move(body), tests);
}

bool RepeatStep::body_has_dedup() const {
  if (!body_) return false;
  for (const PipelineEntry& e : body_->steps) {
    const FlatBarrierStep* f = e.as<FlatBarrierStep>();
    if (f != nullptr && (e.id() == StepId::kDedup || f->body_has_dedup())) return true;
  }
  return false;
}

bool RepeatStep::walks_each_alone(bool edges) const {
  const Walked walked = edges ? Walked::kEdges : Walked::kVertices;
  return body_ && walked_after(*body_, walked) == walked && condition_streams(until_, walked) &&
         condition_streams(emit_, walked);
}

// ---- one call ---------------------------------------------------------------

class RepeatStep::Run {
 public:
  Run(const RepeatStep& step, TraversalContext& ctx)
      : step_(step),
        ctx_(ctx),
        own_requirement_(ctx.path_requirement),
        wanted_(std::exchange(ctx.units_wanted_after, std::nullopt)),
        feed_(std::exchange(ctx.input_feed, nullptr)),
        gauge_(std::exchange(ctx.answers_after, nullptr)),
        frame_(ctx, step.name_) {}

  Result<TraverserBatch> breadth_first(TraverserBatch input) {
    // Traversers that keep whole paths never merge: passes go on unmerged.
    bool merging = merge_traversers(ctx_) && own_requirement_.mode != PathMode::kWhole;
    TraverserBatch frontier = std::move(input);
    // Only a loop that stops at the limit takes its start as it goes.
    if (!loop_pulls()) KW_TRY(drain(frontier));
    if (merging && feed_ == nullptr) {
      // The start batch is merged whatever the attempt says about later ones.
      KW_ASSIGN_OR_RETURN(BulkResult merged,
                          bulk_traversers(ctx_, std::move(frontier), kRepeatName, true));
      frontier = std::move(merged.traversers);
    }
    // A fed start's elements are distinct: merging would leave them as they
    // are.
    // Tests before the body may meet the limit before the body has run on
    // every walker of the first pass: only where the body takes each (a fed
    // start hands on what the loop takes).
    const bool by_pass = pulls_by_pass() && (feed_ != nullptr || walks_each_alone(frontier));
    std::uint32_t d = 0;
    for (;;) {
      KW_ASSIGN_OR_RETURN(const bool any, holds(frontier, 0));
      if (!any) break;
      KW_TRY(ctx_.check_interrupt());
      KW_TRY(check_limit(d));
      frame_.set_loops(d);
      if ((step_.until_before_ || step_.emit_before_) && !keeps_every_walker(d)) {
        TraverserBatch kept;
        kept.reserve(frontier.size());
        for (std::size_t k = 0;; ++k) {
          KW_ASSIGN_OR_RETURN(const bool more, holds(frontier, k));
          if (!more) break;
          KW_TRY(ctx_.tick());
          KW_ASSIGN_OR_RETURN(std::optional<Traverser> stays,
                              repeat_checks_before_body(step_, ctx_, std::move(frontier[k]), d, results_,
                                                        loop_sum_));
          if (stays) kept.push_back(std::move(*stays));
          if (by_pass) {
            KW_ASSIGN_OR_RETURN(const bool done, enough());
            if (done) return std::move(results_);
          }
        }
        frontier = std::move(kept);
        if (frontier.empty()) break;
      }
      TraverserBatch next;
      bool merged = false;  // the pass's output came merged as it was made
      if (by_pass && walks_each_alone(frontier)) {
        KW_ASSIGN_OR_RETURN(const bool done, pass_by_groups(frontier, merging, d, next));
        if (done) return std::move(results_);
        d = next_loop_count(d);
        frontier = std::move(next);
        continue;
      }
      if (descends(frontier)) {
        // Unmerged passes list the walks in order: the rest is a descent.
        if (!merging) return pull_unmerged(PassHead{}, frontier, d);
        KW_ASSIGN_OR_RETURN(PassHead head, run_head(frontier, d));
        KW_ASSIGN_OR_RETURN(const bool rest, holds(frontier, head.taken));
        if (rest || head.pending) {
          KW_ASSIGN_OR_RETURN(const bool merges, head_merges(head));
          if (!merges) return pull_unmerged(std::move(head), frontier, d);
          if (MergedOutput::fits(ctx_)) {
            KW_ASSIGN_OR_RETURN(const bool done, merged_pass(head, frontier, d));
            if (done) return std::move(results_);
            merged = true;
          } else {
            KW_TRY(run_rest(head, frontier));
          }
        }
        frontier = std::move(head.out);
      } else {
        KW_TRY(drain(frontier));
        KW_ASSIGN_OR_RETURN(TraverserBatch whole, run_body(std::move(frontier)));
        frontier = std::move(whole);
      }
      TraverserBatch out = std::move(frontier);
      if (merging && !merged) {
        KW_ASSIGN_OR_RETURN(BulkResult merged,
                            bulk_traversers(ctx_, std::move(out), kRepeatName, true));
        out = std::move(merged.traversers);
        merging = merged.keep_bulking;
      }
      d = next_loop_count(d);
      count_body_run(d);
      frame_.set_loops(d);
      KW_TRY(check_outputs(out, d, next, false));
      frontier = std::move(next);
    }
    return std::move(results_);
  }

  Result<TraverserBatch> depth_first(TraverserBatch input) {
    KW_TRY(drain(input));
    struct Pending {
      Traverser t;
      std::uint32_t loops;
    };
    std::vector<Pending> stack;
    stack.reserve(input.size());
    for (auto it = input.rbegin(); it != input.rend(); ++it) stack.push_back({std::move(*it), 0});
    input.clear();
    while (!stack.empty()) {
      Pending p = std::move(stack.back());
      stack.pop_back();
      KW_TRY(ctx_.check_interrupt());
      KW_TRY(check_limit(p.loops));
      frame_.set_loops(p.loops);
      KW_ASSIGN_OR_RETURN(std::optional<Traverser> stays,
                          repeat_checks_before_body(step_, ctx_, std::move(p.t), p.loops, results_,
                                                    loop_sum_));
      if (!stays) continue;
      TraverserBatch one;
      one.push_back(std::move(*stays));
      KW_ASSIGN_OR_RETURN(TraverserBatch out, run_body(std::move(one)));
      const std::uint32_t k1 = next_loop_count(p.loops);
      count_body_run(k1);
      frame_.set_loops(k1);
      const std::size_t base = stack.size();
      for (Traverser& t : out) {
        KW_TRY(ctx_.tick());
        KW_TRY(check_materialized_traverser(ctx_, t));
        KW_ASSIGN_OR_RETURN(std::optional<Traverser> stays,
                            repeat_checks_after_body(step_, ctx_, std::move(t), k1, results_,
                                                     loop_sum_));
        if (stays) stack.push_back({std::move(*stays), k1});
      }
      // The body's first output is taken next.
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    }
    return std::move(results_);
  }

  // A profiled run records the call's loop statistics in the step's record;
  // the mean is over the traversers returned, counted by bulk once the run
  // counts bulks. The loop total is 128 bits wide: a bulk near 2^64 that
  // leaves after a few passes would wrap a 64-bit one.
  Status record_statistics(const TraverserBatch& out) {
    if (!ctx_.profile.enabled) return {};
    std::uint64_t returned = out.size();
    if (ctx_.bulk_above_one) {
      returned = 0;
      for (const Traverser& t : out) {
        if (__builtin_add_overflow(returned, t.bulk, &returned)) {
          return fail(error::bulk_overflow_error(kRepeatName));
        }
      }
    }
    const double mean =
        returned == 0 ? 0.0 : static_cast<double>(loop_sum_) / static_cast<double>(returned);
    ctx_.profile.record_loop_sample(LoopStatistics{body_runs_, max_counter_, mean}, returned);
    return {};
  }

 private:
  // A loop that a limit follows, over vertices that a body of moves and
  // filters takes each alone, its tests (until, emit) of the same steps,
  // stops once the limit has its answers: none of those steps writes, keeps
  // a side effect or fails, so what the loop would do past that point is
  // not seen.
  bool loop_pulls() const { return wanted_ && (pulls_over(Walked::kVertices) || pulls_over(Walked::kEdges)); }
  bool pulls_over(Walked walked) const { return step_.walks_each_alone(walked == Walked::kEdges); }
  // Whether the frontier holds elements of one kind the loop pulls over.
  bool walks_each_alone(const TraverserBatch& frontier) const {
    return (pulls_over(Walked::kVertices) && all_walked(frontier, Walked::kVertices)) ||
           (pulls_over(Walked::kEdges) && all_walked(frontier, Walked::kEdges));
  }

  // A times(n) loop without emit() answers only at its last pass. Its
  // passes go whole while they merge (a merged bulk needs the whole pass);
  // a pass whose head shows it will not merge, and every pass after it,
  // list the walks in order, which a descent from each walker gives.
  bool descends_at_all() const {
    return loop_pulls() && step_.until_ && step_.until_->kind() == LoopCondition::Kind::kTimes && !step_.emit_ &&
           step_.until_->count() <= kMaxPulledPasses;
  }
  bool descends(const TraverserBatch& frontier) const { return descends_at_all() && walks_each_alone(frontier); }

  // Any other such loop answers pass after pass, each pass's answers in the
  // order of its outputs: it stops inside the pass at which the limit has
  // its answers.
  bool pulls_by_pass() const { return loop_pulls() && !descends_at_all(); }

  // Whether the tests before the body keep every walker at pass d without
  // a look: times(n) alone, before its n-th pass.
  bool keeps_every_walker(std::uint32_t d) const {
    return !step_.emit_before_ && step_.until_ && step_.until_->kind() == LoopCondition::Kind::kTimes &&
           d < step_.until_->count();
  }

  // Whether the answers so far make the units the limit takes (through
  // the steps between, where some come before it).
  Result<bool> enough() {
    if (gauge_ != nullptr && counted_ < results_.size()) {
      KW_ASSIGN_OR_RETURN(const std::uint64_t made,
                          gauge_->add(std::span<const Traverser>(results_).subspan(counted_)));
      units_ = add_units(units_, made);
      counted_ = results_.size();
    }
    for (; counted_ < results_.size(); ++counted_) units_ = add_units(units_, results_[counted_].bulk);
    return units_ >= *wanted_;
  }
  static std::uint64_t add_units(std::uint64_t a, std::uint64_t b) { return b > kMaxBulk - a ? kMaxBulk : a + b; }

  // The checks after the body over pass d's outputs `out`, in order, the
  // walkers that go on into `next`; with `stops`, true as soon as the limit
  // has its answers.
  Result<bool> check_outputs(TraverserBatch& out, std::uint32_t d, TraverserBatch& next, bool stops) {
    if (next.empty()) next.reserve(out.size());
    for (Traverser& t : out) {
      KW_TRY(ctx_.tick());
      KW_TRY(check_materialized_traverser(ctx_, t));
      KW_ASSIGN_OR_RETURN(std::optional<Traverser> stays,
                          repeat_checks_after_body(step_, ctx_, std::move(t), d, results_, loop_sum_));
      if (stays) next.push_back(std::move(*stays));
      if (stops) {
        KW_ASSIGN_OR_RETURN(const bool done, enough());
        if (done) return true;
      }
    }
    return false;
  }

  // Pass d over the frontier, its outputs checked as they come: whole and
  // merged where the whole-batch pass merges, else a group of walkers at a
  // time. True once the limit has its answers; otherwise the walkers that
  // go on are in `next`.
  Result<bool> pass_by_groups(TraverserBatch& frontier, bool& merging, std::uint32_t d, TraverserBatch& next) {
    const std::uint32_t d1 = next_loop_count(d);
    TraverserBatch made;
    std::size_t from = 0;
    // The outputs of the walkers taken last not handed on yet.
    Pending pending;
    if (merging) {
      KW_ASSIGN_OR_RETURN(PassHead head, run_head(frontier, d));
      bool merges = true;
      KW_ASSIGN_OR_RETURN(const bool rest, holds(frontier, head.taken));
      if (rest || head.pending) {
        KW_ASSIGN_OR_RETURN(merges, head_merges(head));
        if (merges && MergedOutput::fits(ctx_)) {
          KW_ASSIGN_OR_RETURN(const bool done, merged_pass(head, frontier, d));
          if (done) return true;
          count_body_run(d1);
          frame_.set_loops(d1);
          return check_outputs(head.out, d1, next, true);
        }
        if (merges) KW_TRY(run_rest(head, frontier));
      }
      if (merges) {
        KW_ASSIGN_OR_RETURN(BulkResult merged, bulk_traversers(ctx_, std::move(head.out), kRepeatName, true));
        merging = merged.keep_bulking;
        count_body_run(d1);
        frame_.set_loops(d1);
        return check_outputs(merged.traversers, d1, next, true);
      }
      merging = false;
      made = std::move(head.out);
      from = head.taken;
      pending = std::move(head.pending);
    }
    count_body_run(d1);
    frame_.set_loops(d1);
    KW_ASSIGN_OR_RETURN(bool done, check_outputs(made, d1, next, true));
    std::size_t group = 1;
    while (!done) {
      TraverserBatch out;
      if (pending) {
        KW_ASSIGN_OR_RETURN(out, more_body(pending, kLargestHeadGroup));
      } else {
        KW_ASSIGN_OR_RETURN(const std::size_t part, available(frontier, from, group));
        if (part == 0) break;
        group = std::min(2 * group, kLargestHeadGroup);
        const auto first = frontier.begin() + static_cast<std::ptrdiff_t>(from);
        TraverserBatch walkers(std::make_move_iterator(first),
                               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(part)));
        from += part;
        KW_TRY(ctx_.check_interrupt());
        KW_ASSIGN_OR_RETURN(out, start_body(std::move(walkers), d, kLargestHeadGroup, pending));
      }
      frame_.set_loops(d1);
      KW_ASSIGN_OR_RETURN(done, check_outputs(out, d1, next, true));
    }
    return done;
  }

  // The body's outputs over walkers taken from the frontier that are not
  // made yet, where the body hands them out a part at a time (a walker's
  // long adjacency list need not be walked to its end for a few answers).
  struct Pending {
    std::unique_ptr<ChildPull> stream;
    std::uint32_t d = 0;  // the pass the walkers stand at
    explicit operator bool() const { return stream != nullptr; }
  };

  // The body over `walkers` at pass d: its first outputs, about `want`,
  // the rest left in `pending` where the body streams (the same outputs
  // in the same order as one run over them all), else all at once.
  Result<TraverserBatch> start_body(TraverserBatch walkers, std::uint32_t d, std::size_t want, Pending& pending) {
    std::unique_ptr<ChildPull> stream = stream_child(ctx_, *step_.body_, walkers, step_.body_->child_index);
    frame_.set_loops(d);
    if (stream == nullptr) return run_body(std::move(walkers));
    pending = Pending{std::move(stream), d};
    return more_body(pending, want);
  }

  // The next outputs of `pending` (about `want`), none once it has none.
  Result<TraverserBatch> more_body(Pending& pending, std::size_t want) {
    if (!pending) return TraverserBatch{};
    frame_.set_loops(pending.d);
    Result<TraverserBatch> out = pending.stream->take(want);
    ctx_.path_requirement = own_requirement_;
    if (!out || pending.stream->done()) pending.stream.reset();
    return out;
  }

  struct PassHead {
    TraverserBatch out;
    std::size_t taken = 0;  // the frontier's traversers behind `out`
    Pending pending;        // what those traversers make after `out`
  };

  // The body's output for the head of the frontier at pass d, until it
  // passes the window in which merging decides or the frontier ends (the
  // frontier's traversers taken are left moved from).
  Result<PassHead> run_head(TraverserBatch& frontier, std::uint32_t d) {
    PassHead head;
    std::size_t group = 1;
    while (head.out.size() <= kLazyWindow) {
      TraverserBatch out;
      const std::size_t wanted = kLazyWindow + 1 - head.out.size();
      if (head.pending) {
        KW_ASSIGN_OR_RETURN(out, more_body(head.pending, wanted));
      } else {
        KW_ASSIGN_OR_RETURN(const std::size_t part, available(frontier, head.taken, group));
        if (part == 0) break;
        group = std::min(2 * group, kLargestHeadGroup);
        const auto first = frontier.begin() + static_cast<std::ptrdiff_t>(head.taken);
        TraverserBatch walkers(std::make_move_iterator(first),
                               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(part)));
        head.taken += part;
        KW_ASSIGN_OR_RETURN(out, start_body(std::move(walkers), d, wanted, head.pending));
      }
      head.out.insert(head.out.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    }
    return head;
  }

  // Whether the whole-batch pass merges, known from the head of its output
  // (longer than the window in which merging decides).
  Result<bool> head_merges(const PassHead& head) {
    TraverserBatch probe(head.out.begin(), head.out.begin() + static_cast<std::ptrdiff_t>(kLazyWindow + 1));
    KW_ASSIGN_OR_RETURN(BulkResult trial, bulk_traversers(ctx_, std::move(probe), kRepeatName, true));
    return trial.keep_bulking;
  }

  // The body's output for the frontier's traversers behind the head, after
  // the head's.
  Status run_rest(PassHead& head, TraverserBatch& frontier) {
    while (head.pending) {
      KW_ASSIGN_OR_RETURN(TraverserBatch more, more_body(head.pending, kAllOutputs));
      head.out.insert(head.out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    KW_TRY(drain(frontier));
    TraverserBatch rest(std::make_move_iterator(frontier.begin() + static_cast<std::ptrdiff_t>(head.taken)),
                        std::make_move_iterator(frontier.end()));
    KW_ASSIGN_OR_RETURN(TraverserBatch more, run_body(std::move(rest)));
    head.out.insert(head.out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return {};
  }

  // Pass d over the frontier where its output merges (its head, made,
  // shows it will), merged as it is made: the head's output, then the
  // body's over groups of the walkers behind it, each four times the last.
  // The first merged output keeps its place whatever comes after it, and
  // its bulk only grows: once it leaves the loop with the units the limit
  // takes, the rest of the pass cannot change the answers. True then, the
  // answers in results_; else false, the whole pass's output merged in
  // head.out, as bulk_traversers would merge it.
  Result<bool> merged_pass(PassHead& head, TraverserBatch& frontier, std::uint32_t d) {
    const std::uint32_t d1 = next_loop_count(d);
    MergedOutput merged;
    KW_TRY(merged.add(ctx_, std::move(head.out)));
    std::size_t from = head.taken;
    std::size_t group = std::max(head.taken, kLargestHeadGroup);
    // The head's last walkers' outputs, taken four times as many each
    // time; the groups behind them run whole (a group's moves may run on
    // the frontier machine, which charges less than a walk per edge).
    std::size_t outputs = kLazyWindow + 1;
    for (;;) {
      KW_ASSIGN_OR_RETURN(const bool settled, first_settles(merged.traversers(), d1));
      if (settled) {
        // The checks stop at the first output, as the copy's did.
        count_body_run(d1);
        TraverserBatch next;
        return check_outputs(merged.traversers(), d1, next, true);
      }
      TraverserBatch out;
      if (head.pending) {
        KW_ASSIGN_OR_RETURN(out, more_body(head.pending, outputs));
        outputs = outputs > kAllOutputs / 4 ? kAllOutputs : 4 * outputs;
      } else {
        KW_ASSIGN_OR_RETURN(const std::size_t part, available(frontier, from, group));
        if (part == 0) break;
        const auto first = frontier.begin() + static_cast<std::ptrdiff_t>(from);
        TraverserBatch walkers(std::make_move_iterator(first),
                               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(part)));
        from += part;
        group = 4 * group;
        KW_TRY(ctx_.check_interrupt());
        frame_.set_loops(d);
        KW_ASSIGN_OR_RETURN(out, run_body(std::move(walkers)));
      }
      KW_TRY(merged.add(ctx_, std::move(out)));
    }
    head.out = std::move(merged.traversers());
    return false;
  }

  // Whether the first of a pass's merged outputs, as it stands, leaves the
  // loop with the units the limit still takes (the tests run on a copy:
  // they neither write nor keep a side effect here).
  Result<bool> first_settles(const TraverserBatch& merged, std::uint32_t d1) {
    if (merged.empty()) return false;
    KW_TRY(enough());
    frame_.set_loops(d1);
    if (gauge_ != nullptr) return settles_through_gauge(merged, d1);
    TraverserBatch left;
    LoopTotal loops = 0;
    KW_ASSIGN_OR_RETURN(std::optional<Traverser> stays,
                        repeat_checks_after_body(step_, ctx_, copy_with_bulk(merged.front(), merged.front().bulk), d1,
                                                 left, loops));
    (void)stays;
    std::uint64_t units = units_;
    for (const Traverser& t : left) units = t.bulk > kMaxBulk - units ? kMaxBulk : units + t.bulk;
    return units >= *wanted_;
  }

  // first_settles where steps stand between the loop and the limit. Where
  // those steps keep one of each key, bulks do not count: the outputs so
  // far, in their places, settle the answers together. Otherwise an output
  // that makes nothing there makes nothing at any bulk, and the first that
  // makes something settles them once the first traverser it makes holds
  // the units the limit still takes (the limit then takes them all from
  // it, whatever its bulk grows to).
  Result<bool> settles_through_gauge(const TraverserBatch& merged, std::uint32_t d1) {
    TraverserBatch left;
    LoopTotal loops = 0;
    for (const Traverser& t : merged) {
      // A bulk of none would make nothing now and something once it grows.
      if (t.bulk == 0 && !gauge_->ignores_bulks()) return false;
      KW_ASSIGN_OR_RETURN(std::optional<Traverser> stays,
                          repeat_checks_after_body(step_, ctx_, copy_with_bulk(t, t.bulk), d1, left, loops));
      (void)stays;
      if (gauge_->ignores_bulks() || left.empty()) continue;
      KW_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> first,
                          gauge_->first_if_next(std::span<const Traverser>(left)));
      if (first) return add_units(units_, *first) >= *wanted_;
      left.clear();
    }
    if (!gauge_->ignores_bulks() || left.empty()) return false;
    KW_ASSIGN_OR_RETURN(const std::uint64_t made, gauge_->units_if_next(std::span<const Traverser>(left)));
    return add_units(units_, made) >= *wanted_;
  }

  // The rest of the loop once no pass merges: the outputs of pass d + 1
  // already made (the head's, with what its walkers make after them),
  // then those of the frontier's traversers behind the head, each walked
  // down to the last pass before the next.
  Result<TraverserBatch> pull_unmerged(PassHead head, TraverserBatch& frontier, std::uint32_t d) {
    const std::uint32_t d1 = next_loop_count(d);
    if (!head.out.empty()) count_body_run(d1);
    for (;;) {
      for (Traverser& t : head.out) {
        KW_ASSIGN_OR_RETURN(bool done, descend(std::move(t), d1));
        if (done) return std::move(results_);
      }
      if (!head.pending) break;
      KW_ASSIGN_OR_RETURN(head.out, more_body(head.pending, kLargestHeadGroup));
    }
    for (std::size_t k = head.taken;; ++k) {
      KW_ASSIGN_OR_RETURN(const bool more, holds(frontier, k));
      if (!more) break;
      KW_ASSIGN_OR_RETURN(bool done, pass_from(std::move(frontier[k]), d));
      if (done) return std::move(results_);
    }
    return std::move(results_);
  }

  // Runs the body over `t`, which has `d` passes behind it, and walks its
  // outputs down; true once the limit has its answers.
  Result<bool> pass_from(Traverser t, std::uint32_t d) {
    KW_TRY(ctx_.check_interrupt());
    TraverserBatch one;
    one.push_back(std::move(t));
    Pending pending;
    KW_ASSIGN_OR_RETURN(TraverserBatch out, start_body(std::move(one), d, kLargestHeadGroup, pending));
    const std::uint32_t d1 = next_loop_count(d);
    count_body_run(d1);
    for (;;) {
      for (Traverser& o : out) {
        KW_ASSIGN_OR_RETURN(bool done, descend(std::move(o), d1));
        if (done) return true;
      }
      if (!pending) return false;
      KW_ASSIGN_OR_RETURN(out, more_body(pending, kLargestHeadGroup));
    }
  }

  // `t` came out of pass `d`: it leaves (one more answer) or goes on; a
  // loop that tests before the body tests it as the next pass begins.
  Result<bool> descend(Traverser t, std::uint32_t d) {
    KW_TRY(ctx_.tick());
    KW_TRY(check_materialized_traverser(ctx_, t));
    frame_.set_loops(d);
    KW_ASSIGN_OR_RETURN(std::optional<Traverser> stays,
                        repeat_checks_after_body(step_, ctx_, std::move(t), d, results_, loop_sum_));
    if (stays && step_.until_before_) {
      KW_TRY(ctx_.tick());
      KW_ASSIGN_OR_RETURN(stays, repeat_checks_before_body(step_, ctx_, std::move(*stays), d, results_, loop_sum_));
    }
    if (stays) return pass_from(std::move(*stays), d);
    return enough();
  }

  // Whether the frontier holds a traverser at `k`, the start's next batches
  // taken into it while it does not and the start has more.
  Result<bool> holds(TraverserBatch& frontier, std::size_t k) {
    while (k >= frontier.size() && feed_ != nullptr) {
      KW_ASSIGN_OR_RETURN(TraverserBatch more, feed_->take(feed_batch_));
      feed_batch_ = std::min(feed_batch_ * 4, kLargestFeedBatch);
      if (feed_->done()) feed_ = nullptr;
      if (frontier.empty()) {
        frontier = std::move(more);
      } else {
        frontier.insert(frontier.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
    }
    return k < frontier.size();
  }

  // How many traversers from `from` on, up to `want`, the frontier holds
  // once what the start has for them is taken in.
  Result<std::size_t> available(TraverserBatch& frontier, std::size_t from, std::size_t want) {
    KW_ASSIGN_OR_RETURN(const bool all, holds(frontier, from + want - 1));
    if (all) return want;
    return frontier.size() > from ? frontier.size() - from : 0;
  }

  // The whole start in the frontier.
  Status drain(TraverserBatch& frontier) {
    while (feed_ != nullptr) {
      KW_ASSIGN_OR_RETURN(const bool grew, holds(frontier, frontier.size()));
      (void)grew;
    }
    return {};
  }

  Status check_limit(std::uint32_t k) const {
    if (step_.until_ && step_.until_->kind() == LoopCondition::Kind::kTimes) return {};
    const std::uint32_t max = ctx_.options.repeat_max_loops;
    if (k < max) return {};
    std::string body;
    write_child_traversal(body, step_.body_->steps);
    std::optional<std::string> name;
    if (step_.name_) name = *step_.name_;
    return fail(error::make_error(
        error::TraverserError::RepeatLimitExceeded{max, std::move(name), std::move(body)}));
  }

  Result<TraverserBatch> run_body(TraverserBatch batch) {
    const ChildTraversal& body = *step_.body_;
    Result<TraverserBatch> out =
        child_batch_results(ctx_, body, std::move(batch), body.child_index);
    ctx_.path_requirement = own_requirement_;
    return out;
  }

  void count_body_run(std::uint32_t k) {
    ++body_runs_;
    max_counter_ = std::max(max_counter_, k);
  }

  const RepeatStep& step_;
  TraversalContext& ctx_;
  const PathRequirement own_requirement_;
  // The bulk units the limit after the step takes, when one follows.
  const std::optional<std::uint64_t> wanted_;
  // The start's traversers the loop has not taken yet, where it is fed
  // them (none once they are all in its first frontier).
  TraverserFeed* feed_;
  // What the steps before the limit make of the answers, where some stand
  // between the loop and it.
  AnswerGauge* gauge_;
  std::size_t feed_batch_ = kFirstFeedBatch;
  std::uint64_t units_ = 0;
  std::size_t counted_ = 0;  // the answers in units_
  FrameScope frame_;
  TraverserBatch results_;
  std::uint64_t body_runs_ = 0;
  std::uint32_t max_counter_ = 0;
  LoopTotal loop_sum_ = 0;
};

Result<TraverserBatch> RepeatStep::process(TraversalContext& ctx, TraverserBatch input) const {
  if (!body_) return fail(error::make_error(error::TraverserError::RepeatWithoutBody{describe()}));
  for (const PipelineEntry& e : body_->steps) {
    if (e.family() == StepFamily::kInject && e.id() == StepId::kInject) {
      std::optional<std::string> name;
      if (name_) name = *name_;
      return fail(error::make_error(error::TraverserError::RepeatInject{std::move(name)}));
    }
  }
  Run run(*this, ctx);
  Result<TraverserBatch> out = ctx.options.repeat_order == RepeatOrder::kDfs
                                   ? run.depth_first(std::move(input))
                                   : run.breadth_first(std::move(input));
  if (out) KW_TRY(run.record_statistics(*out));
  return out;
}

}  // namespace knotwarden::traversal::step
