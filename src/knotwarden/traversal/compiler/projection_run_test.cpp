// The one-to-one projection steps compiled from recorded calls and run on the
// modern sample graph (and on a small graph whose vertex stores a property
// named like a token).
#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/testing/damaged_text.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using K = StepCallKind;

// Fixes the result form to script text, so the expected rows below are written as literals:
// strings in quotes, maps as #{...}. A run that fails comes back as a row starting with "error: ",
// which lets one table hold both results and failures.
std::vector<std::string> run_on(const graph::TraversalGraph& g, const Traversal& t) {
  return run_results(g, t, ResultText::kScript);
}

// Reads labels, ids, keys, values, sacks and loop counts from the different things a traverser can
// hold. The cast errors show how the steps tell these apart: a result of values() is called a
// 'vertexProperty', an injected number 'computed', and a property of an edge 'edgeProperty'. A
// property element does have a label, which is its key.
TEST(ProjectionRunTest, ElementTokens) {
  // One graph serves the whole table. run_on takes it by const reference, so the cases do not
  // depend on their order.
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // The expected row for id() applied to the result of another id(): that result no longer counts
  // as a vertex and is reported as a 'vertexProperty'.
  const std::string no_cast_vertex_edge =
      "error: Cast exception: expected type [vertex or edge], got type 'vertexProperty'";
  // Each case holds a name, a traversal and the rows it must give, in order. The key cases show
  // that a token result remembers the step it came from: key after id() gives "id", and after
  // labels() gives "labels". Loop counts start at 0, so the body of times(3) sees 0, 1 and 2 and
  // the last round leaves 2; with times(2) the named loop leaves 1.
  const RunCase cases[] = {
      {"label of a vertex", v({"1"}).label(), {"\"person\""}},
      {"label of an edge", e({"0"}).label(), {"\"knows\""}},
      {"label of a property element", v({"1"}).properties({"age"}).label(), {"\"age\""}},
      {"label of a property value", v({"1"}).values({"age"}).label(),
       {"error: Cast exception: expected type [vertex or edge or vertex property], got type "
        "'vertexProperty'"}},
      {"label of an edge property", e({"0"}).properties({"weight"}).label(),
       {"error: Cast exception: expected type [vertex or edge or vertex property], got type "
        "'edgeProperty'"}},
      {"label of a number", inject({val(1)}).label(),
       {"error: Cast exception: expected type [vertex or edge or vertex property], got type "
        "'computed'"}},
      {"labels", v({"1"}).call(K::kLabels), {"[\"person\"]"}},
      {"id of a vertex", v({"1"}).id(), {"\"1\""}},
      {"id of an edge", e({"0"}).id(), {"\"0\""}},
      {"id after properties", v({"1"}).properties({"age"}).id(),
       {"error: Query execution error: property elements have no id in Knotwarden: a vertex "
        "property is identified by its vertex id and key"}},
      {"id after id", v({"1"}).id().id(), {no_cast_vertex_edge}},
      {"id of an edge property", e({"0"}).properties({"weight"}).id(),
       {"error: Cast exception: expected type [vertex or edge], got type 'edgeProperty'"}},
      {"key after id", v({"1"}).id().call(K::kKey), {"\"id\""}},
      {"key after labels", v({"1"}).call(K::kLabels).call(K::kKey), {"\"labels\""}},
      {"key of a property", v({"1"}).properties({"age"}).call(K::kKey), {"\"age\""}},
      {"value of a property", v({"1"}).properties({"age"}).call(K::kValue), {"29"}},
      {"value of a value", v({"1"}).values({"name"}).call(K::kValue), {"\"marko\""}},
      {"value of a token", v({"1"}).label().call(K::kValue), {"\"person\""}},
      {"value of a computed value", inject({val(1)}).call(K::kValue),
       {"error: Cast exception: expected type [vertexProperty or edgeProperty or pathProperty], "
        "got type 'computed'"}},
      {"constant", v({"1", "2"}).constant(val("x")), {"\"x\"", "\"x\""}},
      // An empty list of keys asks for none; no keys at all asks for every one.
      {"values of an empty key list", v({"1"}).values_list({}).count(), {"0"}},
      {"values of a key list", v({"1"}).values_list({"name"}), {"\"marko\""}},
      {"values without keys", v({"1"}).values().count(), {"2"}},
      {"sack without one", v({"1"}).call(K::kSack), {"()"}},
      {"loops outside a loop", v({"1"}).loops(), {"0"}},
      // The body's loops() sees the count of the round it runs in.
      {"loops in a loop", v({"1"}).repeat(__().loops()).times(3), {"2"}},
      {"loops by name", v({"1"}).repeat("r", __().loops("r")).times(2), {"1"}},
      {"an unknown loop name", v({"1"}).loops("x"),
       {"error: loops(\"x\") names no enclosing repeat()"}},
      // A step that yields one traverser per input is not run before count():
      // the input is counted, also where the step would refuse it.
      {"count skips a step that cannot drop", inject({val(1)}).constant(val(2)).count(), {"1"}},
      {"count skips label() on a number", inject({val(1)}).label().count(), {"1"}},
      {"count skips loops() of an unknown name", v({"1"}).loops("x").count(), {"1"}},
  };
  // EXPECT_EQ lets the rest of the table run after a mismatch, and the name tells which case it
  // was. The vectors compare in order, so a missing, extra or swapped row fails.
  for (const RunCase& c : cases) EXPECT_EQ(run_on(modern, c.traversal), c.results) << c.name;
}

