// The script run: a script's text, its named parameters, the graph's limits
// and the run's Authorizer in; the script's value or an engine error out.
//
// - A plain run has no unit of its own: every terminal inside it is its own
//   unit, so a failing traversal rolls back only itself.
// - An atomic run is one unit of the graph under its write lock for the
//   whole evaluation: a failure (of the script, of the checks of its value,
//   of the commit) rolls back everything it changed.
// - A dry run is an atomic run that always rolls back and hands back its
//   change set beside the value.
//
// Inside a whole-script unit the script reaches the graph through the
// unit's own access (unit_access.hpp), never through the lock the unit
// holds. No C++ exception leaves a run: one that escapes inside a unit rolls
// it back with the fixed panic reason and becomes an internal error; an
// allocation failure becomes an error of the run.
//
// Everything a run builds (engine, scope, compiled script) lives on the
// calling thread for the run only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::script {

struct ScriptRunInput {
  std::string_view script;
  const value::PropertyMap* params = nullptr;  // none: no parameters
  ScriptLimits limits;
  std::shared_ptr<const access::Authorizer> authorizer;  // null refuses everything
  // Scripts compile at the optimizing level; tests run them without
  // optimizing too, to show the optimizer changes nothing.
  engine::OptLevel optimization_level = engine::OptLevel::Basic;
  // The engine's shortcuts; tests turn them off (engine::RoadSwitch) to show
  // they change nothing.
  engine::RoadSwitch fast_roads = {};
};

using RunResult = engine::EngineResult<engine::Dynamic>;

// Who takes a run's value: a script (engine values throughout), or the host
// once the run has ended, which takes a traversal that is the script's
// value as its results in plain data (PlainResults, script_values.hpp), never
// made engine values.
enum class ResultFor : std::uint8_t { kScript, kHost };

// The raw value of a plain run (no depth check, no conversion).
RunResult run_script_plain(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in);
// A run on `graph` followed by the depth and closure checks of a value that
// leaves a whole-script unit.
RunResult eval_value_with_limits(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in);
// The raw value of an atomic run, after its unit committed.
RunResult eval_value_atomic(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in);

struct DryRunAnswer {
  engine::Dynamic value;  // converted for the caller (result_to_dynamic_checked)
  graph::ChangeSet changes;
};
engine::EngineResult<DryRunAnswer> dry_run_script(const std::shared_ptr<graph::SharedGraph>& graph,
                                                  const ScriptRunInput& in, ResultFor taker = ResultFor::kScript);

// A plain or atomic run, then result_to_dynamic_checked: what a job answers.
RunResult script_job_body(const std::shared_ptr<graph::SharedGraph>& graph, const ScriptRunInput& in, bool atomic,
                          ResultFor taker = ResultFor::kScript);

// The location of the first closure or function pointer in `v` ("the
// result", "result[2]", "result.f", "result.a[0]"), searched in index and key
// order, or none. Walks with an explicit stack.
std::optional<std::string> find_returned_closure(const engine::Dynamic& v, std::string_view location = "the result");

// The value-depth check (the limit in force for the stored field), then
// run_returned_traversals; for the host, a traversal that is the value
// itself runs with run_source_for_host.
RunResult result_to_dynamic_checked(engine::Dynamic v, std::uint64_t stored_max_value_depth,
                                    ResultFor taker = ResultFor::kScript);

// `v` with every traversal value in it (in arrays and maps, in order) run as
// to_list and replaced by the array of its results; the first failure is
// the result.
RunResult run_returned_traversals(engine::Dynamic v);

}  // namespace knotwarden::script
