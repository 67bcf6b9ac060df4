// tree("key") compiled from recorded calls and run on the modern graph: the
// tree it keeps under its key, by() modulators level by level, merging into
// an earlier tree, refusing a key that holds something else, and the depth
// of the maps it builds.
#include "knotwarden/traversal/step/flatbarrier_steps/tree_step.hpp"

#include <gtest/gtest.h>

#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/internal/run_texts_for_testing.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::traversal::step {
namespace {

namespace rb = compiler::testing;
using testing::GraphFixture;

rb::Traversal tree_into(const rb::Traversal& t, std::string_view key) {
  return t.call(compiler::StepCallKind::kTree, compiler::TextArgs{value::ShortString(key), {}});
}

class TreeStepTest : public ::testing::Test {
 protected:
  std::vector<std::string> run(const rb::Traversal& t,
                               testing::RunPaths paths = testing::RunPaths::kWhole) {
    return testing::run_texts(f_, t, paths);
  }

  GraphFixture f_;
};

TEST_F(TreeStepTest, KeepsThePathsUnderItsKey) {
  using rb::v;
  const std::string refused =
      "error: Query execution error: side effect 't' already holds a list, tree(\"t\") needs an "
      "unused key";
  const struct {
    const char* name;
    rb::Traversal traversal;
    std::vector<std::string> results;
  } cases[] = {
      {"every traverser passes on", tree_into(v({"1"}).out(), "t").by("name"),
       {"4", "3", "2"}},
      {"the tree by name", tree_into(v({"1"}).out(), "t").by("name").cap({"t"}),
       {"#{marko: #{josh: #{}, lop: #{}, vadas: #{}}}"}},
      {"without by() the keys are the elements", tree_into(v({"1"}).out({"created"}), "t").cap({"t"}),
       {"#{v[1]: #{v[3]: #{}}}"}},
      {"two steps build one tree",
       tree_into(tree_into(v({"1"}), "t").by("name").out({"knows"}), "t").by("name").cap({"t"}),
       {"#{marko: #{josh: #{}, vadas: #{}}}"}},
      {"two by()s take turns", tree_into(v({"1"}).out({"knows"}), "t").by("name").by("age").cap({"t"}),
       {"#{marko: #{32: #{}, 27: #{}}}"}},
      // lop has no age: the age of the vertex after it moves up a level.
      {"a position without a value is left out",
       tree_into(v({"1"}).out({"created"}).in({"created"}), "t").by("age").cap({"t"}),
       {"#{29: #{35: #{}, 32: #{}, 29: #{}}}"}},
      {"equal paths are kept once", tree_into(v({"1"}).out().in(), "t").by("name").cap({"t"}),
       {"#{marko: #{josh: #{marko: #{}}, lop: #{peter: #{}, josh: #{}, marko: #{}}, "
        "vadas: #{marko: #{}}}}"}},
      {"an empty batch leaves an empty tree",
       tree_into(v().has_label({"nothing"}), "t").cap({"t"}), {"#{}"}},
      {"a key that holds a list", tree_into(v({"1"}).aggregate("t"), "t").cap({"t"}), {refused}},
      {"a refused by() fails when the step runs",
       tree_into(v({"1"}), "t").by(rb::by_order(Order::kAsc)),
       {"error: `tree()` cannot use its by() #1: an order or Count is not a projection; this step "
        "applies each by() to a value"}},
      {"a refused by() over no traverser",
       tree_into(v().has_label({"nothing"}), "t").by(rb::by_order(Order::kAsc)),
       {"error: `tree()` cannot use its by() #1: an order or Count is not a projection; this step "
        "applies each by() to a value"}},
  };
  for (const auto& c : cases) {
    GraphFixture fresh;
    EXPECT_EQ(testing::run_texts(fresh, c.traversal), c.results) << c.name;
  }
}

// A traversal by() that reads paths sees each value as a path of its own.
TEST_F(TreeStepTest, ATraversalByGetsAPathOfItsOwn) {
  using rb::__;
  EXPECT_EQ(run(tree_into(rb::v({"1"}).out({"created"}), "t")
                    .by(__().path().count(Scope::kLocal))
                    .cap({"t"}),
                testing::RunPaths::kAnalysed),
            std::vector<std::string>{"#{1: #{1: #{}}}"});
}

// The step itself: bulk does not count, the traversers leave as they came,
// and a key of another kind keeps what it holds.
TEST_F(TreeStepTest, TheStepOverABatch) {
  TreeSideEffectStep step{value::ShortString("t")};
  EXPECT_EQ(step.describe(), "tree(\"t\")");
  Traverser t = f_.at_v("1", 3);
  Result<PathRef> path = f_.ctx.path_arena.push(kNoPath, t.value, nullptr, 0);
  ASSERT_TRUE(path.has_value());
  t.path = *path;
  TraverserBatch batch;
  batch.push_back(t);
  batch.push_back(t);
  Result<TraverserBatch> out = step.process(f_.ctx, std::move(batch));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].bulk, 3u);
  EXPECT_EQ((*out)[0].path, *path);
  const SideEffectEntry* held = f_.ctx.side_effect_table().find("t");
  ASSERT_NE(held, nullptr);
  const value::TraverserValueMap* tree = held->as<SingleValueEffect>()->value.as_object();
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ(f_.text(tree->entry_at(0).key), "1");

  // A tree already under the key takes the new paths beside its own.
  namespace tv = value::test_values;
  f_.ctx.side_effect_table().insert(
      value::ShortString("m"),
      SideEffectEntry::single_value(tv::TObj({{tv::CS("ann"), tv::TObj({})}})));
  TreeSideEffectStep merging{value::ShortString("m")};
  TraverserBatch again;
  again.push_back(t);
  ASSERT_TRUE(merging.process(f_.ctx, std::move(again)).has_value());
  const value::TraverserValueMap* merged =
      f_.ctx.side_effect_table().find("m")->as<SingleValueEffect>()->value.as_object();
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ(f_.text(merged->entry_at(0).key), "\"ann\"");
  EXPECT_EQ(f_.text(merged->entry_at(1).key), "1");

  f_.ctx.side_effect_table().insert(value::ShortString("s"), SideEffectEntry::value_list());
  TreeSideEffectStep other{value::ShortString("s")};
  TraverserBatch one;
  one.push_back(t);
  Result<TraverserBatch> refused = other.process(f_.ctx, std::move(one));
  ASSERT_FALSE(refused.has_value());
  const SideEffectEntry* kept = f_.ctx.side_effect_table().find("s");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->kind(), SideEffectKind::kValueList);
}

// Every path value opens a level of maps: a path as long as
// traversal.max_value_depth is refused rather than nesting past it.
TEST_F(TreeStepTest, TreesNestNoDeeperThanTheValueDepthLimit) {
  f_.ctx.options.max_value_depth = 3;
  EXPECT_EQ(run(tree_into(rb::v({"1"}).out({"knows"}), "t").cap({"t"})),
            std::vector<std::string>{"#{v[1]: #{v[4]: #{}, v[2]: #{}}}"});
  EXPECT_EQ(run(tree_into(rb::v({"1"}).out({"knows"}).out(), "t").cap({"t"})),
            std::vector<std::string>{
                "error: Resource limit 'traversal.max_value_depth' exceeded (limit 3)"});
}

}  // namespace
}  // namespace knotwarden::traversal::step
