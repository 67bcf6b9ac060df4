/*
 * Computes a number for each traverser from a compiled expression whose names are looked up at run
 * time. The constructor compiles the text, path analysis sets by_needs_path_, and map_next then
 * builds a StepMathScope that answers the binder's questions about the current value, modulators,
 * side effects, path labels and properties. The scope only borrows the traverser and the
 * modulators, so it lives inside one map_next call. map_one wraps map_next for callers that need a
 * result for every traverser.
 */
#include "knotwarden/traversal/step/map_steps/math_step.hpp"

#include <deque>
#include <utility>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/math_expr/math_errors.hpp"
#include "knotwarden/value/math_expr/math_eval.hpp"
#include "knotwarden/value/math_expr/parser.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace knotwarden::traversal::step {

using value::TraverserValue;

namespace {

// What the expression's variables read for one traverser.
class StepMathScope final : public value::MathScope {
 public:
  // Keeps references to t and bys, so both must outlive the scope, and t.value must stay in place
  // while variables are being bound: project() recognises the current value by its address.
  StepMathScope(TraversalContext& ctx, const Traverser& t, const ProjectionBys& bys,
                bool by_needs_path)
      : ctx_(ctx), g_(run_graph(ctx)), t_(t), bys_(bys), by_needs_path_(by_needs_path) {}

  const TraverserValue& current() const override { return t_.value; }
  std::size_t modulator_count() const override { return bys_.size(); }

  Result<std::optional<TraverserValue>> project(std::size_t index,
                                                const TraverserValue& v) override {
    // Needs at least one modulator, because the pointer is dereferenced without a test;
    // modulator_count() tells the caller whether there is one.
    const ByProjection& by = *bys_.cycled(index);
    // "_" is projected from the traverser itself, with its path and sack.
    if (&v == &t_.value) return project_by(ctx_, by, t_);
    // Any other value has no traverser of its own, so one is made around it, and by_needs_path_
    // says whether the projection will read a path.
    KW_ASSIGN_OR_RETURN(const Traverser one, projection_traverser(ctx_, v, by, by_needs_path_));
    return project_by(ctx_, by, one);
  }

  std::optional<TraverserValue> side_effect(std::string_view name) override {
    const SideEffectEntry* entry = ctx_.side_effect_table().find(name);
    if (entry == nullptr) return std::nullopt;
    Result<TraverserValue> v = side_effect_value_building_graph(*entry, g_);
    if (!v) return std::nullopt;
    return std::move(*v);
  }

  std::optional<TraverserValue> path_label(std::string_view name) override {
    // The walk goes from the newest entry back through previous, so the first match is the newest
    // position with that label. It ends when the arena no longer contains the reference, which
    // also covers an empty path.
    for (PathRef ref = t_.path; ctx_.path_arena.contains(ref);) {
      const value::PathEntry& e = ctx_.path_arena.entry(ref);
      if (e.labels) {
        for (const value::ShortString& l : *e.labels) {
          if (l.view() == name) return e.value;
        }
      }
      ref = e.previous;
    }
    return std::nullopt;
  }

  std::optional<value::Value> property_value(const TraverserValue& property) const override {
    // Tokens are tried first, and only a property that is not one is looked up among the stored
    // values.
    if (std::optional<value::Value> token = graph::token_value(g_, property)) return token;
    const value::Value* stored = graph::element_property(g_, property);
    if (stored == nullptr) return std::nullopt;
    return value::clone_plain_value(*stored);
  }

  const value::PropertyMap* element_properties(const TraverserValue& element) const override {
    // A vertex lends the map inside its graph record, while an edge needs a view filled in and
    // kept by this scope.
    if (const value::VertexRef* r = element.as_vertex()) {
      const graph::VertexRecord* rec = g_.vertex(graph::to_element_ref(*r));
      return rec != nullptr ? &rec->properties : nullptr;
    }
    if (const value::EdgeRef* r = element.as_edge()) {
      const graph::EdgeRecord* rec = g_.edge(graph::to_element_ref(*r));
      if (rec == nullptr) return nullptr;
      // The evaluation borrows what it finds for as long as this scope.
      graph::EdgeProperties& view = edge_views_.emplace_back();
      g_.edge_properties_into(*rec, view);
      return view.get();
    }
    return nullptr;
  }

