// The logic filters from scripts: every form records what the C++ record
// builder records for the same call, the infix markers apart from the
// forms over traversals, coin's narrowing, and every refusal with its
// exact text.
#include <gtest/gtest.h>

#include <string>

#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;
using rb::val;
using PA = traversal::compiler::PredicateArg;

// Runs short scripts on a RecordingEngine and compares what they record with the C++ record
// builder's calls or with expected text. The parity test drives the form table itself, while the
// later ones go through kinds() or recorded(), which turn the resulting traversal, or the error,
// into one string. Every test creates its own engine, so a variable such as gt0 exists just where
// it is set.
TEST(LogicStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  // all() needs a ready predicate value from the script's scope. The any(1) case shows the other
  // route, where a plain value stands for equality with it.
  e.set_variable("gt0", engine::make_custom(PA::gt(val(0))));
  const testing::ParityCase cases[] = {
      {"coin", "g.v().coin(0.5)", rb::v().coin(0.5)},
      {"coin", "g.v().coin(1)", rb::v().coin(1.0)},
      {"simple_path", "g.v().both().simple_path()", rb::v().both().simple_path()},
      {"simple_path", "g.v().both().simplePath()", rb::v().both().simple_path()},
      {"cyclic_path", "g.v().out().in().cyclicPath()", rb::v().out().in().cyclic_path()},
      {"and", "g.v().and()", rb::v().and_()},
      {"and", "g.v().and(__.out())", rb::v().and_({rb::__().out()})},
      {"and", "g.v().and(__.out(), __.in())", rb::v().and_({rb::__().out(), rb::__().in()})},
      {"and", "g.v().and([__.out(), __.in()])", rb::v().and_({rb::__().out(), rb::__().in()})},
      {"and", "g.v().and([])", rb::v().and_({})},
      {"not", "g.v().not(__.out_e())", rb::v().not_(rb::__().out_e())},
      {"filter", "g.v().filter(__.out())", rb::v().filter(rb::__().out())},
      {"or", "g.v().or()", rb::v().or_()},
      {"or", "g.v().or(__.out(), __.in(), __.both())",
       rb::v().or_({rb::__().out(), rb::__().in(), rb::__().both()})},
      {"all", "g.inject([1]).all(gt0)", rb::inject({value::Value::list({val(1)})}).all(PA::gt(val(0)))},
      {"any", "g.inject([1]).any(1)", rb::inject({value::Value::list({val(1)})}).any(PA::eq(val(1)))},
      {"none", R"(g.inject([1]).none("a"))", rb::inject({value::Value::list({val(1)})}).none(PA::eq(val("a")))},
  };
  testing::expect_form_parity(e, cases, {internal::logic_step_forms()});
}

