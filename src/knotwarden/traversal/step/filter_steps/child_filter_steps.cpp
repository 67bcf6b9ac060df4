#include "knotwarden/traversal/step/filter_steps/child_filter_steps.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/script_form.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {
namespace {

// The value a scope label stands for, seen from the tested traverser: its
// own object map's or record's entry of that name, else the newest path
// position carrying the label.
std::optional<value::TraverserValue> select_label(const TraversalContext& ctx, const Traverser& t,
                                                  std::string_view label) {
  if (const value::TraverserValueMap* m = t.value.as_object()) {
    if (const value::TraverserValue* v =
            m->get(value::TraverserValue::computed(value::string_value_from_text(label)))) {
      return *v;
    }
  }
  if (const value::Record* r = t.value.as_record()) {
    const std::size_t n = std::min(r->keys ? r->keys->size() : 0, r->values.size());
    for (std::size_t i = 0; i < n; ++i) {
      if ((*r->keys)[i].view() == label) return r->values[i];
    }
  }
  return value::path_arena_lookup(ctx.path_arena, t.path, label);
}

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
  for (const PipelineEntry& e : child.steps) {
    if (e.is_modulator()) continue;
    out += '.';
    out += step_entry_name(e);
  }
  if (scope->end) {
    out += ".as(";
    value::write_script_string(out, scope->end->view());
    out += ')';
  }
}

std::optional<Error> deferred(std::string_view message, std::string_view query) {
  if (message.empty()) return std::nullopt;
  return error::make_error(error::TraverserError(
      error::TraverserError::QueryExecution{std::string(query), std::string(message)}));
}

}  // namespace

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
    std::optional<value::TraverserValue> start = select_label(ctx, t, scope.start->view());
    if (!start) return false;
    moved = Traverser{std::move(*start), t.path, t.bulk, t.sack};
  }
  const Traverser& from = moved ? *moved : t;
  if (!scope.end) return child_traversal_yields(ctx, child, from, step_name);
  const std::optional<value::TraverserValue> end = select_label(ctx, t, scope.end->view());
  if (!end) return false;
  if (child.per_unit && from.bulk > ctx.options.bulk_max_expansion) {
    return fail(error::bulk_expansion_limit_error(ctx.options.bulk_max_expansion, from.bulk, step_name));
  }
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

std::optional<Error> ScopedChildStep::check_modulators() const {
  return deferred(deferred_error_, kind_ == Kind::kNot ? "not" : "where");
}

Result<bool> ScopedChildStep::test(TraversalContext& ctx, const Traverser& t) const {
  if (std::optional<Error> e = check_modulators()) return fail(std::move(*e));
  KW_ASSIGN_OR_RETURN(const bool yields, scoped_child_yields(ctx, scope_, child_, t, entry_name()));
  return kind_ == Kind::kNot ? !yields : yields;
}

PathRequirement ScopedChildStep::path_requirement() const {
  if (kind_ != Kind::kWhere || !scope_.scoped()) return PathRequirement::none();
  std::vector<value::ShortString> labels;
  if (scope_.start) labels.push_back(*scope_.start);
  if (scope_.end) labels.push_back(*scope_.end);
  return PathRequirement::of_labels(std::move(labels));
}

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

std::optional<Error> ChildrenStep::check_modulators() const {
  return deferred(deferred_error_, entry_name());
}

Result<bool> ChildrenStep::test(TraversalContext& ctx, const Traverser& t) const {
  if (std::optional<Error> e = check_modulators()) return fail(std::move(*e));
  // and() of nothing keeps everything; or() of nothing keeps nothing.
  const bool deciding = kind_ == Kind::kOr;
  for (std::size_t i = 0; i < children_.size(); ++i) {
    Result<bool> yields = i < scopes_.size()
                              ? scoped_child_yields(ctx, scopes_[i], children_[i], t, entry_name())
                              : child_traversal_yields(ctx, children_[i], t, entry_name());
    if (!yields.has_value()) return fail(std::move(yields).error());
    if (*yields == deciding) return deciding;
  }
  return !deciding;
}

std::vector<const ChildTraversal*> ChildrenStep::child_traversals() const {
  std::vector<const ChildTraversal*> out;
  for (const ChildTraversal& c : children_) out.push_back(&c);
  return out;
}

std::vector<ChildTraversal*> ChildrenStep::mutable_child_traversals() {
  std::vector<ChildTraversal*> out;
  for (ChildTraversal& c : children_) out.push_back(&c);
  return out;
}

}  // namespace knotwarden::traversal::step
