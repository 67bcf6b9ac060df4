/*
 * Reads ids, labels, keys, properties and paths out of traverser values, and builds the by()
 * projections on those reads. A value either carries its data itself (computed, record, object,
 * array) or refers to an element, whose record is then looked up in the graph. Results have three
 * outcomes: an error, none for "nothing there", or a value. Internal lookups lend pointers and
 * views into the graph or the value, and the projections turn these into owned traverser values
 * before returning. The graph is only read.
 */
#include "knotwarden/graph/element_accessors.hpp"

#include <algorithm>
#include <initializer_list>

#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/internal/graph_errors.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::graph {

using value::JsonPathSegment;
using value::PropertyMap;
using value::TraverserKind;
using value::TraverserValue;
using value::TraverserValueList;
using value::Value;
using value::ValueMap;

namespace {

using Segments = std::span<const JsonPathSegment>;

using internal::element_removed;

// Common form of the refusals made here: `query` is the text of the step being refused, `reason`
// the sentence that explains it.
Error query_execution(std::string query, std::string reason) {
  return error::make_error(error::TraverserError::QueryExecution{std::move(query), std::move(reason)});
}

// The computed string under which an Object holds a named field.
TraverserValue name_key(std::string_view name) { return text_into_computed_string(name); }

// The text of a computed String value, borrowed.
std::optional<std::string_view> computed_text(const TraverserValue& v) {
  // The view returned points into `v`, so it lasts no longer than the string held there.
  const Value* plain = v.computed_value();
  if (plain == nullptr) return std::nullopt;
  const value::ShortString* s = plain->as_string();
  if (s == nullptr) return std::nullopt;
  return s->view();
}

// The value of a record's field: the first equal key, when a value sits at
// its position.
const TraverserValue* record_field(const value::Record& r, std::string_view key) {
  if (r.keys == nullptr) return nullptr;
  // Keys may repeat: with keys [a, b, a], a lookup of "a" takes position 0 and the third value
  // cannot be reached by name.
  const auto it = std::find(r.keys->begin(), r.keys->end(), key);
  if (it == r.keys->end()) return nullptr;
  const auto pos = static_cast<std::size_t>(it - r.keys->begin());
  // The value list may be shorter than the key list. A key at position 2 with two values counts as
  // absent instead of reading past the end.
  return pos < r.values.size() ? &r.values[pos] : nullptr;
}

// An "id" or "label" field of a record or object: a computed string is lent;
// with `resolve`, any other value is resolved and a String answer owned.
std::optional<ElementText> field_text(const TraversalGraph& g, const TraverserValue* field,
                                      bool resolve) {
  if (field == nullptr) return std::nullopt;
  if (const auto text = computed_text(*field)) return ElementText::borrowed(*text);
  if (!resolve) return std::nullopt;
  // Resolving covers fields that are not plain strings themselves but stand for one, such as a
  // reference the graph can answer.
  auto resolved = resolve_plain_value(g, *field);
  if (!resolved.has_value()) return std::nullopt;  // the error is not this accessor's
  auto text = value_into_text(std::move(*resolved));
  if (!text.has_value()) return std::nullopt;
  // The text comes from a local value, so it has to be owned; a borrowed view would dangle once
  // this returns.
  return ElementText::owned(std::move(*text));
}

// A removed edge is an error, while an edge whose label has no text in the graph gives none.
TextResult edge_label_text(const TraversalGraph& g, value::EdgeRef r) {
  const EdgeRecord* rec = g.edge(to_element_ref(r));
  if (rec == nullptr) return fail(element_removed(ElementKind::kEdge));
  const auto label = g.edge_label_text(rec->label);
  if (!label) return std::nullopt;
  return ElementText::borrowed(*label);
}

TextResult vertex_label_text(const TraversalGraph& g, value::VertexRef r) {
  // Passes the error for a removed vertex on, and keeps "no labels" apart from it as none.
  KW_ASSIGN_OR_RETURN(const auto label, vertex_first_label(g, r));
  if (!label.has_value()) return std::nullopt;
  return ElementText::borrowed(*label);
}

}  // namespace

