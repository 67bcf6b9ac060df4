/*
 * Pins the exact output and error texts of the JSON conversions in both directions, along with the
 * schema argument readers. The conversion tests run through json_text, which folds a written
 * document, a refusal and a writer failure into one string, so a single comparison covers any
 * outcome. The schema and parsing tests call the readers directly and look at the error kind, the
 * message or the resulting value. Since whole messages are compared in many places, rewording one
 * in the code under test breaks these tests.
 */
#include "knotwarden/script/dynamic/json_values.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

// A runtime error carries its text as a script string, which may run over several lines, and only
// the first is compared. Without a newline, find gives npos and substr keeps the whole text.
std::string raised_first_line(const engine::EvalError& e) {
  if (e->kind != engine::EvalErrorKind::ErrorRuntime) return e->message();
  const std::string text(e->value.as_string().view());
  return text.substr(0, text.find('\n'));
}

// Wraps from the inside out, so `levels` counts the arrays around the 1: two give [[1]], none
// gives the bare 1.
Dynamic json_nested(int levels) {
  Dynamic v = Dynamic::from_int(1);
  for (int i = 0; i < levels; ++i) v = Dynamic::from_array({v});
  return v;
}

// `limit` is passed both as the starting budget and as the number the refusal reports, so the two
// agree in the expected texts.
std::string json_text(Dynamic v, std::uint64_t limit = 128) {
  auto node = json_value_arg(std::move(v), limit, limit);
  if (!node) return "refused: " + raised_first_line(node.error());
  std::string out;
  if (!value::write_json_node(*node, out)) return "unwritable";
  return out;
}

