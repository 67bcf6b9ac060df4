/*
 * Routes each traverser of choose() or branch() into option bodies. The path runs through select,
 * which turns the condition child's outcome into a selector, asks matches about the options in
 * order and answers the indices taken. expand then runs those bodies for one traverser, while
 * expand_batch sorts a whole batch by option first and runs a body once over its share. Both turn
 * down unusable option keys before select is called. The if-then-else form is stored as two
 * ordinary options, so it shares this path.
 */
#include "knotwarden/traversal/step/flatmap_steps/choose_step.hpp"

#include <iterator>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/graph_predicate_context.hpp"
#include "knotwarden/traversal/step/flatmap_steps/branch_steps.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/predicate/traverser_predicate.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;
using value::Value;

// option_key_error takes a non-empty reason as the sign of a refusal, so neither of these texts
// may become empty.
constexpr std::string_view kTraversalKeyReason =
    "a traversal is not allowed as a choose() option key; use a predicate (P.eq(..), "
    "P.between(..)), a literal, or branch(), which accepts a traversal key.";
constexpr std::string_view kPickAnyReason =
    "choose() picks at most one branch and does not accept Pick.any, branch()'s "
    "always-additional catch-all; use branch() instead, or Pick.none for a default branch.";

std::string_view pick_name(Pick p) {
  switch (p) {
    case Pick::kAny:
      return "Pick.any";
    case Pick::kNone:
      return "Pick.none";
    default:
      return "Pick.unproductive";
  }
}

// The key kind is tested as well because pick defaults to kAny, even in an option keyed by a
// value, a predicate or a traversal.
bool is_pick(const ChooseOption& o, Pick p) {
  return o.key == ChooseOption::Key::kPick && o.pick == p;
}

}  // namespace

// The field that belongs to o.key must be filled: predicate and key_traversal are dereferenced
// without a test.
void write_choose_option(std::string& out, const ChooseOption& o) {
  out += "option(";
  switch (o.key) {
    // A scalar key is shown as the value itself, not as the P.eq test it may hold.
    case ChooseOption::Key::kValue:
      value::write_value_json(out, o.value);
      break;
    case ChooseOption::Key::kPredicate:
      value::write_predicate(out, *o.predicate);
      break;
    case ChooseOption::Key::kTraversal:
      write_child_traversal(out, o.key_traversal->steps);
      break;
    case ChooseOption::Key::kPick:
      out += pick_name(o.pick);
      break;
  }
  out += ", ";
  write_child_traversal(out, o.body.steps);
  out += ')';
}

ChooseStep::ChooseStep(bool is_branch, ChildTraversal condition)
    : condition_(std::move(condition)), is_branch_(is_branch) {}

// Expresses if-then-else as two value options keyed true and false. When c yields, select makes
// the selector true, options_[0] matches and the answer is {0}; when it does not, the answer is
// {1}. Neither option holds a predicate, so matches compares them with value_eq.
ChooseStep::ChooseStep(ChildTraversal condition, ChildTraversal on_true, ChildTraversal on_false)
    : condition_(std::move(condition)), test_condition_(true), closed_(true) {
  ChooseOption yes;
  yes.value = Value::boolean(true);
  yes.body = std::move(on_true);
  ChooseOption no;
  no.value = Value::boolean(false);
  no.body = std::move(on_false);
  // display prints the bodies in this order, so the true branch has to be added first.
  options_.push_back(std::move(yes));
  options_.push_back(std::move(no));
}

void ChooseStep::display(std::string& out) const {
  out += entry_name();
  out += '(';
  write_child_traversal(out, condition_.steps);
  // The true and false keys stay hidden here: the text is choose(c, t, e), against
  // choose(c).option(k, b) for the open form.
  if (test_condition_) {
    for (const ChooseOption& o : options_) {
      out += ", ";
      write_child_traversal(out, o.body.steps);
    }
    out += ')';
    return;
  }
  out += ')';
  for (const ChooseOption& o : options_) {
    out += '.';
    write_choose_option(out, o);
  }
}

