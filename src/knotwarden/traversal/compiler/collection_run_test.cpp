// tree() without a key, sample(Scope.local, n) and infer_schema(), compiled
// from recorded calls and run through the driver on the modern graph.
#include <gtest/gtest.h>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

// Fixes the script rendering for this suite, so results compared with a literal and results
// compared with one another use the same text form.
std::vector<std::string> run_collection(const graph::TraversalGraph& g, const Traversal& t) {
  return run_results(g, t, ResultText::kScript);
}

// Packs the numbers into one list value. inject() of it sends a single traverser that holds the
// whole list, which is what a Scope.local step needs to work inside.
value::Value numbers(std::initializer_list<std::int64_t> xs) {
  value::ValueList out;
  for (std::int64_t x : xs) out.push_back(val(x));
  return value::Value::list(std::move(out));
}

// Paths that share a beginning share their branches: marko to josh to ripple and marko to josh to
// lop give one marko, one josh and two leaves. Several by() modulators apply level by level, so
// by("name").by("age") shows marko by name and his friends as 32 and 27. A level whose by() finds
// nothing is left out: lop has no age, so only 29 remains. The step gives one tree even for an
// empty stream.
TEST(CollectionRunTest, Tree) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const RunCase cases[] = {
      {"out().out() paths", v().out().out().tree(), {"#{v[1]: #{v[4]: #{v[5]: #{}, v[3]: #{}}}}"}},
      {"by name", v().out().out().tree().by("name"),
       {"#{marko: #{josh: #{ripple: #{}, lop: #{}}}}"}},
      {"levels in turn", v({"1"}).out({"knows"}).tree().by("name").by("age"),
       {"#{marko: #{32: #{}, 27: #{}}}"}},
      {"a level without a value moves up", v({"1"}).out({"created"}).tree().by("age"),
       {"#{29: #{}}"}},
      {"an empty stream", v({"nobody"}).tree(), {"#{}"}},
      {"bulk counts once", v({"1"}).out({"created"}).in({"created"}).tree().by("name"),
       {"#{marko: #{lop: #{peter: #{}, josh: #{}, marko: #{}}}}"}},
      {"count without collecting", v().tree().count(), {"1"}},
      {"a refused by", v().tree().by(by_order(Order::kDesc)),
       {"error: `tree()` cannot use its by() #1: an order or Count is not a projection; this step "
        "applies each by() to a value"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_collection(modern, c.traversal), c.results) << c.name;
  // Checks the display of the step together with its modulator, which the results above cannot
  // show.
  EXPECT_EQ(last_step_text(v().tree().by("name")), "tree().by(\"name\")");
}

// The draw is random, so the test checks the size of the sample and that it repeats under one
// seed, never which elements were picked. Only counts that leave no choice are compared with fixed
// text.
TEST(CollectionRunTest, LocalSample) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // A lambda, so that each run records the seed on a fresh source instead of sharing one traversal
  // between the runs.
  const auto seeded = [] { return g().with_option("random.seed", val(7)); };
  const std::vector<std::string> two =
      run_collection(modern, seeded().inject({numbers({1, 2, 3, 4, 5})}).sample(Scope::kLocal, 2));
  // The next line reads two[0], so a wrong number of rows must stop the test here.
  ASSERT_EQ(two.size(), 1u);
  // One comma in the text of a flat list of numbers means two elements, for example "[4, 2]".
  EXPECT_EQ(std::count(two[0].begin(), two[0].end(), ','), 1) << two[0];
  // The same seed draws the same elements in the same order.
  EXPECT_EQ(run_collection(modern, seeded().inject({numbers({1, 2, 3, 4, 5})}).sample(Scope::kLocal, 2)),
            two);
  // A count at or above the size returns the list whole and in its old order. Zero and negative
  // counts give an empty container of the same sort, [] for a list and #{} for a map. A string or
  // a path is not opened: it passes through unchanged even with a count of 1.
  const RunCase cases[] = {
      {"n above the size", inject({numbers({1, 2, 3})}).sample(Scope::kLocal, 5), {"[1, 2, 3]"}},
      {"n at the size", inject({numbers({1, 2, 3})}).sample(Scope::kLocal, 3), {"[1, 2, 3]"}},
      {"zero", inject({numbers({1, 2, 3})}).sample(Scope::kLocal, 0), {"[]"}},
      {"a negative count", inject({numbers({1, 2})}).sample(Scope::kLocal, -1), {"[]"}},
      {"a map", v({"1"}).value_map({"name"}).sample(Scope::kLocal, 0), {"#{}"}},
      {"a record gives an object", v({"1"}).project({"a"}).by("name").sample(Scope::kLocal, 1),
       {"#{a: \"marko\"}"}},
      {"a string passes", inject({val("abc")}).sample(Scope::kLocal, 1), {"\"abc\""}},
      {"a path passes", v({"1"}).out({"created"}).path().sample(Scope::kLocal, 1), {"[v[1], v[3]]"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_collection(modern, c.traversal), c.results) << c.name;
  // The negative count already shows as 0 in the text of the compiled step, which matches the
  // empty list that the run above gives for -1.
  EXPECT_EQ(last_step_text(inject({val(1)}).sample(Scope::kLocal, -1)), "sample(Scope.local, 0)");
}

// Without any input the step gives no row at all, but one input is enough for a row, even a plain
// number that adds nothing to the schema.
TEST(CollectionRunTest, InferSchema) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const RunCase cases[] = {
      {"nothing from an empty stream", v({"nobody"}).infer_schema().count(), {"0"}},
      {"one schema", v().infer_schema().count(), {"1"}},
      {"values without a vertex are ignored", inject({val(1)}).infer_schema().count(), {"1"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_collection(modern, c.traversal), c.results) << c.name;
  // The schema text is searched for labels instead of being compared whole, so the test does not
  // depend on the layout of the rest.
  const std::vector<std::string> vertices = run_collection(modern, v().infer_schema());
  ASSERT_EQ(vertices.size(), 1u);
  EXPECT_NE(vertices[0].find("person"), std::string::npos) << vertices[0];
  EXPECT_NE(vertices[0].find("software"), std::string::npos) << vertices[0];
  // Equality with npos means absent: vertices alone must not bring in the label of an edge.
  EXPECT_EQ(vertices[0].find("knows"), std::string::npos) << vertices[0];
  // Edges as input must bring in both edge labels of the graph.
  const std::vector<std::string> edges = run_collection(modern, e().infer_schema());
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_NE(edges[0].find("knows"), std::string::npos) << edges[0];
  EXPECT_NE(edges[0].find("created"), std::string::npos) << edges[0];
  // Vertex properties stand for their vertices.
  EXPECT_EQ(run_collection(modern, v({"3"}).properties({"lang"}).infer_schema()),
            run_collection(modern, v({"3"}).infer_schema()));
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
