// Writing traversals compiled and run through the driver over the modern
// sample graph, optimized (constant properties folded into the creating step)
// with path analysis on: what a writing terminal does, without the script. A
// run that fails is rolled back.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/compiler/source_side_effects.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/optimizer/rules/add_property_fold.hpp"
#include "knotwarden/traversal/plan/path_plan.hpp"
#include "knotwarden/traversal/step/internal/step_args_for_testing.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/testing/value_builders.hpp"
#include "knotwarden/value/forms/text_form.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using step::testing::jpath;

using namespace testing;  // NOLINT: the builder reads as a script
using value::Value;
using value::test_values::Obj;

// Runs writing traversals against two equal copies of the modern graph and checks both the results
// and the data left behind. run() sends a traversal to graph_ with the optimizer rules on and to
// twin_ with them off and adds a text when the results differ. For each graph, run_driven() opens
// a unit, rolls it back when the run fails and commits it otherwise. Rows of a table share the
// graphs unless the test resets them, so ids and properties written by one row are there for the
// next, and the order of rows matters. Some tests compile a pipeline and look at it or execute it
// directly, without the driver.
struct RunOptions {
  GraphAccess access = GraphAccess::kWrite;
};

// Gtest builds a new fixture for each test, so a test starts with vertices 1 to 6 and edges 0 to
// 5. Both graphs must see the same history, or their automatic ids drift apart and run() reports a
// difference that no rule caused. A test that writes to graph_ directly should therefore not call
// run() for writes afterwards.
class WriteRunTest : public ::testing::Test {
 protected:
  WriteRunTest() : graph_(graph::build_modern_graph()), twin_(graph::build_modern_graph()) {}

  // The results as texts of their plain values, or "error: <message of the
  // root cause>"; a failed run is rolled back, a good one committed. Runs go
  // through the driver, as a terminal runs them: optimizer rules and path
  // analysis on. The twin graph gets every run with the rules off, and a
  // difference is added to the results: a rule must not change what a run
  // does.
  std::vector<std::string> run(const Traversal& t, RunOptions o = {}) {
    // Each run makes its texts from the graph it ran on, so equal texts mean equal ids and values
    // and not the same references.
    std::vector<std::string> with_rules = run_driven(graph_, t, o.access, true);
    const std::vector<std::string> without_rules = run_driven(twin_, t, o.access, false);
    // Only the results are compared here. A difference in stored data that the results don't show
    // stays hidden until a later run reads it, and vertex_text() and edge_props() look at graph_
    // alone.
    if (without_rules != with_rules) {
      std::string off = "rules off:";
      for (const std::string& r : without_rules) off += " " + r;
      // The extra text makes the row's expectation fail and puts both outcomes into the failure
      // message.
      with_rules.push_back(off);
    }
    return with_rules;
  }

  std::vector<std::string> run_driven(graph::TraversalGraph& g, const Traversal& t,
                                      GraphAccess access, bool rules) {
    Result<CompiledTraversal> c = compiled_for_driver(g, access, t, rules);
    // A compile error returns before the unit is opened, so there is nothing to roll back.
    if (!c) return {"error: " + c.error()->message()};
    // An outer unit, so that the run's changes can be captured.
    const std::uint64_t start = g.begin_unit();
    Result<TraverserBatch> out = execute_to_list(*c);
    if (!out) {
      // The mark from begin_unit() must be the one passed back, as it says where this run's
      // changes start. Without the rollback, the rows after a failing one would see its partial
      // writes.
      g.rollback_unit(start, graph::RollbackReason{});
      return {"error: " + error::root_cause(*out.error()).message()};
    }
    // The changes are taken while the unit is still open, and for graph_ alone. A run that fails
    // to compile or to execute leaves the list of the run before it, so a test should read
    // last_changes_ right after a run it knows to have succeeded.
    if (&g == &graph_) last_changes_ = g.capture_changes(start);
    if (Status s = g.commit_unit(start); !s) return {"commit: " + s.error()->message()};
    std::vector<std::string> texts;
    // The texts are made after the commit and so show the graph as the whole run left it: an
    // element that an earlier traverser yielded and a later one removed reads "<stale>".
    for (const Traverser& tr : *out) texts.push_back(text(g, tr.value));
    return texts;
  }

  // Both graphs back to the sample.
  void reset_graphs() {
    // Both graphs are replaced together so that their contents and id sequences stay equal.
    // last_changes_ is not cleared.
    graph_ = graph::build_modern_graph();
    twin_ = graph::build_modern_graph();
  }

  // This form reads graph_, so it fits traversers of a pipeline that ran on that graph and not
  // references taken from the twin.
  std::string text(const value::TraverserValue& tv) const { return text(graph_, tv); }
  static std::string text(const graph::TraversalGraph& g, const value::TraverserValue& tv) {
    // Vertices and edges are tested first because they are written by id, as "v7" or "e6(1->2)",
    // and not as plain values.
    if (const value::VertexRef* r = tv.as_vertex()) {
      const graph::VertexRecord* rec = g.vertex(graph::to_element_ref(*r));
      return rec != nullptr ? "v" + rec->id.str() : "<stale>";
    }
    if (const value::EdgeRef* r = tv.as_edge()) {
      const graph::EdgeRecord* rec = g.edge(graph::to_element_ref(*r));
      if (rec == nullptr) return "<stale>";
      const graph::ElementRef ref = graph::to_element_ref(*r);
      // Both ends are read without a null check: an edge that still has a record has both its
      // vertices, since dropping a vertex takes its edges with it.
      return "e" + rec->id.str() + "(" + g.vertex(g.edge_source(ref))->id.str() + "->" +
             g.vertex(g.edge_target(ref))->id.str() + ")";
    }
    // What is no element is written in the plain form, so a map reads {"n": "marko"} here and not
    // #{n: "marko"} as in the script form.
    Result<Value> v = graph::resolve_plain_value(g, tv);
    return v ? value::value_text(*v) : "error: " + v.error()->message();
  }

  // A vertex's labels and properties as text, "<none>" when absent.
  std::string vertex_text(std::string_view id) const {
    const graph::VertexRecord* v = graph_.live_vertex_by_id(id);
    // An absent vertex must differ from a vertex without labels and properties, whose text is
    // empty.
    if (v == nullptr) return "<none>";
    std::string out;
    // Each label is followed by a semicolon and each property has a blank before it: "person;
    // name=\"marko\" age=29". A vertex with no label thus starts with the blank, and one with no
    // properties ends at the semicolon. The properties come in the order in which the map holds
    // them, which the tests rely on.
    for (const value::ShortString& l : v->labels) out += l.str() + ";";
    for (const value::PropertyMap::Entry& e : v->properties) {
      out += " " + e.key().str() + "=" + value::value_text(e.value());
    }
    return out;
  }

  std::string edge_props(std::string_view id) const {
    const graph::EdgeRecord* e = graph_.live_edge_by_id(id);
    if (e == nullptr) return "<none>";
    std::string out;
    const graph::EdgeProperties props = graph_.edge_properties(*e);
    // The capacity is asked for and not the size, since an emptied map also has size 0. After
    // dropping edge 0's weight the text is empty, while a new edge without properties gives "<no
    // map>".
    if (props->capacity() == 0) return "<no map>";
    for (const value::PropertyMap::Entry& p : *props) {
      out += p.key().str() + "=" + value::value_text(p.value()) + " ";
    }
    return out;
  }

  graph::TraversalGraph graph_;
  graph::TraversalGraph twin_;
  // The changes of the last run that succeeded on graph_, in the order in which they were made;
  // the twin's are not kept.
  std::vector<graph::Mutation> last_changes_;
};

// The one text expected when a run under read access tries to write.
constexpr const char* kReadOnly =
    "error: Invalid element state: Cannot mutate immutable graph reference";

// The first free numbers are 7 for vertices and 6 for edges, as the two kinds count separately.
// The id "7x" is not a number and leaves the sequence alone, so the next automatic vertex is 8.
TEST_F(WriteRunTest, AutomaticIdsFollowTheSampleIds) {
  EXPECT_EQ(run(add_v({"person"})), std::vector<std::string>{"v7"});
  EXPECT_EQ(run(v({"1"}).add_e("knows").to({"2"})), std::vector<std::string>{"e6(1->2)"});
  EXPECT_EQ(run(add_v({"x"}).property_id(val("7x"))), std::vector<std::string>{"v7x"});
  EXPECT_EQ(run(add_v()), std::vector<std::string>{"v8"});
}

