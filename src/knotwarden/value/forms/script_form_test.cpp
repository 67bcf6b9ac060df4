/*
 * Checks the script-form and JSON-preview renderers by building small values and comparing the
 * output with literal text, so a changed separator, escape or count suffix fails a test. The
 * larger tests run a table of named rows through one renderer; the others call the helpers
 * directly. Limits are probed from both sides: 64 and 65 characters, 16 and 17 elements, 1e-6 and
 * 1e-7. No fixture is shared, so the tests do not depend on their order.
 */
#include "knotwarden/value/forms/script_form.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/predicate/predicate_operand.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

// Counts from 1 so that each element equals its position: when Numbers(17) is cut, the last
// element shown must be 16, which Joined(1, 16) spells out.
Value Numbers(int n) {
  std::vector<Value> items;
  for (int i = 1; i <= n; ++i) items.push_back(I(i));
  return L(std::move(items));
}
std::string Joined(int from, int to) {
  std::string s;
  // The parentheses are needed because + binds tighter than ?:. Joined(1, 3) gives "1, 2, 3", and
  // from > to gives an empty string.
  for (int i = from; i <= to; ++i) s += (i > from ? ", " : "") + std::to_string(i);
  return s;
}

struct Case {
  const char* name;
  Value value;
  std::string expected;
};