const Value* entry_of_map_value(const Value& container, std::string_view key) {
  // A property map is searched by the text itself. A general map has values as keys, so the text
  // is first made into a string value. Anything that is not a map has no entries and gives null.
  if (const PropertyMap* m = container.as_property_map()) return m->find(key);
  if (const ValueMap* m = container.as_map()) return m->find(value::string_value_from_text(key));
  return nullptr;
}

namespace {

// The walk of a JSON path over an owned traverser value.
Projection eval_path(TraverserValue v, Segments segs) {
  // `v` is the current position, and a round replaces it with the piece its segment selects. For
  // the path a[0] over an Object {a: Array[5]}, the first round makes `v` the array and the second
  // makes it 5. With no segments `v` comes back unchanged.
  for (const JsonPathSegment& seg : segs) {
    std::optional<TraverserValue> next;
    // A name selects from maps, records and objects; an index selects from lists and arrays. A
    // segment that does not fit the kind at hand leaves `next` empty, just as a missing key does.
    if (seg.is_name()) {
      if (const Value* plain = v.computed_value()) {
        if (plain->is_object() || plain->is_map()) {
          if (const Value* found = entry_of_map_value(*plain, seg.name())) {
            KW_ASSIGN_OR_RETURN(next, value::traverser_value_from_value_ref(*found));
          }
        }
      } else if (const value::Record* r = v.as_record()) {
        if (const TraverserValue* f = record_field(*r, seg.name())) next = *f;
      } else if (const value::TraverserValueMap* m = v.as_object()) {
        if (const TraverserValue* f = m->get(name_key(seg.name()))) next = *f;
      }
    } else {
      const value::ValueList* plain_list = v.computed_value() ? v.computed_value()->as_list() : nullptr;
      if (plain_list != nullptr) {
        // The index is resolved against the length first, and no position means no element, so the
        // subscript below stays within the list.
        if (const auto pos = value::resolve_json_path_index(seg.index(), plain_list->size())) {
          KW_ASSIGN_OR_RETURN(next, value::traverser_value_from_value_ref((*plain_list)[*pos]));
        }
      } else if (const TraverserValueList* items = v.as_array()) {
        if (const auto pos = value::resolve_json_path_index(seg.index(), items->size())) {
          // The item can be moved out because this walk owns the array and drops the rest of it at
          // the end of the round.
          next = std::move((*items)[*pos]);
        }
      }
    }
    // A path that leads nowhere ends in none, not in an error; errors come from the conversions
    // above.
    if (!next.has_value()) return std::nullopt;
    // The pieces were looked up inside `v`, so `v` may be overwritten only now that `next` holds
    // its own value.
    v = std::move(*next);
  }
  return v;
}

Projection converted_copy(const Value* v) {
  // Accepting null lets callers pass a lookup's result straight in, with "not found" coming out as
  // none.
  if (v == nullptr) return std::nullopt;
  KW_ASSIGN_OR_RETURN(TraverserValue converted, value::traverser_value_from_value_ref(*v));
  return converted;
}

// The keys or values of a plain map as traverser values; none for any other kind.
Projection column_of_plain(const Value& v, bool keys) {
  TraverserValueList out;
  // Keys of a property map are text and become computed strings without a conversion that could
  // fail; its values need the conversion and may end the whole column with an error.
  if (const PropertyMap* m = v.as_object()) {
    out.reserve(m->size());
    for (const PropertyMap::Entry& e : *m) {
      if (keys) {
        out.push_back(text_into_computed_string(e.key().view()));
      } else {
        KW_ASSIGN_OR_RETURN(TraverserValue item, value::traverser_value_from_value_ref(e.value()));
        out.push_back(std::move(item));
      }
    }
  } else if (const ValueMap* m = v.as_map()) {
    out.reserve(m->size());
    for (const ValueMap::Entry& e : *m) {
      // Keys of a general map are values of their own, so here both columns go through the
      // conversion.
      KW_ASSIGN_OR_RETURN(TraverserValue item,
                          value::traverser_value_from_value_ref(keys ? e.key() : e.value()));
      out.push_back(std::move(item));
    }
  } else {
    // A list or a scalar gives none, whereas an empty map gives an empty array.
    return std::nullopt;
  }
  return TraverserValue::array(std::move(out));
}

TraverserValue strings_array(const std::vector<value::ShortString>& names) {
  TraverserValueList out;
  out.reserve(names.size());
  for (const value::ShortString& n : names) out.push_back(text_into_computed_string(n.view()));
  return TraverserValue::array(std::move(out));
}

// Carries the three outcomes over unchanged: error, none, text. The text may be borrowed from the
// graph, so it is built into a computed value of its own before it leaves.
Projection text_projection(TextResult text) {
  if (!text.has_value()) return fail(std::move(text).error());
  if (!text->has_value()) return std::nullopt;
  return text_into_computed_string((*text)->view());
}

}  // namespace

