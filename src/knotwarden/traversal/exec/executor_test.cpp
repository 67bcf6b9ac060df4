// The executor over hand-built pipelines on the modern sample graph: count
// fusion, start steps, the limits after a step, failure naming, read access,
// bulk expansion and slicing, and the child runners with their bulk rules.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/exec/child_runner.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/side_effect_step.hpp"
#include "knotwarden/traversal/step/start_steps.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/path_step.hpp"
#include "knotwarden/value/predicate/predicate.hpp"

namespace knotwarden::traversal {
namespace {

using error::TraverserError;
using error::TraverserErrorKind;
using step::PipelineEntry;
using value::ShortString;
using value::TraverserValue;
using value::Value;

// ---- small steps ----------------------------------------------------------

class LabelNothing final : public step::AsStep {
 public:
  // The label text is for error messages and frames alone. The step records nothing, since
  // apply_labels() leaves the traverser alone and path_labels() answers null.
  void display(std::string& out) const override { out += "as(\"a\")"; }
  Status apply_labels(TraversalContext&, Traverser&) const override { return {}; }
  step::LabelList path_labels() const override { return nullptr; }
  std::unique_ptr<step::AsStep> clone() const override { return std::make_unique<LabelNothing>(); }
};

// Keeps everything; counts its calls.
class KeepAll final : public step::FilterStep {
 public:
  // The counter is shared, not owned: clone() hands the same pointer on, so calls made through a
  // copied pipeline or child traversal still reach the integer that the test reads.
  explicit KeepAll(std::shared_ptr<int> calls = std::make_shared<int>(0)) : calls_(calls) {}
  void display(std::string& out) const override { out += "keep()"; }
  Result<bool> test(TraversalContext&, const Traverser&) const override {
    ++*calls_;
    return true;
  }
  std::unique_ptr<step::FilterStep> clone() const override {
    return std::make_unique<KeepAll>(calls_);
  }
  std::shared_ptr<int> calls_;
};

// Each traverser `n` times (navigation stand-in); counts its expansions.
class Repeat final : public step::FlatMapStep {
 public:
  // As with the filter above, clones share the counter. Leaving `calls` out gives the step a
  // private counter that no test looks at.
  explicit Repeat(int n, std::shared_ptr<int> calls = std::make_shared<int>(0))
      : n_(n), calls_(calls) {}
  void display(std::string& out) const override { out += "times(" + std::to_string(n_) + ")"; }
  // Each copy keeps the whole bulk of the incoming traverser, so walkers multiply by n: one
  // traverser of bulk 5 through times(2) gives two records of bulk 5, ten walkers, for a single
  // counted expansion. With n at 0 nothing is appended and the traverser ends here.
  Status expand(TraversalContext&, Traverser t, TraverserBatch& out) const override {
    ++*calls_;
    for (int i = 0; i < n_; ++i) out.push_back(Traverser{t.value, t.path, t.bulk, t.sack});
    return {};
  }
  // Declares the step as one that lengthens paths, although expand() copies t.path as it came; the
  // recording itself is left to the executor.
  bool extends_path() const override { return true; }
  std::unique_ptr<step::FlatMapStep> clone() const override {
    return std::make_unique<Repeat>(n_, calls_);
  }
  int n_;
  std::shared_ptr<int> calls_;
};

// Fails for every traverser.
class Broken final : public step::MapStep {
 public:
  void display(std::string& out) const override { out += "broken()"; }
  Result<Traverser> map_one(TraversalContext&, Traverser) const override {
    // The step returns a bare query error without naming itself. The StepFailed that carries its
    // index and display text is put around it by the loop, which is why tests look for "boom"-like
    // texts through root_cause().
    return fail(error::make_error(TraverserError(TraverserError::QueryExecution{"<q>", "boom"})));
  }
  std::unique_ptr<step::MapStep> clone() const override { return std::make_unique<Broken>(); }
};

// A barrier that always yields one value but fails when the side effect it
// reads is missing (a cap() of an unknown key).
class CapMissing final : public step::BarrierStep {
 public:
  void display(std::string& out) const override { out += "cap(\"missing\")"; }
  // Fails without looking at the batch, so a run that succeeds with this step in its pipeline
  // proves that process() was not called.
  Result<TraverserBatch> process(TraversalContext&, TraverserBatch) const override {
    return fail(error::make_error(
        TraverserError(TraverserError::QueryExecution{"<q>", "no side effect 'missing'"})));
  }
  // This promise is what lets a following count() answer 1 without the barrier being run. A
  // barrier that could yield nothing, or several records, must not make it.
  bool yields_one() const override { return true; }
  std::unique_ptr<step::BarrierStep> clone() const override {
    return std::make_unique<CapMissing>();
  }
};

// Adds one vertex per call through the run's write access.
class AddVertex final : public step::MutationStep {
 public:
  explicit AddVertex(std::shared_ptr<int> calls = std::make_shared<int>(0)) : calls_(calls) {}
  void display(std::string& out) const override { out += "add_v_start(\"thing\")"; }
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch in) const override {
    // Counted before the write access is asked for, so a refused call is counted as well.
    ++*calls_;
    // Under read access this returns the error at once, before the graph is touched.
    KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
    KW_ASSIGN_OR_RETURN(const graph::ElementRef r,
                        g->add_vertex(std::nullopt, {ShortString("thing")}, {}));
    TraverserBatch out;
    // The new traverser has bulk 1 whatever arrived, and takes its sack from the first incoming
    // traverser. An empty batch, as at the start of a top-level run, has no such traverser, so the
    // initial sack is used.
    out.push_back(Traverser{TraverserValue::vertex({r.slot, r.stamp}), kNoPath, 1,
                            in.empty() ? ctx.initial_sack : in.front().sack});
    return out;
  }
  std::unique_ptr<step::MutationStep> clone() const override {
    return std::make_unique<AddVertex>(calls_);
  }
  std::shared_ptr<int> calls_;
};

// Writes one entry per traverser into a counter standing for a side-effect
// key.
class Store final : public step::SideEffectStep {
 public:
  explicit Store(std::shared_ptr<int> seen) : seen_(std::move(seen)) {}
  void display(std::string& out) const override { out += "store(\"x\")"; }
  // Adds the bulk rather than 1, so one traverser of bulk 5 and five traversers of bulk 1 both add
  // 5. The total therefore shows how many walkers were seen, not how often the step ran; for the
  // latter a test has to look at the number of records returned.
  Result<TraverserBatch> process(TraversalContext&, TraverserBatch in) const override {
    for (const Traverser& t : in) *seen_ += static_cast<int>(t.bulk);
    return in;
  }
  std::unique_ptr<step::SideEffectStep> clone() const override {
    return std::make_unique<Store>(seen_);
  }
  std::shared_ptr<int> seen_;
};

// ---- helpers --------------------------------------------------------------

template <typename Family>
void add(step::Pipeline& p, step::StepId id, std::unique_ptr<Family> s) {
  // `Family` must be spelled out when the caller passes a pointer to a derived step, since
  // template deduction does not turn unique_ptr<KeepAll> into unique_ptr<FilterStep>. A step
  // passed as its own family type, such as CountStep, can leave it to deduction.
  step::add_step(p, PipelineEntry::make(id, std::move(s)), "__");
}
// No list means all vertices. A list, even one with repeated or unknown ids, is handed to the
// start step as it is.
void add_v_start(step::Pipeline& p, std::optional<std::vector<ShortString>> ids = std::nullopt) {
  add<step::StartStep>(p, step::StepId::kV, step::GraphStartStep::vertices(std::move(ids)));
}
void add_count(step::Pipeline& p) { add(p, step::StepId::kCount, std::make_unique<step::CountStep>()); }
void add_inject(step::Pipeline& p, std::vector<std::int64_t> ints) {
  std::vector<Value> vs;
  for (std::int64_t i : ints) vs.push_back(Value::integer(i));
  add<step::InjectStep>(p, step::StepId::kInject, std::make_unique<step::InjectValuesStep>(std::move(vs)));
}

// The flags of the child, such as per_unit and child_index, keep their defaults; a test that
// depends on them sets them on the returned object.
step::ChildTraversal child_of(step::Pipeline p) {
  step::ChildTraversal c;
  c.steps = std::move(p);
  return c;
}

// The size is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value. An empty batch then answers -1, which no count can equal, instead of reading b[0]. The
// first value has to be a computed integer, as both pointers are followed unchecked.
std::int64_t only_count(const TraverserBatch& b) {
  EXPECT_EQ(b.size(), 1u);
  return b.empty() ? -1 : *b[0].value.computed_value()->as_int();
}

// A traverser outside any run: it has no recorded path and no sack, so it can be passed to any
// context.
Traverser num(std::int64_t i, std::uint64_t bulk = 1) {
  return Traverser{TraverserValue::computed(Value::integer(i)), kNoPath, bulk, kNoSack};
}

class ExecutorTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so limits, flags, sacks and graph writes made
  // in one test do not reach the next. Attaching without naming an access gives read access; tests
  // that write attach again with kWrite. The graph is declared before the context that refers to
  // it, so it is destroyed after it.
  ExecutorTest() : graph_(graph::build_modern_graph()) { ctx_.attach_graph(graph_); }
  graph::TraversalGraph graph_;
  TraversalContext ctx_;
};

