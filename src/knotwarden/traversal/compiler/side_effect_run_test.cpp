// Traversals that fill side effects and read them back with cap(), compiled
// and run over the modern sample graph.
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using value::Value;

// Runs tables of traversals over a small graph and compares the text of what comes out, or of the
// error that ended the run, with an expected list. Most tests go through run(), which executes on
// the fixture's own graph. The subgraph test needs the resulting graph value rather than its text,
// so it compiles and executes by hand, and the form test only compiles. gtest builds a new fixture
// for each test, so a vertex added in one test is not seen by another, while the cases of one
// table share the graph and run in table order.
class SideEffectRunTest : public ::testing::Test {
 protected:
  SideEffectRunTest() : graph_(graph::build_modern_graph()) {}

  // A failed run comes back as an entry starting with "error: ", so failures are compared like
  // results. An expected {} therefore means that the run succeeded and yielded nothing. The run
  // may write, and what it writes stays in graph_.
  std::vector<std::string> run(const Traversal& t) {
    return run_results_writing(graph_, t, ResultText::kPlain);
  }

  graph::TraversalGraph graph_;
};

// The traversal is built with the table but not run until the loop reaches it. The results are
// compared as a vector, so their order and count matter as well as their text.
struct SideEffectCase {
  const char* name;
  Traversal traversal;
  std::vector<std::string> results;
};

