// The optimize-and-execute driver: where a compiled traversal turns into
// results. A terminal operation that holds the graph's lock hands it a
// CompiledTraversal; the driver reads the g.with() options, measures the
// memory baseline, opens a unit when the graph is held for writing, rewrites
// the pipeline with the optimizer rules, runs path analysis, runs the
// executor, and commits or rolls back. execute_to_list then expands bulks
// under the run's limits.
//
// Synchronous, on the calling thread, inside the graph lock the caller holds
// for the whole call; takes no lock of its own. Nothing leaves as an
// exception: a failure becomes the outcome's error (a C++ exception inside a
// writing run rolls the unit back first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/traversal/memory_budget.hpp"
#include "knotwarden/traversal/plan/path_plan.hpp"
#include "knotwarden/traversal/profile.hpp"
#include "knotwarden/traversal/run/metrics.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class SharedGraph;
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal {

struct PlanOrigin;  // step/step_frame.hpp
struct KeptRecording;  // kept_plans.hpp
struct PreparedPlan;   // kept_plans.hpp

class SideEffectTable;
struct PendingTargetUnits;  // side_effect_table.hpp
struct TraversalAccess;  // access_checks.hpp
struct RenderOutcome;    // terminal.hpp
namespace terminal {
struct Display;
}  // namespace terminal

// Run-flag bits of a compiled traversal.
inline constexpr std::uint32_t kRunProfile = 1;
inline constexpr std::uint32_t kRunTrackProvenance = 2;

struct CompiledTraversal {
  // Puts the side effects the source declared (with_side_effect) into a
  // run's table; each run starts from a fresh table. Empty: none.
  std::function<void(SideEffectTable&)> side_effects;
  // The g.with() map as the script left it.
  value::PropertyMap with_options;
  std::optional<value::Value> initial_sack;
  std::optional<Operator> sack_operator;
  // Not owned; the caller holds its lock (the write lock for kWrite) for the
  // whole run.
  graph::TraversalGraph* graph = nullptr;
  GraphAccess access = GraphAccess::kRead;
  // The host's access decisions for this traversal; none: the run is not
  // access-checked at all. Not owned: the caller keeps them for the run.
  const TraversalAccess* access_checks = nullptr;
  // Rewritten in place by the optimizer. Empty while the run reads a kept
  // plan in place (`prepared`): run_pipeline() is the pipeline of the run.
  step::Pipeline pipeline;
  // How the last run's optimizer pass rewrote `pipeline` (none when it did
  // not): errors named after the run (converting its results) name the
  // steps as written too.
  std::shared_ptr<const PlanOrigin> plan_origin;
  std::uint32_t run_flags = kRunTrackProvenance;
  bool memory_profile = false;
  // The thread's kept recording the run starts from (kept_plans.hpp). While
  // `kept_pending`, `pipeline` is not made yet: it stands for the kept
  // `written` pipeline with a result limit of `kept_first` pushed as
  // push_result_limit would (when set and the pipeline cannot write), and
  // the run reads a plan it prepared before in place when there is one.
  std::shared_ptr<KeptRecording> kept;
  bool kept_pending = false;
  std::optional<std::uint64_t> kept_first;
  // The kept plan the last run read in place, held for what reads the run's
  // pipeline after it (the location of a failure in converting results).
  std::shared_ptr<const PreparedPlan> prepared;
  // The terminal units open around the run (each terminal's, then the
  // driver's), and the subgraph() target units a run hands to the outermost
  // of them, which ends them with its own commit or rollback.
  std::uint32_t open_units = 0;
  std::shared_ptr<PendingTargetUnits> pending_targets;
  // What the optimizer and the path analysis made of `pipeline` (optimized
  // in place) before the graph was held (plan_before_lock); the run takes
  // it instead of making it again.
  struct EarlyPlan {
    std::shared_ptr<const PlanOrigin> origin;
    std::vector<std::string> applied;
    PathPlan plan;
  };
  std::optional<EarlyPlan> early;
};

struct RunOutcome {
  std::vector<StepRecord> step_profiles;
  std::vector<std::string> optimizer_rules_applied;
  Result<TraverserBatch> result;
  std::optional<InterruptState> interrupt;
  std::uint64_t max_bulk_expansion = ~std::uint64_t{0};
  std::uint64_t max_materialized_bytes = ~std::uint64_t{0};
  MemoryBudget memory_budget;
};

RunOutcome optimize_and_execute(CompiledTraversal& traversal);

// The run's access checks as optimize_and_execute asks them first (its
// refusal as the run answers it): they read the traversal and the host's
// decisions, never the graph, so a caller may ask them before it takes the
// graph's lock and then clear `access_checks` for the run.
std::optional<Error> run_access_refusal(CompiledTraversal& traversal);

// The optimizer pass and the path analysis of a run, made before the graph
// is held for a traversal whose options come from its own g.with() map
// alone (a graph without an execution policy; the caller confirms that once
// it holds the graph, and compiles again where it has one): they read the
// pipeline and the options, never the graph. Not for a traversal that
// starts from a kept recording, declares side effects or a sack, nor for
// one under a memory limit (its budget counts its planning). kSpoiled:
// the pass failed part-way, the pipeline is no longer as compiled, and the
// caller compiles it again for the run to fail there as it would.
enum class EarlyPlanOutcome : std::uint8_t { kNone, kMade, kSpoiled };
EarlyPlanOutcome plan_before_lock(CompiledTraversal& traversal);

// The pipeline the traversal's last run ran (its own, or the kept plan it
// read in place).
const step::Pipeline& run_pipeline(const CompiledTraversal& traversal);

// Makes the pipeline that a kept recording stands for, when it is still
// pending (see CompiledTraversal::kept_pending).
void make_kept_pipeline(CompiledTraversal& traversal);

// The results one per walker (bulk 1); `terminal` ("to_list", "display")
// names the step in a bulk-expansion error.
Result<TraverserBatch> execute_to_list(CompiledTraversal& traversal,
                                       std::string_view terminal = "to_list");

// Called at every check made while a run's answer is built (the terminal
// turning its traversers into values), with the check's number from 1 and
// the run's interruption state, before the state is asked: tests place a
// cancellation or a passed deadline at an exact check with it. Process-wide;
// none by default. Set it while no run is building an answer.
using AnswerCheckHookForTesting = void (*)(std::uint64_t nth, const InterruptState& state);
void set_answer_check_hook_for_testing(AnswerCheckHookForTesting hook);

// What a profile asks for besides the step counters: kMemory adds each
// step's allocation figures.
enum class ProfileType : std::uint32_t { kSteps = 0, kMemory = 1 };

// The profile terminal: runs with profiling on, expands bulks under the name
// "execute" (a result too large to hand out fails as it would in to_list),
// and answers the metrics: one row per step, the rules that changed the
// plan, and the time from the start of the run to the end of the expansion.
// A failed run answers its error. Over a graph held for writing a unit of
// its own spans the run and the expansion. The traversal's run flags are put
// back afterwards.
Result<TraversalMetrics> profile_traversal(CompiledTraversal& traversal,
                                           ProfileType type = ProfileType::kSteps);

// One answer of to_list or execute: a plain value (a vertex or edge as a
// detached record, a property as its value, a computed value itself), or a
// graph the traversal produced as a value, handed out as the graph.
using ResultItem = std::variant<value::Value, std::shared_ptr<graph::SharedGraph>>;

// What the taker of an answer lets it grow to, weighed as each item is
// made: a script's list is held to the script's limits, and an answer past
// them must not be made whole to be refused (a million edges made to be
// thrown away). Lives on the taker's stack for one run; used on the run's
// thread.
class AnswerWeigher {
 public:
  virtual ~AnswerWeigher() = default;
  // The next item, in order, on the answer so far: true to keep it; false
  // once the answer is refused whatever follows, while the items still to
  // come may yet decide which refusal it is: the items kept are dropped,
  // and every later item is made, weighed and dropped. An error stops the
  // answer there and is its error.
  [[nodiscard]] virtual Result<bool> weigh(const ResultItem& item) = 0;
  // After the last item, once weigh answered false: the answer's refusal.
  [[nodiscard]] virtual Error refusal() = 0;
};

// The to_list terminal: the results one per walker, as values; only the
// first `keep` are converted (next() wants one). Over a graph held for
// writing a unit of its own spans the run, the bulk expansion and the
// conversion, so a value that cannot be resolved (named at the traversal's
// last step) undoes the run's writes. Over a read, the items kept are held
// to the run's memory budget as they are made, and each item to `weigh`
// when given; its errors and refusal are named at the traversal's last step
// too. Over a write `weigh` sees every item and refuses none: the writes
// stand, and the taker checks the whole answer after the unit.
Result<std::vector<ResultItem>> to_list_items(CompiledTraversal& traversal,
                                              std::uint64_t keep = ~std::uint64_t{0},
                                              AnswerWeigher* weigh = nullptr);

// The execute terminal's answer: never an error itself.
struct ExecuteAnswer {
  std::vector<ResultItem> results;  // empty when the run failed
  std::optional<TraversalMetrics> profile;  // when asked, also for a failed run
  std::optional<Error> error;
  // What the run committed; all false when it failed.
  bool mutated = false;
  bool data = false;
  bool schema = false;
  bool definitions = false;
};

// The execute terminal: over a graph held for writing it opens a unit of
// its own around the run and the bulk expansion, so a failure of either
// undoes the run's writes, and reports the kinds of change the unit
// committed (a commit that moved the graph's commit sequence without a
// recorded kind counts as a data change).
ExecuteAnswer execute_traversal(CompiledTraversal& traversal,
                                std::optional<ProfileType> profile = std::nullopt);

// The iterate terminal: runs for the effects alone, in a unit of its own over
// a graph held for writing. No bulk is expanded, so bulk.max_expansion and
// the materialisation limits do not apply.
Status iterate_traversal(CompiledTraversal& traversal);

// The display terminal (the renderings): see terminal.hpp. With a row limit
// on a read-only traversal the run stops after one row more than is shown;
// schema results are drawn as schemas, every other result as a row.
Result<RenderOutcome> display_traversal(CompiledTraversal& traversal,
                                        const terminal::Display& request);

// The subgraph of the edges the traversal yields (each once, in the order
// first yielded, with both endpoints), or the one graph value it yields. No
// bulk is expanded. A traversal that yields anything else fails; one that
// yields nothing answers a new empty graph.
Result<std::shared_ptr<graph::SharedGraph>> to_graph(CompiledTraversal& traversal);

}  // namespace knotwarden::traversal