Projection eval_json_path(TraverserValue v, Segments segments) {
  return eval_path(std::move(v), segments);
}

// ---- Ids and labels -----------------------------------------------------------

Result<std::string_view> vertex_id_text(const TraversalGraph& g, value::VertexRef r) {
  // The lookup takes slot and stamp together and gives null when the element is gone. The view
  // returned points into the record, so use it before the graph is written.
  const VertexRecord* rec = g.vertex(to_element_ref(r));
  if (rec == nullptr) return fail(element_removed(ElementKind::kVertex));
  return rec->id.view();
}

// The edge counterpart of vertex_id_text, with the same limit on how long the view may be used.
Result<std::string_view> edge_id_text(const TraversalGraph& g, value::EdgeRef r) {
  const EdgeRecord* rec = g.edge(to_element_ref(r));
  if (rec == nullptr) return fail(element_removed(ElementKind::kEdge));
  return rec->id.view();
}

Result<std::optional<std::string_view>> vertex_first_label(const TraversalGraph& g,
                                                           value::VertexRef r) {
  const VertexRecord* rec = g.vertex(to_element_ref(r));
  if (rec == nullptr) return fail(element_removed(ElementKind::kVertex));
  // Having no labels is a success with an empty answer; only a removed vertex is an error. The two
  // returns spell out the optional so that they are not mixed up.
  if (rec->labels.empty()) return std::optional<std::string_view>();
  // With labels [a, b] the answer is a: the first in stored order stands for the vertex.
  return std::optional<std::string_view>(rec->labels.front().view());
}

TextResult id_of_traverser_value(const TraversalGraph& g, const TraverserValue& v) {
  // Turns an id lookup into a lent text and passes a removed element's error through.
  auto lend = [](Result<std::string_view> id) -> TextResult {
    if (!id.has_value()) return fail(std::move(id).error());
    return ElementText::borrowed(*id);
  };
  switch (v.kind()) {
    case TraverserKind::kVertex:
      return lend(vertex_id_text(g, *v.as_vertex()));
    case TraverserKind::kEdge:
      return lend(edge_id_text(g, *v.as_edge()));
    case TraverserKind::kVertexProperty:
      // Only id()'s token stands for the id; a stored "id" is no id.
      if (!v.as_vertex_property()->is_token() || v.as_vertex_property()->key != "id") {
        return std::nullopt;
      }
      return lend(vertex_id_text(g, v.as_vertex_property()->vertex));
    case TraverserKind::kEdgeProperty:
      // The same rule as for vertex properties: a stored edge property named "id" gives none.
      if (!v.as_edge_property()->is_token() || v.as_edge_property()->key != "id") {
        return std::nullopt;
      }
      return lend(edge_id_text(g, v.as_edge_property()->edge));
    case TraverserKind::kRecord:
      // A record's "id" field may hold something other than a string and is then resolved.
      return field_text(g, record_field(*v.as_record(), "id"), /*resolve=*/true);
    case TraverserKind::kObject:
      // An object's "id" must already be a computed string; any other value gives none. The
      // "label" field of an object, in label_of_traverser_value, is resolved instead.
      return field_text(g, v.as_object()->get(name_key("id")), /*resolve=*/false);
    default:
      return std::nullopt;
  }
}

