#include "knotwarden/io/graphson/graphson_writer.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graphson/graphson_values.hpp"
#include "knotwarden/io/labels.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::io {

namespace {

using graph::ElementRef;
using graph::TraversalGraph;
using value::PropertyMap;
using value::Value;


Error output_error(const value::JsonWriteError& e) {
  return error::box_io_error(
      error::GraphIoError::FileWrite{"<GraphSON output>", error::OsError(EIO, e.message())});
}

// The vertex's meta-property map when "_meta" is well formed for it: an
// object whose every key names another property of the vertex and holds a
// non-empty object, or, for a list value of two or more, a list of as many
// objects of which one at least is not empty.
const PropertyMap* find_meta_properties(const PropertyMap& props) {
  const Value* meta = props.find("_meta");
  if (meta == nullptr) return nullptr;
  const PropertyMap* map = meta->as_object();
  if (map == nullptr || map->empty()) return nullptr;
  for (const auto& e : *map) {
    const std::string_view k = e.key().view();
    if (k == "_meta") return nullptr;
    const Value* v = props.find(k);
    if (v == nullptr) return nullptr;
    const Value& m = e.value();
    if (const auto* obj = m.as_object()) {
      if (obj->empty()) return nullptr;
      continue;
    }
    const auto* list = m.as_list();
    const auto* values = v->as_list();
    if (list == nullptr || values == nullptr || values->size() < 2 || list->size() != values->size()) {
      return nullptr;
    }
    bool any = false;
    for (const Value& item : *list) {
      const auto* obj = item.as_object();
      if (obj == nullptr) return nullptr;
      any = any || !obj->empty();
    }
    if (!any) return nullptr;
  }
  return map;
}

class GraphSONWriter {
 public:
  explicit GraphSONWriter(const TraversalGraph& g) : g_(g) {}

  // Appends one vertex object to `out` (no line feed).
  Status vertex_line(ElementRef v, std::string& out);

 private:
  Status property_map(const PropertyMap& map, std::string& out);
  Status vertex_property(const Value& v, const Value* meta, std::string& out);
  Status edges(ElementRef v, bool incoming, std::string& out);

  const TraversalGraph& g_;
  std::int64_t counter_ = 0;
  static constexpr std::size_t kScannedGroups = 8;
  // Per label text, the edges of one vertex and direction, in first-met
  // order: the first `used` entries of a call.
  std::vector<std::pair<std::string_view, std::vector<ElementRef>>> groups_;
  std::unordered_map<std::string_view, std::size_t> group_index_;
};

Status GraphSONWriter::property_map(const PropertyMap& map, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& e : map) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, e.key().view());
    out.push_back(':');
    if (auto r = write_graphson_typed_value(e.value(), out); !r.has_value()) return fail(output_error(r.error()));
  }
  out.push_back('}');
  return {};
}

Status GraphSONWriter::vertex_property(const Value& v, const Value* meta, std::string& out) {
  out.append("{\"id\":{\"@type\":\"g:Int64\",\"@value\":");
  out.append(std::to_string(counter_++));
  out.append("},\"value\":");
  if (auto r = write_graphson_typed_value(v, out); !r.has_value()) return fail(output_error(r.error()));
  if (meta != nullptr) {
    if (const auto* m = meta->as_object(); m != nullptr && !m->empty()) {
      out.append(",\"properties\":");
      KW_TRY(property_map(*m, out));
    }
  }
  out.push_back('}');
  return {};
}

