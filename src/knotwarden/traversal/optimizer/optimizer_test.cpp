// The optimizer pass and its rules over compiled pipelines, path analysis
// over hand-built ones, and the driver end to end on the modern graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/optimizer/optimizer.hpp"
#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"
#include "knotwarden/traversal/optimizer/rules/add_property_fold.hpp"
#include "knotwarden/traversal/optimizer/rules/barrier_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/count_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/filter_reorder.hpp"
#include "knotwarden/traversal/optimizer/rules/group_count_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/has_id_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/lazy_barrier.hpp"
#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/where_unnest.hpp"
#include "knotwarden/traversal/optimizer/testing/entry_names.hpp"
#include "knotwarden/traversal/optimizer/testing/failure_levels.hpp"
#include "knotwarden/traversal/optimizer/testing/stand_in_steps.hpp"
#include "knotwarden/traversal/plan/path_plan.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/run/kept_plans.hpp"
#include "knotwarden/traversal/run/metrics.hpp"
#include "knotwarden/traversal/run/terminal.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/filter_steps/child_filter_steps.hpp"
#include "knotwarden/traversal/step/flatbarrier_steps/barrier_steps.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/forms/text_form.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::traversal {
namespace {

using namespace compiler::testing;  // NOLINT: the builder reads as a script
using optimizer::testing::entry_names;
using value::ShortString;
using value::Value;

// Compiles a script without running any optimizer rule, so a test sees the entries exactly as the
// compiler builds them, modulators included. A failed compile is recorded as a test failure and
// gives an empty pipeline; the caller carries on.
step::Pipeline compiled(const Traversal& t) {
  Result<step::Pipeline> p = compile(t);
  // The streamed message is evaluated in the failing branch alone, which is why error() may be
  // called here without checking p first.
  EXPECT_TRUE(p.has_value()) << p.error()->message();
  return p ? std::move(*p) : step::Pipeline{};
}

// ---- the rules, as rewrite tables -----------------------------------------

// A rule's input: a compiled traversal, or entries put together by hand
// where the plan holds a step the compiler does not build (the rules see
// entries, not scripts).
struct RulePlanInput {
  // Both constructors are implicit so that a table row can hold either a script or a finished
  // pipeline in the same column. The script is compiled while the table is being built, so a
  // compile failure shows up before the first row's trace is set.
  RulePlanInput(const Traversal& t) : steps(compiled(t)) {}  // NOLINT: rows read as scripts
  RulePlanInput(step::Pipeline p) : steps(std::move(p)) {}  // NOLINT
  step::Pipeline steps;
};

// One row: the rule to run, what it gets, and what must come out. The output compares display
// texts, and the flag is held separately, because the return value is a promise of its own: a rule
// that rewrites and reports no change, or the reverse, fails the row.
struct RewriteCase {
  const char* name;
  optimizer::RuleApply rule;
  RulePlanInput input;
  std::vector<std::string> output;
  bool changed;
};

// One optimizer pass with a single rule, children first.
bool pass_with_only(step::Pipeline& p, std::string_view rule) {
  // Runs the whole pass with every other rule disabled. Rows use it where the rewrite has to
  // happen inside a child traversal, which the pass visits before the parent. The answer comes
  // from the names of the rules that fired, so a change in a child counts as a change.
  RuleNameSet others;
  for (std::string_view n : kOptimizerRuleNames) {
    if (n != rule) others.insert(n);
  }
  optimizer::Optimizer opt = optimizer::Optimizer::select(others, {});
  opt.apply(p);
  return !opt.applied_rule_names().empty();
}
// With where(where(has)) the inner pipeline is treated first and becomes where(has); the parent
// then finds a child made of a simple filter and dissolves that as well. One pass is enough
// because of that order.
bool where_unnest_pass(step::Pipeline& p) { return pass_with_only(p, optimizer::kWhereUnnest); }
// The local() row needs the pass: the two hops to separate are in the child, while the parent is
// just v() and local().
bool lazy_barrier_pass(step::Pipeline& p) { return pass_with_only(p, optimizer::kLazyBarrier); }

// `t` compiled, with `entries` put in at `at`, in their order.
step::Pipeline with_entries_at(const Traversal& t, std::size_t at,
                               std::initializer_list<step::PipelineEntry> entries) {
  // The position counts entries, not script calls. v().group_count().by(label) is three entries,
  // because by() has its own, so an entry put in at 3 lands at the end. The position may be at
  // most the size.
  step::Pipeline p = compiled(t);
  // Elements of an initializer_list are const, so the entries are copied, not moved, and a row may
  // name the same prepared entry as other rows.
  p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), entries.begin(), entries.end());
  return p;
}
// The steps of `t` after its start step (a child pipeline's steps).
step::Pipeline steps_after_start(const Traversal& t) {
  step::Pipeline p = compiled(t);
  // A child pipeline does not begin with v(), so the start written for the compiler's sake is
  // dropped: v().out().out().count() leaves out(), out() and count(). There has to be a first
  // entry to erase.
  p.erase(p.begin());
  return p;
}
// `t` compiled, as `first` (an earlier rule) leaves it.
step::Pipeline rewritten_by(optimizer::RuleApply first, const Traversal& t) {
  // Gives a rule a start that already carries folded work. After count_pushdown,
  // v().count().group_count().by(label) begins with v().count(), and group_count_pushdown must see
  // that this start yields a number and no longer elements to group.
  step::Pipeline p = compiled(t);
  first(p);
  return p;
}
// where(child) with `child` as given, under an optional scope.
step::PipelineEntry where_stand_in(step::Pipeline child, step::WhereScope scope = {}) {
  // Builds the where() entry directly, for children that hold steps put together by hand. The
  // child may be empty, and the scope may carry an end label: WhereScope with "b" second displays
  // as a trailing as("b"). Such a label is a condition of its own, so where_unnest must not drop
  // it with the where.
  step::ChildTraversal c;
  c.steps = std::move(child);
  return step::PipelineEntry::make<step::FilterStep>(
      step::StepId::kWhereT, std::make_unique<step::ScopedChildStep>(step::ScopedChildStep::Kind::kWhere,
                                                         std::move(c), std::move(scope)));
}

