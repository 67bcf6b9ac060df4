// as(): what it records on a traverser's path under each path mode.
#include <gtest/gtest.h>

#include "knotwarden/traversal/step/as_labels_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::ShortString;
using value::TraverserValue;
using value::Value;

std::vector<ShortString> names(std::initializer_list<std::string_view> l) {
  std::vector<ShortString> out;
  for (std::string_view s : l) out.emplace_back(s);
  return out;
}

// An entry without labels holds a null list, which reads here as an empty one.
std::vector<ShortString> labels_at(const value::PathArena& arena, PathRef ref) {
  const value::PathLabels& l = arena.entry(ref).labels;
  return l ? *l : std::vector<ShortString>{};
}

// One traverser with the value 7 and no path, together with the context it runs in. `arena` refers
// into `ctx`, so it has to be declared after it.
struct LabelRun {
  TraversalContext ctx;
  value::PathArena& arena = ctx.path_arena;
  Traverser t{TraverserValue::computed(Value::integer(7)), kNoPath, 1, kNoSack};

  explicit LabelRun(PathRequirement need) {
    ctx.path_requirement = std::move(need);
  }
  void apply(std::initializer_list<std::string_view> labels) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(AsLabelsStep(names(labels)).apply_labels(ctx, t).has_value());
  }
};

TEST(AsLabelsStepTest, RecordsWhatThePathModeAsks) {
  {  // paths off: the traverser's path is dropped
    LabelRun r(PathRequirement::none());
    // Stands for a path set earlier. The arena is empty, but with paths off the reference is
    // dropped without being looked up.
    r.t.path = 0;
    r.apply({"a"});
    EXPECT_EQ(r.t.path, kNoPath);
  }
  {  // some labels: only a needed label adds a position
    LabelRun r(PathRequirement::of_labels(names({"b"})));
    r.apply({"a"});
    // "a" is not needed, so nothing is stored and the traverser still has no path.
    EXPECT_EQ(r.arena.size(), 0u);
    r.apply({"b"});
    ASSERT_EQ(r.arena.size(), 1u);
    EXPECT_EQ(labels_at(r.arena, r.t.path), names({"b"}));
  }
  {  // whole paths: labels gather on the newest position, without repeats
    LabelRun r(PathRequirement::whole());
    r.apply({"a"});
    // The labels go from [a] to [a, b], since "a" is already held, and the third call adds none.
    r.apply({"b", "a"});
    r.apply({"a"});
    EXPECT_EQ(labels_at(r.arena, r.t.path), names({"a", "b"}));
    // Three calls still leave a path of one position: each copy took over the link of the position
    // it replaced.
    EXPECT_EQ(r.arena.entry(r.t.path).previous, kNoPath);
  }
}

TEST(AsLabelsStepTest, ASharedPositionKeepsItsLabels) {
  LabelRun r(PathRequirement::whole());
  r.apply({"x"});
  // Copying a traverser copies only the reference, so both now point at the same arena entry.
  Traverser other = r.t;
  const PathRef shared = r.t.path;
  ASSERT_TRUE(AsLabelsStep(names({"y"})).apply_labels(r.ctx, other).has_value());
  // The label "y" went onto a new entry for `other`. Had the shared entry been changed in place,
  // the first traverser would show it too.
  EXPECT_EQ(labels_at(r.arena, shared), names({"x"}));
  EXPECT_EQ(labels_at(r.arena, other.path), names({"x", "y"}));
}

TEST(AsLabelsStepTest, WithoutLabelsLeavesTheTraverser) {
  LabelRun r(PathRequirement::whole());
  ASSERT_TRUE(AsLabelsStep(std::nullopt).apply_labels(r.ctx, r.t).has_value());
  EXPECT_EQ(r.t.path, kNoPath);
  // Even in whole-path mode as() without labels adds no position.
  EXPECT_EQ(r.arena.size(), 0u);
  std::string text;
  AsLabelsStep(std::nullopt).display(text);
  EXPECT_EQ(text, "as()");
}

}  // namespace
}  // namespace knotwarden::traversal::step