TextResult label_of_traverser_value(const TraversalGraph& g, const TraverserValue& v) {
  switch (v.kind()) {
    case TraverserKind::kVertex:
      return vertex_label_text(g, *v.as_vertex());
    case TraverserKind::kEdge:
      return edge_label_text(g, *v.as_edge());
    case TraverserKind::kVertexProperty: {
      const auto& p = *v.as_vertex_property();
      // The label of a property element is its key.
      if (!p.as_value()) return ElementText::borrowed(p.key.view());
      // From here on the property is used as a value, so only label()'s own token leads back to
      // the vertex's label.
      if (!p.is_token() || p.key != "label") return std::nullopt;
      return vertex_label_text(g, p.vertex);
    }
    case TraverserKind::kEdgeProperty: {
      const auto& p = *v.as_edge_property();
      // Unlike a vertex property, an edge property used as an element does not answer with its
      // key; without the label token it gives none.
      if (!p.is_token() || p.key != "label") return std::nullopt;
      return edge_label_text(g, p.edge);
    }
    case TraverserKind::kPathProperty:
      return ElementText::borrowed(v.as_path_property()->key.view());
    case TraverserKind::kRecord:
      return field_text(g, record_field(*v.as_record(), "label"), /*resolve=*/true);
    case TraverserKind::kObject:
      return field_text(g, v.as_object()->get(name_key("label")), /*resolve=*/true);
    default:
      return std::nullopt;
  }
}

// ---- Keys and paths -----------------------------------------------------------

const Value* element_property(const TraversalGraph& g, const TraverserValue& v) {
  // The pointer leads into the graph and must be used before the next write. A removed element
  // gives null here, not an error, and so does an absent key. Token properties are not singled
  // out, so callers that care ask token_value first.
  if (const auto* p = v.as_vertex_property()) {
    const VertexRecord* rec = g.vertex(to_element_ref(p->vertex));
    return rec != nullptr ? rec->properties.find(p->key.view()) : nullptr;
  }
  if (const auto* p = v.as_edge_property()) {
    const EdgeRecord* rec = g.edge(to_element_ref(p->edge));
    // Edge values are fetched through the graph, because a property may sit in a compact column
    // instead of the record's own map.
    return rec != nullptr ? g.edge_property_value(*rec, p->key.view()) : nullptr;
  }
  return nullptr;
}

std::optional<Value> token_value(const TraversalGraph& g, const TraverserValue& v) {
  const auto* vp = v.as_vertex_property();
  const auto* ep = v.as_edge_property();
  // Both kinds are tested together: the value has to be a vertex or edge property, and that one
  // has to be a token.
  if (!(vp != nullptr && vp->is_token()) && !(ep != nullptr && ep->is_token())) return std::nullopt;
  Result<Value> field = resolve_plain_value(g, v);
  // A token that cannot be resolved also gives none, so the callers here go on to look for a
  // stored property.
  if (!field) return std::nullopt;
  return std::move(*field);
}

