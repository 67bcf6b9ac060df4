/*
 * Checks the conversion of hand-built step records into rows, the respelling of nested names and
 * the loop statistics line. The record helper supplies the trees, with durations chosen so that
 * the shares of a 1000 ns run come out as exact percentages.
 */
#include "knotwarden/traversal/run/profile_rows.hpp"

#include <gtest/gtest.h>

namespace knotwarden::traversal {
namespace {


// Uses one duration as total, shortest and longest time. Passing 0 calls makes a step that never
// completed, whose row then carries no timing.
StepRecord record(std::optional<std::uint64_t> child, std::uint64_t pos, std::string name,
                  std::uint64_t nanos, std::uint64_t calls = 1) {
  StepRecord r;
  r.child_index = child;
  r.position = pos;
  r.name = std::move(name);
  r.calls = calls;
  r.total_time = StepDuration::from_nanos(nanos);
  r.shortest_time = r.total_time;
  r.longest_time = r.total_time;
  return r;
}

TEST(ProfileRows, IdsAndSharesOfTheWholeRun) {
  StepRecord where = record(std::nullopt, 3, "where(__.out())", 500);
  StepRecord inner = record(1, 0, "out()", 1000);  // as long as the whole run
  inner.children.push_back(record(std::nullopt, 0, "group_count()", 250));
  where.children.push_back(std::move(inner));
  where.children.push_back(record(1, 1, "count()", 0, 0));
  std::vector<StepRecord> roots;
  roots.push_back(record(std::nullopt, 0, "v()", 250));
  roots.push_back(std::move(where));

  // `roots` is copied into the call, so the records keep their names and can be converted again
  // below with a zero total.
  std::vector<ProfileRow> rows = profile_rows(roots, StepDuration::from_nanos(1000));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "0");
  EXPECT_DOUBLE_EQ(rows[0].percent_duration, 25.0);
  EXPECT_EQ(rows[1].id, "3");
  // Both nested records carry child index 1, so they are two steps of one child traversal and
  // share the id "3.1".
  ASSERT_EQ(rows[1].nested.size(), 2u);
  const ProfileRow& out = rows[1].nested[0];
  EXPECT_EQ(out.id, "3.1");
  EXPECT_DOUBLE_EQ(out.percent_duration, 100.0);  // more than its parent's 50
  ASSERT_EQ(out.nested.size(), 1u);
  EXPECT_EQ(out.nested[0].id, "3.1.0");           // no child index: .0
  EXPECT_EQ(rows[1].nested[1].id, "3.1");         // same child, same id
  EXPECT_FALSE(rows[1].nested[1].timing.has_value());  // never completed
  EXPECT_TRUE(out.timing.has_value());

  // A run that took no measurable time shows 0 everywhere.
  rows = profile_rows(roots, StepDuration{});
  EXPECT_EQ(rows[1].nested[0].percent_duration, 0.0);
}

TEST(ProfileRows, CamelSpellingReachesNestedNames) {
  std::vector<StepRecord> roots;
  roots.push_back(record(std::nullopt, 0, "out_e()", 1));
  roots[0].children.push_back(record(0, 0, "group_count()", 1));
  // Any spelling but kCamel returns before the walk, so the snake_case names must survive this
  // call unchanged.
  respell_profile_records(roots, Spelling::kSnake);
  EXPECT_EQ(roots[0].children[0].name, "group_count()");
  respell_profile_records(roots, Spelling::kCamel);
  EXPECT_EQ(roots[0].name, "outE()");
  EXPECT_EQ(roots[0].children[0].name, "groupCount()");
}

TEST(ProfileRows, LoopStatisticsLine) {
  const struct {
    LoopStatistics loops;
    const char* text;
  } rows[] = {
      {{0, 0, 0.0}, "[loops: 0, max_depth: 0, avg_loops: 0.0]"},
      {{12, 3, 2.5}, "[loops: 12, max_depth: 3, avg_loops: 2.5]"},
      {{18446744073709551615ULL, 10000, 1.0 / 3.0},
       "[loops: 18446744073709551615, max_depth: 10000, avg_loops: 0.3]"},
      {{3, 2, 1.96}, "[loops: 3, max_depth: 2, avg_loops: 2.0]"},
  };
  // The rows cover rounding both ways, 1/3 down to 0.3 and 1.96 up to 2.0, and the largest 64-bit
  // loop count.
  for (const auto& r : rows) EXPECT_EQ(loop_statistics_text(r.loops), r.text);
}

}  // namespace
}  // namespace knotwarden::traversal
