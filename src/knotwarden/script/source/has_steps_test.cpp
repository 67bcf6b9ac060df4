// The has filters from scripts: every form records what the C++ record
// builder records for the same call, the kinds the forms choose between
// (values or one predicate, a value or a predicate, a list or one value),
// and every refusal with its exact text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;
using rb::val;
using PA = traversal::compiler::PredicateArg;

// The parse result is dereferenced without a check, so the literal has to stay a path that parses.
// The shared pointer to const is the form in which both the script variable and the expected
// records take the path.
value::JsonPathRef meta_k() {
  return std::make_shared<const value::JsonPath>(*value::parse_json_path("meta.k"));
}

// Predicates, T tokens and a path reach the scripts as variables until
// their namespaces are in every script's scope.
void add_filter_tokens(testing::RecordingEngine& e) {
  // These names are what the script texts below refer to, so renaming one here means renaming it
  // in every script that uses it. A test has to call this before it runs such a script, since each
  // test builds an engine of its own.
  e.set_variable("gt30", engine::make_custom(PA::gt(val(30))));
  e.set_variable("eq_person", engine::make_custom(PA::eq(val("person"))));
  e.set_variable("neq_person", engine::make_custom(PA::unary(value::PredicateKind::kNeq, val("person"))));
  e.set_variable("within_12", engine::make_custom(PA::within({val("1"), val("2")})));
  // The operand is the string "1", not the number, because has_id holds ids as text and the
  // expected record reads has_id(P.neq("1")). The next variable, eq_1, holds the integer instead,
  // as has_value keeps the type and records P.eq(1).
  e.set_variable("neq_1", engine::make_custom(PA::unary(value::PredicateKind::kNeq, val("1"))));
  e.set_variable("eq_1", engine::make_custom(PA::eq(val(1))));
  e.set_variable("eq_b", engine::make_custom(PA::eq(val("b"))));
  e.set_variable("gt_a", engine::make_custom(PA::gt(val("a"))));
  // Only the first row spells out std::pair: it fixes the element type of the braced list, and the
  // plain braces after it are converted to that type. Without it the loop would have no type to
  // deduce.
  for (const auto& [name, form] : {std::pair{"T_id", ArgBy::Form::kId}, {"T_label", ArgBy::Form::kLabel},
                                   {"T_value", ArgBy::Form::kValue}, {"T_key", ArgBy::Form::kKey},
                                   {"By_count", ArgBy::Form::kCount}}) {
    e.set_variable(name, engine::make_custom(rb::by_token(form)));
  }
  // A path value is a different key from the string with the same text: has(meta_k, 1) records as
  // has(jpath, 1), while has("meta.k", 1) records the literal key "meta.k".
  e.set_variable("meta_k", engine::make_custom(meta_k()));
}

// The records of the traversal a script returns, each with its kind's
// number: two kinds may share a name (has_value with one value and with a
// list of them).
std::string records_with_kinds(testing::RecordingEngine& e, std::string_view script) {
  // A script that fails, or that returns something other than a traversal, comes back as text too.
  // The caller can then compare one string in every case, and a mismatch shows the error message
  // instead of a crash on a missing result.
  auto r = e.run(script);
  if (!r.has_value()) return "error: " + r.error()->message();
  const ScriptGraphTraversalSource* t = traversal_of(*r);
  if (t == nullptr) return "not a traversal";
  std::string out;
  for (const StepCall* c : t->calls.spine()) {
    if (!out.empty()) out += ' ';
    // The number tells apart records whose text is the same. has_label() without arguments gives
    // 61:has_label(), has_label([]) gives 60:has_label(), and the step text alone would let one
    // pass for the other.
    out += std::to_string(static_cast<int>(c->kind())) + ":" + traversal::compiler::step_call_text(*c);
  }
  return out;
}

