/*
 * Pins the script text of each kind of policy and the pairing between a policy's kind and its
 * fallback. The text cases run as a table through fmt_cast_policy, so a new case is one row with a
 * policy and its expected text. The other test reads kind() and fallback() directly and checks
 * that copying a policy copies its fallback.
 */
#include "knotwarden/value/cast_policy.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {
namespace {

TEST(CastPolicyTest, TextForms) {
  PropertyMap fields;
  fields.insert(ShortString("a b"), Value::list({Value::integer(1), Value::float64(2.0)}));
  ValueMap keyed;
  // JSON object keys must be strings, so a map with an integer key prints in the g:Map form, its
  // list alternating key and value.
  keyed.insert(Value::integer(1), Value::boolean(true));
  const struct {
    CastPolicy policy;
    const char* text;
  } cases[] = {
      {CastPolicy(), "CastPolicy.Error"},
      {CastPolicy::error(), "CastPolicy.Error"},
      {CastPolicy::skip(), "CastPolicy.Skip"},
      {CastPolicy::with_default(Value::boolean(false)), "CastPolicy.Default(false)"},
      {CastPolicy::with_default(Value::integer(0)), "CastPolicy.Default(0)"},
      {CastPolicy::with_default(Value::float64(1.0)), "CastPolicy.Default(1.0)"},
      {CastPolicy::with_default(Value::null()), "CastPolicy.Default(null)"},
      {CastPolicy::with_default(Value::string(ShortString("say \"x\""))),
       R"(CastPolicy.Default("say \"x\""))"},
      {CastPolicy::with_default(Value::object(std::move(fields))),
       R"(CastPolicy.Default({"a b":[1,2.0]}))"},
      {CastPolicy::with_default(Value::map(std::move(keyed))),
       R"(CastPolicy.Default({"@type":"g:Map","@value":[1,true]}))"},
      // The text form never fails: a fallback JSON cannot hold shows as null.
      {CastPolicy::with_default(Value::float64(std::numeric_limits<double>::quiet_NaN())),
       "CastPolicy.Default(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_cast_policy(c.policy), c.text);
}

TEST(CastPolicyTest, KindsAndFallback) {
  // kind() casts the variant's index, so Kind and the variant must list their members in the same
  // order; a default-built policy holds index 0, Error.
  EXPECT_EQ(CastPolicy().kind(), CastPolicy::Kind::Error);
  EXPECT_EQ(CastPolicy::skip().kind(), CastPolicy::Kind::Skip);
  EXPECT_EQ(CastPolicy::skip().fallback(), nullptr);
  const CastPolicy d = CastPolicy::with_default(Value::integer(7));
  EXPECT_EQ(d.kind(), CastPolicy::Kind::Default);
  ASSERT_NE(d.fallback(), nullptr);
  EXPECT_EQ(d.fallback()->as_int(), 7);
  const CastPolicy copy = d;  // a copy owns its own fallback
  EXPECT_NE(copy.fallback(), d.fallback());
  EXPECT_EQ(*copy.fallback(), *d.fallback());
}

}  // namespace
}  // namespace knotwarden::value
