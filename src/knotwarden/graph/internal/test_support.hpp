// Helpers shared by the graph area's unit tests; not used by the library.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/value_compare.hpp"

namespace knotwarden::graph::testing {

inline std::string msg(const Error& e) { return e->message(); }

// Gives a failed result as readable text, so that a comparison in a test shows the error's
// message. On success the ref must name a live vertex, since the record is dereferenced without a
// check.
inline std::string vid(const TraversalGraph& g, const Result<ElementRef>& r) {
  if (!r) return "<error: " + msg(r.error()) + ">";
  return g.vertex(*r)->id.str();
}

// Values are integers only. The entries go in as listed, and dump() prints a map in its own order,
// so the listed order matters to a test that compares text.
inline PropertyMap props(std::initializer_list<std::pair<const char*, std::int64_t>> entries) {
  PropertyMap m;
  for (const auto& [k, v] : entries) m.insert(ShortString(k), Value::integer(v));
  return m;
}

// The entries of `m` appended to `out`, which observe() grows for a whole
// graph without a string per record.
inline void append_dump(std::string& out, const PropertyMap& m) {
  // Commas go before every entry but the first: a map of a 1 and b 2 gives "a=1,b=2", and an empty
  // map adds nothing.
  bool first = true;
  for (const auto& e : m) {
    if (!first) out += ",";
    first = false;
    out += e.key().view();
    out += '=';
    if (auto i = e.value().as_int()) {
      out += std::to_string(*i);
    } else if (auto f = e.value().as_float()) {
      // Floats print with a fixed number of decimals, so 1.0 reads "1.000000" and stays distinct
      // from the integer 1.
      out += std::to_string(*f);
    } else if (auto s = e.value().as_string()) {
      out += s->view();
    } else {
      // Kinds other than integer, float and string share this mark: the text shows that the key is
      // there, not what it holds.
      out += "?";
    }
  }
}

inline std::string dump(const PropertyMap& m) {
  std::string out;
  append_dump(out, m);
  return out;
}

// The ids of an id index in its order.
inline std::vector<std::string> vertex_ids_of_index(const TraversalGraph& g) {
  std::vector<std::string> out;
  // The order lists slots, so each one is turned into a ref and then into its record. Both steps
  // are dereferenced, which requires every listed slot to be live.
  for (const std::uint32_t s : g.vertex_id_order()) out.push_back(g.vertex(*g.vertex_at(s))->id.str());
  return out;
}

inline std::vector<std::string> edge_ids_of_index(const TraversalGraph& g) {
  std::vector<std::string> out;
  for (const std::uint32_t s : g.edge_id_order()) out.push_back(g.edge(*g.edge_at(s))->id.str());
  return out;
}

// The cursor is taken by value and run to its end. It may walk vertices or edges, so each ref is
// tried as a vertex first, then as an edge; one that is neither adds nothing.
inline std::vector<std::string> label_members(const TraversalGraph& g, LabelMembers m) {
  std::vector<std::string> out;
  while (auto r = m.next()) {
    if (const auto* v = g.vertex(*r)) {
      out.push_back(v->id.str());
    } else if (const auto* e = g.edge(*r)) {
      out.push_back(e->id.str());
    }
  }
  return out;
}

// The ids come in the order of the vertex's adjacency, not sorted, so that a test can check that
// order too.
inline std::vector<std::string> out_ids(const TraversalGraph& g, ElementRef v) {
  std::vector<std::string> out;
  for (const AdjacentEdge e : g.out_edges(v)) out.push_back(g.edge(e.edge())->id.str());
  return out;
}

inline std::vector<std::string> in_ids(const TraversalGraph& g, ElementRef v) {
  std::vector<std::string> out;
  for (const AdjacentEdge e : g.in_edges(v)) out.push_back(g.edge(e.edge())->id.str());
  return out;
}

// Everything of a graph that anyone can observe, orders included: both
// tables by slot, each vertex's adjacency in both directions, both id
// indexes, the members of every label and the statistics.
inline std::string observe(const TraversalGraph& g) {
  // Appended piece by piece: the graphs observed reach tens of thousands
  // of vertices, and a temporary string for every `+` was most of the
  // time of the tests that compare them, under the sanitizers.
  std::string out;
  // The comma fold appends the pieces from left to right, each straight into `out`; numbers must
  // be made into strings by the caller.
  const auto append = [&out](auto&&... pieces) { (out.append(pieces), ...); };
  const auto label_of = [&](EdgeLabelId l) -> std::string_view {
    const auto t = g.edge_label_text(l);
    return t ? std::string_view(*t) : std::string_view("-");
  };
  for (const ElementRef v : g.vertices()) {
    const VertexRecord& r = *g.vertex(v);
    // Looking the id up again must lead back to the same ref. The mark makes a disagreement
    // between the vertex table and the id index part of the text.
    append("v", std::to_string(v.slot), " ", r.id.view(),
           g.vertex_by_id(r.id.view()) == v ? "" : " (not found by id)", " [");
    for (const auto& l : r.labels) append(l.view(), ",");
    out += "] {";
    append_dump(out, r.properties);
    out += "} out:";
    for (const AdjacentEdge e : g.out_edges(v)) {
      // An edge e1 labelled knows from a to b appears under a as "e1>b:knows," and under b as
      // "e1<a,". Only the out side prints the label.
      append(g.edge(e.edge())->id.view(), ">", g.vertex(e.other())->id.view(), ":", label_of(e.label()), ",");
    }
    out += " in:";
    for (const AdjacentEdge e : g.in_edges(v)) {
      append(g.edge(e.edge())->id.view(), "<", g.vertex(e.other())->id.view(), ",");
    }
    out += "\n";
  }
  for (const ElementRef e : g.edges()) {
    const EdgeRecord& r = *g.edge(e);
    const EdgeProperties props = g.edge_properties(r);
    append("e", std::to_string(e.slot), " ", r.id.view(),
           g.edge_by_id(r.id.view()) == e ? "" : " (not found by id)", " ", label_of(r.label), " ",
           g.vertex(g.edge_source(e))->id.view(), "->", g.vertex(g.edge_target(e))->id.view());
    // Tests capacity, not size: an empty map that holds room prints " {}" while one without room
    // prints " none", so the two states compare as different.
    if (props->capacity() != 0) {
      out += " {";
      append_dump(out, *props);
      out += "}\n";
    } else {
      out += " none\n";
    }
  }
  out += "vids:";
  for (const std::uint32_t s : g.vertex_id_order()) append(g.vertex(*g.vertex_at(s))->id.view(), ",");
  out += "\neids:";
  for (const std::uint32_t s : g.edge_id_order()) append(g.edge(*g.edge_at(s))->id.view(), ",");
  out += "\n";
  const auto& st = g.statistics();
  // Labels are printed sorted, but the members of each keep the order of the label index. The
  // count from the statistics stands beside the members actually listed, so a mismatch between
  // them can be seen.
  for (const auto& [label, n] : st.vertex_labels.sorted()) {
    append("V ", label.view(), "=", std::to_string(n), ":");
    LabelMembers members = g.vertices_with_label(label.view());
    while (auto r = members.next()) {
      if (const auto* v = g.vertex(*r)) {
        append(v->id.view(), ",");
      } else if (const auto* e = g.edge(*r)) {
        append(e->id.view(), ",");
      }
    }
    out += "\n";
  }
  for (const auto& [label, n] : st.edge_labels.sorted()) {
    append("E ", label.view(), "=", std::to_string(n), ":");
    LabelMembers members = g.edges_with_label(label.view());
    while (const auto r = members.next()) append(g.edge(*r)->id.view(), ",");
    out += "\n";
  }
  // Primary labels print a count alone, with no member list.
  for (const auto& [label, n] : st.primary_vertex_labels.sorted()) {
    append("P ", label.view(), "=", std::to_string(n), "\n");
  }
  // The statistics' totals are followed by the graph's own live counts, so the text also shows
  // when the two disagree.
  append("counts ", std::to_string(st.vertex_count), " ", std::to_string(st.edge_count), " ",
         std::to_string(g.live_vertex_count()), " ", std::to_string(g.live_edge_count()));
  return out;
}

}  // namespace knotwarden::graph::testing
