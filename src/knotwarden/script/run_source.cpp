#include "knotwarden/script/run_source.hpp"

#include <typeinfo>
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

namespace {

// Whether `t`, left by the thread's last run, is the source
// new_detached_source would make now. A kept run context is the same
// record when the run asks for the same (set_up_run), and a context that
// this value alone holds, over no graph yet, can serve again as it is: `__`
// over none, `_g` over a fresh graph it has not made (most scripts never
// touch `_g`, so its graph is never made and its context is built once).
bool serves_as_detached_source(const ScriptGraphTraversalSource& t, const SharedAccess& run_context,
                               bool anonymous) {
  if (!t.detached || t.anonymous != anonymous || !t.calls.empty() || !t.options.empty()) return false;
  if (run_context->presets != nullptr && !run_context->presets->empty()) return false;
  const SourceContext* c = source_context(t);
  return c != nullptr && t.binding.use_count() == 1 && c->run_context() == run_context && !c->holds_graph() &&
         c->binds_fresh_graph() == !anonymous;
}

}  // namespace

void rebind_detached_source(engine::Dynamic& slot, const SharedAccess& run_context, bool anonymous) {
  if (ScriptGraphTraversalSource* t = own_traversal(slot)) {
    if (!serves_as_detached_source(*t, run_context, anonymous)) *t = new_detached_source(run_context, anonymous);
    // A tag the last run's script gave the value is not the new source's.
    slot.set_user_tag(0);
  } else {
    slot = detached_source(run_context, anonymous);
  }
}

void release_detached_source(engine::Dynamic& slot) {
  if (ScriptGraphTraversalSource* t = own_traversal(slot)) {
    // Its context stays for the next run only while it holds no graph: a
    // graph (a host's, or a fresh one the script wrote to) goes with the run.
    const SourceContext* c = source_context(*t);
    std::shared_ptr<const traversal::compiler::SourceBinding> binding = std::move(t->binding);
    const bool keep = c != nullptr && binding.use_count() == 1 && !c->holds_graph();
    // Most runs leave the source as they found it: nothing else to let go.
    if (keep && t->calls.empty() && t->options.empty() && t->detached && t->anonymous == !c->binds_fresh_graph()) {
      t->binding = std::move(binding);
      return;
    }
    *t = ScriptGraphTraversalSource();
    if (keep) {
      t->binding = std::move(binding);
      t->detached = true;
      t->anonymous = !c->binds_fresh_graph();
    }
  } else {
    slot = engine::Dynamic();
  }
}

namespace {

// The context of `t` that a new host graph may be bound through in place:
// one over a host graph (never a fresh one), held by `t` alone. Every such
// binding is made as a non-const object (graph_source), so changing it
// through this pointer is sound.
SourceContext* own_host_context(const std::shared_ptr<const traversal::compiler::SourceBinding>& binding) {
  const traversal::compiler::SourceBinding* b = binding.get();
  if (b == nullptr || typeid(*b) != typeid(SourceContext) || binding.use_count() != 1) return nullptr;
  const auto* c = static_cast<const SourceContext*>(b);
  if (c->binds_fresh_graph()) return nullptr;
  return const_cast<SourceContext*>(c);
}

}  // namespace

void bind_host_graph_source(engine::Dynamic& slot, const SharedAccess& run_context,
                            std::shared_ptr<graph::SharedGraph> graph) {
  ScriptGraphTraversalSource* t = own_traversal(slot);
  if (t == nullptr) {
    slot = traversal_value(graph_source(run_context, std::move(graph)));
    return;
  }
  SourceContext* kept = own_host_context(t->binding);
  if (kept != nullptr && !kept->holds_graph() && t->calls.empty() && t->options.empty() && !t->detached &&
      !t->anonymous) {
    kept->take_up(run_context, std::move(graph));
  } else {
    *t = graph_source(run_context, std::move(graph));
  }
  // A tag the last run's script gave the value is not the new source's.
  slot.set_user_tag(0);
}

void release_graph_source(engine::Dynamic& slot) {
  ScriptGraphTraversalSource* t = own_traversal(slot);
  if (t == nullptr) {
    slot = engine::Dynamic();
    return;
  }
  std::shared_ptr<const traversal::compiler::SourceBinding> binding = std::move(t->binding);
  SourceContext* kept = own_host_context(binding);
  *t = ScriptGraphTraversalSource();
  if (kept == nullptr) return;
  // The graph goes with the run: a kept scope must not hold a host's graph
  // (and a store's files) past the call that used it.
  kept->let_go_of_graph();
  t->binding = std::move(binding);
}

bool is_run_source(const engine::Dynamic& v) {
  const ScriptGraphTraversalSource* t = traversal_of(v);
  return t != nullptr && (!t->calls.empty() || source_graph(*t) == nullptr);
}

engine::EngineResult<engine::Dynamic> run_source_to_list(const engine::Dynamic& v) {
  const ScriptGraphTraversalSource* t = traversal_of(v);
  if (t == nullptr) return v;
  auto items = to_list_terminal(*t);
  if (!items) return std::unexpected(std::move(items.error()));
  return engine::Dynamic::from_array(std::move(*items));
}

engine::EngineResult<engine::Dynamic> run_source_for_host(const engine::Dynamic& v) {
  const ScriptGraphTraversalSource* t = traversal_of(v);
  if (t == nullptr) return v;
  return to_list_for_host(*t);
}

}  // namespace knotwarden::script