Result<std::optional<Value>> get_key_of_traverser_value(const TraversalGraph& g,
                                                        const TraverserValue& v,
                                                        std::string_view key) {
  // What is found belongs to the graph or to a local view, so a plain copy is handed out and stays
  // valid after both are gone.
  auto copied = [](const Value* found) -> std::optional<Value> {
    if (found == nullptr) return std::nullopt;
    return value::clone_plain_value(*found);
  };
  // A field of a record or object may itself be a reference, so it is resolved to a plain value.
  // Unlike field_text, a failure is passed up to the caller.
  auto resolved = [&](const TraverserValue* field) -> Result<std::optional<Value>> {
    if (field == nullptr) return std::nullopt;
    KW_ASSIGN_OR_RETURN(Value out, resolve_plain_value(g, *field));
    return std::optional<Value>(std::move(out));
  };
  switch (v.kind()) {
    case TraverserKind::kComputed:
      return copied(entry_of_map_value(v.as_computed()->value, key));
    case TraverserKind::kVertex: {
      // A removed vertex reads as one without the key: the answer is none, where the id and label
      // accessors report an error.
      const VertexRecord* rec = g.vertex(to_element_ref(*v.as_vertex()));
      return copied(rec != nullptr ? rec->properties.find(key) : nullptr);
    }
    case TraverserKind::kEdge: {
      const EdgeRecord* rec = g.edge(to_element_ref(*v.as_edge()));
      if (rec == nullptr) return std::nullopt;
      // For a compact property the map entry lives inside this view, so `props` has to stay alive
      // until `copied` has made its copy.
      const EdgeProperties props = g.edge_properties(*rec);
      return copied(props->find(key));
    }
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      // `token` lives to the end of the if statement, so the entry found inside it is copied
      // before it goes.
      if (const std::optional<Value> token = token_value(g, v)) {
        return copied(entry_of_map_value(*token, key));
      }
      const Value* stored = element_property(g, v);
      return copied(stored != nullptr ? entry_of_map_value(*stored, key) : nullptr);
    }
    case TraverserKind::kRecord:
      return resolved(record_field(*v.as_record(), key));
    case TraverserKind::kObject:
      return resolved(v.as_object()->get(name_key(key)));
    default:
      return std::nullopt;
  }
}

Projection property_of_traverser_value(const TraversalGraph& g, const TraverserValue& v,
                                       Segments segs) {
  // Elements, records and objects have no position to index, so for them a path must start with a
  // name. Computed it here once, it also guards the segs.front() calls below against an empty
  // path.
  const bool leading_name = !segs.empty() && segs.front().is_name();
  switch (v.kind()) {
    case TraverserKind::kComputed:
      // A computed value is a document by itself, so the whole path is walked inside it.
      return converted_copy(value::value_at_json_path(v.as_computed()->value, segs));
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      if (const std::optional<Value> token = token_value(g, v)) {
        return converted_copy(value::value_at_json_path(*token, segs));
      }
      const Value* stored = element_property(g, v);
      return converted_copy(stored != nullptr ? value::value_at_json_path(*stored, segs) : nullptr);
    }
    case TraverserKind::kVertex:
    case TraverserKind::kEdge: {
      if (!leading_name) return std::nullopt;
      // The first segment names the property and the rest is walked inside its value: for a.b the
      // property a is found, then b is looked up in it.
      const auto from = [&](const PropertyMap& props) {
        const Value* prop = props.find(segs.front().name());
        return converted_copy(prop != nullptr ? value::value_at_json_path(*prop, segs.subspan(1)) : nullptr);
      };
      if (const auto* r = v.as_vertex()) {
        const VertexRecord* rec = g.vertex(to_element_ref(*r));
        if (rec == nullptr) return converted_copy(nullptr);
        return from(rec->properties);
      }
      const EdgeRecord* rec = g.edge(to_element_ref(*v.as_edge()));
      if (rec == nullptr) return converted_copy(nullptr);
      // A named view, because the map passed to `from` may point into it; `from` converts what it
      // finds before the view ends.
      const EdgeProperties props = g.edge_properties(*rec);
      return from(*props);
    }
    case TraverserKind::kRecord: {
      if (!leading_name) return std::nullopt;
      const TraverserValue* f = record_field(*v.as_record(), segs.front().name());
      if (f == nullptr) return std::nullopt;
      // The walk consumes its argument, so it gets a copy of the field and the record keeps its
      // own. The first segment has been used up by the lookup.
      return eval_path(*f, segs.subspan(1));
    }
    case TraverserKind::kObject: {
      if (!leading_name) return std::nullopt;
      const TraverserValue* f = v.as_object()->get(name_key(segs.front().name()));
      if (f == nullptr) return std::nullopt;
      return eval_path(*f, segs.subspan(1));
    }
    case TraverserKind::kArray: {
      // The mirror of leading_name: an array has no names, so a path that is empty or starts with
      // a name gives none.
      if (segs.empty() || !segs.front().is_index()) return std::nullopt;
      const TraverserValueList& items = *v.as_array();
      const auto pos = value::resolve_json_path_index(segs.front().index(), items.size());
      if (!pos.has_value()) return std::nullopt;
      return eval_path(items[*pos], segs.subspan(1));
    }
    default:
      return std::nullopt;
  }
}

