/*
 * Decides whether a traverser stays by running child traversals for it and turning their results
 * into a yes or no. Before a run, resolve_where_key() moves the labels at the two ends of a
 * where-traversal out of its steps into a scope, and the adopt methods carry that into a nested
 * not(), and() or or(). During a run, the steps that can hold a scope first raise a refusal kept
 * from that stage, then go through scoped_child_yields(), which picks the child's start and target
 * values by label before it calls the child runner. Display puts the labels back where they stood.
 */
#include "knotwarden/traversal/step/filter_steps/child_filter_steps.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/shared/select_by_key.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {
namespace {

// The value a scope label stands for, seen from the tested traverser: its
// own object map's or record's entry of that name, a side effect of the run,
// else the newest path position carrying the label.
Result<std::optional<value::TraverserValue>> select_label(TraversalContext& ctx,
                                                          const Traverser& t,
                                                          std::string_view label) {
  return select_by_key(ctx, t.path, t.value, label, Pop::kLast);
}

constexpr std::string_view kWhereLabelsError =
    "the start and the end step of a where()-traversal can have only one label";

// The single label of an as() entry; none for another entry or an as()
// without labels; the refusal for several labels.
struct EndLabel {
  std::optional<value::ShortString> label;
  bool refused = false;
};
// A null and an empty label list both count as unlabelled, so such an as() stays in the child as
// an ordinary step.
EndLabel as_step_label(const PipelineEntry& e) {
  const AsStep* as = e.as<AsStep>();
  if (as == nullptr) return {};
  const LabelList labels = as->path_labels();
  if (!labels || labels->empty()) return {};
  if (labels->size() > 1) return {std::nullopt, true};
  return {labels->front(), false};
}

// Rebuilds the script form after the labels were taken out of the steps: start label a over a
// child of out("knows") prints as __.as("a").out("knows").
void write_scoped_child(std::string& out, const ChildTraversal& child, const WhereScope* scope) {
  if (scope == nullptr || !scope->scoped()) {
    write_child_traversal(out, child.steps);
    return;
  }
  out += "__";
  if (scope->start) {
    out += ".as(";
    value::write_script_string(out, scope->start->view());
    out += ')';
  }
  write_child_steps(out, child.steps);
  if (scope->end) {
    out += ".as(";
    value::write_script_string(out, scope->end->view());
    out += ')';
  }
}

// An empty message means nothing was refused, and the caller goes on to run its children.
std::optional<Error> deferred(std::string_view message, std::string_view query) {
  if (message.empty()) return std::nullopt;
  return error::make_error(error::TraverserError(
      error::TraverserError::QueryExecution{std::string(query), std::string(message)}));
}

// The labels a scope reads of the path.
void add_scope_labels(std::vector<value::ShortString>& out, const WhereScope& scope) {
  if (scope.start) out.push_back(*scope.start);
  if (scope.end) out.push_back(*scope.end);
}

}  // namespace

// Reads both ends before it changes anything, so a refusal returns with the steps as they were.
// For as("a").out().as("b") the scope becomes a and b, and only out() is left in the steps.
WhereResolution resolve_where_key(Pipeline& steps) {
  WhereResolution out;
  const EndLabel first = steps.empty() ? EndLabel{} : as_step_label(steps.front());
  if (first.refused) return {{}, kWhereLabelsError};
  // For a lone as("a") the first label raises the need to 2, a size of 1 misses it, and a becomes
  // the start label of a child left empty.
  const std::size_t need = first.label ? 2 : 1;
  const EndLabel last = steps.size() < need ? EndLabel{} : as_step_label(steps.back());
  if (last.refused) return {{}, kWhereLabelsError};
  if (last.label) {
    out.scope.end = *last.label;
    steps.pop_back();
  }
  if (first.label) {
    out.scope.start = *first.label;
    steps.erase(steps.begin());
  } else if (!steps.empty()) {
    // An end label may already have been popped by now, so in not(...).as("b") the not() is still
    // the front step and gets resolved here.
    if (FilterStep* f = steps.front().as<FilterStep>()) {
      if (auto* scoped = dynamic_cast<ScopedChildStep*>(f)) {
        // A nested where(t) is the same class and passes the cast too; the name check leaves its
        // scope alone.
        if (steps.front().name() == ScopedChildStep::kNotEntryName) scoped->adopt_where_scope();
      } else if (auto* children = dynamic_cast<ChildrenStep*>(f)) {
        children->adopt_where_scope();
      }
    }
  }
  return out;
}

Result<bool> child_traversal_yields(TraversalContext& ctx, const ChildTraversal& child,
                                    const Traverser& t, std::string_view step_name) {
  // A child run once per unit of bulk costs one run per walker: a bulk that
  // bulking built up to a huge number would run without end.
  if (child.per_unit && t.bulk > ctx.options.bulk_max_expansion) {
    return fail(error::bulk_expansion_limit_error(ctx.options.bulk_max_expansion, t.bulk, step_name));
  }
  return child_has_result(ctx, child, t);
}