// The reference points into the error held by `e`, so it must not be used after the result that
// owns the error has been reassigned.
const TraverserError::StepFailed& step_failed(const Error& e) {
  const auto* sf = e->get_if<TraverserError::StepFailed>();
  EXPECT_NE(sf, nullptr) << e->message();
  // Static, so that the fallback outlives the call. A wrong error kind then shows up as a failed
  // expectation rather than a null dereference.
  static const TraverserError::StepFailed kNone{};
  return sf != nullptr ? *sf : kNone;
}

// ---- the loop -------------------------------------------------------------

TEST_F(ExecutorTest, CountFusion) {
  // The modern graph has six vertices. The as() step between v() and count() passes all of them
  // on, so the count is 6, delivered as one traverser of bulk 1.
  step::Pipeline labelled;
  add_v_start(labelled);
  add<step::AsStep>(labelled, step::StepId::kAs, std::make_unique<LabelNothing>());
  add_count(labelled);
  Result<TraverserBatch> r = run_traversal(ctx_, labelled);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(only_count(*r), 6);
  EXPECT_EQ((*r)[0].bulk, 1u);

  // The second count() counts the single record that the first one produced, so the answer is 1
  // and not 6.
  step::Pipeline twice;
  add_v_start(twice);
  add_count(twice);
  add_count(twice);
  r = run_traversal(ctx_, twice);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(only_count(*r), 1);

  // With no step before it, count() counts the batch handed in. An empty batch still gives one
  // traverser, with the value 0, and not an empty answer.
  step::Pipeline alone;
  add_count(alone);
  r = execute_pipeline(ctx_, alone, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(only_count(*r), 0);

  // The count traverser carries the run's initial sack and no path.
  ctx_.initial_sack = 7;
  r = run_traversal(ctx_, labelled);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].sack, 7u);
  // One verdict for each of the three entries: v(), as() and count().
  const std::vector<PathRequirement> none(3, PathRequirement::none());
  r = run_traversal(ctx_, labelled, none);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].path, kNoPath);
  EXPECT_EQ((*r)[0].sack, 7u);
}

