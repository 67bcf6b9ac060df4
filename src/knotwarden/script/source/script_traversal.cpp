#include "knotwarden/script/source/script_traversal.hpp"

#include <utility>

namespace knotwarden::script {

const SourceContext* source_context(const ScriptGraphTraversalSource& t) {
  return dynamic_cast<const SourceContext*>(t.binding.get());
}

std::shared_ptr<graph::SharedGraph> source_graph(const ScriptGraphTraversalSource& t) {
  const SourceContext* c = source_context(t);
  return c != nullptr ? c->graph() : nullptr;
}

const SharedAccess& source_run_context(const ScriptGraphTraversalSource& t) {
  const SourceContext* c = source_context(t);
  return c != nullptr ? c->run_context() : refusing_access();
}

ScriptGraphTraversalSource graph_source(const SharedAccess& run_context, std::shared_ptr<graph::SharedGraph> graph,
                                        bool graph_private) {
  ScriptGraphTraversalSource t;
  t.binding = std::make_shared<const SourceContext>(run_context, std::move(graph));
  t.detached = graph_private;
  return t;
}

ScriptGraphTraversalSource anonymous_source(const SharedAccess& run_context,
                                            std::shared_ptr<graph::SharedGraph> graph) {
  ScriptGraphTraversalSource t;
  t.binding = std::make_shared<const SourceContext>(run_context, std::move(graph));
  t.detached = true;
  t.anonymous = true;
  return t;
}

engine::Dynamic traversal_value(ScriptGraphTraversalSource t) { return engine::make_custom(std::move(t)); }

const ScriptGraphTraversalSource* traversal_of(const engine::Dynamic& v) {
  const engine::Dynamic* p = &v;
  while (p->tag() == engine::DynamicTag::Shared) p = &p->as_shared().value;
  return engine::custom_data<ScriptGraphTraversalSource>(*p);
}

}  // namespace knotwarden::script
