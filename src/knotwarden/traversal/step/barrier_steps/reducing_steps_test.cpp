// The reducing barriers over plain values and bulks, fed straight into the
// step: the arithmetic, the one-kind rule of min/max, bulk as a weight, and
// the texts of their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "knotwarden/traversal/step/barrier_steps/reducing_steps.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::test_values::I;
using value::test_values::Str;

using testing::GraphFixture;
using value::TraverserValue;
using value::Value;
using K = ReducingStep::Kind;

// One input row: `bulk` defaults to 1, so {I(2), 3} is a single traverser of value 2 standing for
// three, while {I(6)} stands for one.
struct In {
  Value v;
  std::uint64_t bulk = 1;
};

// The emitted value's script form, "none" when nothing is emitted, or
// "error: <message>".
std::string reduce(K kind, std::vector<In> inputs) {
  // The fixture is built anew on each call, so no context state carries over from one row of the
  // table to the next.
  GraphFixture f;
  TraverserBatch batch;
  for (In& in : inputs) batch.push_back(GraphFixture::holding(TraverserValue::computed(in.v), in.bulk));
  Result<TraverserBatch> out = ReducingStep(kind).process(f.ctx, std::move(batch));
  // The failure has to be handled first, since a failed Result holds no batch for the lines below
  // to read.
  if (!out) return "error: " + out.error()->message();
  if (out->empty()) return "none";
  // EXPECT and not ASSERT: the ASSERT macros return void on failure, which does not compile in a
  // function that returns a string.
  EXPECT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().bulk, 1u);
  EXPECT_EQ(out->front().path, kNoPath);
  return f.text(out->front().value);
}

// Shorthand for a float input. d(2.0) prints as 2.0 and I(2) as 2, so the wanted texts tell the
// number kinds apart.
Value d(double x) { return Value::float64(x); }

// Bulk as a weight: 2 with bulk 3 beside 6 has the mean (2 * 3 + 6) / 4 = 3.0, and its median is
// that of 2, 2, 2, 6, which is 2.0. The bulk scaling row fails because 4611686018427387903 * 3
// exceeds the signed 64-bit range; its message names the input value, not the product. The long
// median holds 1 to 25 shuffled, so the 13th in order is 13.
TEST(ReducingStepTest, Values) {
  // Among other numbers a NaN loses, so max over 1, NaN and 2 picks 2, printed as the float 2.0;
  // alone it is the answer.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    K kind;
    // Order matters in the mixed rows: the first value fixes the kind, so 1 then "a" blames the
    // string and "a" then 1 blames the int64.
    std::vector<In> in;
    // Compared as whole text, so the kind of number counts too: 1 + 2.0 must give 3.0 and not 3.
    std::string want;
  } cases[] = {
      {"empty sum", K::kSum, {}, "none"},
      {"nulls only", K::kMean, {{Value::null()}, {Value::null()}}, "none"},
      {"empty median", K::kMedian, {}, "none"},
      {"empty max", K::kMax, {}, "none"},
      {"int sum", K::kSum, {{I(1)}, {I(2)}, {I(3)}}, "6"},
      {"int and float", K::kSum, {{I(1)}, {d(2.5)}}, "3.5"},
      {"int and whole float", K::kSum, {{I(1)}, {d(2.0)}}, "3.0"},
      {"bulk multiplies", K::kSum, {{I(5), 3}}, "15"},
      {"float bulk", K::kSum, {{d(0.5), 3}}, "1.5"},
      {"negative zero", K::kSum, {{d(-0.0)}}, "0.0"},
      {"overflow into a float", K::kSum, {{I(INT64_MAX)}, {d(1.0)}}, "9.223372036854776e18"},
      {"weighted mean", K::kMean, {{I(2), 3}, {I(6)}}, "3.0"},
      {"weighted median", K::kMedian, {{I(2), 3}, {I(6)}}, "2.0"},
      {"mean of two", K::kMean, {{I(1)}, {I(2)}}, "1.5"},
      {"mean of equal ints is a float", K::kMean, {{I(2)}, {I(2)}}, "2.0"},
      {"odd median", K::kMedian, {{I(3)}, {I(1)}, {I(2)}}, "2.0"},
      {"even median", K::kMedian, {{I(4)}, {I(1)}, {I(3)}, {I(2)}}, "2.5"},
      {"single median", K::kMedian, {{I(5)}}, "5.0"},
      {"max int and float", K::kMax, {{I(3)}, {d(2.5)}}, "3.0"},
      {"max skips NaN", K::kMax, {{I(1)}, {d(nan)}, {I(2)}}, "2.0"},
      {"min of NaN", K::kMin, {{d(nan)}}, "NaN"},
      {"max of strings", K::kMax, {{Str("b")}, {Str("ab")}, {Str("c")}}, "\"c\""},
      {"min of strings", K::kMin, {{Str("b")}, {Str("ab")}}, "\"ab\""},
      {"max of booleans", K::kMax, {{Value::boolean(false)}, {Value::boolean(true)}}, "true"},
      {"max ignores bulk", K::kMax, {{I(1), 5}, {I(2)}}, "2"},
      {"max skips nulls", K::kMax, {{Value::null()}, {Str("a")}}, "\"a\""},
      // Larger than the insertion-sorted lists.
      {"long median", K::kMedian,
       {{I(25)}, {I(3)}, {I(14)}, {I(7)}, {I(1)}, {I(22)}, {I(9)}, {I(18)}, {I(11)}, {I(5)},
        {I(20)}, {I(2)}, {I(16)}, {I(13)}, {I(24)}, {I(8)}, {I(19)}, {I(4)}, {I(12)}, {I(21)},
        {I(6)}, {I(17)}, {I(10)}, {I(23)}, {I(15)}},
       "13.0"},
      {"errors",
       K::kSum,
       {{I(INT64_MAX)}, {I(1)}},
       "error: Invalid numeric value or conversion: 'sum' overflowed the signed 64-bit integer "
       "range at value 1"},
      {"bulk scaling overflow", K::kSum, {{I(INT64_MAX / 2), 3}},
       "error: Invalid numeric value or conversion: 'sum' overflowed the signed 64-bit integer "
       "range at value 4611686018427387903"},
      {"max number then string", K::kMax, {{I(1)}, {Str("a")}},
       "error: Step 'max' cannot order a string value among number values"},
      {"max string then number", K::kMax, {{Str("a")}, {I(1)}},
       "error: Step 'max' cannot order a int64 value among string values"},
      {"min of a list", K::kMin, {{Value::list({I(1)})}},
       "error: Step 'min' cannot order a array<int64> value among number or string or boolean "
       "or uuid values"},
      {"sum of a string", K::kSum, {{Str("a")}},
       "error: Cast exception: expected type [number], got type 'string'"},
      {"mean bulk overflow", K::kMean, {{I(1), UINT64_MAX}, {I(1), 2}},
       "error: The number of traversers at step 'mean' is too large to count (more than 2^63 - 1)"},
  };
  // Moving the inputs out is fine because each row runs once, and `want` and `name` are left
  // untouched. The name is streamed so that a failure tells which row broke.
  for (Case& c : cases) EXPECT_EQ(reduce(c.kind, std::move(c.in)), c.want) << c.name;
}