TEST_F(ExecutorTest, AOneResultBarrierIsNotRunBeforeACount) {
  // A barrier that yields exactly one result is answered 1 by a count()
  // after it, without running: its failure is never met. Alone it fails.
  for (const bool counted : {true, false}) {
    step::Pipeline p;
    // Two traversers go in, so an answer of 1 cannot be the number of incoming records.
    add_inject(p, {1, 2});
    add<step::BarrierStep>(p, step::StepId::kCap, std::make_unique<CapMissing>());
    if (counted) add_count(p);
    Result<TraverserBatch> r = run_traversal(ctx_, p);
    if (counted) {
      ASSERT_TRUE(r.has_value()) << r.error()->message();
      EXPECT_EQ(only_count(*r), 1);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(step_failed(r.error()).step_name, "cap(\"missing\")");
    // root_cause() goes down through the StepFailed wrapper to the error that the barrier itself
    // returned.
    EXPECT_EQ(error::root_cause(*r.error()).message(), "Query execution error: no side effect 'missing'");
  }
}

TEST_F(ExecutorTest, FilterSumsBulksOnlyForACount) {
  // Two bulks of 2^62 add up to 2^63, which is exactly one above the largest count allowed, 2^63 -
  // 1.
  const std::uint64_t big = std::uint64_t{1} << 62;
  step::Pipeline keep;
  add<step::FilterStep>(keep, step::StepId::kFilter, std::make_unique<KeepAll>());
  // Counting sums bulks only when this flag is set; otherwise it counts records, and these two
  // would simply give 2. The test calls execute_pipeline() directly because run_traversal() clears
  // the flag at its start.
  ctx_.bulk_above_one = true;
  // Without a count() nothing adds the bulks together: each one fits by itself, so the filter
  // passes both records.
  Result<TraverserBatch> r = execute_pipeline(ctx_, keep, {num(1, big), num(2, big)});
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(r->size(), 2u);

  add_count(keep);
  r = execute_pipeline(ctx_, keep, {num(1, big), num(2, big)});
  ASSERT_FALSE(r.has_value());
  // The kind is read from the returned error directly, without root_cause(), and the message names
  // the step 'count' itself.
  EXPECT_EQ(r.error()->kind(), TraverserErrorKind::kBulkOverflow);
  EXPECT_EQ(r.error()->message(),
            "The number of traversers at step 'count' is too large to count (more than 2^63 - 1)");
}

TEST_F(ExecutorTest, TraverserLimitCountsRecordsAfterTheStep) {
  // Eleven injected values are one more than the limit, so the first step of the pipeline already
  // fails and the reported index is 0.
  ctx_.options.max_traversers = 10;
  step::Pipeline eleven;
  add_inject(eleven, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Result<TraverserBatch> r = run_traversal(ctx_, eleven);
  ASSERT_FALSE(r.has_value());
  // `sf` refers into the error owned by `r`, so it is read before `r` is assigned again further
  // down.
  const auto& sf = step_failed(r.error());
  EXPECT_EQ(sf.step_index, 0u);
  EXPECT_EQ(error::root_cause(*r.error()).message(),
            "Resource limit 'traversal.max_traversers' exceeded (limit 10, reached 11)");

  // One record of bulk 1000 is one traverser.
  step::Pipeline heavy;
  add<step::FilterStep>(heavy, step::StepId::kFilter, std::make_unique<KeepAll>());
  r = execute_pipeline(ctx_, heavy, {num(1, 1000)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].bulk, 1000u);
}

TEST_F(ExecutorTest, StartSteps) {
  step::Pipeline ids;
  // Ids are looked up one by one: the repeated "1" gives the same vertex twice, while "99" is
  // unknown and is passed over without an error. That makes two traversers for three ids.
  add_v_start(ids, std::vector<ShortString>{"1", "1", "99"});
  Result<TraverserBatch> r = run_traversal(ctx_, ids);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  const graph::ElementRef one = *graph_.vertex_by_id("1");
  for (const Traverser& t : *r) {
    ASSERT_NE(t.value.as_vertex(), nullptr);
    EXPECT_EQ(t.value.as_vertex()->slot, one.slot);
  }
  // A count over the same ids has to treat the repeated and the unknown id in the same way, so it
  // answers 2 as well.
  add_count(ids);
  r = run_traversal(ctx_, ids);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(only_count(*r), 2);

  // After an inject of three values, each element comes three times, each
  // copy with the incoming traverser's sack.
  step::Pipeline mid;
  add_inject(mid, {1, 2, 3});
  add_v_start(mid);
  // Set before the run, because the injected traversers take the initial sack when they are made
  // and v() copies it from them.
  ctx_.initial_sack = 4;
  r = run_traversal(ctx_, mid);
  ASSERT_TRUE(r.has_value());
  // Three incoming traversers times six vertices give 18 records, so index 17 below is the last
  // one.
  EXPECT_EQ(r->size(), 18u);
  EXPECT_EQ((*r)[17].sack, 4u);
  add_count(mid);
  r = run_traversal(ctx_, mid);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(only_count(*r), 18);

  // A product above the traverser limit fails in the start step before
  // anything is built for it.
  ctx_.options.max_traversers = 10;
  // Starts again with an empty arena. Paths in the traversers still held by `r` belong to the
  // arena replaced here, and `r` is not read again before the next run overwrites it.
  ctx_.path_arena = value::PathArena();
  step::Pipeline wide;
  add_inject(wide, {1, 2, 3});
  add_v_start(wide);
  r = run_traversal(ctx_, wide);
  ASSERT_FALSE(r.has_value());
  // The three injected values fit under the limit of 10, so the failure belongs to v(). The figure
  // reported, 18, is the full product of 3 and 6 and not the point at which a growing batch would
  // have passed the limit.
  EXPECT_EQ(step_failed(r.error()).step_name, "v()");
  EXPECT_EQ(error::root_cause(*r.error()).message(),
            "Resource limit 'traversal.max_traversers' exceeded (limit 10, reached 18)");
}

TEST_F(ExecutorTest, LeadingModulatorFailsBeforeAnyStep) {
  auto calls = std::make_shared<int>(0);
  step::Pipeline p;
  // The unique_ptr is converted to the family type explicitly, since PipelineEntry::make() is
  // called here without the add() helper that would name the family.
  step::add_step(p, PipelineEntry::make(step::StepId::kBy, std::unique_ptr<step::ModulatorStep>(
                                                  std::make_unique<step::ByModulator>(step::ByProjection::property("x")))),
                 "__");
  add<step::FilterStep>(p, step::StepId::kFilter, std::make_unique<KeepAll>(calls));
  Result<TraverserBatch> r = execute_pipeline(ctx_, p, {num(1)});
  ASSERT_FALSE(r.has_value());
  // A by() with no step before it has nothing to modulate, so it is reported under its own name
  // and position. The counter checked below shows that this happens before the filter after it
  // sees the traverser.
  EXPECT_EQ(step_failed(r.error()).step_name, "by()");
  EXPECT_EQ(step_failed(r.error()).step_index, 0u);
  EXPECT_EQ(error::root_cause(*r.error()).kind(), TraverserErrorKind::kInvalidModulator);
  EXPECT_EQ(*calls, 0);

  // The same through a child runner.
  step::ChildTraversal child = child_of(p);
  // The counter is shared with the copy of the pipeline inside the child, so a zero afterwards
  // covers this run too.
  Result<bool> any = child_has_result(ctx_, child, num(1));
  ASSERT_FALSE(any.has_value());
  EXPECT_EQ(step_failed(any.error()).step_name, "by()");
  EXPECT_EQ(*calls, 0);
}

TEST_F(ExecutorTest, WritesUnderReadAccessAreRefused) {
  // Taken before the run so that the refused write can be shown to have left no vertex behind.
  const std::uint64_t before = graph_.live_vertex_count();
  auto calls = std::make_shared<int>(0);
  step::Pipeline p;
  add<step::MutationStep>(p, step::StepId::kAddV, std::make_unique<AddVertex>(calls));
  Result<TraverserBatch> r = run_traversal(ctx_, p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error::root_cause(*r.error()).message(),
            "Invalid element state: Cannot mutate immutable graph reference");
  EXPECT_EQ(step_failed(r.error()).step_name, "add_v_start(\"thing\")");
  EXPECT_EQ(graph_.live_vertex_count(), before);

  // Under write access the source mutation runs once at the top level.
  ctx_.attach_graph(graph_, GraphAccess::kWrite);
  r = run_traversal(ctx_, p);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  // The top-level run starts from an empty batch, and a leading mutation still runs once there:
  // exactly one vertex is added.
  EXPECT_EQ(graph_.live_vertex_count(), before + 1);
}

TEST_F(ExecutorTest, MutationRunsOncePerWalker) {
  ctx_.attach_graph(graph_, GraphAccess::kWrite);
  auto calls = std::make_shared<int>(0);
  step::Pipeline p;
  add<step::MutationStep>(p, step::StepId::kAddV, std::make_unique<AddVertex>(calls));
  // A bulk of 3 stands for three walkers, so mutate() is called three times and gives three
  // records of bulk 1. Handing the bulk over in one call would write a single vertex.
  Result<TraverserBatch> r = execute_pipeline(ctx_, p, {num(1, 3), num(2, 0)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*calls, 3);  // the bulk-0 traverser writes nothing
  EXPECT_EQ(r->size(), 3u);

  // In a child traversal that receives nothing, a leading mutation does not run.
  *calls = 0;
  // The scope marks this as a child run. There an empty batch means that no walker arrived,
  // whereas at the top level the same empty batch is the normal start and the mutation runs once.
  r = execute_pipeline(ctx_, p, {}, StepScope{0, 0, {}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(*calls, 0);
}

TEST_F(ExecutorTest, TimeoutStopsALongRun) {
  auto calls = std::make_shared<int>(0);
  step::Pipeline body;
  add<step::FilterStep>(body, step::StepId::kFilter, std::make_unique<KeepAll>(calls));
  step::ChildTraversal child = child_of(body);
  // Forces one run for each walker. Without it a side-effect-free child runs once for the whole
  // bulk, and there would be no long loop to stop.
  child.per_unit = true;
  ctx_.interrupt = InterruptState::for_testing({0, 0}, ClockTime::from_millis(1), nullptr);
  // The filter accepts the first walker, but a per-unit child still has to run for the rest, so a
  // bulk of 1000000 would mean a million runs if the time-out did not end it.
  Result<bool> r = child_has_result(ctx_, child, num(1, 1000000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error::root_cause(*r.error()).kind(), TraverserErrorKind::kTimeout);
  // Bounds how late the time-out may be noticed: the interruption check must come round before the
  // body has run 1024 times, even though each run is tiny.
  EXPECT_LT(*calls, 1024);
}

TEST_F(ExecutorTest, FailuresNameTheirStepThroughChildLevels) {
  // where(__.keep().where(__.times(1).broken()))-like nesting: the failing
  // step is the second of the inner child (index 1, child 3), reached from
  // the first step of the outer child (child 2).
  step::Pipeline inner;
  // A step that passes its traverser on comes first, so the failing step has index 1 and cannot be
  // mistaken for a default index of 0.
  add<step::FlatMapStep>(inner, step::StepId::kUnfold, std::make_unique<Repeat>(1));
  add<step::MapStep>(inner, step::StepId::kMap, std::make_unique<Broken>());
  step::ChildTraversal inner_child = child_of(inner);
  inner_child.child_index = 3;

  class RunChild final : public step::FilterStep {
   public:
    explicit RunChild(step::ChildTraversal c) : c_(std::move(c)) {}
    void display(std::string& out) const override { out += "where(__.times(1).broken())"; }
    Result<bool> test(TraversalContext& ctx, const Traverser& t) const override {
      // An error of the inner run is returned unchanged. The loop around this step then adds its
      // own level, which gives the chain of StepFailed errors checked below.
      return child_has_result(ctx, c_, t);
    }
    // The children have to be listed here for code that walks the pipeline without running it,
    // such as the nesting check.
    std::vector<const step::ChildTraversal*> child_traversals() const override { return {&c_}; }
    std::unique_ptr<step::FilterStep> clone() const override {
      return std::make_unique<RunChild>(c_);
    }
    step::ChildTraversal c_;
  };
  step::Pipeline outer;
  add<step::FilterStep>(outer, step::StepId::kWhereT, std::make_unique<RunChild>(inner_child));
  step::ChildTraversal outer_child = child_of(outer);
  outer_child.child_index = 2;

  Result<TraverserBatch> r = child_all_results(ctx_, outer_child, num(1));
  ASSERT_FALSE(r.has_value());
  // The outermost error describes the outer child: child 2, step 0. Its source is the error of the
  // inner child, so the levels are read from the outside in.
  const auto& first = step_failed(r.error());
  EXPECT_EQ(first.child_index, 2u);
  EXPECT_EQ(first.step_index, 0u);
  ASSERT_TRUE(first.source);
  const auto* second = first.source->get_if<TraverserError::StepFailed>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->child_index, 3u);
  EXPECT_EQ(second->step_index, 1u);
  EXPECT_EQ(second->step_name, "broken()");
  ASSERT_TRUE(second->frame);
  // The frame holds the display texts of the whole inner pipeline, and the position points at the
  // failing one among them.
  EXPECT_EQ(second->frame->steps, (std::vector<std::string>{"times(1)", "broken()"}));
  EXPECT_EQ(second->frame->position, 1u);
  // The number joins child and step indexes from the outside in: child 2, step 0, child 3, step 1.
  // The name is that of the innermost failing step.
  EXPECT_EQ(r.error()->message(), "Step #2.0.3.1 'broken()' execution failed");
}

TEST_F(ExecutorTest, NestingDeeperThanTheLimitIsRefused) {
  step::Pipeline p;
  add<step::FilterStep>(p, step::StepId::kFilter, std::make_unique<KeepAll>());
  class Wrap final : public step::FilterStep {
   public:
    explicit Wrap(step::ChildTraversal c) : c_(std::move(c)) {}
    void display(std::string& out) const override { out += "where(..)"; }
    // Answers without running its child, so the refusal tested here can come only from the walk
    // over child_traversals() and not from deep recursion during a run.
    Result<bool> test(TraversalContext&, const Traverser&) const override { return true; }
    std::vector<const step::ChildTraversal*> child_traversals() const override { return {&c_}; }
    std::unique_ptr<step::FilterStep> clone() const override { return std::make_unique<Wrap>(c_); }
    step::ChildTraversal c_;
  };
  // The starting pipeline has depth 0 and each round wraps it once more, so the depth equals the
  // loop variable and ends at 65, one past the limit of 64.
  for (std::uint64_t depth = 1; depth <= kMaxChildNesting + 1; ++depth) {
    step::Pipeline outer;
    // `p` is moved into the child and is left without usable contents until the next line gives it
    // the new outer pipeline.
    add<step::FilterStep>(outer, step::StepId::kWhereT, std::make_unique<Wrap>(child_of(std::move(p))));
    p = std::move(outer);
    EXPECT_EQ(child_nesting_depth(p), depth);
  }
  Result<TraverserBatch> r = run_traversal(ctx_, p);
  ASSERT_FALSE(r.has_value());
  // The nesting is checked before any step runs, so the message is the bare limit error, not one
  // that names a step.
  EXPECT_EQ(r.error()->message(),
            "Resource limit 'child traversal nesting' exceeded (limit 64, reached 65)");
}

// ---- child runners --------------------------------------------------------

TEST_F(ExecutorTest, ChildRunnersAndBulk) {
  auto expansions = std::make_shared<int>(0);
  step::Pipeline out2;
  add<step::FlatMapStep>(out2, step::StepId::kUnfold, std::make_unique<Repeat>(2, expansions));
  step::ChildTraversal pure = child_of(out2);

  // Side-effect free: one run, results carry the parent's bulk.
  Result<TraverserBatch> all = child_all_results(ctx_, pure, num(1, 5));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].bulk, 5u);
  EXPECT_EQ(*expansions, 1);

  // Streaming stops at the first result.
  *expansions = 0;
  Result<std::optional<Traverser>> first = child_first_result(ctx_, pure, num(1, 5));
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The first result stands for a single walker, so it has bulk 1 even though the parent has bulk
  // 5.
  EXPECT_EQ((*first)->bulk, 1u);
  EXPECT_EQ(*expansions, 1);

  // A child that writes side effects runs once per walker.
  auto seen = std::make_shared<int>(0);
  step::Pipeline storing;
  add<step::SideEffectStep>(storing, step::StepId::kStore, std::make_unique<Store>(seen));
  step::ChildTraversal effects = child_of(storing);
  // Switches the child to one run per walker. It is set by hand here because child_of() does not
  // look at the steps it wraps.
  effects.per_unit = true;
  Result<bool> any = child_has_result(ctx_, effects, num(1, 5));
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(*any);
  // The answer is known after the first walker, but the runner may not stop there: the side
  // effects of all five walkers have to happen.
  EXPECT_EQ(*seen, 5);
  all = child_all_results(ctx_, effects, num(1, 5));
  ASSERT_TRUE(all.has_value());
  // Five separate records rather than one of bulk 5. The counter was not reset since the call
  // before, so it goes from 5 to 10.
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(*seen, 10);

  // An empty child answers the parent itself, with its bulk.
  step::ChildTraversal empty;
  all = child_all_results(ctx_, empty, num(9, 5));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].bulk, 5u);
  EXPECT_EQ(*(*all)[0].value.computed_value(), Value::integer(9));

  // A bulk product past the ceiling fails, with no partial list.
  all = child_all_results(ctx_, pure, num(1, std::uint64_t{1} << 62));
  ASSERT_TRUE(all.has_value());
  step::Pipeline fan;
  add<step::FlatMapStep>(fan, step::StepId::kUnfold, std::make_unique<Repeat>(1));
  ctx_.bulk_above_one = true;
  class Double final : public step::MapStep {
   public:
    void display(std::string& out) const override { out += "double()"; }
    Result<Traverser> map_one(TraversalContext&, Traverser t) const override {
      // Makes a child result of bulk 4 from a walker of bulk 1. Scaled by a parent bulk of 2^62
      // this is 2^64, which would wrap to 0 in 64 bits, so the overflow has to be found before the
      // product is used.
      t.bulk *= 4;
      return t;
    }
    std::unique_ptr<step::MapStep> clone() const override { return std::make_unique<Double>(); }
  };
  add<step::MapStep>(fan, step::StepId::kMap, std::make_unique<Double>());
  all = child_all_results(ctx_, child_of(fan), num(1, std::uint64_t{1} << 62));
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error()->message(),
            "The number of traversers at step 'child traversal' is too large to count (more than "
            "2^63 - 1)");

  // A bulk-0 parent stands for no walker: no run, nothing yielded.
  *seen = 0;
  any = child_has_result(ctx_, effects, num(1, 0));
  ASSERT_TRUE(any.has_value());
  EXPECT_FALSE(*any);
  all = child_all_results(ctx_, pure, num(1, 0));
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  first = child_first_result(ctx_, effects, num(1, 0));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(*seen, 0);

  // The repeat-body flag is clear inside a child and restored after.
  ctx_.in_repeat_body = true;
  class SeesFlag final : public step::FilterStep {
   public:
    void display(std::string& out) const override { out += "flag()"; }
    Result<bool> test(TraversalContext& ctx, const Traverser&) const override {
      // Passes the traverser only while the flag is clear, so a true answer from the child below
      // proves what the step saw during the run.
      return !ctx.in_repeat_body;
    }
    std::unique_ptr<step::FilterStep> clone() const override {
      return std::make_unique<SeesFlag>();
    }
  };
  step::Pipeline flag;
  add<step::FilterStep>(flag, step::StepId::kFilter, std::make_unique<SeesFlag>());
  any = child_has_result(ctx_, child_of(flag), num(1));
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(*any);
  EXPECT_TRUE(ctx_.in_repeat_body);
}

