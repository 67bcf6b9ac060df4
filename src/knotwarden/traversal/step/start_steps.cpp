/*
 * Renders start steps as script text and makes the traversers of inject(). The text of a start is
 * written from its StartState alone, so conditions and counts folded into that state show up as
 * the calls they stand for. inject() works from its own value list instead, and needs the run's
 * graph only for vertex and edge records.
 */
#include "knotwarden/traversal/step/start_steps.hpp"

#include <algorithm>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

void write_list(std::string& out, const std::vector<value::ShortString>& items) {
  out += value::render_str_list(items, items.size());
}

}  // namespace

void write_start_step(std::string& out, std::string_view name, const StartState& state) {
  out += name;
  out += '(';
  if (state.ids && state.labels) {
    out += "ids: [";
    write_list(out, *state.ids);
    out += "], labels: [";
    write_list(out, *state.labels);
    out += ']';
  } else if (state.ids) {
    // An empty id list is a different state from no list: it prints as v([]), while a start with
    // neither ids nor labels prints as v().
    if (state.ids->empty()) {
      out += "[]";
    } else {
      write_list(out, *state.ids);
    }
  } else if (state.labels) {
    out += "labels: [";
    write_list(out, *state.labels);
    out += ']';
  }
  out += ')';
  for (const PropertyFilter& f : state.property_filters) {
    out += ".has(";
    value::write_script_string(out, f.key.view());
    out += ", ";
    value::write_value_json(out, f.value);
    out += ')';
  }
  // If both flags are set, count_only wins and the grouping is not shown.
  if (state.count_only) {
    out += ".count()";
  } else if (state.group_count_by_label) {
    out += ".group_count().by(T.label)";
  }
}

// The argument is moved in as it is, so nullopt and an empty list stay distinct in the state.
std::unique_ptr<GraphStartStep> GraphStartStep::edges(
    std::optional<std::vector<value::ShortString>> ids) {
  StartState s;
  s.ids = std::move(ids);
  return std::make_unique<GraphStartStep>(StartKind::kEdges, std::move(s));
}

std::unique_ptr<GraphStartStep> GraphStartStep::vertices(
    std::optional<std::vector<value::ShortString>> ids) {
  StartState s;
  s.ids = std::move(ids);
  return std::make_unique<GraphStartStep>(StartKind::kVertices, std::move(s));
}

void InjectValuesStep::display(std::string& out) const {
  out += "inject(";
  const std::size_t shown = std::min(values_.size(), value::kScriptCollectionItems);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    value::write_value_json(out, values_[i]);
  }
  // The suffix is given the total number of values, not the number left out.
  if (values_.size() > value::kScriptCollectionItems) {
    out += ", ";
    out += value::kEllipsis;
    value::fmt_count_suffix(out, values_.size(), "items");
  }
  out += ')';
}

std::unique_ptr<InjectStep> InjectValuesStep::clone() const {
  std::vector<value::Value> copy;
  copy.reserve(values_.size());
  for (const value::Value& v : values_) copy.push_back(value::clone_value(v));
  return std::make_unique<InjectValuesStep>(std::move(copy));
}

// Keeps the order of the values and does not merge duplicates: 5, 5 and a vertex record whose id
// the graph lacks give two traversers, each of bulk 1. A value that can't be converted fails the
// whole call, whereas a record that can't be resolved is only skipped.
Result<TraverserBatch> InjectValuesStep::produce(TraversalContext& ctx) const {
  TraverserBatch out;
  out.reserve(values_.size());
  for (const value::Value& v : values_) {
    value::TraverserValue tv;
    if (v.is_vertex() || v.is_edge()) {
      // A detached record stands for the live element with its id.
      const value::Value* id = v.as_property_map()->find("id");
      const std::optional<std::string_view> text =
          id != nullptr ? value::value_as_str(*id) : std::nullopt;
      // A record without an id, with an id that isn't text, or met in a run without a graph yields
      // no traverser and no error.
      if (!text || ctx.graph == nullptr) continue;
      if (v.is_vertex()) {
        // This check must come before the lookup below, whose result is dereferenced without a
        // test of its own.
        if (ctx.graph->live_vertex_by_id(*text) == nullptr) continue;
        const graph::ElementRef r = *ctx.graph->vertex_by_id(*text);
        // Only the slot and stamp go into the traverser; properties written in the record are not
        // carried over.
        tv = value::TraverserValue::vertex({r.slot, r.stamp});
      } else {
        if (ctx.graph->live_edge_by_id(*text) == nullptr) continue;
        const graph::ElementRef r = *ctx.graph->edge_by_id(*text);
        tv = value::TraverserValue::edge({r.slot, r.stamp});
      }
    } else {
      // Maps and lists become traverser maps and arrays, as constant()
      // makes them, so that later steps read them alike.
      KW_ASSIGN_OR_RETURN(tv, value::traverser_value_from_value_ref(v));
    }
    out.push_back(Traverser{std::move(tv), kNoPath, 1, ctx.initial_sack});
  }
  return out;
}

}  // namespace knotwarden::traversal::step
