/*
 * Infers one schema from the graph elements a batch refers to. Each value is traced to a vertex
 * or, failing that, to an edge; the stored record is looked up and its labels and properties are
 * shown to the inference, which is finished once after the loop. Only references travel in the
 * traversers, so the records are read from the run's graph.
 */
#include "knotwarden/traversal/step/barrier_steps/infer_schema_step.hpp"

#include <optional>
#include <span>
#include <utility>

#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/schema/schema_inference.hpp"
#include "knotwarden/graph/schema/schema_value.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

namespace {

using value::TraverserValue;

// The vertex a value stands for, when it stands for one.
std::optional<value::VertexRef> vertex_of(const TraverserValue& v) {
  if (const value::VertexRef* r = v.as_vertex()) return *r;
  if (const auto* p = v.as_vertex_property()) return p->vertex;
  // A computed value without an origin stands for no vertex.
  if (const auto* c = v.as_computed(); c != nullptr && c->has_origin()) return c->origin;
  return std::nullopt;
}

std::optional<value::EdgeRef> edge_ref_of(const TraverserValue& v) {
  if (const value::EdgeRef* r = v.as_edge()) return *r;
  if (const auto* p = v.as_edge_property()) return p->edge;
  return std::nullopt;
}

}  // namespace

Result<TraverserBatch> InferSchemaStep::process(TraversalContext& ctx, TraverserBatch input) const {
  // Only an empty batch emits nothing: a batch of plain numbers still produces a schema, one with
  // no observations behind it. That is why the step does not claim yields_one().
  if (input.empty()) return TraverserBatch();
  const graph::TraversalGraph& g = run_graph(ctx);
  graph::schema::SchemaInference inference;
  const std::span<const value::ShortString> none;
  for (const Traverser& t : input) {
    KW_TRY(ctx.tick());
    if (const std::optional<value::VertexRef> r = vertex_of(t.value)) {
      // The reference may outlive its element; a missing record is skipped without an error.
      if (const graph::VertexRecord* rec = g.vertex(graph::to_element_ref(*r))) {
        inference.observe_vertex(rec->labels, rec->properties);
      }
    } else if (const std::optional<value::EdgeRef> r = edge_ref_of(t.value)) {
      const graph::ElementRef ref = graph::to_element_ref(*r);
      const graph::EdgeRecord* rec = g.edge(ref);
      if (rec == nullptr) continue;
      // Endpoints are looked up for their labels. If one is missing, the edge is still observed,
      // with an empty label list on that side.
      const graph::VertexRecord* out = g.vertex(g.edge_source(ref));
      const graph::VertexRecord* in = g.vertex(g.edge_target(ref));
      // Held in a local so that it lives through the call that reads it.
      const graph::EdgeProperties props = g.edge_properties(*rec);
      inference.observe_edge(g.edge_label_list(*rec),
                             out != nullptr ? std::span<const value::ShortString>(out->labels) : none,
                             in != nullptr ? std::span<const value::ShortString>(in->labels) : none,
                             props.get());
    }
  }
  TraverserBatch out;
  out.push_back(Traverser{
      TraverserValue::schema(std::make_unique<graph::schema::SchemaValue>(std::move(inference).finish())),
      kNoPath, 1, ctx.initial_sack});
  return out;
}

}  // namespace knotwarden::traversal::step
