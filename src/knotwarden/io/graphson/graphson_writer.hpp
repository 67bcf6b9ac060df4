// The GraphSON writer: the whole graph as GraphSON 3.0 in the line form, one
// compact vertex object per line carrying its id, its labels joined by "::",
// its incoming and outgoing edges grouped by label ("inE" before "outE") and
// its properties as vertex-property entries with typed values and, from a
// well-formed "_meta" property, their meta-properties. This is the form the
// GraphSON reader reads back.
//
// Reads the graph only; the caller holds it for reading. One thread.
#pragma once

#include "knotwarden/error/result.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::io {

class ByteSink;

// Writes every vertex that has an id, one line each, to `sink`.
Status write_graphson(const graph::TraversalGraph& graph, ByteSink& sink);

}  // namespace knotwarden::io
