// map(traversal): what a bulked traverser runs, and the error of a map()
// that must yield exactly one traverser.
#include "knotwarden/traversal/step/map_steps/path_map_steps.hpp"

#include <gtest/gtest.h>

#include "knotwarden/traversal/step/internal/run_texts_for_testing.hpp"

namespace knotwarden::traversal::step {
namespace {

namespace rb = compiler::testing;
using rb::__;
using rb::inject;
using rb::val;
using testing::GraphFixture;

TEST(MapTraversalStepTest, ABulkedTraverserKeepsItsBulkAndTheFirstResult) {
  GraphFixture f;
  const struct {
    const char* name;
    rb::Traversal traversal;
    std::vector<std::string> results;
  } cases[] = {
      {"a plain child", inject({val(1), val(1), val(1)}).barrier().map(__().constant(val(2))),
       {"2 x3"}},
      {"a child holding a limit",
       rb::v({"2", "4"}).in({"knows"}).barrier().map(__().out().limit(1)), {"4 x2"}},
      {"a child holding a count",
       inject({val(1), val(1), val(1)}).barrier().map(__().count()), {"1 x3"}},
      {"only the first of several results",
       rb::v({"1"}).map(__().out({"knows"}).values({"name"})), {"\"josh\""}},
      {"no result drops", rb::v({"1", "2"}).map(__().out({"knows"})), {"4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::run_texts(f, c.traversal, testing::RunPaths::kAnalysed), c.results)
        << c.name;
  }
}

TEST(MapTraversalStepTest, WhereNothingMayBeDroppedNoResultIsAnError) {
  GraphFixture f;
  Result<Pipeline> p = rb::compile(inject({val(1)}).map(__().values({"missing"})));
  ASSERT_TRUE(p.has_value());
  const MapStep* map = p->back().as<MapStep>();
  ASSERT_NE(map, nullptr);
  Result<Traverser> out = map->map_one(f.ctx, f.at_v("1"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error()->message(),
            "Query execution error: map() found no result for a traverser");
}

}  // namespace
}  // namespace knotwarden::traversal::step
