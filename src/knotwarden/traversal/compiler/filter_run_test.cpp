// The filter steps on keys, ids, labels and values, is and the list tests,
// where(P) and coin, compiled from recorded calls and run through the driver
// on the modern sample graph: exact results, their order and the errors as a
// run reports them.
#include <gtest/gtest.h>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using value::PredicateKind;
using value::Value;
using PA = PredicateArg;

// The script form keeps types apart in the expected lists: 29 is an integer, 29.0 a float and a
// quoted text a string. Errors are entries of the same list, so an empty list means that the run
// succeeded and kept nothing.
std::vector<std::string> filter_run(const graph::TraversalGraph& g, const Traversal& t) {
  return run_results(g, t, ResultText::kScript);
}

// Elements of an initializer list are const and cannot be moved out, so each value is cloned into
// the map.
Value filter_object(std::initializer_list<std::pair<const char*, Value>> entries) {
  value::PropertyMap m;
  for (const auto& [k, v] : entries) m.insert(value::ShortString(k), value::clone_value(v));
  return Value::object(std::move(m));
}

// has(key) and has_not(key) test presence, not content: a null member counts as present. They
// split the valid inputs between them, but an input of the wrong type fails both, so has_not never
// reads "cannot have keys" as "key missing".
TEST(FilterRunTest, KeySteps) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const std::string five_kinds =
      "error: Cast exception: expected type [computed or vertexProperty or edgeProperty or vertex "
      "or edge], got type 'path'";
  // The dotted key is looked up whole, so {a: {b: 1}} has no "a.b". has_key keeps the order in
  // which properties arrive: asked for age and name, it still yields name first. An empty key list
  // keeps no vertex, yet on a path it fails, so the type check must not be skipped when there are
  // no keys. The two steps also word their errors differently for the number 1: has(key) names the
  // value's type, int64, while has_key names the traverser kind, computed.
  const RunCase cases[] = {
      {"has(key) keeps the persons",
       v().has("age").values({"name"}),
       {"\"marko\"", "\"vadas\"", "\"josh\"", "\"peter\""}},
      {"has_not(key) keeps the software",
       v().has_not("age").values({"name"}),
       {"\"lop\"", "\"ripple\""}},
      {"has_not of a key every vertex has", v().has_not("name"), {}},
      {"a dotted key is a name, not a path",
       inject({filter_object({{"a", filter_object({{"b", val(1)}})}})}).has("a.b"),
       {}},
      {"a null member is present",
       inject({filter_object({{"a", Value::null()}})}).has("a"),
       {"#{a: ()}"}},
      {"has_not drops a null member",
       inject({filter_object({{"a", Value::null()}})}).has_not("a"),
       {}},
      {"has(key) of a number",
       inject({val(1)}).has("a"),
       {"error: Cast exception: expected type [object], got type 'int64'"}},
      {"has(key) of a path", v({"1"}).path().has("a"), {five_kinds}},
      {"has_not fails where has fails", v({"1"}).path().has_not("a"), {five_kinds}},
      {"has(key) of a string property",
       v({"1"}).properties({"name"}).has("city"),
       {"error: Cast exception: expected type [object], got type 'string'"}},
      {"an edge without the key", e().has("nothing"), {}},
      {"has_not keeps every edge", e({"0"}).has_not("nothing").id(), {"\"0\""}},
      {"has_key on properties",
       v({"1"}).properties().has_key({"age"}).call(StepCallKind::kValue),
       {"29"}},
      {"has_key with two keys",
       v({"1"}).properties().has_key({"age", "name"}).call(StepCallKind::kKey),
       {"\"name\"", "\"age\""}},
      {"has_key on vertices",
       v().has_key({"age"}).values({"name"}),
       {"\"marko\"", "\"vadas\"", "\"josh\"", "\"peter\""}},
      {"has_key takes an object",
       inject({filter_object({{"a", val(1)}})}).has_key({"a"}),
       {"#{a: 1}"}},
      {"has_key refuses a computed value",
       inject({val(1)}).has_key({"a"}),
       {"error: Cast exception: expected type [vertex or vertexProperty or edge or edgeProperty or "
        "object], got type 'computed'"}},
      {"has_key with no key keeps nothing", v().has_key({}), {}},
      {"has_key on a path",
       v({"1"}).path().has_key({}),
       {"error: Cast exception: expected type [vertex or vertexProperty or edge or edgeProperty or "
        "object], got type 'path'"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which case of the
  // table failed.
  for (const RunCase& c : cases) EXPECT_EQ(filter_run(modern, c.traversal), c.results) << c.name;
  EXPECT_EQ(last_step_text(v().has("age")), "has(\"age\")");
  EXPECT_EQ(last_step_text(v().has_not("age")), "has_not(\"age\")");
  EXPECT_EQ(last_step_text(v().has_key({"age", "name"})), "has_key(\"age\", \"name\")");
}

TEST(FilterRunTest, TokenPredicates) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Equality tests turn a number into text before comparing with an id: 1 becomes "1" and matches,
  // 1.0 does not. Ordering tests refuse numbers, since ids would be ordered as text; one numeric
  // bound is enough, as in between(1, "5"). The refusal belongs to the run, not to compiling: with
  // has_label("nothing") in front no traverser arrives and the result is empty. A property is
  // refused by its type, even when the predicate itself is fine.
  const RunCase cases[] = {
      {"has_id(P.eq(1)) compares the text", v().has_id(PA::eq(val(1))).id(), {"\"1\""}},
      {"has_id(P.eq(1.0))", v().has_id(PA::eq(val(1.0))), {}},
      {"has_id(P.within(1, \"2\"))",
       v().has_id(PA::within({val(1), val("2")})).id(),
       {"\"1\"", "\"2\""}},
      {"has_id(P.gt(\"3\")) orders text",
       v().has_id(PA::gt(val("3"))).id(),
       {"\"4\"", "\"5\"", "\"6\""}},
      {"has_id(P.gt(3)) is refused",
       v().has_id(PA::gt(val(3))),
       {"error: has_id(P.gt(3)) compares element ids with a number, but element ids are strings"}},
      {"a refused has_id over nothing", v().has_label({"nothing"}).has_id(PA::gt(val(3))), {}},
      {"has_id(P.between(1, \"5\")) is refused",
       v().has_id(PA::range(PredicateKind::kBetween, val(1), val("5"))),
       {"error: has_id(P.between(1, \"5\")) compares element ids with a number, but element ids "
        "are strings"}},
      {"has_id of a property",
       v({"1"}).properties({"name"}).has_id(PA::eq(val("1"))),
       {"error: Cast exception: expected type [vertex or edge], got type 'vertexProperty'"}},
      {"has_label(P.eq)",
       v().has_label(PA::eq(val("software"))).values({"name"}),
       {"\"lop\"", "\"ripple\""}},
      {"has_label(P.neq)", e().has_label(PA::within({val("knows")})).id(), {"\"0\"", "\"2\""}},
      {"has_key(P) on vertices", v({"1", "3"}).has_key(PA::eq(val("age"))).id(), {"\"1\""}},
      {"has_key(P) of a number",
       inject({val(1)}).has_key(PA::eq(val("a"))),
       {"error: Cast exception: expected type [vertex or vertexProperty or edge or edgeProperty or "
        "object], got type 'computed'"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(filter_run(modern, c.traversal), c.results) << c.name;
  // The number stays a number in the step's text, which is also what the refusal message quotes.
  EXPECT_EQ(last_step_text(v().has_id(PA::gt(val(3)))), "has_id(P.gt(3))");
}

TEST(FilterRunTest, HasValue) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // The two forms compare differently. A plain value must match in type, so 29.0 misses the age
  // 29, while P.eq(29.0) finds it. The predicate form also resolves strings as labels: with 29
  // labelled "a", P.eq("a") compares 29 with 29 and passes; with no such label, "a" is plain text.
  // Both forms search nested objects. P.gt(30) on vertices meets string names as well as ages;
  // those just do not match, and only josh (32) and peter (35) remain.
  const RunCase cases[] = {
      {"after properties",
       v({"3"}).properties().has_value({val("lop")}).call(StepCallKind::kKey),
       {"\"name\""}},
      {"a vertex by any property", v().has_value({val(29)}).id(), {"\"1\""}},
      {"no number conversion", v().has_value({val(29.0)}), {}},
      {"predicate form", v().has_value(PA::gt(val(30))).id(), {"\"4\"", "\"6\""}},
      {"predicate form takes 29.0 as 29", v().has_value(PA::eq(val(29.0))).id(), {"\"1\""}},
      {"predicate form searches nested objects",
       inject({filter_object({{"a", filter_object({{"b", val(7)}})}})})
           .has_value(PA::eq(val(7)))
           .count(),
       {"1"}},
      {"an object traverser is searched member by member",
       inject({filter_object({{"a", filter_object({{"b", val(7)}})}})}).has_value({val(7)}),
       {"#{a: #{b: 7}}"}},
      {"predicate form never passes a null",
       inject({filter_object({{"a", Value::null()}})}).has_value(PA::eq(Value::null())),
       {}},
      {"predicate form reads labels",
       inject({val(29)}).as({"a"}).has_value(PA::eq(val("a"))),
       {"29"}},
      {"predicate form without the label",
       inject({val("a")}).has_value(PA::eq(val("a"))),
       {"\"a\""}},
      {"predicate form on a path",
       v({"1"}).path().has_value(PA::eq(val(1))),
       {"error: Cast exception: expected type [computed or vertexProperty or edgeProperty or "
        "vertex or edge], got type 'path'"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(filter_run(modern, c.traversal), c.results) << c.name;
}

TEST(FilterRunTest, IsAndListTests) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const Value list123 = Value::list({val(1), val(2), val(3)});
  const Value empty = Value::list({});
  // On an empty list all and none hold and any does not. A traverser that is not a list is dropped
  // without an error, whichever test is used. In the list 0, "x" the first element already fails
  // P.gt(0), so all drops the list there and "x" plays no part. is compares numbers across types
  // but passes the traverser on unchanged, so 29 and 29.0 both survive in their own form. fold
  // makes one list of the four ages, hence a count of 1.
  const RunCase cases[] = {
      {"is(29) takes 29.0", inject({val(29), val(29.0), val(30)}).is(val(29)), {"29", "29.0"}},
      {"is on ages", v().values({"age"}).is(PA::lt(val(30))), {"29", "27"}},
      {"is reads a label", v({"1"}).values({"age"}).as({"a"}).is(PA::eq(val("a"))), {"29"}},
      {"is type of",
       inject({val(1), val("x")}).is(PA::type_of(value::GType::string_type())),
       {"\"x\""}},
      {"all keeps", inject({list123}).all(PA::gt(val(0))).count(), {"1"}},
      {"all of nothing keeps", inject({empty}).all(PA::gt(val(0))).count(), {"1"}},
      {"any of nothing drops", inject({empty}).any(PA::gt(val(0))), {}},
      {"none of nothing keeps", inject({empty}).none(PA::gt(val(0))).count(), {"1"}},
      {"a number is no list", inject({val(5)}).all(PA::gt(val(0))), {}},
      {"any finds one",
       inject({Value::list({val(1), val(5), val(3)})}).any(PA::gt(val(4))).count(),
       {"1"}},
      {"none above 5", inject({list123}).none(PA::gt(val(5))).count(), {"1"}},
      {"all stops at the first false",
       inject({Value::list({val(0), val("x")})}).all(PA::gt(val(0))),
       {}},
      {"a string property is no list", v({"1"}).properties({"name"}).any(PA::eq(val("x"))), {}},
      {"after fold", v().values({"age"}).fold().all(PA::gt(val(20))).count(), {"1"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(filter_run(modern, c.traversal), c.results) << c.name;
  // A bare value is turned into P.eq, so is(29) and is(P.eq(29)) share one text.
  EXPECT_EQ(last_step_text(inject({val(1)}).is(val(29))), "is(P.eq(29))");
  EXPECT_EQ(last_step_text(inject({val(1)}).none(PA::gt(val(5)))), "none(P.gt(5))");
  // A type test compiles to a step of its own rather than a comparison with a special operand. The
  // result is asserted first because p-> needs a pipeline to exist.
  Result<step::Pipeline> p = compile(inject({val(1)}).is(PA::type_of(value::GType::string_type())));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->back().name(), "is_type_of");
}

TEST(FilterRunTest, WherePredicate) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // A string in the predicate is looked up as a label or side effect, and is plain text only if
  // neither exists. by() applies to both sides: from marko (29), josh (32) passes gt and vadas
  // (27) does not; lop has no age and is dropped. In the aggregate cases limit(0) lets no name
  // through, yet "x" must already hold all six when josh and bob are injected. An unusable by() is
  // reported by its position, counted from 1, once a traverser gets there.
  const RunCase cases[] = {
      {"older than the start",
       v({"1"}).as({"a"}).out({"knows"}).where(PA::gt(val("a"))).by("age").values({"name"}),
       {"\"josh\""}},
      {"by() of nothing drops", v({"1"}).as({"a"}).out().where(PA::eq(val("a"))).by("age"), {}},
      {"a text with no label", inject({val("a"), val("b")}).where(PA::eq(val("a"))), {"\"a\""}},
      {"gt of a text with no label",
       inject({val("b"), val("0")}).where(PA::gt(val("a"))),
       {"\"b\""}},
      {"a key that names nothing drops", v({"1"}).where("a", PA::eq(val("b"))), {}},
      {"within a side effect",
       v().values({"name"})
           .aggregate("x")
           .limit(0)
           .inject({val("josh"), val("bob")})
           .where(PA::within({val("x")})),
       {"\"josh\""}},
      {"without a side effect",
       v().values({"name"})
           .aggregate("x")
           .limit(0)
           .inject({val("josh"), val("bob")})
           .where(PA::without({val("x")})),
       {"\"bob\""}},
      {"no side effect: the text",
       inject({val("x"), val("y")}).where(PA::without({val("x")})),
       {"\"y\""}},
      {"a side effect holding a number",
       g().with_side_effect("x", val(3)).inject({val(2), val(3), val(4)}).where(PA::gt(val("x"))),
       {"4"}},
      {"a refused by() fails each traverser",
       v({"1"}).where(PA::eq(val("a"))).by("age").by(by_order(Order::kDesc)),
       {"error: `where()` cannot use its by() #2: an order or Count is not a projection; this step "
        "applies each by() to a value"}},
      {"a refused by() over nothing",
       v().has_label({"nothing"}).where(PA::eq(val("a"))).by(by_order(Order::kDesc)),
       {}},
      {"where with a key",
       v({"1"}).as({"a"}).out({"created"}).where("a", PA::eq(val("a"))).id(),
       {"\"3\""}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(filter_run(modern, c.traversal), c.results) << c.name;
  // Both the start key and the by() that follows belong to the step's text.
  EXPECT_EQ(last_step_text(v().where("a", PA::eq(val("b"))).by("age")),
            "where(\"a\", P.eq(\"b\")).by(\"age\")");
}

TEST(FilterRunTest, WhereScope) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Shared by the direct case and the one inside and(), so a nested where() traversal must fail
  // with the same words.
  const std::string refused =
      "error: Query execution error: the start and the end step of a where()-traversal can have "
      "only one label";
  // A leading as() starts from the labelled value, and a trailing as() requires the end to equal
  // it. For in().as("a"), a neighbour passes if vertex 1 is among its in-neighbours. as("x") alone
  // only asks whether the label resolves: the side effect 5 lets both 1 and 2 through though
  // neither equals it. Inside and() and not() the children follow the same reading: lop has no age
  // and fails the and(), but it is the one neighbour not reached by knows, so not() keeps it.
  const RunCase cases[] = {
      {"an end label",
       v({"1"}).as({"a"}).out().where(__().in().as({"a"})).values({"name"}),
       {"\"josh\"", "\"lop\"", "\"vadas\""}},
      {"start and end",
       v({"1"}).as({"a"}).out().as({"b"}).where(__().as({"a"}).out().as({"b"})).count(),
       {"3"}},
      {"a label that resolves to nothing", inject({val(1), val(2)}).where(__().as({"x"})), {}},
      {"a side effect answers to the label",
       g().with_side_effect("x", val(5)).inject({val(1), val(2)}).where(__().as({"x"})),
       {"1", "2"}},
      {"an as() with two labels is refused", v({"1"}).where(__().as({"a", "b"}).out()), {refused}},
      {"only when a traverser reaches it",
       v().has_label({"nothing"}).where(__().as({"a", "b"}).out()),
       {}},
      {"and() opening a where gives its children scopes",
       v({"1"})
           .as({"a"})
           .out()
           .where(__().and_({__().in().as({"a"}), __().has("age")}))
           .values({"name"}),
       {"\"josh\"", "\"vadas\""}},
      {"not() opening a where",
       v({"1"}).as({"a"}).out().where(__().not_(__().in({"knows"}).as({"a"}))).values({"name"}),
       {"\"lop\""}},
      {"a refusal inside and()",
       v({"1"}).where(__().and_({__().as({"a", "b"}).out(), __()})),
       {refused}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(filter_run(modern, c.traversal), c.results) << c.name;
}

// A filter that can fail keeps the traversers it sees with the rules on:
// moving a cheaper one that drops in front of it would hide its failure.
TEST(FilterRunTest, ReorderKeepsFailures) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const std::string refused_by =
      "error: `where()` cannot use its by() #1: an order or Count is not a projection; this step "
      "applies each by() to a value";
  // No vertex has the label "nothing" or the id "9", so running either test first would give an
  // empty list instead of the error. Six vertices enter but one error is expected, as the run
  // stops at the first failure. In the last case neither test can fail, and both orders give josh.
  const RunCase cases[] = {
      {"a refused by() before a label test",
       v().where(PA::eq(val("a"))).by(by_order(Order::kDesc)).has_label({"nothing"}),
       {refused_by}},
      {"a refused where() before an id test",
       v().where(__().as({"a", "b"}).out()).has_id({"9"}),
       {"error: Query execution error: the start and the end step of a where()-traversal can "
        "have only one label"}},
      {"tests that cannot fail still run in any order",
       v().has("name", val("josh")).has_label({"person"}).values({"name"}),
       {"\"josh\""}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(filter_run(modern, c.traversal), c.results) << c.name;
}

TEST(FilterRunTest, Coin) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Chances below 0 act like 0 and those above 1 like 1. These are the chances whose outcome is
  // certain for single traversers, so exact counts can be expected.
  const RunCase cases[] = {
      {"coin(1) keeps all", v().coin(1.0f).count(), {"6"}},
      {"coin(0) keeps none", v().coin(0.0f).count(), {"0"}},
      {"coin(2) keeps all", v().coin(2.0f).count(), {"6"}},
      {"coin(-1) keeps none", v().coin(-1.0f).count(), {"0"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(filter_run(modern, c.traversal), c.results) << c.name;
  EXPECT_EQ(last_step_text(v().coin(0.5f)), "coin(0.5)");
  EXPECT_EQ(last_step_text(v().coin(1.0f)), "coin(1)");
  // 0.3 has no exact float form; the text must be the short one, not the longer digits that
  // widening to double would show.
  EXPECT_EQ(last_step_text(v().coin(0.3f)), "coin(0.3)");
  // From a bulk of 100 on, the expected count with no draw: 1000 x 0.25 is
  // 250, 101 x 0.5 = 50.5 goes to 51, 200 x 0.001 = 0.2 to nothing.
  const auto bulked = [](int n) {
    std::vector<Value> ones(static_cast<std::size_t>(n), val(1));
    // The injected values are all equal, so barrier() can merge them into one traverser with bulk
    // n. Without it, n traversers would each draw for themselves and the count would vary.
    return inject(std::move(ones)).barrier();
  };
  EXPECT_EQ(filter_run(modern, bulked(1000).coin(0.25f).count()), std::vector<std::string>{"250"});
  EXPECT_EQ(filter_run(modern, bulked(101).coin(0.5f).count()), std::vector<std::string>{"51"});
  EXPECT_EQ(filter_run(modern, bulked(200).coin(0.001f).count()), std::vector<std::string>{"0"});
  // A seeded run repeats exactly.
  const Traversal seeded = g().with_option("random.seed", val(42)).v().coin(0.5f).id();
  // The first run supplies the expected list, so the test pins repeatability and not which
  // vertices a seed of 42 selects.
  const std::vector<std::string> first = filter_run(modern, seeded);
  EXPECT_EQ(filter_run(modern, seeded), first);
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
