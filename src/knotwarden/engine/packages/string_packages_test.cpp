#include <gtest/gtest.h>

#include <string>

#include "knotwarden/engine/eval/testing/run_text.hpp"
#include "knotwarden/engine/packages/testing/text_packages_engine.hpp"

namespace knotwarden::engine {
namespace {

using testing::Case;
using testing::check_table;
using testing::text_packages_engine;

TEST(StringPackagesTest, TextFormsOfValues) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"to_string(())", "value: \"\""},
      {"to_debug(())", "value: \"()\""},
      {"to_debug('x')", "value: \"x\""},
      {"to_string(['a', \"b\"])", R"(value: "[a, \"b\"]")"},
      {R"(to_debug("a\"b"))", R"(value: "\"a\\\"b\"")"},
      {"to_debug(\"a\\nb'\")", R"(value: "\"a\\nb'\"")"},
      {"to_debug(\"\\u0007\\u0301\")", R"(value: "\"\\u{7}\\u{301}\"")"},
      {"to_string(1.0)", "value: \"1.0\""},
      {"to_string(-0.0)", "value: \"0.0\""},
      {"to_debug(-0.0)", "value: \"-0.0\""},
      {"to_string(1e-13)", "value: \"0.0000000000001\""},
      {"to_string(9e-14)", "value: \"9e-14\""},
      {"to_string(9999999827968.0)", "value: \"9999999827968.0\""},
      {"to_string(1e13)", "value: \"1e13\""},
      {"to_debug(1e15)", "value: \"1000000000000000.0\""},
      {"to_debug(1e16)", "value: \"1e16\""},
      {"to_debug(0.00001)", "value: \"1e-5\""},
      {"to_debug(0.0001)", "value: \"0.0001\""},
      {"to_string([])", "value: \"[]\""},
      {"to_string(#{})", "value: \"#{}\""},
      {"to_string(#{b: 1, a: \"x\"})", R"(value: "#{\"a\": \"x\", \"b\": 1}")"},
      {"to_string([[1]])", "value: \"[[1]]\""},
      {"fn foo() {} to_string(Fn(\"foo\"))", "value: \"Fn(foo)\""},
      {"fn foo() {} to_debug(Fn(\"foo\"))", "value: \"Fn(foo)\""},
      {"to_string(42)", "value: \"42\""},
      {"let x = ['a', \"b\", 1.0]; `${x} ${'c'} ${()}!`", R"(value: "[a, \"b\", 1.0] c !")"},
      {"to_hex(255)", "value: \"ff\""},
      {"to_hex(0) + to_octal(0) + to_binary(0)", "value: \"000\""},
      {"to_hex(-1)", "value: \"ffffffffffffffff\""},
      {"to_octal(-1)", "value: \"1777777777777777777777\""},
      {"to_binary(-1).len()", "value: 64"},
      {"to_hex(-9223372036854775807 - 1)", "value: \"8000000000000000\""},
      {"to_int('A')", "value: 65"},
      {"to_int('\\u20AC')", "value: 8364"},
      {"to_int('\\U0010FFFF')", "value: 1114111"},
      {"let n = 0; for c in \"\" { n += 1 } n", "value: 0"},
      {"let s = \"\"; for c in \"añb\" { s += type_of(c) } s", "value: \"charcharchar\""},
  });
}


TEST(StringPackagesTest, JoiningAndMeasures) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"\"abc\" + 12", "value: \"abc12\""},
      {"12 + \"abc\"", "value: \"12abc\""},
      {"\"ab\" + 'c'", "value: \"abc\""},
      {"'c' + \"ab\"", "value: \"cab\""},
      {"let s = \"x\" + '\\U0001F600'; [s.len(), s.bytes()]", "value: [2, 5]"},
      {"\"abc\" + ()", "value: \"abc\""},
      {"let s = \"abc\"; s += (); s", "value: \"abc\""},
      {"let a = \"abc\"; let b = a; b += \"d\"; [a, b]", "value: [\"abc\", \"abcd\"]"},
      {"let a = \"\"; a += \"xy\"; a", "value: \"xy\""},
      {"let b = blob(); b.push(0x68); b.push(0x69); \"a\" + b", "value: \"ahi\""},
      {"let b = blob(); b.push(0x61); b.push(0xFF); b.push(0x62); \"\" + b == \"a\\uFFFDb\"", "value: true"},
      {"let b = blob(); b.push(0x61); b.push(0xE6); b.push(0x9C); let s = \"\" + b; [s.len(), s.bytes()]",
       "value: [2, 4]"},
      {"let s = \"abc\"; s += blob(); s", "value: \"abc\""},
      {"blob() + \"\"", "value: \"\""},
      {"let s = \"a\"; s.append('x'); s.append(1); s", "value: \"ax1\""},
      {"\"\".len() + \"\".bytes()", "value: 0"},
      {"\"\".is_empty", "value: true"},
      {"\"\".to_blob().len()", "value: 0"},
      {"let s = \"日本語の文章をここに書きますかなカ\"; [s.len, s.bytes, s.to_blob().len()]", "value: [17, 51, 51]"},
      {"let s = \"e\\u0301\"; [len(s), s.len(), s.len, s.bytes]", "value: [2, 2, 2, 3]"},
      {"let s = \"héllo\"; \"\" + s.to_blob() == s", "value: true"},
  });
}

