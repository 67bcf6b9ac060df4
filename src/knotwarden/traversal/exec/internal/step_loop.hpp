// The state of one execute_pipeline call as the family handlers see it, and
// the helpers they share (failure naming, path recording, interruption
// ticks, count fusion). Private to the executor's files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/traversal/exec/executor.hpp"
#include "knotwarden/traversal/internal/saturating.hpp"
#include "knotwarden/traversal/path_requirement.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traverser.hpp"

namespace knotwarden::traversal {
class TraversalContext;
}  // namespace knotwarden::traversal

namespace knotwarden::traversal::internal {

// The name count failures and fused counts carry.
inline constexpr std::string_view kCountName = "count";

// The requirement of entry `i`: whole paths past the end of the list.
const PathRequirement& requirement_at(std::span<const PathRequirement> reqs, std::size_t i);

// The path rule for an output of a Map, FlatMap or Mutation step under `req`.
Status apply_output_path(TraversalContext& ctx, const PathRequirement& req,
                         bool changes_value, Traverser& t);

// The step records a profiled frontier run keeps (frontier_run.cpp).
class FrontierProfile;

struct StepLoop {
  StepLoop(TraversalContext& c, std::span<const step::PipelineEntry> p, const StepScope& s,
           const PlanOrigin* o)
      : ctx(c), pipeline(p), scope(s), origin(o) {}

  TraversalContext& ctx;
  std::span<const step::PipelineEntry> pipeline;
  const StepScope& scope;
  const PlanOrigin* origin;

  // The step now running.
  const step::PipelineEntry* entry = nullptr;
  std::size_t index = 0;
  std::uint64_t position = 0;  // non-modulator entries run before it
  PathRequirement req;
  bool count_next = false;     // a global count() follows (modulators between)
  bool prev_none = false;      // the previous step's requirement was None
  bool fused = false;          // this step produced the following count
  bool previous_fused = false;
  std::uint64_t counted = 0;
  // Entries before this one begin no pulled stretch: a search from an
  // earlier entry found none through them (run_pulled).
  std::size_t unpulled_before = 0;
  // The bulk units of the loop's answer its caller looks at, when it looks
  // at only the first ones (execute_pipeline's units_wanted).
  std::optional<std::uint64_t> wanted_at_end;
  // Set while a profiled run stands on a frontier: each entry it closes
  // adds a step record there.
  FrontierProfile* frontier_profile = nullptr;

  // A StepFailed naming the running step (or `named`, or `name`).
  Error wrap(Error e) const;
  Error wrap_at(Error e, const step::PipelineEntry& named, std::uint64_t pos) const;
  Error wrap_named(Error e, std::string name, std::uint64_t pos) const;

  // Pushes the traverser's value as a new path position after its path.
  Status record_position(Traverser& t) const;
  // A path of this one position.
  Status root_position(Traverser& t) const;
  // The path rule for the output of a value-changing family.
  Status output_path(Traverser& t, bool changes_value) const;
  // Clears paths under None, once per run of None steps.
  void clear_paths(TraverserBatch& batch) const;

  // Interruption ticks; a Timeout or Cancelled is named after the step.
  Status tick() const;
  Status tick_n(std::uint64_t n) const;

