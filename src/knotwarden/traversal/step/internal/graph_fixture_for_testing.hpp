// Helpers for the step tests: a run context over a graph (the built-in
// modern sample or a small one built in the test), traversers at elements
// named by id, and the ids, keys or values a batch holds, in order.
// Not used by the library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::step::testing {

inline std::string message(const Error& e) { return e->message(); }

class GraphFixture {
 public:
  explicit GraphFixture(graph::TraversalGraph g = graph::build_modern_graph())
      : graph_(std::move(g)) {
    ctx.attach_graph(graph_);
  }
  GraphFixture(const GraphFixture&) = delete;
  GraphFixture& operator=(const GraphFixture&) = delete;

  graph::TraversalGraph& graph() { return graph_; }

  value::VertexRef v(std::string_view id) const {
    return graph::to_vertex_ref(*graph_.vertex_by_id(id));
  }
  value::EdgeRef e(std::string_view id) const {
    return graph::to_edge_ref(*graph_.edge_by_id(id));
  }
  Traverser at_v(std::string_view id, std::uint64_t bulk = 1) const {
    return Traverser{value::TraverserValue::vertex(v(id)), kNoPath, bulk, kNoSack};
  }
  Traverser at_e(std::string_view id, std::uint64_t bulk = 1) const {
    return Traverser{value::TraverserValue::edge(e(id)), kNoPath, bulk, kNoSack};
  }
  static Traverser holding(value::TraverserValue tv, std::uint64_t bulk = 1) {
    return Traverser{std::move(tv), kNoPath, bulk, kNoSack};
  }
  // Every live vertex, in slot order.
  TraverserBatch all_vertices() const {
    TraverserBatch out;
    for (const graph::ElementRef r : graph_.vertices()) {
      out.push_back(holding(value::TraverserValue::vertex({r.slot, r.stamp})));
    }
    return out;
  }

  // One text per traverser: a vertex's or edge's id, else the plain value's
  // script form ("29", "\"lop\""); "<stale>" for a reference that is gone.
  std::string text(const value::TraverserValue& tv) const {
    if (const value::VertexRef* r = tv.as_vertex()) {
      const graph::VertexRecord* rec = graph_.vertex(graph::to_element_ref(*r));
      return rec != nullptr ? rec->id.str() : "<stale>";
    }
    if (const value::EdgeRef* r = tv.as_edge()) {
      const graph::EdgeRecord* rec = graph_.edge(graph::to_element_ref(*r));
      return rec != nullptr ? rec->id.str() : "<stale>";
    }
    Result<value::Value> plain = graph::resolve_plain_value(graph_, tv);
    if (!plain) return "<error: " + message(plain.error()) + ">";
    return value::value_script_text(*plain);
  }
  std::vector<std::string> texts(const TraverserBatch& batch) const {
    std::vector<std::string> out;
    for (const Traverser& t : batch) out.push_back(text(t.value));
    return out;
  }

  TraversalContext ctx;

 private:
  graph::TraversalGraph graph_;
};

}  // namespace knotwarden::traversal::step::testing
