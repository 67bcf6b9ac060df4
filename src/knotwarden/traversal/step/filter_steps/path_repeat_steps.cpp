/*
 * Answers simple_path() and cyclic_path() with one path test whose result is read either way
 * through keep_simple_. The modulators are gathered first by accept_by and accept_from_to, and
 * check_modulators reports what is wrong with them. For each traverser, test() turns them into
 * options, wraps the graph and the projections in two adapters that live for that call, and passes
 * all of it to is_simple_path.
 */
#include "knotwarden/traversal/step/filter_steps/path_repeat_steps.hpp"

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::TraverserValue;

// The simple-path test's view of the run's graph.
class RunGraphReader final : public value::PathGraphReader {
 public:
  explicit RunGraphReader(const graph::TraversalGraph& g) : g_(g) {}

  // The label is that of the vertex or edge owning the property, not the property's key. A failed
  // lookup or a missing edge becomes "no label", since this interface has no way to return an
  // error.
  std::optional<std::string_view> element_label(const TraverserValue& property) const override {
    if (const auto* p = property.as_vertex_property()) {
      Result<std::optional<std::string_view>> label = graph::vertex_first_label(g_, p->vertex);
      return label ? *label : std::nullopt;
    }
    if (const auto* p = property.as_edge_property()) {
      const graph::EdgeRecord* rec = g_.edge(graph::to_element_ref(p->edge));
      if (rec == nullptr) return std::nullopt;
      return g_.edge_label_text(rec->label);
    }
    return std::nullopt;
  }
  const value::Value* element_property(const TraverserValue& property) const override {
    return graph::element_property(g_, property);
  }

 private:
  const graph::TraversalGraph& g_;
};

// Position i takes the step's by() number i mod n.
class ByProjector final : public value::PathObjectProjector {
 public:
  ByProjector(TraversalContext& ctx, const ProjectionBys& bys) : ctx_(ctx), bys_(bys) {}
  std::size_t modulator_count() const override { return bys_.size(); }
  // The index goes into the list unchecked, so it must already be below modulator_count(): with
  // two by() modulators, positions 0, 1, 2 use 0, 1, 0.
  Result<std::optional<TraverserValue>> project(std::size_t index, const TraverserValue& v) override {
    return project_selected(ctx_, value::clone_traverser_value(v), &bys_.list()[index], false);
  }

 private:
  TraversalContext& ctx_;
  const ProjectionBys& bys_;
};

}  // namespace

void PathRepeatStep::display(std::string& out) const {
  out += name();
  out += "()";
  window_.display(out);
  bys_.display(out);
}

// Each projection is taken, whatever it is; a refusal surfaces later through check_modulators.
ModulatorAnswer PathRepeatStep::accept_by(ByProjection projection, std::string_view) {
  bys_.accept(std::move(projection));
  return kTaken;
}

ModulatorAnswer PathRepeatStep::accept_from_to(FromToPayload payload, StepId modulator) {
  window_.accept(std::move(payload), modulator);
  return kTaken;
}

std::optional<Error> PathRepeatStep::check_modulators() const {
  // When both a by() and the window are at fault, the by() error is the one reported.
  if (std::optional<Error> e = bys_.refusal(name())) return e;
  return window_.error(name());
}

Result<bool> PathRepeatStep::test(TraversalContext& ctx, const Traverser& t) const {
  value::SimplePathOptions options;
  // Declared outside the if because options keeps its address until is_simple_path returns.
  ByProjector projector(ctx, bys_);
  if (!bys_.empty() || !window_.empty()) {
    if (std::optional<Error> e = check_modulators()) return fail(std::move(*e));
    options.from = window_.from_view();
    options.to = window_.to_view();
    // With only from() or to() given, the projector stays unset and no projection runs.
    if (!bys_.empty()) options.projector = &projector;
  }
  const RunGraphReader reader(run_graph(ctx));
  KW_ASSIGN_OR_RETURN(const value::SimplePathAnswer answer,
                      value::is_simple_path(ctx.path_arena, t.path, reader, ctx.path_scratch, options));
  switch (answer) {
    case value::SimplePathAnswer::Simple:
      return keep_simple_;
    case value::SimplePathAnswer::NotSimple:
      return !keep_simple_;
    // Undecided bypasses keep_simple_, so cyclic_path() is not the exact opposite of
    // simple_path(): such a traverser is dropped by both.
    case value::SimplePathAnswer::Undecided:
      return false;
  }
  return false;
}

}  // namespace knotwarden::traversal::step