  // Replaces the step's output by the count traverser.
  Result<TraverserBatch> fused_count(std::uint64_t n, bool record_root);
};

// traversal.max_traversers and memory.limit for a step whose output holds
// `records` traversers (`batch`, when they exist, for what their values
// own) and is about to allocate `pending_bytes` more, failing as the running
// step.
Status check_limits(const StepLoop& loop, std::uint64_t records, const TraverserBatch* batch = nullptr,
                    std::uint64_t pending_bytes = 0);

// memory.limit alone for the same: for records held beside the ones
// traversal.max_traversers counts.
Status check_memory(const StepLoop& loop, std::uint64_t records, const TraverserBatch* batch,
                    std::uint64_t pending_bytes = 0);

// A step that makes or grows records checks the limits once per this many
// records as well as after it ran, so that a step making millions of
// records stops near memory.limit rather than far past it.
inline constexpr std::size_t kGrowthCheckRecords = 4096;

// check_limits for `batch` once `done` records are made or changed since
// the last check (`checked`, which it moves on).
Status check_growth(const StepLoop& loop, const TraverserBatch& batch, std::size_t done, std::size_t& checked);

// Room for `records` records in `out`, allocated only after check_limits
// passes with the new block counted: a batch that grows by doubling takes
// as much again as it holds in one allocation.
Status reserve_checked(const StepLoop& loop, TraverserBatch& out, std::uint64_t records);

// A chain of vertex moves run on a frontier of bulks per vertex slot
// (frontier_run.cpp): the batch for the entry at `next`, or none, with the
// batch untouched, when the chain at the loop's entry does not qualify.
struct FrontierOutcome {
  TraverserBatch batch;
  std::size_t next = 0;
};
Result<std::optional<FrontierOutcome>> run_frontier(StepLoop& loop,
                                                    std::span<const PathRequirement> requirements,
                                                    TraverserBatch& batch);

// The vertices of `batch` (no path or sack, each standing for its bulk)
// through the moves of the pipeline from `begin` to `end` and the filters
// on the vertices each move reaches, merged after each move on a frontier
// of bulks per vertex slot, without a traverser per edge: each vertex
// once, in the order the move first reaches it, with the sum of the bulks
// that reach it, as those steps over the traversers give them merged after
// each move. Each move meets the limits at its place with the vertices it
// reached beside the frontier's table; a sum past the bulk ceiling fails
// as the merge of `merge`. None, with the batch untouched, where another
// step stands between (frontier_run.cpp).
Result<std::optional<TraverserBatch>> merged_moves(StepLoop& loop, std::span<const PathRequirement> requirements,
                                                   std::size_t begin, std::size_t end, TraverserBatch& batch,
                                                   std::string_view merge);

// v() and e(): read straight from the graph (start_execution.cpp).
Result<TraverserBatch> run_start(StepLoop& loop, TraverserBatch incoming);

// Runs the entry at the loop's index (entry, index, req and count_next set)
// on `batch` through its family's handler (executor.cpp).
Result<TraverserBatch> run_entry(StepLoop& loop, TraverserBatch batch);

// Filters right after a pulled start that test each element alone and
// cannot fail (frontier_run.cpp): the start hands an element on only where
// it passes them all, each test read from the key's column where the graph
// keeps one, and charges each filter the elements that reached it, so that
// no traverser is made for an element they drop.
class StartFilters {
 public:
  virtual ~StartFilters() = default;
  // The entry after the last of them.
  virtual std::size_t end() const = 0;
  // Whether `r` passes them all.
  virtual Result<bool> passes(StepLoop& loop, graph::ElementRef r) = 0;
  // Ticks each filter with the elements that reached it since the last
  // call, as it stands; the loop then stands where it stood.
  virtual Status charge(StepLoop& loop) = 0;
};

// The record filters from entry `first` (at position `position`) on that
// the start at the loop's entry can answer as it takes each element, under
// its path rule, up to `last` (excluded); none where not one qualifies.
std::unique_ptr<StartFilters> start_filters(const StepLoop& loop, std::span<const PathRequirement> reqs,
                                            std::size_t first, std::size_t last, std::uint64_t position);

// Where a plain start begins the run: the elements it selects, taken a
// bounded batch at a time, in the order run_start gives them. Borrows the
// graph, which the run holds unchanged meanwhile (the steps of a pulled
// stretch write nothing).
class StartCursor {
 public:
  bool done() const { return done_; }
  // Before the first pull: the candidates a list of ids names more than
  // once are taken once, at their first place, with a bulk of the times
  // they are named, as merging the start's whole batch leaves them.
  void merge_repeats() { merge_repeats_ = true; }