TEST(StringPackagesTest, JoiningRespectsTheStringLimit) {
  Engine engine = text_packages_engine(10);
  check_table(engine, {
      {"let s = \"12345678\"; s += \"ab\"; s.len()", "value: 10"},
      {"let s = \"12345678\"; s += \"abc\"", "error: ErrorDataTooLarge: Length of string too large (line 1, position 23)"},
      {"let s = \"€€€\"; s.append(\"€\")", "error: ErrorDataTooLarge: Length of string too large (line 1, position 18)"},
  });
}

TEST(StringPackagesTest, SearchAndCharacterAccess) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"\"héllo\".index_of('l')", "value: 2"},
      {"\"héllo\".get(1)", "value: 'é'"},
      {"\"banana\".index_of('a', -2)", "value: 5"},
      {"\"banana\".index_of('a', -99)", "value: 1"},
      {"[\"banana\".index_of('a', 6), \"banana\".index_of('a', 99)]", "value: [-1, -1]"},
      {"\"banana\".index_of('a', -9223372036854775807 - 1)", "value: 1"},
      {"[\"\".index_of('a'), \"\".index_of(\"\"), \"\".index_of(\"\", 3)]", "value: [-1, -1, -1]"},
      {"let s = \"abc\"; [s.index_of(\"\"), s.index_of(\"\", 2), s.index_of(\"\", -1), s.index_of(\"\", 3)]",
       "value: [0, 2, 2, -1]"},
      {"[\"abc\".contains(\"\"), \"\".contains(\"\"), \"abc\".starts_with(\"\"), \"\".ends_with(\"\")]",
       "value: [true, true, true, true]"},
      {"[\"\".starts_with('a'), \"\".ends_with('a'), \"abc\".ends_with('c'), \"abc\".contains('b')]",
       "value: [false, false, true, true]"},
      {"let s = \"abc\"; [s.get(3), s.get(-4), \"\".get(0), s.get(-3), s.get(-1)]", "value: [(), (), (), 'a', 'c']"},
      {"let s = \"héllo\"; s.set(1, 'e'); [s, s.bytes]", "value: [\"hello\", 5]"},
      {"let s = \"hello\"; s.set(5, 'x'); s.set(-6, 'x'); s", "value: \"hello\""},
      {"let s = \"hello\"; s.set(-1, 'x'); s", "value: \"hellx\""},
      {"let a = \"hello\"; let b = a; b.set(0, 'j'); [a, b]", "value: [\"hello\", \"jello\"]"},
      {"[max(\"a\", \"ab\"), min(\"b\", \"ab\"), max(\"Z\", \"a\")]", "value: [\"ab\", \"ab\", \"a\"]"},
      {"[max('a', 'B'), min('a', 'B')]", "value: ['a', 'B']"},
      {"[\"\".to_chars(), \"añ\".to_chars()]", "value: [[], ['a', 'ñ']]"},
  });
}

