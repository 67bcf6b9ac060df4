// The edge-end steps (out_v, in_v, both_v, other_v) and has_id compiled from
// recorded calls and run on the modern sample graph.
#include <gtest/gtest.h>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

class EdgeEndRunTest : public ::testing::Test {
 protected:
  EdgeEndRunTest() : graph_(graph::build_modern_graph()) {}

  // Script text puts strings in quotes, so an id reads "1" with its quotes while a count is a bare
  // 12. A failed run shows its message as an "error: " entry in the same list.
  std::vector<std::string> run(const Traversal& t) {
    return run_results(graph_, t, ResultText::kScript);
  }

  graph::TraversalGraph graph_;
};

// Edges of the modern graph: "0" knows 1->2, "1" created 1->3, "2" knows
// 1->4, "3" created 4->3, "4" created 4->5, "5" created 6->3.
TEST_F(EdgeEndRunTest, EdgeEnds) {
  // The lists pin order as well as content: out_e from vertex 1 gives edge "2" before edge "0",
  // hence "4" before "2". In the out() case the path is 1, then 4 or 2; only 4 has out edges, and
  // measured from 4 their other ends are 5 and 3. The count of 12 is six edges with two ends each.
  const RunCase cases[] = {
      {"out_v", e({"0"}).out_v().id(), {"\"1\""}},
      {"in_v", e({"0"}).in_v().id(), {"\"2\""}},
      {"both_v: the out end first", e({"3"}).both_v().id(), {"\"4\"", "\"3\""}},
      {"an edge property moves like its edge", e({"0"}).properties({"weight"}).in_v().id(),
       {"\"2\""}},
      {"other_v: the end not come from", v({"1"}).out_e({"knows"}).other_v().id(),
       {"\"4\"", "\"2\""}},
      {"other_v from the in end", v({"3"}).in_e().other_v().id(), {"\"6\"", "\"4\"", "\"1\""}},
      {"other_v after out(): the origin is the vertex out() reached",
       v({"1"}).out({"knows"}).out_e().other_v().id(), {"\"5\"", "\"3\""}},
      {"other_v without a vertex in the path", e({"0"}).other_v(),
       {"error: other_v() found no vertex earlier in the traversal to compare against edge "
        "e[0#1]"}},
      {"a vertex is no edge", v({"1"}).in_v(),
       {"error: Cast exception: expected type [edge or edgeProperty], got type 'vertex'"}},
      {"counted without traversers", e().both_v().count(), {"12"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// The ids given are a set to test against, not a lookup order: asking for 4 and 1 still yields 1
// first, as v() produces them. Ids match as exact text, so "01" and " 1" both miss vertex "1". A
// property fails the run instead of being dropped.
TEST_F(EdgeEndRunTest, HasId) {
  const RunCase cases[] = {
      {"kept in the order they come", v().has_id({"4", "1"}).id(), {"\"1\"", "\"4\""}},
      {"edges by their own ids", e().has_id({"1"}).id(), {"\"1\""}},
      {"bytes, not numbers", v().has_id({"01", " 1"}).id(), {}},
      {"an empty list keeps nothing", v().has_id(Names{}).id(), {}},
      {"a property is no element", v({"1"}).properties({"name"}).has_id({"1"}),
       {"error: Cast exception: expected type [vertex or edge], got type 'vertexProperty'"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