// The kind number is printed before the text because the text alone can't tell the marker from the
// empty list: g.and() and g.and([]) both read "and()", but they are kinds 53 and 52.
TEST(LogicStepsTest, MarkersAndListsRecordTheirKinds) {
  testing::RecordingEngine e;
  const auto kinds = [&e](std::string_view script) {
    auto r = e.run(script);
    // A failed run has no traversal to walk, so its message becomes the compared string and shows
    // up in the failure output.
    if (!r.has_value()) return "error: " + r.error()->message();
    std::string out;
    for (const StepCall* c : traversal_of(*r)->calls.spine()) {
      if (!out.empty()) out += ' ';
      out += std::to_string(static_cast<int>(c->kind())) + ":" + traversal::compiler::step_call_text(*c);
    }
    return out;
  };
  EXPECT_EQ(kinds("g.and().or()"), "53:and() 54:or()");
  EXPECT_EQ(kinds("g.and([]).or([])"), "52:and() 76:or()");
  // The closure and the later l.len() use the same list, so or(l) must leave it readable. Index 0
  // then picks the traversal out of the result array.
  EXPECT_EQ(kinds("let l = [__.out()]; let f = || g.or(l); [f.call(), l.len()][0]"), "76:or([out()])");
  // Ten arguments are still accepted, while eleven are refused as an unknown function in the
  // refusals test. The last child differs from the other nine, so a lost or reordered tail would
  // show.
  EXPECT_EQ(kinds("g.and(__.out(), __.out(), __.out(), __.out(), __.out(), __.out(), __.out(), __.out(), __.out(), "
                  "__.in())"),
            "52:and([out()], [out()], [out()], [out()], [out()], [out()], [out()], [out()], [out()], [in()])");
  // A schema document stands for the traversal that infers it.
  EXPECT_EQ(kinds(R"(g.filter(#{"$schema": "https://knotwarden.dev/schema/v1"}))"), "75:filter([infer_schema()])");
  EXPECT_EQ(kinds("g.simple_path().cyclic_path()"), "109:simple_path() 110:cyclic_path()");
}

// The argument is narrowed to a float and printed as a double, which is why 0.1 comes back as
// 0.10000000149011612.
TEST(LogicStepsTest, CoinNarrowsToTheNearestFloatWithinItsRange) {
  testing::RecordingEngine e;
  EXPECT_EQ(e.recorded("g.coin(1)"), "coin(1.0)");
  EXPECT_EQ(e.recorded("g.coin(1.0)"), "coin(1.0)");
  EXPECT_EQ(e.recorded("g.coin(0.1)"), "coin(0.10000000149011612)");
  // A chance outside 0 to 1 is recorded as given, neither refused nor clamped.
  EXPECT_EQ(e.recorded("g.coin(2)"), "coin(2.0)");
  EXPECT_EQ(e.recorded("g.coin(-0.5)"), "coin(-0.5)");
  // Beyond the float range: the largest float, never an undefined narrowing.
  EXPECT_EQ(e.recorded("g.coin(1e300)"), "coin(3.4028234663852886e38)");
  EXPECT_EQ(e.recorded("g.coin(-1e300)"), "coin(-3.4028234663852886e38)");
  // The largest int64 is 2^63 - 1. Converting it to double rounds it up to 2^63, a power of two
  // that a float holds exactly.
  EXPECT_EQ(e.recorded("g.coin(9223372036854775807)"), "coin(9.223372036854776e18)");
}

// Two layers refuse here. "Data type incorrect" comes from a builder whose dynamic parameter
// accepted the value first, and "Function not found" from the engine when no form has that count
// or those types.
TEST(LogicStepsTest, RefusalsGiveTheirExactTexts) {
  testing::RecordingEngine e;
  const std::string traversal(engine::CustomTypeName<ScriptGraphTraversalSource>::value);
  const std::string not_a_traversal = "(expecting a traversal (__.out(), ...))";
  const std::string not_a_predicate = "(expecting a predicate (P.eq(1), ...) or a value)";
  const std::pair<const char*, std::string> cases[] = {
      {"g.v().and([__.out()], __.in())", "error: Data type incorrect: array " + not_a_traversal},
      {"g.v().or(__.out(), 1)", "error: Data type incorrect: int64 " + not_a_traversal},
      {"g.v().and([__.out(), \"x\"])", "error: Data type incorrect: string " + not_a_traversal},
      {"g.v().not(1)", "error: Data type incorrect: int64 " + not_a_traversal},
      {"g.v().filter(#{a: 1})", "error: Data type incorrect: map " + not_a_traversal},
      {"g.v().all([1, 2])", "error: Data type incorrect: array " + not_a_predicate},
      {"g.v().none(())", "error: Data type incorrect: () " + not_a_predicate},
      {"g.v().any(__.out())", "error: Data type incorrect: GraphTraversalSource " + not_a_predicate},
      {R"(g.v().coin("0.5"))",
       "error: Function not found: coin (" + traversal + ", &str | ImmutableString | String)"},
      {"g.v().coin()", "error: Function not found: coin (" + traversal + ")"},
      {"g.v().not()", "error: Function not found: not (" + traversal + ")"},
      {"g.v().filter(__.out(), __.in())",
       "error: Function not found: filter (" + traversal + ", " + traversal + ", " + traversal + ")"},
      {"g.v().simple_path(1)", "error: Function not found: simple_path (" + traversal + ", i64)"},
      {"g.v().or(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)",
       "error: Function not found: or (" + traversal + ", i64, i64, i64, i64, i64, i64, i64, i64, i64, i64, i64)"},
  };
  for (const auto& [script, refusal] : cases) {
    const std::string got = e.recorded(script);
    // Only the start of the message is compared, so text after the refusal may vary. A shorter
    // message still fails, since substr() then returns less than the expected text.
    EXPECT_EQ(got.substr(0, refusal.size()), refusal) << script << "\n" << got;
  }
}

TEST(LogicStepsTest, TwoCallsOnOneValueGiveTwoTraversals) {
  testing::RecordingEngine e;
  // Both calls start from t, yet t still reads "v()", so a step must extend a new traversal and
  // not the receiver's own.
  EXPECT_EQ(e.recorded("let t = g.v(); let a = t.not(__.out()); let b = t.filter(__.out()); t"), "v()");
  EXPECT_EQ(e.recorded("let t = g.v(); let a = t.not(__.out()); let b = t.filter(__.out()); a"), "v() not([out()])");
}

}  // namespace
}  // namespace knotwarden::script
