/*
 * Checks that try_cast_dynamic either moves out a value of exactly the asked type or hands the
 * value back, and how it treats shared cells by their number of holders and by a writer's borrow.
 */
#include "knotwarden/script/dynamic/casts.hpp"

#include <gtest/gtest.h>

#include "knotwarden/script/dynamic/script_values.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

TEST(ScriptCastsTest, MismatchHandsTheValueBack) {
  auto r = try_cast_dynamic<ScriptUuid>(Dynamic::from_string("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().as_string().view(), "x");
  // The numbers would convert without loss, yet both directions are refused, because a cast goes
  // by the kind and never by the value.
  EXPECT_FALSE(try_cast_dynamic<double>(Dynamic::from_int(1)).has_value());
  EXPECT_FALSE(try_cast_dynamic<std::int64_t>(Dynamic::from_float(1.0)).has_value());
  EXPECT_FALSE(try_cast_dynamic<ScriptMap>(engine::make_custom(ScriptUuid{1})).has_value());
  EXPECT_EQ(try_cast_dynamic<ScriptUuid>(engine::make_custom(ScriptUuid{9}))->uuid, value::Uuid128{9});
}

TEST(ScriptCastsTest, SharedValues) {
  Dynamic held = Dynamic::into_shared(Dynamic::from_int(5));
  Dynamic second = held;
  EXPECT_EQ(held.as_shared().holders, 2u);
  EXPECT_EQ(*try_cast_dynamic<std::int64_t>(std::move(second)), 5);
  // The cast took its copy and let go of its hold, so `held` is again the only holder of the cell.
  EXPECT_EQ(held.as_shared().holders, 1u);
  // Held once: moved out of the cell.
  auto array = try_cast_dynamic<engine::Array>(Dynamic::into_shared(Dynamic::from_array({Dynamic::from_int(1)})));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->size(), 1u);
  // A cell inside a cell is read through both.
  EXPECT_EQ(*try_cast_dynamic<std::int64_t>(Dynamic::into_shared(Dynamic::into_shared(Dynamic::from_int(3)))), 3);
  // A writer holds it: not recognised, handed back still shared.
  held.as_shared_mut().borrow = -1;
  Dynamic again = held;
  auto refused = try_cast_dynamic<std::int64_t>(std::move(again));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().tag(), DynamicTag::Shared);
  held.as_shared_mut().borrow = 0;
}

}  // namespace
}  // namespace knotwarden::script
