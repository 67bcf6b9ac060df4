// Help texts of value-operation errors, compared byte for byte: one row per
// branch that chooses or extends a text, and one whole rendering of a value
// error inside a chain of step failures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "knotwarden/error/help_text.hpp"
#include "knotwarden/error/render.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/error/testing/golden.hpp"

namespace knotwarden::error {
namespace {

using testdata::GoldenFile;

// The expected help texts: ./golden/value_error_help.txt (KW_UPDATE_GOLDEN=1 rewrites it).
GoldenFile& value_error_golden() {
  // A function-local static: the golden file object is built on the first call and then shared by
  // the tests that go through expect_rows(), so the returned reference stays valid between tests.
  // The path is formed by joining adjacent literals, which needs KW_ERROR_GOLDEN_DIR to expand to
  // a string literal.
  static GoldenFile file(KW_ERROR_GOLDEN_DIR "/value_error_help.txt");
  return file;
}

using VE = ValueOpError;

// The element is fixed to kind "vertex", id "1" and label "person", so rows vary just the
// property. Passing std::nullopt still yields a filled origin without a property, which is a
// different case from the default-constructed Boxed that cast() uses when no origin is given.
Boxed<ValueOrigin> on_vertex(std::optional<std::string> property) {
  return Boxed<ValueOrigin>(ValueOrigin{"vertex", "1", "person", std::move(property)});
}

// Rows built here leave the third field of CastException empty and vary the two kind names and the
// origin. When several kinds are acceptable, expected is one string that joins them with " or ".
VE cast(std::string expected, std::string actual, Boxed<ValueOrigin> origin = {}) {
  return VE::CastException{std::move(expected), std::move(actual), std::nullopt, std::move(origin)};
}

// The operands are fixed to "1" and "2", so rows differ in the step name and the failure kind.
// Callers put the kind in braces, as in op("sum", {OperatorFailure::Overflow{}}), which wraps the
// alternative in an OperatorFailure.
VE op(std::string_view name, OperatorFailure kind) {
  return VE::OperatorFailed{name, std::move(kind), "1", "2"};
}

// The name does two jobs: it labels a failing row in the test output and it is the key handed to
// the golden file together with the help text.
struct ValueErrorRow {
  const char* name;
  VE error;
};

// Carries its expected text in the source instead of the golden file. GlobPatterns uses it, so a
// changed glob text is edited here by hand and KW_UPDATE_GOLDEN has no effect on it.
struct ExpectedValueErrorRow {
  const char* name;
  VE error;
  std::string expected;
};

// Builds the help text of each error with value_error_help() and hands it to the shared golden
// file under the row's name. Renaming a row therefore changes the key it is compared under, and
// the golden file has to follow.
void expect_rows(const std::vector<ValueErrorRow>& rows) {
  for (const ValueErrorRow& row : rows) {
    // The trace ends with the loop iteration, so a failed expectation is reported with the name of
    // its own row and not with those of earlier rows.
    SCOPED_TRACE(row.name);
    value_error_golden().expect(row.name, value_error_help(row.error));
  }
}


// Each origin here names a property, which is what separates these rows from
// CastWithoutPropertyOrigin. The stored kinds cover a plain string, an array that spells its
// element type, and an object.
TEST(ValueErrorHelp, CastWithPropertyOrigin) {
  std::vector<ValueErrorRow> rows;
  rows.push_back({"int64 from string", cast("int64", "string", on_vertex("age"))});
  rows.push_back({"uuid ends with the uuid text", cast("uuid", "string", on_vertex("key"))});
  // This origin is an edge with neither id nor label, so the row also covers an origin that knows
  // just the element kind and the property. "array<int64>" includes the element type, unlike the
  // plain "array" used for the drop of a list further down.
  rows.push_back({"typed list: nested field and list texts",
                  cast("string or number", "array<int64>",
                       Boxed<ValueOrigin>(ValueOrigin{"edge", std::nullopt, std::nullopt, "tags"}))});
  rows.push_back({"object: nested field only, no find line", cast("boolean", "object", on_vertex("meta"))});
  expect_rows(rows);
}

// With no property to talk about, the pair of kind names is what tells these rows apart. The exact
// spelling of expected, with its order and its " or " separators, is therefore part of each case
// and not free wording.
TEST(ValueErrorHelp, CastWithoutPropertyOrigin) {
  std::vector<ValueErrorRow> rows;
  rows.push_back({"navigation from an edge", cast("vertex or vertexProperty or computed (linked to vertex)", "edge")});
  rows.push_back({"navigation from a path",
                  cast("vertex or vertexProperty or computed (linked to vertex)", "path")});
  // An origin that names no property reads like no origin at all.
  rows.push_back({"string step on an element", cast("string", "vertex", on_vertex(std::nullopt))});
  rows.push_back({"number from boolean", cast("number", "boolean")});
  rows.push_back({"uuid", cast("uuid", "int64")});
  rows.push_back({"sack of an element", cast("scalar, array or object", "vertex")});
  rows.push_back({"T.value of a plain value: no find line",
                  cast("vertexProperty or edgeProperty or pathProperty or map entry", "string")});
  // Compared with the T.value row above, expected lacks the "map entry" alternative and the actual
  // kind is an element instead of a plain value.
  rows.push_back({"value() on a vertex", cast("vertexProperty or edgeProperty or pathProperty", "vertex")});
  rows.push_back({"drop of a path property",
                  cast("vertex or vertexProperty or edge or edgeProperty", "pathProperty")});
  rows.push_back({"drop of a list: no list text", cast("vertex or vertexProperty or edge or edgeProperty", "array")});
  rows.push_back({"has(key) on an entry: no map text",
                  cast("computed or vertexProperty or edgeProperty or vertex or edge", "entry")});
  // Expects the same list of kinds as the has(key) row above, so the two rows differ in the actual
  // kind alone.
  rows.push_back({"has(key) on a path property",
                  cast("computed or vertexProperty or edgeProperty or vertex or edge", "pathProperty")});
  rows.push_back({"element step on a map", cast("vertex or edge", "record")});
  rows.push_back({"column of a list", cast("map or entry", "array")});
  expect_rows(rows);
}

// The first row has both the text of a value and a property origin, the second has neither, so the
// optional parts are covered both present and absent. The value text "\"x\"" carries its own
// quotes.
TEST(ValueErrorHelp, IncomparableValues) {
  std::vector<ValueErrorRow> rows;
  rows.push_back({"from a property",
                  VE::IncomparableValues{"max", "int64", "string", "\"x\"", on_vertex("age")}});
  rows.push_back({"in the stream", VE::IncomparableValues{"max", "string", "vertex", std::nullopt, {}}});
  expect_rows(rows);
}

TEST(ValueErrorHelp, OperatorFailures) {
  std::vector<ValueErrorRow> rows;
  rows.push_back({"overflow", op("sum", {OperatorFailure::Overflow{}})});
  rows.push_back({"division by zero", op("div", {OperatorFailure::DivisionByZero{}})});
  rows.push_back({"incompatible operands", op("and", {OperatorFailure::IncompatibleOperands{"two booleans"}})});
  // The failure alternative is the one already used by the "and" row; the new element is the step
  // name "normSack", which brings in the additional text.
  rows.push_back({"normSack adds a fourth text", op("normSack", {OperatorFailure::IncompatibleOperands{"a number"}})});
  expect_rows(rows);
}

// The four PropertyNotFound rows share one error type and differ in the container named by the
// second field: path, list, vertex or side_effect. The remaining rows cover one error type each,
// down to PathNotDefined, which is built without any fields.
TEST(ValueErrorHelp, PropertiesLabelsAndFixedTexts) {
  std::vector<ValueErrorRow> rows;
  rows.push_back({"path label", VE::PropertyNotFound{"a", "path"}});
  rows.push_back({"list", VE::PropertyNotFound{"name", "list"}});
  rows.push_back({"element property", VE::PropertyNotFound{"meta.k", "vertex"}});
  rows.push_back({"side effect", VE::PropertyNotFound{"s", "side_effect"}});
  rows.push_back({"undeclared label", VE::UndeclaredLabel{"x"}});
  rows.push_back({"unsupported cast target", VE::UnsupportedCastTarget{"GType.UUID", "no text form is parsed"}});
  rows.push_back({"numeric id comparison", VE::NumericIdComparison{"has_id", "has_id(P.gt(\"3\"))"}});
  rows.push_back({"regex", VE::InvalidRegex{"(?<=a)", "invalid perl operator"}});
  rows.push_back({"json path", VE::InvalidJsonPath{"a..b", "recursive descent"}});
  rows.push_back({"sample weight", VE::SampleWeight{"string"}});
  rows.push_back({"path not defined", VE::PathNotDefined{}});
  expect_rows(rows);
}

TEST(ValueErrorHelp, StepInputs) {
  std::vector<ValueErrorRow> rows;
  // This row and the next mirror each other: set_label wants an edge and gets a vertex, drop_label
  // wants a vertex and gets an edge. The add_label row then passes a value that is no element at
  // all.
  rows.push_back({"set_label on a vertex", VE::LabelStepElementKind{"set_label", "edge", "vertex"}});
  rows.push_back({"drop_label on an edge", VE::LabelStepElementKind{"drop_label", "vertex", "edge"}});
  rows.push_back({"add_label on a value", VE::LabelStepElementKind{"add_label", "vertex", "string"}});
  rows.push_back({"local camelCase step", VE::LocalElementType{"toUpper", "strings", 2, "int64"}});
  rows.push_back({"local asString", VE::LocalElementType{"asString", "scalars", 0, "vertex"}});
  rows.push_back({"list step, traversal argument", VE::ListFunctionInput{"combine", "traversal argument", "list", "string"}});
  rows.push_back({"merge of a non-collection", VE::ListFunctionInput{"merge", "incoming value", "list or map", "string"}});
  rows.push_back({"conjoin of a null", VE::ListFunctionInput{"conjoin", "incoming value", "list", "null"}});
  rows.push_back({"intersect of a string", VE::ListFunctionInput{"intersect", "incoming value", "list", "string"}});
  rows.push_back({"list argument", VE::ListFunctionInput{"difference", "argument", "list", "int64"}});
  // "no result" stands where other rows have a kind name, so an argument traversal that produced
  // nothing goes through the same field as one that produced the wrong kind.
  rows.push_back({"string step, traversal without result",
                  VE::StringFunctionInput{"concat", "traversal argument", "string", "no result"}});
  rows.push_back({"string step, traversal of a number",
                  VE::StringFunctionInput{"concat", "traversal argument", "string", "int64"}});
  rows.push_back({"string step argument", VE::StringFunctionInput{"concat", "argument", "string", "int64"}});
  expect_rows(rows);
  // The merge example names its sample vertices freely; only its frame is fixed.
  const std::string merge = value_error_help(VE::ListFunctionInput{"merge", "argument", "map", "string"});
  EXPECT_TRUE(merge.starts_with("merge() of a map merges another map into it: pass a map constant or a "
                                "traversal whose first result is a map, for example g.v()"))
      << merge;
  EXPECT_NE(merge.find(".element_map().merge(__.v()"), std::string::npos) << merge;
  EXPECT_TRUE(merge.ends_with("; to merge lists, fold() the incoming stream into a list first.")) << merge;
}

// The expected texts are put together from a part specific to the reason plus the shared kSummary.
// A change to the summary therefore shows up in each row at once, while a change to one reason
// touches just the rows that use it.
TEST(ValueErrorHelp, GlobPatterns) {
  // The line break right after the opening R"( belongs to the string. It puts the summary on its
  // own line below the specific advice, so joining the two source lines would make the comparisons
  // fail.
  constexpr std::string_view kSummary = R"(
A pattern is a '/'-separated list of segments matched level by level below the start vertex: '*' (any value), '?' (one character), '**' (any number of levels, a whole segment only), '[a-z]' / '[!a-z]' (character classes), '{a,b}' (alternatives within one segment) and '\' to escape any of them, for example glob_path("**/src/*.{rs,toml}").)";
  // The position is 0 in all rows, since none of the expected texts contains a number taken from
  // it. What varies is the pattern and the reason.
  const auto glob = [](std::string pattern, std::string reason) -> VE {
    return VE::InvalidGlobPattern{std::move(pattern), 0, std::move(reason)};
  };
  const auto rewritten = [&](std::string_view suggestion) {
    // The raw literal ends at the first )" it meets, so this piece stops just after the opening
    // quote of glob_path(". The suggestion follows, and the next literal starts with the closing
    // quote and parenthesis.
    return R"('**' spans whole levels, so it must stand alone between slashes. Write glob_path(")" +
           std::string(suggestion) +
           R"(") instead, or plain glob_path("**") to match every level below the start vertex. A literal '*' is written '\*'.)" +
           std::string(kSummary);
  };
  // One text serves the three reasons about a leading slash, a trailing slash and an empty
  // segment, because its example "/src//main.rs/" shows all three at once.
  const std::string slashes =
      R"(The pattern is relative to the start vertex: drop the leading and trailing '/' and the empty segments, for example glob_path("src/main.rs") instead of glob_path("/src//main.rs/"). Use '**' to match any number of levels.)" +
      std::string(kSummary);
  std::vector<ExpectedValueErrorRow> rows;
  rows.push_back({"empty", glob("", "the pattern is empty"),
                  R"(Pass a non-empty pattern, for example glob_path("*") for the children of the start vertex or glob_path("**") for all of its descendants.)" +
                      std::string(kSummary)});
  rows.push_back({"leading slash", glob("/a", "a pattern cannot start with '/'"), slashes});
  rows.push_back({"trailing slash", glob("a/", "a pattern cannot end with '/'"), slashes});
  rows.push_back({"empty segment", glob("a//b", "empty segment between two '/'"), slashes});
  rows.push_back({"trailing backslash", glob("a\\", "a trailing '\\' escapes nothing"),
                  R"('\' escapes the character after it; match a literal backslash with '\\', for example glob_path("dir\\").)" +
                      std::string(kSummary)});
  rows.push_back({"unclosed class", glob("[a", "unclosed character class '['"),
                  R"(Close the character class with ']' in the same segment, for example glob_path("file[0-9].txt"); match a literal '[' with '\['.)" +
                      std::string(kSummary)});
  rows.push_back({"unclosed alternatives", glob("*.{rs", "unclosed alternatives '{'"),
                  R"(Close the alternatives with '}', for example glob_path("*.{rs,toml}"); match a literal '{' with '\{'.)" +
                      std::string(kSummary)});
  rows.push_back({"inverted range", glob("[z-a]", "inverted character range"),
                  R"(A range goes from the lower to the higher character, for example glob_path("[a-z]*") instead of glob_path("[z-a]*").)" +
                      std::string(kSummary)});
  rows.push_back({"empty class", glob("[]", "empty character class"),
                  R"(A character class needs at least one character; a ']' right after '[' or '[!' is taken literally, so glob_path("[]]") matches ']' and glob_path("[!]]") anything else.)" +
                      std::string(kSummary)});
  // The pattern expands to just four alternatives (2 times 2) and the next row's "a/b" has two
  // segments, yet both get the text about the limit. The reason string selects the help, and the
  // pattern is not measured again.
  rows.push_back({"too many alternatives", glob("{a,b}{c,d}", "a segment expands to more than 256 alternatives"),
                  R"(The '{..}' groups of one segment expand to their product, capped at 256 alternatives. Replace a group with a class or a wildcard, for example glob_path("file[0-9][0-9]") instead of glob_path("file{0,1,...,9}{0,1,...,9}"), or split the query.)" +
                      std::string(kSummary)});
  rows.push_back({"too many segments", glob("a/b", "the pattern has more than 63 segments"),
                  R"(A pattern can have at most 63 segments (a run of '**/**' counts once). Split the walk into two consecutive steps, each matching below the vertices the previous one emits, for example glob_path("a/b/c").glob_path("d/e/f") instead of glob_path("a/b/c/d/e/f").)" +
                      std::string(kSummary)});
  rows.push_back({"slash in alternatives", glob("{a/b}", "alternatives '{..}' cannot contain '/'"),
                  R"(Alternatives in '{..}' choose within one segment and cannot contain '/'. Split the alternative into two queries, for example glob_path("src/a") and glob_path("lib/b") instead of glob_path("{src/a,lib/b}"), or use '**' to span levels, for example glob_path("**/{a,b}"). A value that itself contains '/' is matched with '\/'.)" +
                      std::string(kSummary)});
  rows.push_back({"nested alternatives", glob("{a,{b}}", "alternatives '{..}' cannot be nested"),
                  R"(Alternatives cannot be nested; flatten them into one group, for example glob_path("{a,b1,b2}") instead of glob_path("{a,b{1,2}}"), or place two groups side by side: glob_path("{a,b}{1,2}").)" +
                      std::string(kSummary)});
  rows.push_back({"reserved dots", glob("a/..", "'.' and '..' are reserved as whole segments"),
                  R"('.' and '..' as whole segments are reserved for relative navigation. The start vertex is already the current level: glob_path("docs/*") matches its children directly. To walk back up use .in() or repeat(__.in()) before the step, for example g.v("x").in().glob_path("docs/*"). A value that is literally '.' is matched with '\.'.)" +
                      std::string(kSummary)});
  // A reason that matches no known text falls back to one general sentence, still followed by the
  // summary.
  rows.push_back({"unknown reason", glob("a", "something else"),
                  "Fix the pattern at the reported position." + std::string(kSummary)});
  rows.push_back({"stars glued on both sides", glob("a**b", "'**' must be a whole segment"), rewritten("a*/**/*b")});
  rows.push_back({"three stars", glob("x/***y", "'**' must be a whole segment"), rewritten("x/**/*y")});
  // With two runs in one segment, the suggestion keeps the text before the first run and after the
  // last one; the "b" in between disappears.
  rows.push_back({"text between two runs is dropped", glob("a**b**c", "'**' must be a whole segment"),
                  rewritten("a*/**/*c")});
  rows.push_back({"leading run", glob("**x/y", "'**' must be a whole segment"), rewritten("**/*x/y")});
  rows.push_back({"escaped slash does not split", glob("a\\/b**/c", "'**' must be a whole segment"),
                  rewritten("a\\/b*/**/c")});
  // The pattern is a*\**\*, where the second and fourth stars are escaped. No two unescaped stars
  // are adjacent, so there is no run to rewrite and the text shows a fixed example.
  rows.push_back({"escaped stars only: fixed example", glob("a*\\**\\*", "'**' must be a whole segment"),
                  R"('**' spans whole levels, so it must stand alone between slashes, for example glob_path("a*/**/*b") instead of glob_path("a**b"), or plain glob_path("**").)" +
                      std::string(kSummary)});
  for (const ExpectedValueErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(value_error_help(row.error), row.expected);
  }
}

TEST(ValueErrorHelp, RenderedInsideStepFailure) {
  // A single accepted kind, which the rendered text shows in brackets as [int64].
  const std::string_view expected[] = {"int64"};
  // The cast error is the cause and the step failure wraps it. Step positions count from zero: v()
  // is 0, values("age") is 1 and sum() is 2, which matches the 2 passed both to the error and to
  // the frame.
  Error err = step_failed_error(
      type_mismatch_error_with_context(expected, "string", "\"abc\"",
                                       ValueOrigin{"vertex", "1", "person", "age"}),
      "sum", 2, std::nullopt,
      Boxed<StepFrame>(StepFrame{{"v()", "values(\"age\")", "sum()"}, 2, std::nullopt}));
  // Checks the layout as well as the wording: the carets span the five characters of "sum()" below
  // the failing step, and later help lines are indented to line up with the text after "Help: ".
  // GType.LONG and GType.STRING agree with what conversion_call("int64") and
  // gtype_token_name("string") return.
  EXPECT_EQ(render_traversal_error_with_help(*err),
            R"(Error: Step #2 'sum' execution failed
  at #2: v().values("age").sum()
                           ^^^^^
Caused by: Cast exception: expected type [int64], got type 'string'
  value:  "abc"
  origin: vertex id="1" label="person" property="age"
Help: Property 'age' holds a string on vertex id="1" label="person", but [int64] is required here.
      Filter the stream before this step (for example with .has("age", ...)), or declare 'age' in the graph schema so the type is enforced on write.
      Convert the values in the query instead: values("age").as_number(GType.LONG).
      Or fix the data in place: property("age", __.values("age").as_number(GType.LONG)).
      as_number(GType.LONG) truncates a float toward zero.
      Find every offending value with values("age").is(typeOf(GType.STRING)).)");
}

}  // namespace
}  // namespace knotwarden::error