// Covers project(), path(), map(), select() and their by() modulators. When there are more keys
// than by()s, the by()s are used in turn: three keys with by("name").by("age") read name, age and
// name again, which for josh gives a: "josh", b: 32, c: "josh". A by() that finds nothing leaves
// out its key in project(), but drops the whole traverser in path() and in a select() of one
// label.
TEST(ProjectionRunTest, ProjectAndSelect) {
  // For a select() key, the cases pin the order of lookup: an entry of the current map first, then
  // a side effect, then a path label. Keys are resolved one by one, so select({"a", "s"}) can take
  // a from a label and s from a side effect.
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Shared by the Pop cases, where label a is bound twice, first to v[1] and then to v[3].
  // Pop.last, also the choice when no Pop is given, reads "lop" and Pop.first reads "marko".
  const ByArg name = by_key("name");
  // A by() a step cannot use is refused at different moments. project() and a local order() refuse
  // when a traverser reaches them, so an empty input gives no rows and no error. path() and
  // group() refuse even over an empty input. For duplicate keys, select({"a", "b", "a"}) keeps one
  // slot for a, and the third by() overwrites what the first put there. A path window cuts each
  // path without removing duplicates, so two paths through v[4] give the same row twice.
  const RunCase cases[] = {
      {"project cycles its by()s", v({"4"}).project({"a", "b", "c"}).by("name").by("age"),
       {"#{a: \"josh\", b: 32, c: \"josh\"}"}},
      {"a by() that finds nothing leaves its key out",
       v({"3"}).project({"a", "b", "c"}).by("name").by("age"),
       {"#{a: \"lop\", c: \"lop\"}"}},
      {"project without by()", inject({val(1)}).project({"a", "b"}), {"#{a: 1, b: 1}"}},
      {"duplicate keys stay", inject({val(1)}).project({"a", "a"}), {"#{a: 1}"}},
      {"first result of a child", v({"1"}).project({"o"}).by(__().out().values({"name"})),
       {"#{o: \"josh\"}"}},
      {"project refuses an order", v({"1"}).project({"a"}).by(by_order(Order::kDesc)),
       {"error: `project()` cannot use its by() #1: an order or Count is not a projection; this "
        "step applies each by() to a value"}},
      {"no refusal without traversers",
       v().has_label({"nothing"}).project({"a"}).by(by_order(Order::kDesc)), {}},
      {"project without keys", inject({val(1)}).project({}),
       {"error: Property 'keys' not found on element type 'project'"}},

      {"path", v({"1"}).out({"created"}).path(), {"[v[1], v[3]]"}},
      {"path by name", v({"1"}).out({"created"}).path().by("name"), {"[\"marko\", \"lop\"]"}},
      {"path by()s in turn",
       v({"1"}).out({"knows"}).out({"created"}).path().by("name").by(by_token(ByArg::Form::kId)),
       {"[\"marko\", \"4\", \"ripple\"]", "[\"marko\", \"4\", \"lop\"]"}},
      {"path by() of nothing drops", v({"1"}).out({"created"}).path().by("age"), {}},
      {"path window", v({"1"}).as({"a"}).out({"knows"}).as({"b"}).out().path().from({"a"}).to({"b"}),
       {"[v[1], v[4]]", "[v[1], v[4]]"}},
      {"path window in the wrong order",
       v({"1"}).as({"b"}).out({"created"}).as({"a"}).path().from({"a"}).to({"b"}),
       {"error: Query execution error: the path position labelled 'a' comes after the one "
        "labelled 'b', so from() and to() select no sub-path; swap them or label the positions in "
        "path order with as()"}},
      {"path window of a missing label", v({"1"}).path().from({"x"}),
       {"error: Property 'x' not found on element type 'path'"}},
      {"path refuses an order", v({"1"}).path().by(by_order(Order::kAsc)),
       {"error: `path()` cannot use its by() #1: an order or Count is not a projection; this "
        "step applies each by() to a value"}},
      {"path refuses before the run too",
       v().has_label({"nothing"}).path().by(by_order(Order::kAsc)),
       {"error: `path()` cannot use its by() #1: an order or Count is not a projection; this "
        "step applies each by() to a value"}},
      {"a local order refuses only when reached",
       v().has_label({"nothing"}).fold().unfold().order(Scope::kLocal).by(by_labels({"a"})), {}},
      {"a local order is not run before a count",
       v({"1"}).fold().order(Scope::kLocal).by(by_labels({"a"})).count(), {"1"}},
      {"a local order refuses when reached",
       v({"1"}).fold().order(Scope::kLocal).by(by_labels({"a"})),
       {"error: `order()` cannot use its by() #1: a vertex-label list is not a projection this "
        "step can use"}},
      {"group refuses over an empty input",
       v().has_label({"nothing"}).group().by(by_order(Order::kAsc)),
       {"error: `group()` cannot use its by() #1: an order is not a projection this step can "
        "use"}},
      {"path reports the first refusal", v({"1"}).path().by("name").by(by_column(Column::kKeys)),
       {"error: `path()` cannot use its by() #2: a Column (keys/values) is a sort key only "
        "order() takes"}},
      {"map", v({"1"}).map(__().out().values({"name"})), {"\"josh\""}},
      {"map of nothing drops", v({"1", "2"}).map(__().out()), {"v[4]"}},
      {"select two labels",
       v({"1"}).as({"a"}).out({"created"}).as({"b"}).select({"a", "b"}).by("name"),
       {"#{a: \"marko\", b: \"lop\"}"}},
      {"select one label", v({"1"}).as({"a"}).out({"created"}).select({"a"}).by("name"),
       {"\"marko\""}},
      {"select cycles its by()s",
       v({"1"}).as({"a"}).out({"knows"}).as({"b"}).select({"a", "b"}).by("name").by("age"),
       {"#{a: \"marko\", b: 32}", "#{a: \"marko\", b: 27}"}},
      {"one key takes the last by()",
       v({"1"}).as({"a"}).select({"a"}).by("name").by("age"), {"29"}},
      {"a label missing from the path drops",
       v({"1"}).as({"a"}).select({"a", "x"}).as({"x"}), {}},
      {"duplicate keys share a slot",
       v({"1"}).as({"a"}).out({"knows"}).as({"b"}).select({"a", "b", "a"}).by("age").by("name")
           .by(by_token(ByArg::Form::kLabel)),
       {"#{a: \"person\", b: \"josh\"}", "#{a: \"person\", b: \"vadas\"}"}},
      {"last", v({"1"}).as({"a"}).out({"created"}).as({"a"}).select({"a"}).by(name), {"\"lop\""}},
      {"Pop.last", v({"1"}).as({"a"}).out({"created"}).as({"a"}).select(Pop::kLast, {"a"}).by(name),
       {"\"lop\""}},
      {"Pop.first", v({"1"}).as({"a"}).out({"created"}).as({"a"}).select(Pop::kFirst, {"a"}).by(name),
       {"\"marko\""}},
      {"Pop.all", v({"1"}).as({"a"}).out({"created"}).as({"a"}).select(Pop::kAll, {"a"}),
       {"[v[1], v[3]]"}},
      {"Pop.mixed", v({"1"}).as({"a"}).out({"created"}).as({"a"}).select(Pop::kMixed, {"a"}),
       {"[v[1], v[3]]"}},
      {"Pop.all of one", v({"1"}).as({"a"}).select(Pop::kAll, {"a"}), {"[v[1]]"}},
      {"Pop.mixed of one", v({"1"}).as({"a"}).select(Pop::kMixed, {"a"}), {"v[1]"}},
      {"Pop.mixed splices an oldest list",
       inject({value::Value::list({val(1), val(2)})}).as({"a"}).constant(val(3)).as({"a"})
           .select(Pop::kMixed, {"a"}),
       {"[1, 2, 3]"}},
      {"Pop.mixed splices an oldest labels() list",
       v({"1"}).call(K::kLabels).as({"a"}).constant(val(3)).as({"a"}).select(Pop::kMixed, {"a"}),
       {"[\"person\", 3]"}},
      {"a map entry wins over a label",
       inject({val(5)}).as({"x"}).constant(value::Value::object([] {
         // The current value is a map with x = 1 while the label x names the number 5. The
         // expected 1 shows that the entry is looked up before the path label.
         value::PropertyMap m;
         m.insert(value::ShortString("x"), val(1));
         return m;
       }())).select({"x"}),
       {"1"}},
      {"a side effect", inject({val(1), val(2)}).aggregate("x").select({"x"}),
       {"[1, 2]", "[1, 2]"}},
      {"a declared side effect", g().with_side_effect("x", val(5)).inject({val(1)}).select({"x"}),
       {"5"}},
      {"a side effect wins over a label", inject({val(1)}).as({"x"}).aggregate("x").select({"x"}),
       {"[1]"}},
      {"a map entry wins over a side effect",
       inject({val(5)}).constant(value::Value::object([] {
         // aggregate("x") stores this very map under x, so a lookup that began with side effects
         // would return a list holding the map and not 1.
         value::PropertyMap m;
         m.insert(value::ShortString("x"), val(1));
         return m;
       }())).aggregate("x").select({"x"}),
       {"1"}},
      {"a side effect and a label", inject({val(5)}).as({"a"}).aggregate("s").select({"a", "s"}),
       {"#{a: 5, s: [5]}"}},
      {"a side effect by a traversal key",
       inject({val(1)}).aggregate("x").select(__().constant(val("x"))), {"[1]"}},
      {"a side effect through by()", v({"1"}).aggregate("x").select({"x"}).by(__().count(Scope::kLocal)),
       {"1"}},
      {"select by() on a scalar", inject({val(1)}).as({"a"}).select({"a"}).by("name"),
       {"error: Property 'name' not found on element type 'scalar value'"}},
      {"select by() on a vertex without it", v({"3"}).as({"a"}).select({"a"}).by("age"), {}},
      {"select refuses a Column", v({"1"}).as({"a"}).select({"a"}).by(by_column(Column::kKeys)),
       {"error: `select()` cannot use its by() #1: a Column (keys/values) is a sort key only "
        "order() takes"}},
      {"select by traversal", v({"1"}).as({"a"}).select(__().constant(val("a"))).by("name"),
       {"\"marko\""}},
      {"select by traversal of nothing", v({"1"}).as({"a"}).select(__().values({"missing"})), {}},
      {"column keys", v().group_count().by(by_token(ByArg::Form::kLabel)).select(Column::kKeys),
       {"[\"person\", \"software\"]"}},
      {"column values", v().group_count().by(by_token(ByArg::Form::kLabel)).select(Column::kValues),
       {"[4, 2]"}},
      {"column of a number", inject({val(1)}).select(Column::kKeys),
       {"error: Cast exception: expected type [map or entry], got type 'int64'"}},
      {"column of a missing property", v({"1"}).properties({"name"}).select(Column::kKeys),
       {"error: Cast exception: expected type [map or entry], got type 'string'"}},
  };
  // Rows for Pop depend on how many values a label has: Pop.all gives a list even for one value,
  // while Pop.mixed gives a single value bare. When the oldest value is itself a list, Pop.mixed
  // continues that list, so [1, 2] followed by 3 gives [1, 2, 3] and not a list within a list.
  for (const RunCase& c : cases) EXPECT_EQ(run_on(modern, c.traversal), c.results) << c.name;
}

