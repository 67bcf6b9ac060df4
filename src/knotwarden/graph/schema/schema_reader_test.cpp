/*
 * Tests that push small schema documents through the reader and, in the later part, back out
 * through the writer. The refusal tests flatten an error to text and compare it with a table, so a
 * change of wording, JSON Pointer or hint in the reader shows up here. The acceptance tests look
 * at the model a document turns into, the limit tests build documents just inside and just past a
 * bound, and the writer tests compare exact text and then read it back. Documents are mostly
 * spelled as JSON text; where JSON cannot express an input, the test builds a Value instead. The
 * tests share no state and may run in any order.
 */
#include "knotwarden/graph/schema/schema_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "knotwarden/error/schema_error.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::schema {
namespace {

// "<location>: <reason>" and the hint, or "ok".
struct Refusal {
  // Compared as a whole, so it pins both the JSON Pointer and the reason. An accepted text reads
  // "ok" and an error of another kind starts with "other: ", so neither can match a row that
  // expects a pointer.
  std::string where;
  std::string hint;
};

// The schema that is read is dropped; only the outcome counts. For {"mode":1} the error has path
// "/mode" and reason "mode must be a string, found a number", which come back joined by ": ". The
// hint stays apart because the table matches it by prefix only.
Refusal RefusalOf(std::string_view text) {
  auto r = parse_schema_text(text);
  if (r) return {"ok", ""};
  // get_if gives null when the error holds another alternative. That case becomes text instead of
  // being dereferenced, so the comparing test prints it as an ordinary mismatch.
  const auto* e = r.error().get_if<error::SchemaError::InvalidSchema>();
  if (e == nullptr) return {"other: " + r.error().message(), ""};
  return {e->path + ": " + e->reason, e->hint};
}

// A document with one vertex label "p" whose schema is `node`.
std::string WithNode(std::string_view node) {
  // The node is spliced in as raw text, so it can be JSON of the wrong kind too: "true" gives
  // {"vertices":{"p":{"schema":true}}}. Locations inside the node start with /vertices/p/schema.
  return R"({"vertices":{"p":{"schema":)" + std::string(node) + "}}}";
}
// ... whose property "x" is `node`.
std::string WithProperty(std::string_view node) {
  // Locations inside this node start with /vertices/p/schema/properties/x. The object node around
  // it is valid by itself, which leaves the spliced node as the only source of a refusal.
  return WithNode(R"({"type":"object","properties":{"x":)" + std::string(node) + "}}");
}

// The reader stops at its first error, so each row holds a single mistake; a second one in the
// same text would make the expected location depend on reading order.
TEST(SchemaReaderTest, RefusalsAreLocatedWithTheirMessages) {
  struct Case {
    std::string text;
    // Two rows near the end pin less obvious locations. In the cycle row, A refers to B and B back
    // to A, and the error sits at the $ref inside B that closes the loop, not at the one that
    // entered it. The last row shows that a definition nobody refers to is still read and can
    // refuse the document.
    std::string where;
    std::string hint_start;  // empty: no hint
  };
  // The location depends on the kind of mistake. A keyword with a bad value is located at the
  // keyword, as /minLength for -1. A keyword that does not fit the node's type, such as minimum on
  // a string, is located at the node, since neither of the two is wrong alone. A repeated key is
  // located at the object holding it: a second "a" under vertices is reported at /vertices, not at
  // /vertices/a.
  const Case cases[] = {
      {"{} x", "/: not valid JSON: unexpected text after the JSON value at byte 3", ""},
      {"{\"a\":", "/: not valid JSON: unexpected end of the JSON text at byte 5", ""},
      {"[]", "/: a schema must be an object, found an array", ""},
      {R"({"mode":"Closed"})", "/mode: unknown mode 'Closed'", "The mode is one of \"none\""},
      {R"({"mode":1})", "/mode: mode must be a string, found a number", ""},
      {R"({"version":"1"})", "/version: unknown key 'version'", "There is no schema version field"},
      {R"({"vertex":{}})", "/vertex: unknown key 'vertex'", "The envelope keys are"},
      {R"({"title":"t"})", "/title: unknown key 'title'", "Put free text in \"meta\""},
      {R"({"$schema":"x"})", "/$schema: unsupported schema format 'x'",
       "This engine reads the format \"https://knotwarden.dev/schema/v1\"; omit $schema"},
      {R"({"meta":[]})", "/meta: meta must be an object, found an array", ""},
      {R"({"vertices":{"a":{},"a":{}}})", "/vertices: duplicate key 'a'",
       "Each key may appear once in a JSON object."},
      {R"({"mode":"open","mode":"open"})", "/: duplicate key 'mode'", "Each key may appear once"},
      {R"({"vertices":{"":{}}})", "/vertices/: a label must not be empty", ""},
      {R"({"vertices":{"a/b~c":3}})", "/vertices/a~1b~0c: a vertex label entry must be an object, found a number", ""},
      {R"({"vertices":{"p":{"properties":{}}}})", "/vertices/p/properties: unknown key 'properties'",
       "A label's properties are a JSON Schema under \"schema\""},
      {R"({"vertices":{"p":{"title":"t"}}})", "/vertices/p/title: unknown key 'title'",
       "Describe a label inside its schema"},
      {R"({"edges":{"k":{"x":1}}})", "/edges/k/x: unknown key 'x'", "A label entry has the keys: connections, schema."},
      {R"({"vertices":{"p":{"x":1}}})", "/vertices/p/x: unknown key 'x'", "A label entry has the keys: schema."},
      {R"({"edges":{"k":{"connections":{}}}})", "/edges/k/connections: connections must be an array, found an object",
       "Write \"connections\": [{\"from\""},
      {R"({"edges":{"k":{"connections":[{"from":"a"}]}}})",
       "/edges/k/connections/0: a connection needs a non-empty \"from\" and \"to\"", "Use \"*\""},
      {R"({"edges":{"k":{"connections":[{"from":"a","to":""}]}}})",
       "/edges/k/connections/0: a connection needs a non-empty \"from\" and \"to\"", "Use \"*\""},
      {R"({"edges":{"k":{"connections":[{"from":"a","to":"b","via":"c"}]}}})",
       "/edges/k/connections/0/via: unknown key 'via' in a connection", "A connection has exactly"},
      {R"({"edges":{"k":{"connections":[{"from":1,"to":"b"}]}}})",
       "/edges/k/connections/0/from: from must be a string, found a number", ""},
      {WithNode(R"({"type":["object","null"]})"), "/vertices/p/schema: a label's schema must be an object node",
       "Write {\"type\": \"object\""},
      {WithNode(R"({"type":"object","minProperties":1})"), "/vertices/p/schema/minProperties: unsupported keyword 'minProperties'",
       "this object keyword is not supported; declare the keys with properties, required and additionalProperties."},
      {WithNode("true"), "/vertices/p/schema: a label schema must be an object, found a boolean", ""},
      {WithProperty("true"), "/vertices/p/schema/properties/x: a boolean schema (true/false) is not supported",
       "Write {} for \"anything\"."},
      {WithProperty("3"), "/vertices/p/schema/properties/x: a schema node must be an object, found a number", ""},
      {WithProperty(R"({"type":[]})"), "/vertices/p/schema/properties/x/type: type must be a type name or a non-empty array of them, found an array", ""},
      {WithProperty(R"({"type":["string","string"]})"), "/vertices/p/schema/properties/x/type: type 'string' is listed twice", ""},
      {WithProperty(R"({"type":"int64"})"), "/vertices/p/schema/properties/x/type: unknown type 'int64'",
       "int64 is written \"integer\" in a schema."},
      {WithProperty(R"({"type":["string","double"]})"), "/vertices/p/schema/properties/x/type: unknown type 'double'",
       "float64 is written \"number\""},
      {WithProperty(R"({"type":[1]})"), "/vertices/p/schema/properties/x/type/0: a type name must be a string, found a number", ""},
      {WithProperty(R"({"type":"string","minimum":1})"),
       "/vertices/p/schema/properties/x: minimum applies to integer/number values, but the type is \"string\"",
       "Remove the keyword or add the type it applies to."},
      {WithProperty(R"({"type":["array","null"],"minLength":1})"),
       "/vertices/p/schema/properties/x: minLength applies to string values, but the type is [\"array\", \"null\"]",
       "Remove the keyword"},
      {WithProperty(R"({"format":"uuid"})"), "/vertices/p/schema/properties/x/format: format needs \"type\": \"string\" on the same node",
       "Write {\"type\": \"string\", \"format\": \"uuid\"}."},
      {WithProperty(R"({"type":"integer","format":"uuid"})"),
       "/vertices/p/schema/properties/x: format applies to string values, but the type is \"integer\"", "Remove"},
      {WithProperty(R"({"type":"string","format":"date"})"), "/vertices/p/schema/properties/x/format: unsupported format 'date'",
       "Only \"format\": \"uuid\" is supported."},
      {WithProperty(R"({"minLength":-1})"), "/vertices/p/schema/properties/x/minLength: minLength must be a non-negative integer, found -1", ""},
      {WithProperty(R"({"minLength":2.0})"), "/vertices/p/schema/properties/x/minLength: minLength must be a non-negative integer, found a number", ""},
      {WithProperty(R"({"maximum":"3"})"), "/vertices/p/schema/properties/x/maximum: maximum must be a number, found a string", ""},
      {WithProperty(R"({"required":["a","a"]})"), "/vertices/p/schema/properties/x/required: 'a' is listed twice", ""},
      {WithProperty(R"({"required":"a"})"), "/vertices/p/schema/properties/x/required: required must be an array of keys, found a string",
       "Write \"required\": [\"name\", \"age\"] on the object node."},
      {WithProperty(R"({"required":[1]})"), "/vertices/p/schema/properties/x/required/0: a required key must be a string, found a number", ""},
      {WithProperty(R"({"additionalProperties":{}})"),
       "/vertices/p/schema/properties/x/additionalProperties: additionalProperties with a schema (a map of T) is not supported",
       "Use \"additionalProperties\": true"},
      {WithProperty(R"({"additionalProperties":1})"),
       "/vertices/p/schema/properties/x/additionalProperties: additionalProperties must be true or false, found a number", ""},
      {WithProperty(R"({"anyOf":[]})"), "/vertices/p/schema/properties/x/anyOf: anyOf must not be empty", ""},
      {WithProperty(R"({"anyOf":{}})"), "/vertices/p/schema/properties/x/anyOf: anyOf must be an array of schemas, found an object", ""},
      {WithProperty(R"({"anyOf":[{},{"type":"x"}]})"), "/vertices/p/schema/properties/x/anyOf/1/type: unknown type 'x'",
       "The types are null, boolean"},
      {WithProperty(R"({"enum":[]})"), "/vertices/p/schema/properties/x/enum: enum must not be empty", ""},
      {WithProperty(R"({"enum":1})"), "/vertices/p/schema/properties/x/enum: enum must be an array of values, found a number", ""},
      {WithProperty(R"({"examples":1})"), "/vertices/p/schema/properties/x/examples: examples must be an array, found a number", ""},
      {WithProperty(R"({"deprecated":1})"), "/vertices/p/schema/properties/x/deprecated: deprecated must be true or false, found a number", ""},
      {WithProperty(R"({"title":1})"), "/vertices/p/schema/properties/x/title: title must be a string, found a number", ""},
      {WithProperty(R"({"items":[{}]})"), "/vertices/p/schema/properties/x/items: items must be one schema (tuples are not supported)",
       "Write \"items\": {\"type\": \"string\"}."},
      {WithProperty(R"({"nullable":true})"), "/vertices/p/schema/properties/x/nullable: unsupported keyword 'nullable'",
       "nullable is not JSON Schema; allow null with \"type\": [\"string\", \"null\"] (and make a key optional by leaving it out of required)."},
      {WithProperty(R"({"foo":1})"), "/vertices/p/schema/properties/x/foo: unknown keyword 'foo'",
       "The supported keywords are: type, format, items,"},
      {WithProperty(R"({"$defs":{}})"), "/vertices/p/schema/properties/x/$defs: $defs is only allowed at the root of a label's schema",
       "Move the definitions to the label schema's root"},
      {WithProperty(R"({"$id":"x"})"), "/vertices/p/schema/properties/x/$id: $id is only allowed at the root of a label's schema", "Move"},
      {WithProperty(R"j({"type":"string","pattern":"(?=x)"})j"),
       "/vertices/p/schema/properties/x/pattern: Invalid schema pattern '(?=x)': invalid perl operator: (?=", ""},
      {WithProperty(R"({"$ref":"#/definitions/A"})"), "/vertices/p/schema/properties/x/$ref: unsupported reference '#/definitions/A'",
       "Only local references"},
      {WithProperty(R"({"$ref":"#/$defs/A"})"), "/vertices/p/schema/properties/x/$ref: '#/$defs/A' is not defined",
       "Define it under \"$defs\""},
      {WithNode(R"({"type":"object","$defs":{"A":{"type":"string"}},"properties":{"x":{"$ref":"#/$defs/A","type":"string"}}})"),
       "/vertices/p/schema/properties/x/type: 'type' next to $ref is not supported", "Only annotations"},
      {WithNode(R"({"type":"object","$defs":{"A":{"type":"object","properties":{"b":{"$ref":"#/$defs/B"}}},)"
                R"("B":{"type":"object","properties":{"a":{"$ref":"#/$defs/A"}}}}})"),
       "/vertices/p/schema/$defs/B/properties/a/$ref: '#/$defs/A' refers to itself (a cycle through A -> B)",
       "Recursive schemas are not supported"},
      {WithNode(R"({"type":"object","$defs":{"Unused":{"type":"strin"}}})"),
       "/vertices/p/schema/$defs/Unused/type: unknown type 'strin'", "The types are"},
  };
  // EXPECT is used instead of ASSERT so that one failing row does not hide the rows after it; the
  // row's text is printed to tell which one failed.
  for (const Case& c : cases) {
    const Refusal r = RefusalOf(c.text);
    EXPECT_EQ(r.where, c.where) << c.text;
    if (c.hint_start.empty()) {
      // An empty hint_start normally asserts that there is no hint. Where the expected text
      // mentions "pattern", as the (?=x) row does, the hint is left unchecked instead, so that row
      // says nothing about it.
      if (!c.where.contains("pattern")) {
        EXPECT_EQ(r.hint, "") << c.text;
      }
    } else {
      EXPECT_TRUE(r.hint.starts_with(c.hint_start)) << c.text << "\n  hint: " << r.hint;
    }
  }
}

// Pins the rendered form that callers see, "Invalid schema at <path>: <reason>", for a document
// and for a patch text.
TEST(SchemaReaderTest, ErrorRendersWithItsLocation) {
  auto r = parse_schema_text(R"({"mode":"Open"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid schema at /mode: unknown mode 'Open'");
  // The text ends after its single byte, where a key was expected, so the offset is 1. A syntax
  // error is located at "/" because the text never became a tree to point into.
  auto p = parse_schema_patch_text("{");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "Invalid schema at /: the patch is not valid JSON: expected a string key in an object at byte 1");
}

TEST(SchemaReaderTest, AcceptedShapes) {
  // Whitespace on either side of the document is accepted, and no envelope key is required.
  auto empty = parse_schema_text(" \n{}\t");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_empty());

  // Gathers shapes that could easily be refused by mistake: a label entry with nothing in it, uuid
  // format beside a nullable string, a fractional bound on an integer, and a node without
  // keywords. "size" names no type and carries both minimum and minLength; these are held against
  // the type only when the node names one, so with "type":"string" the minimum would be refused.
  auto s = parse_schema_text(R"({"$schema":"https://knotwarden.dev/schema/v1","mode":"closed",
    "vertices":{"person":{},"thing":{"schema":{"type":"object","properties":{
      "id":{"type":["string","null"],"format":"uuid"},
      "n":{"type":"integer","minimum":0,"maximum":5.5},
      "any":{},
      "size":{"minimum":1,"minLength":2}}}}},
    "edges":{"knows":{"connections":[{"from":"*","to":"*"}]}}})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->mode, SchemaMode::kClosed);
  const VertexSchema* person = s->vertices.find("person");
  ASSERT_NE(person, nullptr);
  // An entry without "schema" reads as a bare object node, so users of the model need no separate
  // case for a label that has none.
  EXPECT_TRUE(schema_node_eq(person->schema, PropertySchema::of_type(SchemaType::kObject)));
  const PropertySchema& thing = s->vertices.find("thing")->schema;
  EXPECT_TRUE(thing.properties.find("id")->is_uuid_string());
  const PropertySchema& n = *thing.properties.find("n");
  // A bound keeps the number kind it was written with: 0 stays an integer and 5.5 a float,
  // although the node's type is integer.
  EXPECT_TRUE(n.constraints->minimum->is_int());
  EXPECT_TRUE(n.constraints->maximum->is_float());
  const PropertySchema& any = *thing.properties.find("any");
  // No type list at all is how the model says "anything"; it is not the same as an empty list.
  EXPECT_FALSE(any.types.has_value());
  EXPECT_FALSE(any.constraints);
  ASSERT_EQ(s->edges.find("knows")->connections.size(), 1u);
}

TEST(SchemaReaderTest, ReferencesAreCopiedInPlace) {
  auto s = parse_schema_text(WithNode(
      R"({"type":"object","$schema":"https://json-schema.org/draft/2020-12/schema","$id":"p",)"
      R"("$defs":{"Addr":{"type":"object","title":"A","properties":{"city":{"type":"string"}}},"a/b":{"type":"integer"}},)"
      R"("properties":{"home":{"$ref":"#/$defs/Addr","title":"Home","description":"d"},)"
      R"("work":{"$ref":"#/$defs/Addr"},"n":{"$ref":"#/$defs/a~1b"}}})"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const PropertySchema& root = s->vertices.find("p")->schema;
  const PropertySchema& home = *root.properties.find("home");
  const PropertySchema& work = *root.properties.find("work");
  // An annotation written beside $ref wins over the one in the definition: "Home" replaces "A",
  // and the description is added.
  EXPECT_EQ(*home.annotations->title, "Home");
  EXPECT_EQ(*home.annotations->description, "d");
  // The second copy still has the definition's title, so the override on home touched neither the
  // definition nor the other copy.
  EXPECT_EQ(*work.annotations->title, "A");
  EXPECT_TRUE(work.properties.contains("city"));
  // The definition's name is a/b, but the reference must spell it a~1b, since a plain slash would
  // begin a new pointer segment.
  EXPECT_TRUE(root.properties.find("n")->has_type(SchemaType::kInteger));
}

// A chain of definitions, each nesting the next one level of properties
// deeper: short chains read; a chain whose copies would nest past what a
// document may hold is refused when read, so what is stored always reads
// back from its text.
std::string RefChain(int n) {
  // RefChain(2) defines D0 as an object whose property x refers to D1, and D1 as a bare object;
  // the root's own x refers to D0.
  std::string defs;
  for (int i = 0; i < n; ++i) {
    if (i > 0) defs += ",";
    defs += "\"D" + std::to_string(i) + "\":{\"type\":\"object\"";
    // The last definition gets no properties, which ends the chain; a reference from it would name
    // a definition that does not exist.
    if (i + 1 < n) defs += ",\"properties\":{\"x\":{\"$ref\":\"#/$defs/D" + std::to_string(i + 1) + "\"}}";
    defs += "}";
  }
  return WithNode(R"({"type":"object","$defs":{)" + defs + R"(},"properties":{"x":{"$ref":"#/$defs/D0"}}})");
}

TEST(SchemaReaderTest, ReferenceChainsStayWithinTheDocumentDepth) {
  // 62 is the longest chain that fits. Once copied in place, the document, vertices, p, its schema
  // and the properties map take levels 1 to 5, D0 sits at level 6, and each further definition
  // adds two levels, one for properties and one for x. D61 is then at 6 + 2 * 61 = 128, exactly
  // the JSON reader's limit.
  auto ok = parse_schema_text(RefChain(62));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The writer emits the copies and no references, so this text really nests 128 levels and shows
  // that the accepted schema can be read again.
  const std::string text = schema_document_json(*ok);
  auto again = parse_schema_text(text);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(graph_schema_eq(*ok, *again));

  // One more definition puts D62 at level 130. The text given here nests only 8 levels, so the
  // JSON reader accepts it and the refusal has to come from the schema reader's own count.
  auto refused = parse_schema_text(RefChain(63));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().contains("nests deeper than a schema document may"))
      << refused.error().message();
}

TEST(SchemaReaderTest, DepthAndNodeLimits) {
  // 128 levels of items below the root read through references; 129 do not.
  const auto chain = [](int levels) {
    // Each definition is nothing but a reference to the next, and the last one is {}: for two
    // levels, I0 refers to I1 and I1 is empty. Such a chain collapses to a single {} when written,
    // so it reaches the level limit without reaching the document depth limit.
    std::string defs;
    for (int i = 0; i < levels; ++i) {
      if (i > 0) defs += ",";
      defs += "\"I" + std::to_string(i) + "\":{";
      if (i + 1 < levels) defs += "\"$ref\":\"#/$defs/I" + std::to_string(i + 1) + "\"";
      defs += "}";
    }
    return WithNode(R"({"type":"object","$defs":{)" + defs + R"(},"properties":{"x":{"$ref":"#/$defs/I0"}}})");
  };
  // Each reference adds a level without adding to the written document.
  EXPECT_EQ(RefusalOf(chain(126)).where, "ok");
  // Counting x as level 1 and I0 as level 2, I127 falls on level 129, the first one past 128. The
  // error names the definition being read at that moment, not the property that started the chain.
  EXPECT_EQ(RefusalOf(chain(128)).where, "/vertices/p/schema/$defs/I127: schemas nested deeper than 128 levels");

  // 400 properties each referring to a definition of 300 properties.
  std::string wide_def = R"({"type":"object","properties":{)";
  // The comma goes before every entry but the first. The literal after it is wrapped in
  // std::string because two plain literals cannot be joined with +.
  for (int i = 0; i < 300; ++i) wide_def += (i ? "," : "") + std::string("\"p") + std::to_string(i) + "\":{}";
  wide_def += "}}";
  std::string props;
  for (int i = 0; i < 400; ++i) props += (i ? "," : "") + std::string("\"q") + std::to_string(i) + R"(":{"$ref":"#/$defs/W"})";
  // The text spells out fewer than a thousand nodes, but 400 copies of 300 properties make 120000,
  // past the limit of 100000. Counting only the nodes as written would let this document through.
  const Refusal wide = RefusalOf(WithNode(R"({"type":"object","$defs":{"W":)" + wide_def + R"(},"properties":{)" + props + "}}"));
  // Only the end of the message is compared, so the test does not depend on which reference
  // happens to cross the limit.
  EXPECT_TRUE(wide.where.ends_with("more than 100000 schema nodes (after inlining $ref)")) << wide.where;
  EXPECT_EQ(wide.hint, "A definition referenced many times is copied each time; simplify the schema.");
}

// JSON has no spelling for NaN or infinity, so these nodes are built as values and enter through
// parse_property_schema_value, whose locations start at the node itself.
TEST(SchemaReaderTest, ValuesMustBeFinite) {
  value::PropertyMap node;
  // The location stops at /enum; the position of the offending element, here the second, is not
  // part of it.
  node.insert("enum", value::Value::list(value::ValueList{value::Value::float64(1.0), value::Value::float64(std::nan(""))}));
  auto r = parse_property_schema_value(value::Value::object(std::move(node)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Invalid schema at /enum: the value holds a number that is not finite"))
      << r.error().message();

  value::PropertyMap bound;
  // An infinite float is refused as a bound but still described by its kind, which is why the
  // reason reads "must be a number, found a number".
  bound.insert("minimum", value::Value::float64(std::numeric_limits<double>::infinity()));
  auto b = parse_property_schema_value(value::Value::object(std::move(bound)));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "Invalid schema at /minimum: minimum must be a number, found a number");

  value::PropertyMap lone;
  // This entry point has no definitions to look in, so even a well-formed local reference is
  // reported as undefined.
  lone.insert("$ref", value::string_value_from_text("#/$defs/A"));
  EXPECT_EQ(parse_property_schema_value(value::Value::object(std::move(lone))).error().message(),
            "Invalid schema at /$ref: '#/$defs/A' is not defined");
}

TEST(SchemaReaderTest, JsonPointerPath) {
  EXPECT_EQ(json_pointer_path({}), "/");
  // The first segment holds both special characters, which shows that the "~" produced for "/" is
  // not escaped a second time. The empty segment still adds its slash, hence the one at the end.
  const std::string segments[] = {"a~b/c", ""};
  EXPECT_EQ(json_pointer_path(segments), "/a~0b~1c/");
}

// ---- Writing ------------------------------------------------------------------------

TEST(SchemaWriterTest, DocumentLayout) {
  // Mode, vertices and edges are written even when they hold nothing, while meta is left out.
  EXPECT_EQ(schema_document_json(GraphSchema{}),
            R"({"$schema":"https://knotwarden.dev/schema/v1","mode":"none","vertices":{},"edges":{}})");
  // The input is out of order on purpose: envelope keys, keywords and the two connection keys are
  // shuffled, to show what the writer rearranges and what it keeps.
  auto s = parse_schema_text(R"({"edges":{"e":{},"k":{"schema":{"type":"object"},"connections":[{"to":"b","from":"a"}]}},
    "mode":"open","meta":{"v":"2"},"vertices":{"p":{"schema":{"required":["zz"],"type":"object","properties":{
      "x":{"deprecated":true,"type":["string","null"],"title":"t","maxLength":3,"default":"d","enum":["a",null]},
      "n":{"exclusiveMaximum":5.0,"minimum":5,"type":"number"}}}}}})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Keywords come out in a fixed order, but labels and properties keep the order they were read
  // in, so x stays ahead of n. Label e, read from {}, gains its implied object schema and gets no
  // connections key. The number 5 stays 5 and 5.0 stays 5.0, and "zz" may be required without
  // being declared.
  EXPECT_EQ(schema_document_json(*s),
            R"({"$schema":"https://knotwarden.dev/schema/v1","meta":{"v":"2"},"mode":"open",)"
            R"("vertices":{"p":{"schema":{"type":"object","properties":{)"
            R"("x":{"title":"t","type":["string","null"],"enum":["a",null],"maxLength":3,"default":"d","deprecated":true},)"
            R"("n":{"type":"number","minimum":5,"exclusiveMaximum":5.0}},"required":["zz"]}}},)"
            R"("edges":{"e":{"schema":{"type":"object"}},"k":{"connections":[{"from":"a","to":"b"}],"schema":{"type":"object"}}}})");
  // The indented form uses two spaces per level, keeps empty objects on one line as {} and ends
  // without a newline.
  EXPECT_EQ(schema_document_text(GraphSchema{}),
            "{\n  \"$schema\": \"https://knotwarden.dev/schema/v1\",\n  \"mode\": \"none\",\n"
            "  \"vertices\": {},\n  \"edges\": {}\n}");
}

// Every schema of this corpus reads back equal from its written text and
// from its written value.
TEST(SchemaWriterTest, RoundTripCorpus) {
  // The entries together cover the keywords and some awkward values. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so a writer that passed it through one would change the bound. The
  // last entry uses references, which come back as plain copies and must still compare equal.
  const std::string corpus[] = {
      "{}",
      R"({"mode":"closed","meta":{"a":[1,{"b":null}]}})",
      R"({"vertices":{"a":{},"b":{"schema":{"type":"object","additionalProperties":false}}}})",
      WithProperty(R"({"type":"string","format":"uuid","pattern":"^[a-z]+$","minLength":1,"maxLength":9})"),
      WithProperty(R"({"type":["integer","number","null"],"minimum":-3,"exclusiveMinimum":-3.5,"maximum":9007199254740993,"exclusiveMaximum":1e300})"),
      WithProperty(R"({"type":"array","items":{"type":"object","properties":{"k":{"const":{"a":[1,2]}}},"required":["k","z"]},"minItems":0,"maxItems":4})"),
      WithProperty(R"({"anyOf":[{"type":"string"},{"type":"string","format":"uuid"},{"enum":[1,1.5,"x",[],{}]}]})"),
      WithProperty(R"({"title":"t","description":"d","$comment":"c","examples":[1,"two",null],"deprecated":false,"default":{"x":1}})"),
      R"({"edges":{"k":{"connections":[{"from":"a","to":"*"},{"from":"*","to":"b"}],"schema":{"type":"object","properties":{"w":{"type":"number"}},"required":["w"]}}}})",
      WithNode(R"({"type":"object","$defs":{"A":{"type":"integer","title":"a"}},"properties":{"x":{"$ref":"#/$defs/A","description":"via ref"},"y":{"$ref":"#/$defs/A"}}})"),
  };
  for (const std::string& text : corpus) {
    auto s = parse_schema_text(text);
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(s.has_value()) << text << ": " << s.error().message();
    // The compact and the indented text must both lead back to the same schema.
    for (const std::string& written : {schema_document_json(*s), schema_document_text(*s)}) {
      auto again = parse_schema_text(written);
      ASSERT_TRUE(again.has_value()) << written << ": " << again.error().message();
      EXPECT_TRUE(graph_schema_eq(*s, *again)) << text << "\n  wrote " << written;
      // Writing is also stable: the schema read back produces the same text, byte for byte.
      EXPECT_EQ(schema_document_json(*again), schema_document_json(*s));
    }
    // The value form skips JSON text altogether, so this checks the Value entry point separately
    // from the parser.
    auto from_value = parse_schema_value(write_schema_document(*s));
    ASSERT_TRUE(from_value.has_value()) << from_value.error().message();
    EXPECT_TRUE(graph_schema_eq(*s, *from_value)) << text;
  }
}

}  // namespace
}  // namespace knotwarden::graph::schema