 private:
  friend Result<TraverserBatch> pull_start(StepLoop& loop, StartCursor& cursor, std::size_t want,
                                          StartFilters* filters);
  bool opened_ = false;
  bool done_ = false;
  bool merge_repeats_ = false;
  // Ids or labels: the candidates, selected once, and the next to take,
  // with their bulks where repeats merged.
  bool from_list_ = false;
  std::vector<graph::ElementRef> listed_;
  std::vector<std::uint64_t> bulks_;
  std::size_t at_ = 0;
  // A whole table: where its scan stands, and whether it tests the labels
  // of each element.
  std::optional<graph::SlotRange::iterator> next_;
  std::optional<graph::SlotRange::iterator> end_;
  bool tests_labels_ = false;
};

// Whether the start at the loop's entry can hand its traversers out a batch
// at a time: plain mode (no count folded in), first in the run, nothing
// arriving, no count() after it.
bool start_pulls(const StepLoop& loop, const TraverserBatch& incoming);

// The traversers of the next up to `want` elements the start selects that
// pass its property filters (fewer, or none, once the elements run out;
// the cursor is then done), and `filters` where given. Each element taken
// is one tick.
Result<TraverserBatch> pull_start(StepLoop& loop, StartCursor& cursor, std::size_t want,
                                  StartFilters* filters = nullptr);

// The next outputs of the flat map at the loop's entry (standing there)
// over `items` from `at` on, the expansion of items[at] going on from
// `resume`: about `most` of them, a long adjacency list expanded a part at
// a time, with the ticks and path rule of the step loop. Moves `at` and
// `resume` on to where the next call goes on (pulled_run.cpp).
Result<TraverserBatch> expand_some(StepLoop& loop, const TraverserBatch& items, std::size_t& at,
                                   std::uint64_t& resume, std::size_t most);

// Where a step loop stands: its entry, position and path rule.
struct LoopPlace {
  const step::PipelineEntry* entry;
  std::size_t index;
  std::uint64_t position;
  PathRequirement req;

  static LoopPlace of(const StepLoop& loop) { return LoopPlace{loop.entry, loop.index, loop.position, loop.req}; }
};

// A plain start that the repeat() at `next`, with a limit or range after
// it, takes a bounded batch at a time: the step loop hands it none of the
// start's traversers but this feed (TraversalContext::input_feed). The
// loop merges its start before its first pass; a scan's vertices are
// distinct already, and ids named more than once come merged from the
// cursor where the loop merges, so that the loop's merge of what it is
// fed has nothing left to merge. Takes the loop's view of the start as it
// stands when made. Steps that handle each element alone and cannot fail
// may stand between the start and the loop (a label filter the optimizer
// did not fold into the start, moves out of the start): the feed runs them
// on each batch it takes. After a move the elements may repeat: the loop
// merges its start only where the head of it shows enough repeats (the
// lazy merge's window), so the feed takes that head first, a group of
// elements at a time through the steps in the whole batch's order, and,
// where the loop would merge, the whole start again from its first
// element, merged after each move (on the frontier machine where it runs
// those steps, so that no move makes a traverser per edge); else it hands
// the start on as it comes, streamed the same way.
class StartFeed final : public TraverserFeed {
 public:
  // A step between the start and the loop, where it stands.
  struct Step {
    LoopPlace place;
    bool prev_none = false;  // the entry before it ran under None
    bool moves = false;      // a move, after which elements may repeat
  };
  StartFeed(StepLoop& loop, std::span<const PathRequirement> reqs, std::vector<Step> steps)
      : loop_(loop), reqs_(reqs), start_(LoopPlace::of(loop)), steps_(std::move(steps)) {}
  // The next elements, made as the start makes them (its ticks, path
  // rule, failures named after it) and passed through the steps, the
  // traversers taken so far checked against the limits as the start's
  // batch is.
  Result<TraverserBatch> take(std::size_t want) override;
  bool done() const override;

