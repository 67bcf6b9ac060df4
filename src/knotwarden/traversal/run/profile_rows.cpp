/*
 * Turns the step records of a profiled run into report rows and formats loop statistics for the
 * table. profile_rows walks the record tree and the growing row tree side by side with an explicit
 * stack, and row_of fills one row at a time. Respelling edits the records, not the rows, so it has
 * to happen before the conversion to show in them.
 */
#include "knotwarden/traversal/run/profile_rows.hpp"

#include <utility>

#include "knotwarden/base/float_text.hpp"

namespace knotwarden::traversal {
namespace {

// Converts one record whose children are then converted by the caller's
// explicit stack (a tree as deep as child traversals nest).
ProfileRow row_of(StepRecord& r, std::string id, StepDuration total) {
  ProfileRow row;
  row.id = std::move(id);
  // The text is moved out, so a record can be converted only once; its children stay in place
  // because the caller's stack still has to visit them.
  row.name = std::move(r.name);
  row.path_recording = std::move(r.requirement);
  row.duration = r.total_time;
  if (r.calls >= 1) row.timing = ProfileRow::Timing{r.shortest_time, r.longest_time};
  row.traverser_count = r.traversers_out;
  row.element_count = r.bulk_out;
  row.calls = r.calls;
  row.count_in = r.traversers_in;
  row.loops = r.loops;
  // A zero total would divide by zero, so it yields 0.0. Otherwise 250 ns of a 1000 ns run gives
  // 250 * 100 / 1000 = 25.
  const unsigned __int128 total_ns = total.total_nanos();
  row.percent_duration =
      total_ns == 0 ? 0.0
                    : static_cast<double>(r.total_time.total_nanos()) * 100.0 / static_cast<double>(total_ns);
  if (r.memory) {
    row.memory = ProfileRow::Memory{r.memory->allocated, r.memory->retained,
                                    r.memory->allocations, true};
  }
  return row;
}

}  // namespace

std::vector<ProfileRow> profile_rows(std::vector<StepRecord> records,
                                     StepDuration total) {
  std::vector<ProfileRow> out;
  out.reserve(records.size());
  // (record, the row it becomes): children are converted after their parent
  // row exists, into its nested list.
  struct Pending {
    StepRecord* record;
    ProfileRow* row;
  };
  std::vector<Pending> stack;
  for (StepRecord& r : records) {
    out.push_back(row_of(r, std::to_string(r.position), total));
  }
  // Pointers into `out` are taken only once all its rows exist, since a later reallocation would
  // leave them dangling. The nested lists below keep the same order: fill first, then point.
  for (std::size_t i = 0; i < records.size(); ++i) stack.push_back({&records[i], &out[i]});
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    p.row->nested.reserve(p.record->children.size());
    for (StepRecord& c : p.record->children) {
      // The parent's finished id is the prefix, so parents must be converted first.
      p.row->nested.push_back(
          row_of(c, p.row->id + "." + std::to_string(c.child_index.value_or(0)), total));
    }
    for (std::size_t i = 0; i < p.record->children.size(); ++i) {
      stack.push_back({&p.record->children[i], &p.row->nested[i]});
    }
  }
  return out;
}

void respell_profile_records(std::vector<StepRecord>& records, Spelling spelling) {
  if (spelling != Spelling::kCamel) return;
  std::vector<std::vector<StepRecord>*> pending{&records};
  while (!pending.empty()) {
    std::vector<StepRecord>* level = pending.back();
    pending.pop_back();
    for (StepRecord& r : *level) {
      r.name = spell_text(r.name, spelling);
      // Only names change during the walk, so the stored pointers to child lists stay valid.
      pending.push_back(&r.children);
    }
  }
}

std::string loop_statistics_text(const LoopStatistics& loops) {
  std::string out = "[loops: " + std::to_string(loops.total_loops) +
                    ", max_depth: " + std::to_string(loops.max_depth) + ", avg_loops: ";
  // The table shows the mean to one decimal.
  base::append_float_fixed(out, loops.avg_loops_per_traverser, 1);
  out += ']';
  return out;
}

}  // namespace knotwarden::traversal