std::string traverser_value_kind_text(const TraversalGraph& g, const TraverserValue& v) {
  // Only vertex and edge properties get past the chain below; the other branches return from
  // inside it. Key and token flag are gathered first so that one tail serves both kinds.
  std::string_view key;
  bool token = false;
  if (const auto* p = v.as_vertex_property()) {
    key = p->key.view();
    token = p->is_token();
  } else if (const auto* p = v.as_edge_property()) {
    key = p->key.view();
    token = p->is_token();
  } else if (v.kind() == TraverserKind::kComputed) {
    return value::value_type_name(v.as_computed()->value);
  } else if (v.kind() == TraverserKind::kArray || v.kind() == TraverserKind::kObject) {
    // A built list or map reads as the value it stands for ("array<int64>").
    if (Result<Value> plain = resolve_plain_value(g, v)) return value::value_type_name(*plain);
    // Reached when a part of the list or map cannot be resolved; the name of the kind is then the
    // best description left.
    return std::string(value::traverser_kind_name(v.kind()));
  } else {
    return std::string(value::traverser_kind_name(v.kind()));
  }
  // Ids and labels are text, so these tokens are described without a look at the graph.
  if (token && (key == "id" || key == "label")) return "string";
  const Value* stored = element_property(g, v);
  // A removed element and a missing key are both described as "null".
  return stored != nullptr ? value::value_type_name(*stored) : "null";
}

// ---- Tokens and texts ---------------------------------------------------------

Status check_element_token(const TraverserValue& v, std::string_view token) {
  // Set by the branches that refuse; the accepting branches return before the message at the end
  // is put together.
  std::string_view refused_kind;
  switch (v.kind()) {
    case TraverserKind::kVertex:
    case TraverserKind::kEdge:
    case TraverserKind::kRecord:
    case TraverserKind::kObject:
      return {};
    case TraverserKind::kPathProperty:
    case TraverserKind::kVertexProperty:
      // The order of the two tests matters: a path property has no vertex property to look at, so
      // the first test must settle that case before the pointer is followed.
      if (v.kind() == TraverserKind::kPathProperty || !v.as_vertex_property()->as_value()) {
        // A property element has a label, its key, but no id. T.id is therefore refused with a
        // reason of its own, and T.label passes.
        if (token == "T.id") {
          return fail(query_execution(
              "id",
              "property elements have no id in Knotwarden: a vertex property is identified by "
              "its vertex id and key"));
        }
        return {};
      }
      // What gets here is a vertex property used as a value, which follows the same rule as an
      // edge property.
      [[fallthrough]];
    case TraverserKind::kEdgeProperty: {
      const value::ShortString& key = v.as_vertex_property() ? v.as_vertex_property()->key
                                                             : v.as_edge_property()->key;
      // This flag shares its name with the parameter but ends with the case's braces; the message
      // below uses the parameter's text.
      const bool token = v.as_vertex_property() ? v.as_vertex_property()->is_token()
                                                : v.as_edge_property()->is_token();
      // The values that id() and label() produce still know their element, so a token can be read
      // from them. An ordinary property value cannot lead back and is refused.
      if (token && (key == "id" || key == "label")) return {};
      refused_kind = "property value";
      break;
    }
    default:
      refused_kind = value::traverser_kind_name(v.kind());
      break;
  }
  // For T.id on a computed value the query reads "by(T.id)", and the reason ends in the name of
  // that kind.
  std::string query = "by(";
  query += token;
  query += ")";
  std::string reason(token);
  reason += " can only be read from a vertex, an edge or a vertex property, not from a ";
  reason += refused_kind;
  return fail(query_execution(std::move(query), std::move(reason)));
}

