// The terminal runner over the modern graph, through compile_for_run and the
// driver with the optimizer rules and path analysis on: each request answers
// its own kind, writes commit or roll back with the run, and the row-limit
// pushdown stops read-only runs early.
#include "knotwarden/traversal/run/terminal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/error/error_cause.hpp"
#include "knotwarden/error/render.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"
#include "knotwarden/value/forms/text_form.hpp"

namespace knotwarden::traversal {
namespace {

namespace ct = compiler::testing;
using ct::__;
using ct::val;

// Renders each result for comparison; an item that holds something other than a value appears as
// "graph".
std::vector<std::string> item_texts(const std::vector<ResultItem>& items) {
  std::vector<std::string> out;
  for (const ResultItem& item : items) {
    const auto* v = std::get_if<value::Value>(&item);
    out.push_back(v != nullptr ? value::value_text(*v) : "graph");
  }
  return out;
}

// Returns the rendered error up to its first newline, or the whole text when it has none, because
// find then answers npos.
std::string last_line(const Error& e) {
  const std::string text = error::render_error_with_help(*e);
  return text.substr(0, text.find('\n'));
}

// Every test starts with a fresh modern graph of six vertices. Within one test the runs share that
// graph, so committed writes add up and later vertex counts depend on the earlier runs.
class TerminalRunnerTest : public ::testing::Test {
 protected:
  TerminalRunnerTest() : graph_(graph::build_modern_graph()) {}

  TerminalAnswer run(const ct::Traversal& t, TerminalRequest request,
                     GraphAccess access = GraphAccess::kRead) {
    Result<CompiledTraversal> c = compile_for_run(t.source(), &graph_, access);
    EXPECT_TRUE(c.has_value());
    // A failed compile is answered as the Status alternative whatever was requested, so a std::get
    // for another kind throws and ends the test there.
    if (!c) return TerminalAnswer(std::in_place_index<4>, fail(std::move(c.error())));
    last_pipeline_.clear();
    TerminalAnswer a = run_terminal(*c, std::move(request));
    // Read after the run because the run rewrites the pipeline; this is how a test sees whether a
    // limit was appended.
    for (const step::PipelineEntry& e : c->pipeline) last_pipeline_.push_back(e.step().describe());
    return a;
  }

  std::vector<std::string> list(const ct::Traversal& t, std::optional<std::uint64_t> first = {},
                                GraphAccess access = GraphAccess::kRead) {
    TerminalAnswer a = run(t, terminal::ToList{first}, access);
    EXPECT_EQ(a.index(), 0u);
    auto& items = std::get<0>(a);
    // A failure becomes a single "error: ..." entry, so comparing it with the expected list fails
    // with the message in view.
    if (!items) return {"error: " + last_line(items.error())};
    return item_texts(*items);
  }

