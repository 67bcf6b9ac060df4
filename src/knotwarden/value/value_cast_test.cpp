/*
 * Checks the strict and lenient conversions through one table of conversion, input and expected
 * text, then the cutting of message text in a test of its own. cast_outcome turns both results and
 * errors into strings, so a single comparison covers success and failure alike.
 */
#include "knotwarden/value/value_cast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::value {
namespace {

using Conversion = std::function<Result<Value>(const Value&)>;

// The kind is captured by value, so the returned function stays valid after this call ends.
Conversion cast_to(PropertyTypeKind kind) {
  return [kind](const Value& v) { return cast_value(v, PropertyType::scalar(kind)); };
}

// The result's script text, or "error: " and the message.
std::string cast_outcome(const Conversion& f, const Value& v) {
  Result<Value> r = f(v);
  // A failed result holds no value, so this return has to come before the dereference below.
  if (!r.has_value()) return "error: " + r.error()->message();
  // The suffix separates floats from integers, so a row fails if a conversion gives the right
  // number in the wrong kind. Strings need no mark, because their script text carries quotes.
  return value_script_text(*r) + (r->is_number() && r->as_number()->is_float() ? " (float)" : "");
}

// The view ends at the first zero byte, so a text with an embedded zero cannot be built this way.
Value text(const char* s) { return Value::string(ShortString(std::string_view(s))); }

TEST(ValueCastTest, ConversionsFollowTheirTables) {
  // The table rows hold pointers to these named conversions, so they must outlive the loop at the
  // end of the test.
  const Conversion to_bool = cast_to(PropertyTypeKind::Boolean);
  const Conversion to_int = cast_to(PropertyTypeKind::Int64);
  const Conversion to_float = cast_to(PropertyTypeKind::Float64);
  const Conversion to_string = cast_to(PropertyTypeKind::String);
  const Conversion to_uuid = cast_to(PropertyTypeKind::Uuid);
  const Conversion to_null = cast_to(PropertyTypeKind::Null);
  const Conversion to_object = cast_to(PropertyTypeKind::Object);
  // Wrapping the lenient functions in the same Conversion type lets them share the table with the
  // strict casts.
  const Conversion number = as_number_value;
  const Conversion long_ = as_long_value;
  const Conversion boolean = as_bool_value;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string uuid = "550e8400-e29b-41d4-a716-446655440000";
  struct Case {
    const Conversion* f;
    Value in;
    std::string out;
  };
  // Many rows pair with another that differs in one respect. "True" fails the strict boolean cast
  // but passes the lenient one, 3.5 fails the strict int64 cast but gives 3 through as_long_value,
  // and 2^63 fails where -2^63 passes. The expected messages are compared in full, so a change of
  // wording in the error code breaks these rows. One string row makes its uuid by casting text,
  // and so covers the way from text to uuid and back.
  const Case cases[] = {
      // Null converts to null for every target.
      {&to_null, Value::null(), "()"},
      {&to_object, Value::null(), "()"},
      {&to_int, Value::null(), "()"},
      {&to_null, Value::integer(1), "error: Cast exception: expected type [null], got type 'int64'"},
      // Booleans: exact texts, 0 and 1 only.
      {&to_bool, text("true"), "true"},
      {&to_bool, text("True"), "error: Cast exception: expected type [boolean], got type 'string'"},
      {&to_bool, Value::float64(1.0), "true"},
      {&to_bool, Value::float64(-0.0), "false"},
      {&to_bool, Value::integer(2), "error: Cast exception: expected type [boolean], got type 'int64'"},
      {&to_bool, Value::float64(nan), "error: Cast exception: expected type [boolean], got type 'float64'"},
      {&boolean, text("True"), "true"},
      {&boolean, text("FALSE"), "false"},
      {&boolean, text(" true"), "error: Cast exception: expected type [boolean], got type 'string'"},
      {&boolean, Value::integer(2), "true"},
      {&boolean, Value::integer(-1), "true"},
      {&boolean, Value::float64(inf), "true"},
      {&boolean, Value::float64(nan), "false"},
      {&boolean, Value::float64(-0.0), "false"},
      // Integers: integral floats in range, signed digit texts.
      {&to_int, Value::float64(3.0), "3"},
      {&to_int, Value::float64(3.5), "error: Cast exception: expected type [int64], got type 'float64'"},
      {&to_int, Value::float64(9223372036854775808.0),
       "error: Cast exception: expected type [int64], got type 'float64'"},
      {&to_int, Value::float64(-9223372036854775808.0), "-9223372036854775808"},
      {&to_int, text("+42"), "42"},
      {&to_int, text("0042"), "42"},
      {&to_int, text("-9223372036854775808"), "-9223372036854775808"},
      {&to_int, text("9223372036854775808"), "error: Cast exception: expected type [int64], got type 'string'"},
      {&to_int, text(""), "error: Cast exception: expected type [int64], got type 'string'"},
      {&to_int, text("-"), "error: Cast exception: expected type [int64], got type 'string'"},
      {&to_int, text("1 2"), "error: Cast exception: expected type [int64], got type 'string'"},
      {&to_int, text("1_2"), "error: Cast exception: expected type [int64], got type 'string'"},
      {&to_int, Value::boolean(true), "1"},
      {&long_, Value::float64(3.5), "3"},
      {&long_, Value::float64(-3.5), "-3"},
      {&long_, text("3.5"), "error: Cast exception: expected type [int64], got type 'string'"},
      {&long_, Value::float64(inf), "error: Cast exception: expected type [int64], got type 'float64'"},
      // Floats.
      {&to_float, text("1e400"), "inf (float)"},
      {&to_float, text("-0"), "0.0 (float)"},
      {&to_float, text("-Infinity"), "-inf (float)"},
      {&to_float, text("."), "error: Cast exception: expected type [float64], got type 'string'"},
      {&to_float, text("1.5e3"), "1500.0 (float)"},
      {&to_float, text("0x10"), "error: Cast exception: expected type [float64], got type 'string'"},
      {&to_float, text("nan(1)"), "error: Cast exception: expected type [float64], got type 'string'"},
      {&to_float, Value::integer(2), "2.0 (float)"},
      {&number, text("7"), "7"},
      {&number, text("7.0"), "7.0 (float)"},
      {&number, text("99999999999999999999"), "1e20 (float)"},
      {&number, text("-"), "error: Cast exception: expected type [float64], got type 'string'"},
      {&number, Value::boolean(true), "1"},
      {&number, Value::uuid(0), "error: Cast exception: expected type [number], got type 'uuid'"},
      // Strings: positional float digits, never an exponent.
      {&to_string, Value::float64(0.1), "\"0.1\""},
      {&to_string, Value::float64(100.0), "\"100\""},
      {&to_string, Value::float64(1e-7), "\"0.0000001\""},
      {&to_string, Value::float64(-0.0), "\"-0\""},
      {&to_string, Value::integer(-5), "\"-5\""},
      {&to_string, Value::list({Value::integer(1)}),
       "error: Cast exception: expected type [string], got type 'array<int64>'"},
      {&to_object, Value::integer(1), "error: Unsupported cast target 'object'"},
      // UUIDs: the canonical lower-case text only.
      {&to_string, *cast_value(text(uuid.c_str()), PropertyType::scalar(PropertyTypeKind::Uuid)),
       "\"" + uuid + "\""},
      {&to_uuid, text("550E8400-e29b-41d4-a716-446655440000"),
       "error: Cast exception: expected type [uuid], got type 'string'"},
      {&to_uuid, text("550e8400e29b41d4a716446655440000"),
       "error: Cast exception: expected type [uuid], got type 'string'"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row; the
  // streamed input text shows which row it was.
  for (const Case& c : cases) {
    EXPECT_EQ(cast_outcome(*c.f, c.in), c.out) << value_script_text(c.in);
  }
}

TEST(ValueCastTest, MessageTextIsCutAfterNinetySixCharacters) {
  // Characters, not bytes: a list of "é" (two bytes each) passes 96
  // characters well after 96 bytes.
  ValueList items;
  // Forty two-byte characters make 80 bytes a word, and four words make 320 bytes and 160
  // characters before any punctuation. The text is thus past 96 by either count, and a cut by
  // bytes would keep too few characters.
  std::string word;
  for (int i = 0; i < 40; ++i) word += "\xc3\xa9";
  for (int i = 0; i < 4; ++i) items.push_back(text(word.c_str()));
  // Taken before the items are moved into the second list below, since this is the uncut text that
  // the result is compared with.
  const std::string full = value_script_text(Value::list(items));
  // Ninety-six characters of at most two bytes take no more than 192 bytes, so a text above 200
  // bytes is sure to be cut. The assertion stops the test if that premise fails.
  ASSERT_GT(full.size(), 200u);
  const std::string cut = value_message_text(Value::list(std::move(items)));
  EXPECT_TRUE(cut.ends_with("\u2026")) << cut;
  // The ellipsis U+2026 takes three bytes in UTF-8, and removing them leaves only what was kept of
  // the original.
  const std::string kept = cut.substr(0, cut.size() - 3);
  EXPECT_TRUE(full.starts_with(kept));
  std::size_t chars = 0;
  // UTF-8 continuation bytes have 10 as their top two bits, so counting all other bytes counts
  // characters. For "é", 0xC3 counts and 0xA9 does not. This is a different method from the
  // lead-byte steps in value_message_text, so the two check each other.
  for (unsigned char c : kept) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(chars, 96u);
  // A text below the limit comes back unchanged, with no ellipsis.
  EXPECT_EQ(value_message_text(Value::integer(7)), "7");
}

}  // namespace
}  // namespace knotwarden::value