// The shape cap() gives depends on how many names are passed, not on how many differ: one name
// yields the bare value, while {"a", "a"} yields a map with one entry and no name yields an empty
// map. Map entries follow the order of the names, so {"b", "a"} puts b first although a was stored
// first.
TEST_F(SideEffectRunTest, StoreAggregateAndCap) {
  // The reduced cases show when each step folds. With a sum from 0, store() adds age by age: 0 +
  // 29 + 27 + 32 + 35 = 123. With assign over 1 and 2, aggregate() assigns once and leaves [1, 2],
  // whereas store() assigns twice and leaves [2]. A by() the step cannot use is reported only when
  // a traverser arrives, so the same traversal from a vertex that does not exist ends without an
  // error.
  const SideEffectCase cases[] = {
      {"store over 1, 2, 2", inject({val(1), val(2), val(2)}).store("a").cap({"a"}), {"[1, 2, 2]"}},
      {"store passes every traverser", inject({val(1), val(2)}).store("a"), {"1", "2"}},
      {"store over nothing declares an empty list", v({"nobody"}).store("a").cap({"a"}), {"[]"}},
      {"aggregate by a property", v().has_label({"software"}).aggregate("a").by("name").cap({"a"}),
       {"[\"lop\", \"ripple\"]"}},
      {"a by() that finds nothing adds nothing", v({"1", "3"}).store("a").by("age").cap({"a"}),
       {"[29]"}},
      {"a missing key", v().cap({"missing"}),
       {"error: Property 'missing' not found on element type 'side_effect'"}},
      {"a missing key after one that exists", inject({val(1)}).store("a").cap({"a", "missing"}),
       {"error: Property 'missing' not found on element type 'side_effect'"}},
      {"two keys in call order", inject({val(1)}).store("a").store("b").cap({"b", "a"}),
       {"{\"b\": [1], \"a\": [1]}"}},
      {"one key twice", inject({val(1)}).store("a").cap({"a", "a"}), {"{\"a\": [1]}"}},
      {"no key", inject({val(1)}).cap({}), {"{}"}},
      {"a declared list is extended", g().with_side_effect("a", Value::list({val(1), val(2)}))
                                          .inject({val(3)}).aggregate("a").cap({"a"}),
       {"[1, 2, 3]"}},
      {"a declared value becomes a list", g().with_side_effect("a", val(5))
                                              .inject({val(1), val(2)}).store("a").cap({"a"}),
       {"[5, 1, 2]"}},
      {"a declared single value alone", g().with_side_effect("a", val(5)).inject({val(1)}).cap({"a"}),
       {"5"}},
      {"a set keeps one of each", g().with_side_effect_set("a", {val("x")})
                                      .inject({val("x"), val("y"), val("y")}).store("a").cap({"a"}),
       {"[\"x\", \"y\"]"}},
      {"store reduces after each traverser",
       g().with_side_effect_reduced("a", val(0), Operator::kSum).v().has_label({"person"})
           .store("a").by("age").cap({"a"}),
       {"123"}},
      {"aggregate assigns the batch at once",
       g().with_side_effect_reduced("a", val(0), Operator::kAssign)
           .inject({val(1), val(2)}).aggregate("a").cap({"a"}),
       {"[1, 2]"}},
      {"store assigns each traverser in turn",
       g().with_side_effect_reduced("a", val(0), Operator::kAssign)
           .inject({val(1), val(2)}).store("a").cap({"a"}),
       {"[2]"}},
      {"a second by() is refused when a traverser arrives",
       v({"1"}).store("a").by("age").by("name"),
       {"error: `store()` cannot use its by() #2: aggregate() and store() take a single by()"}},
      {"a refused by() no traverser reaches", v({"nobody"}).store("a").by("age").by("name"), {}},
      {"side_effect passes its traversers on", v({"1"}).side_effect(__().out()).values({"name"}),
       {"\"marko\""}},
      {"side_effect runs its child for its effects",
       v({"1", "2"}).side_effect(__().add_v({"log"})).count(), {"2"}},
  };
  // The case name is printed on a mismatch, and EXPECT lets the remaining cases run after one has
  // failed.
  for (const SideEffectCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  // The last case runs its add_v() child once for vertex 1 and once for vertex 2. Its count() sees
  // only the two outer traversers, so the graph itself has to be asked whether the child's writes
  // took place.
  EXPECT_EQ(graph_.statistics().label_count("log"), 2u);
}

// Steps that name the same key fill one map, provided their value by() reduce in the same way. The
// graph has four people and two software vertices, so group_count() and a counting group()
// together give 4 + 4 = 8 and 2 + 2 = 4.
TEST_F(SideEffectRunTest, GroupIntoAKey) {
  const ByArg label = by_token(ByArg::Form::kLabel);
  const ByArg count = by_token(ByArg::Form::kCount);
  // The second by() of group() decides what a key holds. A property name collects a list, which
  // stays empty when the property is missing. A child that does not reduce overwrites, so the last
  // person and the last software win. A reducing child covers the whole group: the ages sum to
  // 123, and software gets no entry because it has no ages. Inside side_effect() the sum must
  // still be 123; a sum over the last batch alone would be 35. barrier() can merge equal values
  // into one traverser of bulk 3, which must count as three.
  const SideEffectCase cases[] = {
      {"two steps add to one count per label",
       v().group_count("k").by(label).group("k").by(label).by(count).cap({"k"}),
       {"{\"person\": 8, \"software\": 4}"}},
      {"a count child adds to the same counts",
       v().group_count("k").by(label).group("k").by(label).by(__().count()).cap({"k"}),
       {"{\"person\": 8, \"software\": 4}"}},
      {"every traverser passes unchanged", v().group_count("k").by(label).values({"name"}).count(),
       {"6"}},
      {"group_count without by() keys the values", v().values({"lang"}).group_count("k").cap({"k"}),
       {"{\"java\": 2}"}},
      {"project mode collects values under their key",
       v().has_label({"software"}).group("k").by(label).by("name").cap({"k"}),
       {"{\"software\": [\"lop\", \"ripple\"]}"}},
      {"a key without a value is still made",
       v().has_label({"software"}).group("k").by("name").by("age").cap({"k"}),
       {"{\"lop\": [], \"ripple\": []}"}},
      {"assign mode keeps the last result",
       v().group("k").by(label).by(__().values({"name"})).cap({"k"}),
       {"{\"person\": \"peter\", \"software\": \"ripple\"}"}},
      {"a reducing child runs over the whole group",
       v().group("k").by(label).by(__().values({"age"}).sum()).cap({"k"}),
       {"{\"person\": 123}"}},
      {"each reduction covers every batch before it",
       v().has_label({"person"})
           .side_effect(__().group("k").by(label).by(__().values({"age"}).sum()))
           .cap({"k"}),
       {"{\"person\": 123}"}},
      {"bulk 3 adds 3 to a count", inject({val(1), val(1), val(1)}).barrier().group_count("k").cap({"k"}),
       {"{1: 3}"}},
      {"bulk 3 adds the value three times",
       inject({val(1), val(1), val(1)}).barrier().group("k").cap({"k"}), {"{1: [1, 1, 1]}"}},
      {"a step no traverser reaches declares an empty map",
       v({"nobody"}).group_count("k").cap({"k"}), {"{}"}},
      {"mixing a count and a list on one key",
       v().group_count("k").by(label).group("k").by(label).cap({"k"}),
       {"error: Query execution error: side effect 'k' is filled by group steps whose value by() "
        "reduce differently"}},
      {"a key that holds a list",
       v().store("k").group_count("k").by(label).cap({"k"}),
       {"error: Query execution error: side effect 'k' already holds a list, group_count(\"k\") "
        "needs an unused key or one another group step fills"}},
      {"a refused by() fails on the first traverser", v({"1"}).group("k").by(by_order(Order::kDesc)),
       {"error: `group()` cannot use its by() #1: an order is not a projection this step can use"}},
      {"a refused by() no traverser reaches", v({"nobody"}).group("k").by(by_order(Order::kDesc)),
       {}},
  };
  for (const SideEffectCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// A key belongs to the kind of step or declaration that filled it first. Store and aggregate steps
// refuse a group map or a subgraph, and group steps refuse a subgraph, instead of replacing what
// is there.
TEST_F(SideEffectRunTest, StoreIntoAKeyOfAnotherStep) {
  // The message names what the key holds, the step that was refused and the steps that could share
  // the key. A declared graph occupies its key before the start step, so the last two cases fail
  // although no edge was collected, and without a cap() to read the key.
  const SideEffectCase cases[] = {
      {"a group map", v().group_count("k").by(by_token(ByArg::Form::kLabel)).store("k").cap({"k"}),
       {"error: Query execution error: side effect 'k' already holds a group map, store(\"k\") "
        "needs an unused key or one store(), aggregate() or with_side_effect() fills"}},
      {"a group map, aggregating", v().group_count("k").aggregate("k").cap({"k"}),
       {"error: Query execution error: side effect 'k' already holds a group map, aggregate(\"k\") "
        "needs an unused key or one store(), aggregate() or with_side_effect() fills"}},
      {"a subgraph", g().with_side_effect_graph("k", graph::SharedGraph::make()).v().store("k"),
       {"error: Query execution error: side effect 'k' already holds a subgraph, store(\"k\") "
        "needs an unused key or one store(), aggregate() or with_side_effect() fills"}},
      {"a subgraph, grouping", g().with_side_effect_graph("k", graph::SharedGraph::make()).v()
                                   .group_count("k"),
       {"error: Query execution error: side effect 'k' already holds a subgraph, "
        "group_count(\"k\") needs an unused key or one another group step fills"}},
  };
  for (const SideEffectCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// Needs no graph, because the traversal is compiled and described but never run.
TEST(GroupIntoAKeyForm, KeyIsWrittenAsJson) {
  // The key is the four characters a, quote, b, backslash. Written as JSON, the quote and the
  // backslash each gain a backslash, and the expected literal escapes them once more for C++.
  Result<step::Pipeline> p =
      compile(v().group_count("a\"b\\").by(by_token(ByArg::Form::kLabel)).group("k").by("name"));
  // Stops the test here on a compile error, since the next statement dereferences the result.
  ASSERT_TRUE(p.has_value());
  // Each by() shows up twice: inside the text of the step it modifies and as a Modulator entry of
  // its own after that step.
  EXPECT_EQ(describe_entries(*p),
            (std::vector<std::string>{
                "Start v v()", "SideEffect group_count group_count(\"a\\\"b\\\\\").by(T.label)",
                "Modulator by by()", "SideEffect group group(\"k\").by(\"name\")",
                "Modulator by by()"}));
}

TEST_F(SideEffectRunTest, FailStopsTheRunAtItsFirstTraverser) {
  std::string hundred = "[";
  // Holds 0 to 99. The table below moves the list into its last traversal, so it can be used only
  // once.
  std::vector<Value> items;
  for (int i = 0; i < 100; ++i) items.push_back(val(i));
  // The text of the value is cut, not the whole message. "[" is 1 character, 0 to 9 take 10, 10 to
  // 29 take 40 and the 29 commas between them 29, which makes 80. The dots follow, and the closing
  // parenthesis belongs to the message around the value.
  const SideEffectCase cases[] = {
      {"no traverser reaches it", v({"nobody"}).fail(), {}},
      {"a vertex", v({"1"}).fail(), {"error: fail() step triggered (fail() reached by v[1])"}},
      {"an edge with a message", e({"0"}).fail("no friends"),
       {"error: no friends (fail() reached by e[0])"}},
      {"a string keeps its JSON quotes", inject({val("x")}).fail("m"),
       {"error: m (fail() reached by \"x\")"}},
      {"a long list is cut after 80 characters", inject({Value::list(std::move(items))}).fail(),
       {"error: fail() step triggered (fail() reached by "
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29...)"}},
  };
  for (const SideEffectCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// The live vertices and edges of a graph value: "<vertices>v <edges>e".
std::string subgraph_size(graph::SharedGraph& g) {
  // One guard covers both counts, so they describe the same state of the graph. It is released on
  // return.
  const graph::ReadGuard r = g.read();
  return std::to_string(r->live_vertex_count()) + "v " + std::to_string(r->live_edge_count()) + "e";
}

TEST_F(SideEffectRunTest, SubgraphCollectsEdges) {
  // Anything other than an edge is refused with the kind of value that arrived. In the last case
  // aggregate() puts a list under the key before the first edge gets to subgraph(), which reports
  // the clash in words of its own.
  const SideEffectCase cases[] = {
      {"edges passed on unchanged", e({"0"}).subgraph("sg").id(), {"\"0\""}},
      {"a vertex", v({"1"}).subgraph("sg"),
       {"error: Query execution error: subgraph(\"sg\") collects edges, but the traversal yields "
        "a vertex"}},
      {"a path", v({"1"}).path().subgraph("sg"),
       {"error: Query execution error: subgraph(\"sg\") collects edges, but the traversal yields "
        "a path"}},
      {"a key that holds a list", v({"1"}).aggregate("sg").out_e().subgraph("sg"),
       {"error: Query execution error: the side effect 'sg' already holds a value that is not a "
        "subgraph"}},
  };
  for (const SideEffectCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

TEST_F(SideEffectRunTest, SubgraphReadAsAGraph) {
  // The graph the run answers through the driver, or null with the error's
  // text.
  auto run_graph = [this](const Traversal& t, std::string& error) -> value::SharedGraphHandle {
    Result<CompiledTraversal> c = compiled_for_driver(graph_, GraphAccess::kWrite, t, true);
    // The comma operator stores the text first and then returns the null handle, so a caller that
    // gets null always finds the reason in error.
    if (!c) return error = "error: " + c.error()->message(), nullptr;
    Result<TraverserBatch> out = execute_to_list(*c);
    // Takes the innermost error, so the expected texts need not include what outer layers wrapped
    // around it.
    if (!out) return error = "error: " + error::root_cause(*out.error()).message(), nullptr;
    // The size is tested first because front() on an empty batch is undefined.
    if (out->size() != 1 || out->front().value.as_graph() == nullptr) {
      return error = "not one graph", nullptr;
    }
    // Returns a copy of the handle, because the batch that holds the original ends with this call.
    return *out->front().value.as_graph();
  };
  auto graph_of = [&run_graph](const Traversal& t) -> std::string {
    std::string error;
    const value::SharedGraphHandle g = run_graph(t, error);
    // The error takes the place of the size, so a failed run shows its message in the mismatch.
    return g ? subgraph_size(*g) : error;
  };
  // Both ends reach every edge twice; each is copied once, with its ends.
  EXPECT_EQ(graph_of(v().both_e().subgraph("sg").cap({"sg"})), "6v 6e");
  // The step receives weight properties here, not edges, and collects the edge each belongs to.
  // Vertex 1 has three outgoing edges to three different vertices: 3 edges and 1 + 3 = 4 vertices.
  EXPECT_EQ(graph_of(v({"1"}).out_e().properties({"weight"}).subgraph("sg").cap({"sg"})), "4v 3e");
  // No edge arrives, yet the key is declared, so cap() yields an empty graph rather than the
  // missing key error.
  EXPECT_EQ(graph_of(v({"nobody"}).out_e().subgraph("sg").cap({"sg"})), "0v 0e");

  // A declared target takes the copies at the end of each run of the step.
  std::shared_ptr<graph::SharedGraph> target = graph::SharedGraph::make();
  // Vertex 1 knows two others, which makes 2 edges and 3 vertices.
  EXPECT_EQ(graph_of(g().with_side_effect_graph("sg", target).v({"1"}).out_e({"knows"})
                         .subgraph("sg").cap({"sg"})),
            "3v 2e");
  // Reading through the test's own pointer shows that the run wrote into the declared graph
  // itself, not into a private copy.
  EXPECT_EQ(subgraph_size(*target), "3v 2e");
  // The copies belong to the run's unit: a run that fails after them
  // leaves the target as it was.
  std::shared_ptr<graph::SharedGraph> untouched = graph::SharedGraph::make();
  // fail() comes after cap(), so the step has already finished collecting when the run fails. Only
  // the start of the message is compared, because the rest describes the graph value.
  EXPECT_TRUE(graph_of(g().with_side_effect_graph("sg", untouched).v({"1"}).out_e({"knows"})
                           .subgraph("sg").cap({"sg"}).fail())
                  .starts_with("error: fail() step triggered"));
  EXPECT_EQ(subgraph_size(*untouched), "0v 0e");
  // A target this thread holds is refused at once rather than waited for;
  // with no edge collected nothing is locked.
  std::shared_ptr<graph::SharedGraph> held = graph::SharedGraph::make();
  {
    // Must outlive both runs below, since they are about what happens while the target is locked.
    const graph::WriteGuard guard(*held);
    std::string error;
    EXPECT_EQ(run_graph(g().with_side_effect_graph("sg", held).v({"1"}).out_e().subgraph("sg")
                            .cap({"sg"}),
                        error),
              nullptr);
    EXPECT_EQ(error,
              "error: Query execution error: the target graph of with_side_effect(\"sg\", graph) is "
              "locked: it is the graph being traversed, or in use elsewhere");
    // The key still yields a graph although the target is locked, so declaring and reading it must
    // not need the lock.
    EXPECT_NE(run_graph(g().with_side_effect_graph("sg", held).v({"nobody"}).out_e().subgraph("sg")
                            .cap({"sg"}),
                        error),
              nullptr);
  }
  // Read only after the guard's scope has ended, because subgraph_size() takes a lock of its own.
  // Neither run may have added anything.
  EXPECT_EQ(subgraph_size(*held), "0v 0e");
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