// ---- paths, start modes, streaming ------------------------------------------

// Adds one to an integer.
class AddOne final : public step::MapStep {
 public:
  void display(std::string& out) const override { out += "add_one()"; }
  Result<Traverser> map_one(TraversalContext&, Traverser t) const override {
    // Replaces the value but leaves t.path alone. The new value gets into the path through the
    // executor's recording, which is what the test below checks.
    t.value = TraverserValue::computed(Value::integer(*t.value.computed_value()->as_int() + 1));
    return t;
  }
  std::unique_ptr<step::MapStep> clone() const override { return std::make_unique<AddOne>(); }
};

TEST_F(ExecutorTest, PathsFollowTheRequirements) {
  // The values along the way are 1, 2 and 3. The filter in the middle changes nothing, so it must
  // not add an entry of its own.
  step::Pipeline p;
  add_inject(p, {1});
  add<step::MapStep>(p, step::StepId::kMap, std::make_unique<AddOne>());
  add<step::FilterStep>(p, step::StepId::kFilter, std::make_unique<KeepAll>());
  add<step::MapStep>(p, step::StepId::kMap, std::make_unique<AddOne>());
  // Paths are stored in the context's arena and the traverser holds just a reference to them, so
  // the arena is needed to read the values back.
  auto path_values = [&](const Traverser& t) {
    std::vector<std::int64_t> out;
    for (const auto& s : value::collect_traverser_path(ctx_.path_arena, t.path)) {
      out.push_back(*s.value.computed_value()->as_int());
    }
    return out;
  };
  Result<TraverserBatch> r = run_traversal(ctx_, p);  // no verdicts: all full
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(path_values((*r)[0]), (std::vector<std::int64_t>{1, 2, 3}));

  // The verdict none at the second entry drops what was recorded so far. Recording that starts
  // again at the last entry cannot bring it back, so the path is {3} and not {1, 2, 3}.
  const std::vector<PathRequirement> cut = {PathRequirement::whole(), PathRequirement::none(),
                                            PathRequirement::none(), PathRequirement::whole()};
  r = run_traversal(ctx_, p, cut);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(path_values((*r)[0]), (std::vector<std::int64_t>{3}));

  // Entries are kept for label "a" at the second step, but the later verdicts are none, so the
  // traverser leaves with no path at all.
  const std::vector<PathRequirement> kept = {PathRequirement::whole(),
                                             PathRequirement::of_labels({"a"}),
                                             PathRequirement::none(), PathRequirement::none()};
  r = run_traversal(ctx_, p, kept);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].path, kNoPath);
}