TEST(StringPackagesTest, EditsAndCaseConversion) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"let s = \"aaaa\"; s.remove(\"aa\"); s", "value: \"\""},
      {"let s = \"aaa\"; s.remove(\"aa\"); s", "value: \"a\""},
      {"let s = \"aaa\"; s.remove(\"\"); s", "value: \"aaa\""},
      {"let s = \"hello, world\"; s.remove('l'); s", "value: \"heo, word\""},
      {"let s = \"héllo\"; s.truncate(2); [s, s.bytes]", "value: [\"hé\", 3]"},
      {"let s = \"héllo\"; s.truncate(-1); s", "value: \"\""},
      {"let s = \"héllo\"; s.truncate(99); s", "value: \"héllo\""},
      {"let s = \"\\t\\u00A0a b\\u3000\"; s.trim(); s", "value: \"a b\""},
      {"let s = \"\\u200Ba\\u200B\"; s.trim(); s.len()", "value: 3"},
      {"let s = \"\"; s.pop()", "value: ()"},
      {"let s = \"ab\"; [s.pop(), s]", "value: ['b', \"a\"]"},
      {"let s = \"hello\"; [s.pop(2), s]", "value: [\"lo\", \"hel\"]"},
      {"let s = \"hello\"; [s.pop(0), s.pop(-3), s]", "value: [\"\", \"\", \"hello\"]"},
      {"let s = \"hello\"; [s.pop(9), s]", "value: [\"hello\", \"\"]"},
      {"let a = \"hello\"; let b = a; b.pop(); b.truncate(2); b.make_upper(); [a, b]", "value: [\"hello\", \"HE\"]"},
      {"let a = \"hello\"; let b = a; b.clear(); [a, b]", "value: [\"hello\", \"\"]"},
      {"\"straße\".to_upper()", "value: \"STRASSE\""},
      {"to_upper('ß')", "value: 'ß'"},
      {"to_lower('\\u0130')", "value: 'İ'"},
      {"\"\\u0130\".to_lower().len()", "value: 2"},
      {"\"ΟΔΟΣ\".to_lower()", "value: \"οδος\""},
      {"\"Σ\".to_lower()", "value: \"σ\""},
      {"to_lower('Σ')", "value: 'σ'"},
      {"\"A1\".to_lower()", "value: \"a1\""},
      {"let c = 'a'; c.make_upper(); let d = 'ß'; d.make_upper(); [c, d]", "value: ['A', 'ß']"},
      {"const S = \"abc\"; S.clear()",
       "error: ErrorNonPureMethodCallOnConstant: Non-pure method 'clear' cannot be called on constant (line 1, position 20)"},
  });
}

TEST(StringPackagesTest, SubstringsCroppingAndPadding) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"let s = \"abcdef\"; [s.sub_string(1, 3), s.sub_string(-2, 5), s.sub_string(-10, 2), s.sub_string(6, 1)]",
       "value: [\"bcd\", \"ef\", \"ab\", \"\"]"},
      {"let s = \"abcdef\"; [s.sub_string(1, 0), s.sub_string(1, -1), s.sub_string(-9223372036854775807 - 1, 2)]",
       "value: [\"\", \"\", \"ab\"]"},
      {"let s = \"abcdef\"; [s.sub_string(4), s.sub_string(-1), s.sub_string(-99), s.sub_string(6)]",
       "value: [\"ef\", \"f\", \"abcdef\", \"\"]"},
      {"let s = \"abcdef\"; [s.sub_string(1..3), s.sub_string(1..=3), s.sub_string(3..1), s.sub_string(3..=1)]",
       "value: [\"bc\", \"bcd\", \"\", \"d\"]"},
      {"let s = \"abcdef\"; [s.sub_string(-3..-1), s.sub_string(-2..=2), s.sub_string(2..=9223372036854775807)]",
       "value: [\"\", \"abc\", \"cdef\"]"},
      {"let s = \"abcdef\"; s.crop(2); let t = \"abcdef\"; t.crop(-2); let u = \"abcdef\"; u.crop(10); [s, t, u]",
       "value: [\"cdef\", \"ef\", \"\"]"},
      {"let s = \"abcdef\"; s.crop(-10); let t = \"abcdef\"; t.crop(1, 0); let u = \"\"; u.crop(0, 3); [s, t, u]",
       "value: [\"abcdef\", \"\", \"\"]"},
      {"\"äöü€x\".sub_string(1, 2)", "value: \"öü\""},
      {"let a = \"abcdef\"; let b = a; b.crop(1..3); [a, b]", "value: [\"abcdef\", \"bc\"]"},
      {"let s = \"abc\"; s.pad(6, '-'); s", "value: \"abc---\""},
      {"let s = \"abc\"; s.pad(2, '-'); s.pad(0, '-'); s.pad(-5, '-'); s", "value: \"abc\""},
      {"let s = \"abc\"; s.pad(8, \"xy\"); s", "value: \"abcxyxyx\""},
      {"let s = \"abc\"; s.pad(7, \"xy\"); s", "value: \"abcxyxy\""},
      {"let s = \"ab\"; s.pad(4, \"äö\"); s", "value: \"abäö\""},
      {"let s = \"ab\"; s.pad(4, \"\"); s", "value: \"ab\""},
      {"let s = \"ab\"; s.pad(9223372036854775807, 'x')", "error: ErrorDataTooLarge: Length of string too large (line 1, position 17)"},
      {"\"abcdef\".sub_string(2)", "value: \"cdef\""},
  });
  Engine hostile = text_packages_engine(1 << 20, 1000);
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
  check_table(limited, {
      {"let s = \"abc\"; s.pad(11, 'x')", "error: ErrorDataTooLarge: Length of string too large (line 1, position 18)"},
      {"let s = \"abc\"; s.pad(10, 'é')", "error: ErrorDataTooLarge: Length of string too large (line 1, position 18)"},
  });
}

