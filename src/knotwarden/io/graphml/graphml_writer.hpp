// The GraphML writer: the whole graph as one GraphML document, with a typed
// key for every property name on vertices and on edges (types derived from
// the values present: bool, string, double or long), a `labelV` key for the
// vertex labels (joined by "::") and a `labelE` key for edge labels. The
// document is the one the GraphML reader reads back. It carries no schema.
//
// Reads the graph only; the caller holds it for reading. One thread.
#pragma once

#include "knotwarden/error/result.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::io {

class ByteSink;

// Writes the document to `sink`; with `indent`, one tag per line indented by
// two spaces per level (a `data` element stays on one line). Fails with the
// sink's error, or NonFiniteFloat for the first NaN or infinity in writing
// order.
Status write_graphml(const graph::TraversalGraph& graph, ByteSink& sink, bool indent);

}  // namespace knotwarden::io