Error not_property_or_entry_error(const TraversalGraph& g, const TraverserValue& v) {
  std::string actual;
  // A property used as a value is reported by the type of what is stored, or "null" when nothing
  // is found, since to the reader of the message it is that value. Anything else is reported by
  // its traverser kind.
  const bool property_value = (v.as_vertex_property() && v.as_vertex_property()->as_value()) ||
                              (v.as_edge_property() && v.as_edge_property()->as_value());
  if (property_value) {
    const Value* stored = element_property(g, v);
    actual = stored != nullptr ? value::value_type_name(*stored) : "null";
  } else {
    actual = value::traverser_kind_text(v);
  }
  return error::type_mismatch_error({"vertexProperty", "edgeProperty", "pathProperty", "map entry"},
                                    std::move(actual));
}

std::optional<std::string> value_into_text(Value&& v) {
  value::ShortString* s = v.as_string();
  // No conversion is attempted: a number or a list gives none instead of its printed form.
  if (s == nullptr) return std::nullopt;
  return std::string(s->view());
}

TraverserValue text_into_computed_string(std::string_view text) {
  return TraverserValue::computed(Value::string(value::ShortString(text)));
}

// ---- by() projections -----------------------------------------------------------

Projection project_by_property(const TraversalGraph& g, const TraverserValue& v,
                               std::string_view key) {
  // A missing key is none and a failed resolution an error. `found` is already a copy of its own,
  // so the conversion may consume it.
  KW_ASSIGN_OR_RETURN(std::optional<Value> found, get_key_of_traverser_value(g, v, key));
  if (!found.has_value()) return std::nullopt;
  KW_ASSIGN_OR_RETURN(TraverserValue converted, value::traverser_value_from_value(std::move(*found)));
  return converted;
}

Projection project_by_label(const TraversalGraph& g, const TraverserValue& v) {
  // The check runs first because label_of_traverser_value answers none for kinds without a label,
  // and by(T.label) on such a kind has to be an error. None after the check means the value is of
  // a fitting kind but has no label.
  KW_TRY(check_element_token(v, "T.label"));
  return text_projection(label_of_traverser_value(g, v));
}

Projection project_by_id(const TraversalGraph& g, const TraverserValue& v) {
  // As with labels, kinds that have no id are refused before the lookup, so that none is left for
  // records and objects without a usable "id" field.
  KW_TRY(check_element_token(v, "T.id"));
  return text_projection(id_of_traverser_value(g, v));
}

Projection project_by_value(const TraversalGraph& g, const TraverserValue& v) {
  // True for a property still used as an element, with key and value both readable. One already
  // turned into its value falls through to the error at the end.
  const bool element = (v.as_vertex_property() && !v.as_vertex_property()->as_value()) ||
                       (v.as_edge_property() && !v.as_edge_property()->as_value());
  if (element) {
    // The stored value as it is: compressed text stays compressed here.
    const Value* stored = element_property(g, v);
    // The property or its element is gone from the graph, which counts as nothing to project.
    if (stored == nullptr) return std::nullopt;
    return TraverserValue::computed(value::clone_value(*stored));
  }
  if (const auto* p = v.as_path_property()) return TraverserValue::computed(value::clone_value(p->value));
  // A map entry carries its value with it, so it is returned without a look at the graph.
  if (const auto* e = v.as_entry()) return e->value;
  return fail(not_property_or_entry_error(g, v));
}

