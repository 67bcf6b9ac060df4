/*
 * Checks that the cast and list function scripts record what the record builder records for the
 * same call. Policies, scopes and types are put into the engine as variables, the rows pair
 * scripts with builder traversals, and expect_form_parity gets them together with the form table
 * from cast_list_step_forms.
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
using value::CastPolicy;
using value::GType;

// The list functions are numbered in the builder calls: combine is 0, difference 1, disjunct 2,
// intersect 3, merge 4 and product 5. A change to that numbering shows up here as a mismatch.
TEST(CastListStepsTest, FormsRecordAsTheRecordBuilderDoes) {
  testing::RecordingEngine e;
  e.set_variable("error", engine::make_custom(CastPolicy::error()));
  e.set_variable("skip", engine::make_custom(CastPolicy::skip()));
  // A policy that carries a value, so its row also checks that the 0 travels into the record.
  e.set_variable("fallback", engine::make_custom(CastPolicy::with_default(val(0))));
  e.set_variable("global", engine::make_custom(Scope::kGlobal));
  e.set_variable("long", engine::make_custom(GType::int64_type()));
  e.set_variable("number", engine::make_custom(GType::shape(GType::Shape::kNumber)));
  const value::Value list23 = value::Value::list({val(2), val(3)});
  // The expected form of the script map `#{a: 1}`, recorded as an object value for merge.
  value::PropertyMap a1;
  a1.insert(value::ShortString("a"), val(1));
  // A spelled-out error policy must equal leaving it out, as in `asString(error)` against
  // `as_string()`. The product row passes a traversal, which has to be recorded as a child and not
  // as a value. Scripts such as asBool and asNumber reach the same forms through their second
  // spelling.
  const testing::ParityCase cases[] = {
      {"combine", "g.v().combine([2, 3])", rb::v().list_function(0, list23)},
      // Any value is recorded; the step decides what it means when it runs.
      {"combine", "g.v().combine(1)", rb::v().list_function(0, val(1))},
      {"combine", R"(g.v().combine("x"))", rb::v().list_function(0, val("x"))},
      {"difference", "g.v().difference([2, 3])", rb::v().list_function(1, list23)},
      {"disjunct", "g.v().disjunct([2, 3])", rb::v().list_function(2, list23)},
      {"intersect", "g.v().intersect([2, 3])", rb::v().list_function(3, list23)},
      {"merge", "g.v().merge(#{a: 1})", rb::v().list_function(4, value::Value::object(a1))},
      {"product", "g.v().product(__.out().count())", rb::v().list_function(5, __().out().count())},
      {"as_string", "g.v().as_string()", rb::v().as_string()},
      {"as_string", "g.v().asString(error)", rb::v().as_string()},
      {"as_string", "g.v().as_string(fallback)", rb::v().as_string(CastPolicy::with_default(val(0)))},
      {"as_string", "g.v().as_string(global)", rb::v().as_string(Scope::kGlobal)},
      {"as_bool", "g.v().as_bool()", rb::v().as_bool()},
      {"as_bool", "g.v().asBool(error)", rb::v().as_bool()},
      {"as_bool", "g.v().as_bool(skip)", rb::v().as_bool(CastPolicy::skip())},
      {"as_number", "g.v().as_number()", rb::v().as_number()},
      {"as_number", "g.v().asNumber(number)", rb::v().as_number(GType::shape(GType::Shape::kNumber))},
      {"as_number", "g.v().as_number(long)", rb::v().as_number(GType::int64_type(), CastPolicy::error())},
      {"as_number", "g.v().as_number(long, skip)", rb::v().as_number(GType::int64_type(), CastPolicy::skip())},
      {"cast", "g.v().cast(long)", rb::v().cast(GType::int64_type())},
      {"cast", "g.v().cast(long, error)", rb::v().cast(GType::int64_type())},
      {"cast", "g.v().cast(long, skip)", rb::v().cast(GType::int64_type(), CastPolicy::skip())},
  };
  // One table is enough, as every step named in these rows is defined in it.
  testing::expect_form_parity(e, cases, {internal::cast_list_step_forms()});
}

}  // namespace
}  // namespace knotwarden::script
