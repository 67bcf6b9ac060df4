// The one-to-one projection steps compiled from recorded calls and run on the
// modern sample graph (and on a small graph whose vertex stores a property
// named like a token).
#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/executor.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/script_form.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using K = StepCallKind;

// The results as script forms of their plain values, or "error: <message
// of the root cause>".
std::vector<std::string> run_on(const graph::TraversalGraph& g, const Traversal& t) {
  Result<step::Pipeline> p = compile(t);
  if (!p) return {"error: " + p.error()->message()};
  TraversalContext ctx;
  ctx.attach_graph(g);
  Result<TraverserBatch> out = run_traversal_to_list(ctx, *p);
  if (!out) return {"error: " + error::root_cause(*out.error()).message()};
  std::vector<std::string> texts;
  for (const Traverser& tr : *out) {
    Result<value::Value> v = graph::resolve_plain_value(g, tr.value);
    texts.push_back(v ? value::value_script_text(*v) : "error: " + v.error()->message());
  }
  return texts;
}

struct RunCase {
  const char* name;
  Traversal traversal;
  std::vector<std::string> results;
};

TEST(ProjectionRunTest, ElementTokens) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const std::string no_cast_vertex_edge =
      "error: Cast exception: expected type [vertex or edge], got type 'vertexProperty'";
  const RunCase cases[] = {
      {"label of a vertex", v({"1"}).label(), {"\"person\""}},
      {"label of an edge", e({"0"}).label(), {"\"knows\""}},
      {"label of a property element", v({"1"}).properties({"age"}).label(), {"\"age\""}},
      {"label of a property value", v({"1"}).values({"age"}).label(),
       {"error: Cast exception: expected type [vertex or edge or vertex property], got type "
        "'vertexProperty'"}},
      {"label of an edge property", e({"0"}).properties({"weight"}).label(),
       {"error: Cast exception: expected type [vertex or edge or vertex property], got type "
        "'edgeProperty'"}},
      {"label of a number", inject({val(1)}).label(),
       {"error: Cast exception: expected type [vertex or edge or vertex property], got type "
        "'computed'"}},
      {"labels", v({"1"}).call(K::kLabels), {"[\"person\"]"}},
      {"id of a vertex", v({"1"}).id(), {"\"1\""}},
      {"id of an edge", e({"0"}).id(), {"\"0\""}},
      {"id after properties", v({"1"}).properties({"age"}).id(),
       {"error: Query execution error: property elements have no id in Knotwarden: a vertex "
        "property is identified by its vertex id and key"}},
      {"id after id", v({"1"}).id().id(), {no_cast_vertex_edge}},
      {"id of an edge property", e({"0"}).properties({"weight"}).id(),
       {"error: Cast exception: expected type [vertex or edge], got type 'edgeProperty'"}},
      {"key after id", v({"1"}).id().call(K::kKey), {"\"id\""}},
      {"key after labels", v({"1"}).call(K::kLabels).call(K::kKey), {"\"labels\""}},
      {"key of a property", v({"1"}).properties({"age"}).call(K::kKey), {"\"age\""}},
      {"value of a property", v({"1"}).properties({"age"}).call(K::kValue), {"29"}},
      {"value of a value", v({"1"}).values({"name"}).call(K::kValue), {"\"marko\""}},
      {"value of a token", v({"1"}).label().call(K::kValue), {"\"person\""}},
      {"value of a computed value", inject({val(1)}).call(K::kValue),
       {"error: Cast exception: expected type [vertexProperty or edgeProperty or pathProperty], "
        "got type 'computed'"}},
      {"constant", v({"1", "2"}).constant(val("x")), {"\"x\"", "\"x\""}},
      {"sack without one", v({"1"}).call(K::kSack), {"()"}},
      {"count skips a step that cannot fail", inject({val(1)}).constant(val(2)).count(), {"1"}},
      {"count does not hide a refusal", inject({val(1)}).label().count(),
       {"error: Cast exception: expected type [vertex or edge or vertex property], got type "
        "'computed'"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_on(modern, c.traversal), c.results) << c.name;
}

// A stored property named "label" or "id" is read by values(); label() and
// id() read the element's own fields.
TEST(ProjectionRunTest, StoredTokenNames) {
  graph::TraversalGraph g;
  value::PropertyMap props;
  props.insert(value::ShortString("label"), val("stored label"));
  props.insert(value::ShortString("id"), val("stored id"));
  ASSERT_TRUE(g.add_vertex(value::ShortString("v1"), {value::ShortString("thing")},
                           std::move(props)).has_value());
  EXPECT_EQ(run_on(g, v().values({"label"})), std::vector<std::string>{"\"stored label\""});
  EXPECT_EQ(run_on(g, v().label()), std::vector<std::string>{"\"thing\""});
  EXPECT_EQ(run_on(g, v().values({"id"})), std::vector<std::string>{"\"stored id\""});
  EXPECT_EQ(run_on(g, v().id()), std::vector<std::string>{"\"v1\""});
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