 private:
  TraversalContext& ctx_;
  const graph::TraversalGraph& g_;
  // A deque because adding at its end leaves references to earlier views valid, which a growing
  // vector would not. It is mutable since element_properties() is const.
  mutable std::deque<graph::EdgeProperties> edge_views_;
  const Traverser& t_;
  const ProjectionBys& bys_;
  bool by_needs_path_;
};

}  // namespace

// expression_ is declared before program_ and so initialised first; compilation reads the member,
// not the parameter that was just moved from.
MathStep::MathStep(std::string expression)
    : expression_(std::move(expression)), program_(value::compile_math_expr(expression_)) {}

void MathStep::display(std::string& out) const {
  // Cut as every quoted text of a step: a hostile equation would make
  // every message and listing that names the step as long as itself.
  out += "math(";
  value::write_script_string(out, expression_);
  out += ')';
  bys_.display(out);
}

ModulatorAnswer MathStep::accept_by(ByProjection projection, std::string_view) {
  bys_.accept(std::move(projection));
  return kTaken;
}

// Before the run only a text that does not parse is reported; a refused by()
// waits for a traverser, except that it is reported ahead of a parse error
// wherever both are.
std::optional<Error> MathStep::validate() const {
  if (program_) return std::nullopt;
  if (std::optional<Error> refused = bys_.refusal("math")) return refused;
  return value::math_syntax_error(expression_, program_.error());
}

PathRequirement MathStep::path_requirement() const {
  if (!program_) return PathRequirement::none();
  std::vector<value::ShortString> labels;
  for (const value::ShortString& n : program_->names) {
    // "_" is the traverser's own value and needs no path: the names _, a and b ask for the labels
    // a and b.
    if (n.view() != "_") labels.push_back(n);
  }
  return PathRequirement::of_labels(std::move(labels));
}

PathRequirement MathStep::analyze_child_paths(PathAnalysisState& state) {
  by_needs_path_ = bys_.analyze_child_paths(state);
  return PathRequirement::none();
}

Result<std::optional<Traverser>> MathStep::map_next(TraversalContext& ctx, Traverser t) const {
  // A refused by() has to be tested here because validate() passes it over when the text compiled.
  // Once both checks are through, program_ holds a program and may be dereferenced.
  if (std::optional<Error> e = bys_.refusal("math")) return fail(std::move(*e));
  if (std::optional<Error> e = validate()) return fail(std::move(*e));
  StepMathScope scope(ctx, t, bys_, by_needs_path_);
  KW_ASSIGN_OR_RETURN(const std::optional<double> result,
                      value::bind_math_variables(expression_, *program_, scope));
  if (!result) return std::optional<Traverser>();
  // Both zeros compare equal to 0.0 and become +0, while NaN compares unequal and passes as it is.
  const double number = *result == 0.0 ? 0.0 : *result;  // -0 as +0
  t.value = TraverserValue::computed(value::Value::float64(number));
  return std::optional<Traverser>(std::move(t));
}

Result<Traverser> MathStep::map_one(TraversalContext& ctx, Traverser t) const {
  // An empty result means a drop in map_next, but a caller of map_one expects exactly one
  // traverser, so it becomes an error here.
  KW_ASSIGN_OR_RETURN(std::optional<Traverser> out, map_next(ctx, std::move(t)));
  if (!out) {
    return fail(error::make_error(error::TraverserError::QueryExecution{
        "math(\"" + expression_ + "\")", "math() dropped a traverser without a by() modulator"}));
  }
  return std::move(*out);
}

}  // namespace knotwarden::traversal::step
