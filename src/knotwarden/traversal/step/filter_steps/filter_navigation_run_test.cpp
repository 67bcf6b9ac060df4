// The filter and navigation steps run end to end by the executor over the
// modern sample graph: exact results and their order, the start step with
// and without folded filters, child-traversal filters, bulk through count()
// and the errors as a run reports them.
#include <gtest/gtest.h>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/count_step.hpp"
#include "knotwarden/traversal/step/filter_steps/child_filter_steps.hpp"
#include "knotwarden/traversal/step/filter_steps/has_label_step.hpp"
#include "knotwarden/traversal/step/filter_steps/has_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"
#include "knotwarden/traversal/step/flatmap_steps/values_step.hpp"
#include "knotwarden/traversal/step/internal/graph_fixture_for_testing.hpp"
#include "knotwarden/traversal/step/internal/step_args_for_testing.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/start_steps.hpp"
#include "knotwarden/value/path_arena.hpp"
#include "knotwarden/value/testing/value_builders.hpp"

namespace knotwarden::traversal::step {
namespace {

using value::test_values::S;

using testing::labels;

using testing::GraphFixture;
using value::Predicate;
using value::PredicateOperand;
using value::ShortString;
using Ids = std::vector<std::string>;

// as(label): labels each traverser's current position.
class AsLabel final : public AsStep {
 public:
  // The list holds exactly one label, which display() relies on when it reads index 0.
  explicit AsLabel(const char* label)
      : labels_(std::make_shared<const std::vector<ShortString>>(std::vector<ShortString>{label})) {}
  void display(std::string& out) const override {
    out += "as(";
    value::write_script_string(out, (*labels_)[0].view());
    out += ')';
  }
  Status apply_labels(TraversalContext& ctx, Traverser& t) const override {
    // The new entry points back to the old path and records the current value; the traverser's
    // value stays the same and only its path moves on.
    KW_ASSIGN_OR_RETURN(t.path, value::push_path_arena_entry(ctx.path_arena, t.path, t.value, labels_));
    return {};
  }
  LabelList path_labels() const override { return labels_; }
  std::unique_ptr<AsStep> clone() const override { return std::make_unique<AsLabel>(*this); }

 private:
  LabelList labels_;
};

// A pipeline written the way a script chains steps.
class P {
 public:
  // Without ids the start covers all vertices; with ids it gives just the named ones.
  P& v(std::optional<std::vector<ShortString>> ids = std::nullopt) {
    return add<StartStep>(step::StepId::kV, GraphStartStep::vertices(std::move(ids)));
  }
  P& e() { return add<StartStep>(step::StepId::kE, GraphStartStep::edges(std::nullopt)); }
  P& has(const char* key, value::Value v) {
    return add<FilterStep>(step::StepId::kHas, std::make_unique<HasStep>(key, std::move(v)));
  }
  P& has_p(const char* key, Predicate p) {
    return add<FilterStep>(step::StepId::kHasP, std::make_unique<HasPStep>(key, std::move(p)));
  }
  P& has_label(std::optional<std::vector<ShortString>> ls) {
    return add<FilterStep>(step::StepId::kHasLabel, std::make_unique<HasLabelStep>(std::move(ls)));
  }
  P& as(const char* label) { return add<AsStep>(step::StepId::kAs, std::make_unique<AsLabel>(label)); }
  P& nav(Adjacency a, std::optional<std::vector<ShortString>> ls = std::nullopt) {
    return add<FlatMapStep>(AdjacencyStep::step_id(a), std::make_unique<AdjacencyStep>(a, std::move(ls)));
  }
  P& values(std::vector<PropertyKeyArg> keys) {
    return add<FlatMapStep>(step::StepId::kValues, make_property_read_step(PropertyRead::kValues, std::move(keys)));
  }
  P& filter(P child) {
    return add<FilterStep>(step::StepId::kFilter, std::make_unique<FilterTraversalStep>(child.child()));
  }
  // The scope stays empty here and in where(), since no resolve_where_key() runs. Label scopes are
  // therefore tested further down on steps built by hand.
  P& not_(P child) {
    return add<FilterStep>(step::StepId::kNot, std::make_unique<ScopedChildStep>(ScopedChildStep::Kind::kNot,
                                                                     child.child()));
  }
  P& where(P child) {
    return add<FilterStep>(step::StepId::kWhereT, std::make_unique<ScopedChildStep>(ScopedChildStep::Kind::kWhere,
                                                                         child.child()));
  }
  P& and_(std::vector<P> children) { return children_step(ChildrenStep::Kind::kAnd, StepId::kAnd, std::move(children)); }
  P& or_(std::vector<P> children) { return children_step(ChildrenStep::Kind::kOr, StepId::kOr, std::move(children)); }
  P& count() { return add<CountStep>(step::StepId::kCount, std::make_unique<CountStep>()); }
  P& by(const char* key) {
    return add<ModulatorStep>(step::StepId::kBy, std::make_unique<ByModulator>(ByProjection::property(key)));
  }