Projection project_by_key(const TraversalGraph& g, const TraverserValue& v) {
  // The key is part of the traverser value, so it can be read even when the element has since been
  // removed. The graph is consulted only to word the error.
  if (const auto* p = v.as_vertex_property(); p && !p->as_value()) {
    return text_into_computed_string(p->key.view());
  }
  if (const auto* p = v.as_edge_property(); p && !p->as_value()) {
    return text_into_computed_string(p->key.view());
  }
  if (const auto* p = v.as_path_property()) return text_into_computed_string(p->key.view());
  if (const auto* e = v.as_entry()) return e->key;
  return fail(not_property_or_entry_error(g, v));
}

Projection project_by_json_path(const TraversalGraph& g, const TraverserValue& v,
                                const value::JsonPath& path) {
  return property_of_traverser_value(g, v, path.segments());
}

Projection project_by_column(const TraversalGraph& g, const TraverserValue& v, Column column) {
  const bool keys = column == Column::kKeys;
  switch (v.kind()) {
    case TraverserKind::kComputed:
      return column_of_plain(v.as_computed()->value, keys);
    case TraverserKind::kVertexProperty:
    case TraverserKind::kEdgeProperty: {
      const Value* stored = element_property(g, v);
      // Keys and values come from the stored value, so a property that is gone has neither column.
      if (stored == nullptr) return std::nullopt;
      return column_of_plain(*stored, keys);
    }
    case TraverserKind::kPathProperty:
      return column_of_plain(v.as_path_property()->value, keys);
    case TraverserKind::kPath: {
      TraverserValueList out;
      out.reserve(v.as_path()->steps.size());
      for (const value::TraverserPathStep& s : v.as_path()->steps) {
        if (keys) {
          // A step without labels adds an empty array instead of being skipped, so the keys and
          // values columns of a path have the same length and match by position.
          out.push_back(s.label ? strings_array(*s.label) : TraverserValue::array({}));
        } else {
          out.push_back(s.value);
        }
      }
      return TraverserValue::array(std::move(out));
    }
    case TraverserKind::kRecord: {
      const value::Record& r = *v.as_record();
      // An absent key list gives an empty array, not none.
      if (keys) return r.keys ? strings_array(*r.keys) : TraverserValue::array({});
      return TraverserValue::array(r.values);
    }
    case TraverserKind::kObject: {
      TraverserValueList out;
      out.reserve(v.as_object()->size());
      // The map is walked in its own order for either column, so the nth key belongs to the nth
      // value.
      for (const value::TraverserMapEntry& e : *v.as_object()) out.push_back(keys ? e.key : e.value);
      return TraverserValue::array(std::move(out));
    }
    case TraverserKind::kEntry:
      // An entry is a single pair: the key or value itself is returned, without an array around
      // it.
      return keys ? v.as_entry()->key : v.as_entry()->value;
    default:
      return std::nullopt;
  }
}

Error vertex_labels_projection_error(std::span<const value::ShortString> labels) {
  std::vector<std::string_view> texts;
  texts.reserve(std::min<std::size_t>(labels.size(), value::kScriptCollectionItems));
  // At most kScriptCollectionItems labels are gathered, so a long list does not make a long
  // message. The full count is still passed to the renderer below, which could not tell from
  // `texts` that some were left out.
  for (const value::ShortString& l : labels.first(std::min<std::size_t>(labels.size(), value::kScriptCollectionItems))) {
    texts.push_back(l.view());
  }
  return query_execution("by([" + value::render_str_list(texts, labels.size()) + "])",
                         "a vertex-label list is not a projection");
}

}  // namespace knotwarden::graph
