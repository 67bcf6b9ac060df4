#include "knotwarden/graph/internal/label_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace knotwarden::graph::internal {
namespace {

std::vector<ElementRef> members_of(const LabelSet& s) { return {s.members().begin(), s.members().end()}; }

// Random runs of every change a label set meets, on a set whose new members
// come in unhashed (append_new) and on one where each is inserted: the same
// members in the same order, the same answers, and the same allowance (the
// memory a graph reports) after every step.
TEST(LabelSet, MembersAppendedUnhashedBehaveAsInsertedOnes) {
  struct Run {
    std::uint32_t seed;
    int steps;
    int appends_per_hundred;  // the rest are erases, re-inserts and inserts of members
  };
  const std::vector<Run> runs = {
      {1, 200, 95}, {2, 400, 99}, {3, 600, 60}, {4, 600, 30}, {5, 300, 100}, {6, 300, 10},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    std::mt19937 rng(run.seed);
    LabelSet lazy;
    LabelSet eager;
    std::vector<ElementRef> seen;
    std::vector<std::pair<std::uint32_t, ElementRef>> erased;  // to put back, as an undo does
    std::uint32_t next_slot = 0;
    for (int step = 0; step < run.steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int roll = static_cast<int>(rng() % 100);
      if (roll < run.appends_per_hundred) {
        // A run of new members, as a load adds them.
        const auto n = static_cast<std::uint32_t>(1 + rng() % 40);
        for (std::uint32_t i = 0; i < n; ++i) {
          const ElementRef ref{next_slot++, static_cast<std::uint32_t>(1 + rng() % 3)};
          lazy.append_new(ref);
          ASSERT_TRUE(eager.insert(ref));
          seen.push_back(ref);
        }
      } else if (const int kind = static_cast<int>(rng() % 4); kind == 0 && !erased.empty()) {
        const auto [pos, ref] = erased.back();
        erased.pop_back();
        lazy.insert_at(pos, ref);
        eager.insert_at(pos, ref);
      } else if (kind == 1 && !seen.empty()) {
        const ElementRef ref = seen[rng() % seen.size()];
        ASSERT_EQ(lazy.insert(ref), eager.insert(ref));
      } else if (!seen.empty()) {
        // A member or, now and then, a ref that never was one.
        const ElementRef ref = rng() % 8 == 0 ? ElementRef{next_slot + 1000, 1} : seen[rng() % seen.size()];
        const std::uint32_t pos = lazy.erase(ref);
        ASSERT_EQ(pos, eager.erase(ref));
        if (pos != kNoSlot) erased.emplace_back(pos, ref);
      }
      ASSERT_EQ(members_of(lazy), members_of(eager));
      ASSERT_EQ(lazy.allowance(), eager.allowance());
      ASSERT_EQ(lazy.size(), eager.size());
      if (step % 37 == 0) {
        for (int k = 0; k < 40 && !seen.empty(); ++k) {
          const ElementRef ref = seen[rng() % seen.size()];
          ASSERT_EQ(lazy.contains(ref), eager.contains(ref));
        }
        ASSERT_FALSE(lazy.contains(ElementRef{next_slot + 5, 1}));
      }
    }
  }
}

TEST(LabelSet, AllowanceCountsTheTableItWillBuild) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{57}, std::size_t{4096},
                              std::size_t{100'000}}) {
    SCOPED_TRACE(n);
    LabelSet lazy;
    LabelSet eager;
    for (std::uint32_t i = 0; i < n; ++i) {
      lazy.append_new(ElementRef{i, 1});
      eager.insert(ElementRef{i, 1});
    }
    EXPECT_EQ(lazy.allowance(), eager.allowance());
    // The first change that needs the table builds it at that size.
    EXPECT_EQ(lazy.erase(ElementRef{0, 1}), 0u);
    EXPECT_EQ(eager.erase(ElementRef{0, 1}), 0u);
    EXPECT_EQ(lazy.allowance(), eager.allowance());
    EXPECT_EQ(members_of(lazy), members_of(eager));
  }
}

}  // namespace
}  // namespace knotwarden::graph::internal
