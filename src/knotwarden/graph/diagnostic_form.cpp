/*
 * Builds one-line developer text by appending to a string the caller owns. The overload for a
 * traverser value switches on the kind and calls itself, directly or through the list, path and
 * step writers, for whatever the value contains, so nesting in the text follows nesting in the
 * data. Text already in the string is kept. The diag functions run the same writers on an empty
 * string, and the graph variant is the one place that may wait for a lock.
 */
#include "knotwarden/graph/diagnostic_form.hpp"

#include <charconv>
#include <string_view>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/diagnostic.hpp"
#include "knotwarden/error/token_text.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/value/path_step.hpp"
#include "knotwarden/value/forms/text_form.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::graph {

namespace {

void append_dec(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so 24 bytes suffice and the error code of to_chars
  // need not be read. No terminator is written, which is why the append takes the range up to
  // res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// Slot 3 with stamp 1 and letter 'v' gives v[3#1]. Printing the stamp keeps two references to the
// same slot apart when their stamps differ.
void append_ref(std::string& out, char letter, std::uint32_t slot, std::uint32_t stamp) {
  out.push_back(letter);
  out.push_back('[');
  append_dec(out, slot);
  out.push_back('#');
  append_dec(out, stamp);
  out.push_back(']');
}
void append_ref(std::string& out, value::VertexRef r) { append_ref(out, 'v', r.slot, r.stamp); }
void append_ref(std::string& out, value::EdgeRef r) { append_ref(out, 'e', r.slot, r.stamp); }

void append_quoted(std::string& out, std::string_view text) { out += error::diag_quote(text); }

template <typename Items, typename WriteItem>
void append_list(std::string& out, const Items& items, WriteItem write_item) {
  // The separator goes in front of an item unless it is the first, so an empty list gives "[]" and
  // no text ends in a comma. `write_item` must append to the same `out`, or the items land outside
  // the brackets.
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(", ");
    first = false;
    write_item(item);
  }
  out.push_back(']');
}

void append_value_list(std::string& out, const value::TraverserValueList& values) {
  append_list(out, values, [&out](const value::TraverserValue& v) { write_diag(out, v); });
}

// A graph reached from a value may be mid-write on another thread: the read
// guard waits for the writer, so the counts are never torn. When this thread
// already holds a guard of it (printing under its own write), the graph is
// read through that guard: locking again would wait for ourselves.
void append_graph(std::string& out, const value::SharedGraphHandle& handle) {
  std::uint64_t vertices = 0;
  std::uint64_t edges = 0;
  // A null handle prints as a graph with zero vertices and zero edges.
  if (handle != nullptr) {
    if (const TraversalGraph* held = graph_held_by_this_thread(*handle)) {
      vertices = held->live_vertex_count();
      edges = held->live_edge_count();
    } else {
      // Both counts are taken under one guard, so they describe the same state of the graph. The
      // guard ends with this block, before the text is built.
      const ReadGuard guard = handle->read();
      vertices = guard->live_vertex_count();
      edges = guard->live_edge_count();
    }
  }
  out.append("Graph { vertices: ");
  append_dec(out, vertices);
  out.append(", edges: ");
  append_dec(out, edges);
  out.append(" }");
}

}  // namespace