 private:
  // The start's next up to `want` elements.
  Result<TraverserBatch> pull(std::size_t want);
  // `f` over `batch`, run as the step loop runs it where it stands.
  Result<TraverserBatch> run_step(const Step& f, TraverserBatch batch);
  // The start's next up to `want` elements through the steps.
  Result<TraverserBatch> take_through(std::size_t want);
  // Up to about `want` traversers of the start through the steps (more
  // where a step's last group makes more), in the order of the whole batch.
  Result<TraverserBatch> take_streamed(std::size_t want);
  // The whole start from its first element through the steps, merged as
  // the loop merges it.
  Result<TraverserBatch> take_merged();

  // `walkers` through the steps on the frontier machine (merged_moves),
  // or none, the walkers untouched.
  Result<std::optional<TraverserBatch>> through_frontier(TraverserBatch& walkers);

  StepLoop& loop_;
  std::span<const PathRequirement> reqs_;
  LoopPlace start_;
  std::vector<Step> steps_;
  StartCursor cursor_;
  std::uint64_t taken_ = 0;
  // The traversers before each step not yet run through it (the first
  // level: the start's elements), and the size of its next group.
  struct Level {
    TraverserBatch items;
    std::size_t at = 0;
    std::uint64_t resume = 0;  // where a move's expansion of items[at] goes on
    std::size_t group = 1;
  };
  std::vector<Level> levels_;
  // The move `f`'s next outputs over `level` (about its group).
  Result<TraverserBatch> expand_part_of(const Step& f, Level& level);
  bool probed_ = false;  // the head the loop's merge decides from was taken
};

// The index of the repeat() the start at the loop's entry feeds, its
// modulators skipped from `next` on (filters and moves for the feed
// between), or none; `walks_edges` then says what the feed hands the loop.
std::optional<std::size_t> loop_fed_by_start(const StepLoop& loop, std::span<const PathRequirement> reqs,
                                             const TraverserBatch& incoming, std::size_t next, bool& walks_edges);

// A stretch of per-traverser steps from a pulled start, or from the batch
// arriving at the loop's entry, up to a step that wants a bounded number of
// traversers (limit, range): run over bounded batches, depth first, until
// that step has what it needs (pulled_run.cpp). The batch for the consuming
// entry at `next`, or none, with the batch untouched, when the run at the
// loop's entry does not qualify.
struct PulledOutcome {
  TraverserBatch batch;
  std::size_t next = 0;
  std::uint64_t position = 0;  // the position of the entry at `next`
  bool prev_none = false;  // the last step of the stretch ran under None
};
Result<std::optional<PulledOutcome>> run_pulled(StepLoop& loop,
                                                std::span<const PathRequirement> requirements,
                                                TraverserBatch& batch);

// The bulk units the limit or range after entry `i` takes at most (its
// modulators skipped), `at_end` when `i` is the last step, or none when no
// such consumer follows.
std::optional<std::uint64_t> units_wanted_after(std::span<const step::PipelineEntry> pipeline, std::size_t i,
                                                std::optional<std::uint64_t> at_end = std::nullopt);

// What takes the answers of the loop at entry `i` (a repeat() over edges
// or over vertices), where it wants a bounded number: the units a limit or
// range takes, right after the loop or behind steps that take each
// traverser alone, and then (with `gauged`) those steps' gauge, whose steps
// are numbered from where `loop` stands, which must be at entry `i`
// (pulled_run.cpp).
struct LoopConsumer {
  std::uint64_t units = 0;
  std::unique_ptr<AnswerGauge> gauge;  // none where the limit follows at once
};
std::optional<LoopConsumer> consumer_after_loop(const StepLoop& loop, std::span<const PathRequirement> reqs,
                                                std::size_t i, bool edges, bool gauged);

// Whether runs pull their answers (on unless a test turns it off to hold
// the pulled runs equal to whole-batch ones).
bool pulled_runs_enabled();

}  // namespace knotwarden::traversal::internal
