/*
 * Runs short scripts through a text engine and compares the printed outcome, either "value: ..."
 * or "error: ..." with its line and position, against an exact string. Size limits are passed when
 * an engine is built, so a test that needs different limits builds another engine. Error positions
 * point at the operator or method that failed, so editing a script's text shifts the expected
 * numbers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/packages/testing/text_packages_engine.hpp"

namespace knotwarden::engine {
namespace {

using testing::check_table;
using testing::text_packages_engine;

TEST(StringPackagesTest, JoiningRespectsTheStringLimit) {
  Engine engine = text_packages_engine(10);
  // The limit of 10 is inclusive and counts UTF-8 bytes: three "€" take 9 bytes, so a fourth makes
  // 12 and fails at only four characters. In the 0..20 loop the digits 0 to 9 fill the string
  // exactly and appending 10 fails. The closure appends the current length, giving "0", "01" and
  // so on, until length 10 adds two digits.
  check_table(engine, {
      {"let s = \"12345678\"; s += \"ab\"; s.len()", "value: 10"},
      {"let s = \"12345678\"; s += \"abc\"", "error: ErrorDataTooLarge: Length of string too large (line 1, position 23)"},
      {"let s = \"€€€\"; s.append(\"€\")", "error: ErrorDataTooLarge: Length of string too large (line 1, position 18)"},
      // Numbers are measured by their text, in a loop as on their own.
      {"let s = \"12345678\"; s += 12; s.len()", "value: 10"},
      {"let s = \"12345678\"; s += 123", "error: ErrorDataTooLarge: Length of string too large (line 1, position 23)"},
      {"let s = \"1234567\"; s.append(1.5); s.append(true)",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 37)"},
      {"let s = \"\"; for i in 0..20 { s += i; } s",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 32)"},
      {"let s = \"\"; let f = || { s.append(s.len()); }; loop { f.call(); }",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 57)"},
  });
}

TEST(StringPackagesTest, PaddingSplittingAndReplacingAtTheLimits) {
  Engine hostile = text_packages_engine(1 << 20, 1000);
  // The string limit is 1048576 and the array limit 1000, so a 2000-character string is legal but
  // its expansions are not. Replacing 2000 "x" with 2000 characters each would need 4000000, and
  // 2002 characters of "a " hold 1001 words. The last row passes because a split capped at 3
  // pieces stays far below the array limit.
  check_table(hostile, {
      {"let s = \"\"; s.pad(2000, 'x'); s.replace(\"\", s)",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 33)"},
      {"let s = \"\"; s.pad(2000, 'x'); s.replace('x', s)",
       "error: ErrorDataTooLarge: Length of string too large (line 1, position 33)"},
      {"let s = \"\"; s.pad(2002, \"a \"); s.split()", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 34)"},
      {"let s = \"\"; s.pad(2002, \"a \"); s.split(' ')", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 34)"},
      {"let s = \"\"; s.pad(2000, 'x'); s.to_chars()", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 33)"},
      {"let s = \"\"; s.pad(2000, 'x'); s.split(\"\")", "error: ErrorDataTooLarge: Size of array/BLOB too large (line 1, position 33)"},
      {"let s = \"\"; s.pad(2000, 'x'); s.split(\"\", 3)[1]", "value: \"x\""},
  });
  Engine limited = text_packages_engine(10);
  // Padding to 10 characters can still break the byte limit: "abc" plus seven "é" of two bytes
  // each is 17 bytes.
  check_table(limited, {
      {"let s = \"abc\"; s.pad(11, 'x')", "error: ErrorDataTooLarge: Length of string too large (line 1, position 18)"},
      {"let s = \"abc\"; s.pad(10, 'é')", "error: ErrorDataTooLarge: Length of string too large (line 1, position 18)"},
  });
}

// Values nested deeper than the call levels print through their own text
// once the nested calls are refused; nothing recurses without bound.
TEST(StringPackagesTest, DeepValuesPrintWithoutRunningOutOfStack) {
  Engine engine = text_packages_engine();
  const std::string deep_array = testing::run_text(engine, "let a = []; for i in 0..300 { a = [a]; } to_string(a).len() > 0");
  EXPECT_EQ(deep_array, "value: true");
  const std::string deep_map = testing::run_text(engine, "let m = #{}; for i in 0..300 { m = #{x: m}; } to_debug(m).len() > 0");
  EXPECT_EQ(deep_map, "value: true");
  // Comparing two separately built 300-level maps must end in a script error, unlike printing,
  // which still yields a value.
  EXPECT_EQ(testing::run_text(engine,
                              "let a = #{}; let b = #{}; for i in 0..300 { a = #{x: a}; b = #{x: b}; } a == b"),
            "error: ErrorStackOverflow: Stack overflow (line 1, position 75)");
}

// An integer whose digits spell the internal name of a registered type
// shows as that type's name, by every road that turns it into text; a type
// of another name leaves the digits alone. The answer follows the engine's
// modules as they change, and another engine's.
TEST(StringPackagesTest, DigitsThatNameATypeShowItsName) {
  const auto typed = [](const char* internal) {
    auto m = std::make_shared<Module>();
    m->set_custom_type(internal, "answer");
    return std::shared_ptr<const Module>(std::move(m));
  };
  // Covers +=, append, to_string and interpolation in one run, with 42 and -42 between neighbours
  // that must stay digits.
  const char* script = "let s = \"\"; for i in 41..44 { s += i; s.append(-i); } [s, to_string(42), `${-42}`]";
  Engine engine = text_packages_engine();
  EXPECT_EQ(testing::run_text(engine, script), "value: [\"41-4142-4243-43\", \"42\", \"-42\"]");
  engine.global_modules.push_back(typed("Answer"));
  EXPECT_EQ(testing::run_text(engine, script), "value: [\"41-4142-4243-43\", \"42\", \"-42\"]");
  Engine other = text_packages_engine();
  other.global_modules.push_back(typed("-42"));
  engine.global_modules.push_back(typed("42"));
  // The engines take turns over two rounds, so a name remembered from one would show up in the
  // other's result. The sign is part of the match: "42" leaves -42 alone, and "-42" leaves 42
  // alone.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(testing::run_text(engine, script), "value: [\"41-41answer-4243-43\", \"answer\", \"-42\"]");
    EXPECT_EQ(testing::run_text(other, script), "value: [\"41-4142answer43-43\", \"42\", \"answer\"]");
  }
}

}  // namespace
}  // namespace knotwarden::engine