  graph::TraversalGraph graph_;
  std::vector<std::string> last_pipeline_;
};

TEST_F(TerminalRunnerTest, EachRequestAnswersItsOwnKind) {
  const std::vector<std::pair<TerminalRequest, std::size_t>> cases = {
      {terminal::ToList{}, 0},   {terminal::Profile{}, 1}, {terminal::Execute{}, 2},
      {terminal::Display{}, 3},  {terminal::Iterate{}, 4}, {terminal::ToGraph{}, 5},
  };
  // Only the kind of the answer is checked, not its success; the display request, for one, carries
  // no renderer.
  for (const auto& [request, index] : cases) {
    EXPECT_EQ(run(ct::e(), request).index(), index);
  }
}

TEST_F(TerminalRunnerTest, ToListAndNextOnTheMainRoad) {
  EXPECT_EQ(list(ct::v().has_label({"person"}).values({"name"})),
            (std::vector<std::string>{"\"marko\"", "\"vadas\"", "\"josh\"", "\"peter\""}));
  EXPECT_EQ(list(ct::v({"1"}).out({"knows"}).values({"name"})),
            (std::vector<std::string>{"\"josh\"", "\"vadas\""}));
  EXPECT_EQ(list(ct::v().count()), (std::vector<std::string>{"6"}));
  EXPECT_EQ(list(ct::v().has_label({"nobody"})), std::vector<std::string>{});
  // next(): the read-only run stops after one result.
  EXPECT_EQ(list(ct::v().values({"name"}), 1), (std::vector<std::string>{"\"marko\""}));
  ASSERT_FALSE(last_pipeline_.empty());
  // The "[display]" mark shows that the terminal added this limit and the script did not write it.
  EXPECT_EQ(last_pipeline_.back(), "limit(1) [display]");
  // A count ends in no limit; its one result is the answer.
  EXPECT_EQ(list(ct::v().count(), 1), (std::vector<std::string>{"6"}));
  EXPECT_NE(last_pipeline_.back(), "limit(1) [display]");
}

TEST_F(TerminalRunnerTest, NextOnAWritingRunWritesEverythingAndAnswersTheFirst) {
  EXPECT_EQ(list(ct::v().has_label({"software"}).add_v({"copy"}).label(), 1, GraphAccess::kWrite),
            (std::vector<std::string>{"\"copy\""}));
  // Both software vertices led to a new one, 6 + 2 = 8, although only the first label was
  // answered. A limit pushed here would have cut the second write.
  EXPECT_EQ(graph_.live_vertex_count(), 8u);
}

TEST_F(TerminalRunnerTest, PushdownOnlyWhereTheRunMayStopEarly) {
  struct Case {
    const char* name;
    ct::Traversal t;
    bool pushed;
  };
  const Case cases[] = {
      {"plain", ct::v().out(), true},
      {"empty", ct::__(), true},
      {"count", ct::v().count(), false},
      {"barrier", ct::v().fold(), false},
      {"writes", ct::v().drop(), false},
      {"modulator after a barrier", ct::v().group().by("name"), false},
      {"side effect", ct::v().store("x"), false},
      {"side effect in a child", ct::v().local(__().aggregate("x")).out(), false},
  };
  // Pipelines are compiled but not run, so this tests the rule alone. Comparing sizes as well as
  // the returned flag catches a limit that is appended while the call answers false, or the
  // reverse.
  for (const Case& c : cases) {
    Result<step::Pipeline> p = ct::compile(c.t);
    ASSERT_TRUE(p.has_value()) << c.name;
    const std::size_t before = p->size();
    EXPECT_EQ(push_result_limit(*p, 21), c.pushed) << c.name;
    EXPECT_EQ(p->size(), before + (c.pushed ? 1 : 0)) << c.name;
  }
}

TEST_F(TerminalRunnerTest, PipelineMutatesLooksIntoChildren) {
  struct Case {
    const char* name;
    ct::Traversal t;
    bool mutates;
  };
  // In the last two cases the writing step sits only inside a child traversal, once as a step's
  // own child and once under a by() modulator.
  const Case cases[] = {
      {"navigation", ct::v().out(), false},
      {"drop", ct::v().drop(), true},
      {"property", ct::v().property("k", val(1)), true},
      {"map child", ct::v().map(__().add_v({"x"})), true},
      {"by child", ct::v().order().by(__().add_v({"x"}).count()), true},
  };
  for (const Case& c : cases) {
    Result<step::Pipeline> p = ct::compile(c.t);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << error::render_error_with_help(*p.error());
    EXPECT_EQ(pipeline_mutates(*p), c.mutates) << c.name;
  }
}

TEST_F(TerminalRunnerTest, ExecuteReportsCommittedChangesOrTheRolledBackFailure) {
  TerminalAnswer added = run(ct::add_v({"x"}).label(), terminal::Execute{}, GraphAccess::kWrite);
  const ExecuteAnswer& ok = std::get<2>(added);
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(item_texts(ok.results), std::vector<std::string>{"\"x\""});
  EXPECT_TRUE(ok.mutated && ok.data);
  EXPECT_FALSE(ok.schema || ok.definitions);
  EXPECT_FALSE(ok.profile.has_value());
  // The commit raised the six vertices to seven, which is the baseline for the failing run below.
  EXPECT_EQ(graph_.live_vertex_count(), 7u);

  // The vertex is added before fail() stops the run, so an unchanged count of seven proves the
  // rollback. The requested profile is still delivered along with the error.
  TerminalAnswer failed = run(ct::add_v({"y"}).fail("stop"),
                              terminal::Execute{ProfileType::kSteps}, GraphAccess::kWrite);
  const ExecuteAnswer& bad = std::get<2>(failed);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_TRUE(bad.results.empty());
  EXPECT_FALSE(bad.mutated || bad.data);
  EXPECT_TRUE(bad.profile.has_value());
  EXPECT_EQ(graph_.live_vertex_count(), 7u);

  // A count over the same graph sees the committed vertex but not the rolled-back one.
  const ExecuteAnswer read = std::get<2>(run(ct::v().count(), terminal::Execute{}));
  EXPECT_FALSE(read.mutated);
  EXPECT_EQ(item_texts(read.results), std::vector<std::string>{"7"});
}

TEST_F(TerminalRunnerTest, IterateCommitsAndAFailingStepRollsBack) {
  EXPECT_TRUE(std::get<4>(run(ct::add_v({"x"}), terminal::Iterate{}, GraphAccess::kWrite)).has_value());
  EXPECT_EQ(graph_.live_vertex_count(), 7u);
  // Again the write comes before the failure, so the count stays at seven only if the whole unit
  // is undone.
  EXPECT_FALSE(std::get<4>(run(ct::add_v({"x"}).fail(), terminal::Iterate{}, GraphAccess::kWrite))
                   .has_value());
  EXPECT_EQ(graph_.live_vertex_count(), 7u);
}

TEST_F(TerminalRunnerTest, ToGraphCopiesEdgesOrRefusesOtherResults) {
  auto made = std::get<5>(run(ct::e().has_label({"knows"}), terminal::ToGraph{}));
  ASSERT_TRUE(made.has_value());
  {
    graph::ReadGuard guard(**made);
    // The two "knows" edges both start at the same vertex, so the copy holds them and their three
    // endpoints, not all six vertices.
    EXPECT_EQ(guard->live_edge_count(), 2u);
    EXPECT_EQ(guard->live_vertex_count(), 3u);
  }
  // A vertex result cannot be copied as an edge, so the terminal must refuse and name what it got.
  auto refused = std::get<5>(run(ct::v(), terminal::ToGraph{}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(error::render_error_with_help(*refused.error())
                .find("to_graph() needs edges, but the traversal yields a vertex"),
            std::string::npos);
}

TEST_F(TerminalRunnerTest, ProfileAnswersTheMetricsOfTheRun) {
  auto metrics = std::get<1>(run(ct::v().out(), terminal::Profile{}));
  ASSERT_TRUE(metrics.has_value());
  EXPECT_FALSE(metrics->metrics.empty());
}

// A renderer that writes each row's text on a line and reports the cut.
DisplayRenderer line_renderer() {
  DisplayRenderer r;
  r.rows = [](std::vector<value::Value> rows, VisualizeFormat, const RenderOptions&,
              std::uint64_t shown, bool cut) -> Result<RenderOutcome> {
    RenderOutcome out;
    for (const value::Value& v : rows) out.text += value::value_text(v) + "\n";
    // The outcome reports truncation only when rows were cut, which lets the tests read its
    // absence as "everything was shown".
    if (cut) out.truncation = RenderTruncation{std::nullopt, shown, true, false};
    return out;
  };
  return r;
}

TEST_F(TerminalRunnerTest, DisplayCutsRowsAndPushesTheLimitOnlyWhenReadOnly) {
  RenderOptions two;
  two.max_rows = 2;
  auto shown = std::get<3>(
      run(ct::v().values({"name"}), terminal::Display{two, true, VisualizeFormat::kTable, line_renderer()}));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->text, "\"marko\"\n\"vadas\"\n");
  ASSERT_TRUE(shown->truncation.has_value());
  EXPECT_TRUE(shown->truncation->rows_cut);
  EXPECT_EQ(shown->truncation->rows_shown, 2u);
  // The pushed limit is one more than max_rows: a third row is fetched only to learn that rows
  // were cut, and is never rendered.
  EXPECT_EQ(last_pipeline_.back(), "limit(3) [display]");

  // A count yields one row, fewer than max_rows, and a limit after it would save nothing, so the
  // text is whole and no truncation is reported.
  auto counted = std::get<3>(
      run(ct::v().count(), terminal::Display{two, true, VisualizeFormat::kTable, line_renderer()}));
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->text, "6\n");
  EXPECT_FALSE(counted->truncation.has_value());

  // With read_only false the run goes to its end: both vertices are written, 6 + 2 = 8. Exactly
  // two rows against a max_rows of two is not a cut.
  auto written = std::get<3>(run(ct::v().has_label({"software"}).add_v({"n"}).label(),
                                 terminal::Display{two, false, VisualizeFormat::kTable, line_renderer()},
                                 GraphAccess::kWrite));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->text, "\"n\"\n\"n\"\n");
  EXPECT_EQ(graph_.live_vertex_count(), 8u);

