/*
 * Checks the saved-query reader and writer mostly by round trips: JSON text is read into a record,
 * written back and compared as text. Further tests call the parameter reader in its strict mode,
 * replace a parameter by name and derive descriptions from comment tables. Most expectations are
 * whole strings, so member order and message wording are fixed along with the content.
 */
#include "knotwarden/graph/saved_query_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::graph {
namespace {

using value::ShortString;

// The argument has to be the JSON text of an object. The map is returned as a copy, because the
// value that holds it ends with this function.
value::PropertyMap sqc_object(std::string_view json) {
  auto node = value::parse_json_text(json, 64);
  EXPECT_TRUE(node.has_value()) << json;
  value::Value v = value::json_node_to_value(std::move(*node));
  return *v.as_object();
}

// The record read from `json` and written back in `form`, as JSON text;
// or the reader's message.
std::string sqc_round_trip(std::string_view json, QueryForm form = QueryForm::kPayload) {
  auto q = decode_saved_query(sqc_object(json));
  // A refused input yields its message behind "error: ", so that good and bad inputs can share one
  // table with a single expected text.
  if (!q) return "error: " + q.error().message();
  value::PropertyMap out;
  EXPECT_TRUE(encode_saved_query(*q, out, form).has_value());
  return *value::value_to_json_text_compact(value::Value::object(std::move(out)));
}

// Rows with two wrong members also fix which one is reported: with "meta":3 and "params":5 the
// message names /meta, since meta is read first.
TEST(SavedQueryCodecTest, ReadAndWrittenBack) {
  const struct {
    std::string_view in;
    std::string_view out;
    // A row that leaves this out is written in the payload form, where params shows up as a string
    // with escaped quotes; kExchange rows show the plain object.
    QueryForm form = QueryForm::kPayload;
  } cases[] = {
      {R"({"source":"fn n() { 1 }"})", R"({"dialect":"knotwarden-vesk/1","source":"fn n() { 1 }","params":"{}"})"},
      // Empty folder and description are none; an empty dialect and meta stay.
      {R"({"source":"s","folder":"","description":"","dialect":"","meta":""})",
       R"({"dialect":"","source":"s","params":"{}","meta":""})"},
      // params as text and as an object read alike.
      {R"({"source":"s","params":"{\"n\":\"integer\"}"})",
       R"({"dialect":"knotwarden-vesk/1","source":"s","params":{"n":{"schema":{"type":"integer"}}}})",
       QueryForm::kExchange},
      {R"({"source":"s","params":{"n":"integer"}})",
       R"({"dialect":"knotwarden-vesk/1","source":"s","params":"{\"n\":{\"schema\":{\"type\":\"integer\"}}}"})"},
      // Unknown members survive after meta, in their order; a parameter's own
      // unknown members after its schema (the lenient reading).
      {R"({"z":1,"source":"s","a":[2],"meta":"m","params":{"p":{"schema":{"type":"integer"},"description":"d"}}})",
       R"({"dialect":"knotwarden-vesk/1","source":"s","params":{"p":{"schema":{"type":"integer"},"description":"d"}},"meta":"m","z":1,"a":[2]})",
       QueryForm::kExchange},
      {R"({"dialect":"knotwarden-vesk/1"})", "error: Malformed definition: 'source' is missing"},
      {R"({"source":3})", "error: Malformed definition: /source: must be a string"},
      {R"({"source":"s","meta":3,"params":5})", "error: Malformed definition: /meta: must be a string"},
      {R"({"source":"s","params":5})", "error: Malformed definition: /params: must be the JSON text of an object"},
      {R"({"source":"s","params":"[1]"})", "error: Malformed definition: /params: must be an object"},
      {R"({"source":"s","params":"{\"n\":"})",
       "error: Malformed definition: /params: not valid JSON: unexpected end of the JSON text at byte 5"},
      {R"({"source":"s","params":{"n":"Integer"}})",
       "error: Invalid parameter 'n': 'Integer' is not a type name (integer, number, string, boolean, array, object, "
       "null, uuid)"},
      {R"({"source":"s","params":{"n":{"default":1}}})", "error: Invalid parameter 'n': 'schema' is missing"},
      {R"({"source":"s","params":{"n":[1]}})",
       R"(error: Invalid parameter 'n': a parameter is an object {"schema": .., "default": ..} or a type name)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqc_round_trip(c.in, c.form), c.out) << c.in;
}

// Calls decode_query_param directly, because the round trips above go through
// decode_params_object, which reads leniently.
TEST(SavedQueryCodecTest, StrictParametersAndConvertedDefaults) {
  const value::PropertyMap with_description = sqc_object(R"({"schema":{"type":"integer"},"description":"d"})");
  // The table above keeps this same "description" member next to a schema; with strict set it is
  // refused.
  auto strict = decode_query_param("p", value::Value::object(with_description), true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(),
            "Invalid parameter 'p': unknown key 'description' (a parameter has \"schema\" and \"default\"; a "
            "description belongs into the schema)");
  const value::PropertyMap uuid =
      sqc_object(R"({"schema":{"type":"string","format":"uuid"},"default":"6f1e1e2e-0000-4000-8000-000000000001"})");
  auto p = decode_query_param("u", value::Value::object(uuid), true);
  ASSERT_TRUE(p.has_value());
  // The text became a uuid value, which shows that the default was converted by the schema given
  // beside it.
  EXPECT_TRUE(p->default_value->as_uuid().has_value());
  // A default that does not convert stays as given.
  auto kept = decode_query_param("n", value::Value::object(sqc_object(R"({"schema":{"type":"integer"},"default":"x"})")), true);
  ASSERT_TRUE(kept.has_value());
  // For coerce_to_schema_type this is no failure: a string under a schema that is not a uuid
  // string comes back unchanged.
  EXPECT_EQ(kept->default_value->as_string()->view(), "x");

  SavedQuery q = new_query_definition("s");
  upsert_query_param(q, *decode_query_param("a", value::Value::string(ShortString("integer")), true));
  upsert_query_param(q, *decode_query_param("b", value::Value::string(ShortString("string")), true));
  // The third call reuses the name "a", so the list stays at two entries with "a" still in front,
  // and its schema changes from integer to uuid.
  upsert_query_param(q, *decode_query_param("a", value::Value::string(ShortString("uuid")), true));
  ASSERT_EQ(q.params.size(), 2u);
  EXPECT_EQ(q.params[0].name, "a");
  // The type name "uuid" is written out as the schema it stands for, a string with the uuid
  // format; without a default no "default" member appears.
  EXPECT_EQ(*value::value_to_json_text_compact(encode_query_parameter(q.params[0])), R"({"schema":{"type":"string","format":"uuid"}})");
}

// Covers both comment styles, the mixed line endings and input without any text. In the second row
// four spaces follow the slashes: one is the separator and three stay, while the trailing spaces
// and the empty last line go.
TEST(SavedQueryCodecTest, DescriptionFromDocComments) {
  const struct {
    std::vector<std::string> comments;
    std::optional<std::string> description;
  } cases[] = {
      {{"/** Persons. */"}, "Persons."},
      {{"///    three spaces  ", "///"}, "   three spaces"},
      {{"/**\n * First\n *\n * Second\n */"}, "First\n\nSecond"},
      {{"/// a\r\n/// b"}, "a\nb"},
      {{"/**   */", "///  "}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(description_from_doc_comments(c.comments), c.description) << c.comments.size();
}

}  // namespace
}  // namespace knotwarden::graph
