// The terminal runner: the one place where a compiled traversal is run for a
// terminal method of a script (to_list, next, iterate, profile, execute,
// to_graph and the renderings). The caller holds the graph's write lock (the
// traversal writes) or read lock (it does not) from before the compile until
// after the answer; run_terminal takes no lock, opens a unit of its own over
// a graph held for writing, and answers one TerminalAnswer of the request's
// kind. Nothing leaves as an exception: a C++ exception inside the run rolls
// the unit back with the fixed panic reason and becomes an internal error.
//
// Sits on the driver (driver.hpp), whose terminals do the work; this header
// adds the request and answer records, the row-limit pushdown shared by the
// display terminal and next(), and compile_for_run, which turns a recorded
// traversal into what the driver runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/dialect_tokens.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::value {
class SchemaPayload;
}  // namespace knotwarden::value

namespace knotwarden::traversal::compiler {
struct ScriptGraphTraversalSource;
}  // namespace knotwarden::traversal::compiler

namespace knotwarden::traversal {

// The display limits of a rendering. The runner reads max_rows; the rest
// passes through to the renderer.
struct RenderOptions {
  std::optional<std::uint64_t> max_width;
  std::optional<std::uint64_t> truncate;
  std::optional<std::uint64_t> max_rows;   // at least 1; none: every row
  std::optional<std::uint64_t> max_items;  // per list, object and map, at every depth
  std::optional<std::vector<std::string>> columns;
  bool row_numbers = false;
};

// What a rendering cut: present when rows were cut or a collection was cut
// by max_items.
struct RenderTruncation {
  std::optional<std::uint64_t> items_limit;  // max_items, when items were cut
  std::uint64_t rows_shown = 0;
  bool rows_cut = false;
  bool items_cut = false;
};

struct RenderOutcome {
  std::string text;
  std::optional<RenderTruncation> truncation;
};

// The renderers live above this area; a display request carries them.
struct DisplayRenderer {
  // Result rows already cut to max_rows; rows_shown and rows_cut pass into
  // the outcome's truncation.
  std::function<Result<RenderOutcome>(std::vector<value::Value> rows, VisualizeFormat format,
                                      const RenderOptions& options, std::uint64_t rows_shown,
                                      bool rows_cut)>
      rows;
  std::function<Result<std::string>(const value::SchemaPayload& schema, VisualizeFormat format)>
      schema;
};

namespace terminal {

// to_list, and next() with `first` = 1: over a pipeline that cannot write
// and ends in no barrier or count, a limit of `first` stops the run early;
// in every case at most `first` results are converted and answered, each
// weighed by `weigh` when given (to_list_items).
struct ToList {
  std::optional<std::uint64_t> first;
  AnswerWeigher* weigh = nullptr;
};
struct Profile {
  ProfileType type = ProfileType::kSteps;
};
struct Execute {
  std::optional<ProfileType> profile_type;
};
struct Display {
  RenderOptions options;
  bool read_only = false;  // the caller found no writing step
  VisualizeFormat format = VisualizeFormat::kAuto;
  DisplayRenderer renderer;
};
struct Iterate {};
struct ToGraph {};

}  // namespace terminal

// Alternatives in this order: the answer of a request is always the
// alternative of the same index.
using TerminalRequest = std::variant<terminal::ToList, terminal::Profile, terminal::Execute,
                                     terminal::Display, terminal::Iterate, terminal::ToGraph>;
using TerminalAnswer =
    std::variant<Result<std::vector<ResultItem>>, Result<TraversalMetrics>, ExecuteAnswer,
                 Result<RenderOutcome>, Status, Result<std::shared_ptr<graph::SharedGraph>>>;

// Runs `traversal` (consumed: its pipeline is rewritten by the run) for
// `request`. The graph lock the traversal's access names is held by the
// caller for the whole call.
TerminalAnswer run_terminal(CompiledTraversal& traversal, TerminalRequest request);

// The display pushdown rule: appends a limit of `count` (marked as added by
// the terminal) as the last step when no top-level entry writes, no step
// (children included) is a side-effect step, and the last
// entry that is not a modulator is neither a barrier nor the global count
// (an empty pipeline qualifies). Answers whether it appended.
bool push_result_limit(step::Pipeline& pipeline, std::uint64_t count);

// A recorded traversal as the driver runs it over `graph` held with
// `access`: compiled as the root (its unattached modulators name "g"), with
// its g.with() options, its source's with_sack value and operator and its
// declared side effects. The access checks are the caller's to set. The
// compile reads no graph: `graph` may be null, and set in the compiled
// traversal once the caller holds it.
Result<CompiledTraversal> compile_for_run(const compiler::ScriptGraphTraversalSource& traversal,
                                          graph::TraversalGraph* graph, GraphAccess access);
// The same starting from the thread's kept recording of `traversal`
// (kept_plans.hpp): the pipeline is made, or a prepared plan copied, once
// the run reads its options.
CompiledTraversal compile_for_run(const compiler::ScriptGraphTraversalSource& traversal,
                                  std::shared_ptr<KeptRecording> kept, graph::TraversalGraph* graph,
                                  GraphAccess access);
// The same with `pipeline` the caller already compiled from `traversal`
// (compile_pipeline(traversal, true)), so that a caller that had to look at
// the pipeline first does not compile it twice.
Result<CompiledTraversal> compile_for_run(const compiler::ScriptGraphTraversalSource& traversal,
                                          step::Pipeline pipeline, graph::TraversalGraph* graph,
                                          GraphAccess access);

}  // namespace knotwarden::traversal
