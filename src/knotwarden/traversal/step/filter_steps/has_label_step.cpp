#include "knotwarden/traversal/step/filter_steps/has_label_step.hpp"

#include <optional>
#include <utility>

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/predicate/traverser_predicate.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/compressed.hpp"

namespace knotwarden::traversal::step {

using value::TraverserKind;
using value::TraverserValue;

// ---- HasLabelStep -------------------------------------------------------------

void HasLabelStep::display(std::string& out) const {
  out += "has_label(";
  if (labels_) out += value::render_str_list(*labels_, labels_->size());
  out += ')';
}

bool HasLabelStep::matches(std::string_view label) const {
  if (!labels_) return true;
  for (const value::ShortString& l : *labels_) {
    if (l.view() == label) return true;
  }
  return false;
}

Result<bool> HasLabelStep::test(TraversalContext& ctx, const Traverser& t) const {
  const TraverserValue& v = t.value;
  switch (v.kind()) {
    case TraverserKind::kVertex: {
      // A stale vertex has no labels: dropped, not reported.
      const graph::VertexRecord* rec = live_vertex(ctx, *v.as_vertex());
      if (rec == nullptr) return false;
      for (const value::ShortString& l : rec->labels) {
        if (matches(l.view())) return true;
      }
      return false;
    }
    case TraverserKind::kEdge: {
      const graph::EdgeRecord* rec = live_edge(ctx, *v.as_edge());
      if (rec == nullptr) return false;
      const auto label = ctx.graph->edge_label_text(rec->label);
      return label && matches(*label);
    }
    case TraverserKind::kVertexProperty: {
      const value::VertexPropertyValue& p = *v.as_vertex_property();
      if (p.is_token()) break;
      return matches(p.key.view());
    }
    case TraverserKind::kPathProperty:
      return matches(v.as_path_property()->key.view());
    default:
      break;
  }
  return fail(kind_cast_error({"vertex", "edge", "vertex property"}, v));
}

Result<bool> HasLabelStep::test_vertex_record(const graph::VertexRecord& rec) const {
  for (const value::ShortString& l : rec.labels) {
    if (matches(l.view())) return true;
  }
  return false;
}

// ---- HasPathStep --------------------------------------------------------------

void HasPathStep::display(std::string& out) const {
  out += positive_ ? "has(" : "has_not(";
  out += value::json_path_script_text(*path_);
  out += ')';
}

namespace {

// Runs `test` on what the path reads on the traverser's value: false when it
// reads nothing (a stale element, a missing property or field, an index out
// of range). On a vertex or an edge the first segment names the property;
// on a property its value is where the path starts; in a record or object
// the member found is resolved to a plain value first.
template <class Test>
Result<bool> test_at_path(TraversalContext& ctx, const TraverserValue& v, const value::JsonPath& path,
                          const Test& test) {
  const auto segments = path.segments();
  const auto found = [&](const value::Value* at) { return at != nullptr && test(*at); };
  switch (v.kind()) {
    case TraverserKind::kComputed:
      return found(value::value_at_json_path(*v.computed_value(), segments));
    case TraverserKind::kVertex: {
      const graph::VertexRecord* rec = live_vertex(ctx, *v.as_vertex());
      return rec != nullptr && found(value::property_map_get(rec->properties, segments));
    }
    case TraverserKind::kEdge: {
      const graph::EdgeRecord* rec = live_edge(ctx, *v.as_edge());
      if (rec == nullptr) return false;
      const graph::EdgeProperties props = ctx.graph->edge_properties(*rec);
      return found(value::property_map_get(*props, segments));
    }
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      // A stale owner or a removed property finds nothing here.
      const Result<const value::Value*> prop = referenced_property(ctx, v);
      return prop && found(value::value_at_json_path(**prop, segments));
    }
    case TraverserKind::kRecord:
    case TraverserKind::kObject: {
      KW_ASSIGN_OR_RETURN(const std::optional<TraverserValue> hit,
                          graph::property_of_traverser_value(*ctx.graph, v, segments));
      if (!hit) return false;
      // What is found must resolve: a stale element inside it is an error.
      KW_ASSIGN_OR_RETURN(const value::Value plain, graph::resolve_plain_value(*ctx.graph, *hit));
      return test(plain);
    }
    default:
      return fail(kind_cast_error({"vertex", "edge", "object"}, v));
  }
}

}  // namespace

Result<bool> HasPathStep::test(TraversalContext& ctx, const Traverser& t) const {
  // A value found counts whatever it is, null included.
  KW_ASSIGN_OR_RETURN(const bool found, test_at_path(ctx, t.value, *path_, [](const value::Value&) { return true; }));
  return found == positive_;
}

// ---- HasPathValueStep, HasPathPStep -------------------------------------------

void HasPathValueStep::display(std::string& out) const {
  out += "has(";
  out += value::json_path_script_text(*path_);
  out += ", ";
  value::write_value_json(out, expected_);
  out += ')';
}

Result<bool> HasPathValueStep::test(TraversalContext& ctx, const Traverser& t) const {
  // No conversion: an integer never equals a float.
  return test_at_path(ctx, t.value, *path_,
                      [this](const value::Value& at) { return value::value_eq(at, expected_); });
}

void HasPathPStep::display(std::string& out) const {
  out += "has(";
  out += value::json_path_script_text(*path_);
  out += ", ";
  value::write_predicate(out, predicate_);
  out += ')';
}

Result<bool> HasPathPStep::test(TraversalContext& ctx, const Traverser& t) const {
  const GraphPredicateContext pctx = predicate_context(ctx);
  // The value read is tested as a plain copy, so that compressed text
  // reaches the predicate as its text. A failing predicate fails the step.
  std::optional<Error> failed;
  KW_ASSIGN_OR_RETURN(const bool kept, test_at_path(ctx, t.value, *path_, [&](const value::Value& at) {
    Result<bool> r = value::test_predicate(predicate_, pctx, TraverserValue::computed(value::clone_plain_value(at)),
                                           t.path, /*path_labels=*/true);
    if (!r.has_value()) {
      failed = std::move(r.error());
      return false;
    }
    return *r;
  }));
  if (failed) return fail(std::move(*failed));
  return kept;
}

PathRequirement HasPathPStep::path_requirement() const { return mark_path_labels(predicate_); }

std::unique_ptr<FilterStep> HasPathPStep::clone() const {
  return std::make_unique<HasPathPStep>(path_, value::clone_predicate(predicate_));
}

}  // namespace knotwarden::traversal::step
