// The profile metrics: the cell formats, the map form and the text table.
#include "knotwarden/traversal/run/metrics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::traversal {
namespace {


// The values sit on both sides of each unit change, where a wrong comparison would show: 1023
// against 1024 bytes, 1000 against 1001 nanoseconds.
TEST(MetricsCells, ByteCountsAndDurations) {
  EXPECT_EQ(format_byte_count(512, true), "512B");
  EXPECT_EQ(format_byte_count(1023, true), "1023B");
  EXPECT_EQ(format_byte_count(1024, true), "1.00KB");
  EXPECT_EQ(format_byte_count(1536, true), "1.50KB");
  EXPECT_EQ(format_byte_count(1048576, true), "1.00MB");
  // 3407872 / 1048576 is exactly 3.25, and the false flag adds the "~".
  EXPECT_EQ(format_byte_count(3407872, false), "~3.25MB");
  EXPECT_EQ(format_byte_count(2048, false), "~2.00KB");
  EXPECT_EQ(format_signed_byte_count(-1536), "-1.50KB");
  EXPECT_EQ(format_signed_byte_count(0), "0B");
  // The magnitude is 2^63, which a signed 64-bit integer cannot hold; 2^63 / 2^20 = 2^43 =
  // 8796093022208.
  EXPECT_EQ(format_signed_byte_count(std::numeric_limits<std::int64_t>::min()),
            "-8796093022208.00MB");

  // Each duration is checked in both forms, which have to pick the same unit and digits and differ
  // in the unit's spelling.
  const struct {
    StepDuration d;
    const char* short_form;
    const char* long_form;
  } durations[] = {
      {StepDuration::from_nanos(0), "0ns", "0 nanoseconds"},
      {StepDuration::from_nanos(999), "999ns", "999 nanoseconds"},
      {StepDuration::from_nanos(1000), "1000ns", "1000 nanoseconds"},
      {StepDuration::from_nanos(1001), "1.001µs", "1.001 microseconds"},
      {StepDuration::from_nanos(1000000), "1000.000µs", "1000.000 microseconds"},
      {StepDuration::from_nanos(2500000), "2.500ms", "2.500 milliseconds"},
      {StepDuration::from_nanos(1250000000), "1.250s", "1.250 seconds"},
  };
  for (const auto& c : durations) {
    EXPECT_EQ(format_duration_short(c.d, false), c.short_form);
    EXPECT_EQ(format_duration_short(c.d, true), c.long_form);
  }
}

// v() then a repeat() whose body's out() is nested under it: bulk above one,
// a path recording, loop statistics, per-call timing; memory only on the
// nested row.
TraversalMetrics sample_metrics() {
  // The figures are picked so that the expected texts can be worked out by hand. A change here
  // shifts the expected strings of both the map test and the table test.
  TraversalMetrics m;
  m.duration = StepDuration::from_nanos(2500);
  ProfileRow start;
  start.id = "0";
  start.name = "v()";
  start.duration = StepDuration::from_nanos(1000);
  // Timing is set, but with one call the table prints no "[min:" line for this row; the map shows
  // it all the same.
  start.timing = ProfileRow::Timing{StepDuration::from_nanos(1000), StepDuration::from_nanos(1000)};
  start.traverser_count = 6;
  start.element_count = 6;
  start.percent_duration = 40.0;
  start.calls = 1;
  ProfileRow repeat;
  repeat.id = "1";
  repeat.name = "repeat(__.out()).times(2)";
  repeat.path_recording = "labels(a)";
  repeat.duration = StepDuration::from_nanos(1500);
  // 1500 ns over 3 calls give the average of 500 that the table test expects between these two.
  repeat.timing = ProfileRow::Timing{StepDuration::from_nanos(400), StepDuration::from_nanos(600)};
  // In order: total loops, greatest depth, average loops per traverser.
  repeat.loops = LoopStatistics{4, 2, 2.0};
  repeat.traverser_count = 2;
  // Differs from the traverser count of 2. It is the one row that does, and so the reason the Bulk
  // column appears.
  repeat.element_count = 5;
  repeat.percent_duration = 60.0;
  repeat.calls = 3;
  repeat.count_in = 6;
  ProfileRow out;
  out.id = "1.0";
  out.name = "out()";
  out.duration = StepDuration::from_nanos(1200);
  out.timing = ProfileRow::Timing{StepDuration::from_nanos(100), StepDuration::from_nanos(500)};
  // In order: 2048 bytes materialized, -512 retained, no allocation count, measured and not
  // estimated. The missing count has to come out as null in the map and "-" in the table.
  out.memory = ProfileRow::Memory{2048, -512, std::nullopt, true};
  out.traverser_count = 12;
  out.element_count = 12;
  // A nested share: the table's total must stay 40 + 60 = 100.
  out.percent_duration = 48.0;
  out.calls = 4;
  out.count_in = 10;
  // The child has to be moved in before `repeat` itself is moved into the list below.
  repeat.nested.push_back(std::move(out));
  m.metrics.push_back(std::move(start));
  m.metrics.push_back(std::move(repeat));
  m.optimizer_rules_applied = {"lazy_barrier", "count_pushdown"};
  return m;
}

TEST(TraversalMetricsMap, KeysInOrderNestedAndCapped) {
  TraversalMetrics m = sample_metrics();
  // The largest unsigned count must be written as 9223372036854775807, the largest signed one.
  m.metrics[0].calls = std::numeric_limits<std::uint64_t>::max();
  // Negative zero equals 0.0 in a comparison, so it is replaced by plain zero and the text reads
  // 0.0.
  m.metrics[0].percent_duration = -0.0;
  const auto json = value::value_to_json_text_compact(traversal_metrics_to_map(m));
  // An ASSERT, because the next check dereferences the result.
  ASSERT_TRUE(json.has_value());
  // Comparing the whole text fixes the key order and also the keys that must be absent: v() has no
  // path_recording, loops or memory, yet still has an empty nested list.
  EXPECT_EQ(*json,
            "{\"duration_ns\":2500,\"metrics\":["
            "{\"id\":\"0\",\"name\":\"v()\",\"duration_ns\":1000,\"percent_duration\":0.0,"
            "\"counts\":{\"traverser_count\":6,\"element_count\":6},"
            "\"calls\":9223372036854775807,\"count_in\":0,"
            "\"timing\":{\"min_duration_ns\":1000,\"max_duration_ns\":1000},\"nested\":[]},"
            "{\"id\":\"1\",\"name\":\"repeat(__.out()).times(2)\",\"path_recording\":\"labels(a)\","
            "\"duration_ns\":1500,\"percent_duration\":60.0,"
            "\"counts\":{\"traverser_count\":2,\"element_count\":5},\"calls\":3,\"count_in\":6,"
            "\"timing\":{\"min_duration_ns\":400,\"max_duration_ns\":600},"
            "\"loops\":{\"total_loops\":4,\"max_depth\":2,\"avg_loops_per_traverser\":2.0},"
            "\"nested\":[{\"id\":\"1.0\",\"name\":\"out()\",\"duration_ns\":1200,"
            "\"percent_duration\":48.0,\"counts\":{\"traverser_count\":12,\"element_count\":12},"
            "\"calls\":4,\"count_in\":10,"
            "\"timing\":{\"min_duration_ns\":100,\"max_duration_ns\":500},"
            "\"memory\":{\"bytes_materialized\":2048,\"bytes_retained\":-512,\"alloc_count\":null,"
            "\"source\":\"tracked\"},\"nested\":[]}]}],"
            "\"optimizer_rules_applied\":[\"lazy_barrier\",\"count_pushdown\"]}");

  // Without any steps or rules the three top-level keys are still there, with 0 and two empty
  // lists.
  const auto empty = value::value_to_json_text_compact(traversal_metrics_to_map({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "{\"duration_ns\":0,\"metrics\":[],\"optimizer_rules_applied\":[]}");
}

TEST(TraversalMetricsTable, ColumnsRowsAndTotals) {
  // A top-level step has nested steps: the Step column is 70 wide. Bulk
  // differs on one row: the Bulk column shows. One row has memory figures:
  // the memory columns show, "-" where a row has none.
  auto step_cell = [&](const std::string& s) { return s + std::string(70 - s.size(), ' '); };
  // Each number after the 70 is a column's width plus the space before it, from Call (4 + 1) to %
  // Dur (8 + 1), 142 characters altogether.
  const std::string rule(70 + 5 + 8 + 8 + 5 + 11 + 10 + 9 + 7 + 9, '=');
  // Lines under a top-level step start at the left edge, those under out() after 5 spaces. In the
  // execute line, 26 blanks stand for the three empty memory columns (10 + 9 + 7) and 3 more bring
  // "100.00" to its column.
  const std::string want =
      "Traversal Metrics\n" + step_cell("Step") +
      " Call      In     Out Bulk       Time       Mem Retained Allocs    % Dur\n" + rule + "\n" +
      step_cell("v()") + "    1       0       6    6     1000ns         -        -      -    40.00\n" +
      step_cell("repeat(__.out()).times(2) [path: labels(a)]") +
      "    3       6       2    5    1.500µs         -        -      -    60.00\n"
      "[min: 400ns, avg: 500ns, max: 600ns]\n"
      "[loops: 4, max_depth: 2, avg_loops: 2.0]\n" +
      step_cell("  \\> out()") +
      "    4      10      12   12    1.200µs    2.00KB    -512B      -    48.00\n"
      "     [min: 100ns, avg: 300ns, max: 500ns]\n" +
      // "TOTAL:" ends the Step column; the label fills Call to Bulk (25).
      std::string(64, ' ') + "TOTAL:" + std::string(18, ' ') + "execute:" +
      std::string(4, ' ') + "2.500µs" + std::string(26 + 3, ' ') + "100.00\n" +
      std::string(64, ' ') + "TOTAL:" + std::string(6, ' ') + "memory materialized:" +
      std::string(11 + 4, ' ') + "2.00KB" + std::string(9 + 7 + 9, ' ') + "\n" +
      std::string(64, ' ') + "TOTAL:" + std::string(13, ' ') + "net retained:" +
      std::string(11 + 10 + 4, ' ') + "-512B" + std::string(7 + 9, ' ') + "\n" + rule +
      "\nOptimizer rules applied: lazy_barrier, count_pushdown\n";
  // An exact comparison, so trailing blanks count too: the memory total lines are padded out to
  // the last column.
  EXPECT_EQ(traversal_metrics_table(sample_metrics()), want);
}

TEST(TraversalMetricsTable, EdgeCases) {
  // No steps: title, header, rule, the total line, rule; no rules line.
  const std::string empty = traversal_metrics_table({});
  // No row has children, differing counts or memory figures, so Step is 60 wide and both Bulk and
  // the memory columns are left out.
  const std::string rule(60 + 5 + 8 + 8 + 11 + 9, '=');
  EXPECT_EQ(empty, "Traversal Metrics\n" + std::string("Step") + std::string(56, ' ') +
                       " Call      In     Out       Time    % Dur\n" + rule + "\n" +
                       std::string(54, ' ') + "TOTAL:" + std::string(13, ' ') + "execute:" +
                       std::string(8, ' ') + "0ns" + std::string(5, ' ') + "0.00\n" +
                       rule + "\n");

  // An 80-character name at depth 0 keeps 57 characters and "..."; a step
  // called once shows no timing line.
  TraversalMetrics m;
  ProfileRow r;
  r.id = "0";
  r.name = std::string(80, 'x');
  r.calls = 1;
  // Present but all zero, so a missing timing line is due to the single call and not to missing
  // timing.
  r.timing = ProfileRow::Timing{};
  m.metrics.push_back(r);
  const std::string table = traversal_metrics_table(m);
  // 57 and 3 characters fill the 60 columns exactly; the space after the dots is the gap before
  // Call.
  EXPECT_NE(table.find("\n" + std::string(57, 'x') + "... "), std::string::npos) << table;
  EXPECT_EQ(table.find("[min:"), std::string::npos) << table;

  // Two-byte characters are cut between characters and pad as one column
  // each.
  std::string wide;
  // 80 characters but 160 bytes. A cut that counted bytes would stop at 57, in the middle of a
  // character.
  for (int i = 0; i < 80; ++i) wide += "\u00e9";
  m.metrics[0].name = wide;
  std::string cut_wide;
  for (int i = 0; i < 57; ++i) cut_wide += "\u00e9";
  EXPECT_NE(traversal_metrics_table(m).find("\n" + cut_wide + "... "), std::string::npos);
  // 3 characters in 5 bytes. Padding by characters gives 57 blanks, while padding by bytes would
  // give 55 and shift the row.
  m.metrics[0].name = "\u00e9t\u00e9";
  EXPECT_NE(traversal_metrics_table(m).find("\n\u00e9t\u00e9" + std::string(57, ' ') + " "),
            std::string::npos);
}

}  // namespace
}  // namespace knotwarden::traversal