void write_diag(std::string& out, const value::TraverserValue& v) {
  using value::TraverserKind;
  switch (v.kind()) {
    case TraverserKind::kComputed: {
      const value::ComputedValue& c = *v.as_computed();
      out.append("Computed(");
      value::fmt_value(c.value, out);
      out.append(", ");
      // The origin is the vertex a computed value came with: Some(v[2#3]) for slot 2 and stamp 3,
      // None where there is none.
      if (c.has_origin()) {
        out.append("Some(");
        append_ref(out, c.origin);
        out.push_back(')');
      } else {
        out.append("None");
      }
      out.push_back(')');
      return;
    }
    // Key and owning vertex are printed, not the stored value and not whether the property is used
    // as a value or a token. Values that differ only there print alike, and the graph need not be
    // at hand.
    case TraverserKind::kVertexProperty: {
      const value::VertexPropertyValue& p = *v.as_vertex_property();
      out.append("VertexProperty(");
      append_quoted(out, p.key.view());
      out.append(", ");
      append_ref(out, p.vertex);
      out.push_back(')');
      return;
    }
    case TraverserKind::kVertex:
      out.append("Vertex(");
      append_ref(out, *v.as_vertex());
      out.push_back(')');
      return;
    case TraverserKind::kEdge:
      out.append("Edge(");
      append_ref(out, *v.as_edge());
      out.push_back(')');
      return;
    case TraverserKind::kEdgeProperty: {
      const value::EdgePropertyValue& p = *v.as_edge_property();
      out.append("EdgeProperty(");
      append_quoted(out, p.key.view());
      out.append(", ");
      append_ref(out, p.edge);
      out.push_back(')');
      return;
    }
    case TraverserKind::kPathProperty: {
      const value::PathPropertyValue& p = *v.as_path_property();
      out.append("PathProperty(");
      append_quoted(out, p.key.view());
      out.append(", ");
      value::fmt_value(p.value, out);
      out.push_back(')');
      return;
    }
    case TraverserKind::kPath:
      out.append("Path(");
      write_diag(out, *v.as_path());
      out.push_back(')');
      return;
    // Keys and values are written as two separate lists rather than as pairs, so a record whose
    // lists differ in length shows it.
    case TraverserKind::kRecord: {
      const value::Record& r = *v.as_record();
      out.append("Record { keys: ");
      // The key list is shared and may be absent; it then prints like an empty one.
      if (r.keys != nullptr) {
        append_list(out, *r.keys,
                    [&out](const value::ShortString& k) { append_quoted(out, k.view()); });
      } else {
        out.append("[]");
      }
      out.append(", values: ");
      append_value_list(out, r.values);
      out.append(" }");
      return;
    }
    case TraverserKind::kObject: {
      out.append("Object({");
      bool first = true;
      // Entries come out in the map's own iteration order, and keys are full traverser values, so
      // a vertex can stand as a key.
      for (const value::TraverserMapEntry& e : *v.as_object()) {
        if (!first) out.append(", ");
        first = false;
        write_diag(out, e.key);
        out.append(": ");
        write_diag(out, e.value);
      }
      out.append("})");
      return;
    }
    case TraverserKind::kEntry: {
      const value::TraverserEntry& e = *v.as_entry();
      out.append("Entry(");
      write_diag(out, e.key);
      out.append(", ");
      write_diag(out, e.value);
      out.push_back(')');
      return;
    }
    case TraverserKind::kArray:
      out.append("Array(");
      append_value_list(out, *v.as_array());
      out.push_back(')');
      return;
    case TraverserKind::kSchema:
      out.append("Schema(");
      // The payload writes its own text through a virtual call; only the wrapping "Schema(" and
      // ")" come from here.
      v.as_schema()->write_diagnostic(out);
      out.push_back(')');
      return;
    case TraverserKind::kGraph:
      append_graph(out, *v.as_graph());
      return;
  }
}

void write_diag(std::string& out, const value::TraverserPathStep& step) {
  out.append("TraverserPathStep { value: ");
  write_diag(out, step.value);
  out.append(", label: ");
  // An absent label list and an empty one stay distinct: None against Some([]).
  if (step.label.has_value()) {
    out.append("Some(");
    append_list(out, *step.label,
                [&out](const value::ShortString& l) { append_quoted(out, l.view()); });
    out.push_back(')');
  } else {
    out.append("None");
  }
  out.append(" }");
}

void write_diag(std::string& out, const value::TraverserPath& path) {
  out.append("TraverserPath { steps: ");
  append_list(out, path.steps, [&out](const value::TraverserPathStep& s) { write_diag(out, s); });
  out.append(" }");
}

void write_diag(std::string& out, const GraphSchema& schema) {
  out.append("GraphSchema { mode: ");
  out.append(error::schema_mode_diag(schema.mode));
  out.append(", meta: ");
  if (schema.meta.has_value()) {
    out.append("Some(");
    value::fmt_value(*schema.meta, out);
    out.push_back(')');
  } else {
    out.append("None");
  }
  // The labels alone: a label's property schema is read in its document.
  const auto labels = [&out](const auto& map) {
    // Braces around bare labels, without values, and {} for an empty map. The lambda is generic so
    // that it serves the vertex and the edge map alike.
    out.push_back('{');
    bool first = true;
    for (const auto& entry : map) {
      if (!first) out.append(", ");
      first = false;
      // Labels take the JSON escaping here, not the append_quoted that property keys and step
      // labels go through.
      append_json_string(out, entry.first);
    }
    out.push_back('}');
  };
  out.append(", vertices: ");
  labels(schema.vertices);
  out.append(", edges: ");
  labels(schema.edges);
  out.append(" }");
}

// Prints the bare number, so 4 gives PathRef(4); the path behind it is not looked up.
void write_path_ref_diag(std::string& out, std::uint32_t path_ref) {
  out.append("PathRef(");
  append_dec(out, path_ref);
  out.push_back(')');
}

// Convenience for callers without a string to append to; the text equals what write_diag adds.
std::string diag(const value::TraverserValue& v) {
  std::string out;
  write_diag(out, v);
  return out;
}

std::string diag(const value::TraverserPath& path) {
  std::string out;
  write_diag(out, path);
  return out;
}

std::string diag(const GraphSchema& schema) {
  std::string out;
  write_diag(out, schema);
  return out;
}

}  // namespace knotwarden::graph