// Each row runs its rule once on its own copy of the input. Unchanged rows matter as much as the
// rewritten ones: they mark where a rewrite would alter the answer, such as a label filter after
// v().out(), which tests the vertices reached and cannot become a label of the edges walked.
TEST(OptimizerRules, Rewrites) {
  using optimizer::add_property_fold;
  using optimizer::barrier_pushdown;
  using optimizer::count_pushdown;
  using optimizer::filter_reorder;
  using optimizer::group_count_pushdown;
  using optimizer::has_id_pushdown;
  using optimizer::lazy_barrier;
  using optimizer::source_filter_pushdown;
  using optimizer::where_unnest;
  // Arguments for a has() that looks up a JSON path instead of a property name.
  // source_filter_pushdown must leave it as a step: the start's folded filters in this table are
  // ids, labels and named properties.
  compiler::KeyArgs json_key;
  // The parse result is dereferenced at once, so the literal has to be a valid path.
  json_key.keys.push_back(compiler::KeyOrPath::json_path(
      std::make_shared<const value::JsonPath>(*value::parse_json_path("$.a"))));
  // Grouping by label is what group_count_pushdown looks for. Its rows reach the same start in
  // three ways: group_count().by(label), group().by(label) with a count() child, and
  // group().by(label) with the count token below. Without the second by() a group() collects
  // elements and must stay.
  const compiler::ByArg label = by_token(compiler::ByArg::Form::kLabel);
  const compiler::ByArg by_count = by_token(compiler::ByArg::Form::kCount);
  // A plain value for rows in which the value does not matter. The add_property_fold rows show
  // property keys and no values, so they cannot tell which value wins when a key is written twice;
  // AKeyFoldedTwiceKeepsTheLaterValue runs that case.
  const Value one = Value::integer(1);
  using optimizer::testing::local_stand_in;
  using optimizer::testing::named_filter;
  using optimizer::testing::unfold_stand_in;
  // A label test by predicate has no list of labels to fold. In the barrier_pushdown row it stands
  // between out_e() and has_label("a"), and the walk must stop at it: folding the later label
  // would mean reaching past a filter the rule does not handle.
  const step::PipelineEntry has_label_p = named_filter(step::StepId::kHasLabelP, "has_label(P.eq(\"a\"))");
  // Used with has_not in both orders by filter_reorder, and neither order may report a change. If
  // one of the two were ranked cheaper, one of the rows would be rewritten.
  const step::PipelineEntry has_key = named_filter(step::StepId::kHasKey, "has_key(\"k\")");
  const step::PipelineEntry has_not = named_filter(step::StepId::kHasNot, "has_not(\"m\")");
  // A modulator is an entry of its own after the step it belongs to, which is why outputs such as
  // group_count().by("age") are followed by "by()". A lazy barrier therefore goes behind the
  // modulator, right before the next move, and never between a step and its by().
  const step::PipelineEntry by_entry = step::PipelineEntry::make<step::ModulatorStep>(
      step::StepId::kBy, std::make_unique<step::ByModulator>(std::nullopt));
  // The id rows tell two kinds of empty apart: v() has no id restriction, while v([]) admits
  // nothing, as when {"1", "2"} meets {"3"}. With ids on the start, the filter narrows that list
  // and its order and repetitions stay: "1", "1", "2" with filter "1" gives "1", "1". Without them
  // the filter's own list is taken over and repetitions go, since has_id("1", "1") lets an element
  // through once.
  const RewriteCase cases[] = {
      {"count after v", count_pushdown, v().count(), {"v().count()"}, true},
      {"count after e", count_pushdown, e().count(), {"e().count()"}, true},
      {"a second count stays", count_pushdown, v().count().count(), {"v().count()", "count()"}, true},
      {"ids stay in force", count_pushdown, v({"1", "2"}).count(), {"v(\"1\", \"2\").count()"}, true},
      {"a filter between", count_pushdown, v().has_label({"person"}).count(),
       {"v()", "has_label(\"person\")", "count()"}, false},
      {"inject is no start", count_pushdown, inject({Value::integer(1)}).count(),
       {"inject(1)", "count()"}, false},
      {"one step", count_pushdown, v(), {"v()"}, false},
      {"local count is no count", count_pushdown, v().count(Scope::kLocal),
       {"v()", "count(Scope.local)"}, false},
      {"label folds", source_filter_pushdown, v().has_label({"person"}).count(),
       {"v(labels: [\"person\"])", "count()"}, true},
      {"property folds", source_filter_pushdown, v().has("name", Value::string("marko")),
       {"v().has(\"name\", \"marko\")"}, true},
      {"a second label list narrows, so it stays", source_filter_pushdown,
       v().has_label({"person"}).has_label({"software"}),
       {"v(labels: [\"person\"])", "has_label(\"software\")"}, true},
      {"navigation stops the fold", source_filter_pushdown, v().out().has_label({"person"}),
       {"v()", "out()", "has_label(\"person\")"}, false},
      {"edge labels fold", barrier_pushdown, v().out_e().has_label({"knows"}),
       {"v()", "out_e(\"knows\")"}, true},
      {"edge labels narrow", barrier_pushdown, v().in_e({"knows", "likes"}).has_label({"likes", "x"}),
       {"v()", "in_e(\"likes\")"}, true},
      {"vertex steps keep their filter", barrier_pushdown, v().out().has_label({"person"}),
       {"v()", "out()", "has_label(\"person\")"}, false},
      {"an as between", barrier_pushdown, v().both_e().as({"a"}).has_label({"x"}),
       {"v()", "both_e()", "as(\"a\")", "has_label(\"x\")"}, false},
      // An edge step and other_v() after it walk to the far ends.
      {"out_e then other_v", barrier_pushdown, v().out_e().other_v(), {"v()", "out()"}, true},
      {"in_e with labels then other_v", barrier_pushdown, v().in_e({"a", "b"}).other_v().values({"k"}),
       {"v()", "in(\"a\", \"b\")", "values(\"k\")"}, true},
      {"a folded label filter", barrier_pushdown, v().out_e().has_label({"a"}).other_v(), {"v()", "out(\"a\")"},
       true},
      {"two pairs", barrier_pushdown, e().in_v().out_e().other_v().in_e().other_v().count(),
       {"e()", "in_v()", "out()", "in()", "count()"}, true},
      {"a path read later keeps the edge", barrier_pushdown, v().out_e().other_v().path(),
       {"v()", "out_e()", "other_v()", "path()"}, false},
      {"a path read in a child keeps the edge", barrier_pushdown,
       v().out_e().other_v().local(__().path()), {"v()", "out_e()", "other_v()", "local(__.path())"}, false},
      {"an edge filter between", barrier_pushdown, v().out_e().has("w", one).other_v(),
       {"v()", "out_e()", "has(\"w\", 1)", "other_v()"}, false},
      {"edges from edges", barrier_pushdown, e().out_e().other_v(), {"e()", "out_e()", "other_v()"}, false},
      {"both_e before a count", barrier_pushdown, v().both_e().other_v().has_label({"M"}).count(),
       {"v()", "both()", "has_label(\"M\")", "count()"}, true},
      {"both_e before a mean", barrier_pushdown, v().both_e().other_v().in().values({"k"}).mean(),
       {"v()", "both()", "in()", "values(\"k\")", "mean()"}, true},
      {"both_e keeps its order for a list", barrier_pushdown, v().both_e().other_v().values({"k"}),
       {"v()", "both_e()", "other_v()", "values(\"k\")"}, false},
      {"both_e keeps its order for a dedup", barrier_pushdown, v().both_e().other_v().dedup().count(),
       {"v()", "both_e()", "other_v()", "dedup()", "count()"}, false},
      {"simple filters leave the where", where_unnest,
       v().where(__().has_label({"person"}).has("age", Value::integer(1))).out(),
       {"v()", "has_label(\"person\")", "has(\"age\", 1)", "out()"}, true},
      {"navigation keeps the where", where_unnest, v().where(__().out()),
       {"v()", "where(__.out())"}, false},
      {"not is no where", where_unnest, v().not_(__().has_label({"person"})),
       {"v()", "not(__.has_label(\"person\"))"}, false},
      {"ids fold into v", has_id_pushdown, v().has_id({"1", "2"}), {"v(\"1\", \"2\")"}, true},
      {"ids fold into e", has_id_pushdown, e().has_id({"1", "2"}), {"e(\"1\", \"2\")"}, true},
      {"ids narrow the start's", has_id_pushdown, v({"1", "2", "3"}).has_id({"2", "3", "4"}),
       {"v(\"2\", \"3\")"}, true},
      {"no common id leaves none", has_id_pushdown, v({"1", "2"}).has_id({"3"}), {"v([])"}, true},
      {"repeated ids once", has_id_pushdown, v().has_id({"1", "1", "2"}), {"v(\"1\", \"2\")"},
       true},
      {"the start's repetitions stay", has_id_pushdown, v({"1", "1", "2"}).has_id({"1"}),
       {"v(\"1\", \"1\")"}, true},
      {"two filters keep the common ids", has_id_pushdown, v().has_id({"1"}).has_id({"2"}),
       {"v([])"}, true},
      {"reached past label filters", has_id_pushdown,
       v().has_label({"a"}).has_label({"b"}).has_id({"7"}).out(),
       {"v(\"7\")", "has_label(\"a\")", "has_label(\"b\")", "out()"}, true},
      {"a has stops the walk", has_id_pushdown, v().has("name", Value::string("x")).has_id({"1"}),
       {"v()", "has(\"name\", \"x\")", "has_id(\"1\")"}, false},
      {"navigation stops the walk", has_id_pushdown, v().out().has_id({"1"}),
       {"v()", "out()", "has_id(\"1\")"}, false},
      {"ids and labels fold", source_filter_pushdown, v().has_id({"1", "1"}).has_label({"a"}),
       {"v(ids: [\"1\"], labels: [\"a\"])"}, true},
      {"repeated labels once", source_filter_pushdown, v().has_label({"a", "b", "a"}),
       {"v(labels: [\"a\", \"b\"])"}, true},
      {"ids narrow the start's too", source_filter_pushdown, v({"1", "2"}).has_id({"2", "3"}),
       {"v(\"2\")"}, true},
      {"no common id leaves none here too", source_filter_pushdown, v({"1", "2"}).has_id({"3"}),
       {"v([])"}, true},
      {"edge labels fold into e", source_filter_pushdown, e().has_label({"knows"}),
       {"e(labels: [\"knows\"])"}, true},
      {"a property and labels fold, navigation stays", source_filter_pushdown,
       v().has("name", Value::string("x")).has_label({"a"}).out(),
       {"v(labels: [\"a\"]).has(\"name\", \"x\")", "out()"}, true},
      {"a JSON-path has stays", source_filter_pushdown, v().call(compiler::StepCallKind::kHasProperty, json_key),
       {"v()", "has(jpath(\"$.a\"))"}, false},
      {"v alone", source_filter_pushdown, v(), {"v()"}, false},
      {"inject is no start here either", source_filter_pushdown,
       inject({Value::integer(1)}).has_label({"a"}), {"inject(1)", "has_label(\"a\")"}, false},
      {"has_id sorts first", filter_reorder, v().has("name", Value::string("x")).has_id({"1"}).out(),
       {"v()", "has_id(\"1\")", "has(\"name\", \"x\")", "out()"}, true},
      {"edge labels fold across in_v", barrier_pushdown,
       v().out_e().has_label({"a"}).in_v().in_e().has_label({"b"}),
       {"v()", "out_e(\"a\")", "in_v()", "in_e(\"b\")"}, true},
      {"in_v yields vertices", lazy_barrier, v().out_e().in_v().out().count(),
       {"v()", "out_e()", "in_v()", "lazy_barrier()", "out()", "count()"}, true},
      {"two hops", lazy_barrier, v().out().out().count(),
       {"v()", "out()", "lazy_barrier()", "out()", "count()"}, true},
      {"three hops", lazy_barrier, v().out().out().out().count(),
       {"v()", "out()", "lazy_barrier()", "out()", "lazy_barrier()", "out()", "count()"}, true},
      {"vertices then edges", lazy_barrier, v().out().out_e().count(),
       {"v()", "out()", "lazy_barrier()", "out_e()", "count()"}, true},
      {"filters and reads before a dedup", lazy_barrier,
       v().out().out().has_label({"software"}).values({"name"}).dedup(),
       {"v()", "out()", "lazy_barrier()", "out()", "has_label(\"software\")", "lazy_barrier()", "values(\"name\")",
        "dedup()"},
       true},
      {"a group count by a key after moves", lazy_barrier, v().out().out().group_count().by("age"),
       {"v()", "out()", "lazy_barrier()", "out()", "lazy_barrier()", "group_count().by(\"age\")", "by()"}, true},
      {"a group count of the vertices reached", lazy_barrier, v().both().group_count(),
       {"v()", "both()", "lazy_barrier()", "group_count()"}, true},
      {"a group count of the start is left", lazy_barrier, v().group_count().by("age"),
       {"v()", "group_count().by(\"age\")", "by()"}, false},
      {"an as between", lazy_barrier, v().out().as({"a"}).out().count(),
       {"v()", "out()", "as(\"a\")", "out()", "count()"}, false},
      {"a filter between", lazy_barrier, v().out().has_label({"person"}).out().count(),
       {"v()", "out()", "has_label(\"person\")", "lazy_barrier()", "out()", "count()"}, true},
      {"filters between moves and before values", lazy_barrier,
       v().in().has("age", Value::integer(40)).out().has_label({"person"}).values({"age"}).sum(),
       {"v()", "in()", "has(\"age\", 40)", "lazy_barrier()", "out()", "has_label(\"person\")",
        "lazy_barrier()", "values(\"age\")", "sum()"},
       true},
      {"a filter after edges", lazy_barrier, v().out_e().has_label({"a"}).out_v().count(),
       {"v()", "out_e()", "has_label(\"a\")", "out_v()", "count()"}, false},
      // Merging gathers equal traversers at the first of them: where the
      // order of what follows shows, the plan stays as written.
      {"a list shows the order", lazy_barrier, v().out().out(), {"v()", "out()", "out()"}, false},
      {"a fold shows it", lazy_barrier, v().both().out().fold(), {"v()", "both()", "out()", "fold()"}, false},
      {"a limit before the count", lazy_barrier, v().out().out().limit(1).count(),
       {"v()", "out()", "out()", "limit(1)", "count()"}, false},
      {"values is no navigation", lazy_barrier, v().out().values({"name"}),
       {"v()", "out()", "values(\"name\")"}, false},
      // where_unnest
      {"one label filter leaves the where", where_unnest,
       v().where(__().has_label({"person"})).values({"name"}),
       {"v()", "has_label(\"person\")", "values(\"name\")"}, true},
      {"the child's order is kept", where_unnest,
       v().where(__().has("age", one).has_label({"person"})),
       {"v()", "has(\"age\", 1)", "has_label(\"person\")"}, true},
      {"an as in the child keeps the where", where_unnest,
       v().where(__().has_label({"a"}).as({"x"}).has_label({"b"})),
       {"v()", "where(__.has_label(\"a\").as(\"x\").has_label(\"b\"))"}, false},
      {"a not in the child keeps the where", where_unnest, v().where(__().not_(__().out())),
       {"v()", "where(__.not(__.out()))"}, false},
      {"a start label keeps the where", where_unnest,
       v().as({"a"}).where(__().as({"a"}).has_label({"person"})),
       {"v()", "as(\"a\")", "where(__.as(\"a\").has_label(\"person\"))"}, false},
      {"two wheres in one call", where_unnest,
       v().where(__().has_label({"a"})).out().where(__().has_label({"b"})),
       {"v()", "has_label(\"a\")", "out()", "has_label(\"b\")"}, true},
      {"a where in a where, one pass", where_unnest_pass,
       v().where(__().where(__().has("k", one))), {"v()", "has(\"k\", 1)"}, true},
      // add_property_fold
      {"constant properties fold into add_v", add_property_fold,
       add_v().property("name", Value::string("red")).property("age", Value::integer(29)),
       {"add_v(properties: [\"name\", \"age\"])"}, true},
      {"modulators of add_e stay", add_property_fold,
       v({"1"}).add_e("knows").from({"a"}).to({"b"}).property("weight", Value::float64(0.5)),
       {"v(\"1\")", "add_e(\"knows\", properties: [\"weight\"]).from(\"a\").to(\"b\")", "from()",
        "to()"},
       true},
      {"an as is passed over", add_property_fold, add_v().as({"x"}).property("k", one),
       {"add_v(properties: [\"k\"])", "as(\"x\")"}, true},
      {"a key written twice once", add_property_fold,
       add_v().property("a", one).property("a", Value::integer(2)),
       {"add_v(properties: [\"a\"])"}, true},
      {"a cardinality stops the fold", add_property_fold,
       add_v().property(Cardinality::kList, "k", one).property("m", Value::integer(2)),
       {"add_v()", "property(Cardinality.list, \"k\", 1)", "property(\"m\", 2)"}, false},
      {"a traversal value stops the fold", add_property_fold,
       add_v().property("a", one).property("b", __().constant(one)).property("c", Value::integer(3)),
       {"add_v(properties: [\"a\"])", "property(\"b\", __.constant(1))", "property(\"c\", 3)"},
       true},
      {"a JSON-path key is not folded", add_property_fold,
       add_v().property(std::make_shared<const value::JsonPath>(*value::parse_json_path("$.a")), one),
       {"add_v()", "property(jpath(\"$.a\"), 1)"}, false},
      {"a step between", add_property_fold, add_v().out().property("k", one),
       {"add_v()", "out()", "property(\"k\", 1)"}, false},
      {"merge_v takes none", add_property_fold,
       merge_v(std::vector<compiler::PropertyMapArgs::Entry>{}).property("k", one),
       {"merge_v(#{}) [lookup: scan]", "property(\"k\", 1)"}, false},
      {"each add step its own", add_property_fold,
       add_v().property("a", one).add_v().property("b", one),
       {"add_v(properties: [\"a\"])", "add_v(properties: [\"b\"])"}, true},
      {"an add step last", add_property_fold, v().add_v(), {"v()", "add_v()"}, false},
      // filter_reorder
      {"has_label before has", filter_reorder, v().has("name", Value::string("x")).has_label({"a"}),
       {"v()", "has_label(\"a\")", "has(\"name\", \"x\")"}, true},
      {"already in order", filter_reorder, v().has_label({"a"}).has("name", Value::string("x")),
       {"v()", "has_label(\"a\")", "has(\"name\", \"x\")"}, false},
      {"an as ends the run", filter_reorder,
       v().has("name", Value::string("x")).as({"a"}).has_label({"b"}),
       {"v()", "has(\"name\", \"x\")", "as(\"a\")", "has_label(\"b\")"}, false},
      {"a where, which can fail, keeps its place", filter_reorder,
       v().where(__().out()).has_id({"1"}), {"v()", "where(__.out())", "has_id(\"1\")"}, false},
      {"filters on either side of one that can fail sort apart", filter_reorder,
       v().has("a", one).has_id({"1"}).is(one).has("b", one).has_label({"x"}),
       {"v()", "has_id(\"1\")", "has(\"a\", 1)", "is(P.eq(1))", "has_label(\"x\")",
        "has(\"b\", 1)"},
       true},
      {"after a move", filter_reorder, v().out().has("a", one).has_label({"x"}),
       {"v()", "out()", "has_label(\"x\")", "has(\"a\", 1)"}, true},
      {"not on values", filter_reorder, v().values({"a"}).has("a", one).has_label({"x"}),
       {"v()", "values(\"a\")", "has(\"a\", 1)", "has_label(\"x\")"}, false},
      {"not on injected values", filter_reorder, inject({one}).has("a", one).has_label({"x"}),
       {"inject(1)", "has(\"a\", 1)", "has_label(\"x\")"}, false},
      {"drop splits the runs", filter_reorder,
       v().has("name", Value::string("x")).drop().has_id({"1"}),
       {"v()", "has(\"name\", \"x\")", "drop()", "has_id(\"1\")"}, false},
      {"a writing child does not move", filter_reorder,
       v().not_(__().add_v({"x"})).has_label({"a"}),
       {"v()", "not(__.add_v(\"x\"))", "has_label(\"a\")"}, false},
      {"each run by itself", filter_reorder,
       v().has("a", one).has_id({"1"}).out().has("b", one).has_label({"x"}),
       {"v()", "has_id(\"1\")", "has(\"a\", 1)", "out()", "has_label(\"x\")", "has(\"b\", 1)"},
       true},
      {"one step", filter_reorder, v(), {"v()"}, false},
      // has_id_pushdown
      {"inject is no start for ids", has_id_pushdown, inject({one}).has_id({"1"}),
       {"inject(1)", "has_id(\"1\")"}, false},
      // barrier_pushdown
      {"both_e takes labels", barrier_pushdown, v().both_e().has_label({"knows"}),
       {"v()", "both_e(\"knows\")"}, true},
      // An empty label list shows as none; EmptyEdgeLabelListsSelectNoEdge
      // runs them.
      {"no common label leaves none", barrier_pushdown, v().out_e({"a"}).has_label({"b"}),
       {"v()", "out_e()"}, true},
      {"two label filters", barrier_pushdown, v().out_e().has_label({"a"}).has_label({"b"}),
       {"v()", "out_e()"}, true},
      {"repeated labels stay", barrier_pushdown, v().out_e().has_label({"a", "a"}),
       {"v()", "out_e(\"a\", \"a\")"}, true},
      {"in keeps its filter", barrier_pushdown, v().in().has_label({"person"}),
       {"v()", "in()", "has_label(\"person\")"}, false},
      {"one step for edges", barrier_pushdown, e(), {"e()"}, false},
      // group_count_pushdown
      {"counts per label", group_count_pushdown, v().group_count().by(label),
       {"v().group_count().by(T.label)"}, true},
      {"edges per label", group_count_pushdown, e().group_count().by(label),
       {"e().group_count().by(T.label)"}, true},
      {"group by label, counted by a count()", group_count_pushdown,
       v().group().by(label).by(__().count()), {"v().group_count().by(T.label)"}, true},
      {"group by label, counted by By.Count", group_count_pushdown, v().group().by(label).by(by_count),
       {"v().group_count().by(T.label)"}, true},
      {"group by label alone", group_count_pushdown, v().group().by(label),
       {"v()", "group().by(T.label)", "by()"}, false},
      {"group by label, another value", group_count_pushdown,
       v().group().by(label).by(__().values({"name"})),
       {"v()", "group().by(T.label).by(__.values(\"name\"))", "by()", "by()"}, false},
      {"group_count without by", group_count_pushdown, v().group_count(),
       {"v()", "group_count()"}, false},
      {"group_count by a key", group_count_pushdown, v().group_count().by("name"),
       {"v()", "group_count().by(\"name\")", "by()"}, false},
      {"a step after stays", group_count_pushdown,
       v().group_count().by(label).count(Scope::kLocal),
       {"v().group_count().by(T.label)", "count(Scope.local)"}, true},
      {"navigation before", group_count_pushdown, v().out().group_count().by(label),
       {"v()", "out()", "group_count().by(T.label)", "by()"}, false},
      {"inject is no start for groups", group_count_pushdown, inject({one}).group_count().by(label),
       {"inject(1)", "group_count().by(T.label)", "by()"}, false},
      // count_pushdown
      {"a step after the count stays", count_pushdown, v().count().values({"name"}),
       {"v().count()", "values(\"name\")"}, true},
      // lazy_barrier
      {"edges then in_v", lazy_barrier, v().out_e().in_v(), {"v()", "out_e()", "in_v()"}, false},
      {"an explicit barrier", lazy_barrier, v().out().barrier().out(),
       {"v()", "out()", "barrier()", "out()"}, false},
      // Plans with steps the compiler does not build yet, or starts an
      // earlier rule already rewrote.
      // where_unnest
      {"is, has_key and has_not leave the where", where_unnest,
       with_entries_at(v().out(), 1,
                       {where_stand_in({named_filter(step::StepId::kIs, "is(1)"),
                                        named_filter(step::StepId::kHasKey, "has_key(\"k\")"),
                                        named_filter(step::StepId::kHasNot, "has_not(\"m\")")})}),
       {"v()", "is(1)", "has_key(\"k\")", "has_not(\"m\")", "out()"}, true},
      {"a has_label_p in the child keeps the where", where_unnest,
       with_entries_at(v(), 1, {where_stand_in({has_label_p})}),
       {"v()", "where(__.has_label(P.eq(\"a\")))"}, false},
      {"a modulator in the child keeps the where", where_unnest,
       with_entries_at(v(), 1, {where_stand_in({named_filter(step::StepId::kHasKey, "has_key(\"k\")"), by_entry})}),
       {"v()", "where(__.has_key(\"k\"))"}, false},  // a child shows no modulator entry
      {"an end label keeps the where", where_unnest,
       with_entries_at(v(), 1,
                       {where_stand_in(steps_after_start(v().has_label({"a"})),
                                       step::WhereScope{std::nullopt, ShortString("b")})}),
       {"v()", "where(__.has_label(\"a\").as(\"b\"))"}, false},
      {"an empty child leaves nothing", where_unnest,
       with_entries_at(v().out(), 1, {where_stand_in({})}), {"v()", "out()"}, true},
      // add_property_fold
      {"no add step", add_property_fold, v().property("k", one), {"v()", "property(\"k\", 1)"},
       false},
      // filter_reorder
      {"has_key before has_not keeps its place", filter_reorder,
       with_entries_at(v(), 1, {has_key, has_not}), {"v()", "has_key(\"k\")", "has_not(\"m\")"},
       false},
      {"has_not before has_key keeps its place", filter_reorder,
       with_entries_at(v(), 1, {has_not, has_key}), {"v()", "has_not(\"m\")", "has_key(\"k\")"},
       false},
      {"a side effect in the child does not move", filter_reorder,
       v().where(__().side_effect(__().out())).has_label({"a"}),
       {"v()", "where(__.side_effect(__.out()))", "has_label(\"a\")"}, false},
      {"a write deeper down does not move", filter_reorder,
       v().where(__().not_(__().add_v({"x"}))).has_label({"a"}),
       {"v()", "where(__.not(__.add_v(\"x\")))", "has_label(\"a\")"}, false},
      {"no two adjacent filters", filter_reorder, v().has("a", one).out().has_label({"x"}),
       {"v()", "has(\"a\", 1)", "out()", "has_label(\"x\")"}, false},
      // has_id_pushdown
      {"one label filter passed over", has_id_pushdown, v().has_label({"a"}).has_id({"7"}),
       {"v(\"7\")", "has_label(\"a\")"}, true},
      {"has_id_p stops the walk", has_id_pushdown,
       with_entries_at(v().has_id({"1"}), 1, {named_filter(step::StepId::kHasIdP, "has_id(P.eq(\"1\"))")}),
       {"v()", "has_id(P.eq(\"1\"))", "has_id(\"1\")"}, false},
      {"a has_id without ids stops the walk", has_id_pushdown,
       with_entries_at(v().has_id({"1"}), 1, {named_filter(step::StepId::kHasId, "has_id()")}),
       {"v()", "has_id()", "has_id(\"1\")"}, false},
      {"an empty plan", has_id_pushdown, step::Pipeline{}, {}, false},
      // barrier_pushdown
      {"in_e takes labels", barrier_pushdown, v().in_e().has_label({"knows"}),
       {"v()", "in_e(\"knows\")"}, true},
      {"both keeps its filter", barrier_pushdown, v().both().has_label({"person"}),
       {"v()", "both()", "has_label(\"person\")"}, false},
      {"has_label_p ends the fold", barrier_pushdown,
       with_entries_at(v().out_e().has_label({"a"}), 2, {has_label_p}),
       {"v()", "out_e()", "has_label(P.eq(\"a\"))", "has_label(\"a\")"}, false},
      // group_count_pushdown
      {"unfold after the grouping stays", group_count_pushdown,
       with_entries_at(v().group_count().by(label), 3, {unfold_stand_in()}),
       {"v().group_count().by(T.label)", "unfold()"}, true},
      {"a start that counts", group_count_pushdown,
       rewritten_by(count_pushdown, v().count().group_count().by(label)),
       {"v().count()", "group_count().by(T.label)", "by()"}, false},
      {"one step for groups", group_count_pushdown, v(), {"v()"}, false},
      // count_pushdown
      {"folded ids stay in force", count_pushdown, rewritten_by(has_id_pushdown, v().has_id({"1"}).count()),
       {"v(\"1\").count()"}, true},
      {"folded labels stay in force", count_pushdown,
       rewritten_by(source_filter_pushdown, v().has_label({"person"}).count()),
       {"v(labels: [\"person\"]).count()"}, true},
      {"a folded property filter keeps the count", count_pushdown,
       rewritten_by(source_filter_pushdown, v().has("name", Value::string("x")).count()),
       {"v().has(\"name\", \"x\")", "count()"}, false},
      {"a start that counts per label", count_pushdown,
       rewritten_by(group_count_pushdown, v().group_count().by(label).count()),
       {"v().group_count().by(T.label)", "count()"}, false},
      // lazy_barrier
      {"edges, in_v, both", lazy_barrier, v().out_e().in_v().both().count(),
       {"v()", "out_e()", "in_v()", "lazy_barrier()", "both()", "count()"}, true},
      {"a modulator between", lazy_barrier, with_entries_at(v().out().out().count(), 2, {by_entry}),
       {"v()", "out()", "by()", "lazy_barrier()", "out()", "count()"}, true},
      {"unfold is no navigation", lazy_barrier, with_entries_at(v().out(), 2, {unfold_stand_in()}),
       {"v()", "out()", "unfold()"}, false},
      {"inside a local child", lazy_barrier_pass,
       with_entries_at(v(), 1, {local_stand_in(steps_after_start(v().out().out().count()))}),
       {"v()", "local(__.out().lazy_barrier().out().count())"}, true},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule rewrites in place and the table is const, so it works on a copy.
    step::Pipeline p = c.input.steps;
    // Non-fatal checks: a failing row still shows its names below, and the remaining rows run.
    EXPECT_EQ(c.rule(p), c.changed);
    EXPECT_EQ(entry_names(p), c.output);
  }
}

