#include "knotwarden/script/run_source.hpp"

#include <utility>

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/terminal/script_terminal.hpp"

namespace knotwarden::script {

namespace {

// Preset g.with() options of the run, in the order given.
void copy_presets(ScriptGraphTraversalSource& t, const SharedAccess& run_context) {
  if (!run_context->presets) return;
  for (const auto& entry : *run_context->presets) t.options.emplace_back(entry.key(), entry.value());
}

}  // namespace

engine::Dynamic run_source_over(const std::shared_ptr<graph::SharedGraph>& graph, const SharedAccess& run_context) {
  return traversal_value(graph_source(run_context, graph));
}

namespace {

ScriptGraphTraversalSource new_detached_source(const SharedAccess& run_context, bool anonymous) {
  // `__` holds no graph: each terminal runs it against a fresh empty one,
  // so nothing it writes is seen by the next.
  ScriptGraphTraversalSource t = anonymous ? anonymous_source(run_context)
                                           : fresh_graph_source(run_context);
  copy_presets(t, run_context);
  return t;
}

// The traversal held by `slot` itself (not through a shared cell), for
// changing in place; a box is never shared between values, so no other
// value sees the change.
ScriptGraphTraversalSource* own_traversal(engine::Dynamic& slot) {
  if (slot.tag() != engine::DynamicTag::Custom) return nullptr;
  return slot.as_custom_mut().as_value_mut().get<ScriptGraphTraversalSource>();
}

}  // namespace

engine::Dynamic detached_source(const SharedAccess& run_context, bool anonymous) {
  return traversal_value(new_detached_source(run_context, anonymous));
}

void rebind_detached_source(engine::Dynamic& slot, const SharedAccess& run_context, bool anonymous) {
  if (ScriptGraphTraversalSource* t = own_traversal(slot)) {
    *t = new_detached_source(run_context, anonymous);
    // A tag the last run's script gave the value is not the new source's.
    slot.set_user_tag(0);
  } else {
    slot = detached_source(run_context, anonymous);
  }
}

void release_detached_source(engine::Dynamic& slot) {
  if (ScriptGraphTraversalSource* t = own_traversal(slot)) {
    *t = ScriptGraphTraversalSource();
  } else {
    slot = engine::Dynamic();
  }
}

bool is_run_source(const engine::Dynamic& v) { return traversal_of(v) != nullptr; }

engine::EngineResult<engine::Dynamic> run_source_to_list(const engine::Dynamic& v) {
  const ScriptGraphTraversalSource* t = traversal_of(v);
  if (t == nullptr) return v;
  auto items = to_list_terminal(*t);
  if (!items) return std::unexpected(std::move(items.error()));
  return engine::Dynamic::from_array(std::move(*items));
}

}  // namespace knotwarden::script
