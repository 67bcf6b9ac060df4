/*
 * Checks that injected vertex and edge records are matched by id against the context's graph: a
 * record with a live element comes out as that element, and any other yields no traverser and no
 * error.
 */
#include "knotwarden/traversal/step/start_steps.hpp"

#include <gtest/gtest.h>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::Value;

Value record(bool vertex, const char* id) {
  value::PropertyMap m;
  m.insert("id", value::string_value_from_text(id));
  m.insert("label", value::string_value_from_text("person"));
  return vertex ? Value::vertex(std::move(m)) : Value::edge(std::move(m));
}

TEST(InjectStep, RecordsBecomeLiveElementsOrNothing) {
  graph::TraversalGraph g;
  const graph::ElementRef a = g.add_vertex_record("a", {"person"}, {});
  const graph::ElementRef b = g.add_vertex_record("b", {"person"}, {});
  g.add_edge_record("e1", value::ShortString("knows"), value::PropertyMap(), a,
                    b);
  // Added and then removed, so this id once existed but no longer resolves, unlike "nobody", which
  // was never added.
  const graph::ElementRef gone = g.add_vertex_record("gone", {}, {});
  (void)g.remove_vertex_record(gone, false);
  ASSERT_EQ(g.live_vertex_by_id("gone"), nullptr);

  std::vector<Value> values;
  values.push_back(record(true, "a"));
  values.push_back(record(true, "gone"));
  values.push_back(record(true, "nobody"));
  values.push_back(record(false, "e1"));
  value::PropertyMap no_id;
  values.push_back(Value::vertex(std::move(no_id)));
  InjectValuesStep inject(std::move(values));

  TraversalContext ctx;
  ctx.graph = &g;
  Result<TraverserBatch> out = inject.produce(ctx);
  ASSERT_TRUE(out.has_value());
  // Five records go in and two come out: "gone", "nobody" and the record without an id are skipped
  // and leave no gap, so e1 directly follows a.
  ASSERT_EQ(out->size(), 2u);
  ASSERT_NE((*out)[0].value.as_vertex(), nullptr);
  EXPECT_EQ((*out)[0].value.as_vertex()->slot, a.slot);
  EXPECT_EQ((*out)[0].value.as_vertex()->stamp, a.stamp);
  ASSERT_NE((*out)[1].value.as_edge(), nullptr);
}

}  // namespace
}  // namespace knotwarden::traversal::step
