// concat(), conjoin() and format(), compiled from recorded calls and run
// through the driver on the modern graph.
#include <gtest/gtest.h>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

// Results come back as script text, which the expected values in this file rely on: a string keeps
// its quotes, null reads as (), a line break inside a string shows as \n, and a failed run is a
// single entry starting with "error: ". A run that yields nothing is the empty list.
std::vector<std::string> run_join(const graph::TraversalGraph& g, const Traversal& t) {
  return run_results(g, t, ResultText::kScript);
}

// Null is written two ways here: () as a result or in a step's text, but the word null when
// format() puts it into a template.
const value::Value kNull = value::Value::null();

// The option goes on the source, so a case has to start from limited(n) and chain inject() after
// it. The g() called here is the builder's; inside run_join the parameter g hides that name.
Traversal limited(std::int64_t n) { return g().with_option("traversal.max_string_bytes", val(n)); }

// `reached` is the full size the text would have had, not the excess: "ab" joined with "cd" under
// limit 3 reports 4. Both numbers are given as text and must match the message exactly.
std::vector<std::string> over(std::string_view n, std::string_view reached) {
  return {"error: Resource limit 'traversal.max_string_bytes' exceeded (limit " + std::string(n) +
          ", reached " + std::string(reached) + ")"};
}

TEST(JoinRunTest, Concat) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Null acts as nothing to add, which differs from the empty text: null with null stays null,
  // while null with "" becomes "". For child traversals, "marko" takes "-", then nothing for the
  // null, then "marko" again from identity(), giving "marko-marko". A child that yields null is
  // accepted, but one that yields no result is an error. The no-argument row spells out its vector
  // type because concat() also takes child traversals, and bare braces would not say which is
  // meant.
  const RunCase cases[] = {
      {"texts and ()", inject({val("a")}).concat({val("b"), kNull, val("c")}), {"\"abc\""}},
      {"no arguments", inject({val("a")}).concat(std::vector<value::Value>{}), {"\"a\""}},
      {"a null takes a text", inject({kNull}).concat({val("x")}), {"\"x\""}},
      {"a null stays null", inject({kNull}).concat({kNull}), {"()"}},
      {"null and the empty text", inject({kNull}).concat({val("")}), {"\"\""}},
      {"a number", inject({val(1)}).concat({val("x")}),
       {"error: Cast exception: expected type [string], got type 'int64'"}},
      {"a vertex", v({"1"}).concat({val("x")}), {"error: Cast exception: expected type [computed or vertexProperty or edgeProperty], got type 'vertex'"}},
      {"a number argument", inject({val("a")}).concat({val(1)}),
       {"error: The concat() step takes a string or null as its argument, but got int64"}},
      {"a property", v({"1"}).values({"name"}).concat({val("!")}), {"\"marko!\""}},
      {"child traversals",
       v({"1"}).values({"name"}).concat({__().constant(val("-")), __().constant(kNull), __().identity()}),
       {"\"marko-marko\""}},
      {"a child without result", inject({val("a")}).concat({__().limit(0)}),
       {"error: The concat() step takes a string or null as its traversal argument, but got no "
        "result (the traversal yielded nothing)"}},
      {"a child yielding a vertex", v({"1"}).values({"name"}).concat({__().constant(val(1))}),
       {"error: The concat() step takes a string or null as its traversal argument, but got int64"}},
      {"within the limit", limited(3).inject({val("ab")}).concat({val("c")}), {"\"abc\""}},
      {"over the limit", limited(3).inject({val("ab")}).concat({val("cd")}), over("3", "4")},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const RunCase& c : cases) EXPECT_EQ(run_join(modern, c.traversal), c.results) << c.name;
  // Writing a step as text does not check its arguments: the number 1 is printed here, though
  // running such a call gives the error in the table above.
  EXPECT_EQ(last_step_text(inject({val("a")}).concat({val("b"), kNull, val(1)})),
            "concat(\"b\", (), 1)");
  EXPECT_EQ(last_step_text(inject({val("a")}).concat({__().label()})), "concat(__.label())");
}