// Answers the error for the first offending option, or none. branch() takes every kind of key, so
// it has nothing to check.
std::optional<Error> ChooseStep::option_key_error() const {
  if (is_branch_) return std::nullopt;
  for (const ChooseOption& o : options_) {
    std::string_view reason;
    if (o.key == ChooseOption::Key::kTraversal) reason = kTraversalKeyReason;
    if (is_pick(o, Pick::kAny)) reason = kPickAnyReason;
    if (!reason.empty()) {
      return error::make_error(
          error::TraverserError::InvalidOption{"choose().option", std::string(reason)});
    }
  }
  return std::nullopt;
}

Result<bool> ChooseStep::matches(TraversalContext& ctx, const ChooseOption& o,
                                 const Traverser& input, const Traverser& selector) const {
  const GraphPredicateContext pctx(run_graph(ctx), &ctx.path_arena);
  switch (o.key) {
    case ChooseOption::Key::kValue: {
      // A scalar key holds its P.eq test: numbers compare by value across
      // their kinds, as P.eq compares them.
      if (o.predicate) {
        return value::test_predicate(*o.predicate, pctx, selector.value, kNoPath,
                                     /*path_labels=*/false);
      }
      // A key without a stored test, such as true or false of the if-then-else form, is compared
      // as a whole, after the selector has been resolved against the run's graph.
      KW_ASSIGN_OR_RETURN(const Value plain,
                          graph::resolve_plain_value(run_graph(ctx), selector.value));
      return value::value_eq(plain, o.value);
    }
    case ChooseOption::Key::kPredicate:
      return value::test_predicate(*o.predicate, pctx, selector.value, kNoPath,
                                   /*path_labels=*/false);
    case ChooseOption::Key::kTraversal: {
      // The key traversal starts at the selector's value but with the input's path and sack, so it
      // does not see the path the condition took. Bulk 1 is enough, as the question is just
      // whether it yields.
      const Traverser probe{selector.value, input.path, 1, input.sack};
      return child_has_result(ctx, *o.key_traversal, probe);
    }
    // Picks do not match a selector; select adds them itself through take_picks.
    case ChooseOption::Key::kPick:
      return false;
  }
  return false;
}

// An absent answer means pass the traverser on, and occurs for choose() alone; branch() with
// nothing taken answers an empty list, which emits nothing. For branch() with options [1,
// Pick.any], selector 1 gives {0, 1} and selector 2 gives {1}.
Result<std::optional<std::vector<std::size_t>>> ChooseStep::select(TraversalContext& ctx,
                                                                   const Traverser& t) const {
  std::optional<Traverser> selector;
  // This form always has a selector, true or false, so a condition without results leads to the
  // false option and not to Pick.unproductive.
  if (test_condition_) {
    KW_ASSIGN_OR_RETURN(const bool yields, child_has_result(ctx, condition_, t));
    selector.emplace(TraverserValue::computed(Value::boolean(yields)), t.path, 1, t.sack);
  } else {
    KW_ASSIGN_OR_RETURN(selector, child_first_result(ctx, condition_, t));
  }
  std::vector<std::size_t> taken;
  // Takes the options with pick p in order: all of them for branch(), the first one for choose().
  const auto take_picks = [&](Pick p) {
    for (std::size_t i = 0; i < options_.size(); ++i) {
      if (!is_pick(options_[i], p)) continue;
      taken.push_back(i);
      if (!is_branch_) return;
    }
  };
  // Without a selector there is no value to test, so the other keys are not looked at and
  // Pick.none does not apply.
  if (!selector) {
    take_picks(Pick::kUnproductive);
  } else {
    for (std::size_t i = 0; i < options_.size(); ++i) {
      KW_ASSIGN_OR_RETURN(const bool hit, matches(ctx, options_[i], t, *selector));
      if (!hit) continue;
      taken.push_back(i);
      // For choose() the first hit wins and later keys are not evaluated, so of two equal keys the
      // second has no effect.
      if (!is_branch_) break;
    }
    // This has to come before the Pick.any options are added: an empty list must still mean that
    // no key matched, or a Pick.any option would suppress Pick.none.
    if (taken.empty()) take_picks(Pick::kNone);
  }
  if (is_branch_) take_picks(Pick::kAny);
  if (!is_branch_ && taken.empty()) return std::optional<std::vector<std::size_t>>();
  return std::optional<std::vector<std::size_t>>(std::move(taken));
}

