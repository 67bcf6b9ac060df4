// The compiler frame: the entries built for recorded traversals, the
// modulator errors they carry to the run, the infix connective rewrite,
// source options, the by() projections, the nesting limits, and compiling
// one record twice.
#include <gtest/gtest.h>

#include <functional>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/compiler/compiler.hpp"
#include "knotwarden/traversal/compiler/connectives.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"
#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/compiler/testing/run_results.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::compiler {
namespace {

using namespace testing;  // NOLINT: the builder reads as a script
using Lines = std::vector<std::string>;

// Compiles as a root traversal and turns a compile error into a single line, so a failure shows up
// as a readable difference in the comparison.
Lines entries_of(const Traversal& t) {
  Result<step::Pipeline> p = compile(t);
  if (!p) return {"error: " + p.error()->message()};
  return describe_entries(*p);
}

// ---- entries -----------------------------------------------------------------

struct EntryCase {
  const char* name;
  Traversal traversal;
  // One line per pipeline entry, made of the step family, the entry name and the step as text, as
  // in "Map count count(Scope.local)".
  Lines entries;
};

// Shows which calls change shape on the way into the pipeline. A negative count without a scope
// wraps to unsigned, so -1 becomes 18446744073709551615 and -2 ends in 614; with Scope.global it
// keeps its sign and becomes a range. has() with a label gives two entries, and options on g give
// none. In v().and_().out() the start step stays outside, which leaves the first child empty and
// shown as __.identity().
TEST(CompilerTest, EntriesOfRecordedTraversals) {
  const EntryCase cases[] = {
      {"empty", g(), {}},
      {"v without ids", v(), {"Start v v()"}},
      {"v with ids in order", v({"2", "1"}), {"Start v v(\"2\", \"1\")"}},
      {"e", e({"7"}), {"Start e e(\"7\")"}},
      {"count", v().count(), {"Start v v()", "Count count count()"}},
      {"count global is count()", v().count(Scope::kGlobal),
       {"Start v v()", "Count count count()"}},
      {"inject keeps order", inject({val(1), val("a")}), {"Inject inject inject(1, \"a\")"}},
      {"inject without values", inject({}), {"Inject inject inject()"}},
      {"as with labels", v().as({"a", "b"}), {"Start v v()", "As as as(\"a\", \"b\")"}},
      {"as without labels", v().as({}), {"Start v v()", "As as as()"}},
      {"count local is a map step", v().count(Scope::kLocal),
       {"Start v v()", "Map count count(Scope.local)"}},
      {"limit", v().limit(3), {"Start v v()", "FlatBarrier limit limit(3)"}},
      {"limit global -1 is range 0..-1", v().limit(Scope::kGlobal, -1),
       {"Start v v()", "FlatBarrier range range(0, -1)"}},
      {"limit -1 without a scope is an unsigned count", v().limit(-1),
       {"Start v v()", "FlatBarrier limit limit(18446744073709551615)"}},
      {"skip -2 without a scope is an unsigned count", v().skip(-2),
       {"Start v v()", "FlatBarrier skip skip(18446744073709551614)"}},
      {"skip global -2 is range -2..-1", v().skip(Scope::kGlobal, -2),
       {"Start v v()", "FlatBarrier range range(-2, -1)"}},
      {"tail global -2 is range -2..-1", v().tail(Scope::kGlobal, -2),
       {"Start v v()", "FlatBarrier range range(-2, -1)"}},
      {"tail", v().tail(), {"Start v v()", "FlatBarrier tail tail(1)"}},
      {"range kept as given", v().range(Scope::kGlobal, 5, 2),
       {"Start v v()", "FlatBarrier range range(5, 2)"}},
      {"has with a label is has_label then has", v().has("person", "name", val("x")),
       {"Start v v()", "Filter has_label has_label(\"person\")",
        "Filter has has(\"name\", \"x\")"}},
      {"has with a label and a predicate", v().has("person", "age", PredicateArg::gt(val(30))),
       {"Start v v()", "Filter has_label has_label(\"person\")",
        "Filter has_p has(\"age\", P.gt(30))"}},
      {"has_label without labels", v().has_label(), {"Start v v()", "Filter has_label has_label()"}},
      {"out with a label", v().out({"knows"}), {"Start v v()", "FlatMap out out(\"knows\")"}},
      {"to(OUT) is out", v().to(Direction::kOut, {"knows"}),
       {"Start v v()", "FlatMap out out(\"knows\")"}},
      {"to_e(BOTH) is both_e", v().to_e(Direction::kBoth), {"Start v v()", "FlatMap both_e both_e()"}},
      {"values", v().values({"name"}), {"Start v v()", "FlatMap values values(\"name\")"}},
      {"infix and reaches the loop as and", v().and_().out(),
       {"Start v v()", "Filter and and(__.identity(), __.out())"}},
      {"source options on g add nothing",
       g().with_sack(val(1)).with_path().with_side_effect("x", val(0)).v(), {"Start v v()"}},
  };
  for (const EntryCase& c : cases) {
    EXPECT_EQ(entries_of(c.traversal), c.entries) << c.name;
  }
}

// The messages the run reports for a modulator that no step takes.
struct ModulatorErrorCase {
  const char* name;
  Traversal traversal;
  // Chooses between compile and compile_child, and with it the source name expected in the
  // message: "g()" for a root traversal, "__()" for a child.
  bool root;
  std::string message;
};

// The compilation itself must succeed, and the error is then looked up in the finished pipeline.
// as() does not count as a step that by() could modulate, so g().as("a").by("x") still reports
// that there is no step before it. With two refused modulators, the first one is reported.
TEST(CompilerTest, MisplacedModulatorsFailTheRunWithTheirMessage) {
  const ModulatorErrorCase cases[] = {
      {"by first on g", g().by("x"), true,
       "`g()` cannot use its by() #1: by() modulates the step before it, and there is none"},
      {"by first in a child", __().by("x"), false,
       "`__()` cannot use its by() #1: by() modulates the step before it, and there is none"},
      {"by after as only", g().as({"a"}).by("x"), true,
       "`g()` cannot use its by() #1: by() modulates the step before it, and there is none"},
      {"from first", g().from({"a"}), true,
       "`g()` cannot use its from()/to() #1: from()/to() modulates the step before it, and "
       "there is none"},
      {"with first", g().with(WithOptions::kTokens), true,
       "`g()` cannot use its with() #1: with() configures the step before it, and there is "
       "none"},
      {"by after count", v().count().by("x"), true,
       "`count()` cannot use its by() #1: count() does not take by() modulators"},
      {"second by after count", v().count().by("x").by("y"), true,
       "`count()` cannot use its by() #1: count() does not take by() modulators"},
      {"with after v", v().with(WithOptions::kTokens), true,
       "`v()` cannot use its with() #1: v(): this step does not take with(WithOptions..) "
       "options"},
      {"from traversal after inject", inject({val(1)}).from(__().v()), true,
       "`inject()` cannot use its from()/to() #1: inject() does not take from()/to() "
       "modulators"},
  };
  for (const ModulatorErrorCase& c : cases) {
    Result<step::Pipeline> p = c.root ? compile(c.traversal) : compile_child(c.traversal);
    // Guards the dereference on the next line and also checks the rule that a misplaced modulator
    // does not stop the compilation.
    ASSERT_TRUE(p.has_value()) << c.name;
    std::optional<Error> err = step::first_modulator_error(*p);
    // The optional is dereferenced below, so a pipeline without an error has to stop the test
    // here.
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ((*err)->message(), c.message) << c.name;
  }
}

// A modulator that no step took shows inside its child as the script wrote
// it; one that a step took shows with that step.
TEST(CompilerTest, ChildTraversalsShowTheirMisplacedModulators) {
  // The expected texts show the where() step with its child. An empty child is written as
  // __.identity(), and the other rows keep the refused by() at the end of the chain.
  const std::pair<Traversal, const char*> cases[] = {
      {v().where(__().by("x")), "where(__.by(\"x\"))"},
      {v().where(__().as({"a"}).by("x")), "where(__.as(\"a\").by(\"x\"))"},
      {v().where(__().count().by("x")), "where(__.count().by(\"x\"))"},
      {v().where(__().path().by("name")), "where(__.path().by(\"name\"))"},
      {v().where(__()), "where(__.identity())"},
  };
  // Only the text of the last step is compared, so the v() in front does not appear in the
  // expectations.
  for (const auto& [t, text] : cases) EXPECT_EQ(testing::last_step_text(t), text);
}

// Under camel spelling the run's message names the step and its refusal in
// camelCase, through every terminal's road (the driver).
TEST(CompilerTest, MisplacedModulatorMessagesFollowTheSpelling) {
  // The graph has to outlive the compiled traversal, which is run against it further down.
  graph::TraversalGraph modern = graph::build_modern_graph();
  Result<CompiledTraversal> c =
      testing::compiled_for_driver(modern, GraphAccess::kRead, v().out_e().by("x"), true);
  ASSERT_TRUE(c.has_value());
  // The spelling is set after compiling and still changes the message, so the names are chosen
  // when the error is reported and not when the step is built.
  c->with_options.insert("render.spelling", value::Value::string("camel"));
  Result<TraverserBatch> out = execute_to_list(*c);
  // The run has to fail here, and the error is read right after.
  ASSERT_FALSE(out.has_value());
  // Compares the innermost cause, so that context added around the error on its way out does not
  // matter.
  EXPECT_EQ(error::root_cause(*out.error()).message(),
            "`outE()` cannot use its by() #1: outE() does not take by() modulators");
}

// ---- source options --------------------------------------------------------------

struct SourceOptionCase {
  // Recorded on __() and used twice by the test: once turned into a call on g and once as a child
  // traversal.
  Traversal option;
  const char* entry;
};

// The same recorded option must vanish on g and become one failing filter inside a child. Both
// halves start from one record, so a difference in the outcome comes from the place of the option
// and not from the way it was recorded.
TEST(CompilerTest, SourceOptionsAreSkippedOnGAndFailInsideAChild) {
  const SourceOptionCase cases[] = {
      {__().with_sack(val(1)), "with_sack"},
      {__().with_side_effect("k", val(1)), "with_side_effect"},
      {__().with_path(), "with_path"},
  };
  for (const SourceOptionCase& c : cases) {
    // On g: exactly the start step.
    ScriptGraphTraversalSource source = c.option.source();
    // Clearing both flags turns the copied source from an anonymous traversal into one that counts
    // as started on g. The option recorded in the case itself stays as it was.
    source.detached = false;
    source.anonymous = false;
    const Traversal on_g = Traversal(source).v();
    // An option that left an entry behind would show up as a second line in this comparison.
    EXPECT_EQ(entries_of(on_g), Lines{"Start v v()"}) << c.entry;

    Result<step::Pipeline> child = compile_child(c.option);
    ASSERT_TRUE(child.has_value());
    // The entry is read by index below, so the size must be exactly one.
    ASSERT_EQ(child->size(), 1u);
    const step::PipelineEntry& entry = (*child)[0];
    EXPECT_EQ(entry.family(), step::StepFamily::kFilter);
    EXPECT_EQ(entry.name(), c.entry);
    // The text shows the name with empty brackets; the arguments of the option, such as the sack
    // value 1, are not part of it.
    EXPECT_EQ(step::step_entry_name(entry), std::string(c.entry) + "()");
    TraversalContext ctx;
    // Calls the filter directly with a default context and an empty traverser. The error comes
    // back all the same, which shows that it depends neither on the graph nor on the traverser.
    Result<bool> kept = entry.as<step::FilterStep>()->test(ctx, Traverser{});
    // A value here, even false, would mean that the option was quietly accepted or filtered
    // instead of refused.
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error()->message(), "`" + std::string(c.entry) +
                                           "()` configures the traversal source g and cannot be "
                                           "used inside a child traversal");
  }
}