TEST_F(WriteRunTest, AnExplicitNumericIdMovesTheSequenceAndATakenIdDoesNot) {
  // Giving "7" by hand moves the sequence to 7, so the next automatic id is 8 and can't collide.
  // "x9" does not move it, and the run after that draws 9.
  EXPECT_EQ(run(add_v({"a"}).property_id(val("7"))), std::vector<std::string>{"v7"});
  EXPECT_EQ(run(add_v()), std::vector<std::string>{"v8"});
  EXPECT_EQ(run(add_v().property_id(val("x9"))), std::vector<std::string>{"vx9"});
  EXPECT_EQ(run(add_v()), std::vector<std::string>{"v9"});
  EXPECT_EQ(run(add_v().property_id(val("7"))),
            std::vector<std::string>{"error: Vertex with ID '7' already exists in the graph"});
  // Still 9, as the refused id "7" neither drew a number nor set the sequence back.
  EXPECT_EQ(graph_.vertex_sequence(), 9u);
  // The integer 7 and the text "7" are the same id, so this collides as well.
  EXPECT_EQ(run(add_v().property_id(val(7))),
            std::vector<std::string>{"error: Vertex with ID '7' already exists in the graph"});
}

// One row: the name for failure messages, the traversal and the texts that run() must give. The
// ids in the texts depend on the rows above it.
struct WriteCase {
  const char* name;
  Traversal traversal;
  std::vector<std::string> results;
};

