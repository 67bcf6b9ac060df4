// order(Scope.local) over injected lists and maps.
#include "knotwarden/traversal/step/map_steps/local_order_step.hpp"

#include <gtest/gtest.h>

#include "knotwarden/traversal/step/internal/run_texts_for_testing.hpp"

namespace knotwarden::traversal::step {
namespace {

namespace rb = compiler::testing;
using rb::by_column;
using rb::by_order;
using rb::inject;
using rb::val;
using testing::GraphFixture;
using testing::message;
using value::Value;

// Elements of an initializer list are const and cannot be moved out, so each is cloned into the
// new list.
Value list_of(std::initializer_list<Value> xs) {
  value::ValueList l;
  for (const Value& x : xs) l.push_back(value::clone_value(x));
  return Value::list(std::move(l));
}

// Holds b: 1 before a: 2, so ascending keys and descending values both have to bring a to the
// front. Entries left in their inserted order would fail both cases.
Value object_ba() {
  value::PropertyMap m;
  m.insert("b", val(1));
  m.insert("a", val(2));
  return Value::object(std::move(m));
}

// gtest builds a new fixture for each test, so the seed set in one test does not carry over to the
// other.
class LocalOrderTest : public ::testing::Test {
 protected:
  std::vector<std::string> run(const rb::Traversal& t) { return testing::run_texts(f_, t); }

  GraphFixture f_;
};

TEST_F(LocalOrderTest, SortsTheCollectionInsideEachTraverser) {
  const Value l312 = list_of({val(3), val(1), val(2)});
  const struct {
    const char* name;
    rb::Traversal traversal;
    std::vector<std::string> results;
  } cases[] = {
      {"by value", inject({l312}).order(Scope::kLocal), {"[1, 2, 3]"}},
      {"descending", inject({l312}).order(Scope::kLocal).by(by_order(Order::kDesc)), {"[3, 2, 1]"}},
      {"an empty list", inject({list_of({})}).order(Scope::kLocal), {"[]"}},
      {"mixed kinds", inject({list_of({val("a"), Value::null(), val(1)})}).order(Scope::kLocal),
       {"[(), 1, \"a\"]"}},
      {"a map by its keys", inject({object_ba()}).order(Scope::kLocal).by(by_column(Column::kKeys)),
       {"#{a: 2, b: 1}"}},
      {"a map by its values, descending",
       inject({object_ba()}).order(Scope::kLocal).by(by_column(Column::kValues), Order::kDesc),
       {"#{a: 2, b: 1}"}},
      {"single values pass", inject({val("cba"), val(7)}).order(Scope::kLocal), {"\"cba\"", "7"}},
      {"bulk passes", inject({l312, l312}).barrier().order(Scope::kLocal), {"[1, 2, 3]", "[1, 2, 3]"}},
      {"a refused by() fails at the first traverser",
       inject({l312}).order(Scope::kLocal).by(rb::by_labels({"person"})),
       {"error: `order()` cannot use its by() #1: a vertex-label list is not a projection this step "
        "can use"}},
  };
  // A mismatch prints the row's name, and the loop goes on to the next row.
  for (const auto& c : cases) EXPECT_EQ(run(c.traversal), c.results) << c.name;
  // The second by() holds just an order, which joins the "age" clause before it, so the two calls
  // are displayed as one.
  Result<Pipeline> p = rb::compile(rb::v().order(Scope::kLocal).by("age").by(by_order(Order::kDesc)));
  ASSERT_TRUE(p.has_value());
  // Index 1, because v() is the entry at 0.
  EXPECT_EQ(step_entry_name((*p)[1]), "order(Scope.local).by(\"age\", Order.desc)");
}

TEST_F(LocalOrderTest, ShufflesFollowTheSeed) {
  // Eight distinct values show where each element went, so the expected text pins the exact result
  // of the draws.
  const rb::Traversal t =
      inject({list_of({val(1), val(2), val(3), val(4), val(5), val(6), val(7), val(8)})})
          .order(Scope::kLocal)
          .by(by_order(Order::kShuffle));
  // Has to be set before the run: without a fixed seed the shuffled order could not be compared
  // with a fixed text.
  f_.ctx.options.random_seed = 42;
  // The same draws as the global order() of the same eight values.
  EXPECT_EQ(run(t), std::vector<std::string>{"[7, 3, 6, 1, 5, 8, 4, 2]"});
}

}  // namespace
}  // namespace knotwarden::traversal::step
