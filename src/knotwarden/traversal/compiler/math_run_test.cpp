// math(), compiled from recorded calls and run through the driver on the
// modern graph: variables from the value, maps, side effects and path
// labels, by() modulators in turn, and the step's errors.
#include <gtest/gtest.h>

#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script

// Renders each result as script text, so the tests compare both value and type: 58.0 shows a float
// where 58 would show an integer. An error comes back as a line starting with "error: " and not as
// an exception.
std::vector<std::string> run_math(const graph::TraversalGraph& g, const Traversal& t) {
  return run_results(g, t, ResultText::kScript);
}

// The elements of an initializer_list are const, so the values are copied into the map and cannot
// be moved out of the list.
value::Value object_of(std::initializer_list<std::pair<const char*, value::Value>> entries) {
  value::PropertyMap m;
  for (const auto& [k, v] : entries) m.insert(value::ShortString(k), v);
  return value::Value::object(std::move(m));
}

// Vertex 1 has age 29 and knows vertices aged 32 and 27, so "a + b" gives 61.0 and 56.0. In "bys
// in turn", _ is the age of the vertex reached and x is the number of vertices out of vertex 1,
// which is 3: 32 - 3 = 29 and 27 - 3 = 24. Vertex 3 has no age, so its by("age") finds nothing and
// just 58.0 is left.
TEST(MathRunTest, Evaluates) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const RunCase cases[] = {
      {"the catalog example", v({"1"}).values({"age"}).math("_ * 2"), {"58.0"}},
      {"an integer gives a float", inject({val(5)}).math("_ + 1"), {"6.0"}},
      {"a constant", inject({val(1), val(2)}).math("2^3"), {"8.0", "8.0"}},
      {"no negative zero", inject({val(0)}).math("_ * -1"), {"0.0"}},
      {"NaN is emitted", inject({val(-1)}).math("sqrt(_)"), {"NaN"}},
      {"labels", v({"1"}).as({"a"}).out({"knows"}).as({"b"}).math("a + b").by("age"),
       {"61.0", "56.0"}},
      // "_" takes the first by(), x the second.
      {"bys in turn",
       v({"1"}).as({"x"}).out({"knows"}).math("_ - x").by("age").by(__().out().count()),
       {"29.0", "24.0"}},
      {"a by that finds nothing drops", v({"1", "3"}).math("_ * 2").by("age"), {"58.0"}},
      {"a map key", inject({object_of({{"a", val(2)}, {"b", val(3)}})}).math("a * b"), {"6.0"}},
      {"a side effect", g().with_side_effect("k", val(10)).inject({val(1)}).math("_ + k"), {"11.0"}},
      {"pi", inject({val(1)}).math("pi"), {"3.141592653589793"}},
      {"a label named pi wins", inject({val(2)}).as({"pi"}).math("pi"), {"2.0"}},
      {"an access path", inject({object_of({{"a", value::Value::list({val(4), val(5)})}})}).math("_.a[-1]"),
       {"5.0"}},
  };
  // Whole vectors are compared, so the order and number of results count too. EXPECT lets the
  // remaining cases run after a failure, and the name tells which one failed.
  for (const RunCase& c : cases) EXPECT_EQ(run_math(modern, c.traversal), c.results) << c.name;
}

// Columns count from 1 and point at the part that failed: in "1 / _" the slash is column 3, in "a
// + c" the c is column 5, and "1 +" fails at column 4, just past its end. The last case has both a
// bad expression and a refused by(), and pins which is reported.
TEST(MathRunTest, Errors) {
  const graph::TraversalGraph modern = graph::build_modern_graph();
  const RunCase cases[] = {
      {"unknown variable", inject({val(1)}).math("x"),
       {"error: math(\"x\") failed at column 1: variable 'x' is not '_', a key of the current map, "
        "a side effect or a step label"}},
      {"division by zero", inject({val(0)}).math("1 / _"),
       {"error: math(\"1 / _\") failed at column 3: Division by zero!"}},
      {"a missing key lists the keys", v({"1"}).math("_.weight * 2"),
       {"error: math(\"_.weight * 2\") failed at column 1: _.weight leads to no value: no key "
        "'weight'; the available keys are: name, age"}},
      {"a missing key of a map", inject({object_of({{"a", val(1)}, {"b", val(2)}})}).math("a + c"),
       {"error: math(\"a + c\") failed at column 5: variable 'c' is not '_', a key of the current "
        "map, a side effect or a step label"}},
      {"a vertex is no number", v({"1"}).math("_"),
       {"error: math(\"_\") failed at column 1: the variable _ for math() must resolve to a "
        "number, but it is a vertex"}},
      {"does not parse", inject({val(1)}).math("1 +"), {"error: math(\"1 +\") failed at column 4: "}},
      {"a refused by comes first", inject({val(1)}).math("1 +").by("a").by(by_order(Order::kAsc)),
       {"error: `math()` cannot use its by() #2: an order or Count is not a projection; this step "
        "applies each by() to a value"}},
  };
  for (const RunCase& c : cases) {
    const std::vector<std::string> got = run_math(modern, c.traversal);
    // Exactly one line is expected, even for a failing run. ASSERT leaves the test at once if the
    // count differs, which keeps got[0] below from reading an empty vector.
    ASSERT_EQ(got.size(), 1u) << c.name;
    // A syntax error's own wording is the parser's; the prefix is the step's.
    EXPECT_EQ(got[0].substr(0, c.results[0].size()), c.results[0]) << c.name << ": " << got[0];
  }
  // Checks the step's printed form without running it: the by() is shown as part of math(),
  // although it was recorded as a call of its own.
  EXPECT_EQ(last_step_text(inject({val(1)}).math("a + b").by("age")), "math(\"a + b\").by(\"age\")");
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
