/*
 * Writes a graph as a GraphML document in two passes over its elements. The first collects
 * property names and value types per label, from which declare_keys makes one table of keys for
 * nodes and one for edges; the second writes each element with data that refer to those keys by
 * id. The tables must be complete before the first element goes out, and the graph must stay the
 * same between the passes, because the second looks names up without expecting a miss. Output
 * gathers in one string that goes to the sink in chunks between elements, so an export that fails
 * late may already have delivered part of the document.
 */
#include "knotwarden/io/graphml/graphml_writer.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graphml/graphml_reader.hpp"
#include "knotwarden/io/labels.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/property_type.hpp"

namespace knotwarden::io {

namespace {

using graph::ElementRef;
using graph::TraversalGraph;
using value::PropertyMap;
using value::Value;
using value::ValueKind;

constexpr std::string_view kGraphMLNamespace = "http://graphml.graphdrawing.org/xmlns";
// How many edges ahead the export asks for the ends it will write.
constexpr int kEndsAhead = 8;

// The key type a value asks for; none for null and for anything that holds
// a vertex or edge record.
std::optional<GraphMLAttrType> value_key_type(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return GraphMLAttrType::kBool;
    case ValueKind::Number:
      return v.as_number()->is_int() ? GraphMLAttrType::kLong : GraphMLAttrType::kDouble;
    case ValueKind::String:
    case ValueKind::Compressed:
    case ValueKind::Uuid:
      return GraphMLAttrType::kString;
    case ValueKind::List:
    case ValueKind::Object:
    case ValueKind::Map:
      // A container without a property type gets no key type; the others are declared as strings,
      // since GraphML has no container type.
      if (!value::property_type_of(v)) return std::nullopt;
      return GraphMLAttrType::kString;
    default:
      return std::nullopt;
  }
}

// Whether XML 1.0 can hold the text at all: it has no form, not even a
// character reference, for the other control characters or U+FFFE/U+FFFF,
// and a document holding them could never be read back.
bool xml_can_hold(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // In UTF-8 the two characters are EF BF BE and EF BF BF. Masking the last byte with 0xFE turns
    // both BE and BF into BE, so one comparison finds either.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      return false;
    }
  }
  return true;
}

// Callers check a text before it is appended, since escape() would pass a forbidden character
// through unchanged. `what` names the key or attribute in the error.
Status check_xml_text(std::string_view what, std::string_view text) {
  if (xml_can_hold(text)) return {};
  return fail(error::box_io_error(error::GraphIoError::InvalidAttributeValue{
      std::string(what), "text", std::string(text),
      "text that XML can hold: no control characters but tab, line feed and carriage return"}));
}

// The symmetric merge of a key's type with a further value's type.
GraphMLAttrType merge_key_types(GraphMLAttrType a, GraphMLAttrType b) {
  // Long with double gives double, while bool with long gives string, the type whose text form can
  // hold either.
  if (a == b) return a;
  const auto numeric = [](GraphMLAttrType t) {
    return t == GraphMLAttrType::kLong || t == GraphMLAttrType::kDouble;
  };
  if (numeric(a) && numeric(b)) return GraphMLAttrType::kDouble;
  return GraphMLAttrType::kString;
}

