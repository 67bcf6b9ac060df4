// What the writing steps share: the traverser a creating step answers, the
// stand-in a child runs on when the step starts the run, a label read from a
// child traversal, the vertex an add_e end names, and vertex creation.
#pragma once

#include <string>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/element_records.hpp"
#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/creating_steps.hpp"
#include "knotwarden/traversal/traverser.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal::step {

// The given traverser's bulk, path and sack around `v`; with none given,
// bulk 1, no path and the run's initial sack.
Traverser created_traverser(const TraversalContext& ctx, const TraverserBatch& given,
                            value::TraverserValue v);
// A computed null of bulk 1 with the initial sack: what a child runs on when
// the step has no incoming traverser.
Traverser placeholder_traverser(const TraversalContext& ctx);
// The first result of `child`, which must resolve to a string.
Result<value::ShortString> label_from_child(TraversalContext& ctx, const ChildTraversal& child,
                                            const Traverser& t);
void insert_spec_property(value::PropertyMap& props, value::ShortString key, value::Value v);
Result<TraverserBatch> create_vertex(TraversalContext& ctx, const TraverserBatch& given,
                                     const CreatedElementSpec& spec, graph::LabelList labels);
// The vertex a value names for an add_e end: a vertex, or an id (a string,
// or an integer by its decimal text) that a computed value or a property
// standing for a value resolves to.
// How a refused input is named: a computed value by its value type, anything
// else by its kind ("vertexProperty", "edge", ...).
std::string value_kind_text(const value::TraverserValue& v);
Result<graph::ElementRef> resolve_edge_endpoint(const graph::TraversalGraph& g,
                                                value::TraverserValue v);

}  // namespace knotwarden::traversal::step
