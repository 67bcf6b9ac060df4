// Step records of a profiled run: how often each step ran, for how long, how
// many traversers went in and out and, with memory profiling, what the step
// allocated on the run's thread. The records form a tree that mirrors the
// nesting of child traversals: a child run once per traverser adds to one
// record per child step under its parent step's record, found again by key.
//
// The tree lives in the run's TraversalContext (ProfileState) from the first
// profiled step to the end of the run; the profile terminal turns it into
// rows afterwards. Touched only by the run's thread. Profiling never fails a
// run: every counter saturates.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"

namespace knotwarden::traversal {

struct PathRequirement;

// A duration as whole seconds and the nanoseconds below one second.
struct StepDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static StepDuration from_nanos(std::uint64_t ns) {
    return {ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
  }
  // 128 bits: the seconds alone may fill 64.
  unsigned __int128 total_nanos() const {
    return static_cast<unsigned __int128>(seconds) * 1'000'000'000u + nanos;
  }
  StepDuration& operator+=(const StepDuration& d);
  friend auto operator<=>(const StepDuration&, const StepDuration&) = default;
};

// Memory a step allocated and kept across its calls.
struct StepMemory {
  std::uint64_t allocated = 0;
  std::int64_t retained = 0;  // may be negative: the step released memory
  std::optional<std::uint64_t> allocations;
};

// The thread's allocation counters read just before a step, to form its
// sample afterwards.
struct MemoryBaseline {
  base::ThreadAllocationCounters before;

  static MemoryBaseline now() { return {base::thread_allocation_counters()}; }
  // Increases clamped at 0; retained is the signed change of bytes in use.
  StepMemory sample() const;
};

// What repeat() records of its calls: the body runs, the deepest loop count
// a traverser reached, and the mean loop count of the traversers it returned.
struct LoopStatistics {
  std::uint64_t total_loops = 0;
  std::uint64_t max_depth = 0;
  double avg_loops_per_traverser = 0;
};

struct StepRecord {
  // The key: the child traversal (none before any value) and the position.
  std::optional<std::uint64_t> child_index;
  std::uint64_t position = 0;
  std::string name;
  // "labels(a,b)" or "full"; none when the step's paths need nothing.
  std::optional<std::string> requirement;
  std::vector<StepRecord> children;
  std::uint64_t calls = 0;
  StepDuration total_time;
  StepDuration shortest_time;  // meaningful once calls >= 1
  StepDuration longest_time;
  std::uint64_t traversers_in = 0;
  std::uint64_t traversers_out = 0;
  std::uint64_t bulk_out = 0;  // the traversers the output stands for
  std::optional<StepMemory> memory;
  std::optional<LoopStatistics> loops;  // repeat() only, from its first call
};

// What one call of a step reports when its record closes.
struct StepCall {
  StepDuration elapsed;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  std::uint64_t extra_bulk = 0;  // bulk above one per output traverser
  std::optional<StepMemory> memory;
};

class ProfileState {
 public:
  // Profiling on (and memory measured too): set by the profile terminals.
  bool enabled = false;
  bool memory = false;

  // Finds or inserts the record keyed (child_index, position) among the
  // children of the innermost open record (the roots when none is open) and
  // opens it. Name and requirement text are taken only when the record is
  // new: `name_of` is called then, so a profiled run names each step once.
  template <class NameOf>
  void open_record(std::optional<std::uint64_t> child_index, std::uint64_t position,
                   NameOf&& name_of, const PathRequirement& requirement) {
    if (StepRecord* fresh = open_or_insert(child_index, position, requirement)) {
      fresh->name = name_of();
    }
  }
  // Adds one call to the innermost open record and closes it; nothing when
  // none is open.
  void record_step_metrics(const StepCall& call);
  // Merges one repeat() call's statistics, covering `weight` traversers,
  // into the innermost open record (the repeat's own, still open while it
  // runs): totals add, the maximum rises, the averages are weighted by the
  // traversers each covers (the record's traversers_out for the earlier
  // calls). Nothing when no record is open.
  void record_loop_sample(const LoopStatistics& sample, std::uint64_t weight);

  const std::vector<StepRecord>& roots() const { return roots_; }
  std::size_t open_depth() const { return open_.size(); }
  std::vector<StepRecord> take_roots() && { return std::move(roots_); }

 private:
  std::vector<StepRecord>& level_at(std::size_t depth);
  // The record opened, when it is new (for its name), else null.
  StepRecord* open_or_insert(std::optional<std::uint64_t> child_index, std::uint64_t position,
                             const PathRequirement& requirement);

  std::vector<StepRecord> roots_;
  std::vector<std::uint32_t> open_;
};

}  // namespace knotwarden::traversal
