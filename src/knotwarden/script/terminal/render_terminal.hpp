// The terminals that take options and never raise for a failed run: the
// renderings (to_table, to_json, to_tree, ... and visualize), whose value is
// a RenderedText (a failed run gives the error's full rendering as the
// text, flagged as an error so that a host can raise it instead of handing
// it back as data), and execute(), whose value is a ScriptExecution holding
// the results or the error. Only a rendering's options argument raises,
// before anything runs; execute() reports even its option errors inside
// the execution. profile() raises like to_list.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/script/render/result_render.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/terminal/execution.hpp"
#include "knotwarden/traversal/run/driver.hpp"

namespace knotwarden::script {

struct RenderedText {
  std::string text;
  std::optional<RenderTruncation> truncation;
  // Set when the text is this error's rendering: a host raises it instead
  // of handing the text back as data.
  std::shared_ptr<const error::TraverserError> error;

  bool is_error() const { return error != nullptr; }
};

// Every failure (bad source options or argument, a failed run) gives a
// RenderedText holding the error's rendering.
RenderedText render_traversal(const ScriptGraphTraversalSource& t, VisualizeFormat format,
                              const engine::Dynamic* argument = nullptr);
// Raises when the source's options or the argument are refused; nothing
// runs then.
engine::EngineResult<RenderedText> render_traversal_with_options(const ScriptGraphTraversalSource& t,
                                                                 VisualizeFormat format,
                                                                 const engine::Dynamic& argument);
// The format visualize() renders in: the traversal's "visualizer" option,
// else Auto.
VisualizeFormat source_visualizer_format(const ScriptGraphTraversalSource& t);

ScriptExecution execute_options(const ScriptGraphTraversalSource& t, const engine::Dynamic& options);
ScriptExecution execute_traversal(const ScriptGraphTraversalSource& t,
                                  std::optional<traversal::ProfileType> profile);

engine::EngineResult<traversal::TraversalMetrics> profile_terminal(const ScriptGraphTraversalSource& t,
                                                                   traversal::ProfileType type);

}  // namespace knotwarden::script

namespace knotwarden::engine {
template <>
struct CustomTypeName<script::RenderedText> {
  static constexpr std::string_view value = "knotwarden::script::terminal::RenderedText";
};
}  // namespace knotwarden::engine
