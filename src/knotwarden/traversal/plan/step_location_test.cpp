// Naming the step an error belongs to when it arose outside the step: the
// depth-first search with its nesting levels, modulators described as the
// step they modulate, and the terminal's last-step attribution.
#include "knotwarden/traversal/plan/step_location.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/optimizer/testing/failure_levels.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {
namespace {

using namespace compiler::testing;  // NOLINT: the builder reads as a script
using step::PipelineEntry;

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use the fatal
// macros. A script that fails to compile is reported here, and the test goes on with an empty
// pipeline.
step::Pipeline compiled_plain(const Traversal& t) {
  Result<step::Pipeline> p = compile(t);
  EXPECT_TRUE(p.has_value()) << p.error()->message();
  return p ? std::move(*p) : step::Pipeline{};
}

// Gives each step's children their positions, at every depth.
void number(step::Pipeline& p) {
  for (PipelineEntry& e : p) {
    // Restarts at 0 for each entry, so a position counts among one step's own children; this gives
    // the "child 0" parts of the expected levels.
    std::uint64_t k = 0;
    for (step::ChildTraversal* c : e.step().mutable_child_traversals()) {
      c->child_index = k++;
      number(c->steps);
    }
  }
}

Error cause() { return error::make_error(error::TraverserError::Fail{"boom", {}}); }

// The StepFailed levels, or "-" when the error is not wrapped.
std::vector<std::string> levels(const Error& e) {
  std::vector<std::string> out = testing::failure_levels(e);
  if (out.empty()) out.push_back("-");
  return out;
}

// The closure keeps only the view, so the characters behind `name` must outlive the test; the
// string literals in the case table do.
StepTest named(std::string_view name) {
  return [name](const PipelineEntry& e) { return e.name() == name; };
}

// Expected positions count steps, not entries. In v().order().by("name").values({"name"}) the
// values entry has index 3, yet it is reported at 2 because the by() before it is a modulator. In
// the last case both the child out() and the later top-level out() match, and the child wins
// because the where() entry's children are searched before the next entry.
TEST(StepLocation, FoundDepthFirstAndWrappedPerLevel) {
  const struct {
    const char* name;
    Traversal t;
    std::string_view step;
    std::vector<std::string> levels;
  } cases[] = {
      {"nowhere: unchanged", v().out(), "in", {"-"}},
      {"the first entry", v().out(), "v", {"v()@0"}},
      {"a modulator does not count", v().order().by("name").values({"name"}), "values",
       {"values(\"name\")@2"}},
      {"a by() is named as the step it modulates", v().order().by("name"), "by",
       {"order().by(\"name\")@1"}},
      {"a child of a child",
       v().where(__().where(__().out_e())), "out_e",
       {"where(__.where(__.out_e()))@1", "where(__.out_e())@0 child 0", "out_e()@0 child 0"}},
      {"an entry before its children", v().where(__().out()).out(), "out",
       {"where(__.out())@1", "out()@0 child 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    step::Pipeline p = compiled_plain(c.t);
    number(p);
    EXPECT_EQ(levels(attach_step_location(p, nullptr, cause(), named(c.step))), c.levels);
  }
}

TEST(StepLocation, LastStepOfTheTerminal) {
  const value::PropertyMap none;
  value::PropertyMap camel;
  // With this option the step built by group_count() must come out as groupCount(); the other
  // cases pass an empty map.
  camel.insert(value::ShortString("render.spelling"), value::Value::string("camel"));
  const struct {
    const char* name;
    Traversal t;
    const value::PropertyMap* options;
    std::vector<std::string> levels;
  } cases[] = {
      {"the last step", v().values({"name"}), &none, {"values(\"name\")@1"}},
      {"trailing modulators are passed over", v().order().by("name"), &none,
       {"order().by(\"name\")@1"}},
      {"camel spelling", v().group_count(), &camel, {"groupCount()@1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const step::Pipeline p = compiled_plain(c.t);
    EXPECT_EQ(levels(attach_last_step_location(p, nullptr, *c.options, cause())), c.levels);
  }
  // Already named, or nothing to name: unchanged.
  const step::Pipeline p = compiled_plain(v().values({"name"}));
  // The name "out" at 3 does not occur in this pipeline, whose last step is values at 1, so an
  // added or replaced level would show in the result.
  Error named_before = error::step_failed_error(cause(), "out", 3);
  EXPECT_EQ(levels(attach_last_step_location(p, nullptr, camel, std::move(named_before))),
            std::vector<std::string>{"out@3"});
  EXPECT_EQ(levels(attach_last_step_location({}, nullptr, none, cause())), std::vector<std::string>{"-"});
}

// The matcher must refuse each entry of a pipeline whose steps hold no such error; one that
// accepted an entry without a deferred error would pin the message on the wrong step.
TEST(StepLocation, DeferredErrorsMatchOnlyTheirOwnText) {
  const step::Pipeline p = compiled_plain(v().out().values({"name"}).count());
  const StepTest test = deferred_error_matches("Fail: boom");
  for (const PipelineEntry& e : p) EXPECT_FALSE(test(e)) << e.name();
}

}  // namespace
}  // namespace knotwarden::traversal
