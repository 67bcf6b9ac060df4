/*
 * Renders a finished TraversalMetrics in two forms: a nested object value and a fixed-width text
 * table, with the byte and duration formats the table cells use. The object form is built bottom
 * up, so a row's nested list is complete before the row itself is. The table form goes in passes:
 * flatten the tree into rows with a depth, fill the cells, sum the totals, measure the widths,
 * then write, because a column's width depends on the cells of all rows. Both forms keep pointers
 * into the caller's rows while they work, so the metrics must not change during a call.
 */
#include "knotwarden/traversal/run/metrics.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::traversal {
namespace {

using value::Value;

// Held as unsigned so that counts compare with it without a sign conversion.
constexpr std::uint64_t kMaxMapInteger = std::numeric_limits<std::int64_t>::max();

// The minimum is taken while the number is still unsigned: 2^63 cast directly would come out
// negative.
Value capped_count(std::uint64_t n) {
  return Value::integer(static_cast<std::int64_t>(std::min(n, kMaxMapInteger)));
}

// Compared in 128 bits, because 64-bit seconds times 1e9 can pass 64 bits. A longer duration is
// written as the largest signed integer.
Value duration_value(const StepDuration& d) {
  const unsigned __int128 ns = d.total_nanos();
  return Value::integer(ns > kMaxMapInteger ? static_cast<std::int64_t>(kMaxMapInteger)
                                            : static_cast<std::int64_t>(ns));
}

// The order of the put calls is the key order of the written object, which the tests compare as
// exact text, so moving a call changes the output.
void put(value::PropertyMap& m, const char* key, Value v) {
  (void)m.insert(value::ShortString(key), std::move(v));
}

// Takes the nested list already built. A missing path recording, timing, loops or memory leaves
// its key out, whereas an unknown figure inside memory keeps its key with null.
Value row_object(const ProfileRow& r, value::ValueList nested) {
  value::PropertyMap m;
  put(m, "id", Value::string(value::ShortString(r.id)));
  put(m, "name", Value::string(value::ShortString(r.name)));
  if (r.path_recording) put(m, "path_recording", Value::string(value::ShortString(*r.path_recording)));
  put(m, "duration_ns", duration_value(r.duration));
  // A negative zero is written as zero.
  put(m, "percent_duration", Value::float64(r.percent_duration == 0.0 ? 0.0 : r.percent_duration));
  value::PropertyMap counts;
  put(counts, "traverser_count", capped_count(r.traverser_count));
  put(counts, "element_count", capped_count(r.element_count));
  put(m, "counts", Value::object(std::move(counts)));
  put(m, "calls", capped_count(r.calls));
  put(m, "count_in", capped_count(r.count_in));
  if (r.timing) {
    value::PropertyMap timing;
    put(timing, "min_duration_ns", duration_value(r.timing->min_duration));
    put(timing, "max_duration_ns", duration_value(r.timing->max_duration));
    put(m, "timing", Value::object(std::move(timing)));
  }
  if (r.loops) {
    value::PropertyMap loops;
    put(loops, "total_loops", capped_count(r.loops->total_loops));
    put(loops, "max_depth", capped_count(r.loops->max_depth));
    put(loops, "avg_loops_per_traverser", Value::float64(r.loops->avg_loops_per_traverser));
    put(m, "loops", Value::object(std::move(loops)));
  }
  if (r.memory) {
    value::PropertyMap memory;
    put(memory, "bytes_materialized", capped_count(r.memory->bytes_materialized));
    // Signed and possibly negative, so it goes in without the cap; null tells "unknown" from a
    // real 0.
    put(memory, "bytes_retained",
        r.memory->bytes_retained ? Value::integer(*r.memory->bytes_retained) : Value::null());
    put(memory, "alloc_count",
        r.memory->alloc_count ? capped_count(*r.memory->alloc_count) : Value::null());
    put(memory, "source",
        Value::string(value::ShortString(r.memory->tracked ? "tracked" : "estimated")));
    put(m, "memory", Value::object(std::move(memory)));
  }
  // Written for a row without children too, as an empty list.
  put(m, "nested", Value::list(std::move(nested)));
  return Value::object(std::move(m));
}

// ---- the text table ----------------------------------------------------------

// Characters, not bytes: "µs" is one column wide.
std::size_t text_width(std::string_view s) { return base::count_utf8_chars(s); }

// The longest prefix of at most `chars` characters.
std::string_view first_chars(std::string_view s, std::size_t chars) {
  // `end` counts bytes while `seen` counts characters, so the cut falls between characters and not
  // inside a multi-byte one.
  std::size_t end = 0;
  for (std::size_t seen = 0; seen < chars && end < s.size(); ++seen) {
    end += base::decode_utf8(s, end).len;
  }
  return s.substr(0, end);
}

// A cell wider than the column is written whole and pushes the rest of its line to the right; the
// caller has to choose the width to fit.
void pad_left(std::string& out, std::string_view cell, std::size_t width) {
  const std::size_t w = text_width(cell);
  if (w < width) out.append(width - w, ' ');
  out += cell;
}

void pad_right(std::string& out, std::string_view cell, std::size_t width) {
  out += cell;
  const std::size_t w = text_width(cell);
  if (w < width) out.append(width - w, ' ');
}

// The order here is the print order and the index into titles, minimums, cells and widths. The
// total lines rely on the count columns standing before kTimeColumn.
enum TableColumn : std::size_t {
  kCallColumn,
  kInColumn,
  kOutColumn,
  kBulkColumn,
  kTimeColumn,
  kMemColumn,
  kRetainedColumn,
  kAllocsColumn,
  kDurColumn,
  kTableColumns
};

constexpr const char* kColumnTitles[kTableColumns] = {"Call", "In",       "Out",    "Bulk", "Time",
                                                      "Mem",  "Retained", "Allocs", "% Dur"};
// Each minimum is at least as wide as its title ("Retained" is 8), so the width pass below looks
// at cells and not at titles.
constexpr std::size_t kColumnMinimums[kTableColumns] = {4, 7, 7, 4, 10, 9, 8, 6, 8};

// `row` points into the metrics being rendered and owns nothing.
struct TableRow {
  std::string label;  // indent included
  std::size_t depth = 0;
  std::string cells[kTableColumns];
  const ProfileRow* row = nullptr;
};

std::string percent_text(double p) {
  std::string s;
  base::append_float_fixed(s, p, 2);
  return s;
}

// The dots count towards the room: 80 characters in a room of 60 become 57 and "...". With room
// for 3 or fewer the dots would use it all up, so the label is just cut, down to nothing at 0.
std::string cut_label(std::string label, std::size_t room) {
  if (text_width(label) <= room) return label;
  if (room > 3) return std::string(first_chars(label, room - 3)) + "...";
  return std::string(first_chars(label, room));
}

}  // namespace

