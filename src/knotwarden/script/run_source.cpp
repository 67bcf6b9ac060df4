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

}  // namespace knotwarden::script