  auto paths = std::get<3>(run(ct::v({"1"}).out({"created"}).path(),
                               terminal::Display{{}, true, VisualizeFormat::kTable, line_renderer()}));
  ASSERT_TRUE(paths.has_value());
  // Position 0 from rfind with start 0 is a prefix test; the rest of the path text is left open.
  EXPECT_EQ(paths->text.rfind("{\"path\": ", 0), 0u) << paths->text;
}

// Vetoes every commit with its own error.
struct VetoHook final : graph::CommitHook {
  std::string_view name() const override { return "veto"; }
  // Returning an error here refuses the commit, so the run has already done its writes when it is
  // turned down.
  graph::HookStatus before_commit(const graph::ChangeSet&) override {
    return std::unexpected(error::make_cause<error::TextCause>("the journal is full"));
  }
  void after_commit(const graph::ChangeSet&) override {}
  void after_rollback(const graph::RollbackReason&) override {}
};

// Both runs reach their end and fail only at the commit, so this covers errors that arise after
// the results exist. None of those results may be answered, and the graph must stay at six
// vertices.
TEST_F(TerminalRunnerTest, AVetoedCommitAnswersTheHooksErrorAndNoResults) {
  graph_.add_commit_hook(std::make_unique<VetoHook>());
  auto listed = std::get<0>(run(ct::add_v({"x"}).label(), terminal::ToList{}, GraphAccess::kWrite));
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(error::render_traversal_error_with_help(*listed.error()).find("the journal is full"), std::string::npos);
  const ExecuteAnswer executed = std::get<2>(run(ct::add_v({"x"}), terminal::Execute{}, GraphAccess::kWrite));
  EXPECT_TRUE(executed.error.has_value());
  EXPECT_TRUE(executed.results.empty());
  EXPECT_FALSE(executed.mutated || executed.data);
  EXPECT_EQ(graph_.live_vertex_count(), 6u);
}

// A graph of `n` vertices without edges.
graph::TraversalGraph vertices_only(std::size_t n) {
  graph::TraversalGraph g;
  // Ids are the decimal positions "0" to n - 1, so they never collide.
  for (std::size_t i = 0; i < n; ++i) g.add_vertex_record(std::to_string(i), {"n"}, {});
  return g;
}

TEST(DisplayPushdownTest, AMillionVerticesProduceOneRowMoreThanIsShown) {
  graph::TraversalGraph big = vertices_only(1'000'000);
  RenderOptions twenty;
  twenty.max_rows = 20;
  std::uint64_t rendered = 0;
  DisplayRenderer counting = line_renderer();
  // `inner` copies the old renderer before the assignment replaces it. Capturing `counting` by
  // reference instead would make the wrapper call itself without end.
  counting.rows = [&rendered, inner = counting.rows](std::vector<value::Value> rows, VisualizeFormat f,
                                                     const RenderOptions& o, std::uint64_t shown, bool cut) {
    rendered = rows.size();
    return inner(std::move(rows), f, o, shown, cut);
  };
  Result<CompiledTraversal> c = compile_for_run(ct::v().source(), &big, GraphAccess::kRead);
  ASSERT_TRUE(c.has_value());
  // Calls the driver's display terminal directly, and the compiled traversal stays in reach so its
  // last step can be inspected afterwards.
  auto shown = display_traversal(*c, terminal::Display{twenty, true, VisualizeFormat::kTable, counting});
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(c->pipeline.back().step().describe(), "limit(21) [display]");
  EXPECT_EQ(rendered, 20u);
  ASSERT_TRUE(shown->truncation.has_value());
  EXPECT_TRUE(shown->truncation->rows_cut);

  // The start makes no walker the limit would drop.
  Result<CompiledTraversal> again = compile_for_run(ct::v().source(), &big, GraphAccess::kRead);
  ASSERT_TRUE(again.has_value());
  // Pushes the limit by hand, with the same 21 the display used, because the profile is needed to
  // count what each step produced.
  ASSERT_TRUE(push_result_limit(again->pipeline, 21));
  Result<TraversalMetrics> produced = profile_traversal(*again);
  ASSERT_TRUE(produced.has_value());
  ASSERT_EQ(produced->metrics.size(), 2u);
  EXPECT_EQ(produced->metrics[0].name, "v()");
  // Of a million vertices the start step emitted just 21, so the limit stops the source itself and
  // does not merely discard surplus rows.
  EXPECT_EQ(produced->metrics[0].traverser_count, 21u);
  EXPECT_EQ(produced->metrics[1].traverser_count, 21u);

  // The boundary case: 20 vertices against max_rows of 20. The limit of 21 is never filled, so
  // nothing was cut and no truncation may be reported.
  graph::TraversalGraph exact = vertices_only(20);
  Result<CompiledTraversal> all = compile_for_run(ct::v().source(), &exact, GraphAccess::kRead);
  ASSERT_TRUE(all.has_value());
  auto whole = display_traversal(*all, terminal::Display{twenty, true, VisualizeFormat::kTable, line_renderer()});
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->truncation.has_value());
}

