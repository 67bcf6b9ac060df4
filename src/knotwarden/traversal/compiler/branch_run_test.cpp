// The collection and branching steps (unfold, element, local, flat_map,
// optional, union, coalesce, choose, branch and option()) compiled from
// recorded calls and run through the driver on the modern sample graph:
// exact results, their order, bulks and the errors as a run reports them.
#include <gtest/gtest.h>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using value::Value;
using Pick = OptionArgs::KeyForm;

std::vector<std::string> branch_run(const graph::TraversalGraph& g, const Traversal& t) {
  return run_results(g, t, ResultText::kScript);
}

// Two entries, so that unfolding shows both the split into single-entry objects and their order.
Value branch_object() {
  value::PropertyMap m;
  m.insert(value::ShortString("a"), val(1));
  m.insert(value::ShortString("b"), val(2));
  return Value::object(std::move(m));
}

// unfold() opens one level of a list, object, path or record and passes other values through
// whole, strings included. element() goes back to the owner: a vertex for its property or value,
// an edge for an edge property, the element itself for a vertex, and nothing for a plain number.
TEST(BranchRunTest, UnfoldAndElement) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // The first unfold() gives [1, 2] and [3]; a second one is needed to reach 1, 2 and 3.
  const Value nested = Value::list({Value::list({val(1), val(2)}), Value::list({val(3)})});
  const RunCase cases[] = {
      {"a list", inject({Value::list({val(1), val(2), val(3)})}).unfold(), {"1", "2", "3"}},
      {"an empty list", inject({Value::list({})}).unfold(), {}},
      {"a string stays whole", inject({val("ab"), val(1)}).unfold(), {"\"ab\"", "1"}},
      {"one level only", inject({nested}).unfold(), {"[1, 2]", "[3]"}},
      {"twice", inject({nested}).unfold().unfold(), {"1", "2", "3"}},
      {"an object gives entries", inject({branch_object()}).unfold(), {"#{a: 1}", "#{b: 2}"}},
      {"a path", v({"1"}).out({"created"}).path().unfold(), {"v[1]", "v[3]"}},
      {"fold then unfold",
       v({"1", "2"}).values({"name"}).fold().unfold(),
       {"\"marko\"", "\"vadas\""}},
      {"a record",
       v({"1"}).as({"a"}).as({"b"}).select({"a", "b"}).by("name").unfold(),
       {"#{a: \"marko\"}", "#{b: \"marko\"}"}},
      {"a string property passes",
       v({"1"}).properties({"name"}).unfold().call(StepCallKind::kKey),
       {"\"name\""}},
      {"element of a property", v({"1"}).properties({"name"}).element(), {"v[1]"}},
      {"element of a value", v({"1"}).values({"name"}).element(), {"v[1]"}},
      {"element of an edge property", e({"0"}).properties({"weight"}).element(), {"e[0]"}},
      {"element of a vertex", v({"2"}).element(), {"v[2]"}},
      {"element of a number", inject({val(1)}).element(), {}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(branch_run(modern, c.traversal), c.results) << c.name;
}

// The rows separate steps that run their child per traverser from those that feed it the whole
// batch. local() with fold() gives two lists, of sizes 3 and 2 for vertices 1 and 4, while union()
// with count() gives one total per child: 3 + 2 = 5 outgoing and 0 + 1 = 1 incoming.
TEST(BranchRunTest, ChildSteps) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // The fail() row proves that coalesce() is lazy for each traverser: vertex 1 has friends and
  // never reaches fail(), vertex 2 has none and does. The error then replaces the whole output,
  // including what vertex 1 had found.
  const RunCase cases[] = {
      {"local caps per traverser",
       v({"1", "4"}).local(__().out().limit(1)).id(),
       {"\"4\"", "\"5\""}},
      {"limit outside caps the stream", v({"1", "4"}).out().limit(1).id(), {"\"4\""}},
      {"local fold per traverser",
       v({"1", "4"}).local(__().out().fold()).count(Scope::kLocal),
       {"3", "2"}},
      {"flat_map",
       v({"1"}).flat_map(__().out({"knows"})).values({"name"}),
       {"\"josh\"", "\"vadas\""}},
      {"flat_map continues the input's path",
       v({"1"}).flat_map(__().out({"knows"}).out()).path(),
       {"[v[1], v[5]]", "[v[1], v[3]]"}},
      {"optional yields the input", v({"2"}).optional(__().out({"knows"})), {"v[2]"}},
      {"optional yields the child's results",
       v({"1"}).optional(__().out({"knows"})).id(),
       {"\"4\"", "\"2\""}},
      {"union keeps child order",
       v({"1"}).union_({__().out({"knows"}), __().out({"created"})}).id(),
       {"\"4\"", "\"2\"", "\"3\""}},
      {"union without children", v({"1"}).union_({}), {}},
      {"union over whole batches",
       v({"1", "4"}).union_({__().out().count(), __().in().count()}),
       {"5", "1"}},
      {"coalesce takes the first that yields",
       v({"1", "3"}).coalesce({__().values({"age"}), __().values({"lang"})}),
       {"29", "\"java\""}},
      {"coalesce of nothing", v({"3"}).coalesce({__().out(), __().values({"age"})}), {}},
      {"coalesce does not run later children",
       v({"1", "2"}).coalesce({__().out({"knows"}), __().fail("no friends")}).id(),
       {"error: no friends (fail() reached by v[2])"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(branch_run(modern, c.traversal), c.results) << c.name;
  // An empty child has no steps to print, so it is shown as __.identity().
  EXPECT_EQ(last_step_text(v().union_({__().out(), __()})), "union(__.out(), __.identity())");
}

// The barrier inside repeat() is what makes the test feasible. It merges the two copies after each
// round, so the 40th round ends with one traverser and not 2^40 of them. Steps with children must
// then multiply the bulk and not run the child once per unit.
TEST(BranchRunTest, BulksMultiply) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Forty doubling rounds, each merged by the barrier: one traverser of bulk
  // 2^40 reaches the union, whose two children yield three vertices each.
  const Traversal doubled = v({"1"}).repeat(__().union_({__(), __()}).barrier()).times(40);
  EXPECT_EQ(branch_run(modern, doubled.count()), std::vector<std::string>{"1099511627776"});
  // Two children with three neighbours each make six results per unit of bulk: 6 * 1099511627776 =
  // 6597069766656. With local() below, a single child gives 3 * 1099511627776 = 3298534883328.
  EXPECT_EQ(branch_run(modern, doubled.union_({__().out(), __().out()}).count()),
            std::vector<std::string>{"6597069766656"});
  EXPECT_EQ(branch_run(modern, doubled.local(__().out()).count()),
            std::vector<std::string>{"3298534883328"});
  // No outgoing neighbour equals "x" and there is no default option, so choose() passes the
  // traverser on and the bulk must come out unchanged.
  EXPECT_EQ(branch_run(modern, doubled.choose(__().out()).option(val("x"), __()).count()),
            std::vector<std::string>{"1099511627776"});
  // A child that writes a side effect runs once per walker, up to
  // bulk.max_expansion.
  EXPECT_EQ(
      branch_run(modern, doubled.local(__().aggregate("x")).count()),
      std::vector<std::string>{
          "error: Step 'child traversal' would have to materialize 1099511627776 values, more "
          "than the limit of 10000000 (bulk.max_expansion)"});
}

// The persons arrive with the ages 29, 27, 32 and 35, which explains the order in the rows: a test
// for more than 30 gives younger, younger, older, older.
TEST(BranchRunTest, ChooseAndBranch) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const Traversal persons = v().has_label({"person"});
  // A traverser that matches no option passes through choose() unchanged but is dropped by
  // branch(). A matched option whose body yields nothing drops it in both. Pick.unproductive
  // covers a selector without any result, as for vertex 2, whereas Pick.none covers a result that
  // no key matches, as for vertex 1. Refused options are reported once a traverser arrives, so an
  // empty input gives an empty result and no error.
  const RunCase cases[] = {
      {"if-then-else",
       persons.choose(__().values({"age"}).is(PredicateArg::gt(val(30))),
                      __().constant(val("older")), __().constant(val("younger"))),
       {"\"younger\"", "\"younger\"", "\"older\"", "\"older\""}},
      {"if-then passes the rest",
       inject({val(1), val(5)})
           .choose(__().is(PredicateArg::gt(val(3))), __().constant(val("big"))),
       {"1", "\"big\""}},
      {"branch by value with Pick.none",
       persons.branch(__().values({"age"}))
           .option(val(29), __().values({"name"}))
           .option(Pick::kPickNone, __().constant(val("other"))),
       {"\"marko\"", "\"other\"", "\"other\"", "\"other\""}},
      {"a value key compares as P.eq",
       persons.choose(__().values({"age"})).option(val(29.0), __().constant(val("hit"))),
       {"\"hit\"", "v[2]", "v[4]", "v[6]"}},
      {"choose by label",
       v().choose(__().label())
           .option(val("person"), __().out({"knows"}))
           .option(val("software"), __().out({"created"}))
           .id(),
       {"\"4\"", "\"2\""}},
      {"choose without options passes", v({"1", "2"}).choose(__().out()).id(), {"\"1\"", "\"2\""}},
      {"Pick.unproductive",
       v({"1", "2"})
           .choose(__().out({"knows"}))
           .option(Pick::kPickNone, __().constant(val("none")))
           .option(Pick::kPickUnproductive, __().constant(val("loner"))),
       {"\"none\"", "\"loner\""}},
      {"branch with nothing to match", v({"2"}).branch(__().out()).option(val(1), __()), {}},
      {"branch adds Pick.any",
       v({"1"})
           .branch(__().values({"age"}))
           .option(val(29), __().constant(val("a")))
           .option(Pick::kPickAny, __().constant(val("any"))),
       {"\"a\"", "\"any\""}},
      {"branch with a traversal key",
       persons.branch(__().values({"age"}))
           .option(__().is(PredicateArg::gt(val(30))), __().constant(val("old")))
           .count(),
       {"2"}},
      {"choose refuses Pick.any",
       v({"1"}).choose(__().label()).option(Pick::kPickAny, __()),
       {"error: Invalid value for option 'choose().option': choose() picks at most one branch and "
        "does not accept Pick.any, branch()'s always-additional catch-all; use branch() instead, "
        "or Pick.none for a default branch."}},
      {"choose refuses a traversal key",
       v({"1"}).choose(__().label()).option(__(), __()),
       {"error: Invalid value for option 'choose().option': a traversal is not allowed as a "
        "choose() option key; use a predicate (P.eq(..), P.between(..)), a literal, or branch(), "
        "which accepts a traversal key."}},
      {"no refusal without traversers",
       v().has_label({"nothing"}).choose(__().label()).option(Pick::kPickAny, __()),
       {}},
      {"an option after the closed form",
       v({"1"}).choose(__().out(), __(), __()).option(val(1), __().out()),
       {"error: option(1, __.out()) modulates a choose(traversal)/branch(traversal) or "
        "merge_v()/merge_e() step, but the traversal has none for it (or it already has "
        "choose(predicate, onTrue, onFalse)'s two fixed branches)"}},
      {"bodies over whole batches",
       persons.choose(__().values({"age"}))
           .option(val(29), __().count())
           .option(Pick::kPickNone, __().values({"age"})),
       {"1", "27", "32", "35"}},
  };
  // Rows are compared in the order the driver emits them, so a change that merely reorders the
  // branches fails here as well.
  for (const RunCase& c : cases) EXPECT_EQ(branch_run(modern, c.traversal), c.results) << c.name;
  // Options belong to the step they modify, so the last step's text carries the whole chain and
  // not just the final option().
  EXPECT_EQ(
      last_step_text(
          v().branch(__().label()).option(val("a"), __().out()).option(Pick::kPickNone, __())),
      "branch(__.label()).option(\"a\", __.out()).option(Pick.none, __.identity())");
  EXPECT_EQ(last_step_text(v().choose(__().out(), __().in(), __())),
            "choose(__.out(), __.in(), __.identity())");
}

// sack() with an operator combines the traverser's current sack, on the left, with the value given
// by by(), or with the traverser's own value when there is no by(). Each traverser leaving vertex
// 1 has its own sack, so the weights 1.0, 0.4 and 0.5 are each added to 0.0 and not to one
// another.
TEST(BranchRunTest, SackOperator) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // The sack changes only where sack() is called: after two out() hops and a single sack() the
  // result is 1, not 2. Without a starting sack, sum leaves null, printed as (), while assign
  // simply stores 29. Vertex 3 has no age, so its traverser is dropped and one result remains. As
  // with choose(), a surplus by() is reported only when a traverser reaches the step.
  const RunCase cases[] = {
      {"sum of weights",
       g().with_sack(val(0.0))
           .v({"1"})
           .out_e()
           .sack(Operator::kSum)
           .by("weight")
           .call(StepCallKind::kSack),
       {"1.0", "0.4", "0.5"}},
      {"hops counted",
       g().with_sack(val(0))
           .v({"1"})
           .out()
           .out()
           .sack(Operator::kSum)
           .by(__().constant(val(1)))
           .call(StepCallKind::kSack),
       {"1", "1"}},
      {"no sack: sum stays null",
       v({"1"}).values({"age"}).sack(Operator::kSum).call(StepCallKind::kSack),
       {"()"}},
      {"no sack: assign takes the value",
       v({"1"}).values({"age"}).sack(Operator::kAssign).call(StepCallKind::kSack),
       {"29"}},
      {"a missing property drops",
       g().with_sack(val(0)).v({"1", "3"}).sack(Operator::kSum).by("age").call(StepCallKind::kSack),
       {"29"}},
      {"a second by() fails",
       g().with_sack(val(0)).v({"1"}).sack(Operator::kSum).by("age").by("name"),
       {"error: `sack()` cannot use its by() #2: Sack step can only have one by modulator"}},
      {"no refusal without traversers",
       g().with_sack(val(0)).v({"nobody"}).sack(Operator::kSum).by("age").by("name"),
       {}},
      {"a number and a string",
       g().with_sack(val(1)).v({"1"}).sack(Operator::kSum).by("name"),
       {"error: Operator 'sum' cannot combine 1 (int64) with \"marko\" (string): expected number"}},
      {"a vertex is no sack",
       v({"1"}).sack(Operator::kAssign),
       {"error: Cast exception: expected type [scalar, array or object], got type 'vertex'"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(branch_run(modern, c.traversal), c.results) << c.name;
  EXPECT_EQ(last_step_text(v().sack(Operator::kSum).by(__().out())),
            "sack(Operator.sum).by(__.out())");
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
