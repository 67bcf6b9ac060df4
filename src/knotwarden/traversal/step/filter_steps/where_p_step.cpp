/*
 * Compares a start object with labelled objects or side effects and keeps the traverser when the
 * comparison holds. The start is the traverser's value, or the object selected by the key. For
 * each test a short-lived context wraps the run, so that the shared where() evaluator can look up
 * side effects and apply the by() projections without knowing the step. Whether a by() reads paths
 * is recorded during path analysis, which therefore has to come before the first test.
 */
#include "knotwarden/traversal/step/filter_steps/where_p_step.hpp"

#include <utility>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/step/shared/select_by_key.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/predicate/where_predicate.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;

// One side effect of the run as the where() test reads it.
class EntryView final : public value::SideEffectView {
 public:
  explicit EntryView(const SideEffectEntry& entry) : entry_(entry) {}

  const value::Value* single_plain_value() const override {
    if (const auto* single = std::get_if<SingleValueEffect>(&entry_.repr())) {
      return single->value.computed_value();
    }
    if (const auto* reduced = std::get_if<ReducedValueEffect>(&entry_.repr())) {
      // current is offered only when nothing is pending; otherwise the null sends no plain value
      // back, and as_traverser_value() remains as the way to read the entry.
      return reduced->pending.empty() ? &reduced->current : nullptr;
    }
    return nullptr;
  }

  Result<TraverserValue> as_traverser_value() const override { return side_effect_value(entry_); }

  // Lists give their values in order, sets their members, a subgraph its
  // edges, a plain list its elements; anything else is one item.
  Result<bool> any_item(const ItemVisitor& visit) const override {
    // Stops at the first item the visitor accepts; an error from the visitor ends the walk too.
    const auto each = [&](const auto& items) -> Result<bool> {
      for (const TraverserValue& v : items) {
        KW_ASSIGN_OR_RETURN(const bool hit, visit(v));
        if (hit) return true;
      }
      return false;
    };
    if (const auto* list = std::get_if<ValueListEffect>(&entry_.repr())) return each(list->values);
    if (const auto* set = std::get_if<ValueSetEffect>(&entry_.repr())) {
      for (std::size_t i = 0; i < set->members.size(); ++i) {
        KW_ASSIGN_OR_RETURN(const bool hit, visit(set->members[i]));
        if (hit) return true;
      }
      return false;
    }
    if (const auto* sub = std::get_if<SubgraphEffect>(&entry_.repr())) {
      for (const value::EdgeRef e : sub->edges) {
        KW_ASSIGN_OR_RETURN(const bool hit, visit(TraverserValue::edge(e)));
        if (hit) return true;
      }
      return false;
    }
    KW_ASSIGN_OR_RETURN(const TraverserValue whole, side_effect_value(entry_));
    // Only a reduced value is opened into its elements here. A single value is visited whole, even
    // when it is a list.
    if (std::get_if<ReducedValueEffect>(&entry_.repr()) != nullptr) {
      if (const value::TraverserValueList* items = whole.as_array()) return each(*items);
    }
    return visit(whole);
  }

 private:
  // Borrowed, so the entry must outlive the view.
  const SideEffectEntry& entry_;
};

// The run as one where() test sees it: its graph, side effects and the
// step's by()s. Lives for one traverser's test.
class StepWhereContext final : public value::WhereContext {
 public:
  StepWhereContext(TraversalContext& ctx, const ProjectionBys& bys, bool by_reads_path)
      : ctx_(ctx), pctx_(step::predicate_context(ctx)), bys_(bys), by_reads_path_(by_reads_path) {}

  const value::PredicateContext& predicate_context() const override { return pctx_; }

  // The view stays valid until the next lookup; the test reads one side
  // effect at a time.
  const value::SideEffectView* side_effect(std::string_view name) const override {
    const SideEffectEntry* entry = ctx_.side_effect_table().find(name);
    // Null says that the run has no side effect of this name; the view from an earlier lookup is
    // left as it was.
    if (entry == nullptr) return nullptr;
    view_.emplace(*entry);
    return &*view_;
  }

  std::size_t by_count() const override { return bys_.size(); }

  Result<std::optional<TraverserValue>> project_by(std::size_t index,
                                                   const TraverserValue& v) const override {
    // The index is used as given: the caller keeps it below by_count() and does the cycling.
    const ByProjection& by = bys_.list()[index];
    KW_ASSIGN_OR_RETURN(const Traverser one, projection_traverser(ctx_, v, by, by_reads_path_));
    // The qualifier is needed because this method hides the free function of the same name.
    return step::project_by(ctx_, by, one);
  }

 private:
  TraversalContext& ctx_;
  GraphPredicateContext pctx_;
  const ProjectionBys& bys_;
  bool by_reads_path_;
  // Storage for the view that side_effect() returns by pointer; mutable because that method is
  // const.
  mutable std::optional<EntryView> view_;
};

}  // namespace

void WherePStep::display(std::string& out) const {
  out += "where(";
  if (key_) {
    value::write_script_string(out, key_->view());
    out += ", ";
  }
  value::write_predicate(out, predicate_);
  out += ')';
  bys_.display(out);
}

ModulatorAnswer WherePStep::accept_by(ByProjection projection, std::string_view) {
  // Taken in all cases, since a by() that cannot be used is reported by test() and not while the
  // step is built.
  bys_.accept(std::move(projection));
  return kTaken;
}

PathRequirement WherePStep::path_requirement() const {
  PathRequirement req = mark_path_labels(predicate_);
  // The key is read from the path just like the predicate's labels, so leaving it out could lose
  // the object that test() selects.
  if (key_) req = union_path_requirements(std::move(req), single_label_requirement(*key_));
  return req;
}

PathRequirement WherePStep::analyze_child_paths(PathAnalysisState& state) {
  // Kept for test(), which passes it on to each projection; it stays false until this analysis has
  // run.
  by_reads_path_ = bys_.analyze_child_paths(state);
  return PathRequirement::none();
}

Result<bool> WherePStep::test(TraversalContext& ctx, const Traverser& t) const {
  // Checked before the key, so an unusable by() fails the traverser even when its key would select
  // nothing.
  if (std::optional<Error> e = bys_.refusal("where")) return fail(std::move(*e));
  std::optional<TraverserValue> start;
  if (key_) {
    KW_ASSIGN_OR_RETURN(start, select_by_key(ctx, t.path, t.value, key_->view(), Pop::kLast));
    // A key that selects nothing drops the traverser without an error.
    if (!start) return false;
  }
  // Holds references to the run and to this step's by()s, so it must not outlive this call.
  const StepWhereContext where(ctx, bys_, by_reads_path_);
  KW_ASSIGN_OR_RETURN(
      const value::PredicateVerdict verdict,
      value::test_where_predicate(predicate_, where, start ? *start : t.value, t.path));
  // Any verdict other than kTrue drops the traverser.
  return verdict == value::PredicateVerdict::kTrue;
}

}  // namespace knotwarden::traversal::step
