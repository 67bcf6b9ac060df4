// GraphPredicateContext: the PredicateContext of a traversal run, answering
// the predicate evaluation's questions from the graph the run holds and from
// the run's path arena.
//
// A small view of two pointers, made where a step tests a predicate and
// dropped when the test ends. The graph and the arena must outlive it; the
// run's lock keeps the graph unchanged meanwhile. Used on the run's thread.
#pragma once

#include "knotwarden/value/predicate/predicate_context.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal {

class TraversalContext;

class GraphPredicateContext final : public value::PredicateContext {
 public:
  // `arena` may be null: the run records no paths, and no label is found.
  GraphPredicateContext(const graph::TraversalGraph& graph, const value::PathArena* arena)
      : graph_(graph), arena_(arena) {}

  Result<std::string_view> vertex_id_text(value::VertexRef v) const override;
  Result<std::string_view> edge_id_text(value::EdgeRef e) const override;
  std::optional<std::string_view> vertex_label(value::VertexRef v) const override;
  std::optional<std::string_view> edge_label(value::EdgeRef e) const override;
  const value::Value* vertex_property(value::VertexRef v, std::string_view key) const override;
  const value::Value* edge_property(value::EdgeRef e, std::string_view key) const override;
  Result<std::optional<value::Value>> resolve_plain_value(
      const value::TraverserValue& v) const override;
  std::optional<value::TraverserValue> path_label_value(value::PathRef path,
                                                        std::string_view label) const override;

 private:
  const graph::TraversalGraph& graph_;
  const value::PathArena* arena_;
};

}  // namespace knotwarden::traversal