TEST(JoinRunTest, Conjoin) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // order() before fold() makes the joined names independent of the order in which out() reaches
  // them. The delimiter counts towards the limit: "a,b" is 3 bytes and fits, "a,bc" is 4 and does
  // not. An empty list gives the empty text, not an absent result. A path is accepted as a list,
  // but a list inside the list is refused, as fold().fold() shows.
  const RunCase cases[] = {
      {"strings", v({"1"}).out().values({"name"}).order().fold().conjoin(","),
       {"\"josh,lop,vadas\""}},
      {"empty delimiter", inject({val("a")}).fold().conjoin(""), {"\"a\""}},
      {"nulls left out", v({"1"}).values({"name", "age"}).fold().conjoin("-"), {"\"marko-29\""}},
      {"the empty list", inject({val(1)}).fold().limit(Scope::kLocal, 0).conjoin(","), {"\"\""}},
      {"numbers and booleans", inject({val(1), val(2.5), val(true)}).fold().conjoin(" "),
       {"\"1 2.5 true\""}},
      {"vertices", v({"1", "2"}).fold().conjoin(";"), {"\"v[1];v[2]\""}},
      {"a path", v({"1"}).out_e({"created"}).in_v().path().conjoin(" "),
       {"\"v[1] e[1][1-created->3] v[3]\""}},
      {"properties", v({"1"}).properties({"name"}).fold().conjoin(""), {"\"vp[name->marko]\""}},
      {"a string", inject({val("a")}).conjoin(","),
       {"error: The conjoin() step takes a list as its incoming value, but got string"}},
      {"a vertex", v({"1"}).conjoin(","),
       {"error: The conjoin() step takes a list as its incoming value, but got vertex"}},
      {"a list member", inject({val(1)}).fold().fold().conjoin(","),
       {"error: Cast exception: expected type [string], got type 'array<int64>'"}},
      {"within the limit", limited(3).inject({val("a"), val("b")}).fold().conjoin(","),
       {"\"a,b\""}},
      {"over the limit", limited(3).inject({val("a"), val("bc")}).fold().conjoin(","),
       over("3", "4")},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_join(modern, c.traversal), c.results) << c.name;
  EXPECT_EQ(last_step_text(inject({val("a")}).conjoin(",")), "conjoin(\",\")");
}

TEST(JoinRunTest, Format) {
  graph::TraversalGraph graph = graph::build_modern_graph();
  value::PropertyMap props;
  props.insert(value::ShortString("name"), val("x1"));
  // The key is present with a null value, unlike vertex 3, which has no age. The first writes "x1
  // is null"; the second drops the traverser.
  props.insert(value::ShortString("age"), kNull);
  // ASSERT_TRUE ends the test here on failure, since the null property row starts from vertex x.
  // The other rows start from a given id or from inject(), so the added vertex does not change
  // their results.
  ASSERT_TRUE(graph.add_vertex(value::ShortString("x"), {value::ShortString("thing")},
                           std::move(props)).has_value());
  // Each %{_} takes the next by(), starting over when they run out, so a single by("name") fills
  // both places. A placeholder that finds nothing drops the traverser: of vertices 1 and 3,
  // by("age") leaves only "29". "%%{x}", an unclosed brace and a key with a line break stay as
  // plain text, whereas "%{}" is a placeholder with an empty key and drops. An unusable by() is an
  // error even when the template has no placeholder. The limit covers the finished text: "<abc>"
  // is 5 bytes against 4.
  const RunCase cases[] = {
      {"properties", v({"1"}).format("%{name} is %{age}"), {"\"marko is 29\""}},
      {"a missing property drops", v({"3"}).format("%{name} is %{age}"), {}},
      {"a null property writes null", v({"x"}).format("%{name} is %{age}"), {"\"x1 is null\""}},
      {"the value", inject({val("s"), val(2), val(1.5)}).format("%{_}"),
       {"\"s\"", "\"2\"", "\"1.5\""}},
      {"a vertex value", v({"1"}).format("<%{_}>").limit(1), {"\"<v[1]>\""}},
      {"bys in turn", v({"1"}).format("%{_} and %{_}").by("name").by("age"),
       {"\"marko and 29\""}},
      {"one by serves both", v({"1"}).format("%{_}/%{_}").by("name"), {"\"marko/marko\""}},
      {"a by that finds nothing drops", v({"1", "3"}).format("%{_}").by("age"), {"\"29\""}},
      {"percent before the brace", inject({val(1)}).format("%%{x}"), {"\"%%{x}\""}},
      {"no closing brace", inject({val(1)}).format("a %{x"), {"\"a %{x\""}},
      {"a line break first", inject({val(1)}).format("%{a\nb}"), {"\"%{a\\nb}\""}},
      {"the empty key is a placeholder", inject({val(1)}).format("[%{}]"), {}},
      {"a path label", v({"1"}).as({"who"}).out({"created"}).format("%{who} created %{name}"),
       {"\"v[1] created lop\""}},
      {"a side effect", g().with_side_effect("sep", val("|")).inject({val("a")}).format("%{_}%{sep}"),
       {"\"a|\""}},
      {"no placeholders", inject({val(1)}).format("plain"), {"\"plain\""}},
      {"the empty template", inject({val(1)}).format(""), {"\"\""}},
      {"a list value", v({"1"}).values({"name"}).fold().format("%{_}"),
       {"error: Cast exception: expected type [string], got type 'array<string>'"}},
      {"a refused by", inject({val(1)}).format("x").by(by_order(Order::kAsc)),
       {"error: `format()` cannot use its by() #1: an order or Count is not a projection; this step "
        "applies each by() to a value"}},
      {"over the limit", limited(4).inject({val("abc")}).format("<%{_}>"), over("4", "5")},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run_join(graph, c.traversal), c.results) << c.name;
  // The by() belongs to the format step's own text, so the last step includes both calls.
  EXPECT_EQ(last_step_text(v().format("%{name}").by("a")), "format(\"%{name}\").by(\"a\")");
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
