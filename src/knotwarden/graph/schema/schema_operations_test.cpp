// The schema operations on the modern graph: inference, validation reports,
// set and patch with their refusals, diff.
#include "knotwarden/graph/schema/schema_operations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/schema/schema_inference.hpp"
#include "knotwarden/graph/schema/schema_patch.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/schema/schema_validation.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::graph::schema {
namespace {

// EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function that returns void.
// After a failure the test goes on with an empty schema.
GraphSchema SchemaOf(std::string_view text) {
  auto s = parse_schema_text(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
  return s ? std::move(*s) : GraphSchema{};
}

// Text that does not parse fails the expectation and yields null, so the caller still has a value
// to work with.
value::Value JsonValue(std::string_view text) {
  auto node = value::parse_json_text(text, value::kJsonNestingLimit);
  EXPECT_TRUE(node.has_value()) << text;
  return node ? value::json_node_to_value(std::move(*node)) : value::Value::null();
}

// Dereferences the result without a check, so it is meant for values that can be written as JSON.
std::string Json(const value::Value& v) { return *value::value_to_json_text_compact(v); }

// The exact text is compared, so the order of labels and keys counts, not just the content. Every
// property of a label is listed as required because all elements of that label in the sample graph
// carry it.
constexpr std::string_view kModernInferred =
    R"({"$schema":"https://knotwarden.dev/schema/v1","mode":"none","vertices":{)"
    R"("person":{"schema":{"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"}},"required":["name","age"]}},)"
    R"("software":{"schema":{"type":"object","properties":{"name":{"type":"string"},"lang":{"type":"string"}},"required":["name","lang"]}}},)"
    R"("edges":{)"
    R"("knows":{"connections":[{"from":"person","to":"person"}],"schema":{"type":"object","properties":{"weight":{"type":"number"}},"required":["weight"]}},)"
    R"("created":{"connections":[{"from":"person","to":"software"}],"schema":{"type":"object","properties":{"weight":{"type":"number"}},"required":["weight"]}}}})";

// Goes round once: infer, write as text, read again, close, install, read back, remove.
TEST(SchemaOperationsTest, ModernGraphInfersItsSchemaAndTakesItBack) {
  TraversalGraph g = build_modern_graph();
  const GraphSchema inferred = infer_graph_schema(g);
  EXPECT_EQ(schema_document_json(inferred), kModernInferred);
  // The inferred schema, closed, admits the data it came from.
  GraphSchema closed = SchemaOf(schema_document_json(inferred));
  // Inference yields mode none; closing the schema makes the installation a real check, since each
  // label, property and connection in the data must now be declared.
  closed.mode = SchemaMode::kClosed;
  ASSERT_TRUE(set_graph_schema(g, clone_schema(closed)).has_value());
  const auto stored = read_graph_schema(g);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(graph_schema_eq(*stored, closed));
  // The empty schema removes it.
  ASSERT_TRUE(set_graph_schema(g, GraphSchema{}).has_value());
  // Installing the empty schema is how a schema is removed: read_graph_schema answers none for it.
  EXPECT_FALSE(read_graph_schema(g).has_value());
}

// Leaves gaps on purpose: no "software", no "created", no schema for "knows", and a minimum age
// that two of the four persons miss.
constexpr std::string_view kPartialClosed =
    R"({"mode":"closed","vertices":{"person":{"schema":{"type":"object","properties":{)"
    R"("name":{"type":"string"},"age":{"type":"integer","minimum":30}}}}},)"
    R"("edges":{"knows":{"connections":[{"from":"person","to":"person"}]}}})";

// The 12 elements are 6 vertices and 6 edges. The groups add up to 4 + 2 + 2 + 2 = 10 violations,
// each on a different element, so both totals are 10.
TEST(SchemaOperationsTest, ValidationReportGroupsTheModernGraphsViolations) {
  TraversalGraph g = build_modern_graph();
  const SchemaValidation v = validate_graph_schema(g, SchemaOf(kPartialClosed));
  // An element with an unknown label is reported once, for the label alone: the "weight" of the
  // four "created" edges appears in no group. The detail of the age group quotes one value, 29,
  // though the group counts two persons.
  EXPECT_EQ(Json(violation_report_to_value(v.report)),
            R"({"mode":"closed","elements_checked":12,"violating_elements":10,"total_violations":10,"omitted_violations":0,"groups":[)"
            R"({"kind":"unknown_label","element":"edge","label":"created","field":null,"example_field":null,"detail":null,"count":4,"sample_ids":["1","3","4","5"],"omitted_ids":0},)"
            R"({"kind":"unknown_label","element":"vertex","label":"software","field":null,"example_field":null,"detail":null,"count":2,"sample_ids":["3","5"],"omitted_ids":0},)"
            R"({"kind":"constraint_violation","element":"vertex","label":"person","field":"age","example_field":null,"detail":"value >= 30, found 29","count":2,"sample_ids":["1","2"],"omitted_ids":0},)"
            R"({"kind":"undeclared_property","element":"edge","label":"knows","field":"weight","example_field":null,"detail":null,"count":2,"sample_ids":["0","2"],"omitted_ids":0}]})");
  // Setting it is refused with the same report, and nothing changes.
  auto refused = set_graph_schema(g, SchemaOf(kPartialClosed));
  // The four kinds in the message are the four groups of the report above, and the 10 and 12 are
  // its element counts.
  ASSERT_FALSE(refused.has_value());
  const std::string message = refused.error()->message();
  EXPECT_TRUE(message.starts_with(
      "Cannot apply the Closed schema: the existing data violates it (4 kinds of violations on 10 elements of 12 checked)"))
      << message;
  EXPECT_FALSE(read_graph_schema(g).has_value());
  EXPECT_EQ(g.depth(), 0u);
}

// The same schema is validated under the two milder modes, so the differences in the report come
// from the mode alone.
TEST(SchemaOperationsTest, ValidationInModeNoneAndOpen) {
  TraversalGraph g = build_modern_graph();
  GraphSchema partial = SchemaOf(kPartialClosed);
  partial.mode = SchemaMode::kNone;
  const SchemaValidation none = validate_graph_schema(g, clone_schema(partial));
  // Mode none still counts the elements it passes over, but finds nothing, not even the ages below
  // the minimum.
  EXPECT_EQ(none.report.elements_checked, 12u);
  EXPECT_EQ(none.report.total_violations, 0u);
  EXPECT_TRUE(none.report.groups.empty());
  partial.mode = SchemaMode::kOpen;
  const SchemaValidation open = validate_graph_schema(g, std::move(partial));
  // Only the declared labels' declared values: the two young persons.
  ASSERT_EQ(open.report.groups.size(), 1u);
  // Undeclared labels and the undeclared "weight" pass in mode open; the declared minimum of 30
  // still applies.
  EXPECT_EQ(open.report.groups[0].field, "age");
  EXPECT_EQ(open.report.violating_elements, 2u);
}

// Covers the limits on a report: five sample ids for a group, 40 characters for an id, 1000 groups
// in all.
TEST(SchemaOperationsTest, ValidationLimitsDetail) {
  TraversalGraph g;
  // One character longer than a sample id may be, so that it is cut.
  const std::string long_id(41, 'x');
  for (int i = 0; i < 6; ++i) {
    // Two of the three items break the item type, at index 0 and index 2, which shows how several
    // hits in one element are counted.
    PropertyMap props;
    props.insert("tags", value::Value::list({value::Value::integer(1), value::string_value_from_text("a"),
                                             value::Value::integer(2)}));
    ASSERT_TRUE(g.add_vertex(ShortString(i == 0 ? long_id : std::to_string(i)), {ShortString("p")},
                             std::move(props)));
  }
  const SchemaValidation v = validate_graph_schema(
      g, SchemaOf(R"({"mode":"open","vertices":{"p":{"schema":{"type":"object","properties":{"tags":{"type":"array","items":{"type":"string"}}}}}}})"));
  ASSERT_EQ(v.report.groups.size(), 1u);
  const error::ViolationGroup& group = v.report.groups[0];
  // The field has a wildcard for the index, so hits at different positions fall into one group;
  // the example field keeps the first real position.
  EXPECT_EQ(group.field, "$.tags[*]");
  EXPECT_EQ(group.example_field, "$.tags[0]");
  EXPECT_EQ(group.detail, "declared string, found int64");
  // Six vertices with two bad items each count as 6, not 12: a group counts an element once.
  EXPECT_EQ(group.count, 6u);
  // Six violating vertices less five sample ids leaves one omitted.
  EXPECT_EQ(group.omitted_ids, 1u);
  ASSERT_EQ(group.sample_ids.size(), 5u);
  // The 41 characters become the first 40 and an ellipsis.
  EXPECT_EQ(group.sample_ids[0], std::string(40, 'x') + "\u2026");

  // 1001 distinct groups: one is only counted.
  TraversalGraph wide;
  PropertyMap props;
  // In a closed schema that declares no properties for "p", each of these keys is an undeclared
  // property with a field of its own, hence a group of its own.
  for (int i = 0; i < 1001; ++i) props.insert(ShortString("k" + std::to_string(i)), value::Value::integer(i));
  ASSERT_TRUE(wide.add_vertex(ShortString("v"), {ShortString("p")}, std::move(props)));
  const SchemaValidation w = validate_graph_schema(wide, SchemaOf(R"({"mode":"closed","vertices":{"p":{}}})"));
  EXPECT_EQ(w.report.groups.size(), 1000u);
  // The violation beyond the 1000th group is still part of the total: 1000 + 1 = 1001, all on a
  // single vertex.
  EXPECT_EQ(w.report.omitted_violations, 1u);
  EXPECT_EQ(w.report.total_violations, 1001u);
  EXPECT_EQ(w.report.violating_elements, 1u);
}

// The graph stays empty throughout, so no patch can be refused because of existing data; the
// refusals below come from reading the merged document. Each step patches what the step before it
// stored.
TEST(SchemaOperationsTest, PatchEdgeCases) {
  TraversalGraph g;
  // From no schema: the empty document.
  auto first = patch_graph_schema(g, JsonValue(R"({"vertices":{"a":{},"b":{},"c":{}},"meta":{"v":1,"w":2}})"));
  ASSERT_TRUE(first.has_value()) << first.error()->message();
  // A document without "mode" reads as mode none.
  EXPECT_EQ(first->mode, SchemaMode::kNone);
  // null removes, arrays replace, new members append, an absent key gets an object.
  auto second = patch_graph_schema(
      g, JsonValue(R"({"vertices":{"b":null,"d":{"schema":{"type":"object","required":["x"]}}},"meta":{"v":null,"n":{"z":null}},"mode":"open"})"));
  ASSERT_TRUE(second.has_value()) << second.error()->message();
  // "b" and "v" are gone, "d" follows the old labels, and "n" is an empty object since its only
  // member was null. The labels given as {} come back with the default object schema written out.
  EXPECT_EQ(schema_document_json(*second),
            R"({"$schema":"https://knotwarden.dev/schema/v1","meta":{"w":2,"n":{}},"mode":"open","vertices":{"a":{"schema":{"type":"object"}},"c":{"schema":{"type":"object"}},"d":{"schema":{"type":"object","required":["x"]}}},"edges":{}})");
  auto third = patch_graph_schema(g, JsonValue(R"({"vertices":{"d":{"schema":{"required":["y"]}}}})"));
  ASSERT_TRUE(third.has_value());
  // The array is replaced whole: ["x"] becomes ["y"], not ["x","y"].
  EXPECT_EQ(third->vertices.find("d")->schema.required, std::vector<std::string>{"y"});
  // {} writes and reads the stored schema back unchanged.
  auto same = patch_graph_schema(g, JsonValue("{}"));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(graph_schema_eq(*same, *third));
  // A patch that is not an object replaces the document and fails in the reader.
  auto list = patch_graph_schema(g, JsonValue("[1]"));
  ASSERT_FALSE(list.has_value());
  // The patch takes the place of the whole document, so the error points at the root.
  EXPECT_EQ(list.error()->message(), "Invalid schema at /: a schema must be an object, found an array");
  auto bad_id = patch_graph_schema(g, JsonValue(R"({"$schema":"other"})"));
  // The written document carries its own "$schema"; the patch overwrites it with a format the
  // reader refuses.
  ASSERT_FALSE(bad_id.has_value());
  // Neither refused patch has touched the stored schema.
  EXPECT_TRUE(graph_schema_eq(*read_graph_schema(g), *third));
  // Validating a patch applies nothing.
  auto dry = validate_graph_schema_patch(g, JsonValue(R"({"mode":"closed"})"));
  ASSERT_TRUE(dry.has_value());
  EXPECT_EQ(dry->candidate.mode, SchemaMode::kClosed);
  // Only the returned candidate is closed; the graph still holds the open schema.
  EXPECT_EQ(read_graph_schema(g)->mode, SchemaMode::kOpen);
}

// Three cases: members merged with nulls removing them, a scalar patch that replaces an object,
// and an object patch on an array, which starts from an empty object.
TEST(SchemaOperationsTest, MergePatchOfValues) {
  EXPECT_EQ(Json(json_merge_patch(JsonValue(R"({"a":[1,2],"b":{"c":1}})"), JsonValue(R"({"a":[3],"b":{"c":null,"d":{"e":null,"f":1}}})"))),
            R"({"a":[3],"b":{"d":{"f":1}}})");
  EXPECT_EQ(Json(json_merge_patch(JsonValue(R"({"a":1})"), JsonValue(R"("x")"))), R"("x")");
  EXPECT_EQ(Json(json_merge_patch(JsonValue(R"([1])"), JsonValue(R"({"a":{"b":null}})"))), R"({"a":{}})");
}

// The text ends with the overall verdict, so a comparison covers both the changes and their
// compatibility.
std::string ChangesText(const std::vector<SchemaChange>& changes) {
  return Json(schema_diff_to_value(changes));
}

TEST(SchemaOperationsTest, DiffAndCompatibility) {
  const GraphSchema base = SchemaOf(
      R"({"mode":"closed","vertices":{"p":{"schema":{"type":"object","properties":{"n":{"type":"integer","minimum":0},"s":{"type":"string"}},"required":["n"]}}},)"
      R"("edges":{"k":{"connections":[{"from":"p","to":"p"}]}}})");
  // A schema compared with itself gives no change, and an empty list counts as compatible.
  EXPECT_EQ(ChangesText(diff_schemas(&base, base)), R"({"changes":[],"compatible":true})");

  // A null pointer stands for no schema and is compared as mode none without labels.
  EXPECT_EQ(ChangesText(diff_schemas(nullptr, SchemaOf(R"({"mode":"closed","vertices":{"p":{"schema":{"type":"object","required":["x"]}}}})"))),
            R"({"changes":[{"kind":"mode_changed","element":null,"label":null,"path":null,"before":"none","after":"closed","compatible":false},)"
            R"({"kind":"label_added","element":"vertex","label":"p","path":null,"before":null,"after":null,"compatible":false}],"compatible":false})");

  const GraphSchema changed = SchemaOf(
      R"({"mode":"open","vertices":{"p":{"schema":{"type":"object","description":"d","properties":{"n":{"type":["integer","null"],"minimum":5,"maximum":10},"s":{"type":"string","format":"uuid"}},"required":["n"]}}},)"
      R"("edges":{"k":{}}})");
  // Loosening passes and tightening does not: closed to open and integer to integer or null are
  // compatible, while a minimum raised from 0 to 5, a new maximum and string narrowed to uuid are
  // not. One incompatible change makes the whole diff incompatible. The last literal uses the
  // delimiter j because its path ends in a parenthesis and a quote, which would close a plain raw
  // string.
  EXPECT_EQ(ChangesText(diff_schemas(&base, changed)),
            R"({"changes":[{"kind":"mode_changed","element":null,"label":null,"path":null,"before":"closed","after":"open","compatible":true},)"
            R"({"kind":"annotation_changed","element":"vertex","label":"p","path":"$","before":null,"after":null,"compatible":true},)"
            R"({"kind":"type_changed","element":"vertex","label":"p","path":"$.n","before":"int64","after":"union<int64|null>","compatible":true},)"
            R"({"kind":"constraint_changed","element":"vertex","label":"p","path":"$.n","before":"minimum 0","after":"minimum 5","compatible":false},)"
            R"({"kind":"constraint_changed","element":"vertex","label":"p","path":"$.n","before":"maximum -","after":"maximum 10","compatible":false},)"
            R"({"kind":"type_changed","element":"vertex","label":"p","path":"$.s","before":"string","after":"uuid","compatible":false},)"
            R"j({"kind":"connection_removed","element":"edge","label":"k","path":"(:p)-[:k]->(:p)","before":null,"after":null,"compatible":true}],"compatible":false})j");

  // Under a new mode none every change is compatible, removals included.
  GraphSchema lenient = SchemaOf(R"({"vertices":{}})");
  // Both the label "p" and the edge label "k" disappear here, along with the closed mode.
  const auto removed = diff_schemas(&base, lenient);
  ASSERT_FALSE(removed.empty());
  EXPECT_TRUE(changes_compatible(removed));
  // none to open is stricter.
  const auto stricter = diff_schemas(nullptr, SchemaOf(R"({"mode":"open"})"));
  // The mode is the only difference, and that alone is incompatible.
  ASSERT_EQ(stricter.size(), 1u);
  EXPECT_FALSE(stricter[0].compatible);
}

}  // namespace
}  // namespace knotwarden::graph::schema
