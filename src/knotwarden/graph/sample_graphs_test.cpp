/*
 * Pins the contents of the two sample graphs through the graph's own lookups: counts, a few chosen
 * vertices and edges, and the label statistics. The first test ends by adding a vertex and an
 * edge, so its count checks have to come before that step.
 */
#include "knotwarden/graph/sample_graphs.hpp"

#include <gtest/gtest.h>

#include "knotwarden/graph/internal/test_support.hpp"

namespace knotwarden::graph {
namespace {

TEST(SampleGraphs, ModernGraphContentAndNextIds) {
  TraversalGraph g = build_modern_graph();
  EXPECT_EQ(g.live_vertex_count(), 6u);
  EXPECT_EQ(g.live_edge_count(), 6u);
  const ElementRef marko = *g.vertex_by_id("1");
  EXPECT_EQ(testing::dump(g.vertex(marko)->properties), "name=marko,age=29");
  EXPECT_EQ(testing::dump(g.vertex(*g.vertex_by_id("3"))->properties), "name=lop,lang=java");
  std::vector<std::string> knows;
  for (const AdjacentEdge e : g.out_edges(marko, "knows")) {
    knows.push_back(g.vertex(e.other())->id.str());
  }
  // The test does not depend on the order in which out_edges yields the neighbours, so the ids are
  // sorted first.
  std::sort(knows.begin(), knows.end());
  EXPECT_EQ(knows, (std::vector<std::string>{"2", "4"}));
  const ElementRef e5 = *g.edge_by_id("5");
  EXPECT_EQ(g.vertex(g.edge_source(e5))->id, "6");
  EXPECT_EQ(g.vertex(g.edge_target(e5))->id, "3");
  EXPECT_EQ(*g.edge_property_value(*g.edge(e5), "weight")->as_float(), 0.2);
  EXPECT_EQ(g.statistics().vertex_labels.get("person"), 4u);
  EXPECT_EQ(g.statistics().edge_labels.get("created"), 4u);

  // Vertices and edges draw generated ids from separate sequences: with six of each present, the
  // next vertex gets 7 and the next edge 6.
  EXPECT_EQ(testing::vid(g, g.add_vertex(std::nullopt, {}, {})), "7");
  const auto e = g.add_edge(std::nullopt, std::nullopt, marko, marko, {});
  EXPECT_EQ(g.edge(*e)->id, "6");
}

TEST(SampleGraphs, FileTree) {
  const TraversalGraph g = build_file_tree_graph();
  EXPECT_EQ(g.live_vertex_count(), 37u);
  EXPECT_EQ(g.live_edge_count(), 38u);
  EXPECT_TRUE(g.live_vertex_by_id("root/#unnamed")->properties.empty());
  EXPECT_EQ(*g.live_vertex_by_id("root/#42")->properties.find("name")->as_int(), 42);
  const ElementRef c = *g.edge_by_id("contains:root/#slash/c.rs");
  EXPECT_EQ(g.vertex(g.edge_source(c))->id, "root/#slash");
  const ElementRef loop = *g.edge_by_id("points_to:root/y/loop");
  EXPECT_EQ(g.vertex(g.edge_target(loop))->id, "root");
}

}  // namespace
}  // namespace knotwarden::graph