  Pipeline& pipeline() { return pipeline_; }
  // Copies the pipeline, so the same P can be extended or used again without changing a child
  // already made from it.
  ChildTraversal child() {
    ChildTraversal c;
    c.steps = pipeline_;
    return c;
  }

 private:
  // Callers name the family themselves, since the entry is made from a pointer to the family's
  // base class and not to the concrete step.
  template <typename Family>
  P& add(StepId id, std::unique_ptr<Family> s) {
    add_step(pipeline_, PipelineEntry::make(id, std::move(s)), "__");
    return *this;
  }
  P& children_step(ChildrenStep::Kind kind, StepId id, std::vector<P> children) {
    std::vector<ChildTraversal> cs;
    for (P& c : children) cs.push_back(c.child());
    return add<FilterStep>(id, std::make_unique<ChildrenStep>(kind, std::move(cs)));
  }
  Pipeline pipeline_;
};

// Has no start step: a child pipeline begins at the traverser under test.
P nav_child() { return P(); }

class RunTest : public ::testing::Test {
 protected:
  // The pushdown rewrites the caller's pipeline in place, which lets a test look at its size
  // afterwards. A failed run becomes one text, so results and errors can be compared in the same
  // way.
  Ids run(P& p, bool pushdown = false) {
    if (pushdown) optimizer::source_filter_pushdown(p.pipeline());
    Result<TraverserBatch> r = run_traversal(f_.ctx, p.pipeline());
    if (!r) return {"error: " + error::root_cause(*r.error()).message()};
    return f_.texts(*r);
  }
  // A chain such as P().v() gives a P& and takes the overload above; its temporary lives until the
  // full expression ends.
  Ids run(P&& p, bool pushdown = false) { return run(p, pushdown); }

