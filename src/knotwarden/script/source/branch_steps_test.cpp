/*
 * Runs branching scripts and checks that they record the same steps as the record builder `rb`
 * does when called directly. Predicates and tokens reach the scripts as variables, so a script
 * says `gt30` or `t_label` where a user would write a predicate or token. Each row pairs a script
 * with the builder traversal it must match, and the whole table is handed to expect_form_parity
 * together with the branch form table.
 */
#include <gtest/gtest.h>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;
using rb::__;
using rb::val;
using traversal::compiler::PredicateArg;
using traversal::compiler::PropertyMapArgs;

// Sets nothing but the form, leaving the other ArgBy members at their defaults; the label and id
// tokens below need no more than that.
ArgBy branch_test_token(ArgBy::Form form) {
  ArgBy by;
  by.form = form;
  return by;
}

TEST(BranchStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  // The variables have to exist before a script that names them runs. make_custom wraps the C++
  // object itself, so a form sees a real PredicateArg, ArgBy or Merge and not a string or number.
  e.set_variable("gt30", engine::make_custom(PredicateArg::gt(val(30))));
  e.set_variable("t_label", engine::make_custom(branch_test_token(ArgBy::Form::kLabel)));
  e.set_variable("t_id", engine::make_custom(branch_test_token(ArgBy::Form::kId)));
  e.set_variable("pick_none", engine::make_custom(traversal::step::Pick::kNone));
  e.set_variable("on_create", engine::make_custom(Merge::kOnCreate));
  e.set_variable("on_match", engine::make_custom(Merge::kOnMatch));
  e.set_variable("card_list", engine::make_custom(Cardinality::kList));
  // The same predicate is expected in two shapes. The choose rows turn it into a child traversal,
  // `__().is(gt 30)`, while the option row keeps it as a key and so compares with this compiled
  // predicate.
  const value::Predicate gt30 = traversal::compiler::compile_predicate(PredicateArg::gt(val(30))).value();
  // The entry that `#{name: "x"}` must become; both on_create rows share it, with and without a
  // cardinality.
  const PropertyMapArgs::Entry name_x{value::ShortString("name"), val("x"), 255};
  // The first column stays in snake_case even where the script uses the other spelling, as with
  // flatMap. Some rows share one expectation on purpose: union takes its children as arguments or
  // as one array, and `choose(gt30, __.out())` must equal both the two-argument builder call and
  // the one with `__().identity()` as the third. Empty input is covered by `coalesce([])`,
  // `union()` and `option(on_match, ())`, the last giving no entries. The times rows sit at both
  // ends of the 32-bit range, 0 and 4294967295.
  const testing::ParityCase cases[] = {
      {"coalesce", R"(g.v().coalesce(__.values("age"), __.values("lang")))",
       rb::v().coalesce({__().values({"age"}), __().values({"lang"})})},
      {"coalesce", "g.v().coalesce([])", rb::v().coalesce({})},
      {"coalesce", "g.v().coalesce(__.out())", rb::v().coalesce({__().out()})},
      {"union", "g.v().union()", rb::v().union_({})},
      {"union", R"(g.v().union(__.out("knows"), __.out("created")))",
       rb::v().union_({__().out({"knows"}), __().out({"created"})})},
      {"union", R"(g.v().union([__.out("knows"), __.out("created")]))",
       rb::v().union_({__().out({"knows"}), __().out({"created"})})},
      {"optional", "g.v().optional(__.out())", rb::v().optional(__().out())},
      {"local", "g.v().local(__.out_e())", rb::v().local(__().out_e())},
      {"map", "g.v().map(__.out().count())", rb::v().map(__().out().count())},
      {"flat_map", R"(g.v().flat_map(__.out("knows")))", rb::v().flat_map(__().out({"knows"}))},
      {"flat_map", R"(g.v().flatMap(__.out("knows")))", rb::v().flat_map(__().out({"knows"}))},
      {"side_effect", "g.v().side_effect(__.out())", rb::v().side_effect(__().out())},
      {"side_effect", "g.v().sideEffect(__.out())", rb::v().side_effect(__().out())},
      {"choose", R"(g.v().choose(__.values("age"), __.out(), __.in()))",
       rb::v().choose(__().values({"age"}), __().out(), __().in())},
      {"choose", "g.v().choose(gt30, __.out())", rb::v().choose(__().is(PredicateArg::gt(val(30))), __().out())},
      {"choose", "g.v().choose(gt30, __.out())",
       rb::v().choose(__().is(PredicateArg::gt(val(30))), __().out(), __().identity())},
      {"choose", "g.v().choose(t_label)", rb::v().choose(__().label())},
      {"choose", R"(g.v().choose(__.values("age")))", rb::v().choose(__().values({"age"}))},
      {"branch", "g.v().branch(t_id)", rb::v().branch(__().id())},
      {"option", R"(g.v().branch(__.values("age")).option(29, __.values("name")))",
       rb::v().branch(__().values({"age"})).option(val(29), __().values({"name"}))},
      {"option", "g.v().option(pick_none, __.out())",
       rb::v().option(traversal::step::Pick::kNone, __().out())},
      {"option", "g.v().option(gt30, __.out())", rb::v().option(gt30, __().out())},
      {"option", R"(g.v().option(__.values("age"), __.out()))", rb::v().option(__().values({"age"}), __().out())},
      {"option", R"(g.v().option(on_create, #{name: "x"}))", rb::v().option(Merge::kOnCreate, {name_x})},
      {"option", R"(g.v().option(on_create, #{name: "x"}, card_list))",
       rb::v().option(Merge::kOnCreate, {name_x}, Cardinality::kList)},
      {"option", "g.v().option(on_match, ())",
       rb::v().option(Merge::kOnMatch, std::vector<PropertyMapArgs::Entry>{})},
      {"repeat", "g.v().repeat(__.out())", rb::v().repeat(__().out())},
      {"repeat", R"(g.v().repeat("a", __.out()))", rb::v().repeat("a", __().out())},
      {"repeat", R"(g.v().repeat("", __.out()))", rb::v().repeat("", __().out())},
      {"times", "g.v().repeat(__.out()).times(0)", rb::v().repeat(__().out()).times(0)},
      {"times", "g.v().repeat(__.out()).times(4294967295)", rb::v().repeat(__().out()).times(4294967295u)},
      {"until", R"(g.v().repeat(__.out()).until(__.has_label("software")))",
       rb::v().repeat(__().out()).until(__().has_label({"software"}))},
      {"emit", "g.v().repeat(__.out()).emit()", rb::v().repeat(__().out()).emit()},
      {"emit", R"(g.v().emit(__.has_label("software")))", rb::v().emit(__().has_label({"software"}))},
  };
  // Passing the form table along with the rows ties the test to the table, so a form added to the
  // table belongs here with a row of its own.
  testing::expect_form_parity(e, cases, {internal::branch_step_forms()});
}

}  // namespace
}  // namespace knotwarden::script
