/*
 * Runs the GraphSON value functions over tables of small JSON texts and compares whole strings.
 * Decoding cases pass through two helpers that flatten an outcome's kind, value or message into
 * one text, so a row is just input and expected output. Id cases parse on their own, since the id
 * function takes the node itself. The writing test compares exact output, then feeds a larger
 * value back through the same decoder. The last test covers the import report and shares nothing
 * with the rest.
 */
#include "knotwarden/io/graphson/graphson_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "knotwarden/io/graphson/graphson_report.hpp"
#include "knotwarden/value/forms/json_reader.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::io {
namespace {

using value::Value;
using namespace value::test_values;

// The parser has a nesting limit of its own, which must let 129 nested arrays through; otherwise
// the decoder's refusal of that depth could not be seen here.
GraphSONDecodeOutcome decode_text(std::string_view json) {
  auto node = value::parse_json_text(json, value::kGraphsonNestingLimit);
  EXPECT_TRUE(node.has_value()) << json;
  return decode_graphson_value_bounded(std::move(*node));
}

// "=<json of the value>", "date:<type>", "unsupported:<type>" or "malformed:<message>".
std::string outcome_text(const GraphSONDecodeOutcome& o) {
  switch (o.kind) {
    case GraphSONDecodeOutcome::Kind::kDecoded:
      // This text does not show the kind in full: a UUID comes out as a plain quoted string, so a
      // test that cares has to ask the value itself.
      return "=" + value::value_to_json_text_lenient(o.value);
    case GraphSONDecodeOutcome::Kind::kDateTimeType:
      return "date:" + o.type_name;
    case GraphSONDecodeOutcome::Kind::kUnsupportedType:
      return "unsupported:" + o.type_name;
    case GraphSONDecodeOutcome::Kind::kMalformed:
      return "malformed:" + std::string(o.message);
  }
  return "?";
}

TEST(GraphSONValues, Decoding) {
  struct Case {
    std::string_view json;
    std::string_view outcome;
  };
  // g:Byte takes 1000, so its width is not enforced, while 5.0 is refused as an integer. A date
  // type is reported whatever its payload, even "junk". Type names are matched with their case and
  // prefix, so "g:int64" and "Int64" are unsupported. In the list holding both g:Date and x:Y, the
  // earlier item decides the outcome. A repeated key keeps its last value, in plain objects and in
  // g:Map alike. "@value" without "@type" is an ordinary key.
  const Case cases[] = {
      {R"({"@type":"g:Byte","@value":1000})", "=1000"},
      {R"({"@type":"gx:Int32","@value":-5})", "=-5"},
      {R"({"@type":"g:Int64","@value":5.0})", "malformed:an integer type needs an integer payload"},
      {R"({"@type":"g:Int64","@value":"5"})", "malformed:an integer type needs an integer payload"},
      {R"({"@type":"g:Double","@value":1})", "=1.0"},
      {R"({"@type":"g:Double","@value":-0.0})", "=0.0"},
      {R"({"@type":"g:Float","@value":"NaN"})", "=null"},
      {R"({"@type":"g:Double","@value":"nan"})", "malformed:a floating-point type needs a number payload"},
      {R"({"@type":"g:Double","@value":null})", "malformed:a floating-point type needs a number payload"},
      {R"({"@type":"g:UUID","@value":"0123ABCD-0000-0000-0000-00000000000F"})",
       "=\"0123abcd-0000-0000-0000-00000000000f\""},
      {R"({"@type":"g:UUID","@value":"0123abcd000000000000000000000000"})",
       "malformed:g:UUID needs a canonical UUID string"},
      {R"({"@type":"g:Char","@value":"ab"})", "=\"ab\""},
      {R"({"@type":"g:Char","@value":1})", "malformed:gx:Char needs a string payload"},
      {R"({"@type":"g:Set","@value":[1,1]})", "=[1,1]"},
      {R"({"@type":"g:List","@value":{}})", "malformed:g:List/g:Set need an array payload"},
      {R"({"@type":"g:Map","@value":["a",1,"a",2]})", "={\"a\":2}"},
      {R"({"@type":"g:Map","@value":["a",1,"b"]})", "malformed:g:Map needs an even number of items"},
      {R"({"@type":"g:Map","@value":[1,"x"]})", "malformed:a g:Map key must be a string"},
      {R"({"@type":"g:Map","@value":[{"@type":"gx:Char","@value":"k"},1]})", "={\"k\":1}"},
      {R"({"@type":"g:Map","@value":[]})", "={}"},
      {R"({"@type":"g:Map","@value":{}})", "malformed:g:Map needs an array payload"},
      {R"({"@type":"g:Date","@value":"junk"})", "date:g:Date"},
      {R"({"@type":"gx:Instant","@value":1})", "date:gx:Instant"},
      {R"({"@type":"Int64","@value":1})", "unsupported:Int64"},
      {R"({"@type":"g:int64","@value":1})", "unsupported:g:int64"},
      {R"({"@type":"g:","@value":1})", "unsupported:g:"},
      {R"([1,{"@type":"g:Date","@value":0},{"@type":"x:Y","@value":0}])", "date:g:Date"},
      {R"({"@value":1})", "={\"@value\":1}"},
      {R"({"@type":"g:Int64","@value":1,"x":2})",
       "malformed:an @type object must have exactly the keys @type and @value"},
      {R"({"@type":"g:Int64"})", "malformed:an @type object must have exactly the keys @type and @value"},
      {R"({"@type":1,"@value":1})", "malformed:an @type object must have exactly the keys @type and @value"},
      {R"({"a":1,"a":2})", "={\"a\":2}"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_text(decode_text(c.json)), c.outcome) << c.json;

  // The limit is inclusive: 128 nested arrays decode, one more is refused.
  std::string deep128(128, '[');
  deep128 += std::string(128, ']');
  EXPECT_TRUE(decode_text(deep128).decoded());
  std::string deep129(129, '[');
  deep129 += std::string(129, ']');
  EXPECT_EQ(outcome_text(decode_text(deep129)), "malformed:the value is nested too deeply");
}

TEST(GraphSONValues, IdTexts) {
  struct Case {
    std::string_view json;
    std::string_view text;  // "<none>" for none
  };
  // The rules are looser than for values: the unknown type "x" yields its payload as JSON, and a
  // g:UUID that does not parse keeps its text instead of being malformed. A valid UUID is put in
  // lower case, so both spellings give the same id. 1.0 keeps its fraction and so differs from 1.
  const Case cases[] = {
      {"null", "<none>"},
      {"7", "7"},
      {"1.0", "1.0"},
      {"2.5", "2.5"},
      {"true", "true"},
      {"[1,2]", "[1,2]"},
      {R"({"b":1,"a":[2]})", R"({"b":1,"a":[2]})"},
      {R"({"@type":"g:Int64","@value":7})", "7"},
      {R"({"@type":"g:UUID","@value":"0123ABCD-0000-0000-0000-00000000000F"})",
       "0123abcd-0000-0000-0000-00000000000f"},
      {R"({"@type":"g:UUID","@value":"not-a-uuid"})", "not-a-uuid"},
      {R"({"@type":"janusgraph:RelationIdentifier","@value":{"relationId":"abc"}})", "abc"},
      {R"({"@type":"x","@value":{"a":1}})", R"({"a":1})"},
      {R"({"@type":"g:Int64","@value":1,"x":2})", "<none>"},
  };
  for (const Case& c : cases) {
    auto node = value::parse_json_text(c.json, value::kGraphsonNestingLimit);
    ASSERT_TRUE(node.has_value()) << c.json;
    const auto text = graphson_id_text(*node);
    EXPECT_EQ(text ? std::string(text->view()) : std::string("<none>"), c.text) << c.json;
  }
}

TEST(GraphSONValues, WritingAndReadingBack) {
  struct Case {
    Value v;
    std::string_view text;
  };
  // A whole double keeps its decimal point, and 1e21 is written without an exponent. NaN and the
  // infinities go out as strings, because JSON has no numbers for them. Keys and values alternate
  // in one g:Map array, and a key is typed like a value.
  const Case cases[] = {
      {I(5), R"({"@type":"g:Int64","@value":5})"},
      {F(2.0), R"({"@type":"g:Double","@value":2.0})"},
      {F(-0.0), R"({"@type":"g:Double","@value":-0.0})"},
      {F(1e21), R"({"@type":"g:Double","@value":1000000000000000000000.0})"},
      {F(std::numeric_limits<double>::quiet_NaN()), R"({"@type":"g:Double","@value":"NaN"})"},
      {F(-std::numeric_limits<double>::infinity()), R"({"@type":"g:Double","@value":"-Infinity"})"},
      {L({}), R"({"@type":"g:List","@value":[]})"},
      {Obj({}), R"({"@type":"g:Map","@value":[]})"},
      {M({{I(1), S("x")}}), R"({"@type":"g:Map","@value":[{"@type":"g:Int64","@value":1},"x"]})"},
      {S("a\tb\x01"), R"("a\tb\u0001")"},
      {Value(), "null"},
      {Value::uuid(15), R"({"@type":"g:UUID","@value":"00000000-0000-0000-0000-00000000000f"})"},
  };
  for (const Case& c : cases) {
    // The writer appends, so each case needs an empty string of its own.
    std::string out;
    ASSERT_TRUE(write_graphson_typed_value(c.v, out).has_value());
    EXPECT_EQ(out, c.text);
  }
  // Kinds and values survive writing then reading, except as noted.
  const Value original = Obj({{"n", Value()}, {"b", B(true)}, {"s", S("x")}, {"i", I(-3)},
                              {"f", F(0.5)}, {"u", Value::uuid(99)}, {"l", L({I(1), L({S("y")})})},
                              {"o", Obj({{"k", F(1.5)}})}, {"m", M({{S("a"), I(1)}})},
                              {"v", Vtx({{"name", S("n")}})}, {"z", F(-0.0)}});
  std::string out;
  ASSERT_TRUE(write_graphson_typed_value(original, out).has_value());
  const auto back = decode_text(out);
  ASSERT_TRUE(back.decoded()) << outcome_text(back);
  // The vertex comes back as its property map, and the sign of -0.0 does not show. UUID 99 ends in
  // 63, since 99 is 6 * 16 + 3.
  EXPECT_EQ(value::value_to_json_text_lenient(back.value),
            R"({"n":null,"b":true,"s":"x","i":-3,"f":0.5,"u":"00000000-0000-0000-0000-000000000063",)"
            R"("l":[1,["y"]],"o":{"k":1.5},"m":{"a":1},"v":{"name":"n"},"z":0.0})");
  // The comparison above would also pass for a plain string, so the kind is checked separately.
  EXPECT_TRUE(back.value.as_object()->find("u")->is_uuid());
  std::string map_key;
  // Writing accepts an integer key but reading does not, so such a map does not survive the round
  // trip.
  ASSERT_TRUE(write_graphson_typed_value(M({{I(1), I(2)}}), map_key).has_value());
  EXPECT_EQ(outcome_text(decode_text(map_key)), "malformed:a g:Map key must be a string");
}

TEST(GraphSONReport, Rendering) {
  GraphSONImportReport report;
  report.vertices = 3;
  report.edges = 2;
  EXPECT_EQ(report.render(), "imported 3 vertices and 2 edges");
  EXPECT_FALSE(report.has_skips());
  // Split labels are counted and rendered, but do not make has_skips() true.
  report.add(GraphSONReportKind::kLabelsSplit, {}, [] { return std::string("line 1"); });
  EXPECT_FALSE(report.has_skips());
  // Six entries of one kind: the count reaches 6, while the rendered line quotes only the first
  // five.
  for (int i = 1; i <= 6; ++i) {
    report.add(GraphSONReportKind::kEdgeToMissingVertex, {}, [i] { return "line " + std::to_string(i); });
  }
  // The type name is part of the grouping, so g:Foo and g:Bar get a line each, in the order added.
  report.add(GraphSONReportKind::kUnsupportedType, "g:Foo", [] { return std::string("line 9"); });
  report.add(GraphSONReportKind::kUnsupportedType, "g:Bar", [] { return std::string("line 10"); });
  EXPECT_TRUE(report.has_skips());
  EXPECT_EQ(report.render(),
            "imported 3 vertices and 2 edges\n"
            "- '::' labels split into label sets: 1 (e.g. line 1)\n"
            "- skipped edges to a vertex that does not exist: 6 (e.g. line 1; line 2; line 3; line 4; line 5)\n"
            "- skipped values of the unsupported type g:Foo: 1 (e.g. line 9)\n"
            "- skipped values of the unsupported type g:Bar: 1 (e.g. line 10)");
}

}  // namespace
}  // namespace knotwarden::io
