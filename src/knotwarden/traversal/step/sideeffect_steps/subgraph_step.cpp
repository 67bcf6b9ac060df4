/*
 * Works in two phases that share one entry of the side-effect table, found by key_. process()
 * records edge references in that entry while traversers pass through, and finish() empties the
 * recorded edges into a target graph if the entry has one. Without a target the edges stay in the
 * entry. The step object itself holds nothing but the key, so everything that changes during a run
 * lives in the table.
 */
#include "knotwarden/traversal/step/sideeffect_steps/subgraph_step.hpp"

#include <mutex>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/subgraph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/side_effect_table.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

namespace {

Error subgraph_error(std::string reason) {
  return error::make_error(error::TraverserError::QueryExecution{"subgraph", std::move(reason)});
}

}  // namespace

void SubgraphStep::display(std::string& out) const {
  out += "subgraph(";
  append_json_string(out, key_);
  out += ")";
}

// An entry already under the name is kept, so steps with the same key share one entry and a target
// declared for it survives.
void SubgraphStep::register_side_effect(SideEffectTable& table) const {
  if (!table.contains(key_)) table.insert(key_, SideEffectEntry::subgraph());
}

Result<TraverserBatch> SubgraphStep::process(TraversalContext& ctx, TraverserBatch input) const {
  SideEffectTable& table = ctx.side_effect_table();
  for (const Traverser& t : input) {
    const value::TraverserValue& v = t.value;
    value::EdgeRef edge;
    if (const value::EdgeRef* e = v.as_edge()) {
      edge = *e;
    } else if (const value::EdgePropertyValue* p = v.as_edge_property()) {
      edge = p->edge;
    } else if (const value::SchemaPayload* schema = v.as_schema()) {
      table.insert(key_, SideEffectEntry::single_value(
                             value::TraverserValue::computed(schema->document())));
      continue;
    } else {
      return fail(subgraph_error("subgraph(" + quote_json_string(key_) +
                                 ") collects edges, but the traversal yields a " +
                                 std::string(error::traverser_value_kind_name(v.kind()))));
    }
    // Looked up anew for each traverser, since the insert for a schema value can change the table
    // in the middle of a batch.
    SideEffectEntry* entry = side_effect_by_name_mut(table, key_);
    if (entry == nullptr) continue;
    SubgraphEffect* sub = entry->as<SubgraphEffect>();
    if (sub == nullptr) {
      return fail(subgraph_error("the side effect '" + key_.str() +
                                 "' already holds a value that is not a subgraph"));
    }
    sub->collect(edge);
  }
  return input;
}

Status SubgraphStep::finish(TraversalContext& ctx) const {
  SideEffectEntry* entry = side_effect_by_name_mut(ctx.side_effect_table(), key_);
  SubgraphEffect* sub = entry != nullptr ? entry->as<SubgraphEffect>() : nullptr;
  if (sub == nullptr || !sub->target || sub->edges.empty()) return {};
  // Only the first call that has edges takes the lock and begins a unit. Later calls reuse
  // target_unit, because another try would meet the lock this run already holds.
  if (!sub->target_unit) {
    // Waiting could never end when the target is the graph this run holds.
    auto target = std::make_unique<graph::WriteGuard>(*sub->target, std::try_to_lock);
    if (!target->owns_lock()) {
      return fail(subgraph_error("the target graph of with_side_effect(" +
                                 quote_json_string(key_) +
                                 ", graph) is locked: it is the graph being traversed, or in use "
                                 "elsewhere"));
    }
    const std::uint64_t token = target->graph().begin_unit();
    sub->target_unit = std::make_shared<SubgraphEffect::TargetUnit>(std::move(target), token);
  }
  std::vector<graph::ElementRef> edges;
  edges.reserve(sub->edges.size());
  for (const value::EdgeRef e : sub->edges) edges.push_back(graph::to_element_ref(e));
  // Cleared before the copy, whatever its result, so the next call passes on only edges collected
  // since: three edges, then two others, give copies of three and two, not three and five.
  sub->edges.clear();
  sub->seen.clear();
  return graph::copy_subgraph_edges(*ctx.graph, edges, sub->target_unit->graph());
}

}  // namespace knotwarden::traversal::step
