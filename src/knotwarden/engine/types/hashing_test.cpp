#include "knotwarden/engine/types/hashing.hpp"

#include <gtest/gtest.h>

#include <cstring>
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

// Words, texts and raw bytes are one stream: any cut of the same bytes
// into writes, aligned to the hash's words or not, gives the same hash.
TEST(HashingTest, AnyCutOfTheSameBytesHashesAlike) {
  const std::string_view text = "the quick brown fox jumps over the lazy dog";
  EngineHasher whole;
  whole.write_bytes(text.data(), text.size());
  for (std::size_t first = 0; first <= 9; ++first) {
    for (std::size_t second = 0; first + second <= 20; ++second) {
      EngineHasher cut;
      cut.write_bytes(text.data(), first);
      cut.write_bytes(text.data() + first, second);
      for (std::size_t i = first + second; i < text.size(); ++i) cut.write_u8(static_cast<std::uint8_t>(text[i]));
      EXPECT_EQ(cut.finish(), whole.finish()) << first << "+" << second;
    }
  }
  // A word after an odd number of bytes spans two of the hash's words.
  const std::uint64_t w = 0x0102030405060708ULL;
  EngineHasher as_word;
  as_word.write_u8(9);
  as_word.write_u64(w);
  as_word.write_u32(0xA0B0C0D0u);
  unsigned char bytes[13] = {9};
  std::memcpy(bytes + 1, &w, 8);
  const std::uint32_t v = 0xA0B0C0D0u;
  std::memcpy(bytes + 9, &v, 4);
  EngineHasher as_bytes;
  as_bytes.write_bytes(bytes, sizeof bytes);
  EXPECT_EQ(as_word.finish(), as_bytes.finish());
  // The length counts: a zero byte more is another stream.
  EngineHasher longer = as_bytes;
  longer.write_u8(0);
  EXPECT_NE(longer.finish(), as_bytes.finish());
}

}  // namespace
}  // namespace knotwarden::engine
