/*
 * Runs short scripts on a recording engine and compares what they record with what the record
 * builder gives for the same steps. The tests share one engine, whose variables let a script write
 * a bare token such as `first` or `sum`. The first test pairs accepted calls with builder calls,
 * the second checks that a call leaves its receiver alone, and the third compares the text of
 * refusals.
 */
#include <gtest/gtest.h>

#include <string>

#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"
#include "knotwarden/script/source/testing/refusal_table.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;
using rb::val;

// Token values under short names, until scripts have their namespaces.
testing::RecordingEngine& selection_engine() {
  // The lambda runs on the first call only; later calls get a reference to the same engine. The
  // variables are set before the engine is handed out, so a test may use the tokens whatever order
  // the tests run in.
  static testing::RecordingEngine e = [] {
    testing::RecordingEngine engine;
    engine.set_variable("first", engine::make_custom(Pop::kFirst));
    engine.set_variable("last", engine::make_custom(Pop::kLast));
    engine.set_variable("all", engine::make_custom(Pop::kAll));
    engine.set_variable("keys", engine::make_custom(Column::kKeys));
    // The script name differs from the enumerator here: a case has to write
    // `select(column_values)` to get Column::kValues.
    engine.set_variable("column_values", engine::make_custom(Column::kValues));
    engine.set_variable("sum", engine::make_custom(Operator::kSum));
    return engine;
  }();
  return e;
}

// The rows pin how arguments become labels. `select` flattens a list that follows a Pop, so
// `select(first, "a", ["b", "c"])` has the labels a, b and c, while `as("a", ["b", "c"])` has two,
// the second being the list's text. A number turns into its text ("1"), and an empty list is a
// call with no labels. A lone traversal key without a Pop is recorded with Pop::kLast.
TEST(SelectionStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  // Each row holds a step name, the script and the builder's traversal. The name is the step's and
  // not the spelling in the script: the `as_` row is filed under "as" too.
  const testing::ParityCase cases[] = {
      {"identity", "g.v().identity()", rb::v().identity()},
      {"sack", "g.v().sack()", rb::v().sack()},
      {"sack", "g.v().sack(sum)", rb::v().sack(Operator::kSum)},
      {"unfold", "g.v().unfold()", rb::v().unfold()},
      {"element", "g.v().properties().element()", rb::v().properties().element()},
      {"constant", R"(g.v().constant("app"))", rb::v().constant(val("app"))},
      {"constant", "g.v().constant([1, 2.5])", rb::v().constant(value::Value::list({val(1), val(2.5)}))},
      {"index", "g.v().index()", rb::v().index()},
      {"as", R"(g.v().as("a"))", rb::v().as({"a"})},
      {"as", R"(g.v().as_(["b", "c"]))", rb::v().as({"b", "c"})},
      {"as", "g.v().as([])", rb::v().as({})},
      {"as", R"(g.v().as("a", ["b", "c"]))", rb::v().as({"a", R"(["b", "c"])"})},
      {"as", "g.v().as(1)", rb::v().as({"1"})},
      {"select", R"(g.v().select("a"))", rb::v().select({"a"})},
      {"select", R"(g.v().select("a", 1))", rb::v().select({"a", "1"})},
      {"select", R"(g.v().select(["a", "b"]))", rb::v().select({"a", "b"})},
      {"select", "g.v().select([])", rb::v().select(rb::Names{})},
      {"select", "g.v().select(keys)", rb::v().select(Column::kKeys)},
      {"select", "g.v().select(column_values)", rb::v().select(Column::kValues)},
      {"select", R"(g.v().select(all, "a", "b"))", rb::v().select(Pop::kAll, {"a", "b"})},
      {"select", R"(g.v().select(first, "a", ["b", "c"]))", rb::v().select(Pop::kFirst, {"a", "b", "c"})},
      {"select", R"(g.v().select([first, "a"]))", rb::v().select(Pop::kFirst, {"a"})},
      {"select", R"(g.v().select(all, __.constant("a")))",
       rb::v().select(rb::__().constant(val("a")), Pop::kAll)},
      {"select", R"(g.v().select(__.constant("a")))", rb::v().select(rb::__().constant(val("a")), Pop::kLast)},
      // Without a leading Pop a traversal is a label like any other value.
      {"select", R"(g.v().select("a", __.out()))", rb::v().select({"a", "GraphTraversalSource"})},
      {"path", "g.v().path()", rb::v().path()},
      {"loops", "g.v().loops()", rb::v().loops()},
      {"loops", R"(g.v().loops(""))", rb::v().loops("")},
      {"loops", R"(g.v().loops("x"))", rb::v().loops("x")},
  };
  // The step forms go in beside the cases, so the rows are held against the same form table that
  // selection_step_forms() gives.
  testing::expect_form_parity(selection_engine(), cases, {internal::selection_step_forms()});
}

