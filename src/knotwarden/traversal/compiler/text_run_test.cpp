// The text steps (trims, case, length, substring, split, replace, reverse)
// and index(), compiled from recorded calls and run through the driver on
// the modern graph and on a small graph with texts of every kind.
#include <gtest/gtest.h>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

// Runs recorded text-step traversals over graphs opened for reading and compares the script form
// of their results with literal texts. Rows of a table pair a traversal with its expected texts,
// and a loop passes each row to run_text. run_results runs the traversal with the optimizer rules
// off and then on and appends a "rules off: ..." text when the two differ, so a row also fails
// when a rule changes its outcome. text_graph() supplies stored values that the injected literals
// do not cover, such as a null property, compressed text and damaged records. ScriptForms compiles
// its traversals and reads the last step's text without running them.
std::vector<std::string> run_text(const graph::TraversalGraph& g, const Traversal& t) {
  return run_results(g, t, ResultText::kScript);
}

// The vector comes in by value and is moved on into the list. Called as list_of({}) it gives the
// empty list that the empty-list rows rely on, and nested calls give a list inside a list.
value::Value list_of(std::vector<value::Value> items) { return value::Value::list(std::move(items)); }

// One vertex "t1" whose properties hold a padded name, a null, a list, a
// number, a long compressed text and a stored "id" property.
graph::TraversalGraph text_graph() {
  graph::TraversalGraph g;
  value::PropertyMap props;
  props.insert(value::ShortString("name"), val("  Ann \t"));
  // A stored null is different from a missing key: values("nothing") still yields one traverser,
  // and the text steps hand its null on as "()".
  props.insert(value::ShortString("nothing"), value::Value::null());
  // The null sits between two texts so that the local forms can show that it keeps its place:
  // trim(local) turns this list into ["a", (), "b"].
  props.insert(value::ShortString("tags"), list_of({val(" a "), value::Value::null(), val("b")}));
  props.insert(value::ShortString("num"), val(5));
  // This key matches the name of the id token, but the vertex's own id is "t1". values("id") must
  // read "stored", while id() must read "t1", whose length is 2.
  props.insert(value::ShortString("id"), val("stored"));
  // The text has 300 letters x and one Y, 301 characters in all. The distinct last letter lets
  // substring(-2) prove that the end of the decompressed text was reached, as it must give "xY".
  props.insert(value::ShortString("long"),
               value::Value::compressed(*value::compress_text(
                   value::CompressionSettings{1, nullptr}, std::string(300, 'x') + "Y")));
  // Reading this value raises an error event and gives the empty text. It has its own key so that
  // rows reading the other properties raise no such event.
  props.insert(value::ShortString("damaged"),
               value::Value::compressed(value::testing::undecodable_record()));
  // This record does decompress, but to bytes that are not UTF-8, so it takes the second failure
  // path and raises a different message from "damaged".
  props.insert(value::ShortString("garbled"),
               value::Value::compressed(value::testing::not_utf8_record()));
  // A good text stands before the damaged one, so length(local) giving [2, 0] shows that one bad
  // element neither fails the list nor affects its neighbour.
  props.insert(value::ShortString("damaged_list"),
               list_of({val("ab"), value::Value::compressed(value::testing::undecodable_record())}));
  // EXPECT is used since gtest's ASSERT macros return without a value and would not compile in a
  // function that returns a graph. The property map is moved away here and must not be used
  // afterwards.
  EXPECT_TRUE(g.add_vertex(value::ShortString("t1"), {value::ShortString("Thing")},
                           std::move(props)).has_value());
  return g;
}

// This is what the trim, case and substring rows expect when a vertex reaches the global form. An
// injected number is told "expected type [string]" instead, and length() uses that shorter wording
// for a vertex too, so this constant does not fit the Length test.
const std::string kNotText = "error: Cast exception: expected type [computed or vertexProperty or edgeProperty], got type 'vertex'";

