#include "knotwarden/traversal/step/filter_steps/has_label_step.hpp"

#include "knotwarden/graph/element_accessors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/step/filter_steps/element_road.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/script_form.hpp"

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

// ---- HasPathStep --------------------------------------------------------------

void HasPathStep::display(std::string& out) const {
  out += positive_ ? "has(" : "has_not(";
  out += value::json_path_script_text(*path_);
  out += ')';
}

Result<bool> HasPathStep::test(TraversalContext& ctx, const Traverser& t) const {
  const TraverserValue& v = t.value;
  const auto segments = path_->segments();
  bool found = false;
  switch (v.kind()) {
    case TraverserKind::kComputed:
      found = value::value_at_json_path(*v.computed_value(), segments) != nullptr;
      break;
    case TraverserKind::kVertex: {
      const graph::VertexRecord* rec = live_vertex(ctx, *v.as_vertex());
      found = rec != nullptr && value::property_map_get(rec->properties, segments) != nullptr;
      break;
    }
    case TraverserKind::kEdge: {
      const graph::EdgeRecord* rec = live_edge(ctx, *v.as_edge());
      found = rec != nullptr && rec->properties &&
              value::property_map_get(*rec->properties, segments) != nullptr;
      break;
    }
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      // A stale owner or a removed property finds nothing here.
      const Result<const value::Value*> prop = referenced_property(ctx, v);
      found = prop && value::value_at_json_path(**prop, segments) != nullptr;
      break;
    }
    case TraverserKind::kRecord:
    case TraverserKind::kObject: {
      KW_ASSIGN_OR_RETURN(const std::optional<TraverserValue> hit,
                          graph::property_of_traverser_value(*ctx.graph, v, segments));
      if (hit) {
        // What is found must resolve: a stale element inside it is an error.
        KW_TRY(graph::resolve_plain_value(*ctx.graph, *hit));
        found = true;
      }
      break;
    }
    default:
      return fail(kind_cast_error({"vertex", "edge", "object"}, v));
  }
  return found == positive_;
}

}  // namespace knotwarden::traversal::step