TEST_F(ExecutorTest, StartStepModes) {
  // The step id and the start kind are chosen from the same flag, so that the entry and the step
  // inside it always agree.
  auto start = [](bool edges, step::StartState state) {
    step::Pipeline p;
    add<step::StartStep>(p, edges ? step::StepId::kE : step::StepId::kV,
                         std::make_unique<step::GraphStartStep>(
                             edges ? step::StartKind::kEdges : step::StartKind::kVertices,
                             std::move(state)));
    return p;
  };
  auto labels = [](std::vector<ShortString> l) {
    step::StartState s;
    s.labels = std::move(l);
    return s;
  };
  auto size_of = [&](const step::Pipeline& p) {
    Result<TraverserBatch> r = run_traversal(ctx_, p);
    EXPECT_TRUE(r.has_value());
    // A failed run is recorded as a failed expectation and answers 0, so the result is not read
    // when it holds an error.
    return r.has_value() ? r->size() : 0u;
  };
  // Labels form a set: naming "person" twice still gives each of the four persons once, not eight
  // traversers. This differs from repeated ids, which are kept. The edge case below behaves the
  // same, with two "knows" edges.
  EXPECT_EQ(size_of(start(false, labels({"person", "person"}))), 4u);
  EXPECT_EQ(size_of(start(false, labels({"software", "person"}))), 6u);
  EXPECT_EQ(size_of(start(true, labels({"knows", "knows"}))), 2u);
  step::StartState by_name;
  // The value to match comes first and the property name second.
  by_name.property_filters.push_back({Value::string(ShortString("marko")), "name"});
  EXPECT_EQ(size_of(start(false, std::move(by_name))), 1u);

  step::StartState counted = labels({"knows", "knows"});
  // The step itself answers the count as one traverser, and the repeated label must not double it:
  // 2, not 4.
  counted.count_only = true;
  Result<TraverserBatch> r = run_traversal(ctx_, start(true, std::move(counted)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(only_count(*r), 2);

  // The grouped answer is one traverser that holds an object. It is read into a vector of pairs,
  // not a map, so that the order of the groups is compared too.
  auto group = [&](step::StartState s) {
    s.group_count_by_label = true;
    Result<TraverserBatch> g = run_traversal(ctx_, start(false, std::move(s)));
    std::vector<std::pair<std::string, std::int64_t>> out;
    EXPECT_TRUE(g.has_value());
    if (!g.has_value()) return out;
    for (const auto& e : *(*g)[0].value.as_object()) {
      out.emplace_back(std::string(e.key.computed_value()->as_string()->view()),
                       *e.value.computed_value()->as_int());
    }
    return out;
  };
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(group({}), (Counts{{"person", 4}, {"software", 2}}));
  step::StartState ids;
  // The first id given belongs to a software vertex, so that group comes first, followed by the
  // persons "1" and "2". The groups keep the order in which they are met.
  ids.ids = std::vector<ShortString>{"3", "1", "2"};
  EXPECT_EQ(group(std::move(ids)), (Counts{{"software", 1}, {"person", 2}}));

  // Counting in a child run multiplies by the walkers that arrive.
  step::StartState all;
  all.count_only = true;
  // Makes the bulks below count as walkers instead of one per record.
  ctx_.bulk_above_one = true;
  r = execute_pipeline(ctx_, start(false, std::move(all)), {num(1, 2), num(2, 3)}, StepScope{0, 0, {}});
  ASSERT_TRUE(r.has_value());
  // Walkers 2 and 3 make 5, times six vertices is 30.
  EXPECT_EQ(only_count(*r), 30);
}

TEST_F(ExecutorTest, StreamingStopsAtTheFirstResult) {
  auto filtered = std::make_shared<int>(0);
  step::Pipeline p;
  add<step::FlatMapStep>(p, step::StepId::kUnfold, std::make_unique<Repeat>(3));
  add<step::FilterStep>(p, step::StepId::kFilter, std::make_unique<KeepAll>(filtered));
  const step::ChildTraversal child = child_of(p);
  Result<bool> any = child_has_result(ctx_, child, num(1));
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(*any);
  // The flat map has already produced three copies, but just the first one reaches the filter
  // before the runner stops.
  EXPECT_EQ(*filtered, 1);
  Result<TraverserBatch> all = child_all_results(ctx_, child, num(1));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
  // Asking for all results tests the three copies again, on top of the one call from before: 1 + 3
  // = 4.
  EXPECT_EQ(*filtered, 4);

  // A count() anywhere runs the child in the batch loop; its first result is
  // the count.
  add_count(p);
  Result<std::optional<Traverser>> first = child_first_result(ctx_, child_of(p), num(1));
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The value is 3, the number of copies. A runner that stopped after the first copy would have
  // counted 1.
  EXPECT_EQ(*(*first)->value.computed_value(), Value::integer(3));
}

TEST(PathRequirements, Algebra) {
  auto L = [](std::vector<ShortString> l) { return PathRequirement::of_labels(std::move(l)); };
  const PathRequirement ab = L({"b", "a"});
  PathRequirement u = union_path_requirements(ab, L({"b"}));
  // `ab` already contains "b", so the union adds nothing and must return the existing list.
  // Comparing the pointers proves that no new list was made, which comparing the contents could
  // not.
  EXPECT_EQ(u.labels.get(), ab.labels.get());  // the same shared list
  EXPECT_EQ(path_requirement_text(union_path_requirements(L({"b"}), L({"a"}))),
            "labels(a,b)");
  // Labels are ordered by their bytes, so an upper-case "B" comes before a lower-case "a".
  EXPECT_EQ(path_requirement_text(union_path_requirements(L({"a"}), L({"B"}))),
            "labels(B,a)");
  // Where one label is the beginning of the other, the shorter one comes first.
  EXPECT_EQ(path_requirement_text(L({"abc", "ab"})), "labels(ab,abc)");
  EXPECT_EQ(union_path_requirements(PathRequirement::none(), PathRequirement::none()),
            PathRequirement::none());
  // Whole absorbs any list of labels, as it keeps those entries already.
  EXPECT_EQ(union_path_requirements(L({"x"}), PathRequirement::whole()),
            PathRequirement::whole());
  EXPECT_EQ(union_path_requirements(PathRequirement::none(), L({"x"})), L({"x"}));
  // An empty list of labels is the same as none, so there is one form for "nothing is needed" and
  // comparisons hold. Taking away the last label, below, ends in that form too.
  EXPECT_EQ(L({}), PathRequirement::none());

  const std::vector<ShortString> a = {"a"};
  const std::vector<ShortString> c = {"c"};
  EXPECT_EQ(subtract_path_labels(L({"a"}), a), PathRequirement::none());
  u = subtract_path_labels(ab, c);
  // Label "c" is not in the list, so subtracting it gives back the same shared list.
  EXPECT_EQ(u.labels.get(), ab.labels.get());
  // A whole path cannot be narrowed by naming labels to leave out.
  EXPECT_EQ(subtract_path_labels(PathRequirement::whole(), a), PathRequirement::whole());
  EXPECT_EQ(subtract_path_labels(ab, {}), ab);
  EXPECT_EQ(path_requirement_text(subtract_path_labels(ab, a)), "labels(b)");

  EXPECT_FALSE(sorted_names_contains({}, "a"));
  // The names must be sorted, as the name of the function says.
  const std::vector<ShortString> ac = {"a", "c"};
  EXPECT_TRUE(sorted_names_contains(ac, "c"));
  EXPECT_FALSE(sorted_names_contains(ac, "b"));
  EXPECT_EQ(path_requirement_text(PathRequirement::none()), "none");

  // Labels read out of where-predicates.
  using value::Predicate;
  using value::PredicateOperand;
  auto s = [](const char* t) { return PredicateOperand::string(ShortString(t)); };
  // Expected results for one predicate. String operands of comparisons count as labels, also
  // beneath and, or and not. Integers do not, so an or() of eq("a") and lt(5) has one operand. The
  // strings inside within() are not taken as labels either, so that case gives none and 0.
  struct Case {
    Predicate p;
    const char* labels;
    std::uint64_t operands;
  };
  const Case cases[] = {
      {Predicate::and_(Predicate::eq(s("a")), Predicate::gt(s("b"))), "labels(a,b)", 2},
      {Predicate::not_(Predicate::eq(s("a"))), "labels(a)", 1},
      {Predicate::within({s("a"), s("b")}), "none", 0},
      {Predicate::eq(PredicateOperand::integer(1)), "none", 0},
      {Predicate::or_(Predicate::eq(s("a")), Predicate::lt(PredicateOperand::integer(5))),
       "labels(a)", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_requirement_text(mark_path_labels(c.p)), c.labels);
    EXPECT_EQ(count_label_operands(c.p), c.operands);
  }
  EXPECT_EQ(path_requirement_text(PathRequirement::whole()), "full");
}

TEST(StepNaming, ModulatorsBelongToTheirStep) {
  // The entries are add_e at 0, two property steps at 1 and 2, from() at 3 and by() at 4. All
  // three mutations have the same step class, so only their step ids can tell them apart.
  step::Pipeline p;
  add<step::MutationStep>(p, step::StepId::kAddE, std::make_unique<AddVertex>());
  add<step::MutationStep>(p, step::StepId::kProperty, std::make_unique<AddVertex>());
  add<step::MutationStep>(p, step::StepId::kProperty, std::make_unique<AddVertex>());
  p.push_back(PipelineEntry::make(step::StepId::kFrom, std::unique_ptr<step::ModulatorStep>(
                                               std::make_unique<step::FromToModulator>(
                                                   false, step::FromToPayload{{"a"}}, nullptr))));
  p.push_back(PipelineEntry::make(step::StepId::kBy, std::unique_ptr<step::ModulatorStep>(
                                             std::make_unique<step::ByModulator>(std::nullopt))));
  // from() looks back past the property steps to the step that makes the edge, while by() passes
  // over from() and stops at the second property step.
  EXPECT_EQ(step::modulated_step_index(p, 3), 0u);  // from() after add_e().property()
  EXPECT_EQ(step::modulated_step_index(p, 4), 2u);  // by() belongs to the nearest step
  step::Pipeline lead;
  lead.push_back(PipelineEntry::make(step::StepId::kBy, std::unique_ptr<step::ModulatorStep>(
                                                std::make_unique<step::ByModulator>(std::nullopt))));
  // With nothing before it, a modulator has no step to belong to, so there is no index and the
  // name falls back to its own.
  EXPECT_FALSE(step::modulated_step_index(lead, 0).has_value());
  EXPECT_EQ(step::modulated_step_name(lead, 0), "by()");
}

// ---- bulk expansion and slicing --------------------------------------------

TEST(BulkExpansion, ExpandsUnderItsLimits) {
  ExpansionLimits limits;
  // Copies stay next to each other and in the order of the batch: values 1, 1, 2. This is why
  // index 1 below still holds a 1.
  Result<TraverserBatch> r = expand_bulk({num(1, 2), num(2, 1)}, limits, nullptr, "to_list");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(*(*r)[1].value.computed_value(), Value::integer(1));
  EXPECT_EQ(*(*r)[2].value.computed_value(), Value::integer(2));
  for (const Traverser& t : *r) EXPECT_EQ(t.bulk, 1u);

  // The limit applies to the total and includes its own value: 2 + 1 = 3 passes, while 3 + 1 = 4
  // fails.
  limits.bulk_max_expansion = 3;
  r = expand_bulk({num(1, 2), num(2, 1)}, limits, nullptr, "to_list");
  EXPECT_TRUE(r.has_value());
  r = expand_bulk({num(1, 3), num(2, 1)}, limits, nullptr, "to_list");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->kind(), TraverserErrorKind::kBulkExpansionLimit);
  EXPECT_NE(r.error()->message().find("to_list"), std::string::npos) << r.error()->message();

  // A bulk-0 traverser stands for nothing.
  limits = {};
  r = expand_bulk({num(1, 0), num(2, 2)}, limits, nullptr, "to_list");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 2u);
}

