#include "knotwarden/script/source/source_access.hpp"

#include <utility>

#include "knotwarden/traversal/compiler/source_side_effects.hpp"

namespace knotwarden::script {

base::Expected<std::shared_ptr<graph::SharedGraph>, std::string> require_source_graph(
    const ScriptGraphTraversalSource& t, std::string_view op) {
  std::shared_ptr<graph::SharedGraph> g = source_graph(t);
  if (g == nullptr) return std::unexpected(std::string(op) + ": no graph associated with this source");
  return g;
}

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

std::vector<std::shared_ptr<graph::SharedGraph>> host_graphs_of_source(const ScriptGraphTraversalSource& t) {
  std::vector<std::shared_ptr<graph::SharedGraph>> out;
  for (const StepCall* call : t.calls.spine()) {
    if (call->kind() != traversal::compiler::StepCallKind::kSourceOption) continue;
    const auto& args = call->args<traversal::compiler::SourceOptionArgs>();
    if (args.tag != traversal::compiler::SourceOptionArgs::Tag::kSideEffectSource || args.source_detached) continue;
    const auto* binding = dynamic_cast<const traversal::compiler::GraphSideEffectBinding*>(args.source.get());
    if (binding != nullptr && binding->shared_graph() != nullptr) out.push_back(binding->shared_graph());
  }
  if (!t.detached) {
    if (std::shared_ptr<graph::SharedGraph> g = source_graph(t)) out.push_back(std::move(g));
  }
  return out;
}

}  // namespace knotwarden::script
