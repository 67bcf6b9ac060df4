// Recorded traversals compiled and run by the executor on the modern sample
// graph: what a script terminal does, without the script.
#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/testing/value_builders.hpp"
#include "knotwarden/value/forms/text_form.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

class CompileAndRunTest : public ::testing::Test {
 protected:
  CompileAndRunTest() : graph_(graph::build_modern_graph()) {}

  std::vector<std::string> run(const Traversal& t) {
    return run_results(graph_, t, ResultText::kPlain);
  }

  graph::TraversalGraph graph_;
};

TEST_F(CompileAndRunTest, Counts) {
  const RunCase cases[] = {
      {"vertices", v().count(), {"6"}},
      {"edges", e().count(), {"6"}},
      {"one id", v({"1"}).as({"a"}).count(), {"1"}},
      {"limit", v().limit(2).count(), {"2"}},
      {"skip", v().skip(4).count(), {"2"}},
      {"tail", v().tail(1).count(), {"1"}},
      {"range", v().range(1, 3).count(), {"2"}},
      {"source options on g", g().with_sack(val(1)).v().count(), {"6"}},
      {"local count of a list", inject({value::Value::list({val(1), val(2), val(3)})})
                                    .count(Scope::kLocal),
       {"3"}},
      {"local count of a string", inject({val("abc")}).count(Scope::kLocal), {"1"}},
      {"local count of a vertex", v({"1"}).count(Scope::kLocal), {"1"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// The runs go through the driver with the rules on and off (run_results):
// a rule must keep the order of the unoptimised run.
TEST_F(CompileAndRunTest, RulesKeepTheOrderOfTheUnoptimisedRun) {
  const RunCase cases[] = {
      {"has_id folded into v() keeps the table order", v().has_id({"4", "1"}),
       {"v[\"1\"]", "v[\"4\"]"}},
      {"a written id list keeps its order", v({"4", "1"}), {"v[\"4\"]", "v[\"1\"]"}},
      {"group_count by label folded into e() keys by first arrival",
       e().group_count().by(by_token(ByArg::Form::kLabel)), {"{\"knows\": 2, \"created\": 4}"}},
      {"has_label folded into v() keeps the table order",
       v().has_label({"software", "person"}).id(),
       {"\"1\"", "\"2\"", "\"3\"", "\"4\"", "\"5\"", "\"6\""}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

TEST_F(CompileAndRunTest, StepFormsMendedByAudits) {
  const RunCase cases[] = {
      {"identity() adds no path position", inject({val(1)}).identity().path().count(Scope::kLocal),
       {"1"}},
      // One output per input: the count takes the input, the step is not run.
      {"a step that cannot drop is not run before count()",
       v({"1"}).path().tail(Scope::kLocal, 1).count(), {"1"}},
      {"a step that cannot drop fails where it is run",
       v({"1"}).path().tail(Scope::kLocal, 1),
       {"error: Feature not implemented yet: tail(local) on a path"}},
      {"normSack without sacks leaves them null", inject({val(1)}).barrier_norm_sack().call(StepCallKind::kSack),
       {"null"}},
      {"a map from inject() reads as one from constant()",
       inject({value::test_values::Obj({{"a", val(1)}})}).values({"a"}), {"1"}},
      {"its keys", inject({value::test_values::Obj({{"a", val(1)}})}).select(Column::kKeys),
       {"[\"a\"]"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// id(), label() and labels() stand for the element's own fields: the steps
// after them read those fields, except values(), which reads the stored
// property of that name and yields nothing without one.
TEST_F(CompileAndRunTest, TokensReadAsTheElementsFields) {
  const RunCase cases[] = {
      {"values() reads no field", v({"1"}).label().values(), {}},
      {"has_value()", v({"1"}).id().call(StepCallKind::kHasValue, ValueArgs{{val("1")}}),
       {"\"1\""}},
      {"has_value() with another value",
       v({"1"}).id().call(StepCallKind::kHasValue, ValueArgs{{val("2")}}), {}},
      {"json_path()", v({"1"}).call(StepCallKind::kLabels).json_path("$[0]"), {"\"person\""}},
      {"has() on a field that is no object", v({"1"}).id().has("x", val(1)),
       {"error: Cast exception: expected type [object], got type 'string'"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

TEST_F(CompileAndRunTest, FiltersAndNavigation) {
  const RunCase cases[] = {
      {"people", v().has_label({"person"}).count(), {"4"}},
      {"whom marko knows", v({"1"}).out({"knows"}).values({"name"}), {"\"josh\"", "\"vadas\""}},
      {"to(OUT) walks as out", v({"1"}).to(Direction::kOut, {"knows"}).values({"name"}),
       {"\"josh\"", "\"vadas\""}},
      {"has with a label", v().has("person", "name", val("lop")).count(), {"0"}},
      {"software named lop", v().has("software", "name", val("lop")).values({"lang"}), {"\"java\""}},
      // Everything after the connective belongs to its last child.
      {"infix or", v().has("name", val("lop")).or_().has("name", val("ripple")),
       {"v[\"3\"]", "v[\"5\"]"}},
      {"infix and", v().has_label({"person"}).and_().has("age", PredicateArg::gt(val(30))),
       {"v[\"4\"]", "v[\"6\"]"}},
      {"where with labels", v({"1"}).as({"a"}).out({"knows"}).where(__().in({"knows"}).as({"a"}))
                                .values({"name"}),
       {"\"josh\"", "\"vadas\""}},
      {"where with two start labels", v({"1"}).as({"a"}).where(__().as({"a", "b"}).out()),
       {"error: Query execution error: the start and the end step of a where()-traversal can "
        "have only one label"}},
      {"not", v().not_(__().has_label({"person"})).values({"name"}), {"\"lop\"", "\"ripple\""}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// A negative count without a Scope is read as unsigned (2^64 + n): limit and
// tail keep everything, skip keeps nothing. The Scope.global forms hand it
// to the range step, which refuses all but limit's -1.
TEST_F(CompileAndRunTest, NegativeCounts) {
  const RunCase cases[] = {
      {"limit -1 keeps all", inject({val(1), val(2), val(3)}).limit(-1), {"1", "2", "3"}},
      {"limit -3 keeps all", inject({val(1), val(2)}).limit(-3), {"1", "2"}},
      {"tail -1 keeps all", inject({val(1), val(2), val(3)}).tail(-1), {"1", "2", "3"}},
      {"skip -1 keeps none", inject({val(1), val(2)}).skip(-1), {}},
      {"limit global -1 keeps all", inject({val(1), val(2)}).limit(Scope::kGlobal, -1),
       {"1", "2"}},
      {"limit global -3", inject({val(1)}).limit(Scope::kGlobal, -3),
       {"error: Invalid range [0, -3): high must be -1 (unbounded) or zero or a positive "
        "integer"}},
      {"skip global -1", inject({val(1)}).skip(Scope::kGlobal, -1),
       {"error: Invalid range [-1, -1): low must be zero or a positive integer"}},
      {"tail global -2", inject({val(1)}).tail(Scope::kGlobal, -2),
       {"error: Invalid range [-2, -1): low must be zero or a positive integer"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

TEST_F(CompileAndRunTest, AMisplacedModulatorFailsTheRun) {
  EXPECT_EQ(run(g().by("x").v().count()),
            std::vector<std::string>{"error: `g()` cannot use its by() #1: by() modulates the "
                                     "step before it, and there is none"});
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
