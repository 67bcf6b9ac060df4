/*
 * Rebuilds a traverser's list with the first element for each distinct key, using a seen-set made
 * anew on every call.
 */
#include "knotwarden/traversal/step/map_steps/local_dedup_step.hpp"

#include <optional>
#include <utility>

#include "knotwarden/graph/local_collection.hpp"
#include "knotwarden/traversal/distinct_key.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

Result<Traverser> LocalDedupStep::map_one(TraversalContext& ctx, Traverser t) const {
  const graph::TraversalGraph& g = run_graph(ctx);
  KW_ASSIGN_OR_RETURN(std::optional<value::TraverserValueList> items,
                      graph::list_elements(g, std::move(t.value)));
  if (!items) return t;  // not a list: the value was left in place
  DistinctKeySet seen;
  seen.reserve(items->size());
  value::TraverserValueList kept;
  kept.reserve(items->size());
  for (value::TraverserValue& item : *items) {
    // Taken before the item is moved into kept. With [1, 2, 1, 1.0] the second 1 finds its key in
    // seen and is dropped, while 1.0 has a key of its own, giving [1, 2, 1.0].
    KW_ASSIGN_OR_RETURN(DistinctKey key, distinct_key_of(g, item));
    if (seen.insert(std::move(key))) kept.push_back(std::move(item));
  }
  t.value = value::TraverserValue::array(std::move(kept));
  return t;
}

}  // namespace knotwarden::traversal::step