TEST_F(WriteRunTest, VertexCreationForms) {
  // The ids trace the rows: one vertex is v7, the two software vertices bring v8 and v9, and the
  // label traversal on vertex 2 gives v10. The label of a failing row is checked before a vertex
  // is made, whether it has the wrong type, is missing or contains "::".
  const WriteCase cases[] = {
      {"no label", add_v(), {"v7"}},
      {"one per incoming traverser", v().has_label({"software"}).add_v({"copy"}), {"v8", "v9"}},
      {"a label traversal per traverser", v({"2"}).add_v(__().values({"name"})), {"v10"}},
      {"a label traversal yielding a number", v({"2"}).add_v(__().values({"age"})),
       {"error: Cast exception: expected type [string], got type 'int64'"}},
      {"a label traversal yielding nothing", v({"2"}).add_v(__().values({"missing"})),
       {"error: Cast exception: expected type [string], got type 'null'"}},
      {"a label with ::", add_v({"a::b"}).property("x", val(1)),
       {"error: Vertex label 'a::b' is invalid: it contains \"::\", which GraphSON and GraphML "
        "vertex label export reserve as the multi-label delimiter"}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  // The label comes from the name of vertex 2, but its properties are not copied.
  EXPECT_EQ(vertex_text("10"), "vadas;");
  // An empty text means that the vertex exists with no label and no property.
  EXPECT_EQ(vertex_text("7"), "");
  // Six sample vertices and the four created ones; the failing rows added none.
  EXPECT_EQ(graph_.live_vertex_count(), 10u);
}

TEST_F(WriteRunTest, ATraverserOfBulkTwoCreatesTwoVerticesAndTwoTraversersOfBulkOne) {
  // The pipeline is compiled as a child and run with execute_pipeline, which lets the test hand in
  // a traverser with a bulk of its choice.
  Result<step::Pipeline> p = compile_child(__().add_v({"x"}));
  ASSERT_TRUE(p);
  // The context is used for both runs below, so the option set between them applies to the second
  // one alone.
  TraversalContext ctx;
  ctx.attach_graph(graph_, GraphAccess::kWrite);
  TraverserBatch in;
  in.push_back(Traverser{value::TraverserValue::vertex(graph::to_vertex_ref(*graph_.vertex_by_id("1"))),
                         kNoPath, 2, kNoSack});
  Result<TraverserBatch> out = execute_pipeline(ctx, *p, std::move(in));
  ASSERT_TRUE(out) << out.error()->message();
  ASSERT_EQ(out->size(), 2u);
  // The incoming bulk of 2 can't be kept as one traverser of bulk 2, since the two new vertices
  // are different elements. It is expanded into two traversers of bulk 1.
  EXPECT_EQ((*out)[0].bulk, 1u);
  EXPECT_EQ(text((*out)[0].value) + text((*out)[1].value), "v7v8");

  // A bulk beyond what the run may expand writes nothing.
  ctx.options.bulk_max_expansion = 3;
  TraverserBatch big;
  big.push_back(Traverser{value::TraverserValue::computed(val(1)), kNoPath, 4, kNoSack});
  Result<TraverserBatch> refused = execute_pipeline(ctx, *p, std::move(big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error::root_cause(*refused.error()).message(),
            "Step 'add_v' would have to materialize 4 values, more than the limit of 3 "
            "(bulk.max_expansion)");
  // Six sample vertices and the two from the first run. The refused bulk of 4 is above the limit
  // of 3 and leaves no vertex, not even the three that would have been within it.
  EXPECT_EQ(graph_.live_vertex_count(), 8u);
}

// An end that is not given is the incoming vertex, so v(1).add_e("self") makes a loop. A start
// step has no incoming vertex and must name both ends. An edge as the incoming value is refused
// when it would have to serve as an end, and is accepted when from() and to() name both.
TEST_F(WriteRunTest, EdgeCreationForms) {
  // In the path label row "2" is both a step label on vertex 4 and a vertex id. The label wins and
  // the edge runs 4->1. The rows that fail between e17 and e18 draw no edge id, so an end must be
  // resolved and checked before an id is taken.
  const WriteCase cases[] = {
      {"a loop on the incoming vertex", v({"1"}).add_e("self"), {"e6(1->1)"}},
      {"from() makes the incoming vertex the in-vertex", v({"1"}).add_e("knows").from({"2"}),
       {"e7(2->1)"}},
      {"two from() ends and three to() ends, out-vertex major",
       g().add_e("x").from({"1", "2"}).to({"3", "4", "5"}),
       {"e8(1->3)", "e9(1->4)", "e10(1->5)", "e11(2->3)", "e12(2->4)", "e13(2->5)"}},
      {"a path label before a vertex id", v({"4"}).as({"2"}).v({"1"}).add_e("p").from({"2"}),
       {"e14(4->1)"}},
      {"a traversal end yielding an integer id",
       v({"1"}).property("to", val(5)).add_e("t").to(__().values({"to"})), {"e15(1->5)"}},
      {"a label traversal", v({"1"}).add_e(__().values({"name"})).to({"3"}), {"e16(1->3)"}},
      {"properties written after add_e are folded in",
       v({"1"}).add_e("w").property("since", val(2020)).to({"2"}), {"e17(1->2)"}},
      {"only from() as a start step", g().add_e("knows").from({"1"}),
       {"error: Query execution error: add_e() as a start step has no incoming vertex, so it "
        "needs to() (and from())"}},
      {"only to() as a start step", g().add_e("knows").to({"2"}),
       {"error: Query execution error: add_e() as a start step has no incoming vertex, so it "
        "needs from() (and to())"}},
      {"a list label", v({"1"}).add_e_list({"a", "b"}).to({"2"}),
       {"error: Query execution error: an array is not allowed as the 'label' argument for "
        "add_e(); pass a single string"}},
      {"an end that names nothing", v({"1"}).add_e("k").from({"nobody"}),
       {"error: Cast exception: expected type [vertex or vertex id], got type 'null'"}},
      {"a float end", v({"1"}).property("to", val(5.0)).add_e("k").to(__().values({"to"})),
       {"error: Cast exception: expected type [vertex or vertex id], got type 'number'"}},
      {"an edge as the incoming value", e({"0"}).add_e("k").to({"2"}),
       {"error: Cast exception: expected type [vertex or vertexProperty (linked) or computed "
        "(linked)], got type 'edge'"}},
      {"an edge as the incoming value with both ends", e({"0"}).add_e("k").from({"1"}).to({"2"}),
       {"e18(1->2)"}},
      {"one id for two edges", v({"1"}).add_e("k").to({"2", "3"}).property_id(val("e1")),
       {"error: Edge with ID 'e1' already exists in the graph"}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  // The property was recorded before to(), yet it must end up on the new edge.
  EXPECT_EQ(edge_props("17"), "since=2020 ");
  // The first of the two edges could take the id "e1" and the second collided with it. The
  // rollback must remove the first one too.
  EXPECT_EQ(graph_.live_edge_by_id("e1"), nullptr);
}

// Every pair of ends is one edge: a product above bulk.max_expansion is
// refused before the first edge, and a long one is interruptible per edge.
TEST_F(WriteRunTest, EdgeProductsAreBoundedAndInterruptible) {
  // Two out-vertices times three in-vertices are 6 edges, one more than the limit of 5.
  EXPECT_EQ(run(g().with_option("bulk.max_expansion", val(5))
                    .add_e("x")
                    .from({"1", "2"})
                    .to({"3", "4", "5"})),
            std::vector<std::string>{"error: Step 'add_e' would have to materialize 6 values, "
                                     "more than the limit of 5 (bulk.max_expansion)"});
  // These are the sample's own six edges, so the refused product wrote none.
  EXPECT_EQ(graph_.live_edge_count(), 6u);
  // A product equal to the limit is allowed: 6 edges under a limit of 6.
  EXPECT_EQ(run(g().with_option("bulk.max_expansion", val(6))
                    .add_e("x")
                    .from({"1", "2"})
                    .to({"3", "4", "5"}))
                .size(),
            6u);

  // 32 x 32 ends in a run cancelled from the start: the step itself stops
  // at its interruption check, before the last edge.
  for (int i = 0; i < 32; ++i) {
    // The vertices are added to graph_ and not to the twin. From here on the two graphs differ, so
    // the rest of the test uses graph_ directly and does not go through run().
    ASSERT_TRUE(graph_.add_vertex(value::ShortString("n" + std::to_string(i)), {}, {}));
  }
  const Names ends = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11", "n12", "n13", "n14", "n15", "n16", "n17", "n18", "n19", "n20", "n21", "n22", "n23", "n24", "n25", "n26", "n27", "n28", "n29", "n30", "n31"};
  Result<step::Pipeline> p = compile(g().add_e("x").from(ends).to(ends));
  ASSERT_TRUE(p);
  TraversalContext ctx;
  ctx.attach_graph(graph_, GraphAccess::kWrite);
  // The shared flag is true before the step starts, so the first check that looks at it must
  // report the cancellation.
  ctx.interrupt = InterruptState::for_testing(monotonic_now(), {},
                                              std::make_shared<std::atomic<bool>>(true));
  // Counted before the unit begins, as the bound below is relative to it.
  const std::uint64_t edges = graph_.live_edge_count();
  const std::uint64_t start = graph_.begin_unit();
  // The step is taken out of the pipeline and called directly, so that no check by the driver or
  // between steps can be what stops the run.
  Result<TraverserBatch> out = p->front().as<step::MutationStep>()->mutate(ctx, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(error::root_cause(*out.error()).kind(), error::TraverserErrorKind::kCancelled);
  // 32 times 32 ends would make 1024 edges. Some may exist when the check fires, so the test asks
  // for fewer than the full product and not for none.
  EXPECT_LT(graph_.live_edge_count(), edges + 1024);
  // Takes back the edges made before the interruption, which the direct call left in the open
  // unit.
  graph_.rollback_unit(start, graph::RollbackReason{});
}

// An end named by a step label reads the path, so path analysis must have
// the as() step record it; a label that is also a vertex id still names the
// labelled vertex.
TEST_F(WriteRunTest, EndsNamedByStepLabels) {
  // out("knows") from vertex 1 yields vertex 4 and then 2, which fixes the order of the new ids.
  // from("a") makes the labelled vertex 1 the out-vertex, so the edges are 1->4 and 1->2.
  EXPECT_EQ(run(v({"1"}).as({"a"}).out({"knows"}).add_e("likes").from({"a"})),
            (std::vector<std::string>{"e6(1->4)", "e7(1->2)"}));
  EXPECT_EQ(run(v({"1"}).as({"a"}).out({"knows"}).add_e("likes").to({"a"})),
            (std::vector<std::string>{"e8(4->1)", "e9(2->1)"}));
  EXPECT_EQ(run(v({"1"}).as({"a"}).out({"knows"}).as({"b"}).add_e("x").from({"a"}).to({"b"})),
            (std::vector<std::string>{"e10(1->4)", "e11(1->2)"}));
  // Vertex 1 carries the step label "2". Had the id been looked up first, the edges would be 2->4
  // and 2->2.
  EXPECT_EQ(run(v({"1"}).as({"2"}).out({"knows"}).add_e("k").from({"2"})),
            (std::vector<std::string>{"e12(1->4)", "e13(1->2)"}));
}

// The name passed to to() is looked up among the side effects as well: "s" holds the text "4",
// which is then read as a vertex id.
TEST_F(WriteRunTest, AnEndNamedBySideEffect) {
  // A single value under the name is the vertex; a list under it is refused.
  EXPECT_EQ(run(g().with_side_effect("s", val("4")).v({"1"}).add_e("k").to({"s"})),
            std::vector<std::string>{"e6(1->4)"});
  // Even a list of one element is refused, and the error calls it an array.
  EXPECT_EQ(run(g().with_side_effect("s", Value::list({val("4")})).v({"1"}).add_e("k").to({"s"})),
            std::vector<std::string>{
                "error: Cast exception: expected type [vertex or vertex id], got type 'array'"});
}

TEST_F(WriteRunTest, PropertyWrites) {
  // The rows build on each other: vertex 1 gets age 30 and then x, and the later failing rows must
  // leave both as they are. A value traversal that yields several results writes the first, so
  // name and age on vertex 6 give n="peter". One that yields nothing writes nothing and still
  // passes the vertex on.
  const WriteCase cases[] = {
      {"replaces a value in place", v({"1"}).property("age", val(30)), {"v1"}},
      {"appends a new key", v({"1"}).property("x", val(true)), {"v1"}},
      {"single cardinality on a vertex", v({"2"}).property(Cardinality::kSingle, "age", val(1)),
       {"v2"}},
      {"a key traversal", v({"4"}).property(__().values({"name"}), val(1)), {"v4"}},
      {"a value traversal yielding nothing writes nothing",
       v({"4"}).property("m", __().values({"missing"})), {"v4"}},
      {"a value traversal's first result", v({"6"}).property("n", __().values({"name", "age"})),
       {"v6"}},
      {"a number is no element", inject({val(1)}).property("k", val(1)),
       {"error: Cast exception: expected type [vertex or edge], got type 'computed'"}},
      {"cardinality on an edge", e({"0"}).property(Cardinality::kSingle, "w", val(1)),
       {"error: Property cardinality can only be set for a Vertex: property(Cardinality.single, "
        "..) was applied to an edge"}},
      {"list cardinality on a vertex", v({"1"}).property(Cardinality::kList, "tag", val("x")),
       {"error: Cardinality.list is not supported: Knotwarden stores one value per property key "
        "(property() would write a second value)"}},
      {"a key traversal yielding a number", v({"1"}).property(__().values({"age"}), val(1)),
       {"error: Cast exception: expected type [string], got type 'int64'"}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  // age keeps its place between name and x, since replacing a value does not move its key.
  EXPECT_EQ(vertex_text("1"), "person; name=\"marko\" age=30 x=true");
  EXPECT_EQ(vertex_text("2"), "person; name=\"vadas\" age=1");
  // The name of vertex 4 served as the key, hence josh=1. There is no key "m", as its value
  // traversal gave nothing.
  EXPECT_EQ(vertex_text("4"), "person; name=\"josh\" age=32 josh=1");
  EXPECT_EQ(vertex_text("6"), "person; name=\"peter\" age=35 n=\"peter\"");
}

TEST_F(WriteRunTest, PropertyAtAJsonPath) {
  const value::JsonPathRef path = jpath("meta.k");
  // The vertex has no "meta" yet, so writing meta.k must create the map around the new member.
  EXPECT_EQ(run(v({"1"}).property(path, val(1))), std::vector<std::string>{"v1"});
  EXPECT_EQ(vertex_text("1"), "person; name=\"marko\" age=29 meta={\"k\": 1}");
  // The combination of a cardinality and a path is refused as a whole, and the message gives the
  // path in its full form with the leading "$.".
  EXPECT_EQ(run(v({"1"}).property(Cardinality::kSingle, path, val(1))),
            std::vector<std::string>{
                "error: Cannot write property path '$.meta.k': property(Cardinality, jpath(..), "
                "value) is not supported"});
}

TEST_F(WriteRunTest, TokenProperties) {
  // The id 70 moves the vertex sequence although it came as an integer, so the next automatic id
  // is v71. A label given by token replaces the literal label "a" and does not add to it. An empty
  // id is refused with the same type message as a float, although its type is string.
  const WriteCase cases[] = {
      {"an id past a plain property", add_v({"person"}).property("name", val("x")).property_id(val("p1")),
       {"vp1"}},
      {"an integer id", add_v().property_id(val(70)), {"v70"}},
      {"a label replaces the literal labels", add_v({"a"}).property_label(val("b")), {"v71"}},
      {"an id on an existing vertex", v({"1"}).property_id(val("9")),
       {"error: property(T.id, ..) can only set the id of an element add_v()/add_e() is creating"}},
      {"a label on add_e", v({"1"}).add_e("x").to({"2"}).property_label(val("y")),
       {"error: property(T.label, ..) can only set the label of a vertex add_v() is creating (an "
        "edge's label comes from add_e(label))"}},
      {"a label on add_v with a label traversal",
       v({"1"}).add_v(__().values({"name"})).property_label(val("b")),
       {"error: property(T.label, ..) can only set the label of a vertex add_v() is creating (an "
        "edge's label comes from add_e(label))"}},
      {"an empty id", add_v().property_id(val("")),
       {"error: Cast exception: expected type [string or integer], got type 'string'"}},
      {"a float id", add_v().property_id(val(1.5)),
       {"error: Cast exception: expected type [string or integer], got type 'float64'"}},
      {"a number label", add_v().property_label(val(5)),
       {"error: Cast exception: expected type [non-empty string], got type 'int64'"}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  EXPECT_EQ(vertex_text("p1"), "person; name=\"x\"");
  // Vertex 71 has the token's label alone; had the two been combined, the text would be "a;b;".
  EXPECT_EQ(vertex_text("71"), "b;");
  // A token step no traverser reaches fails nothing.
  EXPECT_EQ(run(v({"nobody"}).property_id(val("9"))), std::vector<std::string>{});
}

TEST_F(WriteRunTest, TokenFoldingLeavesOneCreatingStep) {
  // Compiling moves the token label into add_v and leaves the plain property as a step of its own,
  // which the rule is then called on directly.
  Result<step::Pipeline> p = compile(add_v({"a"}).property_label(val("b")).property("k", val(1)));
  ASSERT_TRUE(p);
  optimizer::add_property_fold(*p);
  // One entry remains, with the label already "b" and the folded key listed without its value.
  EXPECT_EQ(describe_entries(*p),
            std::vector<std::string>{"Mutation add_v add_v(\"b\", properties: [\"k\"])"});
  // Without a creating step in front, the id can't be folded and stays a separate step, so the
  // error comes when a vertex reaches it.
  Result<step::Pipeline> q = compile(v({"1"}).property_id(val("9")));
  ASSERT_TRUE(q);
  EXPECT_EQ(describe_entries(*q).back(), "Mutation property property(T.id, \"9\")");
}

TEST_F(WriteRunTest, FoldedPropertiesPastSixteenAreCutInsideTheList) {
  Traversal t = add_v({"a"});
  std::string keys;
  // Seventeen keys, k0 to k16, are one more than the text shows. The expected list takes the first
  // sixteen, and the closing note must still give the full count of 17.
  for (int i = 0; i < 17; ++i) {
    const std::string key = "k" + std::to_string(i);
    // The builder call returns the longer traversal, so its result has to be assigned back.
    t = t.property(key, val(i));
    if (i < 16) keys += (i > 0 ? ", \"" : "\"") + key + "\"";
  }
  Result<step::Pipeline> p = compile(t);
  ASSERT_TRUE(p);
  optimizer::add_property_fold(*p);
  EXPECT_EQ(describe_entries(*p),
            std::vector<std::string>{"Mutation add_v add_v(\"a\", properties: [" + keys +
                                     ", \u2026 (17 items)])"});
}

TEST_F(WriteRunTest, PropertyMapsAndRemoval) {
  // Vertex 1 receives a and b, the refused maps change nothing, and removing a leaves b=2. The map
  // with "x" and "T.label" is refused as a whole, so x must not appear either. The hidden key is
  // an error only when a traverser reaches the step: from vertex "nobody" the run gives no result
  // and no error.
  const WriteCase cases[] = {
      {"a map", v({"1"}).property_map({{"a", val(1)}, {"b", val(2)}}), {"v1"}},
      {"a map on an edge", e({"0"}).property_map({{"w2", val(1)}}), {"e0(1->2)"}},
      {"a token-like key", v({"1"}).property_map({{"x", val(1)}, {"T.label", val("y")}}),
       {"error: Query execution error: map key \"T.label\" is reserved for a token and cannot be "
        "written by property(map); use property(T.id, v) / property(T.label, v) right after "
        "add_v() instead"}},
      {"a hidden key", v({"1"}).property_map({{"~h", val(1)}}),
       {"error: Query execution error: Property key can not be a hidden key: ~h"}},
      {"a bad key no traverser reaches", v({"nobody"}).property_map({{"~h", val(1)}}), {}},
      {"list cardinality on a vertex", v({"2"}).property_map({{"c", val(1)}}, Cardinality::kList),
       {"error: Cardinality.list is not supported: Knotwarden stores one value per property key "
        "(property() would write a second value)"}},
      {"single cardinality on an edge", e({"0"}).property_map({{"c", val(1)}}, Cardinality::kSingle),
       {"error: Property cardinality can only be set for a Vertex: property(Cardinality.single, "
        "..) was applied to an edge"}},
      {"remove one key", v({"1"}).remove_property({"a"}), {"v1"}},
      {"remove a missing key", v({"1"}).remove_property({"nope"}), {"v1"}},
      {"remove every key", v({"4"}).remove_property(), {"v4"}},
      {"remove from an edge without a map", v({"1"}).add_e("m").to({"2"}).remove_property(),
       {"e6(1->2)"}},
      {"remove from a number", inject({val(1)}).remove_property(),
       {"error: Cast exception: expected type [vertex or edge], got type 'computed'"}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  EXPECT_EQ(vertex_text("1"), "person; name=\"marko\" age=29 b=2");
  EXPECT_EQ(vertex_text("2"), "person; name=\"vadas\" age=27");
  // Removing without a key list takes all properties of the vertex but leaves its label.
  EXPECT_EQ(vertex_text("4"), "person;");
  EXPECT_EQ(edge_props("0"), "weight=0.5 w2=1 ");
  // Edge 6 was created without properties, and the removal did not give it a map.
  EXPECT_EQ(edge_props("6"), "<no map>");
}

TEST_F(WriteRunTest, ScriptFormsOfTheWritingSteps) {
  const value::JsonPathRef path = jpath("meta.k");
  // The texts start with the step's kind and name, followed by its call in script form. A token
  // property shares the entry of add_v. add_e_list compiles here and is written "<invalid>".
  // property_json writes its members in key order, a before b, with the JSON text escaped once
  // more as a script string, hence the run of backslashes.
  const std::pair<Traversal, std::string> cases[] = {
      {__().add_v(), "Mutation add_v add_v()"},
      {__().add_v({"a", "b"}).property_id(val("p1")), "Mutation add_v add_v(\"a\", \"b\").property(T.id, \"p1\")"},
      {__().add_v(__().values({"name"})), "Mutation add_v add_v(__.values(\"name\"))"},
      {__().add_e("knows").from({"a"}).to(__().out()),
       "Mutation add_e add_e(\"knows\").from(\"a\").to(__.out())"},
      {__().add_e_list({"a"}), "Mutation add_e add_e(<invalid>)"},
      {__().property(Cardinality::kSingle, "age", val(30)),
       "Mutation property property(Cardinality.single, \"age\", 30)"},
      {__().property(path, val("x")), "Mutation property property(jpath(\"$.meta.k\"), \"x\")"},
      {__().property(__().values({"k"}), __().values({"name"})),
       "Mutation property property(__.values(\"k\"), __.values(\"name\"))"},
      {__().property_map({{"age", val(30)}}, Cardinality::kSingle),
       "Mutation property property(Cardinality.single, #{age: 30})"},
      {__().remove_property(), "Mutation remove_property remove_property()"},
      {__().remove_property({"a"}), "Mutation remove_property remove_property(\"a\")"},
      {__().remove_property({"a", "b"}), "Mutation remove_property remove_property([\"a\", \"b\"])"},
      {__().drop(), "Filter drop drop()"},
      {__().add_label("a\"b"), "Mutation add_label add_label(\"a\\\"b\")"},
      {__().drop_label("a"), "Mutation drop_label drop_label(\"a\")"},
      {__().set_label("a"), "Mutation set_label set_label(\"a\")"},
      {__().property_json(Obj({{"b", val(1)}, {"a", val("x\"y")}})),
       "Mutation property_json property_json(\"{\\\"a\\\":\\\"x\\\\\\\"y\\\",\\\"b\\\":1}\")"},
      {__().json_path("$.a[0]"), "FlatMap json_path json_path(\"$.a[0]\")"},
  };
  for (const auto& [t, expected] : cases) {
    Result<step::Pipeline> p = compile_child(t);
    ASSERT_TRUE(p) << expected;
    // The first entry is the one compared, so a step that follows it would not be noticed here.
    EXPECT_EQ(describe_entries(*p).front(), expected);
  }
}

TEST_F(WriteRunTest, ReadAccessRefusesEveryWriteAndLeavesTheGraph) {
  const std::uint64_t vertices = graph_.live_vertex_count();
  // A step with nothing to write passes, as an empty map or an empty document does.
  // add_label("person") on vertex 1 is refused even though the label is already there, so the
  // access is checked before the step finds out that nothing would change.
  const WriteCase cases[] = {
      {"add_v", add_v({"x"}), {kReadOnly}},
      {"add_e", v({"1"}).add_e("k").to({"2"}), {kReadOnly}},
      {"property", v({"1"}).property("age", val(1)), {kReadOnly}},
      {"property(map)", v({"1"}).property_map({{"a", val(1)}}), {kReadOnly}},
      {"an empty map passes", v({"1"}).property_map({}), {"v1"}},
      {"remove_property", v({"1"}).remove_property({"age"}), {kReadOnly}},
      {"removing from an element without properties passes",
       v({"1"}).out_e({"knows"}).limit(1).remove_property({}), {kReadOnly}},
      {"drop", v({"1"}).drop(), {kReadOnly}},
      {"drop of a stale-free property", v({"1"}).properties({"age"}).drop(), {kReadOnly}},
      {"add_label that would change nothing", v({"1"}).add_label("person"), {kReadOnly}},
      {"set_label", e({"0"}).set_label("x"), {kReadOnly}},
      {"property_json", v({"1"}).property_json(Obj({{"a", val(1)}})), {kReadOnly}},
      {"property_json with an empty document passes", v({"1"}).property_json(Obj({})), {"v1"}},
      // The step's own checks come first.
      {"drop of a number", inject({val(1)}).drop(),
       {"error: Cast exception: expected type [vertex or vertexProperty or edge or edgeProperty], "
        "got type 'int64'"}},
      {"add_label on an edge", e({"0"}).add_label("x"),
       {"error: The add_label() step takes a vertex, but got a value of type 'edge'"}},
      {"add_e's end check first", v({"1"}).add_e("k").to({"nobody"}),
       {"error: Cast exception: expected type [vertex or vertex id], got type 'null'"}},
  };
  for (const WriteCase& c : cases) {
    // The braces make a RunOptions with read access. Both graphs get it, so the refusal must be
    // the same with the rules on and off.
    EXPECT_EQ(run(c.traversal, {GraphAccess::kRead}), c.results) << c.name;
  }
  EXPECT_EQ(graph_.live_vertex_count(), vertices);
  // Checks the contents as well, since an unchanged vertex count would miss a property written to
  // vertex 1.
  EXPECT_EQ(vertex_text("1"), "person; name=\"marko\" age=29");
}

// The automatic-id sequences are not rolled back: an id drawn in a unit that
// rolled back is never handed out again.
TEST_F(WriteRunTest, AFailingRunLeavesGraphStatisticsAndUndoLogAsTheyWere) {
  // The counts are taken once, before the loop. Each failing run must bring the graph back to
  // them, so a leftover from one run would also fail the runs after it.
  const std::uint64_t vertices = graph_.live_vertex_count();
  const std::uint64_t edges = graph_.live_edge_count();
  const std::uint64_t people = graph_.statistics().label_count("person");
  const std::uint64_t log = graph_.undo_log_size();
  // The first three fail in a step of their own, after earlier writes: a taken id, a number as a
  // label and an end that names nothing. The others write successfully and then reach
  // fail("stop"), which tests the undoing of drops, label changes and merges.
  const Traversal failing[] = {
      v().add_v({"person"}).property("k", val(1)).add_v().property_id(val("1")),
      v({"1"}).add_e("k").to({"2"}).in_v().add_v(__().values({"age"})),
      v().property("age", val(0)).add_e("k").to({"nobody"}),
      v({"1"}).add_v({"person"}).add_e("k").to({"2"}).property("w", val(1)).fail("stop"),
      v({"1"}).side_effect(__().drop()).fail("stop"),
      v().properties({"age"}).side_effect(__().drop()).fail("stop"),
      v({"1"}).add_label("boss").drop_label("person").fail("stop"),
      v({"1"}).out_e().set_label("x").fail("stop"),
      merge_v({{"T.label", val("person")}, {"name", val("new")}}).fail("stop"),
      merge_e({{"T.label", val("k")}, {"Direction.OUT", val("1")}, {"Direction.IN", val("2")}})
          .fail("stop"),
      merge_v({{"name", val("marko")}}).option(Merge::kOnMatch, {{"age", val(1)}}).fail("stop"),
  };
  for (const Traversal& t : failing) {
    const std::vector<std::string> out = run(t);
    // Exactly one text: a second one would be the "rules off" difference. It must be an ASSERT, as
    // the next line reads out[0].
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].starts_with("error: ")) << out[0];
    EXPECT_EQ(graph_.live_vertex_count(), vertices);
    EXPECT_EQ(graph_.live_edge_count(), edges);
    EXPECT_EQ(graph_.statistics().label_count("person"), people);
    EXPECT_EQ(graph_.undo_log_size(), log);
    EXPECT_EQ(vertex_text("1"), "person; name=\"marko\" age=29");
    // The label "boss" exists only inside the failed run, so its count must return to 0 and not
    // stay behind.
    EXPECT_EQ(graph_.statistics().label_count("boss"), 0u);
    // Checks that dropping and restoring vertex 1 also restored the order of its edges: vertex 4
    // before vertex 2. The read goes through both graphs, so it covers the rollback of the twin as
    // well.
    EXPECT_EQ(run(v({"1"}).out({"knows"})), (std::vector<std::string>{"v4", "v2"}));
  }
}

TEST_F(WriteRunTest, ASucceedingRunCommitsItsChangesInOrder) {
  // Four writing steps are recorded, but n is folded into add_v and w into add_e.
  ASSERT_EQ(run(add_v({"p"}).property("n", val(1)).add_e("k").to({"1"}).property("w", val(2))),
            std::vector<std::string>{"e6(7->1)"});
  std::vector<std::string_view> ops;
  for (const graph::Mutation& m : last_changes_) ops.push_back(graph::mutation_op_name(m));
  // Two changes and no set_property between them show that the new elements were created with
  // their properties in place.
  EXPECT_EQ(ops, (std::vector<std::string_view>{"add_vertex", "add_edge"}));
  EXPECT_EQ(edge_props("6"), "w=2 ");
  // Vertex 7 already exists here, so there is no creating step to fold into, and the write and the
  // removal are recorded separately in the order of the steps.
  EXPECT_EQ(run(v({"7"}).property("m", val(3)).remove_property({"n"})), std::vector<std::string>{"v7"});
  ops.clear();
  for (const graph::Mutation& m : last_changes_) ops.push_back(graph::mutation_op_name(m));
  EXPECT_EQ(ops, (std::vector<std::string_view>{"set_property", "remove_property"}));
}

// A row that also states how many vertices and edges the graph must have after the run.
struct DropCase {
  const char* name;
  Traversal traversal;
  std::vector<std::string> results;
  std::uint64_t vertices;
  std::uint64_t edges;
};

TEST_F(WriteRunTest, DropRemovesWhatItsTraversersName) {
  // From 6 vertices and 6 edges, dropping vertex 1 takes its three edges along and leaves 5 and 3.
  // v().both() reaches vertices more than once, and a traverser whose vertex is already gone does
  // nothing, so the run ends with 0 and 0 and no error. Dropping properties changes neither count.
  // A value read by values("age") can be dropped, while an injected number can't.
  const DropCase cases[] = {
      {"edges", v({"1"}).out_e({"knows"}).drop(), {}, 6, 4},
      {"a vertex takes its edges", v({"1"}).drop(), {}, 5, 3},
      {"vertices reached again are stale and remove nothing", v().both().drop(), {}, 0, 0},
      {"one traverser per vertex, bulk or not", v({"1", "1", "1"}).drop(), {}, 5, 3},
      {"vertex properties", v().properties({"age"}).drop(), {}, 6, 6},
      {"edge properties", e().properties({"weight"}).drop(), {}, 6, 6},
      {"a property read as its value", v({"1"}).values({"age"}).drop(), {}, 6, 6},
      {"a missing property is no error", v({"1"}).properties({"nope"}).drop(), {}, 6, 6},
      {"a number", inject({val(1)}).drop(),
       {"error: Cast exception: expected type [vertex or vertexProperty or edge or edgeProperty], "
        "got type 'int64'"}, 6, 6},
      {"a path", v({"1"}).path().drop(),
       {"error: Cast exception: expected type [vertex or vertexProperty or edge or edgeProperty], "
        "got type 'path'"}, 6, 6},
  };
  for (const DropCase& c : cases) {
    // Each row starts from the sample, as its counts are absolute.
    reset_graphs();
    EXPECT_EQ(run(c.traversal), c.results) << c.name;
    EXPECT_EQ(graph_.live_vertex_count(), c.vertices) << c.name;
    EXPECT_EQ(graph_.live_edge_count(), c.edges) << c.name;
  }
  // The counts in the table can't show that a property went away, so two property drops are
  // repeated here and the contents are read.
  reset_graphs();
  ASSERT_EQ(run(v().properties({"age"}).drop()), std::vector<std::string>{});
  EXPECT_EQ(vertex_text("1"), "person; name=\"marko\"");
  ASSERT_EQ(run(e({"0"}).properties({"weight"}).drop()), std::vector<std::string>{});
  EXPECT_EQ(edge_props("0"), "");
  // Edge 1 keeps its weight, so the drop was limited to the edge that was named.
  EXPECT_EQ(edge_props("1"), "weight=0.4 ");
}

// id(), label() and labels() stand for the element's own fields: dropping
// them must not remove a stored property that shares the key.
// has_value() by the kind of what arrives: a removed vertex is dropped, a
// removed edge or a property removed earlier in the run fails, a record is
// searched member by member, a path is refused.
TEST_F(WriteRunTest, HasValueByTheKindOfWhatArrives) {
  // Records the step through the generic call() with its kind and arguments. The wanted value is
  // taken by value and moved into them.
  const auto has_value = [](const Traversal& t, Value wanted) {
    return t.call(StepCallKind::kHasValue, ValueArgs{{std::move(wanted)}, 0});
  };
  // The side effect drops the element or property before has_value() sees it, while the traverser
  // still refers to it. A removed vertex is filtered out without an error, but a removed edge or
  // property fails the run. The record matches because one member equals "marko", and it is passed
  // on whole.
  const WriteCase cases[] = {
      {"a removed vertex", has_value(v({"1"}).side_effect(__().drop()), val("marko")), {}},
      {"a removed edge", has_value(e({"0"}).side_effect(__().drop()), val(0.5)),
       {"error: Cast exception: expected type [edge], got type 'null'"}},
      {"a removed property",
       has_value(v({"1"}).properties({"age"}).side_effect(__().drop()), val(29)),
       {"error: Property 'age' not found on element type 'vertex'"}},
      {"a record's members", has_value(v({"1"}).project({"n"}).by("name"), val("marko")),
       {"{\"n\": \"marko\"}"}},
      {"a path", has_value(v({"1"}).path(), val(1)),
       {"error: Cast exception: expected type [computed or vertexProperty or edgeProperty or "
        "vertex or edge], got type 'path'"}},
  };
  for (const WriteCase& c : cases) {
    // The rows remove vertex 1 and edge 0, which later rows need again.
    reset_graphs();
    EXPECT_EQ(run(c.traversal), c.results) << c.name;
  }
}

TEST_F(WriteRunTest, DropRefusesTokensAndKeepsAPropertyOfTheSameKey) {
  // Vertex 1 now has stored properties under the keys "id" and "label", next to its real id and
  // label.
  ASSERT_EQ(run(v({"1"}).property("id", val("kept")).property("label", val("too"))),
            std::vector<std::string>{"v1"});
  EXPECT_EQ(run(v({"1"}).id().drop()),
            std::vector<std::string>{"error: Cast exception: expected type [vertex or "
                                     "vertexProperty or edge or edgeProperty], got type 'string'"});
  EXPECT_EQ(run(v({"1"}).label().drop()),
            std::vector<std::string>{"error: Cast exception: expected type [vertex or "
                                     "vertexProperty or edge or edgeProperty], got type 'string'"});
  // Both stored properties are still there, so a refused drop did not fall back to the property of
  // the same key.
  EXPECT_EQ(vertex_text("1"), "person; name=\"marko\" age=29 id=\"kept\" label=\"too\"");
}

TEST_F(WriteRunTest, DropRecordsItsRemovalsAsChanges) {
  // Vertex 2 has a single edge, from vertex 1, so one edge removal is expected before the vertex's
  // own.
  ASSERT_EQ(run(v({"2"}).drop()), std::vector<std::string>{});
  std::vector<std::string_view> ops;
  for (const graph::Mutation& m : last_changes_) ops.push_back(graph::mutation_op_name(m));
  // The vertex's edge goes first, as its removal unlinked it.
  EXPECT_EQ(ops, (std::vector<std::string_view>{"drop_edge", "drop_vertex"}));
  // This run's changes are replaced by those of the next one, which is why the list below has one
  // entry and no drop_edge.
  ASSERT_EQ(run(e({"1"}).drop()), std::vector<std::string>{});
  ASSERT_EQ(run(v({"4"}).properties({"age"}).drop()), std::vector<std::string>{});
  ops.clear();
  for (const graph::Mutation& m : last_changes_) ops.push_back(graph::mutation_op_name(m));
  EXPECT_EQ(ops, (std::vector<std::string_view>{"remove_property"}));
}

TEST_F(WriteRunTest, LabelSteps) {
  // The label steps append and keep the order: vertex 1 ends as person, manager, boss. A label
  // with "::" is refused on a vertex but accepted by set_label on an edge. Dropping a label that
  // is not there, or adding one that is, passes the vertex on without an error.
  const WriteCase cases[] = {
      {"add_label appends", v({"1"}).add_label("manager").add_label("boss"), {"v1"}},
      {"a label already there", v({"3"}).add_label("software"), {"v3"}},
      {"a label with ::", v({"4"}).add_label("a::b"),
       {"error: Vertex label 'a::b' is invalid: it contains \"::\", which GraphSON and GraphML "
        "vertex label export reserve as the multi-label delimiter"}},
      {"drop_label of the only label", v({"2"}).drop_label("person"), {"v2"}},
      {"drop_label of a label not there", v({"5"}).drop_label("person"), {"v5"}},
      {"set_label", e({"0"}).set_label("likes"), {"e0(1->2)"}},
      {"set_label with ::", e({"1"}).set_label("a::b"), {"e1(1->3)"}},
      {"set_label on a vertex", v({"1"}).set_label("x"),
       {"error: The set_label() step takes an edge, but got a value of type 'vertex'"}},
      {"drop_label on a number", inject({val(1)}).drop_label("x"),
       {"error: The drop_label() step takes a vertex, but got a value of type 'int64'"}},
      {"add_label on a removed vertex", v({"6"}).side_effect(__().drop()).add_label("x"),
       {"error: The vertex was removed earlier in this query; its id, label and value are no "
        "longer available"}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  EXPECT_EQ(vertex_text("1"), "person;manager;boss; name=\"marko\" age=29");
  // The only label is gone, so the text starts with the blank before the first property. The
  // vertex itself stays.
  EXPECT_EQ(vertex_text("2"), " name=\"vadas\" age=27");
  EXPECT_EQ(vertex_text("5"), "software; name=\"ripple\" lang=\"java\"");
  EXPECT_EQ(graph_.statistics().label_count("manager"), 1u);
  // These reads check that lookups follow the change: the new vertex label is found by has_label,
  // and the relabelled edges are followed by out() under their new names.
  EXPECT_EQ(run(v().has_label({"boss"})), std::vector<std::string>{"v1"});
  EXPECT_EQ(run(v({"1"}).out({"likes"})), std::vector<std::string>{"v2"});
  EXPECT_EQ(run(v({"1"}).out({"a::b"})), std::vector<std::string>{"v3"});
  // A label already carried changes nothing.
  ASSERT_EQ(run(v({"3"}).add_label("software").drop_label("nope")), std::vector<std::string>{"v3"});
  // The list belongs to the run just above, which succeeded, so an empty list means that it
  // recorded no change at all.
  EXPECT_TRUE(last_changes_.empty());
}

using MergeEntries = std::vector<PropertyMapArgs::Entry>;

// The error the path analysis reports before a run, or "none".
std::string merge_pending(const Traversal& t) {
  // Stops after the path analysis and executes nothing, so an error returned here was found before
  // a traverser moved. A compile error gets its own prefix so that it can't be taken for one of
  // the analysis.
  Result<step::Pipeline> p = compile(t);
  if (!p) return "compile: " + p.error()->message();
  Result<PathPlan> plan = run_path_analysis(*p, {}, true);
  return plan ? "none" : error::root_cause(*plan.error()).message();
}

// A vertex fits when it has the label and all the given properties with equal types: age 27.0 does
// not match the stored integer 27, so a new vertex is made. An id in the map does not override the
// other keys: vertex 1 with the name "other" doesn't fit, and creating it then collides with the
// existing id.
TEST_F(WriteRunTest, MergeVFindsOrCreates) {
  const MergeEntries person_a = {{"T.label", val("person")}, {"name", val("a")}};
  // Names and ids carry over between rows: v10 is created with age 3, a list cardinality is
  // refused, and a single one then sets 5. With two incoming traversers the first creates v9 and
  // the second finds it. The rows that fail draw no automatic id, so v11 and v12 follow on without
  // a gap.
  const WriteCase cases[] = {
      {"creates from the map", merge_v(person_a), {"v7"}},
      {"then finds what it created", merge_v(person_a), {"v7"}},
      {"finds every vertex of a label that fits", merge_v({{"T.label", val("software")}}),
       {"v3", "v5"}},
      {"an int64 never fits a float64", merge_v({{"name", val("vadas")}, {"age", val(27.0)}}),
       {"v8"}},
      {"an id whose vertex does not fit collides",
       merge_v({{"T.id", val("1")}, {"name", val("other")}}),
       {"error: Vertex with ID '1' already exists in the graph"}},
      {"no incoming traverser, not a start", v({"nobody"}).merge_v(person_a), {}},
      {"one call per traverser, each seeing the last",
       v({"1", "2"}).merge_v({{"name", val("once")}}), {"v9", "v9"}},
      {"onMatch writes each match",
       merge_v({{"T.label", val("software")}}).option(Merge::kOnMatch, {{"seen", val(true)}}),
       {"v3", "v5"}},
      {"onCreate completes the created vertex",
       merge_v({{"name", val("b")}}).option(Merge::kOnCreate, {{"name", val("b")}, {"age", val(3)}}),
       {"v10"}},
      {"onMatch with list cardinality writes nothing",
       merge_v({{"name", val("b")}}).option(Merge::kOnMatch, {{"age", val(4)}}, Cardinality::kList),
       {"error: Cardinality.list is not supported: Knotwarden stores one value per property key "
        "(merge_v() would write a second value)"}},
      {"onMatch with single cardinality replaces",
       merge_v({{"name", val("b")}}).option(Merge::kOnMatch, {{"age", val(5)}}, Cardinality::kSingle),
       {"v10"}},
      {"a map from a traversal, per traverser",
       v({"4"}).merge_v(__().project({"copy"}).by("name")), {"v11"}},
      {"a traversal giving no map", v({"1"}).merge_v(__().out({"nope"})),
       {"error: merge_v() traversal produced no map (in the merge() map of merge_v())"}},
      {"a traversal giving a vertex", v({"1"}).merge_v(__().identity()),
       {"error: merge_v() expects a map, got vertex (in the merge() map of merge_v())"}},
      {"onMatch from a traversal sees the match",
       merge_v({{"name", val("ripple")}}).option(Merge::kOnMatch, __().project({"was"}).by("name")),
       {"v5"}},
      {"onCreate from a traversal yielding nothing",
       v({"1"}).merge_v({{"name", val("c")}}).option(Merge::kOnCreate, __().out({"nope"})), {"v12"}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  EXPECT_EQ(vertex_text("7"), "person; name=\"a\"");
  EXPECT_EQ(vertex_text("3"), "software; name=\"lop\" lang=\"java\" seen=true");
  EXPECT_EQ(vertex_text("10"), " name=\"b\" age=5");
  EXPECT_EQ(vertex_text("11"), " copy=\"josh\"");
  // Shows both onMatch forms on one vertex: seen came from the literal map, and was from a
  // traversal that started at the matched vertex and read its name.
  EXPECT_EQ(vertex_text("5"), "software; name=\"ripple\" lang=\"java\" seen=true was=\"ripple\"");
  // An onCreate traversal that yields nothing adds nothing, whereas a merge map traversal that
  // yields nothing is an error.
  EXPECT_EQ(vertex_text("12"), " name=\"c\"");
}

TEST_F(WriteRunTest, MergeEFindsOrCreates) {
  const MergeEntries knows_1_2 = {
      {"T.label", val("knows")}, {"Direction.OUT", val("1")}, {"Direction.IN", val("2")}};
  const MergeEntries knows_1_3 = {
      {"T.label", val("knows")}, {"Direction.OUT", val("1")}, {"Direction.IN", val("3")}};
  // The text "Merge.outV" as an end is a placeholder and no vertex id. An option(Merge.outV, ..)
  // has to supply the vertex.
  const MergeEntries to_2_from_placeholder = {
      {"T.label", val("x")}, {"Direction.OUT", val("Merge.outV")}, {"Direction.IN", val("2")}};
  // The ends may come from the map, from onCreate or from an option for a placeholder. A map in
  // such an option must fit exactly one vertex: the name "josh" gives vertex 4 and the edge 4->2,
  // while the label "software" fits two and is refused. A traversal there may yield an id, so the
  // integer 6 gives the edge 1->6, but a float is no id.
  const WriteCase cases[] = {
      {"finds an edge", merge_e(knows_1_2), {"e0(1->2)"}},
      {"creates one", merge_e(knows_1_3), {"e6(1->3)"}},
      {"then finds it", merge_e(knows_1_3), {"e6(1->3)"}},
      {"an int64 property never fits a float64",
       merge_e({{"Direction.OUT", val("1")}, {"Direction.IN", val("2")}, {"weight", val(1)}}),
       {"e7(1->2)"}},
      {"onMatch writes the match",
       merge_e(knows_1_2).option(Merge::kOnMatch, {{"seen", val(true)}}), {"e0(1->2)"}},
      {"onCreate adds to the new edge",
       merge_e({{"T.label", val("likes")}, {"Direction.OUT", val("2")}, {"Direction.IN", val("1")}})
           .option(Merge::kOnCreate, {{"since", val(2020)}}),
       {"e8(2->1)"}},
      {"an end that names no vertex",
       merge_e({{"Direction.OUT", val("nobody")}, {"Direction.IN", val("2")}}),
       {"error: Vertex id could not be resolved from mergeE: nobody"}},
      {"no end at all", merge_e({{"T.label", val("zz")}}), {"error: Out Vertex not specified"}},
      {"no in end", merge_e({{"T.label", val("zz")}, {"Direction.OUT", val("1")}}),
       {"error: In Vertex not specified"}},
      {"ends only in onCreate",
       merge_e({{"T.label", val("zz")}})
           .option(Merge::kOnCreate, {{"Direction.OUT", val("3")}, {"Direction.IN", val("4")}}),
       {"e9(3->4)"}},
      {"a placeholder without its option", merge_e(to_2_from_placeholder),
       {"error: Out Vertex not specified: the map names Merge.outV but there is no "
        "option(Merge.outV, ..)"}},
      {"a placeholder and a map that names one vertex",
       merge_e(to_2_from_placeholder).option(Merge::kOutV, {{"name", val("josh")}}), {"e10(4->2)"}},
      {"a placeholder and a map that names several",
       merge_e(to_2_from_placeholder).option(Merge::kOutV, {{"T.label", val("software")}}),
       {"error: option(Merge.outV, #{\"T.label\": \"software\"}) matched 2 vertices; it must "
        "identify exactly one vertex"}},
      {"a placeholder and a map that names none",
       merge_e(to_2_from_placeholder).option(Merge::kOutV, {{"name", val("nobody")}}),
       {"error: Vertex id could not be resolved from mergeE: option(Merge.outV, #{name: "
        "\"nobody\"}) matched no vertex"}},
      {"a placeholder and a traversal yielding an integer id",
       merge_e({{"T.label", val("y")}, {"Direction.OUT", val("1")}, {"Direction.IN", val("Merge.inV")}})
           .option(Merge::kInV, __().constant(val(6))),
       {"e11(1->6)"}},
      {"a placeholder and a traversal yielding a float",
       merge_e({{"T.label", val("y")}, {"Direction.OUT", val("1")}, {"Direction.IN", val("Merge.inV")}})
           .option(Merge::kInV, __().constant(val(2.5))),
       {"error: option(Merge.inV, ..) must yield a vertex or a vertex id, got float64"}},
      {"a placeholder and a traversal yielding nothing",
       merge_e({{"T.label", val("y")}, {"Direction.OUT", val("1")}, {"Direction.IN", val("Merge.inV")}})
           .option(Merge::kInV, __().constant(val(1)).limit(0)),
       {"error: Vertex id could not be resolved from mergeE: option(Merge.inV, "
        "__.constant(1).limit(0)) produced no vertex"}},
      {"a map from a traversal giving nothing", v({"1"}).merge_e(__().out({"nope"})),
       {"error: merge_e() traversal produced no map (in the merge() map of merge_e())"}},
      {"an id taken by another edge",
       merge_e({{"T.id", val("0")}, {"T.label", val("other")}, {"Direction.OUT", val("1")},
                {"Direction.IN", val("2")}}),
       {"error: Edge with ID '0' already exists in the graph"}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  EXPECT_EQ(edge_props("0"), "weight=0.5 seen=true ");
  EXPECT_EQ(edge_props("8"), "since=2020 ");
  // Six sample edges and the six created as e6 to e11; finding an edge and failing added none.
  EXPECT_EQ(graph_.live_edge_count(), 12u);
}

TEST_F(WriteRunTest, MergeErrorsFoundWhileBuildingComeBeforeTheRun) {
  // Most of these start from a vertex that doesn't exist, so no traverser would ever reach the
  // merge step and the mistake must be found from the arguments alone. The analysis also looks
  // into child traversals, as the side_effect() row shows. The last row is a correct merge and
  // must report nothing.
  const std::pair<Traversal, std::string> cases[] = {
      {v({"nobody"}).merge_v({{"T.id", val(1.5)}}),
       "T.id must be a string or an integer, got float64 (in the merge() map of merge_v())"},
      {v({"nobody"}).merge_v({{"a", val(1)}}).option(Merge::kOutV, {{"name", val("x")}}),
       "merge_v() takes only option(Merge.onCreate, ..) and option(Merge.onMatch, ..); "
       "option(Merge.outV, ..) resolves an edge vertex of merge_e() (in option(outV) of merge_v())"},
      {v({"nobody"}).merge_e({{"a", val(1)}}).option(Merge::kOnCreate, {{"b", val(1)}}, Cardinality::kSingle),
       "Property cardinality can only be set for a Vertex: merge_e(Cardinality.single, ..) was "
       "applied to an edge"},
      {v({"nobody"}).merge_v({{"a", val(1)}}).option(Merge::kOnCreate, {{"a", val(2)}}),
       "option(onCreate) cannot override values from merge() argument: a is 1 in merge_v() but 2 "
       "in option(onCreate)"},
      {v({"nobody"}).side_effect(__().merge_v(val("x"))),
       "merge_v() expects a map, got string (in the merge() map of merge_v())"},
      {merge_v({{"a", val(1)}}), "none"},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(merge_pending(t), expected);
  // A later option of the same token replaces the earlier one with its error.
  EXPECT_EQ(merge_pending(merge_v({{"a", val(1)}})
                              .option(Merge::kOnCreate, {{"~h", val(1)}})
                              .option(Merge::kOnCreate, {{"b", val(1)}})),
            "none");
}

TEST_F(WriteRunTest, ScriptFormsOfTheMergeSteps) {
  // The bracket at the end tells how candidates are found: by id, by label, by the edges of a
  // known end or by a scan. The id 1 is written as the text "1" and allows a lookup, while 1.5
  // can't be an id and falls back to the scan. A map from a traversal isn't known yet and reads
  // "dynamic". The keys have a fixed order, with T.label before name although it was given second.
  const std::pair<Traversal, std::string> cases[] = {
      {merge_v({{"name", val("a")}, {"T.label", val("person")}})
           .option(Merge::kOnMatch, {{"age", val(1)}}, Cardinality::kSingle),
       "Mutation merge_v merge_v(#{\"T.label\": \"person\", name: \"a\"}).option(Merge.onMatch, "
       "#{age: Cardinality.single(1)}, Cardinality.single) [lookup: label]"},
      {merge_v({{"T.id", val(1)}}), "Mutation merge_v merge_v(#{\"T.id\": \"1\"}) [lookup: id]"},
      {merge_v({{"T.id", val(1.5)}}), "Mutation merge_v merge_v(#{\"T.id\": 1.5}) [lookup: scan]"},
      {merge_v({}).option(Merge::kInV, {{"a", val(1)}}), "Mutation merge_v merge_v(#{}) [lookup: scan]"},
      {v().merge_v(__().identity()), "Mutation merge_v merge_v(__.identity()) [lookup: dynamic]"},
      {merge_e({{"T.label", val("knows")}, {"Direction.OUT", val("1")}, {"Direction.IN", val("2")}})
           .option(Merge::kOnCreate, {{"since", val(2020)}}),
       "Mutation merge_e merge_e(#{\"T.label\": \"knows\", \"Direction.OUT\": \"1\", "
       "\"Direction.IN\": \"2\"}).option(Merge.onCreate, #{since: 2020}) [lookup: out-edges]"},
      {merge_e({{"T.id", val("9")}, {"Direction.IN", val("Merge.inV")}})
           .option(Merge::kInV, __().constant(val(2))),
       "Mutation merge_e merge_e(#{\"T.id\": \"9\", \"Direction.IN\": Merge.inV})"
       ".option(Merge.inV, __.constant(2)) [lookup: in-edges]"},
      {v().option(Merge::kOnMatch, {{"a", val(1)}}), "FlatMap option option(Merge.onMatch, #{a: 1})"},
  };
  for (const auto& [t, expected] : cases) {
    Result<step::Pipeline> p = compile(t);
    ASSERT_TRUE(p) << expected;
    // The merge step is the last entry because its options were folded into it, so a leftover
    // option entry would show up here instead.
    EXPECT_EQ(describe_entries(*p).back(), expected);
  }
  // An option with no merge step before it fails only when reached.
  EXPECT_EQ(run(v({"nobody"}).option(Merge::kOnMatch, {{"a", val(1)}})), std::vector<std::string>{});
  const std::vector<std::string> reached = run(v({"1"}).option(Merge::kOnMatch, {{"a", val(1)}}));
  // Must stop the test when there is no text, since the next check reads the first one.
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_TRUE(reached[0].starts_with("error: option(Merge.onMatch, #{a: 1}) modulates a "
                                     "choose(traversal)/branch(traversal) or merge_v()/merge_e() step"))
      << reached[0];
}

TEST_F(WriteRunTest, PropertyJsonWritesEveryMemberInKeyOrder) {
  // Members are written in key order and not in the order given: b and a become a=2, b=1. A list
  // is stored as one property and is not spread over several. Without a traverser the step fails,
  // while an empty document passes the vertices on unchanged.
  const WriteCase cases[] = {
      {"members in key order", v({"1"}).property_json(Obj({{"b", val(1)}, {"a", val(2)}})), {"v1"}},
      {"an empty document passes every vertex", v().has_label({"software"}).property_json(Obj({})),
       {"v3", "v5"}},
      {"a list is one property",
       v({"2"}).property_json(Obj({{"tags", Value::list({val(1), val(2)})}})), {"v2"}},
      {"an existing key keeps its place", v({"4"}).property_json(Obj({{"name", val("J")}})), {"v4"}},
      {"an edge", e({"0"}).property_json(Obj({{"a", val(1)}})),
       {"error: Cast exception: expected type [vertex], got type 'edge'"}},
      {"no traverser", g().property_json(Obj({{"a", val(1)}})),
       {"error: Cast exception: expected type [vertex or edge], got type 'null'"}},
      {"a document that is not an object", v({"1"}).property_json(val(5)),
       {"error: Cast exception: expected type [object], got type 'number'"}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  EXPECT_EQ(vertex_text("1"), "person; name=\"marko\" age=29 a=2 b=1");
  EXPECT_EQ(vertex_text("2"), "person; name=\"vadas\" age=27 tags=[1, 2]");
  // The key name was already there, so its new value takes the old place before age.
  EXPECT_EQ(vertex_text("4"), "person; name=\"J\" age=32");
}

TEST_F(WriteRunTest, JsonPathReadsOneValue) {
  const Value doc = Obj({{"a", Value::list({val(1), val(2), val(3)})}, {"b", Obj({{"c", val("x")}})}});
  // An index counts from 0, and a negative one from the end: -1 in [1, 2, 3] gives 3. A path that
  // leads nowhere, such as index 3 of that list, gives no result and no error. On a vertex
  // "$.name" reads a property, but the vertex itself is no value, so "$" gives nothing. A path
  // that doesn't parse is reported only when a traverser reaches the step.
  const WriteCase cases[] = {
      {"the last element", inject({doc}).json_path("$.a[-1]"), {"3"}},
      {"past the end", inject({doc}).json_path("$.a[3]"), {}},
      {"a nested member", inject({doc}).json_path("$.b.c"), {"\"x\""}},
      {"the whole value", inject({val(5)}).json_path("$"), {"5"}},
      {"a vertex property", v({"1"}).json_path("$.name"), {"\"marko\""}},
      {"a vertex itself", v({"1"}).json_path("$"), {}},
      {"a vertex by index", v({"1"}).json_path("$[0]"), {}},
      {"a property's value", v({"1"}).values({"name"}).json_path("$"), {"\"marko\""}},
      {"a name on a string", v({"1"}).values({"name"}).json_path("$.x"), {}},
      {"a text that does not parse", v({"1"}).json_path("$..a"),
       {"error: Invalid JSONPath '$..a': recursive descent ('..') is not supported (at position "
        "1); use a literal path like \"$.a.b\""}},
      {"a text that does not parse, reached by nothing", v({"nobody"}).json_path("$..a"), {}},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
