/*
 * Feeds short JSON texts to the reader and checks either the refusal, as message and byte offset,
 * or the text the writers give back for what was read. ReadBack writes the parsed node itself,
 * while ReadValue first turns it into a Value and uses the compact value writer, so a difference
 * seen only there lies past the parsing. Later tests look at nodes directly for what text cannot
 * show: ownership of strings, the sign of zero and the kind of a number. The last ones cover node
 * equality and the indented form.
 */
#include "knotwarden/value/forms/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {
namespace {

// The compact text of what a JSON text reads back as, through the node and
// through the Value, or the error's display.
std::string ReadBack(std::string_view text, std::size_t limit = kJsonNestingLimit) {
  auto node = parse_json_text(text, limit);
  if (!node) return "error: " + node.error().display();
  std::string out;
  // Writing can fail only on a non-finite float, and the reader refuses numbers that overflow, so
  // a parsed node is expected to be writable.
  EXPECT_TRUE(write_json_node(*node, out).has_value());
  return out;
}

// Goes through the Value, where repeated keys merge and the sign of a float zero is lost, so its
// result can differ from ReadBack's for the same text.
std::string ReadValue(std::string_view text) {
  auto node = parse_json_text(text, kJsonNestingLimit);
  if (!node) return "error: " + node.error().display();
  auto json = value_to_json_text_compact(json_node_to_value(std::move(*node)));
  return json ? *json : "unwritable";
}

TEST(JsonReaderTest, RefusalsCarryTheirMessageAndOffset) {
  struct Case {
    std::string_view text;
    std::string_view message;
    // Zero-based, counted from the start of the whole text including leading blanks; equals the
    // length when the text ends too early, as 3 for "[1,".
    std::size_t offset;
  };
  const Case cases[] = {
      {"", kJsonUnexpectedEnd, 0},
      {" \t\r\n", kJsonUnexpectedEnd, 4},
      {"01", kJsonInvalidNumber, 2},
      {"-01", kJsonInvalidNumber, 3},
      {"-", kJsonInvalidNumber, 1},
      {"-a", kJsonInvalidNumber, 1},
      {"1.", kJsonInvalidNumber, 2},
      {"1.e5", kJsonInvalidNumber, 2},
      {"1e+", kJsonInvalidNumber, 3},
      {"1E", kJsonInvalidNumber, 2},
      {"+1", kJsonUnexpectedCharacter, 0},
      {".5", kJsonUnexpectedCharacter, 0},
      {"9223372036854775808", kJsonIntegerOutOfRange, 0},
      {"[-9223372036854775809]", kJsonIntegerOutOfRange, 1},
      {"1e400", kJsonFloatOutOfRange, 0},
      {" -1.8e308", kJsonFloatOutOfRange, 1},
      {"0.000000000000000000000000001e1000", kJsonFloatOutOfRange, 0},
      {"truex", kJsonTrailingText, 4},
      {"[truex]", kJsonExpectedArraySeparator, 5},
      {"tru", kJsonInvalidLiteral, 0},
      {"[nul]", kJsonInvalidLiteral, 1},
      {"NaN", kJsonUnexpectedCharacter, 0},
      {"[1,]", kJsonUnexpectedCharacter, 3},
      {"[1,", kJsonUnexpectedEnd, 3},
      {"[", kJsonUnexpectedEnd, 1},
      {"[1 2]", kJsonExpectedArraySeparator, 3},
      {"[1", kJsonExpectedArraySeparator, 2},
      {"{", kJsonExpectedKey, 1},
      {"{\"a\":1,}", kJsonExpectedKey, 7},
      {"{1:2}", kJsonExpectedKey, 1},
      {"{\"a\" 1}", kJsonExpectedColon, 5},
      {"{\"a\"", kJsonExpectedColon, 4},
      {"{\"a\":1 \"b\"}", kJsonExpectedObjectSeparator, 7},
      {"{\"a\":1", kJsonExpectedObjectSeparator, 6},
      {"{\"a\":}", kJsonUnexpectedCharacter, 5},
      {"\"abc", kJsonUnterminatedString, 4},
      {"\"a\tb\"", kJsonControlCharacter, 2},
      {"\"a\nb\"", kJsonControlCharacter, 2},
      {"\"\\x\"", kJsonInvalidEscape, 2},
      {"\"\\", kJsonInvalidEscape, 2},
      {"\"\\u12G4\"", kJsonInvalidUnicodeEscape, 3},
      {"\"\\u12", kJsonInvalidUnicodeEscape, 3},
      {"\"\\uDC00\"", kJsonUnpairedSurrogate, 7},
      {"\"\\uD800\"", kJsonUnpairedSurrogate, 7},
      {"\"\\uD800x\"", kJsonUnpairedSurrogate, 7},
      {"\"\\uD800\\u0041\"", kJsonUnpairedSurrogate, 13},
      {"\"\\uD800\\uZZZZ\"", kJsonInvalidUnicodeEscape, 9},
      {"\"\\uD800\\n\"", kJsonUnpairedSurrogate, 7},
      {"{} {}", kJsonTrailingText, 3},
      {"1 ,", kJsonTrailingText, 2},
  };
  for (const Case& c : cases) {
    const auto r = parse_json_text(c.text, kJsonNestingLimit);
    // Must stop the test here, since reading error() of a result that holds a node is undefined.
    ASSERT_FALSE(r.has_value()) << c.text;
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(r.error(), (JsonParseError{c.message, c.offset})) << c.text << ": " << r.error().display();
  }
}

TEST(JsonReaderTest, ErrorDisplayNamesTheByte) {
  EXPECT_EQ(parse_json_text("[1,]", 8).error().display(), "unexpected character at byte 3");
  EXPECT_EQ(parse_json_text("\"\\q\"", 8).error().display(), "invalid escape in a string at byte 2");
}

TEST(JsonReaderTest, ReadsEveryShape) {
  struct Case {
    std::string_view text;
    std::string_view compact;
  };
  // The expected text also shows what reading normalizes: "-0" is an integer and loses its sign,
  // 1E2 becomes a float, and 1e-400 underflows to zero instead of being refused. Repeated keys all
  // stay in the node. The pair D83D DE00 joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
  // bytes in UTF-8.
  const Case cases[] = {
      {" null ", "null"},
      {"true", "true"},
      {"[false,true]", "[false,true]"},
      {"0", "0"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"1E2", "100.0"},
      {"25e-1", "2.5"},
      {"1e-400", "0.0"},
      {"0.1", "0.1"},
      {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"a\\\"\\\\/\\u0008\\u000c\\n\\r\\t\""},
      {"\"\\u00e9\\u20AC\"", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\x7F\xC3\xA9\"", "\"\x7F\xC3\xA9\""},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[ 1 , [ 2 , { \"k\" : [ ] } ] ]", "[1,[2,{\"k\":[]}]]"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":1,\"b\":2,\"a\":3}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadBack(c.text), c.compact) << c.text;
}

// The borrowing reader: the same nodes and errors, with plain texts viewing
// the source and escaped ones owning their bytes.
TEST(JsonReaderTest, BorrowingReadsAlikeAndViewsPlainTexts) {
  for (const std::string_view text : {std::string_view("{\"k\":[\"plain\",\"esc\\n\",1.5,null],\"k2\":{}}"),
                                      std::string_view("\"\\u00e9\""), std::string_view("[\"a\",]"),
                                      std::string_view("{\"open"), std::string_view("\"tab\there\"")}) {
    auto owned = parse_json_text(text, kJsonNestingLimit);
    auto borrowed = parse_json_text_borrowing(text, kJsonNestingLimit);
    // Both outcomes must agree before the branch below, which asks only the owning result.
    ASSERT_EQ(owned.has_value(), borrowed.has_value()) << text;
    if (!owned) {
      EXPECT_EQ(owned.error(), borrowed.error()) << text;
      continue;
    }
    std::string a, b;
    ASSERT_TRUE(write_json_node(*owned, a).has_value());
    ASSERT_TRUE(write_json_node(*borrowed, b).has_value());
    EXPECT_EQ(a, b) << text;
  }
  const std::string_view text = "{\"key\":[\"plain\",\"esc\\n\"]}";
  auto node = parse_json_text_borrowing(text, kJsonNestingLimit);
  ASSERT_TRUE(node.has_value());
  const JsonMember& member = node->as_object()->front();
  const JsonArray& items = *member.value.as_array();
  EXPECT_FALSE(member.key.is_owned());
  // Compares addresses, not characters: the key starts after the brace and the quote, at byte 2 of
  // the source, so a copy would fail here.
  EXPECT_EQ(member.key.view().data(), text.data() + 2);
  EXPECT_FALSE(items[0].as_string()->is_owned());
  // The two source bytes of the escape become one newline, so no run of the source holds the
  // finished text and it needs its own bytes.
  EXPECT_TRUE(items[1].as_string()->is_owned());
  EXPECT_EQ(items[1].as_string()->view(), "esc\n");
}

TEST(JsonReaderTest, NumbersKeepTheirKindAndSign) {
  auto neg_zero = parse_json_text("-0.0", 1);
  ASSERT_TRUE(neg_zero.has_value());
  ASSERT_NE(neg_zero->as_float(), nullptr);
  // -0.0 == 0.0 holds, so only the sign bit can tell that the node kept the minus.
  EXPECT_TRUE(std::signbit(*neg_zero->as_float()));
  // In a value the sign of zero is dropped.
  const Value v = json_node_to_value(std::move(*neg_zero));
  ASSERT_TRUE(v.as_float().has_value());
  EXPECT_FALSE(std::signbit(*v.as_float()));

  // Without a fraction or exponent the text is read as an integer, which has no negative zero.
  auto int_node = parse_json_text("-0", 1);
  ASSERT_NE(int_node->as_int(), nullptr);
  auto tiny = parse_json_text("-1e-400", 1);
  ASSERT_NE(tiny->as_float(), nullptr);
  EXPECT_EQ(*tiny->as_float(), 0.0);
  // The nearest float, correctly rounded.
  auto max = parse_json_text("1.7976931348623157e308", 1);
  // Compared exactly: rounding down by one step, or up to infinity, would fail.
  EXPECT_EQ(*max->as_float(), std::numeric_limits<double>::max());
}

TEST(JsonReaderTest, NulEscapeGivesANulCharacter) {
  auto node = parse_json_text("\"a\\u0000b\"", 1);
  ASSERT_TRUE(node.has_value());
  // The length is given because a view built from the bare literal would end at the NUL and hold
  // just "a".
  EXPECT_EQ(node->as_string()->view(), std::string_view("a\0b", 3));
  EXPECT_TRUE(node->as_string()->is_owned());
}

// The limit applies to containers open at the same time, and the error names the bracket that goes
// past it. With limit 1, the second bracket of "[[]]" is at byte 1. A scalar opens nothing, so "7"
// is read even with limit 0.
TEST(JsonReaderTest, NestingLimitCountsOpenContainers) {
  EXPECT_EQ(ReadBack("[]", 1), "[]");
  EXPECT_EQ(ReadBack("[[]]", 1), "error: arrays/objects nested too deeply at byte 1");
  EXPECT_EQ(ReadBack("{\"a\":{}}", 1), "error: arrays/objects nested too deeply at byte 5");
  EXPECT_EQ(ReadBack("7", 0), "7");
  EXPECT_EQ(ReadBack("{}", 0), "error: arrays/objects nested too deeply at byte 0");
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(ReadBack(deep, 128), deep);
  // Brackets 1 to 128 sit at bytes 0 to 127, so the 129th, the first one refused, is at byte 128.
  const std::string deeper = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(ReadBack(deeper, 128), "error: arrays/objects nested too deeply at byte 128");
  // Far deeper than the stack could take when recursed: refused at the limit.
  const std::string huge(1 << 20, '[');
  EXPECT_EQ(ReadBack(huge, 264), "error: arrays/objects nested too deeply at byte 264");
}

TEST(JsonReaderTest, ValueConversion) {
  // A repeated key keeps its first position and its last value.
  EXPECT_EQ(ReadValue("{\"a\":1,\"b\":true,\"a\":2}"), "{\"a\":2,\"b\":true}");
  // The typed map form stays a plain object; a UUID text stays a string.
  EXPECT_EQ(ReadValue("{\"@type\":\"g:Map\",\"@value\":[1,2]}"), "{\"@type\":\"g:Map\",\"@value\":[1,2]}");
  const Value uuid = json_node_to_value(*parse_json_text("\"0190a2b4-0000-7000-8000-000000000000\"", 0));
  EXPECT_TRUE(uuid.is_string());
  EXPECT_EQ(ReadValue("[null,1,2.5,\"x\",[],{}]"), "[null,1,2.5,\"x\",[],{}]");
}

// A text that does not parse is recorded as a failure and replaced by null, so the caller can go
// on. ASSERT_TRUE would not compile here, as it needs a function returning void.
JsonNode ParsedNode(std::string_view text) {
  auto node = parse_json_text(text, kJsonNestingLimit);
  EXPECT_TRUE(node.has_value()) << text;
  return node ? std::move(*node) : JsonNode::null();
}

TEST(JsonNodeEqTest, Cases) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Integers and floats must compare by exact value. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold; converting it would round to 9007199254740992 and wrongly match. Likewise
  // 9223372036854775807.0 is read as 2^63, one above the integer. Member order does not matter in
  // objects, but item order does in arrays.
  const Case cases[] = {
      {"1", "1.0", true},
      {"1", "1.5", false},
      {"0.0", "-0.0", true},
      {"0", "-0.0", true},
      {"9007199254740993", "9007199254740992.0", false},
      {"9007199254740992", "9007199254740992.0", true},
      {"9223372036854775807", "9223372036854775807.0", false},
      {"-9223372036854775808", "-9223372036854775808.0", true},
      {"{\"a\":1,\"b\":[1,2]}", "{\"b\":[1,2.0],\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
      {"{\"a\":1}", "{\"b\":1}", false},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {"\"1\"", "1", false},
      {"null", "false", false},
      {"null", "null", true},
      {"\"\xC3\xA9\"", "\"\\u00e9\"", true},
  };
  for (const Case& c : cases) {
    const JsonNode a = ParsedNode(c.a);
    const JsonNode b = ParsedNode(c.b);
    EXPECT_EQ(json_node_eq(a, b), c.equal) << c.a << " vs " << c.b;
    // Checked both ways round because looking up only the left side's members would find {"a":1}
    // inside {"a":1,"b":1}.
    EXPECT_EQ(json_node_eq(b, a), c.equal) << c.b << " vs " << c.a;
  }
  // Built by hand, since the reader refuses the text NaN. Comparing one object with itself also
  // rules out a shortcut by address.
  const JsonNode nan = JsonNode::float64(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(json_node_eq(nan, nan));
}

TEST(JsonIndentedTest, WritesTwoSpaceLinesWithCompactScalars) {
  std::string out;
  write_json_indented(ParsedNode("{\"a\":[1,2],\"e\":[],\"o\":{},\"f\":2.0,\"s\":\"x\\ty\"}"), 0, out);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"f\": 2.0,\n"
            "  \"s\": \"x\\ty\"\n"
            "}");
  JsonArray items;
  items.push_back(JsonNode::float64(std::numeric_limits<double>::quiet_NaN()));
  items.push_back(JsonNode::float64(1e20));
  // The writer appends, so the first result has to go before the next one is checked.
  out.clear();
  // At level 1 the opening bracket gets no indent, as the caller has already placed it; items
  // stand at level 2, four spaces, and the closing bracket at level 1, two spaces.
  write_json_indented(JsonNode::array(std::move(items)), 1, out);
  EXPECT_EQ(out, "[\n    null,\n    100000000000000000000.0\n  ]");
}

}  // namespace
}  // namespace knotwarden::value
