#include "knotwarden/engine/types/hashing.hpp"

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

TEST(HashingTest, WordsAreZeroExtendedAndWideNumbersKeepTheirHighBits) {
  const auto word = [](auto x) {
    EngineHasher h;
    h.write_word(x);
    return h.finish();
  };
  EXPECT_EQ(word(std::uint8_t{5}), word(std::uint64_t{5}));
  // -1 of eight bits is the number 255, not 2^64 - 1.
  EXPECT_EQ(word(std::int8_t{-1}), word(std::uint64_t{255}));
  EXPECT_NE(word(std::int64_t{-1}), word(std::uint64_t{255}));
  const auto wide = [](unsigned __int128 x) {
    EngineHasher h;
    h.write_u128(x);
    return h.finish();
  };
  EXPECT_NE(wide(1), wide(static_cast<unsigned __int128>(1) << 64 | 1));
  EXPECT_NE(wide(5), word(std::uint64_t{5}));
}

}  // namespace
}  // namespace knotwarden::engine
