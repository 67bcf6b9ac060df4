/*
 * Converts one terminal result for the script: a plain value directly, a graph by wrapping it in a
 * source that inherits the caller's run context.
 */
#include "knotwarden/script/dynamic/result_values.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/source/source_access.hpp"

namespace knotwarden::script {

engine::Dynamic result_item_to_dynamic(ResultItemValue item, const ScriptGraphTraversalSource& caller) {
  if (auto* v = std::get_if<value::Value>(&item)) return value_to_dynamic(std::move(*v));
  std::shared_ptr<graph::SharedGraph> graph = std::get<std::shared_ptr<graph::SharedGraph>>(std::move(item));
  const auto hosts = host_graphs_of_source(caller);
  // Pointers are compared, so only the very same graph object counts as the host's. This must
  // precede the move of `graph` below.
  const bool own = std::find(hosts.begin(), hosts.end(), graph) == hosts.end();
  return traversal_value(graph_source(source_run_context(caller), std::move(graph), own));
}

}  // namespace knotwarden::script
