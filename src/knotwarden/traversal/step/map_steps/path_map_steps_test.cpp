// map(traversal): what a bulked traverser runs, and the error of a map()
// that must yield exactly one traverser; the by() children of select() and
// path() under the path analysis.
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

// A by() child that reads paths sees each projected value as a path of one
// entry, once the path analysis has walked the step's children.
TEST(ByChildPathsTest, AChildReadingPathsSeesAPathOfItsOwn) {
  GraphFixture f;
  const auto path_length = __().path().count(Scope::kLocal);
  const struct {
    const char* name;
    rb::Traversal traversal;
    std::vector<std::string> results;
  } cases[] = {
      {"select", rb::v({"1"}).as({"a"}).out({"knows"}).select({"a"}).by(path_length),
       {"1", "1"}},
      {"select of two keys",
       rb::v({"1"}).as({"a"}).out({"created"}).as({"b"}).select({"a", "b"}).by(path_length),
       {"#{a: 1, b: 1}"}},
      {"select by a key traversal",
       rb::v({"1"}).as({"a"}).out({"created"}).select(__().constant(val("a"))).by(path_length),
       {"1"}},
      {"path", rb::v({"1"}).out({"created"}).path().by(path_length), {"[1, 1]"}},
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
