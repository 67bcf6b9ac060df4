// TraversalContext: the per-run state the executor hands to every step: the
// graph the run holds, the current step's path mode, the path and sack arenas,
// the side effects, the interruption state, the run's options and the bulking
// flags. Created when a run starts and dropped when it ends.
//
// Owned by the run; used only on the run's thread (the cancel flag inside the
// interruption state is the one part another thread may touch).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "knotwarden/base/chacha_rng.hpp"
#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/property_column_reads.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/traversal/loop_frame.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/profile.hpp"
#include "knotwarden/traversal/sack_arena.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal {

class SideEffectTable;
namespace step {
struct GlobWalkScratch;  // step/flatmap_steps/glob_path_step.cpp
}  // namespace step

// The rest of a step's input past the batch it was handed, taken a bounded
// batch at a time: a plain start that a repeat() takes as it needs it.
class TraverserFeed {
 public:
  virtual ~TraverserFeed() = default;
  // Up to `want` more traversers, in the order the whole input holds them
  // (fewer, or none, once the input ends; done() is then true).
  virtual Result<TraverserBatch> take(std::size_t want) = 0;
  virtual bool done() const = 0;
};

// What the steps between a loop and the limit after it make of the loop's
// answers, where each of them takes a traverser alone and nothing but a
// dedup()'s seen keys carries over from one to the next: the loop stops
// once they make the units the limit takes.
class AnswerGauge {
 public:
  virtual ~AnswerGauge() = default;
  // The bulk units the steps make of `more`, the answers after those
  // added before (whose dedup() keys they keep).
  virtual Result<std::uint64_t> add(std::span<const Traverser> more) = 0;
  // The same for `more` as if added next, keeping nothing.
  virtual Result<std::uint64_t> units_if_next(std::span<const Traverser> more) = 0;
  // The bulk of the first traverser the steps make of `more` as if added
  // next, or none where they make nothing of it (keeping nothing).
  virtual Result<std::optional<std::uint64_t>> first_if_next(std::span<const Traverser> more) = 0;
  // Whether the units do not change with the answers' bulks (a dedup() is
  // among the steps); otherwise each traverser the steps make carries the
  // bulk of the answer it came from, and an answer that makes none makes
  // none at any bulk.
  virtual bool ignores_bulks() const = 0;
};

// How a run holds its graph: under the graph's read lock every write is
// refused, under the write lock writes go through.
enum class GraphAccess : std::uint8_t { kRead = 0, kWrite = 1 };

class TraversalContext {
 public:
  TraversalContext();
  explicit TraversalContext(TraversalOptions options);
  ~TraversalContext();
  TraversalContext(TraversalContext&&) noexcept;
  TraversalContext& operator=(TraversalContext&&) noexcept;

  // Starts the run's interruption state from the options and the calling
  // thread's cancel flag (none when there is neither).
  void start_interruption() {
    interrupt = InterruptState::for_run(options.timeout);
  }
  InterruptState* interrupt_state() { return interrupt ? &*interrupt : nullptr; }
  [[nodiscard]] Status tick() { return tick_interrupt(interrupt_state()); }
  [[nodiscard]] Status check_interrupt() const {
    return interrupt ? interrupt->check() : Status{};
  }
  // The run's random generator, made at the first draw: keyed from
  // `random.seed` when set, else from the system's random source.
  base::ChaChaRng& rng() {
    if (!rng_) {
      rng_ = options.random_seed ? base::ChaChaRng::from_u64(*options.random_seed)
                                 : base::ChaChaRng::from_os();
    }
    return *rng_;
  }
  // The path requirement of the step now running, set by the executor.
  PathMode path_mode() const { return path_requirement.mode; }

  // Gives the run its graph. Read access refuses every write through
  // graph_mut(); the caller holds the matching lock for the whole run.
  void attach_graph(const graph::TraversalGraph& g) {
    graph = &g;
    writable_graph_ = nullptr;
    access_ = GraphAccess::kRead;
  }
  void attach_graph(graph::TraversalGraph& g, GraphAccess access) {
    graph = &g;
    writable_graph_ = access == GraphAccess::kWrite ? &g : nullptr;
    access_ = access;
  }
  GraphAccess access() const { return access_; }
  // The graph for writing, or InvalidElementState "Cannot mutate immutable
  // graph reference" under read access (or with no graph). Every writing
  // step asks here at the point where it would write.
  Result<graph::TraversalGraph*> graph_mut();