// Covers the global forms, which take one text and fail on a list. Case mapping may change the
// number of characters: "straße" has 6 and becomes the 7 of "STRASSE", and the single ffi ligature
// becomes three letters, so a result can't be written over its input one character at a time.
TEST(TextRunTest, TrimsAndCase) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const RunCase cases[] = {
      {"l_trim", inject({val("  a ")}).l_trim(), {"\"a \""}},
      {"r_trim", inject({val(" a  ")}).r_trim(), {"\" a\""}},
      {"trim", inject({val("  a  ")}).trim(), {"\"a\""}},
      {"trim of white space only", inject({val(" \t\n\u3000")}).trim(), {"\"\""}},
      // U+00A0, U+0085 and U+3000 are white space; U+200B and U+FEFF are not.
      {"no-break, next line, ideographic", inject({val("\u00a0\u0085\u3000x")}).l_trim(), {"\"x\""}},
      {"zero width space kept", inject({val("\u200bx ")}).trim(), {"\"\u200bx\""}},
      {"byte order mark kept", inject({val("\ufeffx")}).l_trim(), {"\"\ufeffx\""}},
      {"combining mark after white space", inject({val(" \u0301x")}).l_trim(), {"\"\u0301x\""}},
      {"inner white space kept", inject({val(" a b ")}).trim(), {"\"a b\""}},
      {"to_lower", inject({val("ABC")}).to_lower(), {"\"abc\""}},
      {"to_upper of a name", v({"1"}).values({"name"}).to_upper(), {"\"MARKO\""}},
      // Final sigma after a cased letter; a lone sigma stays medial.
      {"final sigma", inject({val("ΟΔΟΣ")}).to_lower(), {"\"οδος\""}},
      {"lone sigma", inject({val("Σ")}).to_lower(), {"\"σ\""}},
      {"sharp s grows", inject({val("straße")}).to_upper(), {"\"STRASSE\""}},
      {"dotted capital I", inject({val("İ")}).to_lower(), {"\"i\u0307\""}},
      {"ligature ffi", inject({val("\ufb03")}).to_upper(), {"\"FFI\""}},
      {"combining marks kept", inject({val("e\u0301")}).to_upper(), {"\"E\u0301\""}},
      {"null", inject({value::Value::null()}).to_upper(), {"()"}},
      {"a number", inject({val(5)}).to_lower(),
       {"error: Cast exception: expected type [string], got type 'int64'"}},
      {"a float", inject({val(1.5)}).to_lower(),
       {"error: Cast exception: expected type [string], got type 'float64'"}},
      // inject() hands a list on as an array, which is no text.
      {"an array in the global form", inject({list_of({val("A")})}).to_lower(),
       {"error: Cast exception: expected type [string], got type 'array<string>'"}},
      {"a vertex", v({"1"}).to_lower(), {kNotText}},
      {"label token", v({"1"}).label().to_upper(), {"\"PERSON\""}},
      {"id token", v({"1"}).id().l_trim(), {"\"1\""}},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const RunCase& c : cases) EXPECT_EQ(run_text(modern, c.traversal), c.results) << c.name;
}

