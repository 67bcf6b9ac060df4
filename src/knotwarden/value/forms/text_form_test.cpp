#include "knotwarden/value/forms/text_form.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::value {
namespace {

using namespace test_values;

TEST(TextFormTest, Values) {
  ValueMap int_key;
  int_key.insert(I(2), Value::boolean(true));
  ValueMap string_key;
  string_key.insert(S("a\"b"), I(1));
  const std::pair<Value, std::string> cases[] = {
      {Value(), "null"},
      {S(""), "\"\""},
      {Value::boolean(true), "true"},
      {I(-12), "-12"},
      {I(1), "1"},
      {F(1.0), "1"},
      {F(0.5), "0.5"},
      {F(0.1 + 0.2), "0.30000000000000004"},
      {F(-0.0), "-0"},
      {F(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {F(std::numeric_limits<double>::infinity()), "inf"},
      {F(-std::numeric_limits<double>::infinity()), "-inf"},
      {F(1e21), "1" + std::string(21, '0')},
      {F(1e-7), "0.0000001"},
      {S("quote \" and\nline"), "\"quote \" and\nline\""},
      {Value::uuid(0), "00000000-0000-0000-0000-000000000000"},
      {Value::list({}), "[]"},
      {Value::object(PropertyMap()), "{}"},
      {Value::map(ValueMap()), "{}"},
      {Value::list({Value::list({I(1), I(2)}), Value::object(PropertyMap())}), "[[1, 2], {}]"},
      {Value::vertex(Props({{"name", S("m")}, {"id", I(1)}})), "v[1]"},
      {Value::vertex(Props({{"name", S("m")}})), "v[null]"},
      {Value::edge(Props({{"id", I(7)}, {"_from", I(1)}, {"label", Value()}, {"_to", I(2)}})),
       "e[7][1-null->2]"},
      {Value::edge(Props({{"id", S("e1")}})), "e[\"e1\"][null-null->null]"},
      {Value::map(std::move(int_key)), "{2: true}"},
      {Value::map(std::move(string_key)), "{\"a\"b\": 1}"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(value_text(v), text);
}

TEST(TextFormTest, MemberNamesAreEscapedButStringValuesAreNot) {
  EXPECT_EQ(value_text(Value::object(Props({{"a\"b", S("c\"d")}}))), "{\"a\\\"b\": \"c\"d\"}");
  EXPECT_EQ(value_text(Value::object(Props({{std::string_view("n\\\n\r\t\0x", 7), I(1)}}))),
            "{\"n\\\\\\n\\r\\t\\0x\": 1}");
  // Control characters, unprintable spaces and combining marks are escaped;
  // letters outside ASCII and the single quote are not.
  EXPECT_EQ(value_text(Value::object(Props({{"\x01\xc2\xa0\xcc\x81\xc3\xa9'", I(1)}}))),
            "{\"\\u{1}\\u{a0}\\u{301}\xc3\xa9'\": 1}");
  // A broken lead byte reads as U+FFFD and cannot hide the quote after it.
  EXPECT_EQ(value_text(Value::object(Props({{"a\xC3\", forged: \"x", I(1)}}))),
            "{\"a\xEF\xBF\xBD\\\", forged: \\\"x\": 1}");
}

// Every mark is escaped, of whatever script, spacing or not; so is every
// character that is not printable. Letters, digits, symbols and the plain
// space are written as they are.
TEST(TextFormTest, MemberNameEscapesEveryMarkAndUnprintable) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"\u0a3c", "\\u{a3c}"},      // Gurmukhi nukta (Mn)
      {"\u0903", "\\u{903}"},      // Devanagari visarga (Mc)
      {"\u20dd", "\\u{20dd}"},     // enclosing circle (Me)
      {"\U0001e8d0", "\\u{1e8d0}"},  // Mende Kikakui combining number (Mn)
      {"\u0bcd", "\\u{bcd}"},      // Tamil virama (Mn)
      {"\u200b", "\\u{200b}"},     // zero width space (Cf)
      {"\u2029", "\\u{2029}"},     // paragraph separator (Zp)
      {"\ue000", "\\u{e000}"},     // private use (Co)
      {"\u0378", "\\u{378}"},      // unassigned (Cn)
      {"a b", "a b"},
      {"\u0a15", "\u0a15"},         // Gurmukhi letter ka
      {"\u00e9\u20ac\U0001f600", "\u00e9\u20ac\U0001f600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_text(Value::object(Props({{c.name, I(1)}}))),
              std::string("{\"") + c.text + "\": 1}")
        << c.text;
  }
}

TEST(TextFormTest, CompressedStringsShowTheirText) {
  auto rec = compress_text(CompressionSettings{1, nullptr}, std::string(300, 'q'));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(value_text(Value::compressed(std::move(*rec))), "\"" + std::string(300, 'q') + "\"");
  // Damaged bytes: the empty text, and the write still succeeds.
  CompressedText damaged(std::vector<std::uint8_t>{0xFF, 0xFF}, nullptr, 10);
  EXPECT_EQ(value_text(Value::compressed(std::move(damaged))), "\"\"");
}

}  // namespace
}  // namespace knotwarden::value