// Label lists narrowed to nothing show as no list but select no edge.
TEST(OptimizerRules, EmptyEdgeLabelListsSelectNoEdge) {
  // The modern graph has six edges, two labelled knows and four created. If an emptied label list
  // were taken for "no restriction", the runs would return edges instead of nothing.
  const graph::TraversalGraph modern = graph::build_modern_graph();
  // Two ways to an empty list: labels written on the step and then narrowed by a filter that
  // shares none, and a list that the first filter supplied and the second emptied. An edge has one
  // label, so knows and created exclude each other.
  for (const Traversal& t : {v().out_e({"knows"}).has_label({"created"}),
                             v().out_e().has_label({"knows"}).has_label({"created"})}) {
    step::Pipeline p = compiled(t);
    ASSERT_TRUE(optimizer::barrier_pushdown(p));
    // The filters must be gone. With a has_label() still in place the run would be empty for that
    // reason, and the test would prove nothing about the step's own list.
    ASSERT_EQ(p.size(), 2u);
    TraversalContext ctx;
    ctx.attach_graph(modern);
    // Runs the rewritten pipeline directly, without another optimizer pass in between.
    Result<TraverserBatch> out = run_traversal(ctx, p);
    ASSERT_TRUE(out.has_value()) << out.error()->message();
    EXPECT_TRUE(out->empty());
  }
}