TEST(ScriptJsonValuesTest, DocumentsOfScriptValues) {
  // Keys go in as b, then a, so the expected text shows key order and not insertion order.
  engine::Map m;
  m.emplace("b", Dynamic::from_int(1));
  m.emplace("a", Dynamic::from_array({Dynamic::from_bool(true), Dynamic::unit()}));
  EXPECT_EQ(json_text(Dynamic::from_map(std::move(m))), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(json_text(Dynamic::from_float(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(json_text(engine::make_custom(ScriptUuid{1})), R"("00000000-0000-0000-0000-000000000001")");

  // A ValueMap can have integer keys, but a JSON object cannot. The key 29 is refused and not
  // turned into "29".
  value::ValueMap by_age;
  by_age.insert(value::Value::integer(29), value::Value::integer(1));
  EXPECT_EQ(json_text(engine::make_custom(ScriptMap{by_age})),
            "refused: Error: Argument mismatch for step 'property_json': expected JSON-compatible values (objects "
            "have string keys), got a map with the non-string key 29");
  value::ValueMap by_name;
  by_name.insert(value::Value::string("z"), value::Value::integer(1));
  by_name.insert(value::Value::string("y"), value::Value::list({}));
  EXPECT_EQ(json_text(engine::make_custom(ScriptMap{by_name})), R"({"y":[],"z":1})");
}

TEST(ScriptJsonValuesTest, DepthBudget) {
  // Two arrays use up the budget of 2, and the integer inside costs nothing. With three arrays,
  // the innermost finds no unit left.
  EXPECT_EQ(json_text(json_nested(2), 2), "[[1]]");
  EXPECT_EQ(json_text(json_nested(3), 2), "refused: Error: Resource limit 'script.max_value_depth' exceeded (limit 2)");
  // An empty array needs a unit too: the outer one takes the only unit, so the inner one is
  // refused although it holds nothing.
  EXPECT_EQ(json_text(Dynamic::from_array({Dynamic::from_array({})}), 1),
            "refused: Error: Resource limit 'script.max_value_depth' exceeded (limit 1)");
}

TEST(ScriptJsonValuesTest, SchemaArguments) {
  auto mode = schema_mode_arg(Dynamic::from_string("closed"));
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, SchemaMode::kClosed);
  // Mode names match by exact case, so "Open" is unknown although "open" is a mode.
  auto bad_mode = schema_mode_arg(Dynamic::from_string("Open"));
  ASSERT_FALSE(bad_mode.has_value());
  EXPECT_NE(raised_first_line(bad_mode.error()).find("unknown mode 'Open'"), std::string::npos);
  auto wrong = schema_mode_arg(Dynamic::from_int(1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error()->message(),
            "Data type incorrect: int64 (expecting a schema mode (SchemaMode.none/open/closed or "
            "\"none\"/\"open\"/\"closed\"))");

  auto not_schema = schema_arg(Dynamic::from_int(1), 128);
  ASSERT_FALSE(not_schema.has_value());
  EXPECT_EQ(not_schema.error()->message(), "Data type incorrect: int64 (expecting a schema (a map or JSON text))");
  EXPECT_TRUE(schema_arg(Dynamic::from_string(R"({"mode": "open"})"), 128).has_value());
  EXPECT_FALSE(schema_arg(Dynamic::from_string("{"), 128).has_value());

  auto patch_text = schema_patch_arg(Dynamic::from_string("{"), 128);
  ASSERT_FALSE(patch_text.has_value());
  // Broken JSON text arrives as a runtime error, unlike the type mismatch above, whose text comes
  // straight from message().
  EXPECT_EQ(patch_text.error()->kind, engine::EvalErrorKind::ErrorRuntime);
  engine::Map vertices;
  vertices.emplace("vertices", Dynamic::from_map({}));
  auto patch = schema_patch_arg(Dynamic::from_map(vertices), 128);
  ASSERT_TRUE(patch.has_value());
  EXPECT_TRUE(patch->is_object());
}

TEST(ScriptJsonValuesTest, SchemaDocumentsAreKnownByTheirFormatId) {
  engine::Map doc;
  doc.emplace("$schema", Dynamic::from_string(graph::schema::kSchemaFormatId));
  EXPECT_TRUE(is_schema_document(Dynamic::from_map(doc)));
  // Same length and only the last character changed, so a comparison of a mere prefix would fail
  // here. This relies on the format id not ending in x itself.
  std::string almost(graph::schema::kSchemaFormatId);
  almost.back() = 'x';
  // The key is already present, and emplace would leave the old value in place.
  doc.insert_or_assign("$schema", Dynamic::from_string(almost));
  EXPECT_FALSE(is_schema_document(Dynamic::from_map(doc)));
  EXPECT_FALSE(is_schema_document(Dynamic::from_map({})));
  // The id as a bare string is no document; it has to stand under its key in a map.
  EXPECT_FALSE(is_schema_document(Dynamic::from_string(graph::schema::kSchemaFormatId)));
}

TEST(ScriptJsonValuesTest, ParseJsonReadsScriptValues) {
  auto v = read_json_text(R"({"a": 1, "b": [true, null, 2.5], "a": 3})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->tag(), DynamicTag::Map);
  EXPECT_EQ(v->as_map().at("a").as_int(), 3);
  const engine::Array& b = v->as_map().at("b").as_array();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].tag(), DynamicTag::Unit);
  EXPECT_EQ(b[2].as_float(), 2.5);
  EXPECT_EQ(read_json_text(" 7 ")->as_int(), 7);

  // Columns count from 1 within the line. In "1 2" the stray 2 is the third character; at the end
  // of input the column is that of the last character read, so " [2" on the second line gives 3,
  // and empty text gives 0.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"1 2", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,\n [2", "EOF while parsing a list at line 2 column 3"},
      {"{\"a\": ", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
  };
  for (const auto& c : refused) {
    auto r = read_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_TRUE(read_json_text(std::string(127, '[') + std::string(127, ']')).has_value());
  auto too_deep = read_json_text(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_TRUE(too_deep.error().starts_with("recursion limit exceeded at line 1"));
  // The brackets are left unclosed, so the nesting refusal has to come before the end of the text
  // is reached. A reader that recursed without a limit could exhaust the stack here.
  auto million = read_json_text(std::string(1000000, '['));
  ASSERT_FALSE(million.has_value());
  EXPECT_TRUE(million.error().starts_with("recursion limit exceeded"));
}

}  // namespace
}  // namespace knotwarden::script
