#include "knotwarden/traversal/random_draw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace knotwarden::traversal {
namespace {

// Seeded draws are part of what a seeded traversal answers: these pins fail
// if the draw method changes, in any build. The values were computed apart
// from this code, from the ChaCha12 keystream of the PCG32-expanded seed.
TEST(RandomDrawTest, SeededIndexesAreTheSameInEveryBuild) {
  base::ChaChaRng rng = base::ChaChaRng::from_u64(42);
  std::vector<std::uint64_t> small;
  for (int i = 0; i < 6; ++i) small.push_back(uniform_index(rng, 10));
  std::vector<std::uint64_t> large;
  for (int i = 0; i < 3; ++i) large.push_back(uniform_index(rng, 1ULL << 40));
  EXPECT_EQ(small, (std::vector<std::uint64_t>{1, 5, 2, 5, 6, 4}));
  EXPECT_EQ(large, (std::vector<std::uint64_t>{37760327672, 456249877406, 810806732889}));
}

TEST(RandomDrawTest, IndexesStayBelowTheBoundAndCoverIt) {
  base::ChaChaRng rng = base::ChaChaRng::from_u64(7);
  for (const std::uint64_t bound : {1ULL, 2ULL, 3ULL, 4294967295ULL, 4294967296ULL, ~0ULL}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(uniform_index(rng, bound), bound);
  }
  std::array<int, 3> seen{};
  for (int i = 0; i < 3000; ++i) ++seen[uniform_index(rng, 3)];
  for (const int n : seen) EXPECT_GT(n, 850);
}

TEST(RandomDrawTest, ShufflesPermuteAndDrawNothingForOneItem) {
  base::ChaChaRng a = base::ChaChaRng::from_u64(1);
  base::ChaChaRng b = base::ChaChaRng::from_u64(1);
  std::vector<int> one = {5};
  shuffle_in_place(a, std::span<int>(one));
  EXPECT_EQ(a.next_u32(), b.next_u32());  // nothing was drawn
  std::vector<int> items = {1, 2, 3, 4, 5, 6, 7, 8};
  shuffle_in_place(a, std::span<int>(items));
  std::vector<int> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace knotwarden::traversal