// ---- infix connectives -----------------------------------------------------------

// A record list as text: kinds by script name, children in brackets.
template <class Calls>
std::string shape(const Calls& calls) {
  // Walks the calls in order and puts a blank between them. For and() and or() over traversals it
  // goes into the children, so v().has("k").or_().has("m") reads "v or[has | has]" after the
  // rewrite. An empty list gives an empty text, which is why a connective with nothing before it
  // reads "and[ | out]".
  std::string out;
  for (const StepCall& c : calls) {
    if (!out.empty()) out += ' ';
    out += step_call_name(c.kind());
    if (const ChildArgs* a = std::get_if<ChildArgs>(&c.payload())) {
      // Other kinds that carry child arguments show their name only; the rewrite creates just
      // these two.
      if (c.kind() == StepCallKind::kAndTraversals || c.kind() == StepCallKind::kOrTraversals) {
        out += '[';
        for (std::size_t i = 0; i < a->children.size(); ++i) {
          if (i != 0) out += " | ";
          // Recursion brings out nested groups, while an infix marker that is still waiting inside
          // a child shows as a plain name without brackets.
          out += shape(a->children[i].calls);
        }
        out += ']';
      }
    }
  }
  return out;
}

struct ConnectiveCase {
  const char* name;
  Traversal traversal;
  // Decides where the start step goes: for one and the same traversal, true gives "v or[has |
  // has]" and false gives "or[v has | has]".
  bool root;
  const char* rewritten;
};