  // Not owned: the graph the run reads (null when the run has none).
  const graph::TraversalGraph* graph = nullptr;
  PathRequirement path_requirement;
  // The run's path arena; child runs share it.
  value::PathArena path_arena;
  SackArena sack_arena;
  SackRef initial_sack = kNoSack;
  SackRef current_sack = kNoSack;
  // The run's side effects: `side_effects` when the caller lends a table,
  // else one the context makes at the first use and keeps for the run.
  SideEffectTable& side_effect_table();
  // Not owned: a table lent by the caller (null: the context's own).
  SideEffectTable* side_effects = nullptr;
  std::optional<InterruptState> interrupt;
  TraversalOptions options;
  std::optional<Operator> sack_merge_operator;
  // repeat() bulks its frontiers while this is set.
  bool loop_merge = true;
  // Set by the driver when some entry of the traversal writes the graph:
  // traversers are then never merged, so a merged bulk cannot turn n writes
  // into one.
  bool graph_writes = false;
  // Set once bulking summed bulks: counting steps must then sum bulks (the
  // run's "bulked" flag; while clear every bulk is 1 and counts count records).
  bool bulk_above_one = false;
  // Set by repeat() while its body runs; child runners clear it around a
  // child run, since a child is never part of the body.
  bool in_repeat_body = false;
  // Set by the step loop for the one call of a repeat() or coalesce() step
  // that a limit or a range follows: the bulk units that consumer takes at
  // most. repeat() reads and clears it on entry; coalesce() clears it while
  // its children run and puts it back for the next traverser.
  std::optional<std::uint64_t> units_wanted_after;
  // Set by the step loop beside units_wanted_after for a repeat() right
  // after a plain start: the start's traversers, which the step was handed
  // none of. repeat() reads and clears it on entry.
  TraverserFeed* input_feed = nullptr;
  // Set by the step loop in place of a bare units_wanted_after for a
  // repeat() whose limit comes some steps later: what those steps make of
  // its answers. repeat() reads and clears it on entry.
  AnswerGauge* answers_after = nullptr;
  // The frames of the repeat() steps now running, innermost last.
  std::vector<LoopFrame> loop_stack;
  // The step records of a profiled run (switched on by the profile
  // terminals; off, the executor does no profile work at all).
  ProfileState profile;
  // Emptied output lists the streaming child runner lends to its levels and
  // takes back, so repeated child runs reuse their capacity.
  std::vector<TraverserBatch> child_scratch;
  // Reused by simple_path() and cyclic_path(): (key hash, position) pairs.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> path_scratch;
  // The property columns the run's steps read a key from, held between
  // reads (mutable: a read through a const context holds one too).
  mutable graph::ColumnReads columns;
  // For a loop over `batch` at position `i`: asks for the column lines
  // the traverser some places further on will read (ColumnReads::prefetch).
  void prefetch_ahead(const TraverserBatch& batch, std::size_t i) const {
    if (const std::size_t j = i + kPrefetchDistance; j < batch.size() && graph != nullptr) {
      columns.prefetch(*graph, batch[j].value);
    }
  }
  // Far enough ahead to cover a miss to memory at the pace of a column
  // read; near enough that the lines are still in cache when read.
  static constexpr std::size_t kPrefetchDistance = 16;
  // The working storage of glob_path() walks, lent to one walk at a time
  // (a walk inside a prune child finds it empty and makes its own).
  std::shared_ptr<step::GlobWalkScratch> glob_scratch;

 private:
  std::optional<base::ChaChaRng> rng_;
  std::unique_ptr<SideEffectTable> own_side_effects_;
  graph::TraversalGraph* writable_graph_ = nullptr;
  GraphAccess access_ = GraphAccess::kRead;
};

}  // namespace knotwarden::traversal
