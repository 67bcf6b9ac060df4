// The built-in sample graphs: the published TinkerPop "modern" graph (what
// Graph.tinkerpop_modern and the graph source tinkerpop_modern give) and a
// small file-tree graph. Each call builds a new graph, outside any unit.
#pragma once

#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

// Six vertices "1".."6" and six edges "0".."5"; the next auto ids are "7"
// for vertices and "6" for edges.
TraversalGraph build_modern_graph();

// 37 vertices (id = path) and 38 edges ("contains:<path>", "points_to:<path>").
// An entry that cannot be added is reported as a diagnostic event and skipped.
TraversalGraph build_file_tree_graph();

}  // namespace knotwarden::graph