TEST(StringPackagesTest, ReplacingAndSplitting) {
  Engine engine = text_packages_engine();
  check_table(engine, {
      {"let s = \"a-b-c\"; s.replace(\"-\", \"+\"); s", "value: \"a+b+c\""},
      {"let s = \"a-b-c\"; s.replace(\"-b-\", '*'); s", "value: \"a*c\""},
      {"let s = \"a-b-c\"; s.replace('b', \"XY\"); s", "value: \"a-XY-c\""},
      {"let s = \"a-b-c\"; s.replace('-', '='); s", "value: \"a=b=c\""},
      {"let s = \"aaaa\"; s.replace(\"aa\", \"b\"); let t = \"aaa\"; t.replace(\"aa\", \"b\"); [s, t]",
       "value: [\"bb\", \"ba\"]"},
      {"let s = \"abc\"; s.replace(\"\", \".\"); let t = \"\"; t.replace(\"\", \".\"); [s, t]",
       "value: [\".a.b.c.\", \"\"]"},
      {"\" a  b\\tc\\n\".split()", "value: [\"a\", \"b\", \"c\"]"},
      {"[\"   \".split(), \"\".split(), \"a\\u00A0b\\u3000c\".split()]", "value: [[], [\"\"], [\"a\", \"b\", \"c\"]]"},
      {"[\"a--b\".split(\"-\"), \"-a-\".split('-'), \"abc\".split(\"-\"), \"\".split('-')]",
       "value: [[\"a\", \"\", \"b\"], [\"\", \"a\", \"\"], [\"abc\"], [\"\"]]"},
      {"[\"abc\".split(\"\"), \"abc\".split(\"abc\")]", "value: [[\"\", \"a\", \"b\", \"c\", \"\"], [\"\", \"\"]]"},
      {"let s = \"a-b-c\"; [s.split(\"-\", 2), s.split('-', 3), s.split(\"-\", 10), s.split('-', 1), s.split(\"-\", -3)]",
       "value: [[\"a\", \"b-c\"], [\"a\", \"b\", \"c\"], [\"a\", \"b\", \"c\"], [\"a-b-c\"], [\"a-b-c\"]]"},
      {"[\"a-b--c\".split_rev(\"-\"), \"a-b-c\".split_rev('-', 2), \"a-b-c\".split_rev(\"-\", 1)]",
       "value: [[\"c\", \"\", \"b\", \"a\"], [\"c\", \"a-b\"], [\"a-b-c\"]]"},
      {"[\"abc\".split_rev(\"\"), \"abc\".split_rev(\"\", 2)]", "value: [[\"\", \"c\", \"b\", \"a\", \"\"], [\"\", \"abc\"]]"},
      {"let s = \"abcdef\"; [s.split(2), s.split(-2), s.split(0), s.split(6), s.split(99)]",
       "value: [[\"ab\", \"cdef\"], [\"abcd\", \"ef\"], [\"abcdef\", \"\"], [\"abcdef\", \"\"], [\"abcdef\", \"\"]]"},
      {"let s = \"abcdef\"; [s.split(-6), s.split(-7), s.split(-9223372036854775807 - 1), \"\".split(3)]",
       "value: [[\"\", \"abcdef\"], [\"\", \"abcdef\"], [\"\", \"abcdef\"], [\"\", \"\"]]"},
      {"\"äb\".split(1)", "value: [\"ä\", \"b\"]"},
      {"const S = \"a-b\"; S.split(\"-\")", "value: [\"a\", \"b\"]"},
      {"const S = \"a-b\"; S.replace(\"-\", \"+\")",
       "error: ErrorNonPureMethodCallOnConstant: Non-pure method 'replace' cannot be called on constant (line 1, position 20)"},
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
  EXPECT_EQ(testing::run_text(engine,
                              "let a = #{}; let b = #{}; for i in 0..300 { a = #{x: a}; b = #{x: b}; } a == b"),
            "error: ErrorStackOverflow: Stack overflow (line 1, position 75)");
}

}  // namespace
}  // namespace knotwarden::engine