std::string format_byte_count(std::uint64_t bytes, bool exact) {
  std::string out = exact ? "" : "~";
  // The unit is chosen from the whole byte count, in steps of 1024: 1023 stays "1023B" and 1024
  // becomes "1.00KB". MB is the largest unit, however big the number gets.
  if (bytes < 1024) {
    out += std::to_string(bytes);
    out += 'B';
  } else if (bytes < 1048576) {
    base::append_float_fixed(out, static_cast<double>(bytes) / 1024.0, 2);
    out += "KB";
  } else {
    base::append_float_fixed(out, static_cast<double>(bytes) / 1048576.0, 2);
    out += "MB";
  }
  return out;
}

std::string format_signed_byte_count(std::int64_t bytes) {
  // Zero takes this branch and so prints "0B" without a sign.
  if (bytes >= 0) return format_byte_count(static_cast<std::uint64_t>(bytes), true);
  // The magnitude of the smallest value does not fit the signed type.
  const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(bytes);
  std::string out = "-";
  out += format_byte_count(magnitude, true);
  return out;
}

std::string format_duration_short(StepDuration d, bool long_units) {
  std::string out;
  // Whole seconds are handled first, so the branches below need to look at the nanosecond part
  // alone. 1 s and 250000000 ns give 1 + 0.25, "1.250s".
  if (d.seconds > 0) {
    base::append_float_fixed(out, static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9, 3);
    out += long_units ? " seconds" : "s";
    return out;
  }
  const std::uint32_t ns = d.nanos;
  // Both limits are inclusive: 1000 ns stays "1000ns" and 1000000 ns stays "1000.000µs"; one
  // nanosecond more moves to the next unit.
  if (ns <= 1000) {
    out = std::to_string(ns);
    out += long_units ? " nanoseconds" : "ns";
  } else if (ns <= 1000000) {
    base::append_float_fixed(out, static_cast<double>(ns) / 1e3, 3);
    out += long_units ? " microseconds" : "µs";
  } else {
    base::append_float_fixed(out, static_cast<double>(ns) / 1e6, 3);
    out += long_units ? " milliseconds" : "ms";
  }
  return out;
}