// The cases cover what stays in front of the group and how the rest is split. Source options, a
// root start step and an as() right after it stay outside. Each marker starts a new child, so two
// or() markers give three children, and a marker at the end or two in a row leave an empty one. In
// a or() b and() c only the or is split at this level; the second child keeps its and marker and
// is lowered later.
TEST(CompilerTest, InfixConnectivesAreGroupedBeforeTheLoop) {
  const ConnectiveCase cases[] = {
      {"and after the start step", v().and_().out(), true, "v and[ | out]"},
      {"root keeps the start step outside", v().has("k").or_().has("m"), true,
       "v or[has | has]"},
      {"child takes the start step in", v().has("k").or_().has("m"), false,
       "or[v has | has]"},
      {"marker first", g().or_().has("m"), true, "or[ | has]"},
      {"as stays outside in a child", __().as({"x"}).has("k").and_().has("m"), false,
       "as and[has | has]"},
      {"source options and start step stay outside",
       g().with_sack(val(1)).v().has("k").or_().has("m"), true,
       "with_sack/with_side_effect/with_path v or[has | has]"},
      {"two markers give three children", v().has("a").or_().has("b").or_().has("c"), true,
       "v or[has | has | has]"},
      {"and binds more tightly", v().has("a").or_().has("b").and_().has("c"), true,
       "v or[has | has and has]"},
      {"marker at the end", v().out().and_(), true, "v and[out | ]"},
      {"two markers in a row", v().out().or_().or_().in(), true, "v or[out |  | in]"},
      {"no marker", v().out(), true, "v out"},
      {"as after the start step stays outside", v().as({"a"}).has("k").or_().has("m"), true,
       "v as or[has | has]"},
  };
  for (const ConnectiveCase& c : cases) {
    // The rewrite is tested without compiling, so an error here points to the grouping and not to
    // a lowering.
    EXPECT_EQ(shape(lower_connectives(c.traversal.source(), c.root)), c.rewritten)
        << c.name;
  }
}

