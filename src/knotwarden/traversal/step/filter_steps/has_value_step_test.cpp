// has_value(): the one-level value match and the step over the modern graph.
#include "knotwarden/traversal/step/filter_steps/has_value_step.hpp"

#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/testing/value_builders.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::traversal::step {
namespace {

using namespace value::test_values;  // NOLINT: short value builders
using value::Value;

// Each row calls value_matches(wanted, stored) directly, without a graph or a step, so a failure
// here points at the comparison rule and not at how a traverser is read.
TEST(ValueMatches, OneLevelIntoObjectsAndMapsNeverIntoLists) {
  // The key is the integer 5 and the value the text x, so wanting 5 must fail and wanting x must
  // pass: only the value side of an entry is searched.
  value::ValueMap keyed;
  keyed.insert(I(5), S("x"));
  const struct {
    const char* name;
    Value wanted;
    Value stored;
    bool matches;
  } cases[] = {
      {"null never, not even null", Value::null(), Value::null(), false},
      {"a list never holds its element", I(1), L({I(1)}), false},
      {"a list never equals an equal list", L({I(1)}), L({I(1)}), false},
      {"an object entry's value", I(1), Obj({{"k", I(1)}}), true},
      {"an object's key is not compared", S("k"), Obj({{"k", I(1)}}), false},
      {"a map's key is not compared", I(5), Value::map(keyed), false},
      {"a map entry's value", S("x"), Value::map(keyed), true},
      {"an entry value is compared whole", I(1), Obj({{"k", L({I(1)})}}), false},
      {"integer and float differ", F(1.0), I(1), false},
      {"plain equality", S("a"), S("a"), true},
      {"an empty object", Value::null(), Obj({}), false},
  };
  // A mismatch does not stop the loop, so one run reports each failing row by its name.
  for (const auto& c : cases) EXPECT_EQ(value_matches(c.wanted, c.stored), c.matches) << c.name;
}

// These rows go through compile and the executor, so they cover how has_value is recorded and run
// as well as how it compares.
TEST(HasValueStep, KeepsElementsAndValuesThatHoldAWantedValue) {
  using namespace compiler::testing;  // NOLINT: the builder reads as a script
  graph::TraversalGraph g = graph::build_modern_graph();
  // has_value(...) as a script records it.
  const auto has_value = [](const Traversal& t, std::vector<Value> wanted) {
    return t.call(compiler::StepCallKind::kHasValue, compiler::ValueArgs{std::move(wanted), 0});
  };
  // Only the number of kept traversers is compared. In the second row 29 and 27 sit on different
  // vertices, and a traverser is kept once if any wanted value matches, hence 2. The fourth row
  // filters after values(), so it tests the ages and not whole vertices.
  const struct {
    const char* name;
    Traversal t;
    std::size_t count;
  } cases[] = {
      {"a vertex by any property", has_value(v(), {S("marko")}), 1},
      {"any of several values", has_value(v(), {I(29), I(27)}), 2},
      {"an edge by its weight", has_value(e(), {F(0.5)}), 1},
      {"a property value", has_value(v().values({"age"}), {I(32)}), 1},
      {"nothing matches", has_value(v(), {S("nobody")}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Pipeline> p = compile(c.t);
    // The pipeline is dereferenced below, so a compile error has to end the test here.
    ASSERT_TRUE(p.has_value()) << p.error()->message();
    // A new context for each row keeps one run's state out of the next, while the graph is shared.
    TraversalContext ctx;
    ctx.attach_graph(g);
    Result<TraverserBatch> r = run_traversal_to_list(ctx, *p);
    ASSERT_TRUE(r.has_value()) << r.error()->message();
    EXPECT_EQ(r->size(), c.count);
  }
}

}  // namespace
}  // namespace knotwarden::traversal::step
