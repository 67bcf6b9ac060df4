/*
 * Checks the projection forms from two sides: scripts that must record the same traversal as the
 * C++ record builder, and scripts that must be refused with a given message. Both tests run on one
 * engine, built on first use, whose variables give scripts a parsed JSON path and a UUID. Each
 * test fills a table and hands it to a shared checker, so a new case is a new row. The first table
 * also fixes how arguments turn into keys, and the second fixes which of several bad arguments is
 * reported.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"
#include "knotwarden/script/source/testing/refusal_table.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;
using traversal::compiler::KeyOrPath;
using K = traversal::compiler::StepCallKind;

// Meant for paths known to parse: .value() takes success for granted. Each call makes a new shared
// object, so the script variable ab and the local ab in the parity test are equal in content but
// are not the same pointer.
value::JsonPathRef parsed_path(std::string_view text) {
  return std::make_shared<const value::JsonPath>(value::parse_json_path(text).value());
}

// `ab` holds jpath("a.b"), `id1` a UUID.
testing::RecordingEngine& projection_engine() {
  // The lambda runs once, on the first call, and sets both variables before any script can run.
  // The two tests share this engine, so a variable changed here changes for both.
  static testing::RecordingEngine e = [] {
    testing::RecordingEngine engine;
    engine.set_variable("ab", engine::make_custom(parsed_path("a.b")));
    // The single integer fills the low half of the UUID, which is why the refusal below prints it
    // as 00000000-0000-0000-0123-456789abcdef.
    engine.set_variable("id1", engine::make_custom(ScriptUuid{0x0123456789abcdefULL}));
    return engine;
  }();
  return e;
}

// The first column holds the name in the forms table, not the spelling in the script: the row that
// calls elementMap is listed under element_map, and the one that calls globPath under glob_path.
TEST(ProjectionStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  const value::JsonPathRef ab = parsed_path("a.b");
  // A named local because the last row takes its address; it has to outlive the table and the
  // check that reads it.
  const rb::Traversal prune = rb::__().out({"x"});
  // Arguments turn into keys differently by form. values(1, true, ()) keeps the unit value as the
  // empty key "", while value_map(false, "name", ()) drops it and records only "name". A lone list
  // is spread into its items, so value_map([true, "name"]) equals value_map(true, "name"). The
  // order in which options are written does not matter: the last row gives prune first and
  // max_depth second, and still matches a builder call that takes the depth first.
  const testing::ParityCase cases[] = {
      {"label", "g.e().label()", rb::e().label()},
      {"labels", "g.v().labels()", rb::v().labels()},
      {"id", "g.v().id()", rb::v().id()},
      {"values", R"(g.v().values("name", "age"))", rb::v().values({"name", "age"})},
      {"values", R"(g.v().values(["name", "age"]))", rb::v().values({"name", "age"})},
      {"values", "g.v().values()", rb::v().values()},
      // A list among several keys is one key, its text; any value names a key.
      {"values", R"(g.v().values(["name", "age"], "x"))", rb::v().values({R"(["name", "age"])", "x"})},
      {"values", "g.v().values(1, true, ())", rb::v().values({"1", "true", ""})},
      {"values", R"(g.v().values("a", ab))",
       rb::v().keys_step(K::kValues, {KeyOrPath::name(value::ShortString("a")), KeyOrPath::json_path(ab)})},
      {"project", R"(g.v().project("name", "degree"))", rb::v().project({"name", "degree"})},
      {"project", R"(g.v().project(["name"]))", rb::v().project({"name"})},
      // project knows no paths: a jpath(..) is named by its type.
      {"project", "g.v().project(1, ab)", rb::v().project({"1", "JsonPath"})},
      {"element_map", "g.v().element_map()", rb::v().element_map()},
      {"element_map", R"(g.v().elementMap("age", "name"))", rb::v().element_map({"age", "name"})},
      {"element_map", R"(g.v().element_map(["name"]))", rb::v().element_map({"name"})},
      {"properties", "g.v().properties()", rb::v().properties()},
      {"properties", R"(g.v().properties("age"))", rb::v().properties({"age"})},
      {"properties", R"(g.v().properties(ab, "x", "y"))",
       rb::v().keys_step(K::kProperties, {KeyOrPath::json_path(ab), KeyOrPath::name(value::ShortString("x")),
                                          KeyOrPath::name(value::ShortString("y"))})},
      {"value", R"(g.v().properties("name").value())", rb::v().properties({"name"}).value()},
      {"key", "g.v().properties().key()", rb::v().properties().key()},
      {"value_map", "g.v().value_map()", rb::v().value_map()},
      {"value_map", "g.v().valueMap(true)", rb::v().value_map(true)},
      {"value_map", R"(g.v().value_map(true, "name"))", rb::v().value_map(true, {"name"})},
      {"value_map", R"(g.v().value_map([true, "name"]))", rb::v().value_map(true, {"name"})},
      {"value_map", R"(g.v().value_map(false, "name", ()))", rb::v().value_map(false, {"name"})},
      {"value_map", "g.v().value_map(())", rb::v().value_map()},
      {"value_map", R"(g.v().valueMap("a", ab))",
       rb::v().value_map(false, {KeyOrPath::name(value::ShortString("a")), KeyOrPath::json_path(ab)})},
      {"json_path", R"(g.inject(1).json_path("a.b[1]"))", rb::inject({rb::val(1)}).json_path("a.b[1]")},
      {"json_path", R"(g.inject(1).jsonPath("$"))", rb::inject({rb::val(1)}).json_path("$")},
      {"glob_path", R"(g.v().glob_path("*"))", rb::v().glob_path("*")},
      {"glob_path", R"(g.v().globPath("*", #{}))", rb::v().glob_path("*")},
      {"glob_path", R"(g.v().glob_path("**/x", #{max_depth: 3}))", rb::v().glob_path("**/x", 3)},
      {"glob_path", R"(g.v().glob_path("*", #{prune: __.out("x"), max_depth: -1}))",
       rb::v().glob_path("*", -1, &prune)},
  };
  // Each name in the projection table has at least one row above, and no name is excused by a
  // further argument, so a form with a new name needs a row as well.
  testing::expect_form_parity(projection_engine(), cases, {internal::projection_step_forms()});
}

