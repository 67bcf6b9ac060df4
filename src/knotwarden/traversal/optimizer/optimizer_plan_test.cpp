// The plan operations rules change a pipeline through: the entries change as
// asked, and the provenance remembers where each entry came from, what was
// removed and what was renamed; a broken precondition changes nothing and
// marks the plan.
#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/optimizer/rules/where_unnest.hpp"
#include "knotwarden/traversal/optimizer/testing/entry_names.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

using namespace compiler::testing;  // NOLINT: the builder reads as a script
using optimizer::testing::entry_names;
using Origin = PlanOrigin::EntryOrigin;

// Six entries: v(), then out() and in() in turn, a has_label and a has(key, value).
step::Pipeline six() {
  // The tests below count with these compiled positions: v() is 0, the first out() 1, in() 2, the
  // second out() 3, has_label 4 and has 5.
  Result<step::Pipeline> p =
      compile(v().out().in().out().has_label({"person"}).has("age", value::Value::integer(1)));
  EXPECT_TRUE(p.has_value()) << (p ? std::string() : p.error()->message());
  // EXPECT_TRUE does not leave the helper, so a failed compile hands back an empty pipeline
  // instead of reading a value that is not there.
  return p ? std::move(*p) : step::Pipeline{};
}

// "primary" or "primary<-a,b" per origin.
std::vector<std::string> origins(const PlanOrigin& o) {
  // An entry with primary 0 and further positions 1 and 2 reads "0<-1,2"; one that a rule inserted
  // without a compiled position reads "new".
  std::vector<std::string> out;
  for (const Origin& e : o.entries) {
    std::string s = e.primary == kInsertedStep ? "new" : std::to_string(e.primary);
    for (std::size_t k = 0; k < e.further.size(); ++k) {
      s += (k == 0 ? "<-" : ",") + std::to_string(e.further[k]);
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(OptimizerPlan, RemovalsMergeIntoTheTargetAsCountedBefore) {
  // In the first row entry 2 goes into target 5. The erase shifts has() from index 5 to 4, yet
  // "5<-2" lands on it, because the target is counted before the removal. Target 6 equals the
  // size: the entry is still removed and retired, but no origin takes it up.
  const struct {
    const char* name;
    std::size_t i;
    std::size_t target;
    std::vector<std::string> origins;
  } cases[] = {
      {"target after the removed entry", 2, 5, {"0", "1", "3", "4", "5<-2"}},
      {"target before it", 5, 2, {"0", "1", "2<-5", "3", "4"}},
      {"target at the end merges nowhere", 2, 6, {"0", "1", "3", "4", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    step::Pipeline p = six();
    OptimizerPlan plan(p, true);
    plan.remove_step_into(c.i, c.target);
    EXPECT_EQ(p.size(), 5u);
    std::unique_ptr<PlanOrigin> o = plan.take_provenance();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(origins(*o), c.origins);
    ASSERT_EQ(o->retired.size(), 1u);
    EXPECT_EQ(o->retired[0].index, c.i);
    // A removed entry is retired whole, unlike a former name, which leaves text alone.
    EXPECT_TRUE(o->retired[0].entry.has_value());
    EXPECT_EQ(o->written_count, 6u);
  }
}

TEST(OptimizerPlan, MergedPositionsTravelWithTheirEntry) {
  step::Pipeline p = six();
  OptimizerPlan plan(p, true);
  // The first removal leaves 0, 1<-2, 3, 4, 5. The second folds entry 1 with what it had already
  // gathered, so position 2 must follow 1 into entry 0.
  plan.remove_step_into(2, 1);  // 1 <- 2
  plan.remove_step_into(1, 0);  // 0 <- 1, 2
  plan.insert_step(1, std::move(six()[1]));
  auto o = plan.take_provenance();
  EXPECT_EQ(origins(*o), (std::vector<std::string>{"0<-1,2", "new", "3", "4", "5"}));
}

TEST(OptimizerPlan, FormerNamesAreKeptOncePerCompiledPosition) {
  step::Pipeline p = six();
  OptimizerPlan plan(p, true);
  // Position 1 is handed to both inserted entries. There are three occasions to note its name,
  // here and in the two calls below, and a single record may come of them.
  auto taken = plan.take_step(1);
  ASSERT_TRUE(taken.has_value());
  std::vector<step::PipelineEntry> two;
  two.push_back(six()[3]);
  two.push_back(six()[2]);
  plan.insert_steps(1, std::move(two), taken->second);
  plan.note_former_name(1);
  plan.note_former_name(2);  // the same compiled position as entry 1
  auto o = plan.take_provenance();
  EXPECT_EQ(origins(*o), (std::vector<std::string>{"0", "1", "1", "2", "3", "4", "5"}));
  ASSERT_EQ(o->retired.size(), 1u);
  EXPECT_EQ(o->retired[0].text, "out()");  // noted by take_step, before the insert
}

TEST(OptimizerPlan, ReorderKeepsEachEntrysOrigin) {
  step::Pipeline p = six();
  OptimizerPlan plan(p, true);
  // Ends are exclusive: 4 to 6 covers has_label and has.
  plan.reorder_filters(4, 6);  // has_label (1) before has (3): already ascending
  EXPECT_EQ(entry_names(p)[4], "has_label(\"person\")");
  plan.reorder_filters(3, 6);  // out() is no filter: it sorts after both
  EXPECT_EQ(entry_names(p), (std::vector<std::string>{"v()", "out()", "in()", "has_label(\"person\")",
                                                "has(\"age\", 1)", "out()"}));
  auto o = plan.take_provenance();
  EXPECT_EQ(origins(*o), (std::vector<std::string>{"0", "1", "2", "4", "5", "3"}));
  // Moving entries retires nothing, since no step was removed or renamed.
  EXPECT_TRUE(o->retired.empty());
}

TEST(OptimizerPlan, NoChangeNoProvenanceAndTrackingOff) {
  step::Pipeline p = six();
  OptimizerPlan untouched(p, true);
  EXPECT_EQ(untouched.take_provenance(), nullptr);
  OptimizerPlan off(p, false);
  // With tracking off the pipeline still changes; there is just no record of it.
  off.remove_step_into(1, 0);
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(off.take_provenance(), nullptr);
  EXPECT_NE(off.step_mut(0), nullptr);
}

TEST(OptimizerPlan, BrokenPreconditionsChangeNothing) {
  step::Pipeline p = six();
  OptimizerPlan plan(p, true);
  // With six entries the last index is 5, so 6 is already out of range. The fault checked at the
  // end must still be this first one, whatever the later calls add.
  plan.remove_step_into(6, 0);
  EXPECT_FALSE(plan.take_step(9).has_value());
  EXPECT_EQ(plan.step_mut(6), nullptr);
  plan.reorder_filters(4, 7);
  plan.insert_step(7, std::move(six()[0]));
  EXPECT_EQ(p.size(), 6u);
  ASSERT_TRUE(plan.fault().has_value());
  EXPECT_EQ(*plan.fault(), "remove_step_into: index beyond the plan");
}

// The filters a where() gives up each carry its origin, and the where's
// script text stays among the retired steps for an explanation.
TEST(OptimizerPlan, UnnestedFiltersCarryTheWheresOrigin) {
  Result<step::Pipeline> p = compile(
      v().where(__().has_label({"a"}).has("k", value::Value::integer(1))).out());
  ASSERT_TRUE(p.has_value());
  // The where() is compiled position 1, so both filters that replace it read "1", and out() keeps
  // 2 although it now stands at index 3.
  OptimizerPlan plan(*p, true);
  ASSERT_TRUE(where_unnest(plan));
  EXPECT_EQ(entry_names(*p), (std::vector<std::string>{"v()", "has_label(\"a\")", "has(\"k\", 1)", "out()"}));
  auto o = plan.take_provenance();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(origins(*o), (std::vector<std::string>{"0", "1", "1", "2"}));
  ASSERT_EQ(o->retired.size(), 1u);
  EXPECT_EQ(o->retired[0].index, 1u);
  EXPECT_FALSE(o->retired[0].entry.has_value());
  EXPECT_EQ(o->retired[0].text, "where(__.has_label(\"a\").has(\"k\", 1))");
}

TEST(OptimizerPlan, AFailingStepNamesTheStepsAsWritten) {
  graph::TraversalGraph g = graph::build_modern_graph();
  for (const bool track : {true, false}) {
    SCOPED_TRACE(track);
    CompiledTraversal c;
    c.graph = &g;
    c.pipeline = *compile(v().has_label({"person"}).fail({"stop"}));
    // Provenance tracking is on by default, so the untracked round has to clear the flag.
    if (!track) c.run_flags &= ~kRunTrackProvenance;
    Result<TraverserBatch> r = execute_to_list(c);
    ASSERT_FALSE(r.has_value());
    const auto* f = r.error()->get_if<error::TraverserError::StepFailed>();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->frame);
    // As run: the label filter went into v().
    EXPECT_EQ(f->frame->steps,
              (std::vector<std::string>{"v(labels: [\"person\"])", "fail(\"stop\")"}));
    EXPECT_EQ(f->frame->logical.has_value(), track);
    if (track) {
      EXPECT_EQ(f->frame->logical->steps,
                (std::vector<std::string>{"v()", "has_label(\"person\")", "fail(\"stop\")"}));
      // fail() runs at index 1 once the label filter is folded away, but the script has it at
      // position 2, and the logical frame must say so.
      EXPECT_EQ(f->frame->logical->positions, std::vector<std::uint64_t>{2});
    }
  }
}

}  // namespace
}  // namespace knotwarden::traversal::optimizer