// Both `a` and `b` branch from the same `t`, which would show at once if a step were appended in
// place.
TEST(SelectionStepsTest, AStepLeavesTheTraversalItWasCalledOnAsItWas) {
  testing::RecordingEngine& e = selection_engine();
  // The prefix makes all three traversals before the last expression picks the one to record. By
  // the time `t` is read, `as` and `select` have both been called on it.
  const char* prefix = R"(let t = g.v(); let a = t.as("a"); let b = t.select("x", "y"); )";
  EXPECT_EQ(e.recorded(std::string(prefix) + "t"), "v()");
  EXPECT_EQ(e.recorded(std::string(prefix) + "a"), R"(v() as("a"))");
  // The missing `as("a")` matters here: `a` was made first from the same receiver, and its step
  // must not turn up in `b`.
  EXPECT_EQ(e.recorded(std::string(prefix) + "b"), R"(v() select("x", "y"))");
  // A refused call records nothing on the traversal it was called on.
  EXPECT_EQ(e.recorded("let t = g.v(); try { t.select(last); } catch (err) { } t"), "v()");
}

// The rows fix the exact wording a script's writer sees, so a change to a message in the step code
// has to be made here as well.
TEST(SelectionStepsTest, RefusalsNameWhatToWrite) {
  // Builds a row for a refused `select`, where the expected part and the help line stay the same
  // and only the words after "got" vary. For `select(last)` the message ends in "got last without
  // a label".
  const auto select_refusal = [](std::string script, std::string_view actual) {
    return testing::RefusalCase{std::move(script),
                                "error: Runtime error: Error: Argument mismatch for step 'select': expected "
                                "select(\"a\"), select(Pop.all, \"a\") or select(Column.keys): a Pop first, then "
                                "step labels as strings, got " +
                                    std::string(actual),
                                "select() reads step labels, map keys or side-effect keys"};
  };
  // This tail starts with a space because it is joined straight onto the type name, as in "Data
  // type incorrect: int64" plus the tail. It is a std::string so that `+` with a literal on its
  // left compiles.
  const std::string sack_refusal =
      " (expecting an Operator (sack(BiFunction) is not supported: pass an Operator, for example "
      "sack(Operator.sum)))";
  // Positions count from 1, also inside a lone list: `select(["a", "b", all])` reports position 3.
  // A list after the Pop is instead reported as a whole, naming the value that is no string. The
  // loop row wraps `x` in 200 lists, well past the depth limit of 128. The last rows expect the
  // engine's own "Function not found", for example for eleven labels, since no form is there to
  // word a refusal.
  const testing::RefusalCase cases[] = {
      select_refusal("g.v().select(last)", "last without a label"),
      select_refusal("g.v().select([first])", "first without a label"),
      select_refusal(R"(g.v().select("a", first))", "a Pop in position 2 (Pop must be the first argument)"),
      select_refusal(R"(g.v().select(["a", "b", all]))", "a Pop in position 3 (Pop must be the first argument)"),
      select_refusal(R"(g.v().select(first, "a", ["b", 1]))", "a list holding a value of type int64 (`1`)"),
      select_refusal("g.v().select(all, 7)", "a value of type int64 (`7`) after all"),
      select_refusal(R"(g.v().select(all, __.out(), "a"))",
                     "all with 2 keys, one of them a traversal (a traversal key is the only key)"),
      // The traversal is found before the key that is no string.
      select_refusal(R"(g.v().select(first, 1, __.constant("b")))",
                     "first with 2 keys, one of them a traversal (a traversal key is the only key)"),
      {"g.v().sack(2)", "error: Data type incorrect: int64" + sack_refusal},
      {"g.v().sack(|a, b| a + b)", "error: Data type incorrect: Fn" + sack_refusal},
      {"let x = 1; for i in 0..200 { x = [x]; } g.v().constant(x)",
       "error: Runtime error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)"},
      // Shapes no form takes (the goldens show the types as scripts know them).
      {"g.v().select()", "error: Function not found: select ("},
      {"g.v().as()", "error: Function not found: as ("},
      {"g.v().loops(1)", "error: Function not found: loops ("},
      {"g.v().sack(sum, 1)", "error: Function not found: sack ("},
      {R"(g.v().as("a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a"))", "error: Function not found: as ("},
      {R"(g.v().select("a", "a", "a", "a", "a", "a", "a", "a", "a", "a", "a"))",
       "error: Function not found: select ("},
  };
  // The same engine is needed here: without its variables a row such as `sack(sum, 1)` would name
  // an unknown `sum` and not test the argument count.
  testing::expect_refusals(selection_engine(), cases);
}

}  // namespace
}  // namespace knotwarden::script