Status GraphSONWriter::edges(ElementRef v, bool incoming, std::string& out) {
  // The groups' lists are kept from vertex to vertex, so that a vertex
  // allocates nothing; a vertex has few labels, so a scan finds its group
  // until the index is worth building.
  std::size_t used = 0;
  if (!group_index_.empty()) group_index_.clear();
  for (const graph::AdjacentEdge e : incoming ? g_.in_edges(v) : g_.out_edges(v)) {
    const std::string_view label = g_.edge_label_text(e.record().label).value_or("edge");
    std::size_t i = 0;
    if (used <= kScannedGroups) {
      while (i < used && groups_[i].first != label) ++i;
    } else {
      const auto it = group_index_.find(label);
      i = it != group_index_.end() ? it->second : used;
    }
    if (i == used) {
      if (used == groups_.size()) groups_.emplace_back();
      groups_[used].first = label;
      groups_[used].second.clear();
      ++used;
      if (used == kScannedGroups + 1) {
        for (std::size_t k = 0; k < used; ++k) group_index_.emplace(groups_[k].first, k);
      } else if (used > kScannedGroups + 1) {
        group_index_.emplace(label, i);
      }
    }
    groups_[i].second.push_back(e.edge());
    // The other end's record is read when the edge is written, after the
    // whole group: asking for it now lets the reads of many edges overlap.
    __builtin_prefetch(g_.vertex(e.other()));
  }
  if (used == 0) return {};
  out.append(incoming ? ",\"inE\":{" : ",\"outE\":{");
  for (std::size_t i = 0; i < used; ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, groups_[i].first);
    out.append(":[");
    bool first = true;
    for (const ElementRef ref : groups_[i].second) {
      const graph::EdgeRecord* e = g_.edge(ref);
      const graph::VertexRecord* other = g_.vertex(incoming ? g_.edge_source(ref) : g_.edge_target(ref));
      if (e == nullptr || other == nullptr) continue;
      if (!first) out.push_back(',');
      first = false;
      out.push_back('{');
      if (!e->id.empty()) {
        out.append("\"id\":");
        append_json_string(out, e->id.view());
        out.push_back(',');
      }
      out.append(incoming ? "\"outV\":" : "\"inV\":");
      append_json_string(out, other->id.view());
      const graph::EdgeProperties props = g_.edge_properties(*e);
      if (!props->empty()) {
        out.append(",\"properties\":");
        KW_TRY(property_map(*props, out));
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return {};
}

Status GraphSONWriter::vertex_line(ElementRef v, std::string& out) {
  const graph::VertexRecord* rec = g_.vertex(v);
  out.append("{\"id\":");
  append_json_string(out, rec->id.view());
  out.append(",\"label\":");
  if (rec->labels.empty()) {
    out.append("\"vertex\"");
  } else {
    std::string joined;
    append_joined_labels(rec->labels, joined);
    append_json_string(out, joined);
  }
  KW_TRY(edges(v, true, out));
  KW_TRY(edges(v, false, out));
  const PropertyMap* meta = find_meta_properties(rec->properties);
  bool any = false;
  for (const auto& e : rec->properties) {
    const std::string_view key = e.key().view();
    if (meta != nullptr && key == "_meta") continue;
    out.append(any ? "," : ",\"properties\":{");
    any = true;
    append_json_string(out, key);
    out.append(":[");
    const Value* m = meta != nullptr ? meta->find(key) : nullptr;
    const auto* values = e.value().as_list();
    const auto* metas = m != nullptr ? m->as_list() : nullptr;
    if (values != nullptr && metas != nullptr) {
      for (std::size_t i = 0; i < values->size(); ++i) {
        if (i > 0) out.push_back(',');
        KW_TRY(vertex_property((*values)[i], &(*metas)[i], out));
      }
    } else {
      KW_TRY(vertex_property(e.value(), m, out));
    }
    out.push_back(']');
  }
  if (any) out.push_back('}');
  out.push_back('}');
  return {};
}

}  // namespace

Status write_graphson(const TraversalGraph& graph, ByteSink& sink) {
  GraphSONWriter writer(graph);
  std::string out;
  std::string line;
  for (const ElementRef v : graph.vertices()) {
    line.clear();
    // A line that fails is never written; the lines before it are.
    KW_TRY(writer.vertex_line(v, line));
    line.push_back('\n');
    out.append(line);
    if (out.size() >= kSinkChunkBytes) {
      KW_TRY(sink.write(out));
      out.clear();
    }
  }
  return sink.write(out);
}

}  // namespace knotwarden::io
