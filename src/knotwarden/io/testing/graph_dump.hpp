// Test support: a canonical text of a graph (vertices in slot order with
// their id, labels and properties; each vertex's outgoing edges in adjacency
// order with id, label, target and properties), so that two graphs compare
// equal exactly when a round trip kept everything the formats carry.
#pragma once

#include <string>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/forms/json_writer.hpp"

namespace knotwarden::io::testing {

inline void dump_properties(std::string& out, const value::PropertyMap* props) {
  out += " {";
  if (props != nullptr) {
    for (const auto& e : *props) {
      out += e.key().view();
      out += '=';
      out += value::value_to_json_text_lenient(e.value());
      out += ';';
    }
  }
  out += '}';
}

// Appended piece by piece: the graphs compared reach tens of thousands of
// vertices, and a temporary string for every `+` was much of the time of
// the tests that compare them, under the sanitizers.
inline std::string dump_graph(const graph::TraversalGraph& g) {
  std::string out;
  for (const graph::ElementRef v : g.vertices()) {
    const graph::VertexRecord* rec = g.vertex(v);
    out += "v ";
    out += rec->id.view();
    out += " [";
    for (const auto& l : rec->labels) {
      out += l.view();
      out += ',';
    }
    out += ']';
    dump_properties(out, &rec->properties);
    out += '\n';
    for (const graph::AdjacentEdge e : g.out_edges(v)) {
      const graph::EdgeRecord& er = e.record();
      out += "  e ";
      out += er.id.view();
      out += ' ';
      out += g.edge_label_text(er.label).value_or("<none>");
      out += " -> ";
      out += g.vertex(e.other())->id.view();
      const graph::EdgeProperties props = g.edge_properties(er);
      dump_properties(out, props.get());
      out += '\n';
    }
  }
  return out;
}

}  // namespace knotwarden::io::testing