// A grouping barrier as the optimizer sees it: its group hint says whether
// its map counts per label.
class Grouping final : public step::BarrierStep {
 public:
  // In the table below hint 1 stands for a count per label and 0 for another grouping; the display
  // text is the same for both, so the rule has to go by the hint.
  explicit Grouping(std::uint8_t hint) : hint_(hint) {}
  void display(std::string& out) const override { out += "group_count()"; }
  // Hands its input through: these pipelines are rewritten and displayed, never run.
  Result<TraverserBatch> process(TraversalContext&, TraverserBatch in) const override { return in; }
  std::uint8_t group_hint() const override { return hint_; }
  std::unique_ptr<step::BarrierStep> clone() const override {
    // A copy has to answer with the same hint, or a cloned plan would be judged differently from
    // its model.
    return std::make_unique<Grouping>(hint_);
  }
  std::uint8_t hint_;
};

// Checks the rule against the hint alone, without a by() entry behind the grouping. The rule may
// keep labels that are already folded into the start, but a folded property filter stops it:
// counts held per label do not say how many of the elements have the property.
TEST(OptimizerRules, GroupCountPushdown) {
  const struct {
    const char* name;
    Traversal start;
    std::uint8_t hint;
    std::vector<std::string> output;
    bool changed;
  } cases[] = {
      {"per label", v(), 1, {"v().group_count().by(T.label)"}, true},
      {"edges per label", e(), 1, {"e().group_count().by(T.label)"}, true},
      {"labels stay on the start", v().has_label({"person"}), 1,
       {"v(labels: [\"person\"]).group_count().by(T.label)"}, true},
      {"a property filter prevents it", v().has("name", Value::string("x")), 1,
       {"v().has(\"name\", \"x\")", "group_count()"}, false},
      {"another grouping", v(), 0, {"v()", "group_count()"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    step::Pipeline p = compiled(c.start);
    // Runs before the grouping is appended, so that has_label("person") is part of the start by
    // the time the rule under test looks at it. Its return value is of no interest; for a bare v()
    // it changes nothing.
    optimizer::source_filter_pushdown(p);
    p.push_back(step::PipelineEntry::make<step::BarrierStep>(step::StepId::kGroupCount,
                                                             std::make_unique<Grouping>(c.hint)));
    EXPECT_EQ(optimizer::group_count_pushdown(p), c.changed);
    EXPECT_EQ(entry_names(p), c.output);
  }
}

TEST(OptimizerRules, LazyBarrierTwiceChangesNothing) {
  // Three hops take two barriers, one before the second out() and one before the third, so five
  // entries become seven. The second call has to recognise those barriers, otherwise plans that
  // are run again would grow with every run.
  step::Pipeline p = compiled(v().out().out().out().count());
  ASSERT_TRUE(optimizer::lazy_barrier(p));
  EXPECT_FALSE(optimizer::lazy_barrier(p));
  // Inside a child the pass puts it there too.
  step::Pipeline parent = compiled(v().where(__().out().out().count()));
  optimizer::Optimizer opt = optimizer::Optimizer::select({}, {});
  opt.apply(parent);
  // The parent is v() and where(), with no consecutive moves of its own, so the name can come from
  // the child alone.
  EXPECT_EQ(opt.applied_rule_names(), (std::vector<std::string>{"lazy_barrier"}));
}

// The barrier decides with its own copy of the navigation step after it,
// labels and all.
TEST(OptimizerRules, TheLazyBarrierHoldsACopyOfTheNextStep) {
  // The rewritten plan is v() 0, out() 1, the barrier 2, out("knows") 3 and count() 4; the casts
  // below rely on these indices. The label is there to show that the copy is complete and not
  // merely the same kind of step.
  step::Pipeline p = compiled(v().out().out({"knows"}).count());
  ASSERT_TRUE(optimizer::lazy_barrier(p));
  ASSERT_EQ(p.size(), 5u);
  // Either part may yield null, the wrong family or the wrong class within it, and the assertion
  // below covers both.
  const auto* held = dynamic_cast<const step::LazyBarrierStep*>(p[2].as<step::FlatBarrierStep>());
  ASSERT_NE(held, nullptr);
  std::string shown;
  held->held_step().display(shown);
  EXPECT_EQ(shown, "out(\"knows\")");
  // Equal text is not enough: the barrier must own its step, so that a change to entry 3 cannot
  // reach it and neither depends on the other's lifetime.
  EXPECT_NE(&held->held_step(), p[3].as<step::FlatMapStep>());
}

// A start that already counts yields one number, and the count() behind it counts that one number.
// On the modern graph v().count().count() is 1; folding twice would drop the second count and
// answer 6.
TEST(OptimizerRules, CountAfterAFoldedCountIsNotFoldedAgain) {
  step::Pipeline p = compiled(v().count().count());
  ASSERT_TRUE(optimizer::count_pushdown(p));
  EXPECT_FALSE(optimizer::count_pushdown(p));
  EXPECT_EQ(entry_names(p), (std::vector<std::string>{"v().count()", "count()"}));
}

// ---- selection and the pass ---------------------------------------------

TEST(OptimizerPass, SelectionFollowsTheOptions) {
  // Lists the selected rules in the order in which the optimizer holds them. The comparisons below
  // are between vectors, so they pin the order as well as the selection.
  auto selected = [](RuleNameSet disabled, RuleNameSet enabled) {
    const optimizer::Optimizer opt = optimizer::Optimizer::select(disabled, enabled);
    std::vector<std::string_view> out;
    for (const optimizer::RuleRow* r : opt.rules()) out.push_back(r->name);
    return out;
  };
  std::vector<std::string_view> all(std::begin(kOptimizerRuleNames), std::end(kOptimizerRuleNames));
  // With no options all rules are selected, in the order of the name table.
  EXPECT_EQ(selected({}, {}), all);
  // Enabling a rule that is on by default must not list it twice.
  EXPECT_EQ(selected({}, {"lazy_barrier"}), all);
  RuleNameSet every;
  for (std::string_view n : all) every.insert(n);
  // Ties the name table to the set's own idea of every rule, so that a rule added to one of them
  // and not the other is noticed.
  EXPECT_EQ(every, RuleNameSet::every());
  EXPECT_TRUE(selected(every, {}).empty());
  std::vector<std::string_view> without = all;
  std::erase(without, "filter_reorder");
  // Disabling one rule closes the gap and leaves the order of the others alone.
  EXPECT_EQ(selected({"filter_reorder"}, {}), without);
}

// A rule that breaks a plan operation's precondition: beyond the end of
// every plan, or only of plans that do not begin with a start step (the
// children here).
bool removes_beyond_the_end(optimizer::OptimizerPlan& plan) {
  // The size is one past the last index, the smallest index that breaks the precondition for any
  // plan, even an empty one.
  plan.remove_step_into(plan.size(), 0);
  // Claims a change although the plan refused it, so the test cannot pass on the return value: the
  // fault has to come from the plan.
  return true;
}
bool removes_beyond_the_end_of_a_child(optimizer::OptimizerPlan& plan) {
  // The size test comes first because an empty child has no entry 0 to look at. The main pipelines
  // here begin with v() and return without touching the plan.
  if (plan.size() > 0 && plan[0].family() == step::StepFamily::kStart) return false;
  return removes_beyond_the_end(plan);
}

// The pass keeps the first broken precondition as its fault (the driver
// then fails the run with an internal error), and the plan keeps its steps.
TEST(OptimizerPass, ARuleThatBreaksThePlanLeavesAFault) {
  // The optimizer is given pointers to these rows, not copies; static storage keeps them valid for
  // as long as it may use them.
  static constexpr optimizer::RuleRow kEverywhere{"breaks_every_plan", true,
                                                  removes_beyond_the_end};
  static constexpr optimizer::RuleRow kInAChild{"breaks_a_child_plan", true,
                                                removes_beyond_the_end_of_a_child};
  for (const optimizer::RuleRow* rule : {&kEverywhere, &kInAChild}) {
    SCOPED_TRACE(rule->name);
    step::Pipeline p = compiled(v().where(__().out()).out());
    optimizer::Optimizer opt({rule});
    opt.apply(p);
    // For the first rule both the child's plan and the parent's break; for the second, just the
    // child's. In either case the fault has to travel from that one plan to the optimizer.
    ASSERT_TRUE(opt.fault().has_value());
    EXPECT_EQ(*opt.fault(), "remove_step_into: index beyond the plan");
    EXPECT_EQ(entry_names(p), (std::vector<std::string>{"v()", "where(__.out())", "out()"}));
  }
  // The counter-check: v().out() has no child, so the second rule breaks nothing. This shows that
  // its fault above came from the where() child.
  step::Pipeline p = compiled(v().out());
  optimizer::Optimizer opt({&kInAChild});
  opt.apply(p);
  EXPECT_FALSE(opt.fault().has_value());
}

TEST(OptimizerPass, ChildrenFirstAndEachNameOnce) {
  // The child's count is folded before the parent's label filter; the same
  // rule firing in two children is listed once.
  step::Pipeline p = compiled(v().has_label({"person"})
                                  .where(__().v().count())
                                  .where(__().e().count()));
  optimizer::Optimizer opt = optimizer::Optimizer::select({}, {});
  opt.apply(p);
  // In a single pipeline the label filter is folded before the count, and the names come in that
  // order, as in the "people" row of CountsWithAndWithoutTheOptimizer. Here count_pushdown comes
  // first because it fires in the children, which are done before the parent. It fires in two of
  // them and is still listed once.
  EXPECT_EQ(opt.applied_rule_names(),
            (std::vector<std::string>{"count_pushdown", "source_filter_pushdown"}));
  // A second pass skips the children already optimized.
  optimizer::Optimizer again = optimizer::Optimizer::select({}, {});
  // The pipeline is the one already rewritten. An empty list also shows that no rule finds new
  // work in its own output.
  again.apply(p);
  EXPECT_TRUE(again.applied_rule_names().empty());
}

// ---- path analysis ----------------------------------------------------------

// Stand-ins for select("a") and path(): what the analysis asks of them.
class SelectLabel final : public step::MapStep {
 public:
  // Answers the analysis on two points: which label it selects, so that an undeclared one can be
  // refused, and which part of the path must have been recorded for it. Mapping passes the
  // traverser through, since no run takes place in these tests.
  explicit SelectLabel(std::string label) : label_(std::move(label)) {}
  void display(std::string& out) const override { out += "select(\"" + label_ + "\")"; }
  Result<Traverser> map_one(TraversalContext&, Traverser t) const override { return t; }
  std::optional<std::vector<ShortString>> selected_labels() const override {
    return std::vector<ShortString>{ShortString(label_)};
  }
  PathRequirement path_requirement() const override {
    return PathRequirement::of_labels({ShortString(label_)});
  }
  std::unique_ptr<step::MapStep> clone() const override {
    return std::make_unique<SelectLabel>(label_);
  }
  std::string label_;
};

class WholePath final : public step::MapStep {
 public:
  void display(std::string& out) const override { out += "path()"; }
  Result<Traverser> map_one(TraversalContext&, Traverser t) const override { return t; }
  // Needs all positions, not just labelled ones, so the steps before it have to record everything.
  PathRequirement path_requirement() const override { return PathRequirement::whole(); }
  std::unique_ptr<step::MapStep> clone() const override { return std::make_unique<WholePath>(); }
};

template <typename Step>
void push(step::Pipeline& p, step::StepId id, std::unique_ptr<Step> s) {
  // Goes through add_step instead of push_back, so that the hand-made entry joins the pipeline by
  // the function meant for it.
  step::add_step(p, step::PipelineEntry::make<step::MapStep>(id, std::move(s)), "__");
}

std::vector<std::string> requirement_texts(const std::vector<PathRequirement>& reqs) {
  std::vector<std::string> out;
  for (const PathRequirement& r : reqs) out.push_back(path_requirement_text(r));
  return out;
}

// The requirement at an entry is what must be recorded there for the steps that follow. Read the
// first plan from its end: nothing follows select, so "none"; out() and as("a") must keep label a
// for it; v() stands before the label is declared and needs nothing.
TEST(PathAnalysis, Requirements) {
  step::Pipeline labelled = compiled(v().as({"a"}).out());
  push(labelled, step::StepId::kSelect, std::make_unique<SelectLabel>("a"));
  Result<PathPlan> plan = run_path_analysis(labelled, {}, true);
  ASSERT_TRUE(plan.has_value()) << plan.error()->message();
  EXPECT_EQ(requirement_texts(plan->per_entry),
            (std::vector<std::string>{"none", "labels(a)", "labels(a)", "none"}));

  step::Pipeline whole = compiled(v().out());
  push(whole, step::StepId::kPath, std::make_unique<WholePath>());
  plan = run_path_analysis(whole, {}, true);
  ASSERT_TRUE(plan.has_value());
  // A whole path has no declaring step at which the requirement could begin, so "full" reaches
  // back to v(). After path() itself nothing reads the path any more.
  EXPECT_EQ(requirement_texts(plan->per_entry), (std::vector<std::string>{"full", "full", "none"}));

  // Analysis off: every step records in full.
  plan = run_path_analysis(labelled, {}, false);
  ASSERT_TRUE(plan.has_value());
  // Without the analysis even the last entry records in full, although nothing reads it: the
  // fallback costs more but leaves out nothing a step may ask for.
  EXPECT_EQ(requirement_texts(plan->per_entry),
            (std::vector<std::string>{"full", "full", "full", "full"}));
}

TEST(PathAnalysis, UndeclaredLabelIsRefusedAtTheStepThatSelectsIt) {
  step::Pipeline p = compiled(v().out());
  push(p, step::StepId::kSelect, std::make_unique<SelectLabel>("x"));
  Result<PathPlan> plan = run_path_analysis(p, {}, true);
  ASSERT_FALSE(plan.has_value());
  // The message is checked at the root cause, because the error that comes back is wrapped in the
  // step failure examined below.
  EXPECT_EQ(error::root_cause(*plan.error()).message(),
            "Step label 'x' is never declared in this query");
  const auto* sf = plan.error()->get_if<error::TraverserError::StepFailed>();
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(sf->step_name, "select(\"x\")");
  // v() is 0 and out() 1, so the select put on the end is 2. The error must name the step that
  // asks for the label, not the last step looked at.
  EXPECT_EQ(sf->step_index, 2u);
  // A side-effect key of that name declares it.
  EXPECT_TRUE(run_path_analysis(p, {ShortString("x")}, true).has_value());
}

// ---- the driver ---------------------------------------------------------------

class AddThing final : public step::MutationStep {
 public:
  explicit AddThing(bool then_throw = false) : then_throw_(then_throw) {}
  void display(std::string& out) const override { out += "add_v(\"thing\")"; }
  // Ignores its input and adds exactly one vertex per call, even for an empty batch. That makes it
  // usable as the first step of a pipeline without a start.
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch) const override {
    KW_ASSIGN_OR_RETURN(graph::TraversalGraph * g, ctx.graph_mut());
    KW_ASSIGN_OR_RETURN(const graph::ElementRef r,
                        g->add_vertex(std::nullopt, {ShortString("thing")}, {}));
    // Thrown after the vertex was added, on purpose: there is then a write to undo, and a run that
    // merely failed early would not pass the count checks.
    if (then_throw_) throw std::runtime_error("engine fault");
    TraverserBatch out;
    // Answers with the new vertex as one traverser of bulk 1 and with no recorded path.
    out.push_back(Traverser{value::TraverserValue::vertex({r.slot, r.stamp}), kNoPath, 1,
                            ctx.initial_sack});
    return out;
  }
  std::unique_ptr<step::MutationStep> clone() const override {
    return std::make_unique<AddThing>(then_throw_);
  }
  bool then_throw_;
};

// Refuses every commit it is asked about. It has no state, so once added to a graph it spoils all
// later writing runs of that test; the tests add it last for that reason.
class Veto final : public graph::CommitHook {
 public:
  std::string_view name() const override { return "veto"; }
  graph::HookStatus before_commit(const graph::ChangeSet&) override {
    return std::unexpected(error::make_cause<error::TextCause>("disk full"));
  }
  void after_commit(const graph::ChangeSet&) override {}
  void after_rollback(const graph::RollbackReason&) override {}
};

// Records the commits and rollbacks a graph's units end with.
class UnitEndRecorder final : public graph::CommitHook {
 public:
  // Keeps a reference to the caller's list while the graph owns the hook, so the list must live as
  // long as units of that graph can still end.
  explicit UnitEndRecorder(std::vector<std::string>& events) : events_(events) {}
  std::string_view name() const override { return "recorder"; }
  // Lets the commit pass. It is after_commit that records, so a commit refused by another hook
  // does not appear as one.
  graph::HookStatus before_commit(const graph::ChangeSet&) override { return {}; }
  void after_commit(const graph::ChangeSet&) override { events_.push_back("commit"); }
  void after_rollback(const graph::RollbackReason& reason) override {
    events_.push_back("rollback: " + reason.message);
  }

 private:
  std::vector<std::string>& events_;
};

class DriverTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so writes in one test do not show in another.
  // The graph starts with six vertices and six edges; the counts of 7 further down are those six
  // and one committed addition.
  DriverTest() : graph_(graph::build_modern_graph()) {}

  // Makes a run against the fixture's graph by address. A test that assigns a new graph to graph_
  // keeps that address valid. Write access is not given here: tests that write set it themselves.
  CompiledTraversal of(const Traversal& t, bool optimizer_off = false) {
    CompiledTraversal c;
    c.graph = &graph_;
    c.pipeline = compiled(t);
    // The option takes a list of rule names, and "all" switches off the whole optimizer. This
    // gives the reference run against which optimized answers are compared.
    if (optimizer_off) {
      c.with_options.insert(ShortString("optimizer.disabled"),
                            Value::list({Value::string("all")}));
    }
    return c;
  }
  // The one value a run yields as a plain value, and the rules it applied;
  // none (and a failure) when it fails or yields another number of values.
  std::optional<Value> only_value(const Traversal& t, bool optimizer_off,
                                  std::vector<std::string>& rules) {
    CompiledTraversal c = of(t, optimizer_off);
    RunOutcome out = optimize_and_execute(c);
    // Copied before the result is looked at, so the caller learns the applied rules even when the
    // run failed. It replaces what an earlier call left in the list.
    rules = out.optimizer_rules_applied;
    EXPECT_TRUE(out.result.has_value()) << out.result.error()->message();
    if (!out.result) return std::nullopt;
    EXPECT_EQ(out.result->size(), 1u);
    if (out.result->size() != 1) return std::nullopt;
    // A result may stand for something held in the graph; resolving it yields a value that can be
    // compared or printed by itself.
    Result<Value> plain = graph::resolve_plain_value(graph_, (*out.result)[0].value);
    EXPECT_TRUE(plain.has_value());
    if (!plain) return std::nullopt;
    return std::move(*plain);
  }
  static std::int64_t count_of_items(const std::vector<ResultItem>& items) {
    // Returns -1 for anything but a single integer, a number no count can have, so that the
    // caller's comparison fails instead of the accessors.
    if (items.size() != 1 || !std::holds_alternative<Value>(items[0])) return -1;
    return std::get<Value>(items[0]).as_int().value_or(-1);
  }
  std::int64_t count_of(const RunOutcome& out) {
    EXPECT_TRUE(out.result.has_value()) << out.result.error()->message();
    if (!out.result || out.result->size() != 1) return -1;
    // Reads a computed integer straight from the traverser; it suits runs that end in count() and
    // nothing else.
    return *(*out.result)[0].value.computed_value()->as_int();
  }

  graph::TraversalGraph graph_;
};

