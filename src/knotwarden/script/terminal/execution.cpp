/*
 * Records the outcome of a run as a ScriptExecution and turns that record into the forms scripts
 * and hosts read: engine maps, plain values for JSON, and display text. new_script_execution
 * builds the record and flattens the error at once through describe_execution_error, so later
 * readers work on copied strings and never need the Error. Two paths lead out of the results. The
 * engine path converts each item with the stored context, while the JSON and rendering paths go
 * through plain_results, which replaces a graph by its vertices and can therefore fail.
 */
#include "knotwarden/script/terminal/execution.hpp"

#include <utility>

#include "knotwarden/error/render.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/result_values.hpp"
#include "knotwarden/script/source/source_options.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::script {
namespace {

value::Value text_value(std::string_view text) { return value::Value::string(value::ShortString(text)); }

// A result as a plain value: a graph as the list of its vertices.
Result<value::Value> plain_result(const traversal::ResultItem& item) {
  // The value is copied because the execution stays readable afterwards. An item that is no value
  // has to hold a graph, since std::get throws on another alternative.
  if (const value::Value* v = std::get_if<value::Value>(&item)) return *v;
  const auto& graph = std::get<std::shared_ptr<graph::SharedGraph>>(item);
  KW_ASSIGN_OR_RETURN(value::Value whole, graph::resolve_graph_value(*graph));
  const value::PropertyMap* parts = whole.as_object();
  const value::Value* vertices = parts != nullptr ? parts->find("vertices") : nullptr;
  // A whole that is no object, or has no "vertices", gives an empty list instead of an error, so
  // the item still takes its place among the results.
  return vertices != nullptr ? *vertices : value::Value::list({});
}

// Stops at the first graph that cannot be resolved, so a caller gets either one value for each
// result, in order, or just the error.
Result<std::vector<value::Value>> plain_results(const ScriptExecution& execution) {
  std::vector<value::Value> values;
  values.reserve(execution.results.size());
  for (const traversal::ResultItem& item : execution.results) {
    KW_ASSIGN_OR_RETURN(value::Value v, plain_result(item));
    values.push_back(std::move(v));
  }
  return values;
}

}  // namespace

ExecutionError describe_execution_error(const Error& error) {
  ExecutionError out;
  // Points into the caller's error and walks down until wrapped() gives null. Without a wrapped
  // error it stays on the outer one.
  const error::TraverserError* innermost = &*error;
  while (const error::TraverserError* inner = innermost->wrapped()) innermost = inner;
  // For a chain A, B, C this gives "A: C", leaving B out. A lone error compares equal to itself,
  // which keeps its message from appearing twice.
  out.message = innermost == &*error ? error->message() : error->message() + ": " + innermost->message();
  out.diagnostic = error::render_traversal_error_with_help(*error);
  out.help = error::error_help_text(*error);
  // A trail without steps counts as no trail: back() below needs at least one entry, and step_id
  // must stay unset when step_path is empty.
  if (std::optional<error::StepFailureTrail> trail = error::step_failure_trail(*error); trail && !trail->steps.empty()) {
    for (auto& [id, name] : trail->steps) out.step_path.push_back({std::move(id), std::move(name)});
    // Taken from step_path and not from the trail, whose strings the loop has just moved out. The
    // last entry is the innermost step.
    out.step_id = out.step_path.back().id;
  }
  return out;
}

ScriptExecution new_script_execution(std::vector<traversal::ResultItem> results, std::optional<Error> error,
                                     std::optional<traversal::TraversalMetrics> profile,
                                     const ScriptGraphTraversalSource& traversal) {
  ScriptExecution out;
  out.results = std::move(results);
  out.context = traversal;
  if (error) out.error = describe_execution_error(*error);
  out.profile = std::move(profile);
  // Rendering reads its options from this copy but the visualizer from context, so changing one of
  // them later does not change the other.
  out.options = traversal.options;
  return out;
}

value::Value execution_error_map(const ExecutionError& error) {
  value::PropertyMap m;
  m.insert("message", text_value(error.message));
  if (error.help) m.insert("help", text_value(*error.help));
  // step_id decides for both keys: an error without a failing step has neither of them, not a null
  // or an empty list.
  if (error.step_id) {
    m.insert("step_id", text_value(*error.step_id));
    value::ValueList path;
    path.reserve(error.step_path.size());
    for (const ExecutionStep& step : error.step_path) {
      value::PropertyMap entry;
      entry.insert("id", text_value(step.id));
      entry.insert("name", text_value(step.name));
      path.push_back(value::Value::object(std::move(entry)));
    }
    m.insert("step_path", value::Value::list(std::move(path)));
  }
  m.insert("diagnostic", text_value(error.diagnostic));
  return value::Value::object(std::move(m));
}

