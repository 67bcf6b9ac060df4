#include "knotwarden/engine/func/hashing.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace knotwarden::engine {
namespace {

TEST(HashingTest, CallHashesAgreeWhereRegistrationAndCallsMeet) {
  const std::vector<std::string_view> m = {"m", "sub"};
  const std::vector<std::string_view> n = {"n", "sub"};
  // The first module segment is counted, not hashed: any alias finds the function.
  EXPECT_EQ(call_hash(m, "f", 1), call_hash(n, "f", 1));
  EXPECT_NE(call_hash(m, "f", 1), call_hash(m, "f", 2));
  EXPECT_EQ(call_hash({}, "f", 2), hash_fn_name_arity("f", 2));
  EXPECT_NE(call_hash({}, "f", 2), var_hash({}, "f"));
  EXPECT_NE(mix_type_into_fn_hash(hash_fn_name_arity("f", 0), "i64"), hash_fn_name_arity("f", 0));
  EXPECT_NE(param_types_hash({}), 0u);
  // Texts are delimited: ("ab", "c") and ("a", "bc") differ.
  EngineHasher a;
  a.write_str("ab");
  a.write_str("c");
  EngineHasher b;
  b.write_str("a");
  b.write_str("bc");
  EXPECT_NE(a.finish(), b.finish());
}

}  // namespace
}  // namespace knotwarden::engine