TEST(CompilerTest, AChildLowersItsOwnAndMarkers) {
  // x or() y and() z: the second child of the or, lowered in its turn as a
  // child, is and(y, z).
  const std::vector<StepCall> top = lower_connectives(v().has("x").or_().has("y").and_().has("z").source(), true);
  // The two records are the start step and the or() over its children; the second one is read
  // below.
  ASSERT_EQ(top.size(), 2u);
  // at() instead of plain indexing, so a missing second child throws and fails the test instead of
  // reading out of range.
  const ScriptGraphTraversalSource& second = top[1].args<ChildArgs>().children.at(1);
  EXPECT_EQ(shape(lower_connectives(second, false)), "and[has | has]");
}

// The children cut out by the rewrite must behave like the traversal they came from, so they need
// its options and its detached flag.
TEST(CompilerTest, RewriteCopiesTheSourceIntoTheChildren) {
  ScriptGraphTraversalSource s = v().out().and_().in().source();
  s.options.emplace_back(value::ShortString("evaluationTimeout"), val(5));
  // Set by hand because a traversal started with v() would not show whether the flag is copied.
  s.detached = true;
  const std::vector<StepCall> calls = lower_connectives(s, true);
  // Again the start step and the connective; calls[1] holds the children checked in the loop.
  ASSERT_EQ(calls.size(), 2u);
  for (const ScriptGraphTraversalSource& child : calls[1].args<ChildArgs>().children) {
    // The option is read by index next, so its absence has to end the test.
    ASSERT_EQ(child.options.size(), 1u);
    EXPECT_EQ(std::string_view(child.options[0].first), "evaluationTimeout");
    EXPECT_TRUE(child.detached);
    EXPECT_FALSE(child.anonymous);
  }
}

// ---- by() projections --------------------------------------------------------------

struct ByCase {
  const char* name;
  ByArg arg;
  step::ByProjection::Kind kind;
  // The projection as text. It can differ from the argument: by("id") is shown as T.id, since the
  // key was turned into a token.
  const char* text;
};

