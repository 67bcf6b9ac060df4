#include "knotwarden/traversal/random_draw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// Hypergeometric draws stay within what is possible and centre on the mean
// n * good / (good + bad), on both roads (unit by unit below 10, rejection
// above) and at sizes no unit-by-unit draw could reach.
TEST(RandomDrawTest, HypergeometricDrawsKeepTheirBoundsAndMean) {
  struct Case {
    std::uint64_t good, bad, sample;
    double tolerance;  // on the mean of 4,000 draws
  };
  const Case cases[] = {
      {30, 70, 50, 0.2},    {70, 30, 50, 0.2},   {30, 70, 95, 0.1},  {5, 5, 3, 0.1},
      {1, 99, 50, 0.05},    {99, 1, 5, 0.05},    {400, 600, 7, 0.1},
      {1'000'000'000'000ULL, 3'000'000'000'000ULL, 2'000'000'000'000ULL, 40'000.0},
  };
  base::ChaChaRng rng = base::ChaChaRng::from_u64(7);
  for (const Case& c : cases) {
    const std::uint64_t lowest = c.sample > c.bad ? c.sample - c.bad : 0;
    const std::uint64_t highest = std::min(c.good, c.sample);
    double sum = 0;
    constexpr int kDraws = 4000;
    for (int i = 0; i < kDraws; ++i) {
      const std::uint64_t k = hypergeometric_draw(rng, c.good, c.bad, c.sample);
      ASSERT_GE(k, lowest);
      ASSERT_LE(k, highest);
      sum += static_cast<double>(k);
    }
    const double mean = static_cast<double>(c.sample) * static_cast<double>(c.good) /
                        static_cast<double>(c.good + c.bad);
    EXPECT_NEAR(sum / kDraws, mean, c.tolerance) << c.good << " " << c.bad << " " << c.sample;
  }
  EXPECT_EQ(hypergeometric_draw(rng, 5, 0, 3), 3u);
  EXPECT_EQ(hypergeometric_draw(rng, 0, 5, 3), 0u);
  EXPECT_EQ(hypergeometric_draw(rng, 5, 5, 10), 5u);
  EXPECT_EQ(hypergeometric_draw(rng, 5, 5, 0), 0u);
}

// Binomial draws stay within 0..trials and match the law's mean and
// variance, on both roads (inversion below a mean of 10, rejection above),
// with p above 1/2 mirrored, and at sizes only the rejection can reach.
TEST(RandomDrawTest, BinomialDrawsMatchTheirMeanAndVariance) {
  struct Case {
    std::uint64_t trials;
    double p;
  };
  const Case cases[] = {{5, 0.3},       {100, 0.3},          {100, 0.8},    {40, 0.5},
                        {1000, 0.009},  {1000, 0.011},       {17, 0.97},    {1'000'000, 1e-6},
                        {1'000'000'000'000ULL, 0.37}, {3'000'000'000ULL, 0.5}};
  base::ChaChaRng rng = base::ChaChaRng::from_u64(11);
  for (const Case& c : cases) {
    constexpr int kDraws = 20000;
    double sum = 0;
    double squares = 0;
    for (int i = 0; i < kDraws; ++i) {
      const std::uint64_t k = binomial_draw(rng, c.trials, c.p);
      ASSERT_LE(k, c.trials);
      sum += static_cast<double>(k);
      squares += static_cast<double>(k) * static_cast<double>(k);
    }
    const double n = static_cast<double>(c.trials);
    const double mean = sum / kDraws;
    const double variance = squares / kDraws - mean * mean;
    const double want = n * c.p * (1 - c.p);
    EXPECT_NEAR(mean, n * c.p, 5 * std::sqrt(want / kDraws)) << c.trials << " " << c.p;
    EXPECT_NEAR(variance / want, 1.0, 0.1) << c.trials << " " << c.p;
  }
  EXPECT_EQ(binomial_draw(rng, 0, 0.5), 0u);
  EXPECT_EQ(binomial_draw(rng, 9, 0.0), 0u);
  EXPECT_EQ(binomial_draw(rng, 9, 1.0), 9u);
  EXPECT_EQ(binomial_draw(rng, ~std::uint64_t{0}, 1.0), ~std::uint64_t{0});
}

}  // namespace
}  // namespace knotwarden::traversal
