#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/testing/step_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace knotwarden::error {
namespace {

// Assignments replace the held record whole, between the same and between
// different kinds, nested chains included, and a record assigned to itself
// stays as it was.
TEST(ErrorRecordAssignment, ReplacesTheHeldRecord) {
  const TraverserError chained =
      *step_failed_error(box_graph_error(GraphError::VertexNotFound{"7"}), "v", 0, std::nullopt,
                         testdata::frame({"v()"}, 0));
  const TraverserError timeout(TraverserError::Timeout{1, 2});
  const std::string chained_text = root_cause(chained).message();

  TraverserError to(timeout);
  to = chained;  // another kind
  EXPECT_EQ(to.kind(), TraverserErrorKind::kStepFailed);
  EXPECT_EQ(root_cause(to).message(), chained_text);
  to = chained;  // the same kind
  EXPECT_EQ(root_cause(to).message(), chained_text);
  TraverserError& same = to;
  to = same;
  EXPECT_EQ(root_cause(to).message(), chained_text);
  to = std::move(same);
  EXPECT_EQ(root_cause(to).message(), chained_text);
  TraverserError moved_from(chained);
  to = TraverserError(timeout);
  EXPECT_EQ(to.message(), timeout.message());
  to = std::move(moved_from);
  EXPECT_EQ(root_cause(to).message(), chained_text);

  GraphError g(GraphError::VertexNotFound{"1"});
  g = GraphError(GraphError::InvalidLabel{"a label"});
  EXPECT_EQ(g.message(), GraphError(GraphError::InvalidLabel{"a label"}).message());
  const GraphError edge(GraphError::EdgeNotFound{"e9"});
  g = edge;
  EXPECT_EQ(g.message(), edge.message());
  EXPECT_NE(g.get_if<GraphError::EdgeNotFound>(), nullptr);
}

}  // namespace
}  // namespace knotwarden::error
