// Every refusal of the branching, string and cast families, with the text
// a script sees. A refused call records nothing: each case shows the error
// in place of the traversal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/testing/script_fixture.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script {
namespace {

// One script and the full text it must produce. The match is exact once the call position is cut
// out, so a reworded message has to be changed here too.
struct BranchRefusalCase {
  std::string script;
  std::string error;
  // The limit errors carry the option's long help; their first line says
  // which limit.
  bool first_line = false;
};

// Choose and branch share this help. It opens with a newline because refused_for appends it
// directly after the name of the type that was given.
constexpr const char* kChooseHelpLine =
    "\nHelp: choose(selector) and branch(selector) take a traversal or the tokens T.label / T.id as the "
    "selector, for example g.v().choose(T.label).option(\"person\", __.out(\"knows\")) or "
    "g.v().choose(__.values(\"age\")).option(P.gt(30), __.constant(\"old\")). The two- and three-argument forms "
    "take a traversal or a predicate as the condition, for example g.v().values(\"age\").choose(P.gt(30), "
    "__.constant(\"old\"), __.constant(\"young\")); without the third argument a traverser that fails the "
    "condition passes through unchanged. A property key (T.key), a string or a number is not a selector.";
// The help expected for the string steps, split, replace and concat, which have no help text of
// their own here.
constexpr const char* kGeneralHelpLine = "\nHelp: Check function call signature and argument types in script.";

// Builds the mismatch text around four parts. For split with an integer it gives "... Argument
// mismatch for step 'split': expected a string or (), got int64", followed by the help. The
// leading std::string is what makes the chain of + legal, since two character pointers cannot be
// added.
std::string refused_for(const char* step, const char* expected, const char* got, const char* help) {
  return std::string("error: Runtime error: Error: Argument mismatch for step '") + step + "': expected " + expected +
         ", got " + got + help;
}

// The text for an argument that should have been a child traversal. It names the type and no step,
// so the same helper serves union, repeat, map and the others.
std::string not_a_child(const char* type) {
  return std::string("error: Data type incorrect: ") + type + " (expecting a traversal (__.out(), ...))";
}

TEST(BranchStringCastRefusalsTest, EveryRefusalGivesItsText) {
  testing::RecordingEngine e;
  traversal::compiler::PredicateArg gt30 = traversal::compiler::PredicateArg::gt(value::Value::integer(30));
  e.set_variable("gt30", engine::make_custom(gt30));
  // This token has the same C++ type as the label and id tokens that branch accepts, so its
  // refusal below has to come from the form it holds and not from its type.
  ArgBy t_key;
  t_key.form = ArgBy::Form::kKey;
  e.set_variable("t_key", engine::make_custom(t_key));
  e.set_variable("local", engine::make_custom(Scope::kLocal));
  e.set_variable("global", engine::make_custom(Scope::kGlobal));
  e.set_variable("on_create", engine::make_custom(Merge::kOnCreate));
  e.set_variable("skip", engine::make_custom(value::CastPolicy::skip()));
  // Wraps 1 in an array about 130 times, which passes the depth limit of 128. The snippet ends
  // with a space so that a call can be appended to it directly.
  const std::string deep = "let deep = 1; for i in 0..130 { deep = [deep]; } ";
  const std::string too_deep =
      "error: Runtime error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)";
  // Where several arguments are wrong, the row fixes which one is reported: `coalesce(__.out(),
  // "x", 2)` names the string, the first bad one. `option(29, 30)` complains about 30, because 29
  // is a valid key. For times, 4294967296 is 2 to the power 32 and would turn into 0 if it were
  // cut to 32 bits, so the message must show the number as it was written.
  const BranchRefusalCase cases[] = {
      // Child traversals.
      {"g.v().union(__.out(), 1)", not_a_child("int64")},
      {"g.v().union([__.out()], __.in())", not_a_child("array")},
      {R"(g.v().coalesce(__.out(), "x", 2))", not_a_child("string")},
      {"g.v().coalesce([__.out(), 5])", not_a_child("int64")},
      {"g.v().optional(1)", not_a_child("int64")},
      {R"(g.v().local("x"))", not_a_child("string")},
      {"g.v().map(())", not_a_child("()")},
      {"g.v().flat_map(1.5)", not_a_child("float64")},
      {"g.v().side_effect(true)", not_a_child("boolean")},
      {"g.v().repeat(#{})", not_a_child("map")},
      {R"(g.v().repeat("a", 1))", not_a_child("int64")},
      // choose and branch.
      {R"(g.v().choose("age"))", refused_for("choose", "a traversal, T.label or T.id", "string", kChooseHelpLine)},
      {"g.v().branch(1)", refused_for("branch", "a traversal, T.label or T.id", "int64", kChooseHelpLine)},
      {"g.v().choose(1, __.out(), __.in())",
       refused_for("choose", "a traversal or a predicate (P.gt(1), ...)", "int64", kChooseHelpLine)},
      {"g.v().choose(gt30, 1)", not_a_child("int64")},
      {R"(g.v().choose(__.has_label("x"), 5, __.out()))", not_a_child("int64")},
      {"g.v().choose(__.out(), __.out(), 5)", not_a_child("int64")},
      // option: the branch before the key.
      {"g.v().option(29, 30)", not_a_child("int64")},
      {"g.v().option(__.out(), 1)", not_a_child("int64")},
      {(deep + "g.v().option(deep, __.out())"), too_deep, true},
      {(deep + "g.v().option(on_create, deep)"), too_deep, true},
      // times: 32 bits of iterations, never wrapped.
      {"g.v().times(-1)", "error: Runtime error: times() expects a number of iterations from 0 to 4294967295, got -1"},
      {"g.v().times(4294967296)",
       "error: Runtime error: times() expects a number of iterations from 0 to 4294967295, got 4294967296"},
      // Strings.
      {"g.v().split(1)", refused_for("split", "a string or ()", "int64", kGeneralHelpLine)},
      {"g.v().split(local, [])", refused_for("split", "a string or ()", "array", kGeneralHelpLine)},
      {"g.v().replace(1, 2)", refused_for("replace", "a string or ()", "int64", kGeneralHelpLine)},
      {R"(g.v().replace("a", 2))", refused_for("replace", "a string or ()", "int64", kGeneralHelpLine)},
      {R"(g.v().replace(local, "a", true))",
       refused_for("replace", "a string or ()", "boolean", kGeneralHelpLine)},
      {R"(g.v().concat("a", __.out()))",
       refused_for("concat", "only strings or only traversals", "strings mixed with traversals", kGeneralHelpLine)},
      {(deep + "g.v().concat(deep)"), too_deep, true},
      // List functions.
      {(deep + "g.v().combine(deep)"), too_deep, true},
      {(deep + "g.v().product(deep)"), too_deep, true},
  };
  for (const BranchRefusalCase& c : cases) {
    // On a refusal the returned string is the error text itself, which is why one call serves for
    // the whole check.
    std::string got = e.recorded(c.script);
    // The position of the call is the engine's, not the step's.
    if (const std::size_t at = got.find(" (line "); at != std::string::npos) {
      // Cuts from the space before "(line " through the closing bracket, both included, hence the
      // + 1. With the space at 10 and the bracket at 30 it removes 21 characters and leaves any
      // help text that follows in place.
      got.erase(at, got.find(')', at) - at + 1);
    }
    // When there is no newline, find gives npos, and erase throws for a position past the end.
    // Taking the smaller of npos and the size turns that case into an erase of nothing.
    if (c.first_line) got.erase(std::min(got.find('\n'), got.size()));
    EXPECT_EQ(got, c.error) << c.script;
  }
  // Tokens and predicates are refused by the names their types show.
  const std::string by_key = e.recorded("g.v().branch(t_key)");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // text stops after "got " because the type name that follows is not fixed by this test.
  EXPECT_EQ(by_key.rfind("error: Runtime error: Error: Argument mismatch for step 'branch': expected a traversal, "
                         "T.label or T.id, got ", 0), 0u) << by_key;
  // A predicate is a condition for choose but not for until or emit, which want a child traversal.
  // The start and the expected part are checked separately, leaving the type name between them
  // open.
  for (const char* script : {"g.v().until(gt30)", "g.v().emit(gt30)"}) {
    const std::string p = e.recorded(script);
    EXPECT_EQ(p.rfind("error: Data type incorrect: ", 0), 0u) << p;
    EXPECT_NE(p.find("(expecting a traversal (__.out(), ...))"), std::string::npos) << p;
  }
}

// Calls that no form takes are the engine's own: nothing of the step runs.
TEST(BranchStringCastRefusalsTest, CallsNoFormTakesFindNoFunction) {
  // A fresh engine, so just the three variables set here are known to these scripts.
  testing::RecordingEngine e;
  e.set_variable("on_create", engine::make_custom(Merge::kOnCreate));
  e.set_variable("skip", engine::make_custom(value::CastPolicy::skip()));
  e.set_variable("global", engine::make_custom(Scope::kGlobal));
  // The rows miss a form either by count or by type. Eleven arguments are too many for union and
  // concat, and `coalesce()` is too few although `union()` is accepted. `as_number(skip)` has a
  // permitted count, but the one-argument form takes a type and not a policy. `times(2.0)` shows
  // that a float is not converted to an integer to make a form fit.
  const char* const scripts[] = {
      "g.v().coalesce()",
      "g.v().union(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)",
      "g.v().choose()",
      "g.v().branch(__.out(), __.in())",
      "g.v().option(on_create, #{}, 1)",
      "g.v().repeat(1, __.out())",
      "g.v().times(2.0)",
      "g.v().emit(__.out(), __.in())",
      "g.v().math()",
      "g.v().math(1)",
      R"(g.v().substring("1"))",
      "g.v().substring(1, 2, 3)",
      "g.v().trim(1)",
      R"(g.v().concat(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11))",
      "g.v().as_number(skip)",
      "g.v().cast()",
      "g.v().as_string(global, skip)",
      R"(g.v().as_bool("x"))",
      "g.v().combine()",
      "g.v().combine(1, 2)",
  };
  for (const char* script : scripts) {
    // Just the beginning is compared, since the rest of the message depends on the call. The
    // script and the message are printed on failure to show which row broke.
    EXPECT_EQ(e.recorded(script).rfind("error: Function not found: ", 0), 0u) << script << ": " << e.recorded(script);
  }
}

}  // namespace
}  // namespace knotwarden::script