// Converts anew on each call, so two reads give two separate arrays.
engine::Array execution_results(const ScriptExecution& execution) {
  engine::Array out;
  out.reserve(execution.results.size());
  for (const traversal::ResultItem& item : execution.results) {
    out.push_back(result_item_to_dynamic(item, execution.context));
  }
  return out;
}

engine::Dynamic execution_changes_map(const ScriptExecution& execution) {
  engine::Map m;
  m.emplace("data", engine::Dynamic::from_bool(execution.data));
  m.emplace("schema", engine::Dynamic::from_bool(execution.schema));
  m.emplace("definitions", engine::Dynamic::from_bool(execution.definitions));
  return engine::Dynamic::from_map(std::move(m));
}

// Unlike the error map, this one has all its keys every time: a missing error or profile is unit.
engine::Dynamic execution_to_map(const ScriptExecution& execution) {
  engine::Map m;
  m.emplace("results", engine::Dynamic::from_array(execution_results(execution)));
  m.emplace("error", execution.error ? value_to_dynamic(execution_error_map(*execution.error)) : engine::Dynamic::unit());
  m.emplace("profile", execution.profile ? value_to_dynamic(traversal::traversal_metrics_to_map(*execution.profile))
                                         : engine::Dynamic::unit());
  m.emplace("mutated", engine::Dynamic::from_bool(execution.mutated));
  m.emplace("changes", execution_changes_map(execution));
  return engine::Dynamic::from_map(std::move(m));
}

// Leaves out mutated and changes, which only execution_to_map carries. An execution that holds an
// error is still a success here, with the error as a value.
Result<value::Value> execution_json_value(const ScriptExecution& execution) {
  KW_ASSIGN_OR_RETURN(std::vector<value::Value> values, plain_results(execution));
  value::PropertyMap m;
  m.insert("results", value::Value::list(std::move(values)));
  m.insert("error", execution.error ? execution_error_map(*execution.error) : value::Value::null());
  m.insert("profile", execution.profile ? traversal::traversal_metrics_to_map(*execution.profile) : value::Value::null());
  return value::Value::object(std::move(m));
}

Result<RenderOutcome> render_execution_results(const ScriptExecution& execution, VisualizeFormat format,
                                               const RenderOptions& defaults) {
  // The format passed in is only a fallback: a traversal whose visualizer is kTable renders as a
  // table even when the caller passes kMarkdown.
  const VisualizeFormat chosen = source_visualizer(execution.context).value_or(format);
  KW_ASSIGN_OR_RETURN(RenderOptions options, render_options_from_source(execution.options, defaults));
  KW_ASSIGN_OR_RETURN(std::vector<value::Value> values, plain_results(execution));
  bool rows_cut = false;
  // With max_rows 2 and five values, two remain and rows_cut is true; with exactly two values
  // nothing is cut and the flag stays false. The count of shown rows is taken after the cut.
  if (options.max_rows && *options.max_rows < values.size()) {
    values.resize(static_cast<std::size_t>(*options.max_rows));
    rows_cut = true;
  }
  const std::uint64_t shown = values.size();
  return render_results(values, chosen, options, shown, rows_cut);
}

std::string execution_text(const ScriptExecution& execution, VisualizeFormat format, const RenderOptions& defaults) {
  std::string text;
  // The error goes before any results. A rendering that fails is also turned into text, so the
  // caller always gets a string and no error to handle.
  if (execution.error) {
    text = execution.error->diagnostic;
  } else if (Result<RenderOutcome> rendered = render_execution_results(execution, format, defaults)) {
    text = std::move(rendered->text);
  } else {
    text = error::render_traversal_error_with_help(*rendered.error());
  }
  if (execution.profile) {
    // Only separates: when the text is empty, the table starts the string without a blank line.
    if (!text.empty()) text += "\n\n";
    text += traversal::traversal_metrics_table(*execution.profile);
  }
  return text;
}

// Clamps instead of wrapping. 2 seconds and 5 nanoseconds give 2000000005, while 10000000000
// seconds would be 10^19 nanoseconds, more than a signed 64-bit integer holds, and give
// 9223372036854775807. The 128-bit product is what lets the comparison see the true size.
std::int64_t metrics_duration_ns(const traversal::TraversalMetrics& metrics) {
  constexpr unsigned __int128 kMax = 9223372036854775807u;
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(metrics.duration.seconds) * 1'000'000'000u + metrics.duration.nanos;
  return ns >= kMax ? static_cast<std::int64_t>(kMax) : static_cast<std::int64_t>(ns);
}

}  // namespace knotwarden::script
