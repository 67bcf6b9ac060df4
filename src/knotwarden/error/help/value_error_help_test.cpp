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

namespace knotwarden::error {
namespace {

using VE = ValueOpError;

Boxed<ValueOrigin> on_vertex(std::optional<std::string> property) {
  return Boxed<ValueOrigin>(ValueOrigin{"vertex", "1", "person", std::move(property)});
}

VE cast(std::string expected, std::string actual, Boxed<ValueOrigin> origin = {}) {
  return VE::CastException{std::move(expected), std::move(actual), std::nullopt, std::move(origin)};
}

VE op(std::string_view name, OperatorFailure kind) {
  return VE::OperatorFailed{name, std::move(kind), "1", "2"};
}

struct Row {
  const char* name;
  VE error;
  std::string expected;
};

void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(value_error_help(row.error), row.expected);
  }
}

constexpr std::string_view kUuid =
    R"(
A UUID is written in canonical form: 8-4-4-4-12 lowercase hex digits, no braces, for example UUID.from_string("550e8400-e29b-41d4-a716-446655440000").)";

TEST(ValueErrorHelp, CastWithPropertyOrigin) {
  std::vector<Row> rows;
  rows.push_back({"int64 from string", cast("int64", "string", on_vertex("age")),
                  R"(Property 'age' holds a string on vertex id="1" label="person", but [int64] is required here.
Filter the stream before this step (for example with .has("age", ...)), or declare 'age' in the graph schema so the type is enforced on write.
Convert the values in the query instead: values("age").as_number(GType.LONG).
Or fix the data in place: property("age", __.values("age").as_number(GType.LONG)).
as_number(GType.LONG) truncates a float toward zero.
Find every offending value with values("age").is(typeOf(GType.STRING)).)"});
  rows.push_back({"uuid ends with the uuid text", cast("uuid", "string", on_vertex("key")),
                  std::string(R"(Property 'key' holds a string on vertex id="1" label="person", but [uuid] is required here.
Filter the stream before this step (for example with .has("key", ...)), or declare 'key' in the graph schema so the type is enforced on write.
Convert the values in the query instead: values("key").cast(GType.UUID).
Or fix the data in place: property("key", __.values("key").cast(GType.UUID)).
Find every offending value with values("key").is(typeOf(GType.STRING)).)") +
                      std::string(kUuid)});
  rows.push_back({"typed list: nested field and list texts",
                  cast("string or number", "array<int64>",
                       Boxed<ValueOrigin>(ValueOrigin{"edge", std::nullopt, std::nullopt, "tags"})),
                  R"(Property 'tags' holds a array<int64> on edge, but [string or number] is required here.
Filter the stream before this step (for example with .has("tags", ...)), or declare 'tags' in the graph schema so the type is enforced on write.
Reach one nested field directly instead of chaining values(): json_path("tags.subkey") instead of values("tags").values("subkey").
A jpath key does the same inside any step that takes a property name: values(jpath("tags.subkey")), has(jpath("tags.subkey"), v), order().by(jpath("tags.subkey")); a missing path is simply absent.
'tags' holds a list: reduce each traverser's list with Scope.local, for example values("tags").sum(Scope.local) or values("tags").count(Scope.local), or unfold() it first. values("tags").conjoin(", ") joins it into one string.)"});
  rows.push_back({"object: nested field only, no find line", cast("boolean", "object", on_vertex("meta")),
                  R"(Property 'meta' holds a object on vertex id="1" label="person", but [boolean] is required here.
Filter the stream before this step (for example with .has("meta", ...)), or declare 'meta' in the graph schema so the type is enforced on write.
Convert the values in the query instead: values("meta").as_bool().
Or fix the data in place: property("meta", __.values("meta").as_bool()).
as_bool() turns 0 (and NaN) into false, any other number into true, and the texts true/false in any letter case; any other text is an error.
Reach one nested field directly instead of chaining values(): json_path("meta.subkey") instead of values("meta").values("subkey").
A jpath key does the same inside any step that takes a property name: values(jpath("meta.subkey")), has(jpath("meta.subkey"), v), order().by(jpath("meta.subkey")); a missing path is simply absent.)"});
  expect_rows(rows);
}

TEST(ValueErrorHelp, CastWithoutPropertyOrigin) {
  constexpr std::string_view kFirst = "Check the value type before performing conversion or cast operation.";
  std::vector<Row> rows;
  rows.push_back({"navigation from an edge", cast("vertex or vertexProperty or computed (linked to vertex)", "edge"),
                  std::string(kFirst) + R"(
out()/in()/both() and out_e()/in_e()/both_e() start from a vertex. From an edge, step to its vertices first with out_v()/in_v()/both_v()/other_v(), for example g.v("1").out_e().in_v().in_e() (the edges into the vertices the outgoing edges reach).)"});
  rows.push_back({"navigation from a path",
                  cast("vertex or vertexProperty or computed (linked to vertex)", "path"), std::string(kFirst)});
  // An origin that names no property reads like no origin at all.
  rows.push_back({"string step on an element", cast("string", "vertex", on_vertex(std::nullopt)),
                  std::string(kFirst) + R"(
Convert the stream first with .as_string().
This step needs a string, and a graph element is not one. as_string() renders an element as text (g.v().as_string() gives "v[1]", an edge "e[7][1-knows->2]"); to work on a property text, read it first: g.v().values("name").to_upper().)"});
  rows.push_back({"number from boolean", cast("number", "boolean"), std::string(kFirst) + R"(
Convert the stream first with .as_number(GType.LONG).
as_number(GType.LONG) truncates a float toward zero.
Find every offending value with .is(typeOf(GType.BOOLEAN)).)"});
  rows.push_back({"uuid", cast("uuid", "int64"), std::string(kFirst) + R"(
Convert the stream first with .cast(GType.UUID).
Find every offending value with .is(typeOf(GType.LONG)).)" + std::string(kUuid)});
  rows.push_back({"sack of an element", cast("scalar, array or object", "vertex"), std::string(kFirst) + R"(
A sack holds data, not a graph element. Store the element's id or one of its properties instead: sack(Operator.assign).by(T.id) or sack(Operator.assign).by("name").)"});
  rows.push_back({"T.value of a plain value: no find line",
                  cast("vertexProperty or edgeProperty or pathProperty or map entry", "string"), std::string(kFirst) + R"(
T.key and T.value read a property element or a map entry, as in TinkerPop: produce one with .properties(...) (or unfold() a map) first, for example g.v().properties("name").order().by(T.value). A plain value (a values(...) result, a number) is already the value: use by() with no argument or by(__.identity()) instead, for example g.v().values("age").order().by().)"});
  rows.push_back({"value() on a vertex", cast("vertexProperty or edgeProperty or pathProperty", "vertex"), std::string(kFirst) + R"(
.value()/.key() only read a property object, produced by .properties(...) or a raw .values(key) reference — call one of those first, for example .properties("name").value() instead of .value() directly on a vertex/edge.)"});
  rows.push_back({"drop of a path property",
                  cast("vertex or vertexProperty or edge or edgeProperty", "pathProperty"), std::string(kFirst) + R"(
A property found by a path, properties(jpath(..)), holds no reference to the element it came from, so drop() cannot remove it. Remove the value at the path with remove_property(jpath(..)) on the element, for example g.v().remove_property(jpath("meta.tags[0]")) (an object key is removed, an array element is removed with shift).)"});
  rows.push_back({"drop of a list: no list text", cast("vertex or vertexProperty or edge or edgeProperty", "array"),
                  std::string(kFirst) + R"(
drop() removes stored graph data: a vertex, an edge, or a property from properties(key) (or a values(key) reference). A computed value, a list, a map or a path is not stored, so there is nothing to remove. To drop the elements a list or a path holds, unfold() it first, for example g.v("1").out().fold().unfold().drop() or g.v("1").out().path().unfold().drop(); to remove a property keep the element and use properties("key").drop() or remove_property("key").)"});
  rows.push_back({"has(key) on an entry: no map text",
                  cast("computed or vertexProperty or edgeProperty or vertex or edge", "entry"), std::string(kFirst) + R"(
has(key)/has_not(key) read a key of a whole map, but unfold() split the map into single key/value entries. Filter the map before unfold(), for example g.v().value_map().has("name").unfold(), or test an entry's key or value with select(Column.keys).is(..) / select(Column.values).is(..), for example g.v().value_map().unfold().where(__.select(Column.keys).is("name")).)"});
  rows.push_back({"has(key) on a path property",
                  cast("computed or vertexProperty or edgeProperty or vertex or edge", "pathProperty"), std::string(kFirst) + R"(
has(key)/has_not(key) read a key of a vertex, an edge, a map or an object-valued property. A path property element from properties(jpath(..)) is the value at the end of the path: test the path on the element instead, for example g.v().has(jpath("meta.a"), 1) or g.v().has(jpath("meta.a"), P.gt(0)), or test the value itself with has_value(..) or value().is(..).)"});
  rows.push_back({"element step on a map", cast("vertex or edge", "record"), std::string(kFirst) + R"(
A map (for example the result of group() or group_count()) is not a graph element, so properties()/key()/value() do not apply to it. Read its keys or values with unfold().select(Column.keys) / unfold().select(Column.values), one traverser per entry, for example g.v().group().by("name").by(__.out().count()).unfold().select(Column.keys); select(Column.keys) without unfold() returns them all as one list.)"});
  rows.push_back({"column of a list", cast("map or entry", "array"), std::string(kFirst) + R"(
select(Column.keys) / select(Column.values) reads a map (group(), group_count(), project(), element_map(), value_map()) or one entry of it produced by unfold(), for example g.v().group_count().by("name").unfold().select(Column.keys). To read a path label use select("label") with a string; to read a property use values("key"). select(Column.keys) of a path() lists the step labels of each position, for example g.v().as("a").out().as("b").path().select(Column.keys), and select(Column.values) of a path() lists its objects, for example g.v("1").out().path().select(Column.values).
The value is a list (for example from fold()): reduce each traverser's list with Scope.local, for example g.v().values("age").fold().sum(Scope.local) or g.v().fold().count(Scope.local), or unfold() it first. A string step transforms each element of the list the same way, for example g.v().values("name").fold().to_upper(Scope.local). To join the elements into one string use conjoin(), for example g.v().values("name").fold().conjoin(", "); to combine it with a second list use combine(), merge(), intersect(), difference(), disjunct() or product(), for example g.v().values("name").fold().combine(["dave"]). reverse() reverses the list itself, for example g.v().values("name").fold().reverse().)"});
  expect_rows(rows);
}

TEST(ValueErrorHelp, IncomparableValues) {
  constexpr std::string_view kMixed = R"(
To compare a mixed property read it as one kind first, with values("p").as_string() or values("p").as_number(GType.LONG), for example g.v().values("name").max().)";
  std::vector<Row> rows;
  rows.push_back({"from a property",
                  VE::IncomparableValues{"max", "int64", "string", "\"x\"", on_vertex("age")},
                  R"(Property 'age' holds a string where 'max' can only order [int64] values.
max() compares numbers with numbers and text with text (booleans and uuids with their own kind); graph elements, paths and collections are not ordered.
Filter the stream before this step (for example with .has("age", ...)), or declare 'age' in the graph schema so the type is enforced on write.
Convert the values in the query instead: values("age").as_number(GType.LONG).
Or fix the data in place: property("age", __.values("age").as_number(GType.LONG)).
as_number(GType.LONG) truncates a float toward zero.
Find every offending value with values("age").is(typeOf(GType.STRING)).)" + std::string(kMixed)});
  rows.push_back({"in the stream", VE::IncomparableValues{"max", "string", "vertex", std::nullopt, {}},
                  R"('max' can only order [string] values here, but the stream holds a vertex.
max() compares numbers with numbers and text with text (booleans and uuids with their own kind); graph elements, paths and collections are not ordered.
Convert the stream first with .as_string().)" + std::string(kMixed)});
  expect_rows(rows);
}

TEST(ValueErrorHelp, OperatorFailures) {
  constexpr std::string_view kTail = R"(
Operators: sum, minus, mult and div take numbers (null as the right operand leaves the left one); min and max take two numbers or two values of one kind (string, boolean, uuid); and and or take booleans; sumLong takes int64 only; addAll takes two lists, two maps, or a list and a value; assign accepts anything. Convert values with as_number(), as_bool() or as_string() first, for example g.v().values("age").as_number().
In a sack the operand comes from by(), or is the traverser's own value without one: g.with_sack(0).v().out_e().sack(Operator.sum).by("weight") adds every edge weight to the sack. To combine a sack with a value that is not a number yet, convert the operand, for example g.with_sack(0).v().sack(Operator.sum).by(__.values("age").as_number()).
fold(seed, Operator) and with_side_effect(name, initial, Operator) apply the operator to every value of the stream: g.v().values("age").fold(0, Operator.sum) adds the ages, and g.with_side_effect("a", 0, Operator.sum).v().aggregate("a").by("age").cap("a") does the same into a side effect. The seed decides the kind: 0 for sum, 1 for mult, true for and, [] for addAll.)";
  std::vector<Row> rows;
  rows.push_back({"overflow", op("sum", {OperatorFailure::Overflow{}}),
                  R"('sum' works on int64 and does not widen or wrap: the result is outside the int64 range. Convert an operand to a float first (for example g.v().values("age").as_number()) or reduce the values before combining them.)" +
                      std::string(kTail)});
  rows.push_back({"division by zero", op("div", {OperatorFailure::DivisionByZero{}}),
                  R"('div' of two integers is an integer division, so a zero divisor is an error. Filter the zero out first, or divide by a float (1.0 / 0.0 is infinity).)" +
                      std::string(kTail)});
  rows.push_back({"incompatible operands", op("and", {OperatorFailure::IncompatibleOperands{"two booleans"}}),
                  "'and' expects two booleans." + std::string(kTail)});
  rows.push_back({"normSack adds a fourth text", op("normSack", {OperatorFailure::IncompatibleOperands{"a number"}}),
                  "'normSack' expects a number." + std::string(kTail) + R"(
barrier(Barrier.normSack) scales numeric sacks (null sacks are skipped), so every sack in the stream must be a number or null, for example g.with_sack(1.0).v().out().barrier(Barrier.normSack).sack().)"});
  expect_rows(rows);
}

TEST(ValueErrorHelp, PropertiesLabelsAndFixedTexts) {
  std::vector<Row> rows;
  rows.push_back({"path label", VE::PropertyNotFound{"a", "path"},
                  R"(No step label 'a' is set on the path of this traverser.
Label the position with as() before reading it, for example g.v("1").as("a").out().select("a"), or read the whole path with path(). A label set several times (as("a") inside repeat()) is read with select(Pop.all, "a") (every occurrence), Pop.first, Pop.last (the default) or Pop.mixed.)"});
  rows.push_back({"list", VE::PropertyNotFound{"name", "list"},
                  R"(A list has no property 'name': by("name") reads a property of an element or a map, and the value here is a list (for example the result of select(Pop.all, "a") or of a select(Pop.mixed, "a") over a label set several times, or of fold()).
Ensure the property key exists on the specified element type or use .has() filter.
List the keys actually present with .properties() (no arguments).
Read the property of every element of the list with a child traversal, for example g.v().as("a").out().as("a").select(Pop.all, "a").by(__.unfold().values("name").fold()); by() applies to the whole selected list, never to each element.)"});
  rows.push_back({"element property", VE::PropertyNotFound{"meta.k", "vertex"},
                  R"(Ensure the property key exists on the specified element type or use .has() filter.
List the keys actually present with .properties() (no arguments).
A key is a literal property name, so 'meta.k' is not read as a path even when it contains dots. To reach a field inside an object or array property use a jpath key, for example values(jpath("meta.k")) or by(jpath("meta.k")); a path that does not exist yields nothing instead of an error.)"});
  rows.push_back({"side effect", VE::PropertyNotFound{"s", "side_effect"},
                  R"(No side-effect key 's' has been populated yet.
A key whose aggregate()/store()/subgraph() step ran but collected nothing is not an error: cap("s") returns the empty collection. This error therefore means that no aggregate()/store()/subgraph()/tree()/with_side_effect() declares the key (usually a typo).
Populate it upstream with aggregate("s") or store("s") (or with_side_effect("s", ...) for a fixed value, tree("s") for a hierarchical tree, group("s")/group_count("s") for a grouped map, for example g.v().group_count("s").by(T.label).cap("s")), then read it with cap("s") or where(within("s"))/where(without("s")) — a bare string argument to within()/without() inside where() resolves against a populated side-effect key first and only falls back to a literal value comparison when no such key exists.
aggregate()/store() keep duplicates; to collect each value once declare the key as a set first: g.with_side_effect("s", Set.of()).v().both().values("name").aggregate("s").cap("s"); to combine them with an operator instead of collecting them declare a reducer: g.with_side_effect("s", 0, Operator.sum).v().aggregate("s").by("age").cap("s").)"});
  rows.push_back({"undeclared label", VE::UndeclaredLabel{"x"},
                  R"(Step label 'x' is never declared anywhere in this query: no as("x") and no side-effect key 'x' from aggregate("x")/store("x")/group("x")/group_count("x")/tree("x") exists, so it can never resolve — this is caught before execution instead of silently returning nothing.
Label the position with as() before reading it, for example g.v("1").as("x").out().select("x"), or read the whole path with path(). A label that is declared but only sometimes set (e.g. inside union()/optional()/choose()) is not an error: the traverser is filtered instead.
A label set several times (as("x") inside repeat()) is read with select(Pop.all, "x") (every occurrence), Pop.first, Pop.last (the default) or Pop.mixed, for example g.v("1").as("x").repeat(__.out().as("x")).times(2).select(Pop.all, "x").
A label can also be read with where(): g.v("1").as("x").out().where(__.as("x").values("name")) starts the child at the object labelled 'x', and a trailing as("x") keeps the traverser only when the child ends at that object.)"});
  rows.push_back({"unsupported cast target", VE::UnsupportedCastTarget{"GType.UUID", "no text form is parsed"},
                  R"('GType.UUID' cannot be produced by a conversion yet: no text form is parsed.
The supported targets are as_string(), as_bool(), as_number(), as_number(GType.LONG) and as_number(GType.DOUBLE).)"});
  rows.push_back({"numeric id comparison", VE::NumericIdComparison{"has_id", "has_id(P.gt(\"3\"))"},
                  R"(Element ids are strings, so an order comparison (P.gt, P.gte, P.lt, P.lte, P.between, P.inside, P.outside) with a number can never hold. Compare with a string instead: has_id(P.gt("3")). Strings are ordered character by character, so "10" sorts before "9": P.gt("3") keeps "30" but not "10". Equality needs no change: has_id(3), has_id(P.eq(3)), has_id(P.neq(3)), has_id(P.within(1, 2)) and has_id(P.without(1, 2)) compare the number's text.)"});
  rows.push_back({"regex", VE::InvalidRegex{"(?<=a)", "invalid perl operator"},
                  R"(TextP.regex()/TextP.not_regex() take a regular expression in the syntax of RE2 (https://github.com/google/re2/wiki/Syntax), not Java's: classes [a-z], \d, \w, \s, groups (..), alternation |, quantifiers * + ? {n,m}, inline flags such as (?i). Look-around ((?=..), (?!..)) and back-references (\1) are not supported. Escape a literal metacharacter with a backslash (in a script string the backslash itself is doubled): g.v().has("name", TextP.regex("^ma\\.")). The match is unanchored: write ^...$ to match the whole string.)"});
  rows.push_back({"json path", VE::InvalidJsonPath{"a..b", "recursive descent"},
                  R"(A property path is a singular JSONPath (RFC 9535): member names and integer array indices only, e.g. jpath("meta.tags[0]"), jpath("$.meta.tags[-1]") (negative counts from the end) or jpath("meta['a.b'].k") (bracket notation for a name that holds a dot, a quote or a bracket, escaped with \' and \\). Use it as a key wherever a property name is taken, for example g.v().values(jpath("meta.k")) or g.v().has(jpath("meta.k"), 1), and as a step with json_path("$.meta.tags[0]") or .by(By::JsonPath("meta.k")). Recursive descent ('..'), wildcards ('*'), slices and filter expressions ('[?(...)]') are not supported. A plain string key such as values("a.b") is never parsed: it names a property that literally contains a dot. A path has at most 256 segments, and an index is at most 9007199254740991 (2^53 - 1) from either end.)"});
  rows.push_back({"sample weight", VE::SampleWeight{"string"},
                  R"(sample(n).by(..) draws each traverser with a probability proportional to its by() value, so the by() must yield a number of at least 0: a numeric property (g.e().sample(2).by("weight")) or a traversal ending in a number (g.v().sample(1).by(__.out_e().count())). Convert a numeric string with as_number() inside the by(), for example g.v().sample(1).by(__.values("score").as_number()), or drop by() for a uniform sample.)"});
  rows.push_back({"path not defined", VE::PathNotDefined{},
                  R"(Paths are recorded automatically for the steps that read them: label a position with as() and read it with select(), for example g.v("1").as("a").out().select("a"), or read the whole path with path(), for example g.v("1").out().path().)"});
  expect_rows(rows);
}

TEST(ValueErrorHelp, StepInputs) {
  constexpr std::string_view kVertexRule =
      R"(a vertex carries a label set, changed with add_label() and drop_label(), for example g.v().has_label("person").add_label("employee") or g.v(1).drop_label("person"))";
  constexpr std::string_view kEdgeRule =
      R"(an edge has exactly one label, changed with set_label(), for example g.e().has_label("knows").set_label("met"))";
  std::vector<Row> rows;
  rows.push_back({"set_label on a vertex", VE::LabelStepElementKind{"set_label", "edge", "vertex"},
                  "set_label() changes the label of an edge; " + std::string(kVertexRule) + "."});
  rows.push_back({"drop_label on an edge", VE::LabelStepElementKind{"drop_label", "vertex", "edge"},
                  "drop_label() changes the label set of a vertex; " + std::string(kEdgeRule) + "."});
  rows.push_back({"add_label on a value", VE::LabelStepElementKind{"add_label", "vertex", "string"},
                  "add_label() changes the label of a graph element, not of a value of type 'string': " +
                      std::string(kVertexRule) + "; " + std::string(kEdgeRule) +
                      ". Keep the elements in the stream (no values(), id() or label() before the step)."});
  rows.push_back({"local camelCase step", VE::LocalElementType{"toUpper", "strings", 2, "int64"},
                  R"(toUpper(local) transforms each element of the list a traverser holds, so every element must be a string (a null element stays null), but element 2 has type 'int64'.
Convert the elements first, for example g.v().values("name").fold().unfold().as_string().fold().to_upper(Scope.local), or keep only the strings with g.v().values("name").fold().unfold().is(typeOf(GType.STRING)).fold().to_upper(Scope.local).)"});
  rows.push_back({"local asString", VE::LocalElementType{"asString", "scalars", 0, "vertex"},
                  R"(asString(local) converts each element of the list a traverser holds to a string, and element 0 has type 'vertex', which has no string form.
Drop the null elements before converting, for example g.v().values("age").fold().unfold().not(__.is(typeOf(GType.NULL))).fold().as_string(Scope.local), or convert the stream before folding it: g.v().values("age").as_string().fold().)"});
  rows.push_back({"list step, traversal argument", VE::ListFunctionInput{"combine", "traversal argument", "list", "string"},
                  R"(The child traversal of combine() must yield a list as its first result. End it with fold() to turn its stream into a list, for example g.v().values("name").fold().combine(__.v().values("name").fold()); a traversal that yields nothing or null cannot be used.)"});
  rows.push_back({"merge of a non-collection", VE::ListFunctionInput{"merge", "incoming value", "list or map", "string"},
                  R"(merge() works on the list or the map a traverser holds. Collect the stream into a list with fold() first, for example g.v().values("name").fold().merge(["x"]), or merge two maps, for example g.v().project("name").by("name").merge(["other": "blueprint"]) (Vesk: #{other: "blueprint"}).)"});
  rows.push_back({"conjoin of a null", VE::ListFunctionInput{"conjoin", "incoming value", "list", "null"},
                  R"(conjoin() works on the list a traverser holds, and a null is not a list. Keep the null values out before the step, for example g.v().values("tags").not(__.is(typeOf(GType.NULL))).conjoin("-").)"});
  rows.push_back({"intersect of a string", VE::ListFunctionInput{"intersect", "incoming value", "list", "string"},
                  R"(intersect() works on the list a traverser holds (a fold(), a path(), a list-valued property). Collect the stream into a list with fold() first, for example g.v().values("name").fold().intersect(["x"]).)"});
  rows.push_back({"list argument", VE::ListFunctionInput{"difference", "argument", "list", "int64"},
                  R"(The argument of difference() is a list constant such as ["a", "b"] or a child traversal whose first result is a list, for example g.v().values("name").fold().difference(__.v().values("name").fold()); null and single values are not lists (wrap one value: ["a"]).)"});
  rows.push_back({"string step, traversal without result",
                  VE::StringFunctionInput{"concat", "traversal argument", "string", "no result"},
                  R"(A child traversal of concat() must yield a value for every traverser: its first result is appended. Make it always produce one, for example with coalesce(): g.v().values("name").concat(__.coalesce(__.values("lang"), __.constant(""))), or keep only the traversers it has a value for: g.v().where(__.values("lang")).values("name").concat(__.values("lang")).)"});
  rows.push_back({"string step, traversal of a number",
                  VE::StringFunctionInput{"concat", "traversal argument", "string", "int64"},
                  R"(A child traversal of concat() must yield a string (or null, which is skipped). Convert its result with as_string(), for example g.v().values("name").concat(" ").concat(__.values("age").as_string()); a list is joined into one string with conjoin(), for example g.v().values("name").concat(__.out().values("name").fold().conjoin(",")).)"});
  rows.push_back({"string step argument", VE::StringFunctionInput{"concat", "argument", "string", "int64"},
                  R"(The arguments of concat() are strings (a null is skipped) or child traversals, for example g.v().values("name").concat(" is ", "here") or g.v().values("name").concat(__.values("age").as_string()); convert a number with as_string() in a child traversal instead of passing it directly.)"});
  expect_rows(rows);
  // The merge example names its sample vertices freely; only its frame is fixed.
  const std::string merge = value_error_help(VE::ListFunctionInput{"merge", "argument", "map", "string"});
  EXPECT_TRUE(merge.starts_with("merge() of a map merges another map into it: pass a map constant or a "
                                "traversal whose first result is a map, for example g.v()"))
      << merge;
  EXPECT_NE(merge.find(".element_map().merge(__.v()"), std::string::npos) << merge;
  EXPECT_TRUE(merge.ends_with("; to merge lists, fold() the incoming stream into a list first.")) << merge;
}

TEST(ValueErrorHelp, GlobPatterns) {
  constexpr std::string_view kSummary = R"(
A pattern is a '/'-separated list of segments matched level by level below the start vertex: '*' (any value), '?' (one character), '**' (any number of levels, a whole segment only), '[a-z]' / '[!a-z]' (character classes), '{a,b}' (alternatives within one segment) and '\' to escape any of them, for example glob_path("**/src/*.{rs,toml}").)";
  const auto glob = [](std::string pattern, std::string reason) -> VE {
    return VE::InvalidGlobPattern{std::move(pattern), 0, std::move(reason)};
  };
  const auto rewritten = [&](std::string_view suggestion) {
    return R"('**' spans whole levels, so it must stand alone between slashes. Write glob_path(")" +
           std::string(suggestion) +
           R"(") instead, or plain glob_path("**") to match every level below the start vertex. A literal '*' is written '\*'.)" +
           std::string(kSummary);
  };
  const std::string slashes =
      R"(The pattern is relative to the start vertex: drop the leading and trailing '/' and the empty segments, for example glob_path("src/main.rs") instead of glob_path("/src//main.rs/"). Use '**' to match any number of levels.)" +
      std::string(kSummary);
  std::vector<Row> rows;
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
  rows.push_back({"unknown reason", glob("a", "something else"),
                  "Fix the pattern at the reported position." + std::string(kSummary)});
  rows.push_back({"stars glued on both sides", glob("a**b", "'**' must be a whole segment"), rewritten("a*/**/*b")});
  rows.push_back({"three stars", glob("x/***y", "'**' must be a whole segment"), rewritten("x/**/*y")});
  rows.push_back({"text between two runs is dropped", glob("a**b**c", "'**' must be a whole segment"),
                  rewritten("a*/**/*c")});
  rows.push_back({"leading run", glob("**x/y", "'**' must be a whole segment"), rewritten("**/*x/y")});
  rows.push_back({"escaped slash does not split", glob("a\\/b**/c", "'**' must be a whole segment"),
                  rewritten("a\\/b*/**/c")});
  rows.push_back({"escaped stars only: fixed example", glob("a*\\**\\*", "'**' must be a whole segment"),
                  R"('**' spans whole levels, so it must stand alone between slashes, for example glob_path("a*/**/*b") instead of glob_path("a**b"), or plain glob_path("**").)" +
                      std::string(kSummary)});
  expect_rows(rows);
}

TEST(ValueErrorHelp, RenderedInsideStepFailure) {
  const std::string_view expected[] = {"int64"};
  Error err = step_failed_error(
      type_mismatch_error_with_context(expected, "string", "\"abc\"",
                                       ValueOrigin{"vertex", "1", "person", "age"}),
      "sum", 2, std::nullopt,
      Boxed<StepFrame>(StepFrame{{"v()", "values(\"age\")", "sum()"}, 2, std::nullopt}));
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
