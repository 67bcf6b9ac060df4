#include <gtest/gtest.h>

#include <string>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"

namespace knotwarden::script::tokens {
namespace {

// The value a script holds is copied into every step record and destroyed
// with it; the deepest predicate a script can build must survive both.
TEST(PredicateTokensTest, TheDeepestPredicateCopiesAndDies) {
  Result<ArgP> p = ArgP::eq(value::Value::integer(1));
  while (p && p->depth() < traversal::compiler::kMaxPredicateDepth) p = ArgP::not_(std::move(*p));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(ArgP::not_(*p).has_value());
  EXPECT_FALSE(ArgP::and_(*p, ArgP::eq(value::Value::integer(2))).has_value());
  engine::Dynamic boxed = engine::make_custom(*p);
  const engine::Dynamic copy = boxed;
  EXPECT_EQ(engine::custom_data<ArgP>(copy)->depth(), traversal::compiler::kMaxPredicateDepth);
}

}  // namespace
}  // namespace knotwarden::script::tokens
