// The reducing and grouping barriers compiled from recorded calls and run on
// the modern sample graph.
#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/barrier_steps/group_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/script_form.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

// GoogleTest builds a new fixture object for each TEST_F, so each test has its own graph while the
// rows inside one test share it. The rows here only read; one that changed the graph would shift
// the numbers expected by the rows after it.
class AggregateRunTest : public ::testing::Test {
 protected:
  AggregateRunTest() : graph_(graph::build_modern_graph()) {}

  // Script text keeps types apart: a string comes back in quotes as "vadas", an integer sum as
  // 123. A failed run comes back as a string starting with "error: ", so refusals and results fit
  // the same table.
  std::vector<std::string> run(const Traversal& t) {
    return run_results(graph_, t, ResultText::kScript);
  }

  graph::TraversalGraph graph_;
};

// The ages are 29, 27, 32 and 35. Their sum is 123, the mean 123 / 4 = 30.75, and the median
// averages the middle pair of the sorted ages: (29 + 32) / 2 = 30.5.
TEST_F(AggregateRunTest, Reducers) {
  // A sum over no values emits nothing, so count() after it gives 0, while after a real sum it
  // gives 1 for the single reduced value. INT64_MAX plus the integer 1 is an error naming the
  // addend, but plus 1.0 the sum becomes a double and rounds to 9.223372036854776e18.
  const RunCase cases[] = {
      {"sum", v().values({"age"}).sum(), {"123"}},
      {"max", v().values({"age"}).max(), {"35"}},
      {"min", v().values({"age"}).min(), {"27"}},
      {"mean", v().values({"age"}).mean(), {"30.75"}},
      {"median", v().values({"age"}).median(), {"30.5"}},
      {"global scope", v().values({"age"}).sum(Scope::kGlobal), {"123"}},
      {"max of names", v().values({"name"}).max(), {"\"vadas\""}},
      {"nothing to sum", v().values({"missing"}).sum(), {}},
      {"count after an empty sum", v().values({"missing"}).sum().count(), {"0"}},
      {"count after a sum", v().values({"age"}).sum().count(), {"1"}},
      {"overflow", inject({val(INT64_MAX), val(1)}).sum(),
       {"error: Invalid numeric value or conversion: 'sum' overflowed the signed 64-bit integer "
        "range at value 1"}},
      {"float takes over", inject({val(INT64_MAX), val(1.0)}).sum(), {"9.223372036854776e18"}},
      {"one kind for max", inject({val(1), val("a")}).max(),
       {"error: Step 'max' cannot order a string value among number values"}},
      {"by() refused", v().values({"age"}).sum().by("age"),
       {"error: `sum()` cannot use its by() #1: sum() does not take by() modulators"}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed. The vectors compare element by element, so the order of results counts.
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// Unlike sum(), fold() emits a value for an empty input: [] without a seed, or the untouched seed,
// 7 in the row below.
TEST_F(AggregateRunTest, Fold) {
  // The running value is the operator's left operand and starts as the seed: 0 plus the ages gives
  // 123, and div with seed 10 and input 0 reports 10 divided by 0. A null seed gives way to the
  // first value under max, which lets strings be compared without a starting string.
  const RunCase cases[] = {
      {"names", v().has_label({"software"}).values({"name"}).fold(), {"[\"lop\", \"ripple\"]"}},
      {"empty", v().values({"missing"}).fold(), {"[]"}},
      {"seeded sum", v().values({"age"}).fold(val(0), Operator::kSum), {"123"}},
      {"seed of an empty input", v().values({"missing"}).fold(val(7), Operator::kSum), {"7"}},
      {"seeded with addAll", inject({value::Value::list({val(1)}),
                                     value::Value::list({val(2), val(3)})})
                                 .fold(value::Value::list({}), Operator::kAddAll),
       {"[1, 2, 3]"}},
      {"seeded max of strings", inject({val("b"), val("c"), val("a")})
                                    .fold(value::Value::null(), Operator::kMax),
       {"\"c\""}},
      {"operator refusal", inject({val("a")}).fold(val(0), Operator::kSum),
       {"error: Operator 'sum' cannot combine 0 (int64) with \"a\" (string): expected number"}},
      {"division by zero", inject({val(0)}).fold(val(10), Operator::kDiv),
       {"error: Operator 'div' cannot divide 10 (int64) by 0 (int64): division by zero"}},
      // A count skips only a fold that cannot fail: an operator may.
      {"count skips a plain fold", inject({val("a")}).fold().count(), {"1"}},
      {"count runs a seeded fold", inject({val("a")}).fold(val(0), Operator::kSum).count(),
       {"error: Operator 'sum' cannot combine 0 (int64) with \"a\" (string): expected number"}},
      {"by() refused", v().fold().by("age"), {"error: `fold()` cannot use its by() #1: fold() does not take by() modulators"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// The first by() gives the key and the second the value kept under it. For the value, fold()
// gathers a list, count() a number, a property name a list, and a bare values() child keeps just
// the last result, hence peter for person.
TEST_F(AggregateRunTest, Groups) {
  // Two kinds of absence differ. A property by() that finds nothing leaves the key with an empty
  // list (lop: []), while a child traversal that yields nothing leaves the key out. A vertex
  // without the key property is skipped, so grouping by age counts four vertices out of six.
  const RunCase cases[] = {
      {"count by label", v().group_count().by(by_token(ByArg::Form::kLabel)),
       {"#{person: 4, software: 2}"}},
      {"names by label",
       v().group().by(by_token(ByArg::Form::kLabel)).by(__().values({"name"}).fold()),
       {"#{person: [\"marko\", \"vadas\", \"josh\", \"peter\"], software: [\"lop\", "
        "\"ripple\"]}"}},
      {"projected names",
       v().has_label({"software"}).group().by(by_token(ByArg::Form::kLabel)).by("name"),
       {"#{software: [\"lop\", \"ripple\"]}"}},
      {"last name wins",
       v().group().by(by_token(ByArg::Form::kLabel)).by(__().values({"name"})),
       {"#{person: \"peter\", software: \"ripple\"}"}},
      {"count child", v().group().by(by_token(ByArg::Form::kLabel)).by(__().count()),
       {"#{person: 4, software: 2}"}},
      {"By.Count", v().group().by(by_token(ByArg::Form::kLabel)).by(by_token(ByArg::Form::kCount)),
       {"#{person: 4, software: 2}"}},
      {"By.Count as key", v().group().by(by_token(ByArg::Form::kCount)), {"#{}"}},
      {"property values as keys", v().values({"lang"}).group_count(), {"#{java: 2}"}},
      {"missing key skips", v().group_count().by("age"),
       {"#{29: 1, 27: 1, 32: 1, 35: 1}"}},
      {"empty", v().has_label({"nothing"}).group_count(), {"#{}"}},
      {"absent from a reduce", v().group().by(by_token(ByArg::Form::kLabel))
                                   .by(__().values({"missing"}).limit(1)),
       {"#{}"}},
      {"key kept without value", v().has_label({"software"}).group().by("name").by("age"),
       {"#{lop: [], ripple: []}"}},
      {"two by() of group_count", v().group_count().by("name").by("age"),
       {"error: `group_count()` cannot use its by() #2: group_count() takes a single by()"}},
      {"order refused", v().group().by(by_order(Order::kDesc)),
       {"error: `group()` cannot use its by() #1: an order is not a projection this step can "
        "use"}},
      {"count after group_count", v().group_count().count(), {"1"}},
      {"count does not hide a refusal", v().group_count().by("name").by("age").count(),
       {"error: `group_count()` cannot use its by() #2: group_count() takes a single by()"}},
      // The barrier runs on an empty input too, and refuses there.
      {"a refusal over an empty input",
       v().has_label({"nothing"}).group().by(by_order(Order::kDesc)),
       {"error: `group()` cannot use its by() #1: an order is not a projection this step can "
        "use"}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// The text checks show that each by() is printed in recorded order. The hint checks then look at
// the compiled pipeline without running it.
TEST_F(AggregateRunTest, ScriptFormsAndHints) {
  EXPECT_EQ(last_step_text(v().group_count().by(by_token(ByArg::Form::kLabel))),
            "group_count().by(T.label)");
  EXPECT_EQ(last_step_text(v().fold(val("x"), Operator::kAddAll)), "fold(\"x\", Operator.addAll)");
  EXPECT_EQ(last_step_text(v().group().by("name").by(__().count()).by("age")),
            "group().by(\"name\").by(__.count()).by(\"age\")");

  // Returns the hint of the first barrier in the pipeline. 255 means that no barrier was found,
  // which keeps that case apart from the 0 of a barrier without a hint.
  const auto hint = [](const Traversal& t) {
    Result<step::Pipeline> p = compile(t);
    EXPECT_TRUE(p.has_value());
    for (const step::PipelineEntry& e : *p) {
      if (const auto* b = e.as<step::BarrierStep>()) return b->group_hint();
    }
    return std::uint8_t{255};
  };
  EXPECT_EQ(hint(v().group_count().by(by_token(ByArg::Form::kLabel))),
            step::kGroupHintCountsPerLabel);
  // A group() by label whose value is a bare count() does the same work as group_count() by label,
  // so both spellings must earn the same hint.
  EXPECT_EQ(hint(v().group().by(by_token(ByArg::Form::kLabel)).by(__().count())),
            step::kGroupHintCountsPerLabel);
  // The hint needs both halves, a label key and a count value: here the key is a property, and in
  // the next check the value is not a count.
  EXPECT_EQ(hint(v().group_count().by("name")), 0);
  EXPECT_EQ(hint(v().group().by(by_token(ByArg::Form::kLabel))), 0);
  // The surplus by() does not stop compilation; it is refused when the step runs. The hint has to
  // stay 0 here.
  EXPECT_EQ(hint(v().group_count().by(by_token(ByArg::Form::kLabel)).by("age")), 0);
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