TEST(BulkExpansion, SlicesWindowsOfWalkers) {
  // `low` is the number of walkers to skip and `count` the number to keep after them. `want` lists
  // the bulks of the records that remain.
  struct Case {
    std::vector<std::uint64_t> bulks;
    std::uint64_t low;
    std::uint64_t count;
    std::vector<std::uint64_t> want;
  };
  const std::uint64_t kMax = ~std::uint64_t{0};
  // Bulks 3, 2, 4 hold walkers 0-2, 3-4 and 5-8. Skipping 2 and keeping 4 leaves walkers 2 to 5,
  // so bulks 1, 2 and 1. A record with no walker in the window, including one of bulk 0, is left
  // out and not returned with bulk 0. In the last case low + count would wrap round to 4, so the
  // end of the window must not be found by plain addition.
  const Case cases[] = {
      {{3, 2, 4}, 2, 4, {1, 2, 1}},
      {{3, 2, 4}, 9, 4, {}},
      {{3, 2, 4}, 0, 0, {}},
      {{3, 2, 4}, 0, 9, {3, 2, 4}},
      {{3, 0, 4}, 2, 2, {1, 1}},
      {{3, 2, 4}, 5, kMax, {4}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because slicing takes the batch over.
    TraverserBatch b;
    for (std::uint64_t bulk : c.bulks) b.push_back(num(1, bulk));
    std::vector<std::uint64_t> got;
    for (const Traverser& t : slice_bulk_range(std::move(b), c.low, c.count)) got.push_back(t.bulk);
    EXPECT_EQ(got, c.want) << c.low << "+" << c.count;
  }
}

TEST(BulkExpansion, RepeatsValuesAndChecksCopies) {
  std::vector<Value> out;
  ASSERT_TRUE(unbulk_value(out, Value::integer(1), 3, nullptr).has_value());
  EXPECT_EQ(out.size(), 3u);
  // Values are appended to what is there, so the vector is emptied before the case of zero copies.
  out.clear();
  ASSERT_TRUE(unbulk_value(out, Value::integer(1), 0, nullptr).has_value());
  EXPECT_TRUE(out.empty());

  ExpansionLimits limits;
  limits.bulk_max_expansion = 5;
  const TraverserValue v = TraverserValue::computed(Value::integer(1));
  // An empty answer means that the copies are allowed. Five copies are exactly the limit and pass;
  // the sixth is refused.
  EXPECT_FALSE(check_value_expansion(limits, v, 5, "group").has_value());
  std::optional<Error> e = check_value_expansion(limits, v, 6, "group");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->kind(), TraverserErrorKind::kBulkExpansionLimit);
  // Raising the expansion limit to the largest number takes it out of play, so the refusal that
  // follows comes from another limit and has another error type.
  limits.bulk_max_expansion = ~std::uint64_t{0};
  e = check_value_expansion(limits, v, ~std::uint64_t{0}, "group");
  ASSERT_TRUE(e.has_value());
  const auto* rl = (*e)->get_if<TraverserError::ResourceLimitExceeded>();
  ASSERT_NE(rl, nullptr);
  // The reported figure stays at the largest 64-bit number and does not wrap round to a small one
  // that would seem to fit.
  EXPECT_EQ(rl->observed, ~std::uint64_t{0});
}

