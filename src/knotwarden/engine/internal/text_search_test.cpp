/*
 * Compares find_text and rfind_text with std::string's own find and rfind on random short-alphabet
 * strings, then pins down fixed edge cases. The lengths used reach both the hand-written two-way
 * search and the memmem path.
 */
#include "knotwarden/engine/internal/text_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace knotwarden::engine::internal {
namespace {

// Against the library search on texts of a two- or three-letter alphabet,
// where periodic patterns and near misses are common.
TEST(TextSearchTest, AgreesWithTheLibrarySearch) {
  // The constant seed makes every run draw the same strings, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    const int letters = 2 + round % 2;
    const auto make = [&](std::size_t n) {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % letters));
      return s;
    };
    // Every fourth pattern straddles the length where the C library's
    // search takes over.
    const std::size_t length = round % 4 == 3 ? 250 + rng() % 20 : 32 + rng() % 40;
    const std::string pattern = make(length);
    std::string text = make(rng() % (length * 6));
    if (round % 3 == 0 && text.size() > pattern.size()) text.replace(rng() % (text.size() - pattern.size()), pattern.size(), pattern);
    // The offset can be one past text.size(), where both searches must answer npos.
    const std::size_t from = text.empty() ? 0 : rng() % (text.size() + 2);
    ASSERT_EQ(find_text(text, pattern, from), text.find(pattern, from)) << text << " / " << pattern << " @" << from;
    const std::size_t end = std::min(from, text.size());
    // rfind limits where a match starts, rfind_text where it ends: with end 50 and a 40-byte
    // pattern the last start is 10. The guard keeps the subtraction from wrapping.
    const std::size_t expected = end < pattern.size() ? std::string::npos : text.rfind(pattern, end - pattern.size());
    ASSERT_EQ(rfind_text(text, pattern, end), expected) << text << " / " << pattern << " ending by " << end;
  }
}

TEST(TextSearchTest, EdgeCases) {
  const std::string p(40, 'a');
  EXPECT_EQ(find_text(p, p), 0u);
  EXPECT_EQ(find_text(p + "b" + p, "b" + p), 40u);
  EXPECT_EQ(find_text(p, p + "a"), std::string::npos);
  EXPECT_EQ(find_text("abc", "", 3), 3u);
  EXPECT_EQ(find_text("abc", "", 4), std::string::npos);
  EXPECT_EQ(find_text(std::string(1 << 20, 'a'), std::string(1 << 18, 'a') + "b"), std::string::npos);
  // Read backwards this pattern is a long run of 'a' and then 'b', the costly shape for a
  // place-by-place search.
  EXPECT_EQ(rfind_text(std::string(1 << 20, 'a'), "b" + std::string(1 << 18, 'a'), 1 << 20), std::string::npos);
  EXPECT_EQ(rfind_text(p + "b" + p, p + "b", 81), 0u);
}

}  // namespace
}  // namespace knotwarden::engine::internal