// Each query runs twice, optimized and with the optimizer off, and both must give the same number.
// The "marko" row names one rule: the property filter moves into the start, and count_pushdown
// then leaves a start with a property filter alone. Two hops give 2, since josh is the one
// neighbour of marko with outgoing edges and has two.
TEST_F(DriverTest, CountsWithAndWithoutTheOptimizer) {
  const struct {
    const char* name;
    Traversal t;
    std::int64_t count;
    std::vector<std::string> rules;
  } cases[] = {
      {"all vertices", v().count(), 6, {"count_pushdown"}},
      {"all edges", e().count(), 6, {"count_pushdown"}},
      {"people", v().has_label({"person"}).count(), 4,
       {"source_filter_pushdown", "count_pushdown"}},
      {"marko", v().has("name", Value::string("marko")).count(), 1, {"source_filter_pushdown"}},
      {"two hops", v().out().out().count(), 2, {"lazy_barrier"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A named variable, because the run rewrites the pipeline in place and needs something it can
    // modify. The second run compiles the query afresh for the same reason.
    CompiledTraversal on = of(c.t);
    RunOutcome out = optimize_and_execute(on);
    EXPECT_EQ(count_of(out), c.count);
    EXPECT_EQ(out.optimizer_rules_applied, c.rules);
    CompiledTraversal off = of(c.t, true);
    out = optimize_and_execute(off);
    EXPECT_EQ(count_of(out), c.count);
    // Empty here and filled above: this is the proof that the option really took the rules away.
    EXPECT_TRUE(out.optimizer_rules_applied.empty());
  }
}

TEST_F(DriverTest, InvalidOptionFailsBeforeAnyStep) {
  CompiledTraversal c;
  c.graph = &graph_;
  // Write access and an adding step, so that the run would open a unit and change the graph if it
  // got that far.
  c.access = GraphAccess::kWrite;
  step::add_step(c.pipeline, step::PipelineEntry::make<step::MutationStep>(step::StepId::kAddV, std::make_unique<AddThing>()), "__");
  // Text where a number is expected.
  c.with_options.insert(ShortString("bulk.max_expansion"), Value::string("lots"));
  std::vector<std::string> events;
  graph_.add_commit_hook(std::make_unique<UnitEndRecorder>(events));
  const std::uint64_t before = graph_.live_vertex_count();
  // The graph being unchanged would also hold after a rollback. The recorder tells the two apart:
  // a unit opened and undone would leave an event, and the list must be empty.
  Result<TraverserBatch> r = execute_to_list(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error()->get_if<error::TraverserError::InvalidOption>(), nullptr)
      << r.error()->message();
  EXPECT_EQ(graph_.live_vertex_count(), before);
  // No unit was opened, so none ended.
  EXPECT_TRUE(events.empty());
}

// Takes one graph through three runs in a row: a commit, an exception and a refused commit. The
// vertex of the first must survive the other two, so the count stays at one more than before
// throughout.
TEST_F(DriverTest, WritesCommitOrRollBack) {
  auto writing = [&](bool then_throw) {
    CompiledTraversal c;
    c.graph = &graph_;
    c.access = GraphAccess::kWrite;
    step::add_step(c.pipeline,
                   step::PipelineEntry::make<step::MutationStep>(step::StepId::kAddV, std::make_unique<AddThing>(then_throw)),
                   "__");
    return c;
  };
  std::vector<std::string> events;
  graph_.add_commit_hook(std::make_unique<UnitEndRecorder>(events));
  const std::uint64_t before = graph_.live_vertex_count();
  CompiledTraversal ok = writing(false);
  Result<TraverserBatch> r = execute_to_list(ok);
  ASSERT_TRUE(r.has_value()) << r.error()->message();
  EXPECT_EQ(graph_.live_vertex_count(), before + 1);
  // The recorder saw one event, so the run ended a single unit.
  EXPECT_EQ(events, std::vector<std::string>{"commit"});

  // A step that throws: the unit rolls back with the panic reason and the
  // run fails.
  CompiledTraversal faulty = writing(true);
  r = execute_to_list(faulty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(graph_.live_vertex_count(), before + 1);
  // The exception does not leave execute_to_list: it comes back as a failed result, and the hooks
  // get the fixed fault message, not the text "engine fault" of the exception.
  EXPECT_EQ(events.back(), "rollback: " + std::string(graph::kPanicRollbackMessage));

  // A vetoing commit hook turns the results into the graph's error, the
  // graph unchanged.
  graph_.add_commit_hook(std::make_unique<Veto>());
  CompiledTraversal vetoed = writing(false);
  r = execute_to_list(vetoed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error::root_cause(*r.error()).kind(), error::TraverserErrorKind::kGraph)
      << r.error()->message();
  // The hook's own text must survive the wrapping, so that the caller can see why the commit was
  // refused.
  EXPECT_NE(r.error()->message().find("disk full"), std::string::npos) << r.error()->message();
  EXPECT_EQ(graph_.live_vertex_count(), before + 1);
}

// A step that throws inside any terminal: the commit hooks hear exactly the
// engine-fault reason, though the terminal's unit wraps the run's.
TEST_F(DriverTest, EveryTerminalRollsBackAThrowWithTheFaultReason) {
  std::vector<std::string> events;
  graph_.add_commit_hook(std::make_unique<UnitEndRecorder>(events));
  const std::uint64_t before = graph_.live_vertex_count();
  // A fresh traversal for each terminal, because a run may leave its pipeline rewritten.
  auto faulty = [&] {
    CompiledTraversal c;
    c.graph = &graph_;
    c.access = GraphAccess::kWrite;
    step::add_step(c.pipeline,
                   step::PipelineEntry::make<step::MutationStep>(step::StepId::kAddV,
                                                                 std::make_unique<AddThing>(true)),
                   "__");
    return c;
  };
  const std::string reason = "rollback: " + std::string(graph::kPanicRollbackMessage);
  // The terminals report failure in different ways. Three return a result, while execute always
  // returns an answer with an error field, so its wrapper is negated. All wrappers mean "the run
  // succeeded", and the loop expects false from each.
  const std::pair<const char*, std::function<bool(CompiledTraversal&)>> terminals[] = {
      {"to_list", [](CompiledTraversal& c) { return to_list_items(c).has_value(); }},
      {"execute", [](CompiledTraversal& c) { return !execute_traversal(c).error.has_value(); }},
      {"iterate", [](CompiledTraversal& c) { return iterate_traversal(c).has_value(); }},
      {"profile", [](CompiledTraversal& c) { return profile_traversal(c).has_value(); }},
  };
  for (const auto& [name, run] : terminals) {
    events.clear();
    CompiledTraversal c = faulty();
    EXPECT_FALSE(run(c)) << name;
    // Compares the whole list, not its last element. A second event would mean that the inner and
    // the outer unit had both reported, and a different text that the wrapping unit had replaced
    // the reason.
    EXPECT_EQ(events, std::vector<std::string>{reason}) << name;
    EXPECT_EQ(graph_.live_vertex_count(), before) << name;
  }
}

TEST_F(DriverTest, ProfiledRunKeepsItsRecords) {
  CompiledTraversal c = of(v().out().out().count());
  // Turns on the per-step records without a profile terminal.
  c.run_flags |= kRunProfile;
  RunOutcome out = optimize_and_execute(c);
  EXPECT_EQ(count_of(out), 2);
  std::vector<std::string> steps;
  for (const StepRecord& r : out.step_profiles) steps.push_back(r.name);
  // The records name the steps that ran, so the barrier that the optimizer put in appears among
  // them.
  EXPECT_EQ(steps, (std::vector<std::string>{"v()", "out()", "lazy_barrier()", "out()", "count()"}));
  EXPECT_EQ(out.step_profiles.back().traversers_out, 1u);
}

// Under camel spelling the metrics name their steps as a camelCase script
// writes them, the steps of child traversals too; a name without an
// underscore keeps its text, and the default spelling keeps snake_case.
TEST_F(DriverTest, ProfiledStepNamesFollowTheSpelling) {
  // Compiled with the optimizer off, so the steps stay as written: otherwise where_unnest or a
  // push-down could change the names the test is about.
  const Traversal t = v().out_e().where(__().in_v().has_label({"software"})).group_count();
  for (const bool camel : {false, true}) {
    CompiledTraversal c = of(t, true);
    c.run_flags |= kRunProfile;
    if (camel) c.with_options.insert(ShortString("render.spelling"), Value::string("camel"));
    RunOutcome out = optimize_and_execute(c);
    ASSERT_TRUE(out.result.has_value());
    std::vector<std::string> names;
    for (const StepRecord& r : out.step_profiles) {
      names.push_back(r.name);
      // Indents the steps of a child by two spaces, so that one flat list also pins which step
      // they belong to.
      for (const StepRecord& child : r.children) names.push_back("  " + child.name);
    }
    const std::vector<std::string> want =
        camel ? std::vector<std::string>{"v()", "outE()", "where(__.inV().hasLabel(\"software\"))",
                                         "  inV()", "  hasLabel(\"software\")", "groupCount()"}
              : std::vector<std::string>{"v()", "out_e()",
                                         "where(__.in_v().has_label(\"software\"))", "  in_v()",
                                         "  has_label(\"software\")", "group_count()"};
    EXPECT_EQ(names, want) << camel;
  }
}

// The profile terminal's metrics: one row per step in pipeline order, the
// steps of a child traversal nested under their step with the child's index
// in their id, the rules applied, and shares of the run's whole duration.
TEST_F(DriverTest, ProfileTerminalAnswersMetrics) {
  CompiledTraversal c = of(v().where(__().out_e()).out().out().count());
  Result<TraversalMetrics> m = profile_traversal(c);
  ASSERT_TRUE(m.has_value()) << m.error()->message();
  std::vector<std::string> rows;
  double shares = 0;
  // The nested rows add their names but not their shares: the step that runs a child already has a
  // share of its own, and the sum below is meant for the top level.
  for (const ProfileRow& r : m->metrics) {
    rows.push_back(r.id + " " + r.name);
    shares += r.percent_duration;
    for (const ProfileRow& n : r.nested) rows.push_back(n.id + " " + n.name);
  }
  // An id is the step's index, and a child's step adds the child's index after a dot: "1.0" is
  // found under step 1, the where(). Indices count the optimized plan, so the barrier takes 3 and
  // moves the second out() to 4.
  EXPECT_EQ(rows, (std::vector<std::string>{"0 v()", "1 where(__.out_e())", "1.0 out_e()",
                                            "2 out()", "3 lazy_barrier()", "4 out()",
                                            "5 count()"}));
  EXPECT_EQ(m->metrics[1].nested[0].calls, 6u);  // once per vertex
  EXPECT_EQ(m->metrics.back().traverser_count, 1u);
  EXPECT_EQ(m->optimizer_rules_applied, std::vector<std::string>{"lazy_barrier"});
  // The shares need not reach 100, since the run also spends time outside its steps. The small
  // margin allows for rounding in the floating-point sum.
  EXPECT_LE(shares, 100.0 + 1e-9);
  // The terminal sets the flag for its own run, and a caller who runs the traversal again must not
  // be profiled unasked.
  EXPECT_EQ(c.run_flags & kRunProfile, 0u);  // put back

  // The table and the map render them.
  EXPECT_EQ(traversal_metrics_table(*m).rfind("Traversal Metrics\n", 0), 0u);
  EXPECT_NE(traversal_metrics_table(*m).find("Optimizer rules applied: lazy_barrier\n"),
            std::string::npos);
}

// Results that stand for more values than bulk.max_expansion: iterate
// expands nothing and succeeds; profile expands under "execute" and fails.
TEST_F(DriverTest, IterateExpandsNothingProfileExpandsUnderExecute) {
  // The barrier merges the three walkers on lop, so four traversers carry bulks 3, 1, 1 and 1. The
  // limit of 2 is compared with the values they stand for, which is 6.
  auto limited = [&] {
    CompiledTraversal c = of(v().out().barrier());  // six walkers, lop with bulk 3
    c.with_options.insert(ShortString("bulk.max_expansion"), Value::integer(2));
    return c;
  };
  CompiledTraversal iterated = limited();
  EXPECT_TRUE(iterate_traversal(iterated).has_value());
  CompiledTraversal profiled = limited();
  Result<TraversalMetrics> m = profile_traversal(profiled);
  ASSERT_FALSE(m.has_value());
  // Speaks of 6 values, not 4 traversers, and names "execute" although the caller used the profile
  // terminal. execute_to_list names "to_list" below for the same overrun.
  EXPECT_EQ(error::root_cause(*m.error()).message(),
            "Step 'execute' would have to materialize 6 values, more than the limit of 2 "
            "(bulk.max_expansion)");
  CompiledTraversal listed = limited();
  Result<TraverserBatch> r = execute_to_list(listed);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(error::root_cause(*r.error()).message().find("'to_list'"), std::string::npos);

  // Writing: iterate commits once; a profile that fails after a write undoes it.
  std::vector<std::string> events;
  graph_.add_commit_hook(std::make_unique<UnitEndRecorder>(events));
  CompiledTraversal adding = of(add_v({"x"}));
  adding.access = GraphAccess::kWrite;
  EXPECT_TRUE(iterate_traversal(adding).has_value());
  EXPECT_EQ(events, std::vector<std::string>{"commit"});
  // in_v() needs an edge and gets the vertex just added, so the run fails after its write.
  CompiledTraversal failing = of(add_v({"x"}).in_v());
  failing.access = GraphAccess::kWrite;
  EXPECT_FALSE(profile_traversal(failing).has_value());
  // Six at the start and one from the iterate run; the vertex of the failed profile is gone.
  EXPECT_EQ(graph_.live_vertex_count(), 7u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].rfind("rollback: ", 0), 0u);
}

// The execute terminal: results, an optional profile (also of a failed
// run), the error, and what the run committed.
TEST_F(DriverTest, ExecuteReportsResultsProfileErrorAndChanges) {
  // Puts the four change flags in a fixed order, mutated, data, schema, definitions, so that one
  // comparison checks them all and an unexpected flag cannot go unnoticed.
  auto flags = [](const ExecuteAnswer& o) {
    return std::vector<bool>{o.mutated, o.data, o.schema, o.definitions};
  };
  const std::vector<bool> none = {false, false, false, false};

  CompiledTraversal counted = of(v().count());
  ExecuteAnswer o = execute_traversal(counted);
  EXPECT_FALSE(o.error.has_value());
  EXPECT_EQ(count_of_items(o.results), 6);
  EXPECT_FALSE(o.profile.has_value());
  EXPECT_EQ(flags(o), none);

  CompiledTraversal profiled = of(v().out().count());
  o = execute_traversal(profiled, ProfileType::kSteps);
  ASSERT_TRUE(o.profile.has_value());
  // v(), out() and count(): with a single hop there is nowhere to put a lazy barrier, so the
  // number of rows equals the number of steps written.
  EXPECT_EQ(o.profile->metrics.size(), 3u);

  // An id that matches no vertex gives an empty answer, not an error.
  CompiledTraversal nothing = of(v({"none"}));
  o = execute_traversal(nothing);
  EXPECT_FALSE(o.error.has_value());
  EXPECT_TRUE(o.results.empty());
  EXPECT_EQ(flags(o), none);

  std::vector<std::string> events;
  graph_.add_commit_hook(std::make_unique<UnitEndRecorder>(events));
  CompiledTraversal adding = of(add_v({"x"}));
  adding.access = GraphAccess::kWrite;
  o = execute_traversal(adding);
  EXPECT_FALSE(o.error.has_value());
  EXPECT_EQ(o.results.size(), 1u);
  // A new vertex is a change of data; it does not count as a change of schema, although the label
  // "x" was not in the graph before.
  EXPECT_EQ(flags(o), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(graph_.live_vertex_count(), 7u);
  EXPECT_EQ(events, std::vector<std::string>{"commit"});

  // A write and then a failing step: the write is undone, the error and the
  // profile come back, nothing is reported as changed.
  CompiledTraversal failing = of(add_v({"x"}).in_v());
  failing.access = GraphAccess::kWrite;
  o = execute_traversal(failing, ProfileType::kSteps);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(error::root_cause(**o.error).message(),
            "Cast exception: expected type [edge or edgeProperty], got type 'vertex'");
  // The profile is most useful for a run that failed, so it must come back beside the error and
  // not be dropped with the results.
  EXPECT_TRUE(o.profile.has_value());
  EXPECT_TRUE(o.results.empty());
  // The flags report what was committed, not what was tried: the addition took place and was
  // rolled back.
  EXPECT_EQ(flags(o), none);
  EXPECT_EQ(graph_.live_vertex_count(), 7u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].rfind("rollback: ", 0), 0u);

  // A refused commit: the graph error, no results, nothing changed.
  graph_.add_commit_hook(std::make_unique<Veto>());
  CompiledTraversal vetoed = of(add_v({"x"}));
  vetoed.access = GraphAccess::kWrite;
  o = execute_traversal(vetoed);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(error::root_cause(**o.error).kind(), error::TraverserErrorKind::kGraph);
  // The steps had produced a vertex before the commit was refused. It must not be handed out,
  // since the graph does not contain it.
  EXPECT_TRUE(o.results.empty());
  EXPECT_EQ(flags(o), none);
  EXPECT_EQ(graph_.live_vertex_count(), 7u);
}

// to_list as values: vertices as detached records, properties as values,
// graphs as graphs; bulks expanded.
TEST_F(DriverTest, ToListItemsAreValues) {
  CompiledTraversal names = of(v({"1", "2"}).values({"name"}));
  Result<std::vector<ResultItem>> items = to_list_items(names);
  ASSERT_TRUE(items.has_value()) << items.error()->message();
  std::vector<std::string> texts;
  // std::get throws if the item is a graph, so this line also checks that property results arrive
  // as plain values.
  for (const ResultItem& i : *items) texts.push_back(value::value_text(std::get<Value>(i)));
  EXPECT_EQ(texts, (std::vector<std::string>{"\"marko\"", "\"vadas\""}));

  CompiledTraversal vertex = of(v({"4"}));
  items = to_list_items(vertex);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE(std::get<Value>((*items)[0]).is_vertex());

  CompiledTraversal merged = of(v().out().barrier().id());  // lop three times
  items = to_list_items(merged);
  ASSERT_TRUE(items.has_value());
  // Four traversers leave the barrier, one with bulk 3; written out singly they give six items, as
  // many as there are edges to follow.
  EXPECT_EQ(items->size(), 6u);

  CompiledTraversal sub = of(e().has_label({"knows"}).subgraph("sg").cap({"sg"}));
  items = to_list_items(sub);
  ASSERT_TRUE(items.has_value()) << items.error()->message();
  ASSERT_EQ(items->size(), 1u);
  // cap() yields the graph collected by subgraph(), which cannot be turned into a value and
  // therefore arrives as the other alternative.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<graph::SharedGraph>>((*items)[0]));

  // A writing run commits once, in the terminal's own unit.
  std::vector<std::string> events;
  // label() reads the vertex added in the same run. One commit in the list shows that the run
  // inside the terminal did not end a unit of its own.
  graph_.add_commit_hook(std::make_unique<UnitEndRecorder>(events));
  CompiledTraversal adding = of(add_v({"x"}).label());
  adding.access = GraphAccess::kWrite;
  items = to_list_items(adding);
  ASSERT_TRUE(items.has_value()) << items.error()->message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(value::value_text(std::get<Value>((*items)[0])), "\"x\"");
  EXPECT_EQ(events, std::vector<std::string>{"commit"});
  EXPECT_EQ(graph_.live_vertex_count(), 7u);
}

// A key folded twice into add_v keeps the later value.
TEST_F(DriverTest, AKeyFoldedTwiceKeepsTheLaterValue) {
  // The rewrite table shows the folded step with "a" once but not its value. Here values() reads
  // it back after the run: writing 1 and then 2 must leave 2, as the two separate property() steps
  // would.
  CompiledTraversal c =
      of(add_v().property("a", Value::integer(1)).property("a", Value::integer(2)).values({"a"}));
  c.access = GraphAccess::kWrite;
  RunOutcome out = optimize_and_execute(c);
  ASSERT_TRUE(out.result.has_value()) << out.result.error()->message();
  ASSERT_EQ(out.result->size(), 1u);
  Result<Value> a = graph::resolve_plain_value(graph_, (*out.result)[0].value);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(value::value_text(*a), "2");
  // Makes sure that the fold took place; without it the result would be right for the wrong
  // reason.
  EXPECT_EQ(out.optimizer_rules_applied, std::vector<std::string>{"add_property_fold"});
}

// A traverser whose vertex the run itself dropped cannot become a value:
// to_list fails, named at the last step, and the unit undoes the drop.
TEST_F(DriverTest, ToListItemsFailsOnAValueThatNoLongerResolves) {
  std::vector<std::string> events;
  graph_.add_commit_hook(std::make_unique<UnitEndRecorder>(events));
  // The child drops vertex 1, while the traverser in the main pipeline still refers to it and is
  // yielded. Nothing fails until the terminal tries to turn it into a value.
  CompiledTraversal dropped = of(v({"1"}).side_effect(__().drop()));
  dropped.access = GraphAccess::kWrite;
  Result<std::vector<ResultItem>> items = to_list_items(dropped);
  ASSERT_FALSE(items.has_value());
  // v() is step 0 and side_effect 1, so "@1" is the last step. There is a single level: the
  // conversion adds no failure frame of its own.
  EXPECT_EQ(testing::failure_levels(items.error()), std::vector<std::string>{"side_effect(__.drop())@1"});
  const auto* removed = error::root_cause(*items.error()).get_if<error::GraphError>();
  ASSERT_NE(removed, nullptr) << items.error()->message();
  EXPECT_NE(removed->get_if<error::GraphError::ElementRemoved>(), nullptr);
  EXPECT_EQ(graph_.live_vertex_count(), 6u);
  // The same number of vertices could also come from another one; looking up the id shows that
  // vertex 1 itself is back.
  EXPECT_NE(graph_.vertex_by_id("1"), std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("rollback: ", 0), 0u);
}

TEST_F(DriverTest, ToGraphCopiesTheYieldedEdges) {
  CompiledTraversal c = of(e().has_label({"knows"}));
  Result<std::shared_ptr<graph::SharedGraph>> sub = to_graph(c);
  ASSERT_TRUE(sub.has_value()) << sub.error()->message();
  {
  // Reads the graph that sub owns. The block ends before sub is assigned again, so the guard is
  // gone by the time that graph may be released.
  graph::ReadGuard guard(**sub);
  std::vector<std::string> vertices;
  std::vector<std::string> edges;
  for (std::uint32_t s : guard->vertex_id_order()) {
    vertices.emplace_back(guard->vertex(*guard->vertex_at(s))->id.view());
  }
  for (std::uint32_t s : guard->edge_id_order()) {
    edges.emplace_back(guard->edge(*guard->edge_at(s))->id.view());
  }
  // The two knows edges are 0 and 2, both starting at vertex 1. Their ends 2 and 4 are copied
  // along with them, since an edge needs both; the other three vertices stay out.
  EXPECT_EQ(vertices, (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(edges, (std::vector<std::string>{"0", "2"}));
  }

  CompiledTraversal nothing = of(e().has_label({"likes"}));
  sub = to_graph(nothing);
  ASSERT_TRUE(sub.has_value());
  // No matching edge is a valid answer: a graph without vertices, not an error.
  EXPECT_EQ(graph::ReadGuard(**sub)->live_vertex_count(), 0u);

  CompiledTraversal people = of(v());
  // The remaining cases yield something other than edges. The message names the kind of the value
  // that came, so each of the three has its own text.
  sub = to_graph(people);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(error::root_cause(*sub.error()).message(),
            "Query execution error: to_graph() needs edges, but the traversal yields a vertex");
  // Property values are the computed values they stand for; properties are
  // properties.
  CompiledTraversal names = of(v().values({"name"}));
  sub = to_graph(names);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(error::root_cause(*sub.error()).message(),
            "Query execution error: to_graph() needs edges, but the traversal yields a computed");
  CompiledTraversal weights = of(e().properties({"weight"}));
  sub = to_graph(weights);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(error::root_cause(*sub.error()).message(),
            "Query execution error: to_graph() needs edges, but the traversal yields a "
            "edgeProperty");
}

TEST_F(DriverTest, DeclaredSideEffectsAreLabelsOfEveryRun) {
  // First without a declaration, so the error shows that the label check really applies to this
  // query. The same traversal is used again below, with the callback set.
  CompiledTraversal c = of(v().select({"x"}));
  Result<TraverserBatch> r = execute_to_list(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error::root_cause(*r.error()).message(), "Step label 'x' is never declared in this query");

  int declared = 0;
  // Called to fill the side-effect table of a run. The counter lives outside, so it sees calls
  // across runs.
  c.side_effects = [&declared](SideEffectTable& table) {
    ++declared;
    table.insert(ShortString("x"), SideEffectEntry::single_value(value::TraverserValue::computed(Value::integer(5))));
  };
  r = execute_to_list(c);
  EXPECT_TRUE(r.has_value()) << r.error()->message();
  r = execute_to_list(c);
  EXPECT_EQ(declared, 2);  // each run starts from its own table
}

// The expected texts also fix the order of the keys: knows comes before created although it has
// fewer edges, so a push-down that sorted by count or by name would fail.
TEST_F(DriverTest, GroupCountsPerLabelWithAndWithoutTheOptimizer) {
  const compiler::ByArg label = by_token(compiler::ByArg::Form::kLabel);
  // The push-down answers from the label counts, in the order in which the
  // table first meets each label, as the unoptimised step gives its keys.
  const struct {
    const char* name;
    Traversal t;
    std::string text;
  } cases[] = {
      {"vertices", v().group_count().by(label), "{\"person\": 4, \"software\": 2}"},
      {"edges", e().group_count().by(label), "{\"knows\": 2, \"created\": 4}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rules;
    const std::optional<Value> optimized = only_value(c.t, false, rules);
    ASSERT_TRUE(optimized.has_value());
    EXPECT_EQ(value::value_text(*optimized), c.text);
    // The optimized run must have used the push-down, and the plain one below no rule at all;
    // otherwise both would take the same way and their agreement would say nothing.
    EXPECT_EQ(rules, std::vector<std::string>{"group_count_pushdown"});
    const std::optional<Value> plain = only_value(c.t, true, rules);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(value::value_text(*plain), c.text);
    EXPECT_TRUE(rules.empty());
  }
}

// The push-down counts each vertex once, by its first (primary) label, as
// the unoptimised group_count().by(T.label) does.
TEST_F(DriverTest, GroupCountPerLabelCountsAMultiLabelVertexOnce) {
  // The first labels are a, b, a and b for vertices 1 to 4. Counting every label instead would
  // give b three times and c once.
  graph::TraversalGraph g;
  for (const auto& [id, labels] :
       {std::pair<const char*, std::vector<ShortString>>{"1", {"a", "b"}},
        {"2", {"b"}},
        {"3", {"a"}},
        {"4", {"b", "a", "c"}}}) {
    ASSERT_TRUE(g.add_vertex(ShortString(id), labels, {}).has_value());
  }
  // Replaces the fixture's graph in place before any traversal is made, so the address that of()
  // stores refers to the new content.
  graph_ = std::move(g);
  const compiler::ByArg label = by_token(compiler::ByArg::Form::kLabel);
  // The label filter on a admits vertices 1, 3 and 4, the last by its second label, yet 4 is
  // counted under b, its first: a twice, b once. By ids, 1 counts for a and both 4 and 2 for b.
  const struct {
    const char* name;
    Traversal t;
    const char* text;
  } cases[] = {
      {"every vertex", v().group_count().by(label), "{\"a\": 2, \"b\": 2}"},
      {"by a second label", v().has_label({"a"}).group_count().by(label), "{\"a\": 2, \"b\": 1}"},
      {"by ids", v({"1", "4", "2"}).group_count().by(label), "{\"a\": 1, \"b\": 2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rules;
    const std::optional<Value> plain = only_value(c.t, true, rules);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(value::value_text(*plain), c.text);
    const std::optional<Value> optimized = only_value(c.t, false, rules);
    ASSERT_TRUE(optimized.has_value());
    EXPECT_TRUE(value::value_eq(*optimized, *plain)) << value::value_text(*optimized);
    // Searches the list instead of comparing it whole, because the row with has_label() also
    // applies source_filter_pushdown.
    EXPECT_NE(std::find(rules.begin(), rules.end(), "group_count_pushdown"), rules.end());
  }
}

// A traversal that writes never merges traversers, at barrier() or at the
// barrier lazy_barrier puts in, so every walker's write happens, in the main
// pipeline and in a child run once per traverser. The same barrier merges
// when nothing writes.
TEST_F(DriverTest, AWritingRunWritesOncePerWalker) {
  // Sorts the bulks, so the order in which walkers leave the barrier does not matter. A failed run
  // gives an empty list.
  auto bulks = [](const RunOutcome& out) {
    std::vector<std::uint64_t> b;
    for (const Traverser& t : out.result ? *out.result : TraverserBatch{}) b.push_back(t.bulk);
    std::sort(b.begin(), b.end());
    return b;
  };
  // out() of every vertex: lop three times, josh, vadas, ripple.
  CompiledTraversal reading = of(v().out().barrier());
  // The reference for the cases below: the bulks add up to six walkers, and three of them travel
  // as one. If a writing run merged like this, add_v would run four times instead of six.
  EXPECT_EQ(bulks(optimize_and_execute(reading)), (std::vector<std::uint64_t>{1, 1, 1, 3}));

  // The count is how many vertices the writes add: six where each walker out of the first hop adds
  // one, two after two hops. The property row adds none and is there for its bulks, which have to
  // stay at 1.
  const struct {
    const char* name;
    Traversal t;
    std::uint64_t added;
  } cases[] = {
      {"after a barrier", v().out().barrier().add_v({"x"}), 6},
      {"a property after a barrier", v().out().barrier().property("seen", Value::integer(1)), 0},
      {"in a side_effect child", v().out().barrier().side_effect(__().add_v({"x"})), 6},
      {"in a where child", v().out().barrier().where(__().add_v({"x"})), 6},
      {"in a filter child", v().out().barrier().filter(__().add_v({"x"})), 6},
      {"in a map child", v().out().barrier().map(__().add_v({"x"})), 6},
      {"after two hops", v().out().out().add_v({"x"}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from six vertices again, since the case before may have added some.
    graph_ = graph::build_modern_graph();
    CompiledTraversal t = of(c.t);
    t.access = GraphAccess::kWrite;
    RunOutcome out = optimize_and_execute(t);
    ASSERT_TRUE(out.result.has_value()) << out.result.error()->message();
    const std::vector<std::uint64_t> each = bulks(out);
    // all_of is true for an empty list too; the vertex count below is what shows that the writes
    // happened.
    EXPECT_TRUE(std::all_of(each.begin(), each.end(), [](std::uint64_t b) { return b == 1; }));
    EXPECT_EQ(graph_.live_vertex_count(), 6 + c.added);
  }
}

TEST_F(DriverTest, SimpleAndCyclicPaths) {
  // Runs a query and returns the ids of the vertices it ends on, sorted, so the expectations do
  // not depend on traversal order. Anything that is not a vertex shows as "?".
  auto ids = [&](const Traversal& t) {
    CompiledTraversal c = of(t);
    Result<TraverserBatch> r = execute_to_list(c);
    EXPECT_TRUE(r.has_value()) << r.error()->message();
    std::vector<std::string> out;
    for (const Traverser& tr : r ? *r : TraverserBatch{}) {
      const value::VertexRef* v = tr.value.as_vertex();
      out.emplace_back(v ? graph_.vertex({v->slot, v->stamp})->id.view() : "?");
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  constexpr auto kSimple = compiler::StepCallKind::kSimplePath;
  constexpr auto kCyclic = compiler::StepCallKind::kCyclicPath;
  // 1 -> {2, 3, 4}, back in: 2 -> 1; 3 -> 1, 4, 6; 4 -> 1.
  EXPECT_EQ(ids(v({"1"}).out().in().call(kSimple)), (V{"4", "6"}));
  // The three walks that come back to 1 repeat their first vertex; those to 4 and 6 do not. The
  // two filters split the same five walks between them, three here and two above.
  EXPECT_EQ(ids(v({"1"}).out().in().call(kCyclic)), (V{"1", "1", "1"}));
  // A window of the last two positions never repeats here.
  EXPECT_EQ(ids(v({"1"}).out().as({"b"}).in().call(kSimple).from({"b"})).size(), 5u);
  // 2 <- 1 -> {2, 3, 4}: seen by their labels every path repeats "person".
  EXPECT_EQ(ids(v({"2"}).in().out().call(kSimple)), (V{"3", "4"}));
  EXPECT_TRUE(ids(v({"2"}).in().out().call(kSimple).by(__().label())).empty());
}

// The optimizer rewrites a compiled traversal in place, so running it again
// hands the rules a start that already counts or groups. A filter written
// after the count filters the number, not the elements counted: it must not
// move into the start on the second run.
TEST_F(DriverTest, ARepeatedRunGivesTheSameAnswer) {
  // The rows end in steps that act on the number or map, not on graph elements. In the last one a
  // second fold would turn the count of one number into the count of all elements.
  const compiler::ByArg label = by_token(compiler::ByArg::Form::kLabel);
  const struct {
    const char* name;
    Traversal t;
  } cases[] = {
      {"a label filter after a count", v().count().has_label({"person"})},
      {"an id filter after a count", v().count().has_id({"1"})},
      {"a property filter after a count", v().count().has("name", Value::string("marko"))},
      {"a label filter after a count per label", v().group_count().by(label).has_label({"person"})},
      {"a count of the count", v().count().count()},
  };
  // Turns a failure into text as well, so that a query which fails without the optimizer must fail
  // with the same root cause when optimized.
  auto texts = [&](const Result<TraverserBatch>& r) {
    if (!r) return std::vector<std::string>{"error: " + error::root_cause(*r.error()).message()};
    std::vector<std::string> out;
    for (const Traverser& t : *r) {
      Result<Value> plain = graph::resolve_plain_value(graph_, t.value);
      out.push_back(plain ? value::value_text(*plain) : "<unresolved>");
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompiledTraversal off = of(c.t, true);
    const std::vector<std::string> plain = texts(execute_to_list(off));
    CompiledTraversal on = of(c.t);
    EXPECT_EQ(texts(execute_to_list(on)), plain);
    // The same object as in the line before, on purpose: its pipeline already went through the
    // optimizer, and this second run is the one the test is about.
    EXPECT_EQ(texts(execute_to_list(on)), plain);
  }
}

// A recording the thread keeps holds a plan per set of rules and per limit
// the terminal pushes: whatever ran before, a run reads the plan made for
// its own options, both as the rules it applied and as the items it yields.
TEST_F(DriverTest, AKeptRecordingAnswersEachSetOfRulesAndEachLimitWithItsOwnPlan) {
  const struct {
    const char* name;
    Traversal t;
    std::vector<std::string> rules;
    std::size_t items;
  } cases[] = {
      {"a count", v().count(), {"count_pushdown"}, 1},
      {"two hops counted", v().out().out().count(), {"lazy_barrier"}, 1},
      {"people", v().has_label({"person"}), {"source_filter_pushdown"}, 4},
      {"every vertex", v(), {}, 6},
  };
  // One pair appears in both orders, since the plan found for a set of disabled rules must not
  // depend on how the caller lists them. "all" is handled like any other entry here and must
  // switch off every rule.
  const std::vector<std::vector<std::string>> rule_sets = {
      {}, {"count_pushdown"}, {"lazy_barrier"}, {"count_pushdown", "lazy_barrier"},
      {"lazy_barrier", "count_pushdown"}, {"source_filter_pushdown"}, {"all"}};
  // Forwards, then backwards, twice over: 28 runs for each limit. Each set is thus met both before
  // and after others, and met again once its plan may already be kept.
  std::vector<std::vector<std::string>> order;
  for (int round = 0; round < 2; ++round) {
    order.insert(order.end(), rule_sets.begin(), rule_sets.end());
    order.insert(order.end(), rule_sets.rbegin(), rule_sets.rend());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<KeptRecording> kept;
    // A source may have to be seen more than once before its recording is kept, so it is asked for
    // up to three times; the assertion below stops the test if that was not enough.
    for (int seen = 0; seen < 3 && kept == nullptr; ++seen) kept = kept_recording(c.t.source());
    ASSERT_NE(kept, nullptr);
    for (const std::optional<std::uint64_t> first : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1)}) {
      for (const std::vector<std::string>& disabled : order) {
        SCOPED_TRACE(::testing::PrintToString(disabled) + (first ? " first" : " all"));
        // Compiled anew for each run but from the same kept recording, which is how plans made for
        // other options could leak into this run.
        CompiledTraversal run = compile_for_run(c.t.source(), kept, &graph_, GraphAccess::kRead);
        // Empty in the first half, which asks for all results, and 1 in the second.
        run.kept_first = first;
        // Leaves the option out entirely when nothing is disabled, so a run without options is
        // covered too.
        if (!disabled.empty()) {
          std::vector<Value> names;
          for (const std::string& n : disabled) names.push_back(Value::string(n));
          run.with_options.insert(ShortString("optimizer.disabled"), Value::list(std::move(names)));
        }
        std::vector<std::string> expected;
        // Removes the disabled rules from the row's list and keeps the order of the rest. The
        // expectation is thus worked out from the options alone, whatever ran before.
        for (const std::string& rule : c.rules) {
          const bool off = std::find(disabled.begin(), disabled.end(), "all") != disabled.end() ||
                           std::find(disabled.begin(), disabled.end(), rule) != disabled.end();
          if (!off) expected.push_back(rule);
        }
        RunOutcome out = optimize_and_execute(run);
        ASSERT_TRUE(out.result.has_value()) << out.result.error()->message();
        EXPECT_EQ(out.optimizer_rules_applied, expected);
        // With a limit of 1 the four people become one item, and a count stays at one either way.
        // A plan kept for the limited run and used for the full one would show here as 1 instead
        // of 4 or 6.
        EXPECT_EQ(out.result->size(), first ? std::min<std::size_t>(*first, c.items) : c.items);
      }
    }
  }
}

TEST_F(DriverTest, ToListExpandsBulksUnderTheLimit) {
  // A read-only run of three ones, bulked by nothing: three results.
  CompiledTraversal c = of(inject({Value::integer(1), Value::integer(1), Value::integer(1)}));
  Result<TraverserBatch> r = execute_to_list(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 3u);
}

}  // namespace
}  // namespace knotwarden::traversal
