// The access checks of a traversal value's own methods (schema, statistics,
// import and export, marks, ...): the graph a method needs, the access
// context of the value, and the two checks that put a request to the run's
// authorizer. They run on the script worker thread inside a native call and
// take no graph lock. Failures are the program's errors; the methods raise
// them into the engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/error/access_request.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/traversal/plan/access_checks.hpp"

namespace knotwarden::script {

// The traversal's graph, or the text "{op}: no graph associated with this
// source" for the method named `op` to raise.
base::Expected<std::shared_ptr<graph::SharedGraph>, std::string> require_source_graph(
    const ScriptGraphTraversalSource& t, std::string_view op);
// The same, its refusal as the runtime error a script method raises.
engine::EngineResult<std::shared_ptr<graph::SharedGraph>> source_graph_for_method(
    const ScriptGraphTraversalSource& t, std::string_view op);

// Built afresh for each check: the requests the value's own source records
// imply (a with_side_effect given a host graph asks Create on data), the
// run's authorizer, and whether writes to its graph pass unasked (a graph
// of the script's own making, unless a host graph was handed in).
traversal::TraversalAccess access_context_of_source(const ScriptGraphTraversalSource& t);

// None when `request` is allowed for the method `op`, else PermissionDenied
// naming it. Writes of data, schema and definitions of a private graph pass
// without asking; everything else asks the authorizer (none: refused).
std::optional<Error> check_source_access(const ScriptGraphTraversalSource& t, std::string_view op,
                                         const error::AccessRequestBuf& request);

// A file operation `op` of `action` on `path`: asked like any request (a
// private graph's leave never covers files), then the authorizer names the
// path to use (inside its file root, if it has one). A refusal of either is
// PermissionDenied for the file request.
Result<std::string> check_file_access(const traversal::TraversalAccess& access, std::string_view op,
                                      error::ActionKind action, std::string_view path);

// The graphs of a traversal that belong to the host: each graph handed to
// with_side_effect that was not the script's own, then the traversal's own
// graph unless it is private. A graph a result hands back is the script's
// own unless it is one of these.
std::vector<std::shared_ptr<graph::SharedGraph>> host_graphs_of_source(const ScriptGraphTraversalSource& t);

}  // namespace knotwarden::script
