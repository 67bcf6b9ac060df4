// The option map of a traversal value (the g.with() options and the display
// option "visualizer") and the methods that write or read it. A write gives
// a new traversal; the receiver keeps its own map.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/traversal/dialect_tokens.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::script {

// A copy of `t` whose option map holds `value` under `key` (replacing an
// earlier value of the key).
ScriptGraphTraversalSource set_source_option(const ScriptGraphTraversalSource& t, std::string_view key,
                                             value::Value value);
// The option under `key`, or null.
const value::Value* source_option(const ScriptGraphTraversalSource& t, std::string_view key);
// The display format a terminal renders in: set_visualizer writes the
// option "visualizer" into `t` itself (the receiver keeps the choice) and
// answers a copy; source_visualizer reads it back from that option however
// it was written (`with("visualizer", " Markdown ")` counts), none for an
// absent, non-text or unknown one.
ScriptGraphTraversalSource set_visualizer(ScriptGraphTraversalSource& t, traversal::VisualizeFormat format);
std::optional<traversal::VisualizeFormat> source_visualizer(const ScriptGraphTraversalSource& t);

// The first of `names` whose option holds a boolean gives it; else `fallback`.
bool source_option_flag(const ScriptGraphTraversalSource& t, std::initializer_list<std::string_view> names,
                        bool fallback);

}  // namespace knotwarden::script