// The cases fall into two groups. In the first a form accepts the call's shape and its builder
// then rejects a value, with a message that says what to write. In the second no form fits the
// arguments, so the builder is never reached and the engine reports a missing function.
TEST(ProjectionStepsTest, RefusalsNameWhatToWrite) {
  // Builds a whole case from the parts that vary. The step name is a parameter because the message
  // follows the script's spelling, and actual is the text after "got". The last field is the same
  // hint for each of these cases.
  const auto value_map_refusal = [](std::string script, std::string_view step, std::string_view actual) {
    return testing::RefusalCase{std::move(script),
                                "error: Runtime error: Error: Argument mismatch for step '" + std::string(step) +
                                    "': expected property keys as strings, optionally preceded by a boolean, got " +
                                    std::string(actual),
                                "value_map() takes property keys as strings"};
  };
  // The start shared by the glob_path refusals; glob_keys extends it for keys that are not
  // accepted, and the rows on a wrong value type append their own expectation.
  const std::string glob = "error: Runtime error: Error: Argument mismatch for step 'glob_path': expected ";
  const std::string glob_keys = glob + "an options map with the keys max_depth, prune, got ";
  // A boolean counts as the token flag only in first position, so value_map("name", true) is
  // refused for its place and not for its type. Rows on unmatched calls stop at the opening
  // parenthesis, before the argument types. They include project(), which falls short of its
  // minimum of one argument, and json_path(1), whose parameter must be a string.
  const testing::RefusalCase cases[] = {
      value_map_refusal("g.v().value_map(1)", "value_map", "a value of type int64 (`1`)"),
      value_map_refusal("g.v().value_map(1.5)", "value_map", "a value of type float64 (`1.5`)"),
      value_map_refusal(R"(g.v().value_map("a", [1]))", "value_map", "a value of type array (`[1]`)"),
      value_map_refusal(R"(g.v().value_map("a", #{b: 1}))", "value_map", "a value of type map (`#{b: 1}`)"),
      value_map_refusal(R"(g.v().value_map("name", true))", "value_map",
                        "a boolean (`true`) that is not the first argument"),
      // The skipped () still holds the first position.
      value_map_refusal("g.v().value_map((), true)", "value_map", "a boolean (`true`) that is not the first argument"),
      value_map_refusal("g.v().value_map([(), false])", "value_map",
                        "a boolean (`false`) that is not the first argument"),
      // The message quotes the name the script called.
      value_map_refusal(R"(g.v().valueMap("name", true))", "valueMap",
                        "a boolean (`true`) that is not the first argument"),
      value_map_refusal("g.v().valueMap(id1)", "valueMap", "a UUID (`00000000-0000-0000-0123-456789abcdef`)"),
      {R"(g.v().glob_path("*", #{max_depth: 2.5}))",
       glob + "max_depth as an integer, for example #{max_depth: 3}, got a value of type float64 (`2.5`)"},
      // Keys in their order: max_depth before zzz.
      {R"(g.v().globPath("*", #{max_depth: "x", zzz: 1}))",
       glob + "max_depth as an integer, for example #{max_depth: 3}, got a value of type string (`x`)"},
      {R"(g.v().glob_path("*", #{prune: 1}))",
       glob + "prune as an anonymous traversal, for example #{prune: __.has(\"name\", \"target\")}, got a value of "
              "type int64 (`1`)"},
      {R"(g.v().glob_path("*", #{depth: 1}))", glob_keys + "the unknown key `depth`"},
      {R"(g.v().glob_path("*", #{edges: true}))", glob_keys + "the reserved key `edges`, which is not implemented yet"},
      {R"(g.v().glob_path("*", #{case_insensitive: true, path: 1}))",
       glob_keys + "the reserved key `case_insensitive`, which is not implemented yet"},
      {R"(g.inject(1).json_path("$..a"))",
       "error: Runtime error: Error: Invalid JSONPath '$..a': recursive descent ('..') is not supported"},
      // Shapes no form takes. The engine's resolution names the types by
      // their paths here; a script run names them as scripts know them (the
      // goldens show it).
      {"g.v().label(1)", "error: Function not found: label ("},
      {"g.v().id(1)", "error: Function not found: id ("},
      {"g.v().key(1)", "error: Function not found: key ("},
      {"g.v().project()", "error: Function not found: project ("},
      {"g.v().json_path(1)", "error: Function not found: json_path ("},
      {R"(g.v().glob_path("*", 1))", "error: Function not found: glob_path ("},
      {R"(g.v().glob_path("*", #{}, 1))", "error: Function not found: glob_path ("},
      {"g.v().values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)", "error: Function not found: values ("},
  };
  testing::expect_refusals(projection_engine(), cases);
}

}  // namespace
}  // namespace knotwarden::script
