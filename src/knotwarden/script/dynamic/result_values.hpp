// Terminal results as script values: a plain value converts as
// value_to_dynamic does; a whole graph (subgraph(), to_graph()) becomes a
// traversal source over it, so that the script can go on traversing it.
// Such a graph counts as the script's own (its writes pass unasked) unless
// it is one of the host's graphs the calling traversal already knows.
#pragma once

#include <memory>
#include <variant>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::script {

// One result of a terminal: a plain value or a whole graph.
using ResultItemValue = std::variant<value::Value, std::shared_ptr<graph::SharedGraph>>;

// `caller` is the traversal whose terminal produced the item: its run
// context and authorizer go to a returned graph's source.
engine::Dynamic result_item_to_dynamic(ResultItemValue item,
                                       const traversal::compiler::ScriptGraphTraversalSource& caller);

}  // namespace knotwarden::script
