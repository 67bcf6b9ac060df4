// limit, skip, tail and range with Scope.local, compiled from recorded calls
// and run over injected collections and stored properties.
#include "knotwarden/traversal/step/map_steps/local_range_step.hpp"

#include <gtest/gtest.h>

#include "knotwarden/traversal/step/internal/run_texts_for_testing.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::traversal::step {
namespace {

namespace rb = compiler::testing;
using rb::inject;
using rb::val;
using testing::GraphFixture;
using testing::message;
using value::Value;

// Takes integers only, which is enough here: the step picks elements by position and does not look
// at their values.
Value list_of(std::initializer_list<std::int64_t> xs) {
  std::vector<Value> items;
  for (const std::int64_t x : xs) items.push_back(Value::integer(x));
  return value::test_values::L(std::move(items));
}

class LocalRangeTest : public ::testing::Test {
 protected:
  std::vector<std::string> run(const rb::Traversal& t) { return testing::run_texts(f_, t); }

  GraphFixture f_;
};

// The counts lie inside the length, beyond it and at zero, so both the clamping and the empty
// window are exercised. A collection cut to nothing still arrives as [], because this step does
// not drop traversers.
TEST_F(LocalRangeTest, KeepsAWindowOfEachCollection) {
  const Value ab =
      value::test_values::Obj({{"a", value::test_values::I(1)}, {"b", value::test_values::I(2)}});
  using S = Scope;
  // Each row expects one text per resulting traverser. Over [1, 2, 3, 4], range 1 to 3 keeps
  // positions 1 and 2, hence [2, 3]. A tail(local) without a count keeps one element, which stays
  // wrapped in its list.
  const struct {
    const char* name;
    rb::Traversal traversal;
    std::vector<std::string> results;
  } cases[] = {
      {"limit", inject({list_of({1, 2, 3})}).limit(S::kLocal, 2), {"[1, 2]"}},
      {"limit beyond the length", inject({list_of({1})}).limit(S::kLocal, 2), {"[1]"}},
      {"limit 0", inject({list_of({1, 2})}).limit(S::kLocal, 0), {"[]"}},
      {"skip", inject({list_of({1, 2, 3})}).skip(S::kLocal, 1), {"[2, 3]"}},
      {"skip past the end", inject({list_of({1, 2})}).skip(S::kLocal, 5), {"[]"}},
      {"tail", inject({list_of({1, 2, 3})}).tail(S::kLocal, 2), {"[2, 3]"}},
      {"tail of one stays a list", inject({list_of({1, 2, 3})}).tail(S::kLocal), {"[3]"}},
      {"tail 0", inject({list_of({1, 2, 3})}).tail(S::kLocal, 0), {"[]"}},
      {"range", inject({list_of({1, 2, 3, 4})}).range(S::kLocal, 1, 3), {"[2, 3]"}},
      {"range to the end", inject({list_of({1, 2, 3, 4})}).range(S::kLocal, 1, -1), {"[2, 3, 4]"}},
      {"an empty range", inject({list_of({1, 2, 3, 4})}).range(S::kLocal, 2, 2), {"[]"}},
      {"a range past the end", inject({list_of({1, 2, 3})}).range(S::kLocal, 5, 10), {"[]"}},
      {"a map keeps its first entry", inject({ab}).limit(S::kLocal, 1), {"#{a: 1}"}},
      {"single values pass", inject({val("abc"), val(7)}).limit(S::kLocal, 0), {"\"abc\"", "7"}},
      {"a vertex passes", rb::v({"1"}).limit(S::kLocal, 0), {"1"}},
      {"bulk passes", inject({list_of({1, 2, 3}), list_of({1, 2, 3})}).barrier().skip(S::kLocal, 1),
       {"[2, 3]", "[2, 3]"}},
  };
  // The name tells which row failed, since the rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
}

// The injected value is the single number 1, which no window would change. An error therefore
// shows that the bounds are checked before the kind of value is looked at.
TEST_F(LocalRangeTest, BadCountsFailForEachTraverserThatArrives) {
  using S = Scope;
  // The bracketed pair is the low and high handed to the error, not what the caller wrote: limit
  // fills in 0 as its low, and skip fills in -1 as its high.
  const struct {
    rb::Traversal traversal;
    const char* error;
  } cases[] = {
      {inject({val(1)}).limit(S::kLocal, -1),
       "error: Invalid range [0, -1): limit(local, -1) needs a count of zero or more"},
      {inject({val(1)}).skip(S::kLocal, -2),
       "error: Invalid range [-2, -1): skip(local, -2) needs a count of zero or more"},
      {inject({val(1)}).range(S::kLocal, -1, 5),
       "error: Invalid range [-1, 5): low must be zero or a positive integer"},
      {inject({val(1)}).range(S::kLocal, 0, -2),
       "error: Invalid range [0, -2): high must be -1 (unbounded) or zero or a positive integer"},
      {inject({val(1)}).range(S::kLocal, 3, 1), "error: Invalid range [3, 1): high must be at least low"},
  };
  // The error text is the whole result; no traverser comes out beside it.
  for (const auto& c : cases) EXPECT_EQ(run(c.traversal), std::vector<std::string>{c.error});
  // A count() that follows takes the input: the step, which never drops, is
  // not run there.
  EXPECT_EQ(run(inject({val(1)}).limit(S::kLocal, -1).count()), std::vector<std::string>{"1"});
  // No traverser, no failure.
  EXPECT_EQ(run(rb::v({"none"}).limit(S::kLocal, -1)), std::vector<std::string>{});
  // An explicit high of -1 is valid and is still printed, so the displayed form keeps both
  // arguments.
  Result<Pipeline> p = rb::compile(rb::v().range(S::kLocal, 1, -1));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(step_entry_name(p->back()), "range(Scope.local, 1, -1)");
  // The entry's name is the bare step word, without the scope and arguments shown by
  // step_entry_name.
  EXPECT_EQ(p->back().name(), "range");
}

// Covers the branch for stored properties, where the window has to be cloned out of the graph.
TEST_F(LocalRangeTest, AStoredListIsCopiedNotCut) {
  graph::TraversalGraph& g = f_.graph();
  const graph::ElementRef x = *g.add_vertex(value::ShortString("x"), {value::ShortString("n")}, {});
  // ASSERT ends the test here if the list could not be stored, as the checks below would then say
  // nothing about the step.
  ASSERT_TRUE(g.set_vertex_property(x, "xs", list_of({1, 2, 3})).has_value());
  // properties() hands the step a vertex property and not a computed list, which is what leads
  // map_one to the cloning branch.
  EXPECT_EQ(run(rb::v({"x"}).properties({"xs"}).limit(Scope::kLocal, 2)),
            std::vector<std::string>{"[1, 2]"});
  // Has to run after the limit: a step that cut the stored list in place would make this second
  // read give [1, 2].
  EXPECT_EQ(run(rb::v({"x"}).values({"xs"})), std::vector<std::string>{"[1, 2, 3]"});
}

}  // namespace
}  // namespace knotwarden::traversal::step