// An insertion-ordered map from a text to T.
template <typename T>
class OrderedMap {
 public:
  // The entry of `key`, appended with `init` when absent.
  T& find_or_append(std::string_view key, T init) {
    // `init` is dropped when the key is present. The reference returned is good only until the
    // next append to this map, which may move the entries; the index holds positions instead of
    // pointers for the same reason.
    const auto it = index_.find(key);
    if (it != index_.end()) return entries_[it->second].second;
    entries_.emplace_back(std::string(key), std::move(init));
    index_.emplace(entries_.back().first, entries_.size() - 1);
    return entries_.back().second;
  }
  const T* find(std::string_view key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const std::vector<std::pair<std::string, T>>& entries() const { return entries_; }

 private:
  // is_transparent, together with std::equal_to<>, lets find() take a string_view without building
  // a std::string for each lookup.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::pair<std::string, T>> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// Per label, the property names seen under it and their types so far.
using LabelGroups = OrderedMap<OrderedMap<std::optional<GraphMLAttrType>>>;

// Every property name is entered, even when its values give no type, so that each one gets a key
// and write_properties finds it later.
void type_properties(LabelGroups& groups, std::string_view label, const PropertyMap* props) {
  auto& names = groups.find_or_append(label, {});
  if (props == nullptr) return;
  for (const auto& e : *props) {
    auto& kind = names.find_or_append(e.key().view(), std::nullopt);
    const auto t = value_key_type(e.value());
    if (!t) continue;
    // Within one label, two different types make the name a string, and it stays one: long then
    // double gives string here. Only across labels does merge_key_types turn that pair into
    // double.
    kind = (!kind || *kind == *t) ? *t : GraphMLAttrType::kString;
  }
}

struct KeyDecl {
  std::string id;
  std::string attr_name;
  GraphMLAttrType type = GraphMLAttrType::kString;
};

// Flattens the label groups into one key per name. For edges, `node_keys` must already be
// complete, because it decides the ids: if nodes have "weight", the edge key gets the id
// "e_weight" and keeps "weight" as its attr_name.
void declare_keys(OrderedMap<KeyDecl>& keys, const LabelGroups& groups,
                  const OrderedMap<KeyDecl>* node_keys) {
  for (const auto& [label, names] : groups.entries()) {
    for (const auto& [name, kind] : names.entries()) {
      // A name seen only with values that have no key type is declared as a string.
      const GraphMLAttrType k = kind.value_or(GraphMLAttrType::kString);
      if (keys.find(name) != nullptr) {
        // The entry is known to exist, so the empty KeyDecl passed here is never stored. This is
        // also how a property named like the label key joins that key, whose string type survives
        // the merge.
        KeyDecl& decl = keys.find_or_append(name, {});
        decl.type = merge_key_types(decl.type, k);
        continue;
      }
      std::string id = (node_keys != nullptr && node_keys->find(name) != nullptr) ? "e_" + name : name;
      keys.find_or_append(name, KeyDecl{std::move(id), name, k});
    }
  }
}

// Holds the state of one document: the text not yet sent and the nesting depth. Each close_start
// must be matched by an end_tag, or the indentation of all that follows shifts.
class GraphMLWriter {
 public:
  GraphMLWriter(ByteSink& sink, bool indent) : sink_(sink), indent_(indent) {}

  Status write(const TraversalGraph& g);

 private:
  void line_break() {
    if (!indent_) return;
    out_.push_back('\n');
    // Two spaces a level: `graph` is indented by 2, a node by 4 and its data by 6.
    out_.append(2 * level_, ' ');
  }
  void open_tag(std::string_view name) {
    line_break();
    out_.push_back('<');
    out_.append(name);
  }
  void attribute(std::string_view name, std::string_view value) {
    out_.push_back(' ');
    out_.append(name);
    out_.append("=\"");
    escape(value, true);
    out_.push_back('"');
  }
  void close_start() {
    out_.push_back('>');
    ++level_;
  }
  void close_empty() { out_.append("/>"); }
  void end_tag(std::string_view name) {
    // The level drops before the break, so that the end tag lines up with its start tag.
    --level_;
    line_break();
    out_.append("</");
    out_.append(name);
    out_.push_back('>');
  }
  // A `data` element on one line: no break before its end tag.
  void data(std::string_view key_id, std::string_view text) {
    // Whitespace inside the element would become part of the value when read back, so the text
    // directly follows the start tag. The level is left alone, as nothing nests in here.
    open_tag("data");
    attribute("key", key_id);
    out_.push_back('>');
    escape(text, false);
    out_.append("</data>");
  }
  void escape(std::string_view text, bool in_attribute);
  Status flush_if_full() {
    // Called between elements, so the buffer may pass the chunk size by what was written last; the
    // rest waits for the final write at the end of the document.
    if (out_.size() < kSinkChunkBytes) return {};
    KW_TRY(sink_.write(out_));
    out_.clear();
    return {};
  }
  Status write_properties(const PropertyMap* props, const OrderedMap<KeyDecl>& keys,
                          std::string_view label_key);

  ByteSink& sink_;
  bool indent_;
  std::size_t level_ = 0;
  std::string out_;
};

void GraphMLWriter::escape(std::string_view text, bool in_attribute) {
  for (const char c : text) {
    switch (c) {
      case '&': out_.append("&amp;"); break;
      case '<': out_.append("&lt;"); break;
      case '>': out_.append("&gt;"); break;
      case '\'': out_.append("&apos;"); break;
      case '"': out_.append("&quot;"); break;
      // An XML parser turns a literal carriage return into a line feed, so only the reference
      // brings it back, in text as in attributes.
      case '\r': out_.append("&#13;"); break;
      case '\t':
        // Attribute values have literal tabs and line feeds normalized to spaces on reading, so
        // there they need references; element text keeps them.
        if (in_attribute) out_.append("&#9;");
        else out_.push_back(c);
        break;
      case '\n':
        if (in_attribute) out_.append("&#10;");
        else out_.push_back(c);
        break;
      default: out_.push_back(c);
    }
  }
}

Status GraphMLWriter::write_properties(const PropertyMap* props, const OrderedMap<KeyDecl>& keys,
                                       std::string_view label_key) {
  if (props == nullptr) return {};
  for (const auto& e : *props) {
    const std::string_view name = e.key().view();
    // That key carries the element's labels, which the caller writes itself, so a property of the
    // same name is left out.
    if (name == label_key) continue;
    KW_ASSIGN_OR_RETURN(const auto text, value::graphml_value_text(name, e.value()));
    // A value with no text form is omitted, though its key is still declared.
    if (!text) continue;
    KW_TRY(check_xml_text(name, text->view()));
    // The lookup relies on the first pass having entered every name of every property map.
    data(keys.find(name)->id, text->view());
  }
  return {};
}

Status GraphMLWriter::write(const TraversalGraph& g) {
  // Every value has to be seen before the keys can be written, as they stand ahead of the elements
  // and one late value can change a type. A vertex with several labels counts its properties under
  // each of them.
  LabelGroups vertex_groups;
  for (const ElementRef ref : g.vertices()) {
    const graph::VertexRecord* v = g.vertex(ref);
    if (v->labels.empty()) {
      type_properties(vertex_groups, "", &v->properties);
    } else {
      for (const auto& label : v->labels) type_properties(vertex_groups, label.view(), &v->properties);
    }
  }
  LabelGroups edge_groups;
  for (const ElementRef ref : g.edges()) {
    const graph::EdgeRecord* e = g.edge(ref);
    const auto label = g.edge_label_text(e->label);
    const graph::EdgeProperties props = g.edge_properties(*e);
    type_properties(edge_groups, label.value_or(""), props.get());
  }

  OrderedMap<KeyDecl> node_keys;
  // The label key goes in first, so it leads the declarations; it is declared whenever a vertex
  // exists, labelled or not.
  if (g.live_vertex_count() > 0) {
    node_keys.find_or_append("labelV", KeyDecl{"labelV", "labelV", GraphMLAttrType::kString});
  }
  declare_keys(node_keys, vertex_groups, nullptr);
  OrderedMap<KeyDecl> edge_keys;
  if (g.live_edge_count() > 0) {
    // The same prefix rule as in declare_keys, needed here when a vertex property is itself named
    // labelE.
    std::string id = node_keys.find("labelE") != nullptr ? "e_labelE" : "labelE";
    edge_keys.find_or_append("labelE", KeyDecl{std::move(id), "labelE", GraphMLAttrType::kString});
  }
  declare_keys(edge_keys, edge_groups, &node_keys);

  for (const auto* keys : {&node_keys, &edge_keys}) {
    // Done before anything is written, so a bad name fails with the sink untouched. Ids need no
    // check of their own, being the name with at most "e_" in front.
    for (const auto& [name, decl] : keys->entries()) KW_TRY(check_xml_text(name, name));
  }
  // Appended directly instead of through open_tag, which would start an indented document with an
  // empty line.
  out_.append("<graphml");
  attribute("xmlns", kGraphMLNamespace);
  close_start();
  const auto write_keys = [&](const OrderedMap<KeyDecl>& keys, std::string_view domain) {
    for (const auto& [name, decl] : keys.entries()) {
      open_tag("key");
      attribute("id", decl.id);
      attribute("for", domain);
      attribute("attr.name", decl.attr_name);
      attribute("attr.type", graphml_attr_type_name(decl.type));
      close_empty();
    }
  };
  write_keys(node_keys, "node");
  write_keys(edge_keys, "edge");
  open_tag("graph");
  attribute("id", "G");
  attribute("edgedefault", "directed");
  close_start();

  std::string labels;
  for (const ElementRef ref : g.vertices()) {
    const graph::VertexRecord* v = g.vertex(ref);
    KW_TRY(check_xml_text("id", v->id.view()));
    for (const auto& label : v->labels) KW_TRY(check_xml_text("labelV", label.view()));
    open_tag("node");
    attribute("id", v->id.view());
    if (v->labels.empty() && v->properties.empty()) {
      close_empty();
    } else {
      close_start();
      if (!v->labels.empty()) {
        // The buffer is reused from vertex to vertex and the join appends to it, so the previous
        // vertex's labels must go first.
        labels.clear();
        append_joined_labels(v->labels, labels);
        data(node_keys.find("labelV")->id, labels);
      }
      KW_TRY(write_properties(&v->properties, node_keys, "labelV"));
      end_tag("node");
    }
    KW_TRY(flush_if_full());
  }
  // The ends of an edge are anywhere in the vertex table: asking for those of
  // an edge a few ahead lets their reads overlap the writing of this one.
  const auto edges = g.edges();
  auto ahead = edges.begin();
  // Stops early when there are fewer edges than the distance. With 10 edges, `ahead` starts at the
  // ninth, so the first two rounds prefetch and the other eight do not.
  for (int i = 0; i < kEndsAhead && ahead != edges.end(); ++i) ++ahead;
  for (const ElementRef ref : edges) {
    if (ahead != edges.end()) {
      __builtin_prefetch(g.vertex(g.edge_source(*ahead)));
      __builtin_prefetch(g.vertex(g.edge_target(*ahead)));
      ++ahead;
    }
    const graph::EdgeRecord* e = g.edge(ref);
    const graph::VertexRecord* source = g.vertex(g.edge_source(ref));
    const graph::VertexRecord* target = g.vertex(g.edge_target(ref));
    // An edge is written only when both of its ends can be named; otherwise it is passed over
    // before its own texts are checked.
    if (source == nullptr || target == nullptr) continue;
    const auto label = g.edge_label_text(e->label);
    KW_TRY(check_xml_text("id", e->id.view()));
    KW_TRY(check_xml_text("labelE", label.value_or("")));
    open_tag("edge");
    attribute("id", e->id.view());
    attribute("source", source->id.view());
    attribute("target", target->id.view());
    const graph::EdgeProperties props = g.edge_properties(*e);
    const bool has_props = !props->empty();
    if (!label && !has_props) {
      close_empty();
    } else {
      close_start();
      if (label) data(edge_keys.find("labelE")->id, *label);
      KW_TRY(write_properties(props.get(), edge_keys, "labelE"));
      end_tag("edge");
    }
    KW_TRY(flush_if_full());
  }
  end_tag("graph");
  end_tag("graphml");
  // Sends what is left below the chunk size, including the closing tags; without it a small
  // document would never reach the sink.
  KW_TRY(sink_.write(out_));
  out_.clear();
  return {};
}

}  // namespace

// Each call uses a fresh writer, so the buffer and the nesting level start empty even after an
// earlier export failed.
Status write_graphml(const TraversalGraph& graph, ByteSink& sink, bool indent) {
  GraphMLWriter writer(sink, indent);
  return writer.write(graph);
}

}  // namespace knotwarden::io
