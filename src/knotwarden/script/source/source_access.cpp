/*
 * Finds the graph of a traversal value and decides whether one of its methods may act on data or
 * files. access_context_of_source gathers what a decision needs from the value, and the two checks
 * put a request together with that context to traversal::check_step_access. The file check takes a
 * ready context and also has the authorizer resolve the path. host_graphs_of_source is separate
 * and walks the recorded calls to list the graphs the host owns.
 */
#include "knotwarden/script/source/source_access.hpp"

#include <utility>

#include "knotwarden/error/script_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/compiler/source_side_effects.hpp"

namespace knotwarden::script {

base::Expected<std::shared_ptr<graph::SharedGraph>, std::string> require_source_graph(
    const ScriptGraphTraversalSource& t, std::string_view op) {
  std::shared_ptr<graph::SharedGraph> g = source_graph(t);
  if (g == nullptr) return std::unexpected(std::string(op) + ": no graph associated with this source");
  return g;
}

engine::EngineResult<std::shared_ptr<graph::SharedGraph>> source_graph_for_method(
    const ScriptGraphTraversalSource& t, std::string_view op) {
  auto g = require_source_graph(t, op);
  if (!g) return std::unexpected(engine::runtime_error_from_string(std::move(g.error())));
  return std::move(*g);
}

// The context is a snapshot: a `with_side_effect` recorded on a later traversal is not in it, so
// it has to be built from the value the method was called on.
traversal::TraversalAccess access_context_of_source(const ScriptGraphTraversalSource& t) {
  traversal::compiler::SourceAccessRequests requests = traversal::compiler::source_access_requests(t);
  traversal::TraversalAccess access;
  access.pending_requests = std::move(requests.pending);
  access.private_graph = requests.writes_exempt;
  access.authorizer = source_run_context(t)->authorizer;
  return access;
}

std::optional<Error> check_source_access(const ScriptGraphTraversalSource& t, std::string_view op,
                                         const error::AccessRequestBuf& request) {
  return traversal::check_step_access(access_context_of_source(t), op, request);
}

// The steps go from cheapest to last: the NUL test, the request, then the path. The caller has to
// open the returned string and not `path`, because the authorizer may name another place.
Result<std::string> check_file_access(const traversal::TraversalAccess& access, std::string_view op,
                                      error::ActionKind action, std::string_view path) {
  // The system would read such a path only up to its NUL: another file than
  // the one checked.
  if (path.find('\0') != std::string_view::npos) {
    // This refusal is an ArgumentMismatch and comes before the authorizer is asked, unlike the two
    // below.
    return std::unexpected(error::box_script_error(error::ScriptError::ArgumentMismatch{
        std::string(op), "a path without NUL characters", "a string holding a NUL character"}));
  }
  error::AccessRequestBuf request;
  request.action = action;
  // The request carries the path as the script wrote it, since resolving comes only after the
  // request is allowed.
  request.resource.v = error::AccessResource::File{std::string(path)};
  if (std::optional<Error> refused = traversal::check_step_access(access, op, request)) {
    return std::unexpected(std::move(*refused));
  }
  // check_step_access refuses a context without an authorizer, so one is here.
  std::expected<std::string, std::string> resolved = access.authorizer->resolve_path(path);
  if (!resolved.has_value()) {
    // `request` was only lent to the check above, so it can be moved into the error here.
    return std::unexpected(error::make_error(error::TraverserError::PermissionDenied{
        std::string(op), error::Boxed<error::AccessRequestBuf>(std::move(request)), std::move(resolved.error())}));
  }
  return std::move(*resolved);
}

// Handed-in graphs come first in call order, the traversal's own graph last. Nothing removes
// duplicates, so a graph handed in twice is listed twice.
std::vector<std::shared_ptr<graph::SharedGraph>> host_graphs_of_source(const ScriptGraphTraversalSource& t) {
  std::vector<std::shared_ptr<graph::SharedGraph>> out;
  for (const StepCall* call : t.calls.spine()) {
    if (call->kind() != traversal::compiler::StepCallKind::kSourceOption) continue;
    const auto& args = call->args<traversal::compiler::SourceOptionArgs>();
    if (args.tag != traversal::compiler::SourceOptionArgs::Tag::kSideEffectSource || args.source_detached) continue;
    // The cast gives null for an empty source as well as for a binding that holds no graph, so one
    // test below covers both.
    const auto* binding = dynamic_cast<const traversal::compiler::GraphSideEffectBinding*>(args.source.get());
    if (binding != nullptr && binding->shared_graph() != nullptr) out.push_back(binding->shared_graph());
  }
  if (!t.detached) {
    if (std::shared_ptr<graph::SharedGraph> g = source_graph(t)) out.push_back(std::move(g));
  }
  return out;
}

}  // namespace knotwarden::script