// Each script is compared with a traversal put together by the C++ builder, so the expected side
// holds no literal record text. A change in how records are printed leaves these rows alone; the
// literal strings are pinned in the next test.
TEST(HasStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  add_filter_tokens(e);
  // Each row gives the snake_case step name, the script and the expected traversal. The name stays
  // the same when the script uses another spelling, such as hasId, hasLabel or is_. Ids, keys and
  // labels are expected as text, so the 2 in hasId(["1", 2]) has to equal "2", whereas
  // has_value(29) keeps its integer.
  const testing::ParityCase cases[] = {
      {"has_id", R"(g.v().has_id("1"))", rb::v().has_id({"1"})},
      {"has_id", R"(g.v().hasId(["1", 2]))", rb::v().has_id({"1", "2"})},
      {"has_id", R"(g.v().has_id(1, 2, 3))", rb::v().has_id({"1", "2", "3"})},
      {"has_id", "g.v().has_id(neq_1)", rb::v().has_id(PA::unary(value::PredicateKind::kNeq, val("1")))},
      {"has_key", R"(g.v().has_key("age"))", rb::v().has_key({"age"})},
      {"has_key", R"(g.v().hasKey("a", "b"))", rb::v().has_key({"a", "b"})},
      {"has_key", "g.v().has_key(gt_a)", rb::v().has_key(PA::gt(val("a")))},
      {"has_label", R"(g.v().has_label("person"))", rb::v().has_label({"person"})},
      {"has_label", "g.v().has_label()", rb::v().has_label()},
      {"has_label", R"(g.v().hasLabel(["a", "b"]))", rb::v().has_label({"a", "b"})},
      {"has_label", "g.v().has_label(neq_person)",
       rb::v().has_label(PA::unary(value::PredicateKind::kNeq, val("person")))},
      {"has_value", "g.v().has_value(29)", rb::v().has_value(val(29))},
      {"has_value", "g.v().hasValue(gt30)", rb::v().has_value(PA::gt(val(30)))},
      {"has_value", "g.v().has_value(1, 2)", rb::v().has_value_list({val(1), val(2)})},
      {"has_value_any", R"(g.v().has_value_any(["a", "b"]))",
       rb::v().has_value_list({val("a"), val("b")})},
      {"has_value_p", "g.v().has_value_p(gt30)", rb::v().has_value(PA::gt(val(30)))},
      {"has_p", R"(g.v().has_p("age", 30))", rb::v().has("age", PA::eq(val(30)))},
      {"has", R"(g.v().has("age", 29))", rb::v().has("age", val(29))},
      {"has", R"(g.v().has("age", gt30))", rb::v().has("age", PA::gt(val(30)))},
      {"has", "g.v().has(meta_k, 1)", rb::v().has(meta_k(), val(1))},
      {"has", R"(g.v().has(T_label, "person"))", rb::v().has_label({"person"})},
      {"has", R"(g.v().has(T_id, "1"))", rb::v().has_id({"1"})},
      {"has", R"(g.v().has("age"))", rb::v().has("age")},
      {"has", R"(g.v().has("person", "age", gt30))", rb::v().has("person", "age", PA::gt(val(30)))},
      {"has_not", R"(g.v().hasNot("age"))", rb::v().has_not("age")},
      {"is", "g.v().values(\"age\").is(29)", rb::v().values({"age"}).is(val(29))},
      {"is", "g.v().values(\"age\").is_(gt30)", rb::v().values({"age"}).is(PA::gt(val(30)))},
      {"where", "g.v().where(__.out())", rb::v().where(rb::__().out())},
      {"where", "g.v().where(gt_a)", rb::v().where(PA::gt(val("a")))},
      {"where", R"(g.v().where("a", eq_b))", rb::v().where("a", PA::eq(val("b")))},
      {"where_p", R"(g.v().where_p("a"))", rb::v().where(PA::eq(val("a")))},
      {"where_t", "g.v().where_t(__.out())", rb::v().where(rb::__().out())},
  };
  testing::expect_form_parity(e, cases, {internal::has_step_forms()});
}

