// Where the script run meets the traversal value: the source `g` of a run,
// the anonymous sources of its scope, and the run of a traversal value that
// a script returned without a terminal.
#pragma once

#include <memory>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/script/access.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::script {

// A detached source with a copy of the run context's presets as its
// options: `_g` over a fresh empty graph of its own, `__` (anonymous) over
// none, so that each of its terminals runs against a fresh empty graph.
engine::Dynamic detached_source(const SharedAccess& run_context, bool anonymous);
// The same source made in `slot`: a traversal value left there by an
// earlier run of the thread keeps its box and takes the new source's
// fields (its context too, when that is already the one the new source
// would have); anything else is replaced by detached_source.
void rebind_detached_source(engine::Dynamic& slot, const SharedAccess& run_context, bool anonymous);
// Lets go of what the traversal value in `slot` was bound to (its graph,
// steps and options), keeping the box for rebind_detached_source, and its
// context when nothing else holds it and it holds no graph (its run
// context, an immutable record, stays with it); anything else in `slot` is
// dropped.
void release_detached_source(engine::Dynamic& slot);

// `g` over the host's `graph` made in `slot`: where the box there holds a
// context a run left by release_graph_source, that context takes up the
// graph and the run context (no new context is allocated); anything else
// is replaced by graph_source's value.
void bind_host_graph_source(engine::Dynamic& slot, const SharedAccess& run_context,
                            std::shared_ptr<graph::SharedGraph> graph);
// Lets go of `g` in `slot` as its run ends: its graph always, its steps and
// options too; its context stays, emptied of the graph, when nothing else
// holds it, for the next bind_host_graph_source. Anything else in `slot`
// is dropped.
void release_graph_source(engine::Dynamic& slot);

// Whether `v` is a traversal value that a returned result runs as with
// to_list(): one with steps, or an anonymous one. A graph (a source with no
// steps over a graph: g itself, a to_graph() result, a subgraph read back)
// is not: running it would answer an empty list for a graph that has
// elements, so it stays the graph value the host refuses or takes.
bool is_run_source(const engine::Dynamic& v);
// The traversal value run as its to_list terminal: the array of its results.
engine::EngineResult<engine::Dynamic> run_source_to_list(const engine::Dynamic& v);
// The same run for a finished run's host (to_list_for_host): its results as
// plain data where they are all values.
engine::EngineResult<engine::Dynamic> run_source_for_host(const engine::Dynamic& v);

}  // namespace knotwarden::script