// A map that enters by inject() stays a plain value; select() finds its keys
// as it finds those of the same map made by constant().
TEST(ProjectionRunTest, SelectLooksIntoInjectedMaps) {
  namespace tv = value::test_values;
  // The injected maps carry all the data here; the graph is needed only to run against.
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // x holds a scalar and y a list, so the cases can tell an entry handed on whole ([1, 2]) from
  // one counted by its by() (2). Selecting y before x also shows that the result follows the order
  // of the select() keys, not that of the map.
  const value::Value obj = tv::Obj({{"x", tv::I(1)}, {"y", tv::L({tv::I(1), tv::I(2)})}});
  // A map with the number 1 as a key beside the text key "x". select({"x"}) must still find the
  // text key, and the number key is reached by a traversal that yields the number itself, not its
  // text.
  const value::Value mixed_keys = tv::M({{tv::I(1), tv::S("one")}, {tv::S("x"), tv::I(2)}});
  // A missing key and a scalar input both drop the traverser without an error. In the last two
  // cases barrier() merges equal traversers, and the by() writes to a side effect: it has to run
  // once for each merged walker, so three equal maps must leave [1, 1, 1] in "seen". Running it
  // once per merged traverser would record a single 1.
  const RunCase cases[] = {
      {"one key", inject({obj}).select({"y"}), {"[1, 2]"}},
      {"the same map from constant()", inject({val(0)}).constant(obj).select({"y"}), {"[1, 2]"}},
      {"several keys", inject({obj}).select({"y", "x"}), {"#{y: [1, 2], x: 1}"}},
      {"a missing key drops", inject({obj}).select({"z"}), {}},
      {"the entry wins over a side effect", inject({obj}).aggregate("x").select({"x"}), {"1"}},
      {"the entry wins over a label", inject({obj}).as({"x"}).select({"x"}), {"1"}},
      {"a key with a by()", inject({obj}).select({"y"}).by(__().count(Scope::kLocal)), {"2"}},
      {"a map with other keys", inject({mixed_keys}).select({"x"}), {"2"}},
      {"a number key by a traversal", inject({mixed_keys}).select(__().constant(val(1))),
       {"\"one\""}},
      {"a text key by a traversal", inject({obj}).select(__().constant(val("x"))), {"1"}},
      {"a scalar has no entries", inject({val(5)}).select({"x"}), {}},
      {"a by() writing side effects runs per walker of a merged traverser",
       inject({obj, obj, obj}).barrier().select({"x"}).by(__().aggregate("seen")).cap({"seen"}),
       {"[1, 1, 1]"}},
      {"and so does one on a label",
       inject({val(7), val(7)}).as({"a"}).barrier().select({"a"}).by(__().aggregate("seen"))
           .cap({"seen"}),
       {"[7, 7]"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_on(modern, c.traversal), c.results) << c.name;
}

// Checks the text of a recorded json_path() step on both sides of the length at which quoted text
// is shortened.
TEST(ProjectionRunTest, AJsonPathsTextIsCutAsEveryQuotedText) {
  // 2 characters for "$." and 70 letters make 72, the length that the shortened text must report.
  const std::string long_path = "$." + std::string(70, 'a');
  // The first 64 characters stay: "$." and 62 letters. The ellipsis stands inside the quotes, and
  // the full length follows after them.
  EXPECT_EQ(last_step_text(v().json_path(long_path)),
            "json_path(\"$." + std::string(62, 'a') + "\u2026\" (72 chars))");
  // A short path is printed whole, with no length added.
  EXPECT_EQ(last_step_text(v().json_path("$.a")), "json_path(\"$.a\")");
}

// Checks how recorded select() and project() steps print, without running them. The modulators
// belong to the step they modify, so the text of the last step includes its by() calls.
TEST(ProjectionRunTest, SelectScriptForms) {
  EXPECT_EQ(last_step_text(v().select({"a"})), "select(\"a\")");
  // An explicit Pop.last prints the same as no Pop at all, because it is the default.
  EXPECT_EQ(last_step_text(v().select(Pop::kLast, {"a"})), "select(\"a\")");
  // Any other Pop is printed, ahead of the keys.
  EXPECT_EQ(last_step_text(v().select(Pop::kAll, {"a", "b"}).by("x")),
            "select(Pop.all, \"a\", \"b\").by(\"x\")");
  // The builder takes the Pop after the child traversal, but the text puts it first, as it does
  // for keys.
  EXPECT_EQ(last_step_text(v().select(__().label(), Pop::kFirst)), "select(Pop.first, __.label())");
  EXPECT_EQ(last_step_text(v().select(Column::kValues)), "select(Column.values)");
  // The by()s print in the order they were recorded, and a child traversal is written from its
  // anonymous start, as __.count().
  EXPECT_EQ(last_step_text(v().project({"a", "b"}).by("x").by(__().count())),
            "project(\"a\", \"b\").by(\"x\").by(__.count())");
  // Of 17 keys the first 16 are printed; an ellipsis and the total number of items stand for the
  // rest.
  EXPECT_EQ(last_step_text(v().project({"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9",
                                        "k10", "k11", "k12", "k13", "k14", "k15", "k16", "k17"})),
            "project(\"k1\", \"k2\", \"k3\", \"k4\", \"k5\", \"k6\", \"k7\", \"k8\", "
            "\"k9\", \"k10\", \"k11\", \"k12\", \"k13\", \"k14\", \"k15\", \"k16\", "
            "\u2026 (17 items))");
}

// Covers value_map() and element_map() on vertices, edges, records and values that are neither.
// value_map() wraps each property value in a list and adds id and label only when tokens are asked
// for. element_map() gives bare values and includes id and label without being asked.
TEST(ProjectionRunTest, ElementMaps) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Spells out with(WithOptions.tokens, value) so that the table can vary the value alone: ids
  // adds just the id, keys adds neither token.
  const auto with_tokens = [](const Traversal& t, WithOptions value) {
    return t.with(WithOptions::kTokens, value);
  };
  // The requested keys only choose properties: asking for age, name, name and x gives name then
  // age, in the element's order, with the duplicate and the unknown key ignored. The by() of
  // value_map() receives the whole list as one traverser, so skip(1) drops that list and its
  // property, while id and label are left alone. element_map() over a record filters its entries
  // but does not unwrap them, which is why name stays ["marko"] there.
  const RunCase cases[] = {
      {"value_map", v({"1"}).value_map(), {"#{name: [\"marko\"], age: [29]}"}},
      {"value_map keys follow the element", v({"1"}).value_map({"age", "name", "name", "x"}),
       {"#{name: [\"marko\"], age: [29]}"}},
      {"value_map with tokens", v({"3"}).value_map(true),
       {"#{id: \"3\", label: \"software\", name: [\"lop\"], lang: [\"java\"]}"}},
      {"value_map of an edge", e({"0"}).value_map(true), {"#{id: \"0\", label: \"knows\", weight: [0.5]}"}},
      {"with(tokens) alone", v({"1"}).value_map({"name"}).with(WithOptions::kTokens),
       {"#{id: \"1\", label: \"person\", name: [\"marko\"]}"}},
      {"with(tokens, ids)", with_tokens(v({"1"}).value_map({"name"}), WithOptions::kIds),
       {"#{id: \"1\", name: [\"marko\"]}"}},
      {"with(tokens, keys)", with_tokens(v({"1"}).value_map({"name"}), WithOptions::kKeys),
       {"#{name: [\"marko\"]}"}},
      {"with an option it does not take", v({"1"}).value_map().with(WithOptions::kIndexer),
       {"error: `value_map()` cannot use its with() #1: value_map(): WithOptions.indexer is not an "
        "option of value_map(), which takes WithOptions.tokens"}},
      {"with a value tokens does not take", with_tokens(v({"1"}).value_map(), WithOptions::kList),
       {"error: `value_map()` cannot use its with() #1: value_map(): WithOptions.list is not a "
        "value of WithOptions.tokens (ids, labels, all, none)"}},
      {"by() of the lists", v({"1"}).value_map(true).by(__().unfold()),
       {"#{id: \"1\", label: \"person\", name: \"marko\", age: 29}"}},
      {"by() dropping a property", v({"1"}).value_map(true).by(__().skip(1)),
       {"#{id: \"1\", label: \"person\"}"}},
      {"by() a key", v({"1"}).value_map().by("name"),
       {"error: `value_map()` cannot use its by() #1: value_map() applies by() to each "
        "property's value list; only a traversal can take it"}},
      {"two by()s", v({"1"}).value_map().by(__().count(Scope::kLocal)).by(__().count(Scope::kLocal)),
       {"error: `value_map()` cannot use its by() #2: value_map() takes a single by()"}},
      {"value_map of a value", v({"1"}).values({"name"}).value_map(),
       {"error: Cast exception: expected type [vertex or edge], got type 'vertexProperty'"}},
      {"value_map of a computed value", inject({val(1)}).value_map(),
       {"error: Cast exception: expected type [vertex or edge], got type 'computed'"}},

      {"element_map", v({"1"}).element_map(),
       {"#{id: \"1\", label: \"person\", name: \"marko\", age: 29}"}},
      {"element_map of an edge", e({"0"}).element_map(),
       {"#{id: \"0\", label: \"knows\", weight: 0.5}"}},
      {"element_map keys", v({"1"}).element_map({"age", "x"}),
       {"#{id: \"1\", label: \"person\", age: 29}"}},
      {"element_map of a record", v({"1"}).value_map(true).element_map({"name"}),
       {"#{id: \"1\", label: \"person\", name: [\"marko\"]}"}},
      {"element_map of a record unchanged", v({"1"}).value_map(true).element_map(),
       {"#{id: \"1\", label: \"person\", name: [\"marko\"], age: [29]}"}},
      {"element_map of an object", v().group_count().by(by_token(ByArg::Form::kLabel)).element_map({"person"}),
       {"#{person: 4}"}},
      {"element_map of a computed value", inject({val(1)}).element_map(),
       {"error: Cast exception: expected type [vertex or edge or object], got type 'computed'"}},
      {"element_map takes no by()", v({"1"}).element_map().by("x"),
       {"error: `element_map()` cannot use its by() #1: element_map() does not take by() modulators"}},
  };
  // The refused options and by()s are compared as full messages, including the position of the
  // modulator (#1 or #2), so rewording an error means changing its row here.
  for (const RunCase& c : cases) EXPECT_EQ(run_on(modern, c.traversal), c.results) << c.name;
}

// Reads a nested property through a JSON path used as a map key, then checks how such steps print.
// The graph has a single vertex, so each run must give one row.
TEST(ProjectionRunTest, ElementMapPathsAndForms) {
  graph::TraversalGraph g;
  // The nested object gives the path $.address.city something to reach; the plain property name
  // stands beside it for the case that mixes both forms of key.
  value::PropertyMap address;
  address.insert(value::ShortString("city"), val("Oslo"));
  value::PropertyMap props;
  props.insert(value::ShortString("name"), val("a"));
  props.insert(value::ShortString("address"), value::Value::object(std::move(address)));
  // The checks that follow need this vertex, so a failed insert ends the test. props is moved from
  // here on and must not be used again.
  ASSERT_TRUE(g.add_vertex(value::ShortString("v1"), {value::ShortString("thing")},
                           std::move(props)).has_value());
  auto path = value::parse_json_path("$.address.city");
  // The result is dereferenced on the next statement, so a failed parse has to stop the test here.
  ASSERT_TRUE(path.has_value());
  // The keys share one parsed path, since several recordings below refer to it.
  const auto jpath = std::make_shared<const value::JsonPath>(std::move(*path));
  // Records the step from KeyArgs directly, because the list of keys can then mix names and JSON
  // paths. tokens stands for the leading true argument of the script form.
  const auto keyed = [&](K kind, bool tokens, KeyList keys) {
    KeyArgs a;
    a.keys = std::move(keys);
    a.include_tokens = tokens;
    return v().call(kind, std::move(a));
  };
  // The entry is named by the text of the path, which is printed in quotes where a plain name is
  // not. value_map() wraps the value found in a list, just as it does for a named property.
  EXPECT_EQ(run_on(g, keyed(K::kValueMap, false, {KeyOrPath::json_path(jpath)})),
            std::vector<std::string>{"#{\"$.address.city\": [\"Oslo\"]}"});
  // The same path under element_map() gives the bare text, after id and label and in the order of
  // the keys.
  EXPECT_EQ(run_on(g, keyed(K::kElementMap, false,
                            {KeyOrPath::name(value::ShortString("name")), KeyOrPath::json_path(jpath)})),
            std::vector<std::string>{"#{id: \"v1\", label: \"thing\", name: \"a\", \"$.address.city\": \"Oslo\"}"});
  // A property holding an object becomes one item of the list; its own entries are not spread into
  // the outer map.
  EXPECT_EQ(run_on(g, v().value_map({"address"})),
            std::vector<std::string>{"#{address: [#{city: \"Oslo\"}]}"});

  // A name prints in quotes and a path without them, which keeps the two forms of key apart in the
  // text.
  EXPECT_EQ(last_step_text(keyed(K::kValueMap, true, {KeyOrPath::name(value::ShortString("a")),
                                             KeyOrPath::json_path(jpath)})),
            "value_map(true, \"a\", $.address.city)");
  EXPECT_EQ(last_step_text(v().value_map(true, {"a"})), "value_map(true, \"a\")");
  EXPECT_EQ(last_step_text(v().value_map(true)), "value_map(true)");
  // Tokens requested through with() print as that modulator and are not folded into a leading
  // true.
  EXPECT_EQ(last_step_text(v().value_map({"a"}).with(WithOptions::kTokens, WithOptions::kIds)),
            "value_map(\"a\").with(WithOptions.tokens, WithOptions.ids)");
  EXPECT_EQ(last_step_text(v().element_map({"a", "b"})), "element_map(\"a\", \"b\")");
}

// A stored property named "label" or "id" is read by values(); label() and
// id() read the element's own fields.
TEST(ProjectionRunTest, StoredTokenNames) {
  // Both stored texts differ from the vertex's own label "thing" and id "v1", so a step that reads
  // the wrong one shows it in its result.
  graph::TraversalGraph g;
  value::PropertyMap props;
  props.insert(value::ShortString("label"), val("stored label"));
  props.insert(value::ShortString("id"), val("stored id"));
  ASSERT_TRUE(g.add_vertex(value::ShortString("v1"), {value::ShortString("thing")},
                           std::move(props)).has_value());
  // The checks go in pairs, the stored property first and then the element's own field, once for
  // label and once for id.
  EXPECT_EQ(run_on(g, v().values({"label"})), std::vector<std::string>{"\"stored label\""});
  EXPECT_EQ(run_on(g, v().label()), std::vector<std::string>{"\"thing\""});
  EXPECT_EQ(run_on(g, v().values({"id"})), std::vector<std::string>{"\"stored id\""});
  EXPECT_EQ(run_on(g, v().id()), std::vector<std::string>{"\"v1\""});
}

// A stored compressed text that no longer decodes is reported by every step
// that would hand its text on, never read as "".
TEST(ProjectionRunTest, DamagedCompressedTextIsReported) {
  // Makes a new value at each call, as one damaged text is stored directly on the vertex and
  // another inside an object.
  const auto bad = [] { return value::Value::compressed(value::testing::undecodable_record()); };
  graph::TraversalGraph g;
  value::PropertyMap doc;
  // Hides the damage one level down, so a step that checks only the top value of doc would not
  // notice it.
  doc.insert(value::ShortString("body"), bad());
  value::PropertyMap props;
  props.insert(value::ShortString("text"), bad());
  props.insert(value::ShortString("doc"), value::Value::object(std::move(doc)));
  ASSERT_TRUE(g.add_vertex(value::ShortString("v1"), {value::ShortString("thing")},
                           std::move(props)).has_value());
  // The error is the only row expected, even from element_map(), which could still read the id and
  // label: no partly filled map is handed on.
  const std::vector<std::string> damaged = {"error: compressed property: the value does not decompress"};
  // The first two cases read every property and so meet both damaged texts. The other two name doc
  // alone, so their error has to come from the body nested inside it.
  const RunCase cases[] = {
      {"value_map", v().value_map(), damaged},
      {"element_map", v().element_map(), damaged},
      {"element_map of the object", v().element_map({"doc"}), damaged},
      {"Column.values of the object", v().properties({"doc"}).select(Column::kValues), damaged},
  };
  // Runs on the damaged graph, not the modern one, and expects the same error text from each step,
  // whichever way it reached the value.
  for (const RunCase& c : cases) EXPECT_EQ(run_on(g, c.traversal), c.results) << c.name;
  // The keys alone never read the values.
  EXPECT_EQ(run_on(g, v().properties({"doc"}).select(Column::kKeys)),
            std::vector<std::string>{"[\"body\"]"});
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