// The point here is which kind a form picks from the shape of its arguments. An eq predicate shows
// the difference: has_label(eq_person) becomes the plain value list of kind 60, but
// has_value(eq_1) stays a predicate of kind 68.
TEST(HasStepsTest, FormsChooseTheirKinds) {
  testing::RecordingEngine e;
  add_filter_tokens(e);
  // The scripts call the step on g itself, so no v() record comes before the one under test. The
  // leading numbers are the integer values of the kinds, and inserting or reordering kinds ahead
  // of these changes the expected strings even when the steps behave as before. One call may give
  // two records: has("person", "age", gt30) yields a has_label and a has.
  const std::pair<const char*, const char*> cases[] = {
      // Without arguments has_label keeps the labelled; an empty list keeps none.
      {"g.has_label()", "61:has_label()"},
      {"g.has_label([])", "60:has_label()"},
      {"g.has_id([])", "58:has_id()"},
      {"g.has_key([])", "59:has_key()"},
      {"g.has_value([])", "67:has_value()"},
      // An eq or within predicate alone is its values.
      {"g.has_label(eq_person)", R"(60:has_label("person"))"},
      {"g.has_label(neq_person)", R"(64:has_label(P.neq("person")))"},
      {"g.has_id(within_12)", R"(58:has_id("1", "2"))"},
      {R"(g.has_id(["1", "2"]))", R"(58:has_id("1", "2"))"},
      {R"(g.has_id([["1", "2"]]))", R"(58:has_id("1", "2"))"},
      {R"(g.has_id(#{id: 4}))", R"(58:has_id("4"))"},
      // A value, or a predicate as it is (eq included), or a list.
      {"g.has_value(1)", "66:has_value(1)"},
      {"g.has_value(eq_1)", "68:has_value(P.eq(1))"},
      {"g.has_value_p(1)", "68:has_value(P.eq(1))"},
      {"g.has_value([1, 2])", "67:has_value(1, 2)"},
      {"g.has_value(1, 2)", "67:has_value(1, 2)"},
      {"g.has_value_any(1, 2)", "67:has_value(1, 2)"},
      {"g.has_value(#{a: 1})", "66:has_value(#{a: 1})"},
      // has keeps any value; has_p makes P.eq of a scalar.
      {R"(g.has("age", 30))", R"(69:has("age", 30))"},
      {R"(g.has_p("age", 30))", R"(65:has("age", P.eq(30)))"},
      {R"(g.has("age", [30]))", R"(69:has("age", [30]))"},
      {"g.has(meta_k, 1)", "69:has(jpath, 1)"},
      {R"(g.has("meta.k", 1))", R"(69:has("meta.k", 1))"},
      {R"(g.has(T_label, "person"))", R"(60:has_label("person"))"},
      {R"(g.has(T_label, P_within_ab))", R"(60:has_label("a", "b"))"},
      {"g.has(T_id, neq_1)", R"(62:has_id(P.neq("1")))"},
      {R"(g.has("person", "age", gt30))", R"(60:has_label("person") 65:has("age", P.gt(30)))"},
      {R"(g.has_not("age"))", R"(71:has_not("age"))"},
      {R"(g.has("age"))", R"(70:has("age"))"},
      // where: a traversal, else a predicate; a label first is where(label, p).
      {"g.where(__.out())", "167:where([out()])"},
      {"g.where(gt_a)", R"(165:where(P.gt("a")))"},
      {R"(g.where("a"))", R"(165:where(P.eq("a")))"},
      {R"(g.where("a", eq_b))", R"(166:where("a", P.eq("b")))"},
      {"g.is(29)", "72:is(P.eq(29))"},
      // Every count up to 10 from one row; labels keep their order and
      // repeats, and a number is its text.
      {R"(g.has_label("a", "b", "a", 1, "c", "d", "e"))", R"(60:has_label("a", "b", "a", "1", "c", "d", "e"))"},
      {"g.has_key(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)",
       R"(59:has_key("1", "2", "3", "4", "5", "6", "7", "8", "9", "10"))"},
      {R"(g.has_id([1, 2], 3, #{id: "4"}, 5, 6, 7, 8))", R"(58:has_id("1", "2", "3", "4", "5", "6", "7", "8"))"},
  };
  // The rows above hold only script text, so this variable can be set after them, but it has to be
  // in place before the loop runs the has(T_label, P_within_ab) row.
  e.set_variable("P_within_ab", engine::make_custom(PA::within({val("a"), val("b")})));
  for (const auto& [script, recorded] : cases) EXPECT_EQ(records_with_kinds(e, script), recorded) << script;
}

