// What a subgraph copy carries besides the edges: the source's schema when
// the target has none.
#include "knotwarden/graph/subgraph.hpp"

#include <gtest/gtest.h>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {
namespace {

using value::Value;

// Fills in only the mode and the meta, the two fields the test compares after a copy.
GraphSchema schema(SchemaMode mode, std::string_view meta) {
  GraphSchema s;
  s.mode = mode;
  s.meta = Value::string(meta);
  return s;
}

// The reference points into the graph's own schema state, so the graph must outlive it.
const GraphSchema& schema_of(const TraversalGraph& g) { return g.schema_state()->schema; }

TEST(SubgraphCopy, ABareTargetTakesTheSourceSchemaAndOneWithItsOwnKeepsIt) {
  struct Case {
    const char* name;
    std::optional<GraphSchema> source;
    std::optional<GraphSchema> target;
    bool with_edge;
    std::optional<GraphSchema> expected;  // none: the target stays without one
  };
  const Case cases[] = {
      {"copied with the edges", schema(SchemaMode::kOpen, "s"), std::nullopt, true,
       schema(SchemaMode::kOpen, "s")},
      // (A closed schema without labels would refuse the modern graph's data.)
      {"copied though no edge was", schema(SchemaMode::kOpen, "u"), std::nullopt, false,
       schema(SchemaMode::kOpen, "u")},
      {"the target keeps its own", schema(SchemaMode::kOpen, "s"), schema(SchemaMode::kNone, "t"),
       true, schema(SchemaMode::kNone, "t")},
      {"no schema to copy", std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, since replace_schema() changes the graph.
    TraversalGraph source = build_modern_graph();
    if (c.source) {
      ASSERT_TRUE(source.replace_schema(clone_schema(*c.source))) << c.name;
    }
    TraversalGraph target;
    // In the third case the target's mode is kNone and only its meta "t" is set: that alone must
    // keep the source's "s" out.
    if (c.target) {
      ASSERT_TRUE(target.replace_schema(clone_schema(*c.target))) << c.name;
    }
    std::vector<ElementRef> edges;
    // The ref is a slot and stamp of this source, so it can't be shared between cases.
    if (c.with_edge) edges.push_back(*source.edge_by_id("0"));
    ASSERT_TRUE(copy_subgraph_edges(source, edges, target)) << c.name;
    // The target began without edges, so it holds 1 with the edge and 0 without.
    EXPECT_EQ(target.live_edge_count(), edges.size()) << c.name;
    const GraphSchema& got = schema_of(target);
    if (!c.expected) {
      EXPECT_TRUE(got.is_empty()) << c.name;
      continue;
    }
    EXPECT_EQ(got.mode, c.expected->mode) << c.name;
    // An assertion, not an expectation, because the next line dereferences the meta.
    ASSERT_TRUE(got.meta.has_value()) << c.name;
    EXPECT_EQ(*got.meta, *c.expected->meta) << c.name;
  }
}

}  // namespace
}  // namespace knotwarden::graph