// Only the exact texts "id" and "label" become tokens. "Id" and " id" differ by case or by a blank
// and remain property keys. A list of labels gets a projection of its own, and a traversal is
// compiled as a child.
TEST(CompilerTest, ByArgumentsBecomeTheirProjections) {
  using Kind = step::ByProjection::Kind;
  using Form = ByArg::Form;
  const ByCase cases[] = {
      {"text id is T.id", by_key("id"), Kind::kId, "T.id"},
      {"T.id", by_token(Form::kId), Kind::kId, "T.id"},
      {"text label is T.label", by_key("label"), Kind::kLabel, "T.label"},
      {"T.label", by_token(Form::kLabel), Kind::kLabel, "T.label"},
      {"other case stays a key", by_key("Id"), Kind::kProperty, "\"Id\""},
      {"blanks stay a key", by_key(" id"), Kind::kProperty, "\" id\""},
      {"a key", by_key("name"), Kind::kProperty, "\"name\""},
      {"T.value", by_token(Form::kValue), Kind::kValue, "T.value"},
      {"T.key", by_token(Form::kKey), Kind::kKey, "T.key"},
      {"By.Count", by_token(Form::kCount), Kind::kCount, "By.Count"},
      {"order", by_order(Order::kDesc), Kind::kOrder, "Order.desc"},
      {"column", by_column(Column::kValues), Kind::kColumn, "Column.values"},
      {"label list", by_labels({"a", "b"}), Kind::kKeyList, "[\"a\", \"b\"]"},
      {"bare by() is identity", by_traversal(__().identity()), Kind::kTraversal,
       "__.identity()"},
      {"traversal", by_traversal(__().v().count()), Kind::kTraversal, "__.v().count()"},
  };
  for (const ByCase& c : cases) {
    // Lowering needs a pipeline to refer to, but by_projection gives back its result as a value,
    // so this one is not looked at afterwards.
    step::Pipeline scratch;
    // Depth 0 leaves the full nesting allowance for the cases that compile a child traversal.
    const internal::Lowering lowering(scratch, false, 0);
    Result<step::ByProjection> p = internal::by_projection(lowering, c.arg);
    // The projection is used through p below, so a refused argument must end the test here.
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(p->kind(), c.kind) << c.name;
    std::string text;
    p->display(text);
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// ---- records ------------------------------------------------------------------

TEST(CompilerTest, EqualCallsRecordEqualRecords) {
  // to(Direction, labels) records the kind of out/in/both.
  const Traversal pairs[][2] = {
      {v().out({"knows"}), v().to(Direction::kOut, {"knows"})},
      {v().in({"knows"}), v().to(Direction::kIn, {"knows"})},
      {v().both_e(), v().to_e(Direction::kBoth)},
      {v().in_v(), v().to_v(Direction::kIn)},
  };
  // Kind, payload alternative and names are compared in turn, because equal kinds alone would not
  // show that the labels survived.
  for (const auto& pair : pairs) {
    EXPECT_EQ(shape(pair[0].calls()), shape(pair[1].calls()));
    // index() tells which alternative of the payload variant is held, so two records of one kind
    // with differently shaped payloads would be caught.
    EXPECT_EQ(pair[0].calls().back().payload().index(), pair[1].calls().back().payload().index());
    // Labels are compared only where the payload holds names; for a pair with another payload the
    // check ends with the index above.
    if (const NameArgs* names = std::get_if<NameArgs>(&pair[0].calls().back().payload())) {
      EXPECT_EQ(names->names, pair[1].calls().back().args<NameArgs>().names);
    }
  }
  // The split of has() with a label happens while recording: the builder already leaves two
  // records, and the compiler only lowers them one by one.
  EXPECT_EQ(shape(v().has("person", "name", val("x")).calls()), "v has_label has");
}

// The constructor checks the payload against the kind and ends the process on a mismatch, so
// lowerings can read the arguments of a record without testing the variant first. GoogleTest runs
// the dying statement apart from the test itself.
TEST(CompilerDeathTest, ARecordRefusesThePayloadOfAnotherKind) {
  EXPECT_DEATH(StepCall(StepCallKind::kV, NoArgs{}), "payload of another kind");
  EXPECT_DEATH(StepCall(StepCallKind::kCount, NameArgs{}), "payload of another kind");
  // The counterpart of the lines above: without a payload argument, count() is accepted and gets
  // its fitting one.
  EXPECT_EQ(StepCall(StepCallKind::kCount).kind(), StepCallKind::kCount);
}

// The traversal mixes a start step, labels, an injected value, a child traversal and two
// modulators that count() refuses. Compilation must neither fail nor consume any of them, since
// one record may be compiled again.
TEST(CompilerTest, CompilingTwiceGivesEqualPipelinesAndLeavesTheRecord) {
  const Traversal t = v({"1"}).as({"a"}).inject({val(2)}).count().by(__().v().count()).by("x");
  // Taken before compiling, as the reference for the comparison with the record afterwards.
  const Traversal before = t;
  Result<step::Pipeline> first = compile(t);
  Result<step::Pipeline> second = compile(t);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(describe_entries(*first), describe_entries(*second));
  // Compares the kinds in order; the by() argument, which this text does not show, is checked
  // separately below.
  EXPECT_EQ(shape(t.calls()), shape(before.calls()));
  // The by() child was compiled, not moved out of the record.
  ASSERT_EQ(t.calls()[4].args<ByArgs>().by.child.size(), 1u);
  EXPECT_EQ(shape(t.calls()[4].args<ByArgs>().by.child[0].calls), "v count");
  // Independent step objects.
  EXPECT_NE(&(*first)[0].step(), &(*second)[0].step());
}

// ---- what this build cannot compile ------------------------------------------------

// A record of `kind` with an empty payload of its shape, when that shape
// has an empty form.
template <std::size_t I>
std::optional<StepCallPayload> empty_payload() {
  // An alternative without a default constructor has no empty form. The branch not taken is
  // dropped at compile time, so the function also compiles for such a type.
  if constexpr (std::is_default_constructible_v<std::variant_alternative_t<I, StepCallPayload>>) {
    return StepCallPayload(std::in_place_index<I>);
  } else {
    return std::nullopt;
  }
}
// Builds a record for a kind known only at run time. The index sequence covers the alternatives of
// the payload variant, and an alternative without an empty form leads to nullopt.
template <std::size_t... I>
std::optional<StepCall> empty_record(StepCallKind kind, std::index_sequence<I...>) {
  using Make = std::optional<StepCallPayload> (*)();
  // One maker per alternative, in variant order. The table turns the run-time index from
  // payload_shape_of into the compile-time index that the template needs.
  static constexpr Make kMakers[] = {&empty_payload<I>...};
  std::optional<StepCallPayload> payload = kMakers[payload_shape_of(kind)]();
  if (!payload) return std::nullopt;
  // The payload has the shape that belongs to the kind, which the constructor of StepCall insists
  // on.
  return StepCall(kind, std::move(*payload));
}

// Every kind still waiting for its step fails to compile with
// NotImplemented naming the step, also from inside a child.
TEST(CompilerTest, AKindWithoutItsStepFailsNamingTheStep) {
  // Takes the kinds from the claims rather than from a list of its own, so the test follows the
  // pending list as it changes. With an empty list it passes without compiling anything.
  for (const internal::LoweringClaim& c : internal::lowering_claims()) {
    if (c.claimant != "pending") continue;
    const std::optional<StepCall> made = empty_record(
        c.kind, std::make_index_sequence<std::variant_size_v<StepCallPayload>>());
    // A kind whose payload has no empty form cannot be tried here and is left out.
    if (!made) continue;
    const StepCall& record = *made;
    const std::string message = "Feature not implemented yet: the " +
                                std::string(step_call_name(c.kind)) + "() step (not supported yet)";
    Traversal root = v().call(record.kind(), record.payload());
    Result<step::Pipeline> p = compile(root);
    ASSERT_FALSE(p.has_value()) << message;
    EXPECT_EQ(p.error()->message(), message);
    // as() gives by() no step to modulate, yet the expected error is still the NotImplemented one:
    // the child fails to compile before the place of the by() can matter.
    p = compile(v().as({"a"}).by(__().call(record.kind(), record.payload())));
    ASSERT_FALSE(p.has_value()) << message;
    EXPECT_EQ(p.error()->message(), message);
  }
}

// Every kind is lowered by exactly one lowering file, or waits on the list of
// pending kinds, or is folded away by the connective rewrite: a lowering row
// deleted, or claimed twice, fails here.
TEST(CompilerTest, EveryKindHasExactlyOneLoweringOrPendingPlace) {
  // One slot per kind collects the names of its claimants, so a failure can print who they are and
  // not just how many.
  std::vector<std::vector<std::string_view>> claims(kStepCallKindCount);
  for (const internal::LoweringClaim& c : internal::lowering_claims()) {
    // The kind is used as an index on the next line, so a value outside the range must end the
    // test first.
    ASSERT_LT(static_cast<std::size_t>(c.kind), kStepCallKindCount);
    claims[static_cast<std::size_t>(c.kind)].push_back(c.claimant);
  }
  for (std::size_t i = 0; i < kStepCallKindCount; ++i) {
    const auto kind = static_cast<StepCallKind>(i);
    // Zero claims mean that compiling the kind would find no lowering; two mean that one lowering
    // row replaces another in the table.
    EXPECT_EQ(claims[i].size(), 1u) << "kind " << i << " (" << step_call_name(kind) << ") claimed by "
                                    << ::testing::PrintToString(claims[i]);
  }
}

// A record missing what its kind needs comes only from a faulty builder: it
// compiles to an internal error naming the step and the part, never to a
// throw or a read past the record.
TEST(CompilerTest, AMalformedRecordIsAnInternalError) {
  ByArg child_less;
  // The form promises a traversal while the child list stays empty, which is the contradiction the
  // by() lowering has to notice.
  child_less.form = ByArg::Form::kTraversal;
  MergeArgs merge_from_nothing;
  // The same contradiction for merge_v(): the form says traversal, but none is given.
  merge_from_nothing.form = MergeArgs::Form::kTraversal;
  // Each row leaves out one part, and the message must name the step as the script calls it. The
  // predicate form of has() therefore reports has() too, and property() built from traversals
  // reports the second child as missing when it has only one.
  const std::pair<Traversal, const char*> cases[] = {
      {v().call(StepCallKind::kHas, KeyArgs{}),
       "Query execution error: internal error: the has() record lacks a key"},
      {v().call(StepCallKind::kHas,
                KeyArgs{{KeyOrPath::name(value::ShortString("k"))}, {}, 255, false}),
       "Query execution error: internal error: the has() record lacks a value"},
      {v().call(StepCallKind::kHasP, PredicateArgs{PredicateArg::eq(val(1)), {}, {}}),
       "Query execution error: internal error: the has() record lacks a key"},
      {v().call(StepCallKind::kProperty, KeyArgs{}),
       "Query execution error: internal error: the property() record lacks a key"},
      {v().call(StepCallKind::kNot, ChildArgs{}),
       "Query execution error: internal error: the not() record lacks a child traversal"},
      {v().call(StepCallKind::kPropertyTraversals,
                ChildArgs{{__().v().source()}, {}, {}, {}, 0, {}}),
       "Query execution error: internal error: the property() record lacks a child traversal"},
      {v().call(StepCallKind::kBy, ByArgs{child_less}),
       "Query execution error: internal error: the by() record lacks a child traversal"},
      {v().call(StepCallKind::kMergeV, merge_from_nothing),
       "Query execution error: internal error: the merge_v() record lacks a child traversal"},
      // Inside a child the same error reaches the caller.
      {v().where(__().call(StepCallKind::kRepeat, ChildArgs{})),
       "Query execution error: internal error: the repeat() record lacks a child traversal"},
  };
  for (const auto& [t, message] : cases) {
    Result<step::Pipeline> p = compile(t);
    // The error is read on the next line, so a record that compiles after all must stop the test.
    ASSERT_FALSE(p.has_value()) << message;
    EXPECT_EQ(p.error()->message(), message);
  }
}

// Child traversals nested `levels` deep through by().
Traversal nested(std::uint64_t levels) {
  // With levels 0 this is a plain __.v(). Each round wraps the previous traversal in one more
  // by(), so the innermost one is compiled at a depth equal to levels.
  Traversal t = __().v();
  for (std::uint64_t i = 0; i < levels; ++i) t = __().v().by(t);
  return t;
}

// Tests both sides of the limit. The outermost traversal has depth 0, so 64 levels reach depth 64
// and compile, while 65 levels ask for depth 65 and are refused.
TEST(CompilerTest, ChildTraversalsNestUpToTheLimit) {
  const std::pair<std::uint64_t, bool> cases[] = {
      {kMaxChildNesting, true},
      {kMaxChildNesting + 1, false},
  };
  for (const auto& [levels, ok] : cases) {
    Result<step::Pipeline> p = compile_child(nested(levels));
    EXPECT_EQ(p.has_value(), ok) << levels;
    // The message is checked only for the refused case; it names the limit and the depth at which
    // the compiler gave up.
    if (!p) {
      EXPECT_EQ(p.error()->message(),
                "Resource limit 'child traversal nesting' exceeded (limit 64, reached 65)");
    }
  }
}

// A record can nest far deeper than compiling allows: it is still refused
// by its depth, printed with a bounded depth and freed without recursing,
// through each payload that holds a child (by(), a child list, option()).
TEST(CompilerTest, DeepRecordsAreRefusedPrintedAndFreed) {
  // Far more levels than a recursive walk could count on fitting in the stack, so a printer or a
  // destructor that recursed once per level would be likely to crash here.
  constexpr int kLevels = 100000;
  // One function per way of holding a child, because each payload could be copied, printed or
  // freed by different code.
  const std::vector<std::function<Traversal(const Traversal&)>> wraps = {
      [](const Traversal& t) { return __().v().by(t); },
      [](const Traversal& t) { return __().where(t); },
      [](const Traversal& t) { return __().choose(__().out()).option(val(1), t); },
  };
  for (const auto& wrap : wraps) {
    Traversal t = __().v();
    for (int i = 0; i < kLevels; ++i) t = wrap(t);
    // The compiler goes down 64 levels and refuses the next, whatever lies below. The message
    // therefore says "reached 65" and not the real depth of the record.
    Result<step::Pipeline> p = compile_child(t);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error()->message(),
              "Resource limit 'child traversal nesting' exceeded (limit 64, reached 65)");
    // The ellipsis marks the place where the printer stopped going deeper.
    EXPECT_NE(step_calls_text(t.calls()).find("…"), std::string::npos);
    // Freeing each copy, the last one frees the records.
    const Traversal copy = t;
    t = Traversal();
  }
}

// ---- predicates ------------------------------------------------------------------

TEST(CompilerTest, PredicatesCompileVariantByVariant) {
  using value::PredicateKind;
  // and_, or_ and not_ return a Result because they can refuse to nest too deep. These cases are a
  // few levels deep at most, so they are dereferenced directly. The expected texts show the
  // nesting: the or() stays inside the brackets of and(), and an operand of -0.0 is shown as 0.0.
  const std::pair<PredicateArg, const char*> cases[] = {
      {PredicateArg::eq(val(1)), "P.eq(1)"},
      {PredicateArg::eq(val(-0.0)), "P.eq(0.0)"},
      {PredicateArg::within({val("a"), val(2)}), "P.within([\"a\", 2])"},
      {PredicateArg::within({}), "P.within([])"},
      {PredicateArg::range(PredicateKind::kBetween, val(1), val(5)), "P.between(1, 5)"},
      {*PredicateArg::and_(PredicateArg::gt(val(1)),
                           *PredicateArg::or_(PredicateArg::lt(val(5)), PredicateArg::eq(val(9)))),
       "P.gt(1).and(P.lt(5).or(P.eq(9)))"},
      {*PredicateArg::not_(PredicateArg::eq(val(true))), "P.not(P.eq(true))"},
  };
  for (const auto& [arg, text] : cases) {
    Result<value::Predicate> p = compile_predicate(arg);
    // The compiled predicate is dereferenced for its text on the next line.
    ASSERT_TRUE(p.has_value()) << text;
    EXPECT_EQ(value::fmt_predicate(*p), text);
  }
  // A list operand is compared as its text.
  Result<value::Predicate> list = compile_predicate(PredicateArg::eq(
      value::Value::list(value::ValueList{val(1), val(2)})));
  ASSERT_TRUE(list.has_value());
  // The operand handed over was a list of two numbers, so a string kind shows that it was
  // converted during compilation.
  EXPECT_EQ(list->operand().kind(), value::PredicateOperand::Kind::kString);
}

// A script can combine predicates in a loop; each combinator refuses to nest
// past the limit, so no predicate deep enough to exhaust the stack of the
// recursive copy, destruction or compilation is ever built. Both sides of
// and/or count, and a refused step leaves nothing half built.
TEST(CompilerTest, PredicateNestingIsBoundedWhereItIsBuilt) {
  using Combine = Result<PredicateArg> (*)(PredicateArg);
  const struct {
    const char* name;
    // Takes the predicate by value, so a combinator may consume its argument without touching the
    // one kept by the loop.
    Combine combine;
  } cases[] = {
      {"not", [](PredicateArg p) { return PredicateArg::not_(std::move(p)); }},
      {"p.and(q)", [](PredicateArg p) { return PredicateArg::and_(std::move(p), PredicateArg::eq(val(2))); }},
      {"q.or(p)", [](PredicateArg p) { return PredicateArg::or_(PredicateArg::eq(val(2)), std::move(p)); }},
  };
  for (const auto& c : cases) {
    // A single comparison has depth 1, which is why the counter below starts at 1 too.
    PredicateArg p = PredicateArg::eq(val(1));
    std::uint32_t built = 1;
    // p is copied into the call and not moved, so it is still the deepest valid predicate after a
    // combination has been refused.
    Result<PredicateArg> next = c.combine(p);
    // The second condition ends the loop if the limit never takes effect; with a limit of 128 that
    // is after 1280 levels.
    for (; next.has_value() && built < 10 * kMaxPredicateDepth; ++built) {
      // The value is moved out of next, which is replaced on the following line before anyone
      // reads it again.
      p = std::move(*next);
      next = c.combine(p);
    }
    // Each accepted combination raises both the counter and the depth by one. From 1 they reach
    // 128 together, and the attempt at 129 is refused.
    EXPECT_EQ(built, kMaxPredicateDepth) << c.name;
    EXPECT_EQ(p.depth(), kMaxPredicateDepth) << c.name;
    ASSERT_FALSE(next.has_value()) << c.name;
    EXPECT_EQ(next.error()->message(),
              "Resource limit 'predicate nesting' exceeded (limit 128)");
    // The deepest predicate that can be built compiles.
    EXPECT_TRUE(compile_predicate(p).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace knotwarden::traversal::compiler