// The first line of what a refused script reports.
std::string steps_first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A refused script is judged by the start of its first line. The help text that follows on later
// lines has its own test below.
TEST(HasStepsTest, RefusalsGiveTheirExactTexts) {
  testing::RecordingEngine e;
  add_filter_tokens(e);
  // The step's own message starts at the second "Error:"; what stands before it is added around
  // the message on the way out. The step name follows in quotes and may differ from the one
  // called: has(T_id, ..) with a bad map is reported as 'has_id'.
  const std::string mismatch = "error: Runtime error: Error: Argument mismatch for step ";
  const std::string ids = "expected ids (strings, numbers, UUIDs), elements or lists of them, got ";
  // This ending belongs to the arguments that take one predicate or one scalar, where an array, a
  // map or unit is refused. has_p("age", [30]) is such a case, while has("age", [30]) records the
  // list as its value.
  const std::string predicate_or_value = "(expecting a predicate (P.eq(1), ...) or a value)";
  // The receiver's type name is read from its registration instead of being typed out, so the
  // "Function not found" rows follow a change of that name.
  const std::string traversal(engine::CustomTypeName<ScriptGraphTraversalSource>::value);
  // The depth rows wrap 1 in an array 200 times, well past the limit of 128. The last row passes
  // eleven labels, one more than the ten has_key takes above, so no form matches and the engine
  // itself reports the call with its argument types.
  const std::pair<const char*, std::string> cases[] = {
      {R"(g.v().has_id("1", neq_1))",
       mismatch + "'has_id': expected values, or a single predicate, got a predicate mixed with other arguments"},
      {R"(g.v().has_key(["a", eq_b]))",
       mismatch + "'has_key': expected values, or a single predicate, got a predicate mixed with other arguments"},
      {R"(g.v().hasLabel("a", neq_person))",
       mismatch + "'has_label': expected values, or a single predicate, got a predicate mixed with other arguments"},
      {R"(g.v().has_id(#{name: "x"}))", mismatch + "'has_id': " + ids + "a map without an `id` key"},
      {R"(g.v().has_id(#{id: [1]}))", mismatch + "'has_id': " + ids + "a map without an `id` key"},
      {R"(g.v().has(T_id, #{id: #{}}))", mismatch + "'has_id': " + ids + "a map without an `id` key"},
      {"g.v().has(T_value, 1)",
       mismatch + "'has': expected a property key, T.id or T.label as the first argument, got T.value"},
      {"g.v().has(T_key, 1)",
       mismatch + "'has': expected a property key, T.id or T.label as the first argument, got T.key"},
      {"g.v().has(By_count, 1)",
       mismatch + "'has': expected a property key, T.id or T.label as the first argument, got Count"},
      {R"(g.v().has(T_id, ["1"]))",
       mismatch + "'has': expected a value or a predicate with T.id/T.label, got an array (use P.within([..]) to "
                  "match any of several values)"},
      {"g.v().has_value_p([1])", "error: Data type incorrect: array " + predicate_or_value},
      {R"(g.v().has_p("age", [30]))", "error: Data type incorrect: array " + predicate_or_value},
      {"g.v().values(\"age\").is(())", "error: Data type incorrect: () " + predicate_or_value},
      {"g.v().where_p(#{})", "error: Data type incorrect: map " + predicate_or_value},
      {R"(g.v().where("a", [1]))", "error: Data type incorrect: array " + predicate_or_value},
      {"g.v().where([1])", "error: Data type incorrect: array " + predicate_or_value},
      {"g.v().where_t(1)", "error: Data type incorrect: int64 (expecting a traversal (__.out(), ...))"},
      {"let x = 1; for i in 0..200 { x = [x]; } g.v().has_value(x)",
       "error: Runtime error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)"},
      {R"(let x = 1; for i in 0..200 { x = [x]; } g.v().has("k", x))",
       "error: Runtime error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)"},
      {"let x = 1; for i in 0..200 { x = [x]; } g.v().has_id(x)",
       "error: Runtime error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)"},
      // Calls no form takes, as the engine reports them (its own type names).
      {"g.v().has_id()", "error: Function not found: has_id (" + traversal + ")"},
      {"g.v().has_value()", "error: Function not found: has_value (" + traversal + ")"},
      {"g.v().has_value_any(1)", "error: Function not found: has_value_any (" + traversal + ", i64)"},
      {R"(g.v().has(1, "age", 2))",
       "error: Function not found: has (" + traversal + ", i64, &str | ImmutableString | String, i64)"},
      {"g.v().where(1, 2)", "error: Function not found: where (" + traversal + ", i64, i64)"},
      {"g.v().has_label(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)",
       "error: Function not found: has_label (" + traversal + ", i64, i64, i64, i64, i64, i64, i64, i64, i64, i64, i64)"},
  };
  // All rows share one engine, so a refusal must not leave anything behind that changes the result
  // of the next script.
  for (const auto& [script, refusal] : cases) {
    const std::string got = e.recorded(script);
    // This is a prefix check: the first line is cut to the length of the expected text, and
    // whatever follows on that line is ignored. If the line is shorter than expected, substr
    // returns it whole and the comparison fails as it should. The full text is printed on failure,
    // help included.
    EXPECT_EQ(steps_first_line(got).substr(0, refusal.size()), refusal) << script << "\n" << got;
  }
}

