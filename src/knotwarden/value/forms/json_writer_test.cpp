/*
 * Checks the JSON and GraphML writers, the value-to-node conversion and the script-form preview
 * against exact expected texts. Short builders turn literals into values, and most tests run a
 * table of such values through several writers at once, so that the direct path and the path
 * through a node are held to the same output. Failures are checked as closely as successes: the
 * error kind, its message and the partial text left in the buffer. Nodes borrow text from the
 * value they were made from, so tests that look inside a node with borrowed text keep that value
 * in a named variable.
 */
#include "knotwarden/value/forms/json_writer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/property_type.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"
#include "knotwarden/value/testing/value_builders.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

// The quiet NaN has a fixed bit pattern, which lets tests compare it by bits where == would fail.
constexpr double kWriterNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kWriterInf = std::numeric_limits<double>::infinity();

Value Str(std::string_view s) { return Value::string(ShortString(s)); }
Value Int(std::int64_t i) { return Value::integer(i); }
Value Flt(double x) { return Value::float64(x); }

Value List(std::vector<Value> items) { return Value::list(std::move(items)); }

// The entries come in by value so that the values can be moved into the map. Insertion follows the
// vector's order, and the expected object texts depend on that order.
PropertyMap Members(std::vector<std::pair<std::string, Value>> entries) {
  PropertyMap m;
  for (auto& [k, v] : entries) m.insert(ShortString(k), std::move(v));
  return m;
}
Value Obj(std::vector<std::pair<std::string, Value>> entries) {
  return Value::object(Members(std::move(entries)));
}

// Keys are values here, not strings, so a test can use a list, a null or a damaged text as a key.
// Both halves of a pair are moved out of the by-value vector.
Value Map(std::vector<std::pair<Value, Value>> entries) {
  ValueMap m;
  for (auto& [k, v] : entries) m.insert(std::move(k), std::move(v));
  return Value::map(std::move(m));
}

CompressedText Compress(std::string_view text) {
  auto rec = compress_text(CompressionSettings{1, nullptr}, text);
  EXPECT_TRUE(rec.has_value());
  return std::move(*rec);
}

std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// The node of a value that holds no damaged text.
JsonNode Node(const Value& v) {
  // The node borrows strings from `v`. A caller may pass a temporary only if the node is used up
  // within the same full expression, as in NodeText(Node(x)).
  auto node = value_to_json_node(v);
  EXPECT_TRUE(node.has_value());
  // A failed conversion has already been recorded by the expectation above; the null node lets the
  // test go on without reading a result that is not there.
  return node ? std::move(*node) : JsonNode::null();
}

// On failure the partial text is printed with the message, which shows how far the writer came.
std::string NodeText(const JsonNode& node) {
  std::string out;
  EXPECT_TRUE(write_json_node(node, out).has_value()) << out;
  return out;
}

std::string PrettyText(const JsonNode& node) {
  std::string out;
  // The state holds a reference to `out`, so the text is read from `out` itself. The other fields
  // keep their defaults: two spaces, level 0, no element written yet.
  JsonPrettyState state{out};
  EXPECT_TRUE(write_json_node_pretty(node, state).has_value()) << out;
  return out;
}

// ---- Compact text of values -----------------------------------------------------