  // Each test gets a fixture of its own, so a changed limit or an added edge does not reach the
  // other tests.
  GraphFixture f_;
};


TEST_F(RunTest, HasWithAndWithoutTheStartFold) {
  P plain;
  plain.v().has("name", S("lop"));
  P folded;
  folded.v().has("name", S("lop"));
  EXPECT_EQ(run(plain), Ids{"3"});
  EXPECT_EQ(run(folded, /*pushdown=*/true), Ids{"3"});
  // Two steps went in and one is left: the filter now sits in the start step, and the result above
  // is unchanged.
  EXPECT_EQ(folded.pipeline().size(), 1u);
  // Two filters in a row give the same vertices with the pushdown on, in the same order as a plain
  // walk.
  EXPECT_EQ(run(P().v().has_label(labels({"software"})).has("lang", S("java")), true), (Ids{"3", "5"}));
  EXPECT_EQ(run(P().e().has("weight", value::Value::float64(0.4)), true), (Ids{"1", "3"}));
}

TEST_F(RunTest, ARefusedByFailsTheRunWhenItsStepIsReached) {
  // Building never fails; the run does, naming the step, before it runs.
  EXPECT_EQ(run(P().v().has("name", S("lop")).by("x")),
            Ids{"error: `has()` cannot use its by() #1: has() does not take by() modulators"});
  EXPECT_EQ(run(P().v(labels({"1"})).nav(Adjacency::kOut).by("x")),
            Ids{"error: `out()` cannot use its by() #1: out() does not take by() modulators"});
}

TEST_F(RunTest, HasPAndLabelMode) {
  // Vertex 1 has age 29 and falls just short. Vertices without an age are dropped and do not fail
  // the run.
  EXPECT_EQ(run(P().v().has_p("age", Predicate::gt(PredicateOperand::integer(30)))), (Ids{"4", "6"}));
  EXPECT_EQ(run(P().v().has_p("lang", Predicate::eq(PredicateOperand::string("java")))), (Ids{"3", "5"}));
  // Only as("java") differs from the check before. With that label on the path the operand means
  // the labelled vertex, and no lang value equals a vertex.
  EXPECT_EQ(run(P().v().as("java").has_p("lang", Predicate::eq(PredicateOperand::string("java")))), Ids{});
}

TEST_F(RunTest, ChildTraversalFilters) {
  EXPECT_EQ(run(P().v().filter(nav_child().nav(Adjacency::kOutE, labels({"created"})))), (Ids{"1", "4", "6"}));
  EXPECT_EQ(run(P().v().where(nav_child().nav(Adjacency::kOutE, labels({"created"})))), (Ids{"1", "4", "6"}));
  // Vertices 1, 4 and 6 have created edges, but of these only 1 has a knows edge as well.
  EXPECT_EQ(run(P().v().and_({nav_child().nav(Adjacency::kOutE, labels({"knows"})),
                             nav_child().nav(Adjacency::kOutE, labels({"created"}))})),
            Ids{"1"});
  // Vertex 1 satisfies both children and still appears once, because or() answers yes or no and
  // does not collect results.
  EXPECT_EQ(run(P().v().or_({nav_child().nav(Adjacency::kOutE, labels({"knows"})),
                            nav_child().nav(Adjacency::kOutE, labels({"created"}))})),
            (Ids{"1", "4", "6"}));
  // Exact complement of the vertices with outgoing edges: 1, 4 and 6 are gone.
  EXPECT_EQ(run(P().v().not_(nav_child().nav(Adjacency::kOutE))), (Ids{"2", "3", "5"}));
  // An empty child yields the traverser itself.
  EXPECT_EQ(run(P().v().not_(nav_child())), Ids{});
  EXPECT_EQ(run(P().v().filter(nav_child())).size(), 6u);
}

TEST_F(RunTest, AChildRunPerUnitOfBulkIsBoundedByTheExpansionLimit) {
  // The limit is inclusive: bulk 10 runs, and bulk 11 is the first to be refused.
  f_.ctx.options.bulk_max_expansion = 10;
  ChildTraversal child = nav_child().nav(Adjacency::kOutE).child();
  child.per_unit = true;
  // The step holds its own copy of the child, so changing per_unit below needs a new step to take
  // effect.
  const FilterTraversalStep filter(child);
  EXPECT_TRUE(*filter.test(f_.ctx, f_.at_v("1", 10)));
  const Result<bool> refused = filter.test(f_.ctx, f_.at_v("1", 11));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error()->message(),
            "Step 'filter' would have to materialize 11 values, more than the limit of 10 "
            "(bulk.max_expansion)");
  // A child that does not write side effects runs once, whatever the bulk.
  child.per_unit = false;
  EXPECT_TRUE(*FilterTraversalStep(child).test(f_.ctx, f_.at_v("1", 11)));
}

TEST_F(RunTest, ScopedChildrenAndDeferredScopeErrors) {
  // where(__.as("a")...): the child starts at the value labelled a.
  ChildTraversal knows = nav_child().nav(Adjacency::kOut, labels({"knows"})).child();
  // The scope is passed in directly, and the child holds only out("knows"), just as it would after
  // its as("a") had been taken out.
  const ScopedChildStep from_a(ScopedChildStep::Kind::kWhere, knows, WhereScope{ShortString("a"), {}});
  EXPECT_EQ(from_a.describe(), "where(__.as(\"a\").out(\"knows\"))");
  // Vertex 3 has no outgoing edges, so a yes can come only from a child that started at vertex 1,
  // the value labelled a.
  Traverser at_lop = f_.at_v("3");
  at_lop.path = *value::push_path_arena_entry(
      f_.ctx.path_arena, kNoPath, value::TraverserValue::vertex(f_.v("1")),
      std::make_shared<const std::vector<ShortString>>(std::vector<ShortString>{"a"}));
  EXPECT_TRUE(*from_a.test(f_.ctx, at_lop));
  // A start label that is not on the path: dropped by where(), kept by not().
  EXPECT_FALSE(*from_a.test(f_.ctx, f_.at_v("1")));
  EXPECT_TRUE(*ScopedChildStep(ScopedChildStep::Kind::kNot, knows, WhereScope{ShortString("a"), {}})
                   .test(f_.ctx, f_.at_v("1")));
  // ...as("b"): the child must reach the value labelled b.
  const ScopedChildStep to_b(ScopedChildStep::Kind::kWhere, knows, WhereScope{{}, ShortString("b")});
  // The traverser stands at vertex 1 while b marks vertex 4. out("knows") from 1 gives 4 and 2,
  // and the 4 matches.
  Traverser josh_labelled = f_.at_v("1");
  josh_labelled.path = *value::push_path_arena_entry(
      f_.ctx.path_arena, kNoPath, value::TraverserValue::vertex(f_.v("4")),
      std::make_shared<const std::vector<ShortString>>(std::vector<ShortString>{"b"}));
  EXPECT_TRUE(*to_b.test(f_.ctx, josh_labelled));
  // Only the end label is set, so b is the one label the step asks the path to keep.
  EXPECT_EQ(to_b.path_requirement(), PathRequirement::of_labels({"b"}));

  // The child would yield at vertex 1, so the failure below shows that the held refusal comes
  // before any child runs.
  const ChildrenStep refused(ChildrenStep::Kind::kAnd, {knows}, {},
                             "the start and the end step of a where()-traversal can have only one label");
  const Result<bool> r = refused.test(f_.ctx, f_.at_v("1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->message(),
            "Query execution error: the start and the end step of a where()-traversal can have only "
            "one label");
  // A child without steps prints as __.identity(), which fits its meaning of yielding the
  // traverser itself.
  EXPECT_EQ(ChildrenStep(ChildrenStep::Kind::kOr, {knows, nav_child().child()}).describe(),
            "or(__.out(\"knows\"), __.identity())");
  // With no children the loop is skipped and the answer is the opposite of the deciding one: true
  // for and(), false for or().
  EXPECT_TRUE(*ChildrenStep(ChildrenStep::Kind::kAnd, {}).test(f_.ctx, f_.at_v("1")));
  EXPECT_FALSE(*ChildrenStep(ChildrenStep::Kind::kOr, {}).test(f_.ctx, f_.at_v("1")));
}

TEST_F(RunTest, Navigation) {
  // The order is part of the check: neighbours are expected as 4, 3, 2 and not by rising id.
  EXPECT_EQ(run(P().v(labels({"1"})).nav(Adjacency::kOut)), (Ids{"4", "3", "2"}));
  // The label filter removes 3 and leaves the order of the others as it was.
  EXPECT_EQ(run(P().v(labels({"1"})).nav(Adjacency::kOut, labels({"knows"}))), (Ids{"4", "2"}));
  EXPECT_EQ(run(P().v(labels({"3"})).nav(Adjacency::kIn)), (Ids{"6", "4", "1"}));
  // Here the outgoing neighbours 5 and 3 come before the incoming 1, while bothE() below puts the
  // incoming edge first.
  EXPECT_EQ(run(P().v(labels({"4"})).nav(Adjacency::kBoth)), (Ids{"5", "3", "1"}));
  // The one incoming "knows" edge before the two outgoing "created" ones.
  EXPECT_EQ(run(P().v(labels({"4"})).nav(Adjacency::kBothE)), (Ids{"2", "4", "3"}));
  EXPECT_EQ(run(P().v(labels({"1"})).values({"age"})), Ids{"29"});
  // The names follow the order of out("knows"), 4 then 2. Strings are rendered with quotes, unlike
  // the number above.
  EXPECT_EQ(run(P().v().has("name", S("marko")).nav(Adjacency::kOut, labels({"knows"})).values({"name"})),
            (Ids{"\"josh\"", "\"vadas\""}));
}

TEST_F(RunTest, BulkThroughCount) {
  // out() at 3 edges with bulk 4: three traversers of bulk 4, counted 12.
  TraverserBatch four;
  // One traverser stands for four walkers at vertex 1, which has three outgoing edges at this
  // point.
  four.push_back(f_.at_v("1", 4));
  P out;
  out.nav(Adjacency::kOut);
  Result<TraverserBatch> walked = execute_pipeline(f_.ctx, out.pipeline(), four);
  ASSERT_TRUE(walked.has_value());
  ASSERT_EQ(walked->size(), 3u);
  for (const Traverser& t : *walked) EXPECT_EQ(t.bulk, 4u);
  // Appends to the pipeline that has already run, so the next call walks out() again from the same
  // input. The overflow check at the end uses this longer pipeline too.
  out.count();
  Result<TraverserBatch> counted = execute_pipeline(f_.ctx, out.pipeline(), four);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(*counted->front().value.computed_value()->as_int(), 12);

  // Three kept traversers of bulk 2 before count(): 6.
  TraverserBatch people;
  // Vertex 3 is software and is dropped with its bulk of 2, which leaves 3 times 2.
  for (const char* id : {"1", "2", "3", "4"}) people.push_back(f_.at_v(id, 2));
  P kept;
  kept.has_label(labels({"person"})).count();
  Result<TraverserBatch> six = execute_pipeline(f_.ctx, kept.pipeline(), people);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(*six->front().value.computed_value()->as_int(), 6);

  // 2^62 at four out-edges overflows while out() counts.
  f_.graph().add_edge_record("extra", ShortString("knows"), {}, *f_.graph().vertex_by_id("1"),
                             *f_.graph().vertex_by_id("6"));
  TraverserBatch huge;
  // Four times 2^62 is 2^64, which would wrap to 0 in an unsigned 64-bit sum, so the overflow must
  // be noticed during the adding. The error names out and not count().
  huge.push_back(f_.at_v("1", std::uint64_t{1} << 62));
  Result<TraverserBatch> over = execute_pipeline(f_.ctx, out.pipeline(), huge);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(error::root_cause(*over.error()).message(),
            "The number of traversers at step 'out' is too large to count (more than 2^63 - 1)");
}

}  // namespace
}  // namespace knotwarden::traversal::step
