/*
 * Default answers of a filter: keep_count() turns the yes or no of test() into a bulk, and the
 * record and property tests reject until a subclass overrides them.
 */
#include "knotwarden/traversal/step/filter_step.hpp"

namespace knotwarden::traversal::step {

Result<std::uint64_t> FilterStep::keep_count(TraversalContext& ctx, const Traverser& t) const {
  KW_ASSIGN_OR_RETURN(const bool pass, test(ctx, t));
  return pass ? t.bulk : std::uint64_t{0};
}

Result<bool> FilterStep::test_vertex_record(const graph::VertexRecord&) const { return false; }
Result<bool> FilterStep::test_property_value(const value::Value*) const { return false; }

Result<bool> FilterStep::test_edge_record(const graph::TraversalGraph&, const graph::EdgeRecord&) const { return false; }

}  // namespace knotwarden::traversal::step
