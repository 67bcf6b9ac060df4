// What a thread keeps of the recordings its terminals ran: a script called
// again and again builds the same recording each time, in fresh records, so
// the thread compiles such a recording once, and optimizes and analyses it
// once for each set of run options, and every later run with the same exact
// key (compiler/plan_key.hpp) starts from those plans.
//
// Nothing that changes between runs is in a kept plan: the compiler, the
// optimizer and the path analysis read the recording and the run's options
// only (never the graph, its schema, its definitions or the caller's
// access), and each run still reads its options, checks its access and
// opens its unit afresh. A plan whose making failed is never kept, so such
// a run fails the same way every time.
//
// Thread-local, never shared between threads. Bounded: a recording is kept
// only at its key's second sighting (a script that builds a new recording
// at every turn pays one hash per run), and the thread's table starts over
// at 256 recordings or 256 KiB of keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/plan/path_plan.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/step/step_frame.hpp"

namespace knotwarden::base {
struct ThreadAllocationCounters;
}  // namespace knotwarden::base

namespace knotwarden::traversal::compiler {
struct ScriptGraphTraversalSource;
}  // namespace knotwarden::traversal::compiler

namespace knotwarden::traversal {

// A plan as the optimizer and the path analysis left it, unrun. Never
// changed once kept: runs from it read it in place (the executor reads a
// pipeline without changing it), holding it while they last.
struct PreparedPlan {
  step::Pipeline pipeline;
  std::shared_ptr<const PlanOrigin> origin;
  std::vector<std::string> applied;  // the rules that changed it
  PathPlan plan;
  std::uint64_t allocations = 0;  // what optimizing and analysing took
};

// One recording the thread keeps.
struct KeptRecording {
  // compile_pipeline(recording, true) with its root source named.
  step::Pipeline written;
  bool writes = false;  // pipeline_mutates(written)
  std::uint64_t compile_allocations = 0;  // what compiling it took
  // The prepared plans by the run's key (prepared_plan_key): the options
  // the optimizer and the analysis read, and the terminal's first-results
  // limit. A few at most; filled by the driver.
  std::vector<std::pair<std::string, std::shared_ptr<const PreparedPlan>>> prepared;
  // The authorizer of fixed answers (Authorizer::fixed_answers_id) that
  // granted every request of `written` the last time it was asked, and
  // whether the graph was the script's own then (its writes asked nothing):
  // a run under the same one need not ask again. 0: none.
  std::uint64_t written_granted_by = 0;
  bool written_granted_private = false;

  std::shared_ptr<const PreparedPlan> find_prepared(const std::string& key) const;
  void keep_prepared(std::string key, std::shared_ptr<const PreparedPlan> plan);
};

// The thread's kept recording for `recording`, made now when its key is
// seen again; none for a recording without a key, at its first sighting,
// or when it does not compile (the run compiles it again and fails there).
std::shared_ptr<KeptRecording> kept_recording(const compiler::ScriptGraphTraversalSource& recording);

// A script charges a traversal run one operation per block it allocates.
// So that a run costs the same whichever road it takes (an operation limit
// ends a script at the same place on its first call and on every later
// one), the thread counts, as running totals, the blocks allocated for the
// kept plans themselves (keys, tables, copies in and out), which are not
// charged, and the blocks a run from kept plans did not allocate (what
// compiling, optimizing and analysing took when the plans were made), which
// are.
struct KeptPlanAllocations {
  std::uint64_t uncharged = 0;
  std::uint64_t skipped = 0;
};
KeptPlanAllocations kept_plan_allocations();

// Counts what is allocated while it lives as uncharged.
class UnchargedAllocations {
 public:
  UnchargedAllocations();
  ~UnchargedAllocations();
  UnchargedAllocations(const UnchargedAllocations&) = delete;
  UnchargedAllocations& operator=(const UnchargedAllocations&) = delete;

 private:
  // The thread's counters, looked up once for both ends.
  const base::ThreadAllocationCounters* counters_;
  std::uint64_t start_;
};

void add_skipped_allocations(std::uint64_t n);

}  // namespace knotwarden::traversal