TEST(JsonWriterTest, CompactTextOfValues) {
  // The unit is 28 bytes, so 40 copies give 1120. The quotes in it show that a compressed string
  // is escaped after decoding just like a plain one.
  const std::string long_text = Repeat("the quick brown fox \"jumps\" ", 40);
  // Some rows need care when edited. The row of control characters passes the length 6 because its
  // text starts with a NUL, where a plain literal would end. The smallest subnormal, 5e-324, has
  // its digit in the 324th decimal place, hence 323 zeros before the 5. The UUID is joined from
  // two 64-bit halves because the language has no 128-bit literal.
  const struct {
    const char* name;
    Value value;
    std::string text;
  } cases[] = {
      {"null", Value::null(), "null"},
      {"bools", List({Value::boolean(true), Value::boolean(false)}), "[true,false]"},
      {"int range", List({Int(INT64_MIN), Int(-1), Int(0), Int(INT64_MAX)}),
       "[-9223372036854775808,-1,0,9223372036854775807]"},
      {"integral floats keep a point", List({Flt(1.0), Flt(2.0), Flt(-0.0), Flt(0.0)}),
       "[1.0,2.0,-0.0,0.0]"},
      {"shortest digits", List({Flt(0.1), Flt(-2.5), Flt(1.0 / 3)}),
       "[0.1,-2.5,0.3333333333333333]"},
      {"never an exponent, small", Flt(1e-7), "0.0000001"},
      {"never an exponent, 1e16", Flt(1e16), "10000000000000000.0"},
      {"never an exponent, 1e21", Flt(1e21), "1" + std::string(21, '0') + ".0"},
      {"never an exponent, 1e300", Flt(1e300), "1" + std::string(300, '0') + ".0"},
      {"smallest subnormal", Flt(5e-324), "0." + std::string(323, '0') + "5"},
      {"named escapes", Str("a\tb\nc\rd\"e\\f"), R"("a\tb\nc\rd\"e\\f")"},
      {"other controls as \\u", Str(std::string("\x00\x01\b\f\x0b\x1f", 6)),
       R"("\u0000\u0001\u0008\u000c\u000b\u001f")"},
      {"DEL and non-ASCII unescaped", Str("\x7f caf\xc3\xa9 \xe2\x80\xa8"),
       "\"\x7f caf\xc3\xa9 \xe2\x80\xa8\""},
      {"empty string", Str(""), R"("")"},
      {"uuid as canonical string",
       Value::uuid((Uuid128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL),
       R"("01234567-89ab-cdef-fedc-ba9876543210")"},
      {"empty containers", List({List({}), Obj({})}), "[[],{}]"},
      {"object keeps insertion order and escapes keys",
       Obj({{"z", Int(1)}, {"a\"b", List({Str("x"), Value::null()})}}),
       R"({"z":1,"a\"b":["x",null]})"},
      {"map with a string key", Map({{Str("a"), Int(1)}}), R"({"@type":"g:Map","@value":["a",1]})"},
      {"map with non-string keys",
       Map({{Int(1), Value::boolean(true)}, {List({Flt(1.5)}), Obj({{"k", Str("v")}})},
            {Value::null(), Value::null()}}),
       R"({"@type":"g:Map","@value":[1,true,[1.5],{"k":"v"},null,null]})"},
      {"empty map", Value::map(ValueMap()), R"({"@type":"g:Map","@value":[]})"},
      {"vertex record as a plain object",
       Value::vertex(Members({{"id", Str("1")}, {"label", Str("person")}, {"age", Int(29)}})),
       R"({"id":"1","label":"person","age":29})"},
      {"edge record as a plain object",
       Value::edge(Members(
           {{"id", Str("7")}, {"label", Str("knows")}, {"_from", Str("1")}, {"_to", Str("2")}})),
       R"({"id":"7","label":"knows","_from":"1","_to":"2"})"},
      {"compressed string as its text", Value::compressed(Compress(long_text)),
       "\"" + Repeat(R"(the quick brown fox \"jumps\" )", 40) + "\""},
      {"nested", Obj({{"a", List({Obj({{"b", Map({{Int(2), List({})}})}})})}}),
       R"({"a":[{"b":{"@type":"g:Map","@value":[2,[]]}}]})"},
  };
  // An ASSERT leaves the whole test, so a failing case hides the later ones; the trace tells which
  // case it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto compact = value_to_json_text_compact(c.value);
    ASSERT_TRUE(compact.has_value());
    EXPECT_EQ(*compact, c.text);
    // The direct writer and the node path give the same text.
    EXPECT_EQ(NodeText(Node(c.value)), c.text);
    // With nothing damaged or non-finite inside, the lenient writer has nothing to replace and
    // must match the strict text exactly.
    EXPECT_EQ(value_to_json_text_lenient(c.value), c.text);
  }
}