// The local forms work through a list element by element, keep nulls in place and fail the whole
// list on an element that is no text. On a value that is a plain string they act as the global
// form does.
TEST(TextRunTest, LocalForms) {
  const graph::TraversalGraph g = text_graph();
  const value::Value abc = list_of({val("A"), value::Value::null(), val("B")});
  // The element number in an error counts from 0 and includes nulls: in ["  x", (), 3] the number
  // is reported as element 2. split(local) gives one list per element, so ["a,b", (), "c"] becomes
  // [["a", "b"], (), ["c"]]. Lists made by fold() are accepted as stored and injected ones are,
  // and an id inside one counts as text.
  const RunCase cases[] = {
      {"to_lower local", inject({abc}).to_lower(Scope::kLocal), {"[\"a\", (), \"b\"]"}},
      {"element error", inject({list_of({val("A"), val(1)})}).to_lower(Scope::kLocal),
       {"error: Cast exception: The toLower(local) step can only take string or list of strings, "
        "but element 1 of the list has type 'int64'"}},
      {"l_trim element 2", inject({list_of({val("  x"), value::Value::null(), val(3)})}).l_trim(Scope::kLocal),
       {"error: Cast exception: The lTrim(local) step can only take string or list of strings, "
        "but element 2 of the list has type 'int64'"}},
      {"empty list", inject({list_of({})}).to_lower(Scope::kLocal), {"[]"}},
      {"a plain string", inject({val("AB")}).to_lower(Scope::kLocal), {"\"ab\""}},
      {"a stored list", v().values({"tags"}).trim(Scope::kLocal), {"[\"a\", (), \"b\"]"}},
      {"an array", v().values({"name"}).fold().trim(Scope::kLocal), {"[\"Ann\"]"}},
      {"a vertex in an array", v().fold().trim(Scope::kLocal),
       {"error: Cast exception: The trim(local) step can only take string or list of strings, "
        "but element 0 of the list has type 'vertex'"}},
      {"length local", inject({list_of({val("ab"), value::Value::null(), val("c")})}).length(Scope::kLocal),
       {"[2, (), 1]"}},
      {"length local boolean", inject({list_of({val("ab"), val("c"), val(true)})}).length(Scope::kLocal),
       {"error: Cast exception: The length(local) step can only take string or list of strings, "
        "but element 2 of the list has type 'boolean'"}},
      {"ids in an array", v().id().fold().length(Scope::kLocal), {"[2]"}},
      {"substring local", inject({list_of({val("abc"), val("de"), value::Value::null()})}).substring(Scope::kLocal, 1),
       {"[\"bc\", \"e\", ()]"}},
      {"substring local element", inject({list_of({val("abc"), val(1)})}).substring(Scope::kLocal, 1),
       {"error: Cast exception: The substring(local) step can only take string or list of strings, "
        "but element 1 of the list has type 'int64'"}},
      {"split local", inject({list_of({val("a,b"), value::Value::null(), val("c")})}).split(",", Scope::kLocal),
       {"[[\"a\", \"b\"], (), [\"c\"]]"}},
      {"split local plain", inject({val("a,b")}).split(",", Scope::kLocal), {"[\"a\", \"b\"]"}},
      {"replace local", inject({list_of({val("cat"), value::Value::null(), val("bar")})}).replace("a", "o", Scope::kLocal),
       {"[\"cot\", (), \"bor\"]"}},
      {"replace local plain", inject({val("cat")}).replace("a", "o", Scope::kLocal), {"\"cot\""}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_text(g, c.traversal), c.results) << c.name;
}

TEST(TextRunTest, PropertiesNullsAndCompressedText) {
  const graph::TraversalGraph g = text_graph();
  // The negative start counts from the end of the decompressed text: -2 in 301 characters is
  // position 299, which leaves the last x and the Y. The error for the stored list names both
  // kinds of element it holds, array<union<string|null>>, where a list of texts alone is reported
  // as array<string>.
  const RunCase cases[] = {
      {"stored string", v().values({"name"}).trim(), {"\"Ann\""}},
      {"null property", v().values({"nothing"}).to_upper(), {"()"}},
      {"a stored id is a property", v().values({"id"}).to_upper(), {"\"STORED\""}},
      {"compressed text", v().values({"long"}).substring(-2), {"\"xY\""}},
      {"compressed length", v().values({"long"}).length(), {"301"}},
      {"a stored list in the global form", v().values({"tags"}).trim(),
       {"error: Cast exception: expected type [string], got type 'array<union<string|null>>'"}},
      {"number property", v().values({"num"}).trim(),
       {"error: Cast exception: expected type [string], got type 'int64'"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_text(g, c.traversal), c.results) << c.name;
}

// A damaged compressed text reads as the empty text, after one error event
// for each read.
TEST(TextRunTest, DamagedCompressedTextReadsAsEmpty) {
  const graph::TraversalGraph g = text_graph();
  const std::string_view undecodable = "compressed property: the value does not decompress";
  // Pairs a run with the event it must raise, since two kinds of damage give the same empty text
  // and can be told apart by the message alone.
  const struct {
    RunCase run;
    std::string_view event;
  } cases[] = {
      {{"to_upper", v().values({"damaged"}).to_upper(), {"\"\""}}, undecodable},
      {{"length", v().values({"damaged"}).length(), {"0"}}, undecodable},
      {{"trim", v().values({"damaged"}).trim(), {"\"\""}}, undecodable},
      {{"split", v().values({"damaged"}).split(","), {"[]"}}, undecodable},
      {{"substring", v().values({"damaged"}).substring(0, 2), {"\"\""}}, undecodable},
      {{"replace", v().values({"damaged"}).replace("a", "b"), {"\"\""}}, undecodable},
      {{"not UTF-8", v().values({"garbled"}).length(), {"0"}},
       "compressed property: decompressed bytes are not UTF-8"},
      {{"an element of a stored list", v().values({"damaged_list"}).length(Scope::kLocal), {"[2, 0]"}},
       undecodable},
  };
  for (const auto& c : cases) {
    // The capture is made anew for each row and before the run, so the count below covers this
    // row's reads and not those of earlier rows.
    const base::ScopedDiagnosticCapture events;
    EXPECT_EQ(run_text(g, c.run.traversal), c.run.results) << c.run.name;
    // run_results runs the traversal twice, with and without the rules:
    // one event per read.
    ASSERT_EQ(events.events().size(), 2u) << c.run.name;
    // Both events are checked, so the run with the rules on must report the damage in the same way
    // as the run with them off.
    for (const base::CapturedDiagnostic& e : events.events()) {
      EXPECT_EQ(e.message, c.event) << c.run.name;
      EXPECT_EQ(e.target, value::kCompressedEventTarget) << c.run.name;
    }
  }
}

TEST(TextRunTest, Length) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Builds the one expected text for a refused type. length() names types more coarsely than the
  // trims do: an integer is "number" here and not "int64", and a list is "array" without its
  // element type.
  const auto cast = [](std::string_view type) {
    return std::vector<std::string>{"error: Cast exception: expected type [string], got type '" +
                                    std::string(type) + "'"};
  };
  // The length counts code points, neither bytes nor visible characters: "é" as one code point
  // gives 1 though it takes two bytes, while "e" followed by a combining accent gives 2.
  const RunCase cases[] = {
      {"marko", v({"1"}).values({"name"}).length(), {"5"}},
      {"empty", inject({val("")}).length(), {"0"}},
      {"two-byte character", inject({val("é")}).length(), {"1"}},
      {"emoji", inject({val("\U0001F600")}).length(), {"1"}},
      {"combining mark", inject({val("e\u0301")}).length(), {"2"}},
      {"null", inject({value::Value::null()}).length(), {"()"}},
      {"number property", v({"1"}).values({"age"}).length(), cast("number")},
      {"number", inject({val(5)}).length(), cast("number")},
      {"boolean", inject({val(true)}).length(), cast("boolean")},
      {"list", inject({list_of({val("a")})}).length(), cast("array")},
      {"vertex", v({"1"}).length(), cast("vertex")},
      {"path", v({"1"}).path().length(), cast("path")},
      {"label", v({"1"}).label().length(), {"6"}},
      {"id", v({"1"}).id().length(), {"1"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_text(modern, c.traversal), c.results) << c.name;
}

// Splitting drops empty pieces except one after a trailing separator: "a,,b" gives ["a", "b"],
// ",a" gives ["a"], but "a," gives ["a", ""]. Matches don't overlap and are taken from the left,
// so "aaa" split at "aa" leaves the single "a". An absent separator splits at white space, yet
// U+00A0 and U+0085 do not split there although l_trim removes them, so the two steps can't share
// one white space test.
TEST(TextRunTest, SubstringSplitReplaceReverse) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Substring positions count characters from 0, the end is exclusive and negative positions count
  // from the end: for "hello", (1, -1) means 1 up to 4 and gives "ell". Positions outside the text
  // are clamped, so -10 on "abc" starts at 0, and an end before the start gives the empty text.
  const RunCase cases[] = {
      {"1..3", inject({val("hello")}).substring(1, 3), {"\"el\""}},
      {"-2", inject({val("hello")}).substring(-2), {"\"lo\""}},
      {"1..-1", inject({val("hello")}).substring(1, -1), {"\"ell\""}},
      {"-3..-1", inject({val("hello")}).substring(-3, -1), {"\"ll\""}},
      {"end before start", inject({val("abc")}).substring(3, 1), {"\"\""}},
      {"start past the end", inject({val("abc")}).substring(10), {"\"\""}},
      {"-10", inject({val("abc")}).substring(-10), {"\"abc\""}},
      {"0..99", inject({val("abc")}).substring(0, 99), {"\"abc\""}},
      {"characters, not bytes", inject({val("héllo")}).substring(0, 2), {"\"hé\""}},
      {"from 1", inject({val("héllo")}).substring(1), {"\"éllo\""}},
      // Script integers beyond 32 bits saturate.
      {"beyond int32", inject({val("abc")}).substring(5000000000LL), {"\"\""}},
      {"int64 extremes", inject({val("abc")}).substring(INT64_MIN, INT64_MAX), {"\"abc\""}},
      {"int32 limits", inject({val("abc")}).substring(-2147483648LL, 2147483647LL), {"\"abc\""}},
      {"substring of a vertex", v({"1"}).substring(1), {kNotText}},
      {"split", inject({val("a,b,c")}).split(","), {"[\"a\", \"b\", \"c\"]"}},
      {"split drops empty pieces", inject({val("a,,b")}).split(","), {"[\"a\", \"b\"]"}},
      {"split leading", inject({val(",a")}).split(","), {"[\"a\"]"}},
      {"split trailing", inject({val("a,")}).split(","), {"[\"a\", \"\"]"}},
      {"split separator alone", inject({val(",")}).split(","), {"[\"\"]"}},
      {"split empty text", inject({val("")}).split(","), {"[]"}},
      {"split overlapping", inject({val("aaa")}).split("aa"), {"[\"a\"]"}},
      {"split multi-byte separator", inject({val("xabyabz")}).split("ab"), {"[\"x\", \"y\", \"z\"]"}},
      {"split into characters", inject({val("héllo")}).split(""),
       {"[\"h\", \"é\", \"l\", \"l\", \"o\"]"}},
      {"characters of the empty text", inject({val("")}).split(""), {"[\"\"]"}},
      {"split at white space", inject({val("  one two\tthree\n")}).split(std::nullopt),
       {"[\"one\", \"two\", \"three\"]"}},
      {"white space only", inject({val("   ")}).split(std::nullopt), {"[]"}},
      {"no-break space joins", inject({val("a\u00a0b c\u3000d e\u2007f")}).split(std::nullopt),
       {"[\"a\u00a0b\", \"c\", \"d\", \"e\u2007f\"]"}},
      {"unit separator splits", inject({val("a\u001fb\u0085c")}).split(std::nullopt),
       {"[\"a\", \"b\\u0085c\"]"}},
      {"split an array", inject({list_of({val("a")})}).split(","),
       {"error: Cast exception: expected type [string], got type 'array<string>'"}},
      {"replace", inject({val("radar")}).replace("ar", "AR"), {"\"radAR\""}},
      {"replace twice", inject({val("bar car")}).replace("ar", "AR"), {"\"bAR cAR\""}},
      {"replace overlapping", inject({val("aaa")}).replace("aa", "b"), {"\"ba\""}},
      {"replace by nothing", inject({val("banana")}).replace("a", ""), {"\"bnn\""}},
      {"empty search", inject({val("abc")}).replace("", "x"), {"\"abc\""}},
      {"absent search", inject({val("abc")}).replace(std::nullopt, "x"), {"\"abc\""}},
      {"absent replacement", inject({val("abc")}).replace("a", std::nullopt), {"\"abc\""}},
      {"replace in the empty text", inject({val("")}).replace("a", "b"), {"\"\""}},
      {"reverse a name", v({"1"}).values({"name"}).reverse(), {"\"okram\""}},
      {"reverse the empty text", inject({val("")}).reverse(), {"\"\""}},
      {"reverse a combining mark", inject({val("e\u0301x")}).reverse(), {"\"x\u0301e\""}},
      {"reverse an emoji", inject({val("a\U0001F600")}).reverse(), {"\"\U0001F600a\""}},
      {"reverse a list", inject({list_of({val(1), val(2), val(3)})}).reverse(), {"[3, 2, 1]"}},
      {"reverse an empty list", inject({list_of({})}).reverse(), {"[]"}},
      {"only the top level", inject({list_of({list_of({val(1), val(2)}), val(3)})}).reverse(),
       {"[3, [1, 2]]"}},
      {"reverse a path", v({"1"}).out({"knows"}).values({"name"}).path().reverse(),
       {"[\"josh\", v[4], v[1]]", "[\"vadas\", v[2], v[1]]"}},
      {"number passes", inject({val(5)}).reverse(), {"5"}},
      {"vertex passes", v({"1"}).reverse().id(), {"\"1\""}},
      {"null passes", inject({value::Value::null()}).reverse(), {"()"}},
      {"reverse a label", v({"1"}).label().reverse(), {"\"nosrep\""}},
  };
  // The result lists are compared in order, so the reversed path row also fixes that the neighbour
  // josh comes before vadas.
  for (const RunCase& c : cases) EXPECT_EQ(run_text(modern, c.traversal), c.results) << c.name;
}

// The limit applies to the bytes of what a step makes, not to what it receives: "  abc" has 5
// bytes and passes a limit of 3 because its trimmed text has 3. A result of exactly the limit
// passes.
TEST(TextRunTest, StringLimit) {
  const auto limit = [](std::int64_t n) { return g().with_option("traversal.max_string_bytes", val(n)); };
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const auto over = [](std::string_view n, std::string_view reached) {
    return std::vector<std::string>{"error: Resource limit 'traversal.max_string_bytes' exceeded (limit " +
                                    std::string(n) + ", reached " + std::string(reached) + ")"};
  };
  // Sizes are in UTF-8 bytes: "ΐ" takes 2 and its upper case is three code points of 2 bytes, so 6
  // is reported. For replace the error carries the full size of the result: "aaa" with a turned
  // into "bb" grows by one byte for each of 3 matches, from 3 to 6. The global replace of "l" by
  // "L" keeps the length and is let through at 5 bytes under a limit of 3, while the local form
  // refuses it.
  const RunCase cases[] = {
      {"trim over the limit", limit(3).inject({val("abcdef")}).trim(), over("3", "6")},
      {"trim within the limit", limit(3).inject({val("  abc")}).trim(), {"\"abc\""}},
      {"upper at the limit", limit(4).inject({val("ßß")}).to_upper(), {"\"SSSS\""}},
      {"upper over the limit", limit(4).inject({val("ΐ")}).to_upper(), over("4", "6")},
      {"replace predicts", limit(5).inject({val("aaa")}).replace("a", "bb"), over("5", "6")},
      {"replace within", limit(5).inject({val("aa")}).replace("a", "bb"), {"\"bbbb\""}},
      {"replace predicts 10", limit(9).inject({val("aaaaa")}).replace("a", "bb"), over("9", "10")},
      {"replace at 10", limit(10).inject({val("aaaaa")}).replace("a", "bb"), {"\"bbbbbbbbbb\""}},
      {"global replace is not measured", limit(3).inject({val("hello")}).replace("l", "L"),
       {"\"heLLo\""}},
      {"local replace is measured",
       limit(3).inject({value::Value::list({val("hello")})}).replace("l", "L", Scope::kLocal),
       over("3", "5")},
      {"substring over", limit(3).inject({val("hello")}).substring(0), over("3", "5")},
      {"substring within", limit(3).inject({val("hello")}).substring(0, 3), {"\"hel\""}},
      {"reverse at the limit", limit(3).inject({val("abc")}).reverse(), {"\"cba\""}},
      {"reverse over", limit(3).inject({val("abcd")}).reverse(), over("3", "4")},
      {"length is never measured", limit(1).inject({val("abcd")}).length(), {"4"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_text(modern, c.traversal), c.results) << c.name;
}

TEST(TextRunTest, Index) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Positions count from 0, as pairs by default and as map keys with the map option. A value that
  // is no collection counts as a list of one element, so "ab" gives [["ab", 0]] and is not taken
  // apart into letters.
  const RunCase cases[] = {
      {"list", inject({list_of({val("a"), val("b")})}).index(), {"[[\"a\", 0], [\"b\", 1]]"}},
      {"map form", inject({list_of({val("a"), val("b")})}).index().with(WithOptions::kIndexer, WithOptions::kMap),
       {"#{0: \"a\", 1: \"b\"}"}},
      {"empty list", inject({list_of({})}).index(), {"[]"}},
      {"a string is one element", inject({val("ab")}).index(), {"[[\"ab\", 0]]"}},
      {"a vertex", v({"1"}).index(), {"[[v[1], 0]]"}},
      {"a path", v({"1"}).out({"created"}).path().index(), {"[[v[1], 0], [v[3], 1]]"}},
      {"refused option", inject({val(1)}).index().with(WithOptions::kTokens, WithOptions::kMap),
       {"error: `index()` cannot use its with() #1: index(): WithOptions.tokens is not an option of index(), which takes WithOptions.indexer"}},
      {"refused value", inject({val(1)}).index().with(WithOptions::kIndexer, WithOptions::kKeys),
       {"error: `index()` cannot use its with() #1: index(): WithOptions.indexer takes WithOptions.list or WithOptions.map"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_text(modern, c.traversal), c.results) << c.name;
}

TEST(TextRunTest, ScriptForms) {
  EXPECT_EQ(last_step_text(inject({val("a")}).split(",")), "split(\",\")");
  // The text puts the scope first although the recorded call passes it last, and an absent
  // separator is written as ().
  EXPECT_EQ(last_step_text(inject({val("a")}).split(std::nullopt, Scope::kLocal)),
            "split(Scope.local, ())");
  EXPECT_EQ(last_step_text(inject({val("a")}).replace("ar", "AR")), "replace(\"ar\", \"AR\")");
  EXPECT_EQ(last_step_text(inject({val("a")}).replace(std::nullopt, "x", Scope::kLocal)),
            "replace(Scope.local, (), \"x\")");
  EXPECT_EQ(last_step_text(inject({val("a")}).substring(1)), "substring(1)");
  EXPECT_EQ(last_step_text(inject({val("a")}).substring(1, 3)), "substring(1, 3)");
  EXPECT_EQ(last_step_text(inject({val("a")}).substring(Scope::kLocal, -2)),
            "substring(Scope.local, -2)");
  EXPECT_EQ(last_step_text(inject({val("a")}).l_trim(Scope::kLocal)), "l_trim(Scope.local)");
  // The global scope is the default and is left out of the text, even when the call names it.
  EXPECT_EQ(last_step_text(inject({val("a")}).to_upper(Scope::kGlobal)), "to_upper()");
  EXPECT_EQ(last_step_text(inject({val("a")}).reverse()), "reverse()");
  // The with() belongs to the index() step after compiling, so it shows up in that step's text and
  // not as a last step of its own.
  EXPECT_EQ(last_step_text(inject({val("a")}).index().with(WithOptions::kIndexer, WithOptions::kMap)),
            "index().with(WithOptions.indexer, WithOptions.map)");
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