TEST(ScriptFormTest, Values) {
  // Filled before the table because insert is a separate statement; each map is then moved into
  // its row and must not be used after that.
  ValueMap int_key;
  int_key.insert(I(1), Value::boolean(true));
  ValueMap uuid_key;
  uuid_key.insert(Value::uuid(1), S("x"));
  const std::string s64(64, 'a');
  // Ends in a different letter, so a cut that comes one character late would show the "c".
  const std::string s65 = std::string(64, 'b') + "c";
  // The count suffix follows the closing quote or bracket. In the row that counts characters, 70
  // letters and one two-byte letter make 72 bytes but must report 71 chars. A record shows its id
  // without quotes, and nothing between the brackets when it has none.
  const Case cases[] = {
      {"null", Value(), "()"},
      {"empty list", L({}), "[]"},
      {"empty object", Obj({}), "#{}"},
      {"empty map", Value::map(ValueMap()), "#{}"},
      {"booleans", L({Value::boolean(true), Value::boolean(false)}), "[true, false]"},
      {"bare and quoted keys", Obj({{"name", S("x")}, {"first name", I(1)}}),
       "#{name: \"x\", \"first name\": 1}"},
      {"digit and non-ASCII keys quoted", Obj({{"1a", I(1)}, {"\xc3\xa9t\xc3\xa9", I(2)}, {"", I(3)}}),
       "#{\"1a\": 1, \"\xc3\xa9t\xc3\xa9\": 2, \"\": 3}"},
      {"long bare key never cut", Obj({{std::string(80, 'k'), I(1)}}),
       "#{" + std::string(80, 'k') + ": 1}"},
      {"map with an integer key", Value::map(std::move(int_key)), "#{1: true}"},
      {"map with a uuid key", Value::map(std::move(uuid_key)),
       "#{UUID.from_string(\"00000000-0000-0000-0000-000000000001\"): \"x\"}"},
      {"64 characters whole", S(s64), "\"" + s64 + "\""},
      {"65 characters cut", S(s65), "\"" + std::string(64, 'b') + "\u2026\" (65 chars)"},
      {"cut counts characters, not bytes", S(std::string(70, 'a') + "\xc3\xa9"),
       "\"" + std::string(64, 'a') + "\u2026\" (71 chars)"},
      {"escapes", S("t\tq\"b\\n\nr\r\x01\x7f\xc2\x85\xc2\xa0"),
       "\"t\\tq\\\"b\\\\n\\nr\\r\\u0001\\u007f\\u0085\xc2\xa0\""},
      {"16 items whole", Numbers(16), "[" + Joined(1, 16) + "]"},
      {"17 items cut", Numbers(17), "[" + Joined(1, 16) + ", \u2026] (17 items)"},
      {"20 items cut", Numbers(20), "[" + Joined(1, 16) + ", \u2026] (20 items)"},
      {"nested limits apply", L({S(s65)}), "[\"" + std::string(64, 'b') + "\u2026\" (65 chars)]"},
      {"vertex with string id", Value::vertex(Props({{"name", S("m")}, {"id", S("1")}})), "v[1]"},
      {"vertex without id", Value::vertex(Props({{"name", S("m")}})), "v[]"},
      {"edge with integer id", Value::edge(Props({{"id", I(7)}})), "e[7]"},
      {"uuid", Value::uuid(~Uuid128{0}),
       "UUID.from_string(\"ffffffff-ffff-ffff-ffff-ffffffffffff\")"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(value_script_text(c.value), c.expected) << c.name;
}

TEST(ScriptFormTest, JsonPreviewOfValues) {
  ValueMap keyed;
  keyed.insert(S("a"), I(1));
  keyed.insert(I(2), L({}));
  const std::string s65 = std::string(64, 'b') + "c";
  // Unlike the script form, this has no spaces and shows all 17 list elements, yet a long string
  // is still cut at 64. NaN and -inf are not valid JSON, so the preview is for reading and not for
  // parsing.
  const Case cases[] = {
      {"null is JSON null", Value(), "null"},
      {"scalars", L({Value::boolean(true), I(-3), Value::float64(2.0)}), "[true,-3,2.0]"},
      {"floats in their script text", L({Value::float64(1e20), Value::float64(1e-7)}),
       "[1e20,1e-7]"},
      {"non-finite floats stay visible",
       L({Value::float64(std::numeric_limits<double>::quiet_NaN()),
          Value::float64(-std::numeric_limits<double>::infinity())}),
       "[NaN,-inf]"},
      {"long string cut", S(s65), "\"" + std::string(64, 'b') + "\u2026\" (65 chars)"},
      {"escapes", S("q\"\x01\x7f"), "\"q\\\"\\u0001\\u007f\""},
      {"uuid as quoted text", Value::uuid(1), "\"00000000-0000-0000-0000-000000000001\""},
      {"object with quoted keys", Obj({{"name", S("x")}, {"a b", Value()}}),
       "{\"name\":\"x\",\"a b\":null}"},
      {"map as an object, other keys by their text", Value::map(std::move(keyed)),
       "{\"a\":1,\"2\":[]}"},
      {"vertex record as an object", Value::vertex(Props({{"id", S("1")}})), "{\"id\":\"1\"}"},
      {"lists are not cut", Numbers(17), "[" + std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17") + "]"},
  };
  for (const Case& c : cases) {
    // A fresh string for each row, since the writer appends to what is already there.
    std::string out;
    write_value_json(out, c.value);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(ScriptFormTest, Numbers) {
  // Doubles just below 1e16 are 2 apart, so nextafter gives 9999999999999998, the largest value
  // still written plainly; 1e16 itself takes the exponent form.
  const std::pair<double, const char*> floats[] = {
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {std::nextafter(1e16, 0.0), "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {-2.5e20, "-2.5e20"},
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e300, "1e300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Comparing texts lets NaN be checked like the rest, as NaN never equals itself as a number.
  for (const auto& [x, text] : floats) EXPECT_EQ(number_script_text(Number::from_float(x)), text);
  EXPECT_EQ(number_script_text(Number::from_int(-42)), "-42");
  // The minimum has no positive int64 counterpart, so a formatter that negates first would
  // overflow here.
  EXPECT_EQ(number_script_text(Number::from_int(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
}

TEST(ScriptFormTest, OperandDescriptions) {
  EXPECT_EQ(plain_value_kind_name(I(42)), "42 (int64)");
  EXPECT_EQ(plain_value_kind_name(Value::boolean(true)), "true (boolean)");
  EXPECT_EQ(plain_value_kind_name(Value()), "() (null)");
  EXPECT_EQ(plain_value_kind_name(Obj({})), "#{} (map)");
  // The opening quote and 47 letters fill the 48 characters, so the closing quote is lost in the
  // cut. At 60 letters the string's own limit of 64 does not come into play.
  EXPECT_EQ(plain_value_kind_name(S(std::string(60, 'x'))),
            "\"" + std::string(47, 'x') + "\u2026 (string)");
  // 46 letters and two quotes: exactly 48 characters, kept whole.
  EXPECT_EQ(plain_value_kind_name(S(std::string(46, 'y'))),
            "\"" + std::string(46, 'y') + "\" (string)");
  // The cut counts characters: a multi-byte character is never split.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "\xc3\xa9";
    return s;
  }();
  const std::string described = plain_value_kind_name(S(accents));
  // One byte for the quote and two for each of 47 letters make 95 bytes. A cut at 48 bytes would
  // land inside the 24th letter.
  EXPECT_EQ(described.substr(0, 1 + 47 * 2), "\"" + accents.substr(0, 47 * 2));
  EXPECT_EQ(described.substr(1 + 47 * 2), "\u2026 (string)");
}

TEST(ScriptFormTest, KeysPathsAndTextLists) {
  EXPECT_EQ(map_key_script_text("_a1"), "_a1");
  EXPECT_EQ(map_key_script_text("a-b"), "\"a-b\"");
  EXPECT_EQ(property_key_script_text("name"), "\"name\"");
  const auto path = parse_json_path("$.a['b c'][0]");
  // Stops the test here on a parse failure, because the next line dereferences the optional.
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(json_path_script_text(*path), "jpath(\"$.a['b c'][0]\")");

  const std::vector<std::string> two = {"a", "b"};
  EXPECT_EQ(render_values_brief(two), "[\"a\", \"b\"]");
  EXPECT_EQ(render_str_list(two, two.size()), "\"a\", \"b\"");
  // A second element type, showing that the list templates need only something a string view can
  // be built from.
  std::vector<ShortString> many;
  for (int i = 0; i < 17; ++i) many.emplace_back(std::to_string(i));
  std::string first16;
  for (int i = 0; i < 16; ++i) first16 += (i ? ", \"" : "\"") + std::to_string(i) + "\"";
  EXPECT_EQ(render_values_brief(many), "[" + first16 + ", \u2026 (17 items)]");
  // The suffix reports the total passed in, 40, and not the 17 texts actually supplied.
  EXPECT_EQ(render_str_list(many, 40), first16 + ", \u2026 (40 items)");
  EXPECT_EQ(render_value_list(*Numbers(17).as_list()), Joined(1, 16) + ", \u2026 (17 items)");
  EXPECT_EQ(render_value_list(*Numbers(2).as_list()), "1, 2");
}

TEST(ScriptFormTest, PredicateOperands) {
  EXPECT_EQ(operand_script_text(PredicateOperand::string("a\"b")), "\"a\\\"b\"");
  EXPECT_EQ(operand_script_text(PredicateOperand::string(std::string(70, 's'))),
            "\"" + std::string(64, 's') + "\u2026\" (70 chars)");
  EXPECT_EQ(operand_script_text(PredicateOperand::integer(-3)), "-3");
  EXPECT_EQ(operand_script_text(PredicateOperand::float64(2.0)), "2.0");
  EXPECT_EQ(operand_script_text(PredicateOperand::boolean(false)), "false");
  // Bit 124 is the lowest bit of the topmost of 32 hex digits, so the text must start with 1; this
  // pins the digit order.
  EXPECT_EQ(operand_script_text(PredicateOperand::uuid(Uuid128{1} << 124)),
            "UUID.from_string(\"10000000-0000-0000-0000-000000000000\")");
  EXPECT_EQ(operand_script_text(PredicateOperand::null()), "()");
}

TEST(ScriptFormTest, BrokenUtf8NeverHidesAQuote) {
  // Each ill-formed subpart is written as U+FFFD; the quote after a broken
  // lead byte stays escaped, in strings, map keys and operands alike.
  const std::string forged = "a\xC3\", forged: \"x";
  // 0xC3 announces a two-byte character, but a quote cannot continue it. Only the lead byte is
  // replaced, and the quote is then read and escaped on its own.
  const std::string quoted = "\"a\xEF\xBF\xBD\\\", forged: \\\"x\"";
  EXPECT_EQ(quote_script_string(forged), quoted);
  EXPECT_EQ(map_key_script_text(forged), quoted);
  EXPECT_EQ(operand_script_text(PredicateOperand::string(forged)), quoted);
  // The first two bytes of a three-byte character become one U+FFFD together, and the backslash
  // after them is still doubled.
  EXPECT_EQ(quote_script_string("\xE6\x9C\\"), "\"\xEF\xBF\xBD\\\\\"");
}

TEST(ScriptFormTest, CompressedStringsShowTheirText) {
  const std::string text(300, 'z');
  auto rec = compress_text(CompressionSettings{1, nullptr}, text);
  ASSERT_TRUE(rec.has_value());
  // The limit and the count apply to the decoded text: 300 is its length in characters, not the
  // compressed size.
  EXPECT_EQ(value_script_text(Value::compressed(std::move(*rec))),
            "\"" + std::string(64, 'z') + "\u2026\" (300 chars)");
}

}  // namespace
}  // namespace knotwarden::value
