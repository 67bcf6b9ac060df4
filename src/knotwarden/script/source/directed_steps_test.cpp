/*
 * Runs short scripts through a recording engine and compares what the directed moves record with
 * what the record builder gives for the same steps. One test covers calls that record something,
 * the other calls that must be refused along with the error text. Both draw on a single engine
 * that holds the Direction values as plain variables, so a script can write OUT where it needs a
 * token.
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

// Direction values under short names, until scripts have their namespaces.
testing::RecordingEngine& directed_engine() {
  // Built on first use and then shared by both tests, so a variable changed by one script could
  // show up in a later case.
  static testing::RecordingEngine e = [] {
    testing::RecordingEngine engine;
    // The local variable hides the namespace of the same name, yet engine::make_custom still
    // resolves, because a name before :: is looked up only among namespaces, types and templates.
    engine.set_variable("OUT", engine::make_custom(Direction::kOut));
    engine.set_variable("IN", engine::make_custom(Direction::kIn));
    engine.set_variable("BOTH", engine::make_custom(Direction::kBoth));
    return engine;
  }();
  return e;
}

// The first column holds the snake_case row name even where the script calls the camelCase alias.
// Labels after a Direction keep order and duplicates, and arrays among them are spread: OUT, 1,
// seven "a" and [2] make nine labels. In from([..]) a nested list stays one name, its text.
TEST(DirectedStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  const testing::ParityCase cases[] = {
      // With a Direction the steps are the moves themselves.
      {"to", "g.v().to(OUT)", rb::v().out()},
      {"to", "g.v().to(IN)", rb::v().in()},
      {"to", R"(g.v().to(IN, "knows"))", rb::v().in({"knows"})},
      {"to", R"(g.v().to(OUT, ["a", "b"], "c"))", rb::v().out({"a", "b", "c"})},
      {"to", R"(g.v().to(BOTH, "k", "k"))", rb::v().both({"k", "k"})},
      {"to", "g.v().to(OUT, [])", rb::v().out()},
      {"to", R"(g.v().to(OUT, 1, "a", "a", "a", "a", "a", "a", "a", [2]))",
       rb::v().out({"1", "a", "a", "a", "a", "a", "a", "a", "2"})},
      {"to_e", "g.v().toE(BOTH)", rb::v().both_e()},
      {"to_e", R"(g.v().to_e(BOTH, ["a", "b"], "c"))", rb::v().both_e({"a", "b", "c"})},
      {"to_e", R"(g.v().toE(OUT, "knows"))", rb::v().out_e({"knows"})},
      // Ten arguments are the most: the direction and nine labels.
      {"to_e", "g.v().to_e(OUT, 1, 2, 3, 4, 5, 6, 7, 8, 9)",
       rb::v().out_e({"1", "2", "3", "4", "5", "6", "7", "8", "9"})},
      {"to_v", "g.e().to_v(IN)", rb::e().in_v()},
      {"to_v", "g.e().toV(OUT)", rb::e().out_v()},
      {"to_v", "g.e().to_v(BOTH)", rb::e().both_v()},
      // Otherwise they name the ends of a new edge.
      {"to", "g.v().to(4)", rb::v().to(rb::Names{"4"})},
      {"to", R"(g.v().to("4"))", rb::v().to(rb::Names{"4"})},
      {"to", R"(g.v().to(["a", "b"]))", rb::v().to(rb::Names{"a", "b"})},
      {"to", R"(g.v().to(__.out("x")))", rb::v().to(rb::__().out({"x"}))},
      {"from", R"(g.v().from("a"))", rb::v().from(rb::Names{"a"})},
      {"from", R"(g.v().from(["a", 1, ["b"]]))", rb::v().from(rb::Names{"a", "1", R"(["b"])"})},
      {"from", "g.v().from(__.in())", rb::v().from(rb::__().in())},
  };
  testing::expect_form_parity(directed_engine(), cases, {internal::directed_step_forms()});
}

TEST(DirectedStepsTest, ACallWithoutADirectionFindsNoFunction) {
  // The first four reach to_labels_call, which takes two arguments or more and lists argument
  // types alone under the name as called, hence toE and to_e apart.
  const testing::RefusalCase cases[] = {
      {R"(g.v().to("a", "b"))", "error: Function not found: to (string, string)"},
      {R"(g.v().toE(1, "x"))", "error: Function not found: toE (int64, string)"},
      {R"(g.v().to_e(1, "x"))", "error: Function not found: to_e (int64, string)"},
      {R"(g.v().to(["a"], OUT))", "error: Function not found: to (array, Direction)"},
      // Shapes no form takes: the engine's resolution refuses them (and names
      // the receiver too).
      {"g.v().to()", "error: Function not found: to (knotwarden"},
      {R"(g.v().from("a", "b"))", "error: Function not found: from (knotwarden"},
      {R"(g.e().toV("x"))", "error: Function not found: toV (knotwarden"},
      {R"(g.e().to_v(OUT, "x"))", "error: Function not found: to_v (knotwarden"},
      {R"(g.v().toE("x"))", "error: Function not found: toE (knotwarden"},
      {R"(g.v().toE(OUT, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10))", "error: Function not found: toE (knotwarden"},
  };
  testing::expect_refusals(directed_engine(), cases);
}

}  // namespace
}  // namespace knotwarden::script