// A compressed string that does not decode has no known text: the writers
// that can fail report it, the lenient writer writes null (as for a
// non-finite float), and none of them writes "" as if it were the text.
TEST(JsonWriterTest, DamagedCompressedStringIsReportedNotWrittenAsEmpty) {
  // Collects the diagnostics raised while the test runs. It must exist before the first decode,
  // because the last line of the test expects at least one event.
  base::ScopedDiagnosticCapture events;
  const auto bad = [] { return Value::compressed(testing::undecodable_record()); };
  const std::string_view kUndecodable = "compressed property: the value does not decompress";
  // `message` is shared by the three writers that can fail, while `lenient` shows that only the
  // damaged string turns into null and its neighbours stay: [1,null].
  const struct {
    const char* name;
    Value value;
    std::string_view message;
    std::string lenient;
  } cases[] = {
      {"alone", bad(), kUndecodable, "null"},
      {"not UTF-8", Value::compressed(testing::not_utf8_record()),
       "compressed property: decompressed bytes are not UTF-8", "null"},
      {"in a list", List({Int(1), bad()}), kUndecodable, "[1,null]"},
      {"in an object", Obj({{"a", Str("x")}, {"doc", bad()}}), kUndecodable,
       R"({"a":"x","doc":null})"},
      {"as a map key", Map({{bad(), Int(1)}}), kUndecodable,
       R"({"@type":"g:Map","@value":[null,1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto compact = value_to_json_text_compact(c.value);
    ASSERT_FALSE(compact.has_value());
    // The kind is checked before the text, since callers branch on the kind.
    ASSERT_NE(compact.error().get_if<JsonWriteError::DamagedText>(), nullptr);
    EXPECT_EQ(compact.error().message(), c.message);

    // Conversion to a node has to decode the string, so the damage shows up here already and no
    // node is handed out.
    const auto node = value_to_json_node(c.value);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message(), c.message);

    EXPECT_EQ(value_to_json_text_lenient(c.value), c.lenient);

    // GraphML reports through a different error type, yet the reason must read the same. The
    // damaged string fails both on its own and inside a container.
    const auto graphml = graphml_value_text("doc", c.value);
    ASSERT_FALSE(graphml.has_value());
    EXPECT_EQ(graphml.error()->message(), c.message);
    EXPECT_EQ(testing::damaged_text_reason(graphml.error()), c.message);
  }
  EXPECT_FALSE(events.events().empty());
}

// ---- Non-finite floats ----------------------------------------------------------

