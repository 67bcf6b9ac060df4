// The outcome of execute() as a script value: the results, the error if the
// options, the run or the commit failed, the profile when one was asked
// for, and what the run changed. Scripts read it through properties
// (results, error, profile, mutated, changes, is_ok) and turn it into a map,
// JSON text or display text; the Python binding takes a returned one as the
// map of to_map.
//
// Building one never fails: the error is described once (message, full
// diagnostic, help, failing step) and released. Single-threaded like every
// script value; graph results hold their own share of their graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/script/render/render_options.hpp"
#include "knotwarden/script/render/result_render.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/run/metrics.hpp"

namespace knotwarden::script {

struct ExecutionStep {
  std::string id;  // positions (and branch indexes) joined by "."
  std::string name;
};

// One error as an execution describes it.
struct ExecutionError {
  std::string message;     // one line: outer step failure, ": ", the innermost error
  std::string diagnostic;  // "Error: ...", "Caused by: ..." lines, "Help: ..."
  std::optional<std::string> help;
  std::optional<std::string> step_id;
  std::vector<ExecutionStep> step_path;  // outermost first; empty without step_id
};

struct ScriptExecution {
  std::vector<traversal::ResultItem> results;
  // The traversal that ran: turns graph results into sources (a graph the
  // host handed in stays the host's).
  ScriptGraphTraversalSource context;
  std::optional<ExecutionError> error;
  std::optional<traversal::TraversalMetrics> profile;
  SourceOptionList options;
  bool mutated = false;
  bool data = false;
  bool schema = false;
  bool definitions = false;
};

ExecutionError describe_execution_error(const Error& error);
// The four change flags false; the caller sets them from its answer.
ScriptExecution new_script_execution(std::vector<traversal::ResultItem> results, std::optional<Error> error,
                                     std::optional<traversal::TraversalMetrics> profile,
                                     const ScriptGraphTraversalSource& traversal);

// {"message", "help"?, "step_id"?, "step_path"?, "diagnostic"} in that order.
value::Value execution_error_map(const ExecutionError& error);
// #{results, error, profile, mutated, changes}.
engine::Dynamic execution_to_map(const ScriptExecution& execution);
engine::Dynamic execution_changes_map(const ScriptExecution& execution);
engine::Array execution_results(const ScriptExecution& execution);
// {"results", "error", "profile"} as one value; a graph result becomes the
// list of its vertices. Fails when a graph result cannot be listed.
Result<value::Value> execution_json_value(const ScriptExecution& execution);
// The results as the rendering of `format` (the execution's "visualizer"
// option first) under `defaults` and the execution's own render options.
Result<RenderOutcome> render_execution_results(const ScriptExecution& execution, VisualizeFormat format,
                                               const RenderOptions& defaults);
// to_string: the rendered results, or the error's diagnostic; a profile's
// table follows after a blank line.
std::string execution_text(const ScriptExecution& execution, VisualizeFormat format,
                           const RenderOptions& defaults);

// The metrics of a profile as the script sees them.
std::int64_t metrics_duration_ns(const traversal::TraversalMetrics& metrics);

}  // namespace knotwarden::script

namespace knotwarden::engine {
template <>
struct CustomTypeName<script::ScriptExecution> {
  static constexpr std::string_view value = "knotwarden::script::terminal::ScriptExecution";
};
template <>
struct CustomTypeName<traversal::TraversalMetrics> {
  static constexpr std::string_view value = "knotwarden::traversal::run::TraversalMetrics";
};
}  // namespace knotwarden::engine