// A chain of vertices, each with a property: answers of a few thousand
// vertices, values and paths.
graph::TraversalGraph chain(std::size_t n) {
  graph::TraversalGraph g;
  std::optional<graph::ElementRef> previous;
  for (std::size_t i = 0; i < n; ++i) {
    value::PropertyMap props;
    props.insert(value::ShortString("k"), value::Value::integer(static_cast<std::int64_t>(i)));
    const graph::ElementRef v = g.add_vertex_record(std::to_string(i), {"n"}, std::move(props));
    // The first vertex has no predecessor, so n vertices are joined by n - 1 edges.
    if (previous) {
      EXPECT_TRUE(g.add_edge(std::nullopt, value::ShortString("next"), *previous, v, {}).has_value());
    }
    previous = v;
  }
  return g;
}

// The answer-building checks the hook saw, and the one that cancels the run.
std::atomic<std::uint64_t> answer_checks{0};
// The sweep counts checks from 1, so 0 matches none and lets a run finish undisturbed.
std::atomic<std::uint64_t> cancel_at_check{0};
CancelFlag answer_cancel_flag;

// The check's number is stored before the flag is raised, so after a cancelled run answer_checks
// still tells at which check it stopped.
void count_and_cancel(std::uint64_t nth, const InterruptState&) {
  answer_checks.store(nth);
  if (nth == cancel_at_check.load()) answer_cancel_flag->store(true);
}

