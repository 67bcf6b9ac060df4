// repeat() with times/until/emit, compiled from recorded calls and run by the
// executor: the script forms, the while-do and do-while placements, breadth
// and depth first orders, the loop limit, the loop stack, and walk counts on a
// hub-heavy random graph against an independent count.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/distinct_key.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/loop_frame.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/repeat_step.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"
#include "knotwarden/traversal/step/internal/run_texts_for_testing.hpp"
#include "knotwarden/traversal/step/internal/walk_graph_for_testing.hpp"

namespace knotwarden::traversal::step {
namespace {

namespace rb = compiler::testing;
using rb::__;
using rb::v;
using testing::GraphFixture;
using testing::message;

using testing::paths_off;

class RepeatTest : public ::testing::Test {
 protected:
  Result<TraverserBatch> run(const rb::Traversal& t, bool paths = true) {
    Result<Pipeline> p = rb::compile(t);
    if (!p) return fail(std::move(p.error()));
    pipeline_ = std::move(*p);
    std::vector<PathRequirement> reqs;
    if (!paths) reqs = paths_off(pipeline_);
    return run_traversal(f_.ctx, pipeline_, reqs);
  }
  // Names (or ids for unnamed elements) of the results, in order; a bulk of
  // n repeats the text n times.
  std::vector<std::string> names(const rb::Traversal& t, bool paths = true) {
    Result<TraverserBatch> out = run(t, paths);
    if (!out) return {"error: " + error::root_cause(*out.error()).message()};
    std::vector<std::string> texts;
    for (const Traverser& tr : *out) {
      std::string name = f_.text(tr.value);
      if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
      for (std::uint64_t i = 0; i < tr.bulk; ++i) texts.push_back(name);
    }
    return texts;
  }
  std::string error_of(const rb::Traversal& t) {
    Result<TraverserBatch> out = run(t);
    return out ? "no error" : error::root_cause(*out.error()).message();
  }