// Appends the results of the taken bodies in option order. When a body fails, the results of the
// bodies before it are already in out.
Status ChooseStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  if (std::optional<Error> e = option_key_error()) return fail(std::move(*e));
  KW_ASSIGN_OR_RETURN(const std::optional<std::vector<std::size_t>> taken, select(ctx, t));
  if (!taken) {
    out.push_back(std::move(t));
    return {};
  }
  for (const std::size_t i : *taken) {
    // t is not moved into the body, since branch() may run further bodies from the same traverser.
    KW_ASSIGN_OR_RETURN(TraverserBatch got, child_all_results(ctx, options_[i].body, t));
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  return {};
}

// Looks at the bodies alone: the condition and the key traversals run for one traverser at a time
// inside select, whichever way the step is driven.
bool ChooseStep::expands_batch() const {
  for (const ChooseOption& o : options_) {
    if (needs_whole_batch(o.body.steps)) return true;
  }
  return false;
}

// Routes first and runs bodies afterwards, so output order follows the options and not the input.
// With a and c taking option 1 and b taking option 0, b's results come before those of a and c.
Status ChooseStep::expand_batch(TraversalContext& ctx, TraverserBatch input,
                                TraverserBatch& out) const {
  if (!expands_batch()) return FlatMapStep::expand_batch(ctx, std::move(input), out);
  if (std::optional<Error> e = option_key_error()) return fail(std::move(*e));
  if (input.empty()) return {};
  std::vector<TraverserBatch> routed(options_.size());
  TraverserBatch passed;
  for (Traverser& t : input) {
    KW_ASSIGN_OR_RETURN(const std::optional<std::vector<std::size_t>> taken, select(ctx, t));
    if (!taken) {
      passed.push_back(std::move(t));
      continue;
    }
    // Copied, not moved, because several options of a branch() may take the same traverser.
    for (const std::size_t i : *taken) routed[i].push_back(t);
  }
  for (std::size_t i = 0; i < options_.size(); ++i) {
    // A body that no traverser was routed to is not run at all, even if it could make a result out
    // of an empty batch.
    if (routed[i].empty()) continue;
    const ChildTraversal& body = options_[i].body;
    KW_ASSIGN_OR_RETURN(TraverserBatch got,
                        child_batch_results(ctx, body, std::move(routed[i]), body.child_index));
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  out.insert(out.end(), std::make_move_iterator(passed.begin()),
             std::make_move_iterator(passed.end()));
  return {};
}

// Lists the condition, then for each option its key traversal, if it has one, and its body;
// mutable_child_traversals keeps the same order. The pointers lead into options_, so a later
// add_option may leave them dangling.
std::vector<const ChildTraversal*> ChooseStep::child_traversals() const {
  std::vector<const ChildTraversal*> out{&condition_};
  for (const ChooseOption& o : options_) {
    if (o.key_traversal) out.push_back(&*o.key_traversal);
    out.push_back(&o.body);
  }
  return out;
}

std::vector<ChildTraversal*> ChooseStep::mutable_child_traversals() {
  std::vector<ChildTraversal*> out{&condition_};
  for (ChooseOption& o : options_) {
    if (o.key_traversal) out.push_back(&*o.key_traversal);
    out.push_back(&o.body);
  }
  return out;
}

// The condition and the key traversals end where they are; the bodies go
// on into the steps after this one.
PathRequirement ChooseStep::analyze_child_paths(PathAnalysisState& state) {
  // Read before any child is analysed, so that every body gets the same requirement whatever those
  // analyses do to state.
  const PathRequirement after = state.downstream;
  PathRequirement req = analyze_child_traversal(state, condition_, PathRequirement::none());
  for (ChooseOption& o : options_) {
    if (o.key_traversal) {
      req = union_path_requirements(
          std::move(req),
          analyze_child_traversal(state, *o.key_traversal, PathRequirement::none()));
    }
    req = union_path_requirements(std::move(req), analyze_child_traversal(state, o.body, after));
  }
  return req;
}

}  // namespace knotwarden::traversal::step
