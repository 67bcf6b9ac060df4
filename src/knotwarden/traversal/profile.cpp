/*
 * Collects the metrics of a profiled run into a tree of records by keeping a stack of open
 * positions. Opening finds or inserts a record among the children of the innermost open one and
 * pushes its index; closing pops that index and adds one call to the record. Opens and closes must
 * therefore pair up like nested calls, and a loop sample must arrive before its record closes.
 */
#include "knotwarden/traversal/profile.hpp"

#include <algorithm>
#include <limits>

#include "knotwarden/traversal/internal/saturating.hpp"
#include "knotwarden/traversal/path_requirement.hpp"

namespace knotwarden::traversal {
namespace {

using internal::sat_add;

// A signed sum overflows only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
std::int64_t sat_add_signed(std::int64_t a, std::int64_t b) {
  std::int64_t s = 0;
  if (!__builtin_add_overflow(a, b, &s)) return s;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Records of one level sort by child index (none first), then position.
bool key_less(const StepRecord& r, std::optional<std::uint64_t> child, std::uint64_t pos) {
  if (r.child_index != child) return r.child_index < child;  // nullopt sorts first
  return r.position < pos;
}

}  // namespace

StepDuration& StepDuration::operator+=(const StepDuration& d) {
  // Both nanosecond parts are below one second, so the sum carries at most 1: 1.7 s plus 0.6 s
  // gives 1,300,000,000 ns, stored as 2 s and 300,000,000 ns.
  const std::uint64_t ns = std::uint64_t{nanos} + d.nanos;
  seconds = sat_add(sat_add(seconds, d.seconds), ns / 1'000'000'000u);
  nanos = static_cast<std::uint32_t>(ns % 1'000'000'000u);
  return *this;
}

StepMemory MemoryBaseline::sample() const {
  const base::ThreadAllocationCounters after = base::thread_allocation_counters();
  StepMemory m;
  m.allocated = after.allocated_total > before.allocated_total
                    ? after.allocated_total - before.allocated_total
                    : 0;
  m.allocations = after.allocations > before.allocations ? after.allocations - before.allocations
                                                         : 0;
  // The counters may have wrapped on this thread (blocks freed here that
  // another thread allocated): the wrapping difference is still the change.
  m.retained = static_cast<std::int64_t>(static_cast<std::uint64_t>(after.current_bytes) -
                                         static_cast<std::uint64_t>(before.current_bytes));
  return m;
}

// Walks down from the roots, following the index of the open record at each depth; depth must not
// exceed open_.size(). Indexes are kept rather than pointers because an insert may reallocate a
// vector. It cannot shift an open index, as new records go in below the innermost open one.
std::vector<StepRecord>& ProfileState::level_at(std::size_t depth) {
  std::vector<StepRecord>* level = &roots_;
  for (std::size_t d = 0; d < depth; ++d) level = &(*level)[open_[d]].children;
  return *level;
}

StepRecord* ProfileState::open_or_insert(std::optional<std::uint64_t> child_index,
                                        std::uint64_t position,
                                        const PathRequirement& requirement) {
  std::vector<StepRecord>& level = level_at(open_.size());
  // Finds the first record not less than the key, which is either the match or the place to
  // insert. With (none, 2), (0, 0), (1, 0) in the level, key (0, 1) lands on (1, 0) and goes in
  // before it.
  const auto it = std::partition_point(level.begin(), level.end(), [&](const StepRecord& r) {
    return key_less(r, child_index, position);
  });
  if (it == level.end() || it->child_index != child_index || it->position != position) {
    StepRecord r;
    r.child_index = child_index;
    r.position = position;
    if (requirement.mode != PathMode::kNone) r.requirement = path_requirement_text(requirement);
    const auto at = level.insert(it, std::move(r));
    open_.push_back(static_cast<std::uint32_t>(at - level.begin()));
    return &*at;
  }
  open_.push_back(static_cast<std::uint32_t>(it - level.begin()));
  return nullptr;
}

void ProfileState::record_step_metrics(const StepCall& call) {
  if (open_.empty()) return;
  const std::uint32_t index = open_.back();
  open_.pop_back();
  // After the pop, the stack's size is the depth of the level that holds the closed record.
  StepRecord& r = level_at(open_.size())[index];
  // The first call seeds both extremes; a minimum taken against the default duration would stay at
  // zero.
  if (r.calls == 0) {
    r.shortest_time = call.elapsed;
    r.longest_time = call.elapsed;
  } else {
    r.shortest_time = std::min(r.shortest_time, call.elapsed);
    r.longest_time = std::max(r.longest_time, call.elapsed);
  }
  r.calls = sat_add(r.calls, 1);
  r.total_time += call.elapsed;
  r.traversers_in = sat_add(r.traversers_in, call.in);
  r.traversers_out = sat_add(r.traversers_out, call.out);
  r.bulk_out = sat_add(r.bulk_out, sat_add(call.out, call.extra_bulk));
  if (!call.memory) return;
  if (!r.memory) {
    r.memory = call.memory;
    return;
  }
  StepMemory& m = *r.memory;
  m.allocated = sat_add(m.allocated, call.memory->allocated);
  m.retained = sat_add_signed(m.retained, call.memory->retained);
  // A count missing so far is taken from this call, and a call without one leaves the sum as it
  // is.
  if (!m.allocations) {
    m.allocations = call.memory->allocations;
  } else if (call.memory->allocations) {
    m.allocations = sat_add(*m.allocations, *call.memory->allocations);
  }
}

void ProfileState::record_loop_sample(const LoopStatistics& sample, std::uint64_t weight) {
  if (open_.empty()) return;
  StepRecord& r = level_at(open_.size() - 1)[open_.back()];
  if (!r.loops) {
    r.loops = sample;
    return;
  }
  LoopStatistics& s = *r.loops;
  // The record is still open, so traversers_out covers the earlier calls only. If those returned 4
  // traversers at mean 2.0, a sample of weight 1 at mean 7.0 gives (8 + 7) / 5 = 3.0.
  const std::uint64_t old_weight = r.traversers_out;
  // Unsigned and wrapping, unlike the saturating counts: a sum that wraps to
  // zero leaves the mean as it was.
  const std::uint64_t both = old_weight + weight;
  if (both != 0) {
    s.avg_loops_per_traverser =
        (static_cast<double>(old_weight) * s.avg_loops_per_traverser +
         static_cast<double>(weight) * sample.avg_loops_per_traverser) /
        static_cast<double>(both);
  }
  s.total_loops += sample.total_loops;
  s.max_depth = std::max(s.max_depth, sample.max_depth);
}

}  // namespace knotwarden::traversal
