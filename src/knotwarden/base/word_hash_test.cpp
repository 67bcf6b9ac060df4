#include "knotwarden/base/word_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace knotwarden::base {
namespace {

// The word reads overlap and skip around by length: a byte that no read
// covers would leave the hash unchanged when only that byte changes.
TEST(WordHashTest, EveryByteAndTheLengthCount) {
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string text(n, 'x');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 23);
    const std::uint64_t h = word_hash(text);
    for (std::size_t i = 0; i < n; ++i) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_NE(word_hash(changed), h) << "length " << n << ", byte " << i;
    }
    EXPECT_NE(word_hash(text + '\0'), h) << "length " << n;
  }
}

// Reads stay inside the view: the text's neighbours do not matter.
TEST(WordHashTest, OnlyTheViewIsRead) {
  const std::string a = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string b = "ZZ23456789abcdefghijklmnopqrstuvwxZZ";
  for (std::size_t n = 0; n <= 32; ++n) {
    EXPECT_EQ(word_hash(std::string_view(a).substr(2, n)),
              word_hash(std::string_view(b).substr(2, n)));
  }
}

// Tables place entries by the high half of the hash: sequential decimal ids,
// the commonest keys, spread evenly over its top bits.
TEST(WordHashTest, HighHalfSpreadsSequentialIds) {
  constexpr int kBuckets = 256;
  constexpr int kKeys = 256 * 400;
  std::array<int, kBuckets> count{};
  for (int i = 0; i < kKeys; ++i) ++count[word_hash(std::to_string(i)) >> 56];
  double chi2 = 0;
  for (const int c : count) chi2 += (c - 400.0) * (c - 400.0) / 400.0;
  // 255 degrees of freedom: the 99.9% point is about 330.
  EXPECT_LT(chi2, 330.0);
  std::unordered_set<std::uint32_t> tags;
  for (int i = 0; i < kKeys; ++i) tags.insert(static_cast<std::uint32_t>(word_hash(std::to_string(i)) >> 32));
  EXPECT_GT(tags.size(), kKeys - 5u);
}

}  // namespace
}  // namespace knotwarden::base