// Removes the hook on scope exit, so a test that leaves early through an ASSERT does not leave it
// installed for the tests after it.
struct AnswerHookScope {
  AnswerHookScope() { set_answer_check_hook_for_testing(count_and_cancel); }
  ~AnswerHookScope() { set_answer_check_hook_for_testing(nullptr); }
};

// The error of a terminal's answer, or none when it answered.
const Error* error_of(const TerminalAnswer& a) {
  // Covers the three terminals the sweep uses; other kinds give null. The pointer refers into `a`,
  // which has to outlive its use.
  if (const auto* items = std::get_if<0>(&a); items != nullptr && !items->has_value()) return &items->error();
  if (const auto* executed = std::get_if<2>(&a); executed != nullptr && executed->error) return &*executed->error;
  if (const auto* shown = std::get_if<3>(&a); shown != nullptr && !shown->has_value()) return &shown->error();
  return nullptr;
}

// A cancellation that falls while a terminal turns its traversers into the
// answer ends the call as it would end any step: the run's Cancelled error,
// no answer, and what the run wrote rolled back. Swept over every check the
// answer's building makes, for each terminal that builds one and for
// answers of records, plain values and paths.
TEST(AnswerInterruptionTest, ACancellationAtAnyCheckOfTheAnswerEndsTheRun) {
  // Large enough that building each answer passes at least three checks, with a remainder of 100
  // so the last stretch is not a full one. The two-hop paths still number n - 2.
  graph::TraversalGraph g = chain(3 * graph::ResolutionCheck::kValuesPerCheck + 100);
  const AnswerHookScope hook;
  const struct {
    const char* name;
    ct::Traversal t;
    GraphAccess access;
  } traversals[] = {
      {"vertices", ct::v(), GraphAccess::kRead},
      {"values", ct::v().values({"k"}), GraphAccess::kRead},
      {"paths", ct::v().out().out().path(), GraphAccess::kRead},
      {"written vertices", ct::v().property("seen", val(1)), GraphAccess::kWrite},
  };
  // Factories rather than finished requests, because run_terminal consumes its request and the
  // sweep needs a new one for every check.
  const struct {
    const char* name;
    std::function<TerminalRequest()> request;
  } terminals[] = {
      {"to_list", [] { return terminal::ToList{}; }},
      {"execute", [] { return terminal::Execute{}; }},
      {"display", [] { return terminal::Display{{}, false, VisualizeFormat::kTable, line_renderer()}; }},
  };
  const auto run = [&](const ct::Traversal& t, GraphAccess access, TerminalRequest request) {
    Result<CompiledTraversal> c = compile_for_run(t.source(), &g, access);
    EXPECT_TRUE(c.has_value());
    return run_terminal(*c, std::move(request));
  };
  // Counts the vertices carrying "seen", the property written by the last traversal. It is itself
  // a run on this thread, so the cancel flag must be lowered before it is called.
  const auto seen = [&] {
    TerminalAnswer a = run(ct::v().has("seen").count(), GraphAccess::kRead, terminal::ToList{});
    const auto& items = std::get<0>(a);
    return items ? item_texts(*items) : std::vector<std::string>{"error: " + last_line(items.error())};
  };
  for (const auto& tr : traversals) {
    for (const auto& term : terminals) {
      SCOPED_TRACE(std::string(tr.name) + " " + term.name);
      answer_cancel_flag = std::make_shared<std::atomic<bool>>(false);
      // Binds the new flag to this thread for one traversal and terminal pair, so a cancellation
      // cannot spill into the next pair.
      const ThreadCancelFlagScope scope(answer_cancel_flag);
      cancel_at_check = 0;
      answer_checks = 0;
      // A first run without cancellation measures how many checks this answer takes; that number
      // bounds the sweep.
      TerminalAnswer whole = run(tr.t, tr.access, term.request());
      ASSERT_EQ(error_of(whole), nullptr) << last_line(*error_of(whole));
      const std::uint64_t checks = answer_checks.load();
      ASSERT_GE(checks, 3u);
      if (tr.access == GraphAccess::kWrite) {
        // The measuring run committed its writes. They are dropped here, because the sweep expects
        // zero "seen" properties after every rollback.
        ASSERT_TRUE(std::get<0>(run(ct::v().properties({"seen"}).drop(), GraphAccess::kWrite, terminal::ToList{})));
      }
      for (std::uint64_t k = 1; k <= checks; ++k) {
        SCOPED_TRACE(k);
        // The previous round left its mark on shared state, so the flag is lowered before the new
        // target check is set.
        answer_cancel_flag->store(false);
        cancel_at_check = k;
        TerminalAnswer a = run(tr.t, tr.access, term.request());
        const Error* e = error_of(a);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(error::root_cause(**e).kind(), error::TraverserErrorKind::kCancelled) << last_line(*e);
        // The run must stop at the very check that cancelled it. A higher number would mean that
        // it went on building the answer. This is read before seen(), whose own run may overwrite
        // the counter.
        EXPECT_EQ(answer_checks.load(), k);
        if (const auto* executed = std::get_if<2>(&a)) {
          EXPECT_TRUE(executed->results.empty());
          EXPECT_FALSE(executed->mutated);
        }
        answer_cancel_flag->store(false);
        // For the writing traversal a 0 proves the rollback; for the reading ones it confirms that
        // nothing was written.
        EXPECT_EQ(seen(), std::vector<std::string>{"0"});
      }
    }
  }
}

