/*
 * Checks that string steps called from script text record the same step calls as the C++ record
 * builder. Each case pairs a script with a traversal built directly, and expect_form_parity
 * compares the two as text, then looks for a table row whose name has no case. The traversals are
 * recorded and never run against data, so the cases pin down argument handling, not string
 * results.
 */
#include <gtest/gtest.h>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/testing/form_parity.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script {
namespace {

namespace rb = traversal::compiler::testing;
using rb::__;
using rb::val;

TEST(StringStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  // The fixture itself answers only g and __, so the scope names used by the scripts must be bound
  // before the cases run; otherwise those scripts would record an error text.
  e.set_variable("local", engine::make_custom(Scope::kLocal));
  e.set_variable("global", engine::make_custom(Scope::kGlobal));
  constexpr Scope kLocal = Scope::kLocal;
  constexpr Scope kGlobal = Scope::kGlobal;
  // The first field must be the row's snake_case name even where the script calls the camelCase
  // alias, as with l_trim and lTrim, because coverage is looked up by row name. On the built side
  // std::nullopt stands for the script's ().
  const testing::ParityCase cases[] = {
      {"math", R"(g.v().values("age").math("_ * 2"))", rb::v().values({"age"}).math("_ * 2")},
      // Nothing about the expression is read when it is recorded.
      {"math", R"(g.v().math("_ * "))", rb::v().math("_ * ")},
      {"replace", R"(g.v().replace("ar", "AR"))", rb::v().replace("ar", "AR")},
      {"replace", R"(g.v().replace((), "x"))", rb::v().replace(std::nullopt, "x")},
      {"replace", R"(g.v().replace(local, "a", ()))", rb::v().replace("a", std::nullopt, kLocal)},
      {"conjoin", R"(g.v().conjoin("-"))", rb::v().conjoin("-")},
      {"conjoin", R"(g.v().conjoin(""))", rb::v().conjoin("")},
      {"concat", "g.v().concat()", rb::v().concat(std::vector<value::Value>{})},
      {"concat", R"(g.v().concat("-", "x"))", rb::v().concat({val("-"), val("x")})},
      {"concat", "g.v().concat(1)", rb::v().concat({val(1)})},
      {"concat", R"(g.v().concat(["a", "b"]))", rb::v().concat({value::Value::list({val("a"), val("b")})})},
      {"concat", R"(g.v().concat(__.values("name"), __.values("age")))",
       rb::v().concat(std::vector<rb::Traversal>{__().values({"name"}), __().values({"age"})})},
      {"format", R"(g.v().format("%{name} is %{age}"))", rb::v().format("%{name} is %{age}")},
      {"format", R"(g.v().format(""))", rb::v().format("")},
      {"split", R"(g.v().split(","))", rb::v().split(",")},
      {"split", "g.v().split(())", rb::v().split(std::nullopt)},
      {"split", R"(g.v().split(local, ""))", rb::v().split("", kLocal)},
      {"reverse", "g.v().reverse()", rb::v().reverse()},
      {"length", "g.v().length()", rb::v().length()},
      {"length", "g.v().length(local)", rb::v().length(kLocal)},
      {"trim", "g.v().trim()", rb::v().trim()},
      {"trim", "g.v().trim(global)", rb::v().trim(kGlobal)},
      {"trim", "g.v().trim(local)", rb::v().trim(kLocal)},
      {"l_trim", "g.v().l_trim()", rb::v().l_trim()},
      {"l_trim", "g.v().lTrim(local)", rb::v().l_trim(kLocal)},
      {"r_trim", "g.v().rTrim()", rb::v().r_trim()},
      {"r_trim", "g.v().r_trim(local)", rb::v().r_trim(kLocal)},
      {"to_lower", "g.v().toLower()", rb::v().to_lower()},
      {"to_lower", "g.v().to_lower(local)", rb::v().to_lower(kLocal)},
      {"to_upper", "g.v().to_upper()", rb::v().to_upper()},
      {"to_upper", "g.v().toUpper(global)", rb::v().to_upper(kGlobal)},
      {"substring", "g.v().substring(1, 3)", rb::v().substring(1, 3)},
      {"substring", "g.v().substring(-2)", rb::v().substring(kGlobal, -2)},
      {"substring", "g.v().substring(local, 1)", rb::v().substring(kLocal, 1)},
      {"substring", "g.v().substring(local, 1, 3)", rb::v().substring(kLocal, 1, 3)},
      // Positions beyond 32 bits saturate, in every form.
      {"substring", "g.v().substring(0, 4294967296)", rb::v().substring(0, 2147483647)},
      {"substring", "g.v().substring(global, 0, 4294967296)", rb::v().substring(kGlobal, 0, 2147483647)},
      {"substring", "g.v().substring(-4294967296)", rb::v().substring(kGlobal, -2147483648LL)},
      {"substring", "g.v().substring(4294967296, -4294967296)", rb::v().substring(2147483647, -2147483648LL)},
      {"substring", "g.v().substring(local, -3000000000)", rb::v().substring(kLocal, -2147483648LL)},
  };
  // A script that fails yields a text starting with "error: ", so it shows up as a mismatch with
  // the built side. Coverage goes by name alone: one length case satisfies both length rows, so a
  // new overload of an existing name needs its case added by hand. No row is exempt here.
  testing::expect_form_parity(e, cases, {internal::string_step_forms()});
}

}  // namespace
}  // namespace knotwarden::script