TEST(JsonWriterTest, NonFiniteFloatsFailCompactAndBecomeNullLeniently) {
  // `first_bad` is the float the error must carry. The row with -inf before NaN fixes which one is
  // reported when there are several: the first in writing order. A map key counts as written
  // before its value.
  const struct {
    const char* name;
    Value value;
    double first_bad;
    std::string message;
    std::string lenient;
  } cases[] = {
      {"NaN", Flt(kWriterNaN), kWriterNaN, "non-finite float (NaN) cannot be represented in JSON", "null"},
      {"inf in a list", List({Int(1), Flt(kWriterInf)}), kWriterInf,
       "non-finite float (inf) cannot be represented in JSON", "[1,null]"},
      {"first in writing order", List({Flt(-kWriterInf), Flt(kWriterNaN)}), -kWriterInf,
       "non-finite float (-inf) cannot be represented in JSON", "[null,null]"},
      {"inside a map key", Map({{Flt(kWriterNaN), Str("x")}}), kWriterNaN,
       "non-finite float (NaN) cannot be represented in JSON",
       R"({"@type":"g:Map","@value":[null,"x"]})"},
      {"inside an object", Obj({{"a", Flt(1.5)}, {"b", Obj({{"c", Flt(kWriterInf)}})}}), kWriterInf,
       "non-finite float (inf) cannot be represented in JSON", R"({"a":1.5,"b":{"c":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto compact = value_to_json_text_compact(c.value);
    ASSERT_FALSE(compact.has_value());
    const auto* f = compact.error().get_if<JsonWriteError::FloatNotFinite>();
    ASSERT_NE(f, nullptr);
    // Bits are compared because NaN is not equal to itself. This also tells inf from -inf and
    // shows that the float reaches the error unchanged.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(f->value), std::bit_cast<std::uint64_t>(c.first_bad));
    EXPECT_EQ(compact.error().message(), c.message);

    std::string out;
    // A node can hold a non-finite float, so the conversion succeeds and the failure comes only
    // when the node is written.
    const auto node_result = write_json_node(Node(c.value), out);
    ASSERT_FALSE(node_result.has_value());
    EXPECT_EQ(node_result.error().message(), c.message);

    EXPECT_EQ(value_to_json_text_lenient(c.value), c.lenient);
    // The node pass that the lenient text stands for gives the same text.
    EXPECT_EQ(NodeText(json_node_nonfinite_to_null(Node(c.value))), c.lenient);
  }
}

TEST(JsonWriterTest, FailedWriteKeepsWhatWasWritten) {
  // The prefix shows that the writer appends to the buffer and does not clear it, even when it
  // fails.
  std::string out = "prefix:";
  const Value v = List({Int(1), Str("a"), Flt(kWriterNaN), Int(2)});
  EXPECT_FALSE(write_json_node(Node(v), out).has_value());
  // The comma before the third element is already out when the NaN is refused. The 2 and the
  // closing bracket are never written, so the rest is not valid JSON and the caller must drop it.
  EXPECT_EQ(out, R"(prefix:[1,"a",)");
}

TEST(JsonWriterTest, ErrorTexts) {
  // The largest unsigned 64-bit integer, about twice what int64 can hold, must be printed as
  // unsigned; read as signed it would show as -1.
  EXPECT_EQ(JsonWriteError(JsonWriteError::IntegerOutOfRange{18446744073709551615ULL}).message(),
            "u64 (18446744073709551615) exceeding i64::MAX");
  EXPECT_EQ(JsonWriteError(JsonWriteError::WriteFailed{}).message(), "failed to write JSON output");
  EXPECT_EQ(JsonPrettyError::message(), "non-finite float cannot be represented in JSON");
}

// ---- Nodes ------------------------------------------------------------------------

TEST(JsonNodeTest, ConversionBorrowsTextsOfTheValue) {
  // The value is named because the node points into it for the rest of the test. It holds a
  // borrowed string, a UUID and a map, which convert in three different ways.
  const Value v = Obj({{"name", Str("a string long enough to live on the heap")},
                       {"id", Value::uuid(42)},
                       {"m", Map({{Str("k"), Int(1)}})}});
  const JsonNode node = Node(v);
  ASSERT_EQ(node.kind(), JsonKind::Object);
  const JsonObject& members = *node.as_object();
  ASSERT_EQ(members.size(), 3u);

  const PropertyMap& map = *v.as_object();
  const ShortString& name_key = map.begin()->key();
  // Equal addresses prove borrowing; comparing the characters would pass for a copy as well.
  EXPECT_EQ(members[0].key.view().data(), name_key.view().data());
  EXPECT_FALSE(members[0].key.is_owned());
  const JsonText& name = *members[0].value.as_string();
  EXPECT_FALSE(name.is_owned());
  EXPECT_EQ(name.view().data(), map.find("name")->as_string()->view().data());

  const JsonText& uuid = *members[1].value.as_string();
  // A UUID is stored as a number, so its text comes into being during the conversion and the node
  // has to own it. 42 is 2a in hexadecimal.
  EXPECT_TRUE(uuid.is_owned());
  EXPECT_EQ(uuid.view(), "00000000-0000-0000-0000-00000000002a");

  const JsonObject& typed = *members[2].value.as_object();
  // A map turns into an object with two members, the type tag first and the contents second.
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0].key.view(), "@type");
  EXPECT_EQ(typed[0].value.as_string()->view(), "g:Map");
  EXPECT_EQ(typed[1].key.view(), "@value");
  // One entry yields two array elements, its key and then its value.
  EXPECT_EQ(typed[1].value.as_array()->size(), 2u);

  const Value compressed = Value::compressed(Compress(Repeat("xyz", 100)));
  const JsonNode decoded = Node(compressed);
  // The value holds only compressed bytes, so there is no plain text to borrow and the node owns
  // the decoded one.
  EXPECT_TRUE(decoded.as_string()->is_owned());
  EXPECT_EQ(decoded.as_string()->view(), Repeat("xyz", 100));

  // A temporary value is fine here, since a float node holds no text that could dangle.
  const JsonNode nan = Node(Flt(-kWriterNaN));
  ASSERT_EQ(nan.kind(), JsonKind::Float);
  // The bit comparison includes the sign bit, which the minus sets and which no text form of NaN
  // shows.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*nan.as_float()), std::bit_cast<std::uint64_t>(-kWriterNaN));
}