Result<bool> scoped_child_yields(TraversalContext& ctx, const WhereScope& scope,
                                 const ChildTraversal& child, const Traverser& t,
                                 std::string_view step_name) {
  if (!scope.scoped()) return child_traversal_yields(ctx, child, t, step_name);
  std::optional<Traverser> moved;
  if (scope.start) {
    // A label without a value answers false rather than an error, which not() then turns into a
    // keep.
    KW_ASSIGN_OR_RETURN(std::optional<value::TraverserValue> start,
                        select_label(ctx, t, scope.start->view()));
    if (!start) return false;
    // Only the value changes. Path, bulk and sack go along, so the child still sees the labels and
    // the walker count of the tested traverser.
    moved = Traverser{std::move(*start), t.path, t.bulk, t.sack};
  }
  // Binds to moved without a copy, so moved has to stay alive as long as from is used.
  const Traverser& from = moved ? *moved : t;
  if (!scope.end) return child_traversal_yields(ctx, child, from, step_name);
  // Looked up from t and not from the moved start: a map's own entries count as labels, and after
  // the move they would be those of another value.
  KW_ASSIGN_OR_RETURN(const std::optional<value::TraverserValue> end,
                      select_label(ctx, t, scope.end->view()));
  if (!end) return false;
  // This branch calls child_all_results() directly and so bypasses the bulk check in
  // child_traversal_yields(); the limit has to be applied again before the child runs.
  if (child.per_unit && from.bulk > ctx.options.bulk_max_expansion) {
    return fail(error::bulk_expansion_limit_error(ctx.options.bulk_max_expansion, from.bulk, step_name));
  }
  // The first result is not enough here: if the child gives 4 and then 2, a target of 2 is found
  // only at the second.
  KW_ASSIGN_OR_RETURN(const TraverserBatch results, child_all_results(ctx, child, from));
  for (const Traverser& r : results) {
    if (value::traverser_value_eq(r.value, *end)) return true;
  }
  return false;
}

// ---- filter -------------------------------------------------------------------

void FilterTraversalStep::display(std::string& out) const {
  out += "filter(";
  write_child_traversal(out, child_.steps);
  out += ')';
}

Result<bool> FilterTraversalStep::test(TraversalContext& ctx, const Traverser& t) const {
  return child_traversal_yields(ctx, child_, t, kEntryName);
}

// ---- not and where ----------------------------------------------------------------

void ScopedChildStep::display(std::string& out) const {
  out += kind_ == Kind::kNot ? "not(" : "where(";
  write_scoped_child(out, child_, &scope_);
  out += ')';
}

// Meant for one call per step: the labels leave the child's steps, so a second call would not find
// them again and would overwrite the scope.
void ScopedChildStep::adopt_where_scope() {
  WhereResolution r = resolve_where_key(child_.steps);
  if (!r.refusal.empty()) {
    deferred_error_ = r.refusal;
    return;
  }
  scope_ = std::move(r.scope);
}

// The refusal is raised by the first traverser that reaches the step, so an
// input that never arrives runs without it.
Result<bool> ScopedChildStep::test(TraversalContext& ctx, const Traverser& t) const {
  if (std::optional<Error> e = deferred(deferred_error_, kind_ == Kind::kNot ? "not" : "where")) {
    return fail(std::move(*e));
  }
  // A child's error returns from here, before the negation below can see it.
  KW_ASSIGN_OR_RETURN(const bool yields, scoped_child_yields(ctx, scope_, child_, t, entry_name()));
  return kind_ == Kind::kNot ? !yields : yields;
}

// Once taken out, the labels no longer stand in the child as as() entries, so the scope has to
// report them.
PathRequirement ScopedChildStep::path_requirement() const {
  std::vector<value::ShortString> labels;
  add_scope_labels(labels, scope_);
  return PathRequirement::of_labels(std::move(labels));
}

// Hands over the steps without the scope; a caller learns from where_has_keys() whether labels
// would be lost. The step is spent afterwards.
std::optional<Pipeline> ScopedChildStep::into_where_parts() && {
  if (kind_ != Kind::kWhere) return std::nullopt;
  return std::move(child_.steps);
}

// ---- and and or -----------------------------------------------------------------

void ChildrenStep::display(std::string& out) const {
  out += kind_ == Kind::kAnd ? "and(" : "or(";
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (i > 0) out += ", ";
    write_scoped_child(out, children_[i], i < scopes_.size() ? &scopes_[i] : nullptr);
  }
  out += ')';
}

void ChildrenStep::adopt_where_scope() {
  std::vector<WhereScope> scopes;
  scopes.reserve(children_.size());
  for (ChildTraversal& child : children_) {
    WhereResolution r = resolve_where_key(child.steps);
    // The loop goes on after a refusal, and the refused child still gets an empty scope, so that
    // scopes and children keep the same indexes.
    if (!r.refusal.empty()) deferred_error_ = r.refusal;
    scopes.push_back(std::move(r.scope));
  }
  scopes_ = std::move(scopes);
}

Result<bool> ChildrenStep::test(TraversalContext& ctx, const Traverser& t) const {
  if (std::optional<Error> e = deferred(deferred_error_, entry_name())) return fail(std::move(*e));
  // and() of nothing keeps everything; or() of nothing keeps nothing.
  const bool deciding = kind_ == Kind::kOr;
  for (std::size_t i = 0; i < children_.size(); ++i) {
    Result<bool> yields = i < scopes_.size()
                              ? scoped_child_yields(ctx, scopes_[i], children_[i], t, entry_name())
                              : child_traversal_yields(ctx, children_[i], t, entry_name());
    if (!yields.has_value()) return fail(std::move(yields).error());
    // For and() the deciding answer is false, for or() true. With and() over yes, no, yes the
    // second child ends the loop and the third never runs, so neither its side effects nor its
    // errors occur.
    if (*yields == deciding) return deciding;
  }
  return !deciding;
}

PathRequirement ChildrenStep::path_requirement() const {
  std::vector<value::ShortString> labels;
  for (const WhereScope& scope : scopes_) add_scope_labels(labels, scope);
  return PathRequirement::of_labels(std::move(labels));
}

std::vector<const ChildTraversal*> ChildrenStep::child_traversals() const {
  return child_pointers(children_);
}

std::vector<ChildTraversal*> ChildrenStep::mutable_child_traversals() {
  return child_pointers(children_);
}

}  // namespace knotwarden::traversal::step