Value metric_rows_to_values(const std::vector<ProfileRow>& rows) {
  // Children are finished before their row: a frame collects the finished
  // objects of one level, and a level that is done becomes its owner's
  // "nested" list.
  struct Frame {
    // `level` and `owner` point into the caller's tree. The bottom frame stands for the top-level
    // list and has no owner.
    const std::vector<ProfileRow>* level;
    const ProfileRow* owner;
    std::size_t next = 0;
    value::ValueList done;
  };
  std::vector<Frame> stack;
  stack.push_back({&rows, nullptr, 0, {}});
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.level->size()) {
      // `next` moves on before the push, because push_back may relocate the frames and leave `top`
      // dangling. `r` lies in the caller's tree and is not affected.
      const ProfileRow& r = (*top.level)[top.next++];
      stack.push_back({&r.nested, &r, 0, {}});
      continue;
    }
    // The bottom frame ends here, so the code below does not reach its null owner.
    if (stack.size() == 1) return Value::list(std::move(top.done));
    // The frame is moved out before the pop destroys it, then its object joins the parent's list.
    // Rows of a level finish in index order, so that order is kept.
    Frame finished = std::move(top);
    stack.pop_back();
    stack.back().done.push_back(row_object(*finished.owner, std::move(finished.done)));
  }
}

Value traversal_metrics_to_map(const TraversalMetrics& metrics) {
  value::PropertyMap m;
  put(m, "duration_ns", duration_value(metrics.duration));
  put(m, "metrics", metric_rows_to_values(metrics.metrics));
  value::ValueList rules;
  rules.reserve(metrics.optimizer_rules_applied.size());
  for (const std::string& r : metrics.optimizer_rules_applied) {
    rules.push_back(Value::string(value::ShortString(r)));
  }
  put(m, "optimizer_rules_applied", Value::list(std::move(rules)));
  return Value::object(std::move(m));
}