TEST(JsonNodeTest, CloneKeepsBorrowedTextsBorrowed) {
  const std::string source = "borrowed text of some length";
  JsonObject members;
  // The two members cover opposite cases: a borrowed key with an owned value, then an owned key
  // with an array of scalars.
  members.push_back(JsonMember{JsonText::borrowed(source), JsonNode::string(JsonText::owned("own"))});
  members.push_back(JsonMember{JsonText::owned("k"),
                               JsonNode::array([] {
                                 JsonArray a;
                                 a.push_back(JsonNode::integer(-3));
                                 a.push_back(JsonNode::float64(0.5));
                                 a.push_back(JsonNode::boolean(true));
                                 a.push_back(JsonNode::null());
                                 return a;
                               }())});
  const JsonNode node = JsonNode::object(std::move(members));
  const JsonNode copy = clone_json_node(node);
  const JsonObject& a = *node.as_object();
  const JsonObject& b = *copy.as_object();
  // The clone's key points at `source` itself, so a clone is bound to the same outside text as the
  // first node and must not outlive it.
  EXPECT_EQ(b[0].key.view().data(), source.data());
  EXPECT_FALSE(b[0].key.is_owned());
  EXPECT_TRUE(b[0].value.as_string()->is_owned());
  // Owned text gets storage of its own, so a clone does not depend on the first node staying
  // alive.
  EXPECT_NE(b[0].value.as_string()->view().data(), a[0].value.as_string()->view().data());
  EXPECT_TRUE(b[1].key.is_owned());
  EXPECT_NE(b[1].key.view().data(), a[1].key.view().data());
  EXPECT_EQ(NodeText(copy), NodeText(node));
  EXPECT_EQ(NodeText(copy), R"({"borrowed text of some length":"own","k":[-3,0.5,true,null]})");
}

// ---- Indented text --------------------------------------------------------------

TEST(JsonPrettyTest, FloatPlacement) {
  // The rows sit on both sides of each limit: 1e15 is plain and 1e16 takes an exponent, 0.00001 is
  // plain and 0.000001 becomes 1e-6. In the exponent form an integral mantissa gets no ".0", and a
  // positive exponent has its sign. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // the literal is already rounded to ...992 before the writer sees it.
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.00001, "0.00001"},
      {0.0000123, "0.0000123"},
      {0.000001, "1e-6"},
      {2.5e-8, "2.5e-8"},
      {1.5e-7, "1.5e-7"},
      {-1e100, "-1e+100"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PrettyText(JsonNode::float64(c.x)), c.text);
  }
}

TEST(JsonPrettyTest, Layout) {
  // [[], {}] at level 0 with a two-space unit.
  EXPECT_EQ(PrettyText(Node(List({List({}), Obj({})}))), "[\n  [],\n  {}\n]");
  // An empty container stays on one line, with no line break between its brackets.
  EXPECT_EQ(PrettyText(Node(Obj({}))), "{}");
  // An array, an object and an empty array as siblings show that the level goes back down after
  // each nested container.
  const Value doc = Obj({{"a", List({Int(1), Int(2)})},
                         {"b", Obj({{"c", Value::null()}, {"d", Str("x")}})},
                         {"e", List({})}});
  EXPECT_EQ(PrettyText(Node(doc)),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": null,\n"
            "    \"d\": \"x\"\n"
            "  },\n"
            "  \"e\": []\n"
            "}");

  // Another unit, continuing inside an open container one level deep.
  std::string out;
  // Level 1 means the caller is inside one open container and has placed the cursor. The opening
  // bracket therefore gets no indent, the element gets two tabs and the closing bracket gets one.
  JsonPrettyState state{out, "\t", 1, false};
  ASSERT_TRUE(write_json_node_pretty(Node(List({Int(1)})), state).has_value());
  EXPECT_EQ(out, "[\n\t\t1\n\t]");
  // The level must return to its starting value, or siblings written later with the same state
  // would be indented too far.
  EXPECT_EQ(state.level, 1u);
}

