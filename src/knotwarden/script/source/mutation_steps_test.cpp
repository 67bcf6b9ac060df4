// The mutation and side-effect forms: each records what the C++ record
// builder records for the same call, the edge cases record exactly the
// kinds they name, and every refusal reads as users will see it, with
// nothing recorded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::script {
namespace {
namespace mutation_test {

namespace rb = traversal::compiler::testing;
using rb::val;
using traversal::compiler::ByArg;
using Entry = traversal::compiler::PropertyMapArgs::Entry;

// Checks the mutation forms by running scripts on a RecordingEngine and comparing the recorded
// calls. give_tokens() first puts the cardinalities, tokens, path and maps that the scripts name
// into scope, so a test using those names must call it before running anything. Accepted calls are
// compared with the record builder or with their full text, refused ones by the start of the
// message. The last test checks that a refused call leaves its receiver usable. path_of()
// dereferences the parse result directly, so its text must be a valid path.
value::JsonPathRef path_of(std::string_view text) {
  return std::make_shared<const value::JsonPath>(*value::parse_json_path(text));
}

// The value that propertyJson(#{age: 30}) must arrive as: an object built here by hand, so the
// expectation doesn't depend on the script conversion under test.
value::Value age_document() {
  value::PropertyMap doc;
  doc.insert(value::ShortString("age"), val(30));
  return value::Value::object(std::move(doc));
}

// Token values as script variables, until the token namespaces are in
// every script's scope.
void give_tokens(testing::RecordingEngine& e) {
  e.set_variable("list", engine::make_custom(Cardinality::kList));
  e.set_variable("single", engine::make_custom(Cardinality::kSingle));
  e.set_variable("t_label", engine::make_custom(rb::by_token(ByArg::Form::kLabel)));
  e.set_variable("t_id", engine::make_custom(rb::by_token(ByArg::Form::kId)));
  // This token is here to be refused: it has the type of t_label and t_id, so it reaches the same
  // form, but property() accepts neither its form nor any other beyond those two.
  e.set_variable("t_key", engine::make_custom(rb::by_token(ByArg::Form::kKey)));
  e.set_variable("path_b", engine::make_custom(path_of("$.b")));
  // A map with the integer key 29, given as a ScriptMap because a #{..} literal has string keys.
  // The JSON refusal needs it.
  ScriptMap int_keyed;
  int_keyed.map.insert(val(29), val(1));
  e.set_variable("int_keyed", engine::make_custom(std::move(int_keyed)));
}

TEST(MutationStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  give_tokens(e);
  // Each case holds the form's registered name, a script and the expected call. The name stays in
  // snake case even where the script uses the camel case spelling, as addV and removeProperty do.
  // Overloads share one name, so property appears once for each mix of arguments and not just
  // once.
  const testing::ParityCase cases[] = {
      {"aggregate", R"(g.v().aggregate("x"))", rb::v().aggregate("x")},
      {"store", R"(g.v().store("s"))", rb::v().store("s")},
      {"fail", "g.v().fail()", rb::v().fail()},
      {"fail", R"(g.v().fail("stop"))", rb::v().fail("stop")},
      {"add_v", "g.add_v()", rb::add_v()},
      {"add_v", R"(g.addV("person"))", rb::add_v({"person"})},
      {"add_v", R"(g.add_v(["a", "b"]))", rb::g().add_v_list({"a", "b"})},
      {"add_v", "g.add_v([])", rb::g().add_v_list({})},
      {"add_v", R"(g.add_v(__.out("x")))", rb::g().add_v(rb::__().out({"x"}))},
      {"add_e", "g.v().add_e()", rb::v().add_e()},
      {"add_e", R"(g.v().addE("likes"))", rb::v().add_e("likes")},
      {"add_e", R"(g.v().add_e(__.out("x")))", rb::v().add_e(rb::__().out({"x"}))},
      {"merge_v", "g.merge_v()", rb::g().merge_v(rb::__().identity())},
      {"merge_v", R"(g.mergeV(#{name: "x"}))", rb::merge_v({Entry{value::ShortString("name"), val("x")}})},
      {"merge_v", "g.merge_v(5)", rb::g().merge_v(val(5))},
      {"merge_e", "g.merge_e()", rb::g().merge_e(rb::__().identity())},
      {"merge_e", "g.merge_e(())", rb::merge_e({})},
      {"property", R"(g.v().property("name", 1))", rb::v().property("name", val(1))},
      {"property", R"(g.v().property("name", __.out()))", rb::v().property("name", rb::__().out())},
      {"property", R"(g.v().property(__.out(), 1))", rb::v().property(rb::__().out(), val(1))},
      {"property", R"(g.v().property(__.out(), __.in()))", rb::v().property(rb::__().out(), rb::__().in())},
      {"property", R"(g.v().property(path_b, 1))", rb::v().property(path_of("$.b"), val(1))},
      {"property", R"(g.v().property(list, "tags", "a"))", rb::v().property(Cardinality::kList, "tags", val("a"))},
      {"property", R"(g.v().property(list, "tags", __.out()))",
       rb::v().property(Cardinality::kList, "tags", rb::__().out())},
      {"property", "g.v().property(#{b: 2, a: 1})",
       rb::v().property_map({Entry{value::ShortString("a"), val(1)}, Entry{value::ShortString("b"), val(2)}})},
      {"property", "g.v().property(())", rb::v().property_map({})},
      {"property", "g.v().property(list, #{a: 1})",
       rb::v().property_map({Entry{value::ShortString("a"), val(1)}}, Cardinality::kList)},
      {"property", "g.v().property(single, ())", rb::v().property_map({}, Cardinality::kSingle)},
      {"property", R"(g.v().property(t_label, "x"))", rb::v().property_label(val("x"))},
      {"property", R"(g.v().property(t_id, "n1"))", rb::v().property_id(val("n1"))},
      {"property_json", "g.v().propertyJson(#{age: 30})",
       rb::v().property_json(age_document())},
      {"drop", "g.v().drop()", rb::v().drop()},
      {"remove_property", "g.v().remove_property()", rb::v().remove_property()},
      {"remove_property", R"(g.v().removeProperty("age"))", rb::v().remove_property({"age"})},
      {"remove_property", R"(g.v().remove_property(["a", "b"]))", rb::v().remove_property({"a", "b"})},
      {"remove_property", "g.v().remove_property(path_b)", rb::v().remove_property(path_of("$.b"))},
      {"add_label", R"(g.v().addLabel("x"))", rb::v().add_label("x")},
      {"drop_label", R"(g.v().drop_label(""))", rb::v().drop_label("")},
      {"set_label", R"(g.e().setLabel("met"))", rb::e().set_label("met")},
      {"subgraph", R"(g.e().subgraph("sg"))", rb::e().subgraph("sg")},
  };
  testing::expect_form_parity(e, cases, {internal::mutation_step_forms()});
}

// The recorded text is compared whole, so an extra or missing step fails the case too.
struct MutationCase {
  const char* script;
  const char* recorded;
};

TEST(MutationStepsTest, EdgeCasesRecordTheirKinds) {
  testing::RecordingEngine e;
  give_tokens(e);
  // These texts separate calls that look alike: add_v() from add_v([]), fail() from fail(""), and
  // a unit as the value, which is stored as (), from a unit as the whole map, which gives no
  // entries.
  const MutationCase cases[] = {
      // No label list, an empty one, several labels, a computed label.
      {"g.add_v()", "add_v()"},
      {"g.add_v([])", "add_v([])"},
      {R"(g.add_v(["a", "b"]))", R"(add_v("a", "b"))"},
      {R"(g.add_v(["a", ["b"]]))", R"(add_v("a", "[\"b\"]"))"},
      // The merge map is the incoming value, or the entries given.
      {"g.merge_v()", "merge_v([identity()])"},
      {"g.merge_v(()).merge_v(#{})", "merge_v(#{}) merge_v(#{})"},
      {R"(g.merge_e(#{weight: 0.5, label: "knows"}))", R"(merge_e(#{"label": "knows", "weight": 0.5}))"},
      // property: the form by the argument kinds.
      {"g.v().property(#{b: 2, a: 1})", R"(v() property(#{"a": 1, "b": 2}))"},
      {"g.v().property(())", "v() property(#{})"},
      {R"(g.v().property(t_label, "x").property(t_id, 7))", R"(v() property(T.label, "x") property(T.id, 7))"},
      {R"(g.v().property("name", 1).property("name", __.out()))",
       R"(v() property("name", 1) property("name", [out()]))"},
      {R"(g.v().property(single, "name", 1))", R"(v() property(Cardinality.single, "name", 1))"},
      {R"(g.v().property(list, "name", ()))", R"(v() property(Cardinality.list, "name", ()))"},
      {R"(let k = "name"; let v = [1]; g.v().property(k, v))", R"(v() property("name", [1]))"},
      {R"(g.v().property_json(#{tags: ["a", "b"], n: ()}))", R"(v() property_json(#{n: (), tags: ["a", "b"]}))"},
      // remove_property(): every property; with keys, those keys in order.
      {"g.v().remove_property()", "v() remove_property()"},
      {R"(g.v().remove_property(["b", "a", path_b]))", R"(v() remove_property("b", "a", jpath))"},
      {"g.v().fail()", "v() fail()"},
      {R"(g.v().fail(""))", R"(v() fail(""))"},
  };
  // EXPECT and not ASSERT, so one wrong case doesn't hide the ones after it. The script is printed
  // because the cases share this line.
  for (const MutationCase& c : cases) EXPECT_EQ(e.recorded(c.script), c.recorded) << c.script;
}

// Most refusals here come from a builder and name the step and what it expected. The calls at the
// end are turned down earlier, by the engine, because no form has their argument types or count.
TEST(MutationStepsTest, RefusalsReadAsUsersSeeThem) {
  testing::RecordingEngine e;
  give_tokens(e);
  // The shared start of several messages. Each case appends what was found, and the closing
  // newline in "int64\n" makes sure that nothing follows the type name on that line.
  const std::string kPropertyKey =
      "error: Runtime error: Error: Argument mismatch for step 'property': expected a property name string or a "
      "jpath(..), got ";
  const std::string kRemoveKeys =
      "error: Runtime error: Error: Argument mismatch for step 'remove_property': expected property keys as "
      "strings or jpath(..) values, got ";
  const std::string kDeep = "error: Runtime error: Error: Resource limit 'script.max_value_depth' exceeded (limit 128)";
  // This message has no second "Error: ", since the builder raises it as a plain runtime error and
  // not as an argument mismatch.
  const std::string kTokenKey =
      "error: Runtime error: property() takes only T.id or T.label as a token key; write a property with a string "
      "key instead, for example property(\"name\", \"quill\")";
  // The range 0..200 wraps x in an array 200 times, well past the limit of 128 that the expected
  // message names. It ends with a space so that a call can be appended directly.
  const std::string deep = "let x = 1; for i in 0..200 { x = [x]; } ";
  // Each refusal's text up to the end of its first line.
  const std::pair<std::string, std::string> cases[] = {
      {"g.v().add_e(1)",
       "error: Runtime error: Error: Argument mismatch for step 'add_e': expected a label string or a traversal, got "
       "int64\nHelp: add_e() takes the edge label as a string, or as a traversal whose first result is the label"},
      {R"(g.v().add_e(["a", "b"]))",
       "error: Runtime error: Error: Argument mismatch for step 'add_e': expected a label string or a traversal, got "
       "array\n"},
      {"g.v().property(1, 2)", kPropertyKey + "int64\n"},
      {"g.v().property(#{}, 2)", kPropertyKey + "map\n"},
      {R"(g.v().property(list, "name"))", kPropertyKey + "Cardinality\n"},
      // The cardinality form takes no computed key.
      {R"(g.v().property(list, __.out(), 1))", "error: Function not found: property (GraphTraversalSource, ..)"},
      {"g.v().remove_property(1)", kRemoveKeys + "a value of type int64 (`1`)\n"},
      {R"(g.v().remove_property(["a", 1]))", kRemoveKeys + "a value of type int64 (`1`)\n"},
      {R"(g.v().remove_property([()]))", kRemoveKeys + "a value of type () (``)\n"},
      {"g.v().remove_property([])",
       "error: Runtime error: Error: Argument mismatch for step 'remove_property': expected property keys as "
       "strings, got an empty array\nHelp: remove_property() takes property keys as strings or jpath(..) values"},
      {"g.v().subgraph()", "error: Runtime error: Error: Query execution error: subgraph() needs a label\nHelp: "},
      {"g.v().property_json(#{a: [int_keyed]})",
       "error: Runtime error: Error: Argument mismatch for step 'property_json': expected JSON-compatible values "
       "(objects have string keys), got a map with the non-string key 29\nHelp: property_json() takes "
       "JSON-compatible values"},
  };
  for (const auto& [script, want] : cases) {
    const std::string got = e.recorded(script);
    // Compares just the first want.size() characters, so the cases that stop before the help text
    // accept any help that follows.
    EXPECT_EQ(got.substr(0, want.size()), want) << script;
  }
  // The token key is judged before the value, even one too deep to convert.
  EXPECT_EQ(e.recorded("g.v().property(t_key, 1)").rfind(kTokenKey, 0), 0u) << e.recorded("g.v().property(t_key, 1)");
  // Here x is too deep to convert, yet the token message must still come first. If
  // property_token_call() converted the value before looking at the token, the depth message would
  // appear instead.
  EXPECT_EQ(e.recorded(deep + "g.v().property(t_key, x)").rfind(kTokenKey, 0), 0u);
  // These calls reach the depth limit by different routes: the merge map, a single graph value
  // with and without a cardinality, a property map, a JSON document and a token's value. A route
  // that forgot to pass the limit on would show up here.
  for (const char* tail : {"g.merge_v(x)", "g.merge_e(#{a: x})", R"(g.v().property("k", x))",
                           R"(g.v().property(list, "k", x))", "g.v().property(#{a: x})", "g.v().property_json(x)",
                           "g.v().property(t_label, x)"}) {
    // rfind(text, 0) can match at position 0 only, so a result of 0 means that the message starts
    // with the text.
    EXPECT_EQ(e.recorded(deep + tail).rfind(kDeep, 0), 0u) << tail << ": " << e.recorded(deep + tail);
  }
  // Calls no form takes.
  for (const char* script : {R"(g.v().add_label(1))", R"(g.v().property("name"))", "g.v().aggregate()",
                             "g.v().drop(1)", "g.add_v(1)", R"(g.v().property(list, "a", 1, 2))"}) {
    // add_v(1) ends here while add_e(1) gets a worded refusal, because add_v declares typed
    // parameters and add_e a dynamic one. property("name") fails as well, since the forms with one
    // parameter take a map or a unit and no string.
    EXPECT_EQ(e.recorded(script).rfind("error: Function not found: ", 0), 0u) << script << ": " << e.recorded(script);
  }
}

// A refused call must neither add a step to its receiver nor leave it unusable for the next call.
TEST(MutationStepsTest, AFailedCallLeavesItsReceiverFree) {
  testing::RecordingEngine e;
  give_tokens(e);
  // The error is caught and t is returned afterwards: it must still read "v()", with no trace of
  // the refused step.
  EXPECT_EQ(e.recorded("let t = g.v(); try { t.remove_property([]) } catch {} t"), "v()");
  // Three closures use the same t. Two of them fail, one on a wrong argument and one in a form
  // that always refuses, and then good runs twice. The script's result is the second good.call(),
  // which holds one property step and not two, because each call extends t as it was and not the
  // result of the call before.
  EXPECT_EQ(e.recorded(R"(let t = g.v(); let bad = || t.add_e(1); let worse = || t.subgraph();
                          let good = || t.property("a", 1);
                          try { bad.call() } catch {} try { worse.call() } catch {} good.call(); good.call())"),
            R"(v() property("a", 1))");
}

}  // namespace mutation_test
}  // namespace
}  // namespace knotwarden::script
