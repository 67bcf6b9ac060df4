// The barrier, aggregation and range forms: each records what the C++
// record builder records for the same call, the edge cases record exactly
// the kinds they name, and every refusal reads as users will see it.
#include <gtest/gtest.h>

#include <string>

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script {
namespace {
namespace barrier_test {

namespace rb = traversal::compiler::testing;
using rb::val;
using traversal::compiler::ByArg;

// Token values as script variables, until the token namespaces are in
// every script's scope.
void give_tokens(testing::RecordingEngine& e) {
  // Every value here is a custom Dynamic wrapping a C++ token, so a script hands a form the same
  // Scope, Order or Operator that the C++ side of a case names. A test whose scripts mention
  // local, desc or by_age has to call this on its engine first, because the names exist only as
  // these variables.
  e.set_variable("local", engine::make_custom(Scope::kLocal));
  e.set_variable("global", engine::make_custom(Scope::kGlobal));
  e.set_variable("desc", engine::make_custom(Order::kDesc));
  e.set_variable("sum_op", engine::make_custom(Operator::kSum));
  e.set_variable("add_all", engine::make_custom(Operator::kAddAll));
  e.set_variable("norm_sack", engine::make_custom(Barrier::kNormSack));
  // The four below are by() tokens rather than enum values. They are recorded in different ways:
  // t_label reads back as by(T.label) and by_count as by(By.Count), while by_age gives by("age"),
  // the same text as passing the plain string "age".
  e.set_variable("t_label", engine::make_custom(rb::by_token(ByArg::Form::kLabel)));
  e.set_variable("t_key", engine::make_custom(rb::by_token(ByArg::Form::kKey)));
  e.set_variable("by_count", engine::make_custom(rb::by_token(ByArg::Form::kCount)));
  e.set_variable("by_age", engine::make_custom(rb::by_key("age")));
}

// The first line of an error as a script sees it, without the position the
// engine adds.
std::string refusal(testing::RecordingEngine& e, const std::string& script) {
  std::string text = e.recorded(script);
  const std::size_t at = text.rfind(" (line ");
  if (at != std::string::npos && text.find('\n') == std::string::npos) text.resize(at);
  return text;
}

// Each row pairs a script with the builder call that must give the same record. Steps with
// optional arguments get a row for each accepted shape, for example tail with nothing, a count, a
// scope, or both, because each shape has to be matched on its own.
TEST(BarrierStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  give_tokens(e);
  // The first field is the step's own name, not the spelling in the script: the groupCount("c")
  // row is still listed under group_count. The two cap rows expect one record from separate keys
  // and from an array of the same keys. The barrier(norm_sack) row has a builder call of its own,
  // since it carries a token where barrier(5) carries a size.
  const testing::ParityCase cases[] = {
      {"count", "g.v().count()", rb::v().count()},
      {"count", "g.v().count(local)", rb::v().count(Scope::kLocal)},
      {"limit", "g.v().limit(2)", rb::v().limit(2)},
      {"limit", "g.v().limit(local, 2)", rb::v().limit(Scope::kLocal, 2)},
      {"cap", R"(g.v().cap("a", "b"))", rb::v().cap({"a", "b"})},
      {"cap", R"(g.v().cap(["a", "b"]))", rb::v().cap({"a", "b"})},
      {"tree", "g.v().tree()", rb::v().tree()},
      {"tree", R"(g.v().tree("t"))", rb::v().tree("t")},
      {"fold", "g.v().fold()", rb::v().fold()},
      {"fold", "g.v().fold(0, sum_op)", rb::v().fold(val(0), Operator::kSum)},
      {"group", "g.v().group()", rb::v().group()},
      {"group", R"(g.v().group("g"))", rb::v().group("g")},
      {"group_count", "g.v().group_count()", rb::v().group_count()},
      {"group_count", R"(g.v().groupCount("c"))", rb::v().group_count("c")},
      {"order", "g.v().order()", rb::v().order()},
      {"order", "g.v().order(local)", rb::v().order(Scope::kLocal)},
      {"by", "g.v().order().by()", rb::v().order().by()},
      {"by", R"(g.v().order().by("age"))", rb::v().order().by("age")},
      {"by", R"(g.v().order().by("age", desc))", rb::v().order().by(rb::by_key("age"), Order::kDesc)},
      {"max", "g.v().max()", rb::v().max()},
      {"max", "g.v().max(local)", rb::v().max(Scope::kLocal)},
      {"mean", "g.v().mean()", rb::v().mean()},
      {"mean", "g.v().mean(local)", rb::v().mean(Scope::kLocal)},
      {"median", "g.v().median()", rb::v().median()},
      {"min", "g.v().min()", rb::v().min()},
      {"min", "g.v().min(local)", rb::v().min(Scope::kLocal)},
      {"sum", "g.v().sum()", rb::v().sum()},
      {"sum", "g.v().sum(local)", rb::v().sum(Scope::kLocal)},
      {"sample", "g.v().sample(2)", rb::v().sample(2)},
      {"sample", "g.v().sample(local, 2)", rb::v().sample(Scope::kLocal, 2)},
      {"discard", "g.v().discard()", rb::v().discard()},
      {"dedup", "g.v().dedup()", rb::v().dedup()},
      {"dedup", "g.v().dedup(local)", rb::v().dedup(Scope::kLocal)},
      {"dedup", R"(g.v().dedup("a"))", rb::v().dedup({"a"})},
      {"dedup", R"(g.v().dedup(local, "a", "b"))", rb::v().dedup(Scope::kLocal, {"a", "b"})},
      {"barrier", "g.v().barrier()", rb::v().barrier()},
      {"barrier", "g.v().barrier(5)", rb::v().barrier(5)},
      {"barrier", "g.v().barrier(norm_sack)", rb::v().barrier_norm_sack()},
      {"skip", "g.v().skip(1)", rb::v().skip(1)},
      {"skip", "g.v().skip(local, 1)", rb::v().skip(Scope::kLocal, 1)},
      {"tail", "g.v().tail()", rb::v().tail()},
      {"tail", "g.v().tail(2)", rb::v().tail(2)},
      {"tail", "g.v().tail(local)", rb::v().tail(Scope::kLocal)},
      {"tail", "g.v().tail(local, 2)", rb::v().tail(Scope::kLocal, 2)},
      {"range", "g.v().range(1, 3)", rb::v().range(1, 3)},
      {"range", "g.v().range(local, 1, 3)", rb::v().range(Scope::kLocal, 1, 3)},
  };
  // All rows run on the one engine prepared above, and the barrier table goes in beside them so
  // the comparison concerns these forms and not those of another step family.
  testing::expect_form_parity(e, cases, {internal::barrier_step_forms()});
}

// One row of a table test, used in two ways: the edge cases compare the whole recorded text, while
// the refusals compare only as many characters as the row gives.
struct DumpCase {
  const char* script;
  // The expected text, either the steps as they are dumped or the start of a message beginning
  // with "error: ".
  const char* recorded;
};

// Checks the dumped text instead of a builder record, which shows details that parity alone would
// not spell out: which defaults were filled in, what was clamped, and which of two similar calls
// was recorded as a different kind.
TEST(BarrierStepsTest, EdgeCasesRecordTheirKinds) {
  testing::RecordingEngine e;
  give_tokens(e);
  // Leaving the scope out and naming global are kept apart, so count() and count(global, 0) must
  // not be merged. The limit and range rows use the largest and smallest 64-bit integers to show
  // that bounds pass through unchanged. dedup("a", "a") keeps both labels, as nothing removes
  // duplicates while recording, and by(t_label, desc) becomes two by() records, the key first and
  // the order second.
  const DumpCase cases[] = {
      // A scope given is recorded, Scope.global included: kinds 24, 33, 34.
      {"g.v().count().count(global)", "v() count() count(global, 0)"},
      {"g.v().order().order(global)", "v() order() order(global, 0)"},
      {"g.v().dedup().dedup(global)", "v() dedup() dedup(global, 0)"},
      // Defaults: tail takes the last one, sample clamps below 0; the other
      // counts and bounds are recorded as given.
      {"g.v().tail().tail(1)", "v() tail(global, 1) tail(global, 1)"},
      {"g.v().tail(local).tail(local, 1)", "v() tail(local, 1) tail(local, 1)"},
      {"g.v().sample(-3).sample(local, -1)", "v() sample(global, 0) sample(local, 0)"},
      {"g.v().limit(-1).skip(-2).range(3, 1)", "v() limit(global, -1) skip(global, -2) range(global, 3, 1)"},
      {"g.v().limit(9223372036854775807)", "v() limit(global, 9223372036854775807)"},
      {"g.v().range(local, -9223372036854775808, 0)", "v() range(local, -9223372036854775808, 0)"},
      // cap: one key per argument; a lone array is the key list, an array
      // among several arguments one key of its literal text.
      {"g.v().cap()", "v() cap()"},
      {R"(g.v().cap(["a"]).cap("a"))", R"(v() cap("a") cap("a"))"},
      {"g.v().cap(5)", R"(v() cap("5"))"},
      {R"(g.v().cap("a", ["b"]))", R"(v() cap("a", "[\"b\"]"))"},
      {R"(g.v().cap([["a"], "b"]))", R"(v() cap("[\"a\"]", "b"))"},
      {R"(let keys = ["a", "b"]; let f = || g.v().cap(keys); f.call())", R"(v() cap("a", "b"))"},
      // An empty key is a key; no key is none.
      {R"(g.v().tree().tree(""))", R"(v() tree() tree(""))"},
      {R"(g.v().group_count("c").groupCount("c").group("g"))",
       R"(v() group_count("c") group_count("c") group("g"))"},
      {"g.v().fold([], add_all)", "v() fold([], op 9)"},
      // by(): keys from plain values, tokens as they are, label lists,
      // orders.
      {"g.v().order().by(5).by(true)", R"(v() order() by("5") by("true"))"},
      {"g.v().order().by(by_age)", R"(v() order() by("age"))"},
      {"g.v().group().by(t_label).by(t_key).by(by_count)", "v() group() by(T.label) by(T.key) by(By.Count)"},
      {R"(g.v().order().by(["person", "software"]).by([]))", R"(v() order() by(["person", "software"]) by([]))"},
      {"g.v().order().by(desc)", "v() order() by(Order.desc)"},
      {"g.v().order().by(__.out())", "v() order() by([out()])"},
      {"g.v().order().by(t_label, desc)", "v() order() by(T.label) by(Order.desc)"},
      // barrier sizes at both ends of their range.
      {"g.v().barrier(1).barrier(4294967295)", "v() barrier(1) barrier(4294967295)"},
      {R"(g.v().dedup("a", "b").dedup("a", "a"))", R"(v() dedup(global, 0, "a", "b") dedup(global, 0, "a", "a"))"},
      {R"(g.v().dedup(local, "a"))", R"(v() dedup(local, 0, "a"))"},
      {R"(let s = local; let a = "a"; g.v().dedup(s, a, "b"))", R"(v() dedup(local, 0, "a", "b"))"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every row that differs, and
  // the script is printed to tell which row it was.
  for (const DumpCase& c : cases) EXPECT_EQ(e.recorded(c.script), c.recorded) << c.script;
}

// Covers calls that reach a form and are turned down there, plus dedup(1, "a"), which matches no
// form because its first argument is neither a scope nor a string. With the arguments swapped,
// dedup("a", 1) does reach a form, and the message then speaks of the step label instead of a
// missing function.
TEST(BarrierStepsTest, RefusalsReadAsUsersSeeThem) {
  testing::RecordingEngine e;
  give_tokens(e);
  // The barrier rows sit just outside the accepted range: 0 is one below the lowest size and
  // 4294967296 one above the highest, which the edge cases accept. The float 2.0 is refused by
  // type although its value is whole. The fold row that wraps x 200 times goes well past the depth
  // limit of 128 its message reports.
  const DumpCase cases[] = {
      {"g.v().fold(0, 1)",
       "error: Data type incorrect: int64 (expecting an Operator (fold(seed, BiFunction) is not supported: pass an "
       "Operator, for example fold(0, Operator.sum)))"},
      {"g.v().fold(0, |a, b| a + b)",
       "error: Data type incorrect: Fn (expecting an Operator (fold(seed, BiFunction) is not supported: pass an "
       "Operator, for example fold(0, Operator.sum)))"},
      {R"(g.v().fold(0, "sum"))",
       "error: Data type incorrect: string (expecting an Operator (fold(seed, BiFunction) is not supported: pass an "
       "Operator, for example fold(0, Operator.sum)))"},
      {"let x = 1; for i in 0..200 { x = [x]; } g.v().fold(x, sum_op)",
       "error: Runtime error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)\n"
       "Help: "},
      {R"(g.v().order().by(["person", 1]))",
       "error: Runtime error: Error: Argument mismatch for step 'by': expected a list of vertex-label strings, got a "
       "list with an element of type int64\nHelp: Check function call signature and argument types in script."},
      {"g.v().order().by(#{})",
       "error: Data type incorrect: map (expecting a property key string, a list of label strings, a By token, a "
       "Column, an Order or a traversal)"},
      {"g.v().order().by((), desc)",
       "error: Data type incorrect: () (expecting a property key string, a list of label strings, a By token, a "
       "Column, an Order or a traversal)"},
      {"g.v().barrier(0)", "error: Runtime error: barrier(0): the size must be an integer from 1 to 4294967295"},
      {"g.v().barrier(-1)", "error: Runtime error: barrier(-1): the size must be an integer from 1 to 4294967295"},
      {"g.v().barrier(4294967296)",
       "error: Runtime error: barrier(4294967296): the size must be an integer from 1 to 4294967295"},
      {"g.v().barrier(-9223372036854775808)",
       "error: Runtime error: barrier(-9223372036854775808): the size must be an integer from 1 to 4294967295"},
      {"g.v().barrier(2.0)",
       "error: Data type incorrect: float64 (expecting integer barrier size (barrier(Consumer) is not supported))"},
      {R"(g.v().barrier("5"))",
       "error: Data type incorrect: string (expecting integer barrier size (barrier(Consumer) is not supported))"},
      {R"(g.v().dedup(1, "a"))", "error: Function not found: dedup (int64, string)"},
      {R"(g.v().dedup("a", 1))", "error: Data type incorrect: int64 (expecting a step label string)"},
      {"g.v().dedup(local, global)", "error: Data type incorrect: Scope (expecting a step label string)"},
  };
  // Each message is compared from its start for the length of the expected text, so a row may stop
  // early, as the depth row does after "Help: ".
  for (const DumpCase& c : cases) {
    const std::string got = refusal(e, c.script);
    // substr() cuts to at most the expected length. A shorter message comes back whole and then
    // fails the comparison, so a truncated refusal is not taken for a match.
    EXPECT_EQ(got.substr(0, std::string(c.recorded).size()), c.recorded) << c.script;
  }
}

// These calls fail while the engine looks for a function, before a builder can run. That separates
// them from the refusals above: fold(1) has no one-argument form to land on, whereas fold(0, 1)
// finds the two-argument form and is refused by it.
TEST(BarrierStepsTest, CallsNoFormTakesFindNoFunction) {
  testing::RecordingEngine e;
  give_tokens(e);
  // Floats are not converted to integers, so limit(2.5) and range(1.0, 2) match nothing. median
  // has no scoped form, unlike max, min, mean and sum. dedup does not take an array of labels as
  // cap does, and the last two rows show that eleven arguments are too many for either step.
  const char* const scripts[] = {
      R"(g.v().count("x"))",  "g.v().limit(2.5)",          "g.v().range(1.0, 2)",
      "g.v().fold(1)",        R"(g.v().by("a", 1))",       "g.v().group(1)",
      "g.v().median(local)",  "g.v().tail(local, 2.0)",    "g.v().sample(local)",
      "g.v().dedup(1)",       R"(g.v().dedup(["a"]))",
      "g.v().cap(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)",
      R"(g.v().dedup("a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"))",
  };
  for (const char* script : scripts) {
    const std::string got = e.recorded(script);
    // rfind with a start of 0 can match only at the beginning, so it returns 0 for a text with
    // this prefix and npos otherwise. The signature after the prefix is left unchecked and printed
    // on failure.
    EXPECT_EQ(got.rfind("error: Function not found: ", 0), 0u) << script << ": " << got;
  }
  // One argument of a kind no form takes is the engine's own refusal; the
  // golden scripts show its text under the script type names.
}

// by() reads each value itself through a child that keeps what the
// receiver carries: its options and its graph.
TEST(BarrierStepsTest, ByWithoutArgumentKeepsTheReceiversOptions) {
  // This engine is built over a graph, so that the binding compared at the end has a graph behind
  // it.
  testing::RecordingEngine e(graph::SharedGraph::make());
  // run() gives back the script's value, where recorded() gives text; the options and binding of a
  // child can be inspected only on the value.
  auto r = e.run(R"(g.with("k", 1).v().order().by())");
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  const ScriptGraphTraversalSource* t = traversal_of(*r);
  ASSERT_NE(t, nullptr);
  // by() is the last call of the chain, so back() is its record and order() stands before it.
  const ArgBy& by = t->calls.back().args<traversal::compiler::ByArgs>().by;
  ASSERT_EQ(by.form, ArgBy::Form::kTraversal);
  // This has to be an ASSERT: front() on an empty list is undefined, so the test must stop here if
  // no child was recorded.
  ASSERT_EQ(by.child.size(), 1u);
  const ScriptGraphTraversalSource& child = by.child.front();
  // A by() without an argument is held as a child traversal made of the single step identity().
  EXPECT_EQ(traversal::compiler::step_calls_text(child.calls), "identity()");
  // The one option expected is the 1 given by with("k", 1) on the source. Its count is asserted
  // first because the next line indexes the list.
  ASSERT_EQ(child.options.size(), 1u);
  EXPECT_EQ(child.options[0].second, val(1));
  EXPECT_EQ(child.binding, t->binding);
  EXPECT_FALSE(child.anonymous);
}

// A refused call must neither add a step to its receiver nor leave it locked. In the closure
// script good runs twice, yet the result has a single barrier(2): a call returns a longer
// traversal and leaves the captured t as it was, so the second run starts again from v().
TEST(BarrierStepsTest, AFailedCallLeavesItsReceiverFree) {
  testing::RecordingEngine e;
  give_tokens(e);
  // The catch drops the refusal, and t then reads as plain v(), with no trace of the failed
  // barrier.
  EXPECT_EQ(e.recorded("let t = g.v(); try { t.barrier(0) } catch {} t"), "v()");
  // Nothing catches this refusal, so it ends the script and the final t is never reached.
  EXPECT_EQ(e.recorded(R"(let t = g.v(); let a = t.by(#{}); t)").rfind("error: ", 0), 0u);
  // A receiver captured by a closure sits in a shared cell: after each
  // refusal and after success it is free for the next call.
  EXPECT_EQ(e.recorded(R"(let t = g.v(); let bad = || t.barrier(0); let worse = || t.dedup(1, "a");
                          let good = || t.barrier(2);
                          try { bad.call() } catch {} try { worse.call() } catch {} good.call(); good.call())"),
            "v() barrier(2)");
}

}  // namespace barrier_test
}  // namespace
}  // namespace knotwarden::script