TEST(JsonPrettyTest, StringsNameBackspaceAndFormFeed) {
  EXPECT_EQ(PrettyText(Node(Str(std::string("\b\f\x7f\x0b\t\"\\\x01", 8)))),
            "\"\\b\\f\x7f\\u000b\\t\\\"\\\\\\u0001\"");
  // The compact writer writes the same characters as \u escapes.
  EXPECT_EQ(value_to_json_text_compact(Str("\b\f\x7f")).value(), "\"\\u0008\\u000c\x7f\"");
  // Keys use the indented escapes too.
  EXPECT_EQ(PrettyText(Node(Obj({{"\b", Int(1)}}))), "{\n  \"\\b\": 1\n}");
}

TEST(JsonPrettyTest, NonFiniteFloatFailsAndLeavesThePartialText) {
  std::string out;
  JsonPrettyState state{out};
  const auto r = write_json_node_pretty(Node(List({Int(1), Flt(kWriterInf)})), state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "non-finite float cannot be represented in JSON");
  // The line break and indent of the second element are written before its float is examined, so
  // they remain at the end of the text.
  EXPECT_EQ(out, "[\n  1,\n  ");
}

// ---- GraphML text ------------------------------------------------------------------

TEST(GraphmlValueTextTest, ScalarsAndContainers) {
  // A float written alone loses its ".0" (3.0 gives 3), while one in a list keeps it (2.0 stays
  // 2.0), because containers go through the compact writer. A string is written raw only at the
  // top level; in a list it is quoted again.
  const struct {
    const char* name;
    Value value;
    std::string text;
  } cases[] = {
      {"string unquoted, unescaped", Str("say \"hi\"\n"), "say \"hi\"\n"},
      {"true", Value::boolean(true), "true"},
      {"int", Int(-42), "-42"},
      {"integral float without .0", Flt(3.0), "3"},
      {"fraction", Flt(0.5), "0.5"},
      {"negative zero", Flt(-0.0), "-0"},
      {"large float in plain digits", Flt(1e21), "1" + std::string(21, '0')},
      {"uuid", Value::uuid(1), "00000000-0000-0000-0000-000000000001"},
      {"compressed", Value::compressed(Compress(Repeat("ab", 50))), Repeat("ab", 50)},
      {"list as compact JSON", List({Flt(2.0), Str("a")}), R"([2.0,"a"])"},
      {"vertex record", Value::vertex(Members({{"id", Str("1")}})), R"({"id":"1"})"},
      {"map", Map({{Int(1), Int(2)}}), R"({"@type":"g:Map","@value":[1,2]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = graphml_value_text("k", c.value);
    ASSERT_TRUE(text.has_value());
    // There are two layers to check: the outer result tells success from error, the inner optional
    // tells text from null.
    ASSERT_TRUE(text->has_value());
    EXPECT_EQ((*text)->view(), c.text);
  }
  // Null is a success without a text, which keeps it apart from an empty string.
  auto null_text = graphml_value_text("k", Value::null());
  ASSERT_TRUE(null_text.has_value());
  EXPECT_FALSE(null_text->has_value());

  // A string's text is borrowed from the value.
  const Value s = Str("a string that is too long to be stored inline");
  auto borrowed = graphml_value_text("k", s);
  ASSERT_TRUE(borrowed.has_value() && borrowed->has_value());
  EXPECT_FALSE((*borrowed)->is_owned());
  // The same address shows that no copy was made, so `s` has to outlive the returned text.
  EXPECT_EQ((*borrowed)->view().data(), s.as_string()->view().data());
}

TEST(GraphmlValueTextTest, NonFiniteFloatsNameThePropertyKey) {
  // In the object row the bad float sits under the inner key x, yet the message names score: the
  // error points at the property, not at the place within it.
  const struct {
    Value value;
    const char* message;
  } cases[] = {
      {Flt(kWriterNaN), "Property 'score' holds the non-finite float NaN, which GraphML cannot represent"},
      {List({Int(1), Flt(kWriterInf)}),
       "Property 'score' holds the non-finite float inf, which GraphML cannot represent"},
      {Obj({{"x", Flt(-kWriterInf)}}),
       "Property 'score' holds the non-finite float -inf, which GraphML cannot represent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto text = graphml_value_text("score", c.value);
    ASSERT_FALSE(text.has_value());
    const auto& err = *text.error();
    EXPECT_EQ(err.message(), c.message);
  }
}

// Far deeper than a native stack holds: the JSON texts are written without
// recursion, while the walkers that build a tree of their own (JSON nodes,
// property types) refuse the value past their depth instead of overflowing.
TEST(JsonWriterTest, DeepValuesAreWrittenOrRefusedWithoutRecursion) {
  using test_values::Nest;
  using test_values::Nesting;
  // Recursing this many levels would need far more stack than a thread normally has, so a writer
  // that recursed would crash here.
  constexpr std::size_t kDepth = 200000;
  for (Nesting shape : {Nesting::kList, Nesting::kObject, Nesting::kMap}) {
    SCOPED_TRACE(static_cast<int>(shape));
    // The NaN lies at the very bottom, so a writer can only report or replace it after going down
    // through all the levels.
    const Value deep = Nest(shape, kDepth, Flt(kWriterNaN));
    EXPECT_FALSE(value_to_json_text_compact(deep).has_value());  // the NaN at the bottom
    const std::string lenient = value_to_json_text_lenient(deep);
    // Each level adds at least an opening and a closing character, which makes 400000 for this
    // depth, and the null at the bottom adds more.
    EXPECT_GT(lenient.size(), 2 * kDepth);
    EXPECT_NE(lenient.find("null"), std::string::npos);
    std::string preview;
    // The preview writes a non-finite float by name where the compact writer would fail.
    write_value_json(preview, deep);
    EXPECT_NE(preview.find("NaN"), std::string::npos);

    auto node = value_to_json_node(deep);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message(),
              "Resource limit 'traversal.max_value_depth' exceeded (limit 1024)");
    EXPECT_FALSE(property_type_of(deep).has_value());
    // The type name depends on the outermost value alone, so depth does not matter. A map is
    // reported as an object.
    EXPECT_EQ(value_type_name(deep), shape == Nesting::kList ? "array" : "object");
  }
  // At the limit the trees are built, and the texts agree with them.
  const Value at_limit = Nest(Nesting::kList, kMaxConvertedValueDepth, Int(1));
  auto node = value_to_json_node(at_limit);
  ASSERT_TRUE(node.has_value());
  std::string from_node;
  ASSERT_TRUE(write_json_node(*node, from_node).has_value());
  EXPECT_EQ(from_node, *value_to_json_text_compact(at_limit));
  EXPECT_TRUE(property_type_of(at_limit).has_value());
  // The direct writer gives the text it gave before, on every kind of member.
  ValueMap keyed;
  // One key is a list and the other a string, to cover both ways a map key can be written.
  keyed.insert(List({Int(1)}), Obj({{"a", List({})}, {"b", Str("x")}}));
  keyed.insert(Str("k"), Flt(2.5));
  const Value mixed = List({Value::map(std::move(keyed)), Obj({}), List({Int(1), List({})})});
  EXPECT_EQ(*value_to_json_text_compact(mixed),
            R"([{"@type":"g:Map","@value":[[1],{"a":[],"b":"x"},"k",2.5]},{},[1,[]]])");
  std::string shown;
  write_value_json(shown, mixed);
  // Unlike the compact text, the preview shows a map as a plain object. The list key [1] is
  // rendered first and then quoted, giving "[1]".
  EXPECT_EQ(shown, R"([{"[1]":{"a":[],"b":"x"},"k":2.5},{},[1,[]]])");
}

}  // namespace
}  // namespace knotwarden::value