// The access given at compile time governs the run: a traversal that adds a vertex under kRead
// must fail and leave the six vertices alone.
TEST_F(TerminalRunnerTest, AGraphHeldForReadingRefusesWrites) {
  auto refused = std::get<0>(run(ct::add_v({"x"}), terminal::ToList{}, GraphAccess::kRead));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(graph_.live_vertex_count(), 6u);
}

// Keeps the first `keep` items and drops from there, or stops with an
// error at item `stop`; remembers every item it was shown.
class CountingWeigher final : public AnswerWeigher {
 public:
  CountingWeigher(std::size_t keep, std::size_t stop) : keep_(keep), stop_(stop) {}
  Result<bool> weigh(const ResultItem& item) override {
    // Recorded before any decision, so the item at which the weigher stops is included in `seen`.
    seen.push_back(item_texts({item}).front());
    // `stop` counts from 1 and is tested first: with keep 1 and stop 4, items 2 and 3 are dropped
    // and item 4 ends in the error. A stop of 99 is never reached with six items.
    if (seen.size() == stop_) return fail(error::make_error(error::TraverserError::NotImplemented{"stopped"}));
    return seen.size() <= keep_;
  }
  // The text differs from the one weigh() fails with, so a test can tell a dropped list from a
  // stopped run.
  Error refusal() override { return error::make_error(error::TraverserError::NotImplemented{"refused"}); }
  std::vector<std::string> seen;