TEST(HasStepsTest, RefusalsCarryTheHelpOfTheirStep) {
  testing::RecordingEngine e;
  add_filter_tokens(e);
  // The search string starts with a newline, so the help has to begin a line of its own after the
  // error. Only its opening words are pinned, and the rest can be reworded without touching this
  // test.
  const std::string mixed = e.recorded(R"(g.v().has_label("a", neq_person))");
  EXPECT_NE(mixed.find("\nHelp: has_id(), has_label() and has_key() take either plain values or ONE predicate"),
            std::string::npos)
      << mixed;
  // The help depends on the kind of refusal and not on the step alone: the same has_id would give
  // the text about mixed arguments for has_id("1", neq_1), but a map without an id gets the one
  // about ids.
  const std::string later = e.recorded(R"(g.v().has_id(#{name: "x"}))");
  EXPECT_NE(later.find("\nHelp: v(), e() and has_id() take ids"), std::string::npos) << later;
  // T.value is no property key, so this refusal explains what a key may be.
  const std::string by = e.recorded("g.v().has(T_value, 1)");
  EXPECT_NE(by.find("\nHelp: A property key is a string (a literal name) or a jpath(..) value"), std::string::npos)
      << by;
}

TEST(HasStepsTest, TwoCallsOnOneValueGiveTwoTraversals) {
  testing::RecordingEngine e;
  // A receiver in a shared cell (captured by a closure) is free again after
  // a refusal.
  EXPECT_EQ(e.recorded(R"(let t = g.v(); let bad = || t.has_id("1", ["2"]); let good = || t.has_not("k");
                          try { bad.call() } catch {} good.call())"),
            R"(v() has_not("k"))");
  // A step call must leave its receiver as it was. Here t is returned after two calls on it and
  // still records only v().
  EXPECT_EQ(e.recorded(R"(let t = g.v(); let a = t.has_label("a"); let b = t.has_label("b"); t)"), "v()");
  // The second call must not see the first either: b holds has_label("b") alone, without the
  // has_label("a") recorded for a.
  EXPECT_EQ(e.recorded(R"(let t = g.v(); let a = t.has_label("a"); let b = t.has_label("b"); b)"),
            R"(v() has_label("b"))");
}

}  // namespace
}  // namespace knotwarden::script