  GraphFixture f_;
  Pipeline pipeline_;
};

// Names of the modern graph's vertices by id: marko 1, vadas 2, lop 3,
// josh 4, ripple 5, peter 6; out() of marko gives josh, lop, vadas, out()
// of josh gives ripple, lop, out() of peter gives lop.
rb::Traversal names_of(const rb::Traversal& t) { return t.values({"name"}); }

TEST_F(RepeatTest, ScriptFormsFollowWhereEachModulatorStands) {
  const rb::Traversal out = __().out();
  const rb::Traversal sw = __().has_label({"software"});
  const struct {
    rb::Traversal traversal;
    const char* form;
  } cases[] = {
      {v().repeat(out), "repeat(__.out())"},
      {v().repeat("a", out).times(2), "repeat(\"a\", __.out()).times(2)"},
      {v().emit().repeat("a", out).times(2), "emit().repeat(\"a\", __.out()).times(2)"},
      // Emit pieces stand outside until pieces, whatever the script order.
      {v().until(sw).emit().repeat(out), "emit().until(__.has_label(\"software\")).repeat(__.out())"},
      {v().repeat(out).emit(sw).until(sw),
       "repeat(__.out()).until(__.has_label(\"software\")).emit(__.has_label(\"software\"))"},
      // A later until replaces times in the same slot.
      {v().repeat(out).times(5).until(sw), "repeat(__.out()).until(__.has_label(\"software\"))"},
      {v().repeat(out).times(4294967295), "repeat(__.out()).times(4294967295)"},
      {v().repeat(__()), "repeat(__.identity())"},
      {v().until(out), "until(__.out())"},
      // A body after a complete repeat starts a new one.
      {v().repeat(out).times(1).repeat(out), "repeat(__.out()).times(1) repeat(__.out())"},
  };
  for (const auto& c : cases) {
    Result<Pipeline> p = rb::compile(c.traversal);
    ASSERT_TRUE(p.has_value()) << c.form;
    std::string forms;
    for (std::size_t i = 1; i < p->size(); ++i) {
      if (!forms.empty()) forms += ' ';
      forms += step_entry_name((*p)[i]);
    }
    EXPECT_EQ(forms, c.form);
  }
}

TEST_F(RepeatTest, ChildTraversalsListTheBodyThenTheConditionsInDeclarationOrder) {
  const rb::Traversal a = __().has_label({"a"});
  const rb::Traversal b = __().has_label({"b"});
  const struct {
    rb::Traversal traversal;
    std::vector<std::string> children;
  } cases[] = {
      // until attached first, both before the body: written emit first,
      // listed until first.
      {v().until(a).emit(b).repeat(__().out()),
       {"__.out()", "__.has_label(\"a\")", "__.has_label(\"b\")"}},
      {v().emit(b).until(a).repeat(__().out()),
       {"__.out()", "__.has_label(\"b\")", "__.has_label(\"a\")"}},
      {v().repeat(__().out()).times(2).emit(), {"__.out()"}},
  };
  for (const auto& c : cases) {
    Result<Pipeline> p = rb::compile(c.traversal);
    ASSERT_TRUE(p.has_value());
    std::vector<std::string> got;
    for (const ChildTraversal* child : (*p)[1].step().child_traversals()) {
      std::string text;
      write_child_traversal(text, child->steps);
      got.push_back(text);
    }
    EXPECT_EQ(got, c.children);
  }
}

TEST_F(RepeatTest, TimesPlacementAndEmission) {
  const rb::Traversal out = __().out();
  const struct {
    const char* name;
    rb::Traversal traversal;
    std::vector<std::string> results;
  } cases[] = {
      {"times(0) after the body still runs it once", names_of(v({"1"}).repeat(out).times(0)),
       {"josh", "lop", "vadas"}},
      {"times(0) before the body returns the start", names_of(v({"1"}).times(0).repeat(out)),
       {"marko"}},
      {"do-while times(2)", names_of(v({"1"}).repeat(out).times(2)), {"ripple", "lop"}},
      {"while-do times(2)", names_of(v({"1"}).times(2).repeat(out)), {"ripple", "lop"}},
      {"emit after: level 1 copies, level 2 leaves once",
       names_of(v({"1"}).repeat(out).emit().times(2)),
       {"josh", "lop", "vadas", "ripple", "lop"}},
      {"emit before: the start and level 1, then level 2 leaves",
       names_of(v({"1"}).emit().repeat(out).times(2)),
       {"marko", "josh", "lop", "vadas", "ripple", "lop"}},
      {"do-while until", names_of(v({"1"}).repeat(out).until(__().has_label({"software"}))),
       {"lop", "ripple", "lop"}},
      {"while-do until lets the start leave before any run",
       names_of(v({"3", "1"}).until(__().has_label({"software"})).repeat(out)),
       {"lop", "lop", "ripple", "lop"}},
      {"a loop without exit ends when the body yields nothing",
       names_of(v({"1"}).repeat(out)), {}},
      {"with emit the whole way is kept", names_of(v({"1"}).repeat(out).emit()),
       {"josh", "lop", "vadas", "ripple", "lop"}},
      {"an empty start runs no body", names_of(v({"none"}).repeat(__().both())), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.traversal), c.results) << c.name;
}

TEST_F(RepeatTest, EmittedCopiesKeepTheMergedBulk) {
  // peter, josh and marko all reach lop: with paths off the level merges,
  // and the copy emitted from the merged traverser carries its bulk.
  Result<TraverserBatch> out =
      run(v({"1", "4", "6"}).repeat(__().out({"created"})).emit().times(2), false);
  ASSERT_TRUE(out.has_value()) << message(out.error());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const Traverser& t : *out) got.emplace_back(f_.text(t.value), t.bulk);
  const std::vector<std::pair<std::string, std::uint64_t>> want = {{"3", 3}, {"5", 1}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(f_.ctx.bulk_above_one);
}

TEST_F(RepeatTest, DepthFirstTakesEachRunsFirstOutputDownFirst) {
  // a -> b -> d -> f and a -> c -> e: breadth first gives level after
  // level; depth first gives each run's outputs, then the first one's
  // descendants before the second's.
  graph::TraversalGraph g;
  std::map<std::string, graph::ElementRef> at;
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
    at[id] = *g.add_vertex(value::ShortString(id), {value::ShortString("n")}, {});
  }
  // Newest edge first: c is added before b so that b comes out first.
  for (auto [x, y] : {std::pair{"a", "c"}, {"a", "b"}, {"b", "d"}, {"d", "f"}, {"c", "e"}}) {
    ASSERT_TRUE(g.add_edge(std::nullopt, value::ShortString("to"), at[x], at[y], {}).has_value());
  }
  GraphFixture f(std::move(g));
  const rb::Traversal t = v({"a"}).repeat(__().out()).emit();
  for (const auto& [order, want] :
       {std::pair{RepeatOrder::kBfs, std::vector<std::string>{"b", "c", "d", "e", "f"}},
        std::pair{RepeatOrder::kDfs, std::vector<std::string>{"b", "c", "d", "f", "e"}}}) {
    f.ctx.options.repeat_order = order;
    Result<Pipeline> p = rb::compile(t);
    ASSERT_TRUE(p.has_value());
    Result<TraverserBatch> out = run_traversal(f.ctx, *p);
    ASSERT_TRUE(out.has_value()) << message(out.error());
    EXPECT_EQ(f.texts(*out), want);
  }
}

TEST_F(RepeatTest, LoopLimit) {
  // One vertex with an edge to itself: every level yields it again.
  graph::TraversalGraph g;
  const graph::ElementRef x = *g.add_vertex(value::ShortString("x"), {value::ShortString("n")}, {});
  ASSERT_TRUE(g.add_edge(std::nullopt, value::ShortString("self"), x, x, {}).has_value());
  GraphFixture f(std::move(g));
  auto outcome = [&](const rb::Traversal& t) {
    Result<Pipeline> p = rb::compile(t);
    if (!p) return "compile error: " + message(p.error());
    Result<TraverserBatch> out = run_traversal(f.ctx, *p);
    if (!out) return error::root_cause(*out.error()).message();
    return "count " + std::to_string(out->size());
  };
  const rb::Traversal out = __().out();
  EXPECT_EQ(outcome(v({"x"}).repeat(out)), "repeat() exceeded the loop limit of 10000 iterations");
  EXPECT_EQ(outcome(v({"x"}).repeat("a", out)),
            "repeat() loop 'a' exceeded the loop limit of 10000 iterations");

  f.ctx.options.repeat_max_loops = 3;
  const struct {
    const char* name;
    rb::Traversal traversal;
    const char* outcome;
  } cases[] = {
      // With times the limit is never tested.
      {"times beyond the limit", v({"x"}).repeat(out).times(5), "count 1"},
      // A later until replaces times, so the limit applies again.
      {"until replaces times", v({"x"}).repeat(out).times(5).until(__().has_label({"none"})),
       "repeat() exceeded the loop limit of 3 iterations"},
      // The limit comes before the before-tests: loops() would be 3 here.
      {"limit before a before-until", v({"x"}).until(__().has_label({"none"})).repeat(out),
       "repeat() exceeded the loop limit of 3 iterations"},
      {"emit does not end a loop", v({"x"}).repeat(out).emit(),
       "repeat() exceeded the loop limit of 3 iterations"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.traversal), c.outcome) << c.name;
  EXPECT_TRUE(f.ctx.loop_stack.empty());
  EXPECT_FALSE(f.ctx.in_repeat_body);
}

TEST_F(RepeatTest, StepsWithoutABodyOrWithAnInjectFail) {
  EXPECT_EQ(error_of(v().until(__().out())),
            "until(__.out()) modulates a repeat() step, but the traversal has no repeat() for it");
  EXPECT_EQ(error_of(v().emit().times(2)),
            "emit().times(2) modulates a repeat() step, but the traversal has no repeat() for it");
  EXPECT_EQ(error_of(v().repeat(__().inject({rb::val(1)}))),
            "inject() is not allowed as a step of a repeat() body");
  // Only the body's own entries count: an inject inside a child of the body
  // is allowed.
  EXPECT_EQ(error_of(v({"1"}).repeat(__().filter(__().inject({rb::val(1)}))).times(1)), "no error");
  // An empty start still meets the entry checks.
  EXPECT_NE(error_of(v({"none"}).until(__().out())), "no error");
}

// What the path analysis asks of the loop's children: the body records what
// follows the loop and what the until/emit tests read, on every level.
TEST_F(RepeatTest, PathAnalysisCarriesPathsThroughTheLoop) {
  const struct {
    const char* name;
    rb::Traversal traversal;
    std::vector<std::string> results;
  } cases[] = {
      {"path after the loop", v({"1"}).repeat(__().out()).times(2).path().count(Scope::kLocal),
       {"3", "3"}},
      {"a label from before the loop", v({"1"}).as({"a"}).repeat(__().out()).times(2).select({"a"}),
       {"1", "1"}},
      {"a label inside the body",
       v({"1"}).repeat(__().out().as({"b"})).times(2).select(Pop::kAll, {"b"}).count(Scope::kLocal),
       {"2", "2"}},
      {"an until test reading a label",
       v({"1"}).as({"a"}).repeat(__().out()).until(__().select({"a"}).has_label({"person"}))
           .count(),
       {"3"}},
      {"an emit test reading a label",
       v({"1"}).as({"a"}).repeat(__().out()).emit(__().select({"a"})).times(2).count(), {"5"}},
      // Nothing reads a path: the levels merge.
      {"no reader", v().repeat(__().out()).times(2).count(), {"2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::run_texts(f_, c.traversal, testing::RunPaths::kAnalysed), c.results)
        << c.name;
  }
}

// An until test that cuts answers per walker of a merged traverser: every
// walker runs the same test on the same value, so it runs once unless it
// writes or draws; then it runs per walker, and a bulk above
// bulk.max_expansion is refused. A test that does not count runs once.
TEST_F(RepeatTest, ACountingTestRunsPerWalkerOnlyWhenItWritesOrDraws) {
  // marko twice, merged into one traverser of bulk 2.
  const rb::Traversal marko_twice = v({"2", "4"}).in({"knows"}).barrier();
  const rb::Traversal counting =
      marko_twice.repeat(__().out()).until(__().has_label({"software"}).limit(1)).count();
  const rb::Traversal writing =
      marko_twice.repeat(__().out())
          .until(__().aggregate("seen").has_label({"software"}).limit(1))
          .count();
  const rb::Traversal plain =
      marko_twice.repeat(__().out()).until(__().has_label({"software"})).count();
  const auto analysed = testing::RunPaths::kAnalysed;
  EXPECT_EQ(testing::run_texts(f_, counting, analysed), std::vector<std::string>{"6"});
  EXPECT_EQ(testing::run_texts(f_, writing, analysed), std::vector<std::string>{"6"});
  f_.ctx.options.bulk_max_expansion = 1;
  EXPECT_EQ(testing::run_texts(f_, counting, analysed), std::vector<std::string>{"6"});
  EXPECT_EQ(testing::run_texts(f_, writing, analysed),
            std::vector<std::string>{"error: Step 'repeat' would have to materialize 2 values, "
                                     "more than the limit of 1 (bulk.max_expansion)"});
  EXPECT_EQ(testing::run_texts(f_, plain, analysed), std::vector<std::string>{"6"});
}

// A body that wraps each value once more (a path of paths, a list of lists)
// is stopped by the value-depth limit, checked after every run of the body.
TEST_F(RepeatTest, ValuesNestedDeeperThanTheLimitStopTheLoop) {
  f_.ctx.options.max_value_depth = 5;
  const std::string limit = "Resource limit 'traversal.max_value_depth' exceeded (limit 5)";
  EXPECT_EQ(error_of(v({"1"}).repeat(__().path()).times(20)), limit);
  EXPECT_EQ(error_of(v({"1"}).repeat(__().fold()).times(20)), limit);
  EXPECT_EQ(error_of(v({"1"}).repeat(__().fold()).times(4)), "no error");
}

// A profiled run keeps the loop statistics in the repeat step's record.
TEST_F(RepeatTest, ProfiledRunsRecordLoopStatistics) {
  f_.ctx.profile.enabled = true;
  // marko's neighbours are emitted at count 1, josh's leave at count 2.
  ASSERT_TRUE(run(v({"1"}).repeat(__().out()).emit().times(2)).has_value());
  const StepRecord* repeat = nullptr;
  for (const StepRecord& r : f_.ctx.profile.roots()) {
    if (r.loops) repeat = &r;
  }
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->loops->total_loops, 2u);
  EXPECT_EQ(repeat->loops->max_depth, 2u);
  EXPECT_DOUBLE_EQ(repeat->loops->avg_loops_per_traverser, 7.0 / 5.0);

  // Later calls weigh their mean by the traversers each returned.
  ProfileState profile;
  const PathRequirement none;
  profile.open_record(std::nullopt, 0, [&] { return step_entry_name(pipeline_.front()); }, none);
  profile.record_loop_sample(LoopStatistics{1, 1, 2.0}, 3);
  profile.record_step_metrics(StepCall{{}, 1, 3, 0, std::nullopt});
  profile.open_record(std::nullopt, 0, [&] { return step_entry_name(pipeline_.front()); }, none);
  profile.record_loop_sample(LoopStatistics{1, 5, 4.0}, 1);
  const LoopStatistics& merged = *profile.roots().front().loops;
  EXPECT_EQ(merged.total_loops, 2u);
  EXPECT_EQ(merged.max_depth, 5u);
  EXPECT_DOUBLE_EQ(merged.avg_loops_per_traverser, 2.5);
}

// A condition that cuts and draws runs once per unit of a traverser's bulk
// until one holds: a time-out stops those runs instead of letting a large
// bulk run them all.
TEST_F(RepeatTest, ATimeOutStopsTheRunsOfAConditionPerUnitOfBulk) {
  const rb::Traversal cut = __().coin(0.0).limit(1);
  const struct {
    const char* name;
    rb::Traversal traversal;
  } cases[] = {
      {"until before the body", v({"1"}).until(cut).repeat(__().out())},
      {"until after the body", v({"1"}).repeat(__().out()).until(cut)},
      {"emit before the body", v({"1"}).emit(cut).repeat(__().out()).times(1)},
      {"emit after the body", v({"1"}).repeat(__().out()).emit(cut).times(2)},
  };
  for (const auto& c : cases) {
    GraphFixture f;
    Result<Pipeline> p = rb::compile(c.traversal);
    ASSERT_TRUE(p.has_value()) << c.name;
    const FlatBarrierStep* repeat = (*p)[1].as<FlatBarrierStep>();
    ASSERT_NE(repeat, nullptr) << c.name;
    f.ctx.options.timeout = ClockTime::from_millis(50);
    f.ctx.start_interruption();
    f.ctx.bulk_above_one = true;
    TraverserBatch start;
    start.push_back(f.at_v("1", f.ctx.options.bulk_max_expansion));
    Result<TraverserBatch> out = repeat->process(f.ctx, std::move(start));
    ASSERT_FALSE(out.has_value()) << c.name;
    // The time-out may strike inside the condition's own run, which names
    // its step around it.
    const std::string cause = error::root_cause(*out.error()).message();
    EXPECT_NE(cause.find("exceeded evaluationTimeout"), std::string::npos) << c.name << ": " << cause;
  }
}

// The driver reports a loops() that names no enclosing loop with the names
// of the loops that are running.
TEST_F(RepeatTest, AnUnknownLoopNameThroughTheDriver) {
  Result<Pipeline> p = rb::compile(v({"1"}).repeat("a", __().out().loops("b")).times(1));
  ASSERT_TRUE(p.has_value());
  CompiledTraversal c;
  c.graph = &f_.graph();
  c.pipeline = std::move(*p);
  Result<TraverserBatch> out = execute_to_list(c);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(error::root_cause(*out.error()).message(),
            "loops(\"b\") names no enclosing repeat() (active loops: a)");
}

TEST(LoopStackTest, NamedLoopsReadTheInnermostFrameOfThatName) {
  TraversalContext ctx;
  EXPECT_EQ(current_loops(ctx), 0u);
  auto name = [](const char* n) { return std::make_shared<const std::string>(n); };
  ctx.loop_stack.emplace_back(nullptr);
  ctx.loop_stack.back().loops = 7;
  ctx.loop_stack.emplace_back(name("a"));
  ctx.loop_stack.back().loops = 1;
  ctx.loop_stack.emplace_back(name("a"));
  ctx.loop_stack.back().loops = 2;
  ctx.loop_stack.emplace_back(nullptr);
  ctx.loop_stack.back().loops = 3;
  EXPECT_EQ(current_loops(ctx), 3u);
  EXPECT_EQ(named_loops(ctx, "a").value(), 2u);
  Result<std::uint32_t> b = named_loops(ctx, "b");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(message(b.error()), "loops(\"b\") names no enclosing repeat() (active loops: a, a)");
  ctx.loop_stack.erase(ctx.loop_stack.begin() + 2, ctx.loop_stack.end());
  EXPECT_EQ(message(named_loops(ctx, "b").error()),
            "loops(\"b\") names no enclosing repeat() (active loops: a)");
  // A frame's dedup sets belong to their step.
  int s1 = 0;
  int s2 = 0;
  EXPECT_TRUE(ctx.loop_stack.back().dedup_seen(&s1).insert(DistinctKey::plain(value::Value::integer(1))));
  EXPECT_FALSE(ctx.loop_stack.back().dedup_seen(&s1).insert(DistinctKey::plain(value::Value::integer(1))));
  EXPECT_TRUE(ctx.loop_stack.back().dedup_seen(&s2).insert(DistinctKey::plain(value::Value::integer(1))));
}

TEST(RepeatWalkCountTest, BulkedCountsEqualTheWalksOfTheAdjacency) {
  testing::WalkGraph w = testing::build_walk_graph();
  GraphFixture f(std::move(w.graph));
  std::uint64_t last = 0;
  for (std::uint32_t k = 1; k <= 8; ++k) {
    const std::optional<std::uint64_t> want = testing::count_walks(w, k);
    ASSERT_TRUE(want.has_value()) << k;
    Result<Pipeline> p = rb::compile(v().repeat(__().out()).times(k).count());
    ASSERT_TRUE(p.has_value());
    // Nothing reads a path, so the analysis keeps none and the levels merge.
    Result<PathPlan> plan = run_path_analysis(*p, {}, true);
    ASSERT_TRUE(plan.has_value());
    Result<TraverserBatch> out = run_traversal(f.ctx, *p, plan->per_entry);
    ASSERT_TRUE(out.has_value()) << message(out.error());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(f.text(out->front().value), std::to_string(*want)) << "k = " << k;
    last = *want;
  }
  // Far more walks than a run could enumerate: only bulking counts them.
  EXPECT_GT(last, 1'000'000'000'000'000ULL);
}

}  // namespace
}  // namespace knotwarden::traversal::step