 private:
  std::size_t keep_;
  std::size_t stop_;
};

// A weigher is shown every item in order, also once it dropped the list (it
// may still decide which refusal the list gets); the list then fails with
// its refusal, or with its error where it stops the run. Over a run that
// writes it is shown every item and refuses nothing: the writes stand and
// the whole list is the answer, for its taker to check after the unit.
// One that keeps everything changes nothing.
TEST_F(TerminalRunnerTest, AWeigherSeesEveryItemAndItsRefusalEndsTheRun) {
  const std::vector<std::string> names = list(ct::v().values({"name"}));
  struct Row {
    // `seen` is the number of items shown in a reading run; an empty `answer` means the list is
    // delivered whole.
    std::size_t keep, stop;
    std::size_t seen;
    std::string answer;
  };
  for (const Row& row : {Row{99, 99, 6, ""}, Row{2, 99, 6, "refused"}, Row{0, 99, 6, "refused"},
                         Row{1, 4, 4, "stopped"}, Row{99, 1, 1, "stopped"}}) {
    for (const GraphAccess access : {GraphAccess::kRead, GraphAccess::kWrite}) {
      CountingWeigher weigher(row.keep, row.stop);
      // The writing variant adds one vertex per input but passes the inputs on, so both variants
      // yield the same six names.
      const ct::Traversal t = access == GraphAccess::kWrite ? ct::v().side_effect(__().add_v({"x"})).values({"name"})
                                                            : ct::v().values({"name"});
      TerminalAnswer a = run(t, terminal::ToList{std::nullopt, &weigher}, access);
      auto& items = std::get<0>(a);
      const bool writes = access == GraphAccess::kWrite;
      // A writing run shows all six items whatever the row's `stop` says; a reading run ends at
      // the item that failed.
      EXPECT_EQ(weigher.seen, std::vector<std::string>(names.begin(), names.begin() + (writes ? 6 : row.seen)));
      if (row.answer.empty() || writes) {
        ASSERT_TRUE(items.has_value());
        EXPECT_EQ(item_texts(*items), names);
      } else {
        ASSERT_FALSE(items.has_value());
        // Named at the traversal's last step, as a value that cannot be
        // resolved is.
        const std::string text = error::render_error_with_help(*items.error());
        EXPECT_NE(text.find("values(\"name\")' execution failed"), std::string::npos) << text;
        EXPECT_NE(text.find(row.answer), std::string::npos) << text;
      }
      // Six side effects on six vertices make twelve, which shows that the writes stand even where
      // the weigher dropped items or failed.
      EXPECT_EQ(graph_.live_vertex_count(), writes ? 12u : 6u);
      // The fixture's graph outlives the iteration, so it is rebuilt after a write; otherwise the
      // next row would start from twelve vertices and yield other names.
      if (graph_.live_vertex_count() != 6u) graph_ = graph::build_modern_graph();
    }
  }
}

}  // namespace
}  // namespace knotwarden::traversal