// ---- profiling, the mutation trace, filter modulator checks ----------------

// A filter that runs its child for every traverser it tests.
class RunChildFilter final : public step::FilterStep {
 public:
  explicit RunChildFilter(step::ChildTraversal c) : c_(std::move(c)) {}
  void display(std::string& out) const override { out += "where(__...)"; }
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override {
    return child_has_result(ctx, c_, t);
  }
  // Listed so that walks over the pipeline can find the child.
  std::vector<const step::ChildTraversal*> child_traversals() const override { return {&c_}; }
  std::unique_ptr<step::FilterStep> clone() const override {
    return std::make_unique<RunChildFilter>(c_);
  }
  step::ChildTraversal c_;
};

// Allocates and frees the same 100 bytes per call, as the counting
// allocator would report them.
class Churn final : public step::MapStep {
 public:
  void display(std::string& out) const override { out += "churn()"; }
  Result<Traverser> map_one(TraversalContext&, Traverser t) const override {
    // Only the counters of the current thread are told about the bytes; no memory is taken. The
    // figures in a profile are therefore exact whatever allocator the test is linked with.
    base::thread_allocation_note_alloc(100);
    base::thread_allocation_note_free(100);
    return t;
  }
  std::unique_ptr<step::MapStep> clone() const override { return std::make_unique<Churn>(); }
};

// A filter that recorded a modulator problem when it was built.
class BadScope final : public step::FilterStep {
 public:
  void display(std::string& out) const override { out += "where(\"zz\")"; }
  // Accepts everything, so a failure of this step can come only from check_modulators().
  Result<bool> test(TraversalContext&, const Traverser&) const override { return true; }
  std::optional<Error> check_modulators() const override {
    return error::make_error(
        TraverserError(TraverserError::QueryExecution{"<q>", "where() scope names no label"}));
  }
  std::unique_ptr<step::FilterStep> clone() const override {
    return std::make_unique<BadScope>();
  }
};