std::string traversal_metrics_table(const TraversalMetrics& metrics) {
  // Rows depth first in pipeline order, each step before its nested steps.
  std::vector<TableRow> rows;
  // One row is enough to switch a column on for the whole table.
  bool show_bulk = false;
  bool show_memory = false;
  bool wide = false;
  {
    std::vector<std::pair<const ProfileRow*, std::size_t>> pending;
    // Pushed in reverse because the list is popped from the back: the first step comes out first.
    for (auto it = metrics.metrics.rbegin(); it != metrics.metrics.rend(); ++it) {
      pending.emplace_back(&*it, 0);
      // Looking at the top level is enough, as a deeper row needs a top-level one with children
      // above it.
      if (!it->nested.empty()) wide = true;
    }
    while (!pending.empty()) {
      // A copy, not a reference, since the entry is popped on the next line.
      const auto [r, depth] = pending.back();
      pending.pop_back();
      TableRow t;
      t.row = r;
      t.depth = depth;
      show_bulk = show_bulk || r->element_count != r->traverser_count;
      show_memory = show_memory || r->memory.has_value();
      rows.push_back(std::move(t));
      // Children go on top of the waiting siblings, so a step's whole subtree is listed before the
      // next step.
      for (auto it = r->nested.rbegin(); it != r->nested.rend(); ++it) {
        pending.emplace_back(&*it, depth + 1);
      }
    }
  }
  const std::size_t step_width = wide ? 70 : 60;

  for (TableRow& t : rows) {
    const ProfileRow& r = *t.row;
    std::string indent;
    if (t.depth >= 1) {
      // Depth 1 gives 2 spaces and "\> ", 5 columns in all; depth 2 gives 8 spaces, 11 columns.
      // Depth 0 is kept out because the unsigned subtraction would wrap.
      indent.assign(6 * t.depth - 4, ' ');
      indent += "\\> ";
    }
    std::string label = r.name;
    if (r.path_recording) label += " [path: " + *r.path_recording + "]";
    // At depth 12 the indent alone is 71 columns, past the 70 of the Step column; the test gives a
    // room of 0 where a plain subtraction would wrap to a huge number.
    const std::size_t room = step_width > text_width(indent) ? step_width - text_width(indent) : 0;
    t.label = indent + cut_label(std::move(label), room);
    t.cells[kCallColumn] = std::to_string(r.calls);
    t.cells[kInColumn] = std::to_string(r.count_in);
    t.cells[kOutColumn] = std::to_string(r.traverser_count);
    t.cells[kBulkColumn] = std::to_string(r.element_count);
    t.cells[kTimeColumn] = format_duration_short(r.duration, false);
    if (r.memory) {
      t.cells[kMemColumn] = format_byte_count(r.memory->bytes_materialized, r.memory->tracked);
      t.cells[kRetainedColumn] =
          r.memory->bytes_retained ? format_signed_byte_count(*r.memory->bytes_retained) : "-";
      t.cells[kAllocsColumn] =
          r.memory->alloc_count ? std::to_string(*r.memory->alloc_count) : "-";
    } else {
      t.cells[kMemColumn] = t.cells[kRetainedColumn] = t.cells[kAllocsColumn] = "-";
    }
    t.cells[kDurColumn] = percent_text(r.percent_duration);
  }

  // The totals: every row's materialized bytes (exact when the first row
  // with memory figures was measured), the retained figures summed with
  // saturation, the top-level shares.
  std::uint64_t materialized = 0;
  bool materialized_exact = true;
  bool seen_memory = false;
  std::optional<std::int64_t> retained;
  for (const TableRow& t : rows) {
    const auto& mem = t.row->memory;
    if (!mem) continue;
    if (!seen_memory) materialized_exact = mem->tracked;
    seen_memory = true;
    // The builtin stores the wrapped sum even when it reports overflow, so the maximum has to be
    // written over it.
    if (__builtin_add_overflow(materialized, mem->bytes_materialized, &materialized)) {
      materialized = std::numeric_limits<std::uint64_t>::max();
    }
    if (mem->bytes_retained) {
      std::int64_t sum = 0;
      // `retained` stays empty until a row has a figure, which keeps "no figures" apart from a sum
      // of 0. Two numbers overflow only when their signs agree, so the sign of the added one tells
      // which limit was passed.
      if (__builtin_add_overflow(retained.value_or(0), *mem->bytes_retained, &sum)) {
        sum = *mem->bytes_retained < 0 ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
      }
      retained = sum;
    }
  }
  double shares = 0;
  // Nested rows carry shares of their own: with steps of 40 and 60 and a nested 48, adding all
  // would give 148 in place of 100.
  for (const ProfileRow& r : metrics.metrics) shares += r.percent_duration;
  const std::string total_time = format_duration_short(metrics.duration, false);
  const std::string total_materialized = format_byte_count(materialized, materialized_exact);

  bool shown[kTableColumns];
  for (std::size_t c = 0; c < kTableColumns; ++c) shown[c] = true;
  shown[kBulkColumn] = show_bulk;
  shown[kMemColumn] = shown[kRetainedColumn] = shown[kAllocsColumn] = show_memory;
  std::size_t widths[kTableColumns];
  for (std::size_t c = 0; c < kTableColumns; ++c) {
    widths[c] = kColumnMinimums[c];
    if (c == kDurColumn) continue;  // always 8
    for (const TableRow& t : rows) widths[c] = std::max(widths[c], text_width(t.cells[c]));
  }
  // The totals are not among the row cells, so they have to widen their columns separately.
  widths[kTimeColumn] = std::max(widths[kTimeColumn], text_width(total_time));
  if (show_memory) widths[kMemColumn] = std::max(widths[kMemColumn], text_width(total_materialized));

  std::size_t line_width = step_width;
  for (std::size_t c = 0; c < kTableColumns; ++c) {
    // The 1 is the space written before each shown column. With no steps: 60 + 5 + 8 + 8 + 11 + 9
    // = 101.
    if (shown[c]) line_width += 1 + widths[c];
  }
  const std::string rule(line_width, '=');

  std::string out = "Traversal Metrics\n";
  pad_right(out, "Step", step_width);
  for (std::size_t c = 0; c < kTableColumns; ++c) {
    if (!shown[c]) continue;
    out += ' ';
    pad_left(out, kColumnTitles[c], widths[c]);
  }
  out += '\n';
  out += rule;
  out += '\n';

  for (const TableRow& t : rows) {
    pad_right(out, t.label, step_width);
    for (std::size_t c = 0; c < kTableColumns; ++c) {
      if (!shown[c]) continue;
      out += ' ';
      pad_left(out, t.cells[c], widths[c]);
    }
    out += '\n';
    const ProfileRow& r = *t.row;
    // As wide as the indent with its "\> ", so these lines start under the step's name: 5 spaces
    // at depth 1.
    const std::string line_indent(t.depth >= 1 ? 6 * t.depth - 1 : 0, ' ');
    // With one call the three figures would tell nothing new, and the test also keeps a zero call
    // count away from the division.
    if (r.timing && r.calls > 1) {
      const std::uint64_t divisor = std::min<std::uint64_t>(r.calls, 4294967295u);
      const unsigned __int128 avg = r.duration.total_nanos() / divisor;
      // Splits the average back into seconds and a rest below 1e9, the form format_duration_short
      // reads. The division drops fractions of a nanosecond.
      const auto avg_duration = StepDuration{
          static_cast<std::uint64_t>(avg / 1'000'000'000u),
          static_cast<std::uint32_t>(avg % 1'000'000'000u)};
      out += line_indent + "[min: " + format_duration_short(r.timing->min_duration, false) +
             ", avg: " + format_duration_short(avg_duration, false) +
             ", max: " + format_duration_short(r.timing->max_duration, false) + "]\n";
    }
    if (r.loops) out += line_indent + loop_statistics_text(*r.loops) + '\n';
  }

  // A total line: "TOTAL:" in the Step column, the label across the count
  // columns, then the cells given (the others empty).
  std::size_t label_width = widths[kCallColumn] + 1 + widths[kInColumn] + 1 + widths[kOutColumn];
  if (show_bulk) label_width += 1 + widths[kBulkColumn];
  auto total_line = [&](std::string_view label, const std::string (&cells)[kTableColumns]) {
    pad_left(out, "TOTAL:", step_width);
    out += ' ';
    pad_left(out, label, label_width);
    for (std::size_t c = kTimeColumn; c < kTableColumns; ++c) {
      if (!shown[c]) continue;
      out += ' ';
      pad_left(out, cells[c], widths[c]);
    }
    out += '\n';
  };
  {
    std::string cells[kTableColumns];
    cells[kTimeColumn] = total_time;
    cells[kDurColumn] = percent_text(shares);
    total_line("execute:", cells);
  }
  if (show_memory) {
    // Each total line gets a fresh array, so no cell of the line before shows up in it.
    std::string cells[kTableColumns];
    cells[kMemColumn] = total_materialized;
    total_line("memory materialized:", cells);
    // A net of 0 is still printed, as "0B"; the line is dropped when no row gave a figure.
    if (retained) {
      std::string net[kTableColumns];
      net[kRetainedColumn] = format_signed_byte_count(*retained);
      total_line("net retained:", net);
    }
  }
  out += rule;
  out += '\n';
  if (!metrics.optimizer_rules_applied.empty()) {
    out += "Optimizer rules applied: ";
    for (std::size_t i = 0; i < metrics.optimizer_rules_applied.size(); ++i) {
      if (i > 0) out += ", ";
      out += metrics.optimizer_rules_applied[i];
    }
    out += '\n';
  }
  return out;
}

}  // namespace knotwarden::traversal