// The same reductions over graph elements: properties reduce by their values, while a vertex
// itself is refused.
TEST(ReducingStepTest, ElementsAndProperties) {
  GraphFixture f;
  // Shares the one fixture, because the traversers are built from its vertices. Unlike reduce(),
  // it does not check the size, bulk or path of the output.
  const auto run = [&](K kind, TraverserBatch batch) -> std::string {
    Result<TraverserBatch> out = ReducingStep(kind).process(f.ctx, std::move(batch));
    if (!out) return "error: " + out.error()->message();
    return out->empty() ? "none" : f.text(out->front().value);
  };
  // Passing false for `as_value` builds the other form of the property; the max case below mixes
  // both forms and still gets 32.
  const auto age = [&](const char* id, bool as_value = true) {
    return GraphFixture::holding(TraverserValue::vertex_property(value::ShortString("age"),
                                                                 f.v(id), as_value));
  };
  EXPECT_EQ(run(K::kSum, {age("1"), age("2"), age("3")}), "56");  // lop has no age
  EXPECT_EQ(run(K::kMax, {age("1"), age("4", false)}), "32");
  // sum() reports a vertex as a failed cast, whereas max() reports a value it cannot order and
  // lists all four kinds, since no earlier value has fixed one.
  EXPECT_EQ(run(K::kSum, {f.at_v("1")}),
            "error: Cast exception: expected type [computed or vertexProperty or edgeProperty], "
            "got type 'vertex'");
  EXPECT_EQ(run(K::kMax, {f.at_v("1")}),
            "error: Step 'max' cannot order a vertex value among number or string or boolean or "
            "uuid values");
  // The message names the value; the error also carries where it was read.
  Result<TraverserBatch> named = ReducingStep(K::kSum).process(
      f.ctx, {GraphFixture::holding(TraverserValue::vertex_property(value::ShortString("name"),
                                                                    f.v("1"), true))});
  // Stops the test here on success, when there would be no error to read below.
  ASSERT_FALSE(named.has_value());
  EXPECT_NE(named.error()->message().find("got type 'string'"), std::string::npos);
}

TEST(ReducingStepTest, ScriptForms) {
  const std::pair<K, const char*> cases[] = {
      {K::kSum, "sum()"}, {K::kMin, "min()"}, {K::kMax, "max()"},
      {K::kMean, "mean()"}, {K::kMedian, "median()"}};
  for (const auto& [kind, text] : cases) EXPECT_EQ(ReducingStep(kind).describe(), text);
}

}  // namespace
}  // namespace knotwarden::traversal::step
