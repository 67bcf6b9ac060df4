// sum, min, max and mean with Scope.local, and dedup(Scope.local), compiled
// from recorded calls and run over injected collections, stored properties
// and paths.
#include "knotwarden/traversal/step/map_steps/local_reduce_step.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "knotwarden/traversal/step/internal/run_texts_for_testing.hpp"
#include "knotwarden/traversal/step/map_steps/local_dedup_step.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::traversal::step {
namespace {

namespace rb = compiler::testing;
using rb::inject;
using rb::val;
using testing::GraphFixture;
using value::Value;

Value reduce_list_of(std::vector<Value> xs) { return value::test_values::L(std::move(xs)); }

// Each test gets its own GraphFixture, so the vertex one test adds does not show up in the folded
// ages another test sums.
class LocalReduceTest : public ::testing::Test {
 protected:
  std::vector<std::string> run(const rb::Traversal& t) { return testing::run_texts(f_, t); }

  GraphFixture f_;
};

// Runs lists, single values, paths, folded streams and properties through the compiled step. An
// empty expected list means the traverser was dropped, while a refusal shows up as one text that
// starts with "error:".
TEST_F(LocalReduceTest, ReducesTheCollectionInsideEachTraverser) {
  const Value ab =
      value::test_values::Obj({{"a", value::test_values::I(1)}, {"b", value::test_values::I(2)}});
  using S = Scope;
  // The row using it expects 2.0 and not 2: NaN does not win the maximum of 1, NaN and 2, but
  // having a float among the values makes the integer result a float.
  const Value nan = Value::float64(std::numeric_limits<double>::quiet_NaN());
  // One text serves sum, min and mean, because a map is refused before the reducer sees a value.
  const std::string no_map =
      "error: Cast exception: expected type [list or number], got type 'map'";
  // For [1, null, 3] the mean is 4 / 2 = 2.0, so the null is missing from the divisor too. The
  // largest int64 plus the integer 1 is an error, yet plus 1.0 the sum is a float and gives
  // 9.223372036854776e18. The path 1, 2, 3 adds up all its steps to 6, which is why a path that
  // starts at a vertex fails even though it ends in a number. The folded ages sum to 123 and
  // average 30.75, so four were folded.
  const struct {
    const char* name;
    rb::Traversal traversal;
    std::vector<std::string> results;
  } cases[] = {
      {"sum of ints", inject({reduce_list_of({val(1), val(2), val(3)})}).sum(S::kLocal), {"6"}},
      {"sum with a float", inject({reduce_list_of({val(1), val(2.5)})}).sum(S::kLocal), {"3.5"}},
      {"nulls are skipped", inject({reduce_list_of({val(1), Value::null(), val(3)})}).sum(S::kLocal),
       {"4"}},
      {"mean skips nulls", inject({reduce_list_of({val(1), Value::null(), val(3)})}).mean(S::kLocal),
       {"2.0"}},
      {"mean of ints is a float", inject({reduce_list_of({val(2), val(2)})}).mean(S::kLocal), {"2.0"}},
      {"min", inject({reduce_list_of({val(3), val(1), val(2)})}).min(S::kLocal), {"1"}},
      {"max of strings", inject({reduce_list_of({val("b"), val("c"), val("a")})}).max(S::kLocal),
       {"\"c\""}},
      {"max ignores NaN", inject({reduce_list_of({val(1), nan, val(2)})}).max(S::kLocal), {"2.0"}},
      {"sum of -0.0 is +0.0", inject({reduce_list_of({val(-0.0)})}).sum(S::kLocal), {"0.0"}},
      {"an empty list drops", inject({reduce_list_of({})}).sum(S::kLocal), {}},
      {"nulls only drop", inject({reduce_list_of({Value::null()})}).max(S::kLocal), {}},
      {"a single number is its own sum", inject({val(5)}).sum(S::kLocal), {"5"}},
      {"a single string is its own min", inject({val("x")}).min(S::kLocal), {"\"x\""}},
      {"a single string cannot be summed", inject({val("x")}).sum(S::kLocal),
       {"error: Cast exception: expected type [number], got type 'string'"}},
      {"a vertex cannot be summed", rb::v({"1"}).sum(S::kLocal),
       {"error: Cast exception: expected type [computed or vertexProperty or edgeProperty], got "
        "type 'vertex'"}},
      {"a vertex cannot be ordered", rb::v({"1"}).max(S::kLocal),
       {"error: Step 'max' cannot order a vertex value among number or string or boolean or "
        "uuid values"}},
      {"mixed kinds", inject({reduce_list_of({val(1), val("a")})}).max(S::kLocal),
       {"error: Step 'max' cannot order a string value among number values"}},
      {"overflow names the value added",
       inject({reduce_list_of({val(std::numeric_limits<std::int64_t>::max()), val(1)})}).sum(S::kLocal),
       {"error: Invalid numeric value or conversion: 'sum' overflowed the signed 64-bit integer "
        "range at value 1"}},
      {"a float instead overflows nothing",
       inject({reduce_list_of({val(std::numeric_limits<std::int64_t>::max()), val(1.0)})})
           .sum(S::kLocal),
       {"9.223372036854776e18"}},
      {"a map is refused by sum", inject({ab}).sum(S::kLocal), {no_map}},
      {"a map is refused by min", inject({ab}).min(S::kLocal), {no_map}},
      {"a map is refused by mean", inject({ab}).mean(S::kLocal), {no_map}},
      {"a path of numbers", inject({val(1)}).constant(val(2)).constant(val(3)).path().sum(S::kLocal),
       {"6"}},
      {"a path holding a vertex", rb::v({"1"}).values({"age"}).path().sum(S::kLocal),
       {"error: Cast exception: expected type [computed or vertexProperty or edgeProperty], got "
        "type 'vertex'"}},
      {"a folded stream", rb::v().values({"age"}).fold().sum(S::kLocal), {"123"}},
      {"a folded stream's mean", rb::v().values({"age"}).fold().mean(S::kLocal), {"30.75"}},
      {"a property", rb::v({"1"}).properties({"age"}).max(S::kLocal), {"29"}},
      {"a missing property drops", rb::v({"3"}).values({"age"}).sum(S::kLocal), {}},
      {"each traverser is reduced apart",
       inject({reduce_list_of({val(1), val(2)}), reduce_list_of({val(10)})}).sum(S::kLocal), {"3", "10"}},
  };
  // The checks do not stop at the first mismatch, so one run reports all failing rows by name.
  for (const auto& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// Checks that a traverser standing for two equal ones has its list reduced once, and that its bulk
// comes out unchanged.
TEST_F(LocalReduceTest, TheBulkTakesNoPart) {
  const Value pair = reduce_list_of({val(1), val(2)});
  // Equal elements inside one list, for the dedup below: they have to collapse without touching
  // the traverser's own bulk.
  const Value twice = reduce_list_of({val(1), val(1)});
  // Lists do not merge, so the bulk comes from a merged vertex.
  const auto merged = [&](const Value& v) {
    // Both start vertices lead back to the same vertex, barrier() merges the two arrivals into one
    // traverser of bulk 2, and constant() then swaps its value for the list. The list is cloned
    // because pair is used for two traversals.
    return rb::v({"2", "4"}).in({"knows"}).barrier().constant(value::clone_value(v));
  };
  const auto analysed = testing::RunPaths::kAnalysed;
  // 1 + 2 = 3 with the bulk shown apart as x2; a sum weighted by the bulk would be 6.
  EXPECT_EQ(testing::run_texts(f_, merged(pair).sum(Scope::kLocal), analysed),
            std::vector<std::string>{"3 x2"});
  EXPECT_EQ(testing::run_texts(f_, merged(pair).mean(Scope::kLocal), analysed),
            std::vector<std::string>{"1.5 x2"});
  // The two 1s in the list become one, while the traverser still counts as two.
  EXPECT_EQ(testing::run_texts(f_, merged(twice).dedup(Scope::kLocal), analysed),
            std::vector<std::string>{"[1] x2"});
}

// Covers plain_list's way through stored properties, where the list is read from the graph without
// being cloned first.
TEST_F(LocalReduceTest, StoredListsAreReadInPlaceWithTheirOrigin) {
  graph::TraversalGraph& g = f_.graph();
  const graph::ElementRef x = *g.add_vertex(value::ShortString("x"), {value::ShortString("n")}, {});
  ASSERT_TRUE(g.set_vertex_property(x, "xs", reduce_list_of({val(4), val(5)})).has_value());
  // The number comes first, so the sum has already taken one element when it meets the string.
  ASSERT_TRUE(g.set_vertex_property(x, "bad", reduce_list_of({val(1), val("no")})).has_value());
  // The step gets the property itself here, and 4 + 5 = 9. The next check reads the same list
  // through values() and expects 9 / 2 = 4.5.
  EXPECT_EQ(run(rb::v({"x"}).properties({"xs"}).sum(Scope::kLocal)),
            std::vector<std::string>{"9"});
  EXPECT_EQ(run(rb::v({"x"}).values({"xs"}).mean(Scope::kLocal)),
            std::vector<std::string>{"4.5"});
  // The error names where the refused element was read.
  Result<Pipeline> p = rb::compile(rb::v({"x"}).properties({"bad"}).sum(Scope::kLocal));
  ASSERT_TRUE(p.has_value());
  // Run directly and not through run(), because the error object is needed and not just its text.
  Result<TraverserBatch> out = run_traversal(f_.ctx, *p);
  ASSERT_FALSE(out.has_value());
  // root_cause reaches the innermost error, so context added around it on the way up does not
  // affect the check.
  const std::string rendered = error::root_cause(*out.error()).message();
  // Looks only for the name of the refused kind, so the rest of the message may change without
  // breaking the test.
  EXPECT_NE(error::root_cause(*out.error()).message().find("string"), std::string::npos) << rendered;
}

// Calls map_one directly, since a compiled traversal lets this step drop the traverser and would
// show an empty result.
TEST_F(LocalReduceTest, WhereNothingMayBeDroppedNoResultIsAnError) {
  const LocalReduceStep step(Reducer::kMean);
  // An empty list gives the accumulator nothing, so map_next returns no traverser and map_one has
  // to report it.
  Result<Traverser> out =
      step.map_one(f_.ctx, GraphFixture::holding(value::TraverserValue::computed(reduce_list_of({}))));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error()->message(),
            "Query execution error: mean(local) dropped a traverser in a context that cannot "
            "filter");
  // A kept traverser keeps its bulk.
  Result<Traverser> kept = step.map_one(
      f_.ctx, GraphFixture::holding(value::TraverserValue::computed(reduce_list_of({val(1), val(2)})), 5));
  // Stops the test before kept is dereferenced without a value.
  ASSERT_TRUE(kept.has_value());
  // 5 is what went in. Only the value is replaced, and (1 + 2) / 2 = 1.5 does not depend on the
  // bulk.
  EXPECT_EQ(kept->bulk, 5u);
  EXPECT_EQ(f_.text(kept->value), "1.5");
}

// form is the full script text with its scope, entry the bare step word. The last row puts a dedup
// by label in front, to check that the local one stays an entry of its own and is not merged into
// it.
TEST_F(LocalReduceTest, ScriptFormsAndEntryNames) {
  const struct {
    rb::Traversal traversal;
    const char* form;
    const char* entry;
  } cases[] = {
      {rb::v().sum(Scope::kLocal), "sum(Scope.local)", "sum"},
      {rb::v().min(Scope::kLocal), "min(Scope.local)", "min"},
      {rb::v().max(Scope::kLocal), "max(Scope.local)", "max"},
      {rb::v().mean(Scope::kLocal), "mean(Scope.local)", "mean"},
      {rb::v().dedup(Scope::kLocal), "dedup(Scope.local)", "dedup"},
      {rb::v().dedup({"a"}).dedup(Scope::kLocal), "dedup(Scope.local)", "dedup"},
  };
  for (const auto& c : cases) {
    Result<Pipeline> p = rb::compile(c.traversal);
    ASSERT_TRUE(p.has_value()) << c.form;
    // back() is the step under test in each row, whatever comes before it.
    EXPECT_EQ(step_entry_name(p->back()), c.form);
    EXPECT_EQ(p->back().name(), c.entry);
  }
}

// The first of several equal elements stays in its place, so [1, 1, 2, 1] becomes [1, 2]. Values
// that are not lists pass through without an error, unlike the maps that sum, min and mean refuse.
TEST_F(LocalReduceTest, LocalDedupKeepsTheFirstOfEachElement) {
  const Value ab =
      value::test_values::Obj({{"a", value::test_values::I(1)}, {"b", value::test_values::I(2)}});
  using S = Scope;
  // NaN is not equal to itself under ==, so a plain comparison would keep both copies; the row
  // expects a single one.
  const Value nan = Value::float64(std::numeric_limits<double>::quiet_NaN());
  // Equality here is stricter than numeric equality: 1 and 1.0 both stay. Elements are told apart
  // by identity, so the same vertex or vertex property reached twice counts once, while equal
  // "lang" properties on two vertices count as 2.
  const struct {
    const char* name;
    rb::Traversal traversal;
    std::vector<std::string> results;
  } cases[] = {
      {"repeats", inject({reduce_list_of({val(1), val(1), val(2), val(1)})}).dedup(S::kLocal), {"[1, 2]"}},
      {"1 and 1.0 differ", inject({reduce_list_of({val(1), val(1.0)})}).dedup(S::kLocal), {"[1, 1.0]"}},
      {"NaN is one key", inject({reduce_list_of({nan, nan})}).dedup(S::kLocal), {"[NaN]"}},
      {"an empty list", inject({reduce_list_of({})}).dedup(S::kLocal), {"[]"}},
      {"a map passes", inject({ab}).dedup(S::kLocal), {"#{a: 1, b: 2}"}},
      {"a number passes", inject({val(7)}).dedup(S::kLocal), {"7"}},
      {"a vertex passes", rb::v({"1"}).dedup(S::kLocal), {"1"}},
      {"a vertex twice",
       rb::v({"1"}).out({"knows"}).in({"knows"}).fold().dedup(S::kLocal).count(S::kLocal), {"1"}},
      {"the same vertex property twice",
       rb::v({"1"}).out({"knows"}).in({"knows"}).properties({"name"}).fold().dedup(S::kLocal)
           .count(S::kLocal),
       {"1"}},
      {"equal vertex properties of two vertices",
       rb::v({"3", "5"}).properties({"lang"}).fold().dedup(S::kLocal).count(S::kLocal), {"2"}},
      {"equal edge properties of two edges",
       rb::e().properties({"weight"}).fold().dedup(S::kLocal).count(S::kLocal), {"4"}},
  };
  // Rows that end in count(local) compare the size of the list left after the dedup, which keeps
  // the text of vertices and properties out of the expectation.
  for (const auto& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

}  // namespace
}  // namespace knotwarden::traversal::step