TEST_F(ExecutorTest, ProfileRecordsEveryStepOnce) {
  step::Pipeline p;
  add_v_start(p);
  add<step::FilterStep>(p, step::StepId::kFilter, std::make_unique<KeepAll>());
  add<step::FlatMapStep>(p, step::StepId::kUnfold, std::make_unique<Repeat>(2));
  ctx_.profile.enabled = true;
  ASSERT_TRUE(run_traversal(ctx_, p).has_value());
  const auto& roots = ctx_.profile.roots();
  ASSERT_EQ(roots.size(), 3u);
  const struct {
    const char* name;
    std::uint64_t in, out;
  } want[] = {{"v()", 0, 6}, {"keep()", 6, 6}, {"times(2)", 6, 12}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(roots[i].position, i);
    EXPECT_FALSE(roots[i].child_index.has_value());
    EXPECT_EQ(roots[i].name, want[i].name);
    EXPECT_EQ(roots[i].calls, 1u);
    EXPECT_EQ(roots[i].traversers_in, want[i].in);
    EXPECT_EQ(roots[i].traversers_out, want[i].out);
    // All traversers have bulk 1 here, so the number of walkers equals the number of records.
    EXPECT_EQ(roots[i].bulk_out, want[i].out);
    // No verdicts were passed to the run, so each path is recorded in full. Memory is absent
    // because only `enabled` was set.
    EXPECT_EQ(roots[i].requirement, "full");
    EXPECT_FALSE(roots[i].memory.has_value());
    // With a single call, the shortest and the longest time are the same measurement.
    EXPECT_EQ(roots[i].shortest_time, roots[i].longest_time);
  }
  // Nothing stays open: each record begun during the run was also ended.
  EXPECT_EQ(ctx_.profile.open_depth(), 0u);
}

TEST_F(ExecutorTest, ProfileOfAFusedCount) {
  step::Pipeline p;
  add_v_start(p);
  add_count(p);
  ctx_.profile.enabled = true;
  ASSERT_TRUE(run_traversal(ctx_, p).has_value());
  const auto& roots = ctx_.profile.roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].traversers_out, 6u);  // v() reports what it counted
  // Although the vertices need not be built as traversers for the count, both steps report the
  // same six, so the profile reads as if they had been handed over.
  EXPECT_EQ(roots[1].traversers_in, 6u);
  EXPECT_EQ(roots[1].traversers_out, 1u);
}

TEST_F(ExecutorTest, ProfileOfAChildRunOncePerTraverser) {
  step::Pipeline body;
  add<step::FilterStep>(body, step::StepId::kFilter, std::make_unique<KeepAll>());
  add<step::FlatMapStep>(body, step::StepId::kUnfold, std::make_unique<Repeat>(1));
  step::ChildTraversal child = child_of(body);
  // Child records carry this index, while top-level records have none.
  child.child_index = 0;
  step::Pipeline p;
  std::vector<std::int64_t> ints(1000);
  for (std::size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<std::int64_t>(i);
  add_inject(p, ints);
  add<step::FilterStep>(p, step::StepId::kWhereT, std::make_unique<RunChildFilter>(child));
  ctx_.profile.enabled = true;
  ASSERT_TRUE(run_traversal(ctx_, p).has_value());
  const auto& roots = ctx_.profile.roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1].calls, 1u);
  // One record for each step of the child, not one for each run: the thousand runs are added up in
  // the same two records, which is why `calls` reaches 1000 there and stays 1 for the filter that
  // holds the child.
  ASSERT_EQ(roots[1].children.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const StepRecord& r = roots[1].children[i];
    EXPECT_EQ(r.child_index, 0u);
    EXPECT_EQ(r.position, i);
    EXPECT_EQ(r.calls, 1000u);
    EXPECT_EQ(r.traversers_in, 1000u);
    EXPECT_EQ(r.traversers_out, 1000u);
  }
  EXPECT_EQ(ctx_.profile.open_depth(), 0u);
}

TEST_F(ExecutorTest, ProfileBulkAndMemory) {
  step::Pipeline p;
  add<step::FilterStep>(p, step::StepId::kFilter, std::make_unique<KeepAll>());
  add<step::MapStep>(p, step::StepId::kMap, std::make_unique<Churn>());
  TraverserBatch in;
  // Two records that stand for 3 + 4 = 7 walkers, so that records and walkers give different
  // figures in the profile.
  in.push_back(num(1, 3));
  in.push_back(num(2, 4));
  ctx_.bulk_above_one = true;
  ctx_.profile.enabled = true;
  ctx_.profile.memory = true;
  ASSERT_TRUE(execute_pipeline(ctx_, p, std::move(in)).has_value());
  const auto& roots = ctx_.profile.roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].traversers_out, 2u);
  EXPECT_EQ(roots[0].bulk_out, 7u);
  ASSERT_TRUE(roots[1].memory.has_value());
  // map_one() runs once per record, not per walker: 2 times 100 bytes, where seven walkers would
  // have made 700. All of it is freed again, so nothing is retained.
  EXPECT_EQ(roots[1].memory->allocated, 200u);
  EXPECT_EQ(roots[1].memory->retained, 0);
  EXPECT_EQ(roots[1].memory->allocations, 2u);
}

TEST_F(ExecutorTest, MutationStepsAreTraced) {
  step::Pipeline p;
  add<step::MutationStep>(p, step::StepId::kAddV, std::make_unique<AddVertex>());
  {
    // The inner block ends this capture before the next one begins, so the two runs do not mix
    // their events.
    base::ScopedDiagnosticCapture capture;
    ASSERT_FALSE(run_traversal(ctx_, p).has_value());  // read access: the write fails
    // One event, since the step is announced before it runs and the closing message is written
    // only when it succeeds.
    ASSERT_EQ(capture.events().size(), 1u);
    // The trace uses the name of the step id, not the display text, and the empty brackets are the
    // empty batch that a top-level run starts with.
    EXPECT_EQ(capture.events()[0].message, ">>> step: add_v; source: []");
  }
  ctx_.attach_graph(graph_, GraphAccess::kWrite);
  base::ScopedDiagnosticCapture capture;
  ASSERT_TRUE(run_traversal(ctx_, p).has_value());
  ASSERT_EQ(capture.events().size(), 2u);
  const base::CapturedDiagnostic& after = capture.events()[1];
  EXPECT_EQ(after.level, base::DiagnosticLevel::Trace);
  EXPECT_EQ(after.target, "knotwarden::traversal::source");
  // Just the beginning is compared, which leaves the rest of the traverser's text free to change.
  EXPECT_TRUE(after.message.starts_with("<<< step: add_v; source: [Traverser { value: Vertex("))
      << after.message;
}

TEST_F(ExecutorTest, FilterModulatorProblemFailsWithNothingToTest) {
  step::Pipeline p;
  add<step::FilterStep>(p, step::StepId::kWhereT, std::make_unique<BadScope>());
  TraverserBatch none;
  TraverserBatch zero;
  zero.push_back(num(1, 0));
  // Neither batch has a walker to test: one is empty and the other holds a single traverser of
  // bulk 0. The recorded problem must still be reported, so check_modulators() has to be asked
  // before the batch is looked at.
  for (TraverserBatch* in : {&none, &zero}) {
    Result<TraverserBatch> r = execute_pipeline(ctx_, p, std::move(*in));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(step_failed(r.error()).step_name, "where(\"zz\")");
  }
}

}  // namespace
}  // namespace knotwarden::traversal
