// What scripts record: each step call of a script appends exactly the record
// its form describes to a new traversal value, and leaves the value it was
// called on as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/testing/script_fixture.hpp"
#include "knotwarden/script/source/traversal_api.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"

namespace knotwarden::script {
namespace {

using testing::RecordingEngine;

// One script and the text expected from it: the recorded steps separated by spaces, or a message
// that starts with "error: " when the call is refused.
struct RecordCase {
  const char* script;
  const char* recorded;
};

TEST(RecordingTest, ScriptCallsRecordTheirForms) {
  // Lists are treated by role. Ids are flattened and turned into text, so v([[1, 2], 3]) records
  // three ids, and v([]) is the same as v(). inject keeps a list as one value, so inject([1, 2])
  // differs from inject(1, 2). For labels, out(()) records one empty label, which is not the same
  // as out() with none.
  const RecordCase cases[] = {
      {"g", ""},
      {"g.v()", "v()"},
      {"g.V()", "v()"},
      {"g.v([])", "v()"},
      {R"(g.v("1").out("knows").values("name"))", R"(v("1") out("knows") values("name"))"},
      {"g.v(1, 2)", R"(v("1", "2"))"},
      {"g.v([1, 2])", R"(v("1", "2"))"},
      {"g.v([[1, 2], 3])", R"(v("1", "2", "3"))"},
      {R"(g.v(#{id: "1"}))", R"(v("1"))"},
      {"g.e()", "e()"},
      {"g.E(7)", R"(e("7"))"},
      {"g.v(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)", R"(v("1", "2", "3", "4", "5", "6", "7", "8", "9", "10"))"},
      // Labels: one, a list, several, anything as its text.
      {"g.v().out()", "v() out()"},
      {R"(g.v().out(["knows"]))", R"(v() out("knows"))"},
      {R"(g.v().out("a", "b").out("b", "a").out("a", "a"))",
       R"(v() out("a", "b") out("b", "a") out("a", "a"))"},
      {R"(g.v().out(5).out(()))", R"(v() out("5") out(""))"},
      {R"(g.v().in("x").in_("x").inE("y").in_e("y"))", R"(v() in("x") in("x") in_e("y") in_e("y"))"},
      {R"(g.v().both("x").bothE().outE("z").out_e())", R"(v() both("x") both_e() out_e("z") out_e())"},
      {"g.e().in_v().outV().both_v().other_v()", "e() in_v() out_v() both_v() other_v()"},
      {"__.out()", "out()"},
      // Starts and source options.
      {"g.inject()", "inject()"},
      {"g.inject([1, 2])", "inject([1, 2])"},
      {"g.inject(1, 2)", "inject(1, 2)"},
      {"g.with_sack(1).v()", "with_sack(1) v()"},
      {"g.withPath().v()", "with_path() v()"},
      {"g.with_sack(1, 2)", "error: Data type incorrect: int64 (expecting an Operator: with_sack(initial, "
                            "UnaryOperator) split operators are not supported; the second argument is the merge "
                            "Operator, for example with_sack(1, Operator.sum)) (line 1, position 3)"},
      {R"(g.with_side_effect("x", [1]).v())", R"(with_side_effect("x", [1]) v())"},
      {R"(g.withSideEffect("x", g).v())", R"(with_side_effect("x", graph) v())"},
      {"g.v().has_label()", "v() has_label()"},
      {R"(g.v().has_label("person").values("name").count())", R"(v() has_label("person") values("name") count())"},
  };
  // Built with a graph, since one row passes g itself as a side effect and expects it to be
  // recorded as graph.
  RecordingEngine e(graph::SharedGraph::make());
  // EXPECT rather than ASSERT, so that one failing row does not hide the rest; the script is
  // printed to tell which row it was.
  for (const RecordCase& c : cases) EXPECT_EQ(e.recorded(c.script), c.recorded) << c.script;
}

// Branches twice from the same t. If a step were appended in place, the first script would give
// "v() out() in()" instead of "v()".
TEST(RecordingTest, StepsLeaveTheirReceiverAsItWas) {
  RecordingEngine e;
  EXPECT_EQ(e.recorded("let t = g.v(); let a = t.out(); let b = t.in(); t"), "v()");
  EXPECT_EQ(e.recorded("let t = g.v(); let a = t.out(); let b = t.in(); a"), "v() out()");
  EXPECT_EQ(e.recorded("let t = g.v(); let a = t.out(); let b = t.in(); b"), "v() in()");
  // Two equal calls on one receiver: b must hold a single out("a"), not the one recorded for a as
  // well.
  EXPECT_EQ(e.recorded(R"(let t = g.v(); let a = t.out("a"); let b = t.out("a"); b)"), R"(v() out("a"))");
}

// In bad, t.out() succeeds and v(#{}) then fails, because the map has no id. The expected text
// also shows that the failed chain left no out() behind on t.
TEST(RecordingTest, AReceiverInASharedCellIsFreeAgainAfterTheCall) {
  RecordingEngine e(graph::SharedGraph::make());
  // A closure captures `t` in a shared cell; the first call fails, the
  // second must find the cell free again.
  EXPECT_EQ(e.recorded(R"(let t = g.v(); let bad = || t.out().v(#{}); let good = || t.out("x");
                          try { bad.call() } catch {} good.call())"),
            R"(v() out("x"))");
  // The captured t is both the receiver and an argument, so the call has to read the same cell in
  // two roles.
  EXPECT_EQ(e.recorded(R"(let t = g; let f = || t.with_side_effect("k", t); f.call())"),
            R"(with_side_effect("k", graph))");
  // Typed arguments captured by a closure arrive in their cells too.
  EXPECT_EQ(e.recorded(R"(let k = "k"; let b = true; let f = || g.with_bulk(b).with_side_effect(k, 1); f.call())"),
            R"(with_side_effect("k", 1))");
}

TEST(RecordingTest, CallsNoFormTakesFindNoFunction) {
  RecordingEngine e;
  // rfind with position 0 looks only at the start of the string, so this is a prefix test. Ten ids
  // are accepted in the table of the first test; the eleventh leaves no form that fits.
  EXPECT_EQ(e.recorded("g.v(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)").rfind("error: Function not found: v (", 0), 0u)
      << e.recorded("g.v(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)");
  EXPECT_EQ(e.recorded("g.out_v(1)").rfind("error: Function not found: out_v (", 0), 0u);
  // A list form's name belongs to every type: on anything else it is not
  // there either.
  EXPECT_EQ(e.recorded("out(5)").rfind("error: Function not found: out (", 0), 0u);
}

TEST(RecordingTest, ArgumentErrorsRecordNothing) {
  RecordingEngine e;
  // Only the text up to the first newline is compared. Without a newline, find returns npos and
  // substr keeps the whole string.
  const std::string refused = e.recorded(R"(g.v(#{name: "x"}))");
  EXPECT_EQ(refused.substr(0, refused.find('\n')),
            "error: Runtime error: Error: Argument mismatch for step 'V': expected ids (strings, numbers, UUIDs), "
            "elements or lists of them, got a map without an `id` key");
  EXPECT_EQ(e.recorded(R"(g.E(#{}))").rfind("error: Runtime error: Error: Argument mismatch for step 'E'", 0), 0u);
  // Too deep for the value-depth limit: the limit's error, nothing recorded.
  const std::string deep = e.recorded("let x = 1; for i in 0..200 { x = [x]; } g.inject(x)");
  // The loop wraps 1 in 200 arrays, one per pass, which is beyond the limit of 128 quoted in the
  // message.
  EXPECT_EQ(deep.substr(0, deep.find('\n')),
            "error: Runtime error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)");
}

// Guards the cost of a step as well as its result. Copying all earlier calls at each of the 100000
// steps would mean about five billion record copies, so the time taken would show it.
TEST(RecordingTest, BuildingALongTraversalShareItsPrefix) {
  RecordingEngine e;
  auto r = e.run("let t = g.v(); for i in 0..100000 { t = t.out(); } t");
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  // t points into the value held by r, so r has to stay alive until the last check.
  const ScriptGraphTraversalSource* t = traversal_of(*r);
  ASSERT_NE(t, nullptr);
  // The 100000 out() calls plus the starting v().
  EXPECT_EQ(t->calls.size(), 100001u);
}

// Writing a key that is already present replaces its value in place: b ends with two options, k
// and the bulk one, not three, while a still holds k as 1.
TEST(RecordingTest, OptionsAreWrittenOnACopy) {
  RecordingEngine e;
  auto r = e.run(R"(let a = g.with("k", 1); let b = a.with("k", 2).with_bulk(false); [a, b])");
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  const engine::Array& both = r->as_array();
  const ScriptGraphTraversalSource* a = traversal_of(both[0]);
  const ScriptGraphTraversalSource* b = traversal_of(both[1]);
  // ASSERT, because the lines below dereference both pointers.
  ASSERT_TRUE(a != nullptr && b != nullptr);
  ASSERT_EQ(a->options.size(), 1u);
  EXPECT_EQ(a->options[0].second, value::Value::integer(1));
  ASSERT_EQ(b->options.size(), 2u);
  EXPECT_EQ(b->options[0].second, value::Value::integer(2));
  // The option is stored in the opposite sense to the call: with_bulk(false) becomes bulk.one set
  // to true.
  EXPECT_EQ(std::string_view(b->options[1].first), "bulk.one");
  EXPECT_EQ(b->options[1].second, value::Value::boolean(true));
}

TEST(RecordingTest, ScriptsSeeTheTraversalTypeByItsName) {
  RecordingEngine e;
  auto r = e.run("type_of(g.v())");
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(r->as_string().view(), "GraphTraversalSource");
}

// An empty result from register_traversal_api means that it reported no problem for any row. The
// alias is empty when there is nothing to capitalise: "out" has no underscore, and in "in_" no
// letter follows it.
TEST(RecordingTest, EveryRowRegisters) {
  engine::Module m;
  EXPECT_TRUE(register_traversal_api(m).empty());
  EXPECT_EQ(camel_case_alias("has_label"), "hasLabel");
  EXPECT_EQ(camel_case_alias("with_side_effect"), "withSideEffect");
  EXPECT_EQ(camel_case_alias("out"), "");
  EXPECT_EQ(camel_case_alias("in_"), "");
}

}  // namespace
}  // namespace knotwarden::script
