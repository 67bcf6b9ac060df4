/*
 * Turns a traverser value into a plain value by its kind: resolve_plain_value sends leaves
 * straight to resolve_leaf and composites to a Resolver, which recurses into their parts and falls
 * back to resolve_leaf for what it does not handle itself. Both paths end in the record and
 * property functions, which look the element up, fail when it is gone and copy what they find. A
 * Graph value goes through resolve_graph_value, which settles the lock before list_vertex_values
 * builds the export. One ResolutionCheck travels the whole way, nested graphs included, and a
 * failed count or lookup returns at once through all levels.
 */
#include "knotwarden/graph/value_resolution.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/internal/graph_errors.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::graph {

using value::PropertyMap;
using value::TraverserKind;
using value::TraverserValue;
using value::Value;
using value::ValueList;
using value::ValueMap;

namespace {

using internal::element_removed;

Value id_value(const ShortString& id) { return Value::string(id); }

// An Object while every key is a string; from the first other key on, a Map
// that takes over the entries so far in their order, made with room for
// all `n` (a map of a million numbers grown by doubling would copy its
// entries some twenty times).
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t n) : props_(n), n_(n) {}

  void add(Value key, Value value) {
    if (!map_.has_value()) {
      // The pointer refers into `key`, so the string is moved out of it, and `key` must not be
      // used again on this branch.
      if (ShortString* s = key.as_string()) {
        props_.insert(std::move(*s), std::move(value));
        return;
      }
      // The second operand covers an `n` that was too small: the entries so far plus the one being
      // added. With n = 5 and two string keys stored, max(5, 3) makes room for 5; with n = 0 it
      // would be 3.
      map_.emplace(std::max(n_, props_.size() + 1));
      for (PropertyMap::Entry& e : props_) map_->insert(Value::string(e.key()), std::move(e.value()));
      // The entries have been moved from, so the old map is dropped. From here on map_ alone holds
      // the content.
      props_ = PropertyMap();
    }
    map_->insert(std::move(key), std::move(value));
  }

  // Consumes the builder, hence the && qualifier. With no entries added, map_ was never made and
  // the result is an empty Object, not a Map.
  Value finish() && {
    if (map_.has_value()) return value::collect_map_entries(std::move(*map_));
    return Value::object(std::move(props_));
  }

 private:
  PropertyMap props_;
  std::size_t n_;
  // Doubles as the state: once it holds a value, later string keys go into it too, which keeps all
  // entries in one order.
  std::optional<ValueMap> map_;
};

}  // namespace

Result<Value> vertex_record_value(const TraversalGraph& g, value::VertexRef r) {
  const VertexRecord* rec = g.vertex(to_element_ref(r));
  if (rec == nullptr) return fail(element_removed(ElementKind::kVertex));
  // Two more than the stored properties, for "label" and "id".
  PropertyMap m(rec->properties.size() + 2);
  for (const PropertyMap::Entry& e : rec->properties) {
    m.insert(e.key(), value::clone_plain_value(e.value()));
  }
  // A stored property named "label" gives way to the first label, but survives on a vertex without
  // labels. This is the opposite of "id" below, where the stored one wins.
  if (!rec->labels.empty()) m.insert("label", Value::string(rec->labels.front()));
  // A stored property "id" keeps its own value.
  if (!m.contains("id")) m.insert("id", id_value(rec->id));
  return Value::vertex(std::move(m));
}

Result<Value> edge_record_value(const TraversalGraph& g, value::EdgeRef r) {
  const ElementRef ref = to_element_ref(r);
  const EdgeRecord* rec = g.edge(ref);
  if (rec == nullptr) return fail(element_removed(ElementKind::kEdge));
  const EdgeProperties props = g.edge_properties(*rec);
  PropertyMap m(props->size() + 4);
  for (const PropertyMap::Entry& e : *props) {
    m.insert(e.key(), value::clone_plain_value(e.value()));
  }
  m.insert("id", id_value(rec->id));
  // The endpoints are looked up for their ids, so an edge whose source or target is gone fails as
  // a whole, with an error that names a vertex rather than the edge.
  const VertexRecord* source = g.vertex(g.edge_source(ref));
  if (source == nullptr) return fail(element_removed(ElementKind::kVertex));
  const VertexRecord* target = g.vertex(g.edge_target(ref));
  if (target == nullptr) return fail(element_removed(ElementKind::kVertex));
  m.insert("_from", id_value(source->id));
  m.insert("_to", id_value(target->id));
  const auto label = g.edge_label_text(rec->label);
  // Inserted even without a label, so a stored "label" property becomes null here, whereas a
  // vertex record would keep it.
  m.insert("label", label ? Value::string(ShortString(*label)) : Value());
  return Value::edge(std::move(m));
}

Result<Value> vertex_property_value(const TraversalGraph& g, std::string_view key,
                                    value::VertexRef r, value::PropertyRefForm form) {
  const VertexRecord* rec = g.vertex(to_element_ref(r));
  if (rec == nullptr) return fail(element_removed(ElementKind::kVertex));
  const bool token = form == value::PropertyRefForm::kToken;
  // For a vertex labelled A and B, "labels" gives [A, B] and "label" gives A. Without labels the
  // first is an empty list and the second null.
  if (token && key == "labels") {
    ValueList labels;
    labels.reserve(rec->labels.size());
    for (const ShortString& l : rec->labels) labels.push_back(Value::string(l));
    return Value::list(std::move(labels));
  }
  if (token && key == "label") {
    return rec->labels.empty() ? Value() : Value::string(rec->labels.front());
  }
  if (token && key == "id") return id_value(rec->id);
  // A missing property is null and not an error; only a missing vertex fails.
  const Value* stored = rec->properties.find(key);
  return stored != nullptr ? value::clone_plain_value(*stored) : Value();
}

Result<Value> edge_property_value(const TraversalGraph& g, std::string_view key, value::EdgeRef r,
                                  value::PropertyRefForm form) {
  const EdgeRecord* rec = g.edge(to_element_ref(r));
  if (rec == nullptr) return fail(element_removed(ElementKind::kEdge));
  const bool token = form == value::PropertyRefForm::kToken;
  const auto label = g.edge_label_text(rec->label);
  if (token && key == "labels") {
    // An edge has at most one label, so this list holds one item or none.
    ValueList labels;
    if (label) labels.push_back(Value::string(ShortString(*label)));
    return Value::list(std::move(labels));
  }
  if (token && key == "label") return label ? Value::string(ShortString(*label)) : Value();
  if (token && key == "id") return id_value(rec->id);
  // Fetched after the token cases have returned, since those need nothing from the stored
  // properties.
  const EdgeProperties props = g.edge_properties(*rec);
  const Value* stored = props->find(key);
  return stored != nullptr ? value::clone_plain_value(*stored) : Value();
}

namespace {

// A value that holds no other: resolved alike at the top and inside a
// composite (where the Resolver answers for vertices and edges itself).
Result<Value> resolve_leaf(const TraversalGraph& g, const TraverserValue& v, ResolutionCheck* check) {
  switch (v.kind()) {
    case TraverserKind::kComputed:
      return value::clone_plain_value(v.as_computed()->value);
    case TraverserKind::kVertexProperty: {
      const auto& p = *v.as_vertex_property();
      return vertex_property_value(g, p.key.view(), p.vertex, p.form);
    }
    case TraverserKind::kVertex:
      return vertex_record_value(g, *v.as_vertex());
    case TraverserKind::kEdge:
      return edge_record_value(g, *v.as_edge());
    case TraverserKind::kEdgeProperty: {
      const auto& p = *v.as_edge_property();
      return edge_property_value(g, p.key.view(), p.edge, p.form);
    }
    case TraverserKind::kPathProperty:
      return value::clone_plain_value(v.as_path_property()->value);
    case TraverserKind::kSchema:
      return v.as_schema()->document();
    case TraverserKind::kGraph: {
      const value::SharedGraphHandle& handle = *v.as_graph();
      if (handle == nullptr) return Value();
      // The check is passed on, so the elements of a graph nested in an answer count towards the
      // same total as the answer's other parts.
      return resolve_graph_value(*handle, check);
    }
    // Composite kinds would land here too and silently become null, so they have to be kept away
    // by is_composite or by the Resolver's own cases.
    default:
      return Value();
  }
}

// Must name the same kinds as the composite cases of Resolver::resolve. A kind handled there but
// left out here would resolve inside another composite, yet come out as null at the top.
bool is_composite(TraverserKind kind) {
  switch (kind) {
    case TraverserKind::kPath:
    case TraverserKind::kRecord:
    case TraverserKind::kObject:
    case TraverserKind::kEntry:
    case TraverserKind::kArray:
      return true;
    default:
      return false;
  }
}

// Resolves one composite value. An element met again within it (the
// vertices of paths that cross, the keys of a group by path, a list of the
// same few vertices) is copied from the record made for it the second time
// it was met rather than read from the graph and built once more: a group
// of 14,000 paths over six vertices made 140,000 records of six elements.
// Remembers a few elements by slot, so that a value of distinct elements
// pays one comparison each and holds nothing.
class Resolver {
 public:
  Resolver(const TraversalGraph& g, ResolutionCheck* check) : g_(g), check_(check) {}
  Result<Value> resolve(const TraverserValue& v);

 private:
  template <typename Ref>
  struct Recent {
    Ref ref;
    // Tells an unused entry from one whose default reference happens to equal a real one.
    bool met = false;
    std::optional<Value> record;
  };
  // Elements share an entry when their slots agree modulo 16: slots 3 and 19 both use entry 3 and
  // push each other out.
  static constexpr std::size_t kRecent = 16;

  Result<Value> vertex(value::VertexRef r) { return element(vertices_, r, vertex_record_value); }
  Result<Value> edge(value::EdgeRef r) { return element(edges_, r, edge_record_value); }

  template <typename Ref, typename Make>
  Result<Value> element(std::array<Recent<Ref>, kRecent>& recent, Ref r, Make make) {
    // Say slot 3 is met three times: the first visit notes the reference and builds a record it
    // does not keep, the second builds another and keeps a copy, the third copies that. If slot 19
    // comes between, slot 3 starts over.
    Recent<Ref>& at = recent[r.slot % kRecent];
    if (at.met && at.ref == r) {
      if (at.record) return *at.record;
      // A failure returns before the record is set, so only successful records are ever reused.
      KW_ASSIGN_OR_RETURN(Value made, make(g_, r));
      at.record = made;
      return made;
    }
    // Replaces the whole entry, so the record of the element that was here before cannot be handed
    // out for the new one.
    at = Recent<Ref>{r, true, std::nullopt};
    return make(g_, r);
  }

  // Kept records stay true to the graph because a Resolver lives for a single resolve_plain_value
  // call, within the access the caller holds.
  const TraversalGraph& g_;
  ResolutionCheck* check_;
  std::array<Recent<value::VertexRef>, kRecent> vertices_;
  std::array<Recent<value::EdgeRef>, kRecent> edges_;
};

// Recurses on the same Resolver, so nested parts share the remembered elements, and the depth of
// the calls follows the nesting of the value.
Result<Value> Resolver::resolve(const TraverserValue& v) {
  switch (v.kind()) {
    case TraverserKind::kVertex:
      return vertex(*v.as_vertex());
    case TraverserKind::kEdge:
      return edge(*v.as_edge());
    case TraverserKind::kPath: {
      const auto& steps = v.as_path()->steps;
      ValueList out;
      out.reserve(steps.size());
      // Each composite counts its own parts, and a nested one is also a part of its parent: a path
      // of 3 lists with 10 items each counts 3 + 30 = 33.
      CountedParts parts(check_);
      for (const value::TraverserPathStep& s : steps) {
        // Counted before the part is resolved, so a failed check stops the work ahead of it.
        KW_TRY(parts.one());
        KW_ASSIGN_OR_RETURN(Value resolved, resolve(s.value));
        out.push_back(std::move(resolved));
      }
      // Hands over the remainder that filled no block. Of 2500 steps, two blocks of 1024 went out
      // in the loop and 452 go here; without this, short values would never be counted.
      KW_TRY(parts.flush());
      return Value::list(std::move(out));
    }
    case TraverserKind::kRecord: {
      const value::Record& r = *v.as_record();
      const std::size_t keys = r.keys ? r.keys->size() : 0;
      // Pairs keys and values up to the shorter side: 3 keys with 2 values give two entries. A
      // record without keys gives an empty object.
      const std::size_t n = std::min(keys, r.values.size());
      PropertyMap m(keys);
      CountedParts parts(check_);
      for (std::size_t i = 0; i < n; ++i) {
        KW_TRY(parts.one());
        KW_ASSIGN_OR_RETURN(Value resolved, resolve(r.values[i]));
        m.insert((*r.keys)[i], std::move(resolved));
      }
      KW_TRY(parts.flush());
      return Value::object(std::move(m));
    }
    case TraverserKind::kObject: {
      const value::TraverserValueMap& m = *v.as_object();
      ObjectBuilder out(m.size());
      CountedParts parts(check_);
      for (const value::TraverserMapEntry& e : m) {
        // Two parts for each entry, one for the key and one for the value.
        KW_TRY(parts.one());
        KW_TRY(parts.one());
        KW_ASSIGN_OR_RETURN(Value key, resolve(e.key));
        KW_ASSIGN_OR_RETURN(Value val, resolve(e.value));
        out.add(std::move(key), std::move(val));
      }
      KW_TRY(parts.flush());
      return std::move(out).finish();
    }
    case TraverserKind::kEntry: {
      // With no loop there is no CountedParts to absorb a null check, so it is tested here.
      if (check_ != nullptr) KW_TRY(check_->count_values(2));
      KW_ASSIGN_OR_RETURN(Value key, resolve(v.as_entry()->key));
      KW_ASSIGN_OR_RETURN(Value val, resolve(v.as_entry()->value));
      // The entry goes through a ValueMap whatever its key is, while an Object with string keys
      // alone never builds one.
      ValueMap m(1);
      m.insert(std::move(key), std::move(val));
      return value::collect_map_entries(std::move(m));
    }
    case TraverserKind::kArray: {
      const value::TraverserValueList& items = *v.as_array();
      ValueList out;
      out.reserve(items.size());
      CountedParts parts(check_);
      for (const TraverserValue& item : items) {
        KW_TRY(parts.one());
        KW_ASSIGN_OR_RETURN(Value resolved, resolve(item));
        out.push_back(std::move(resolved));
      }
      KW_TRY(parts.flush());
      return Value::list(std::move(out));
    }
    default:
      return resolve_leaf(g_, v, check_);
  }
}

}  // namespace

Result<Value> resolve_plain_value(const TraversalGraph& g, const TraverserValue& v, ResolutionCheck* check) {
  // A leaf at the top skips the Resolver, and with it the setting up of two tables of 16 entries
  // that could never be hit.
  return is_composite(v.kind()) ? Resolver(g, check).resolve(v) : resolve_leaf(g, v, check);
}

Result<Value> list_vertex_values(const TraversalGraph& g, std::optional<std::uint64_t> limit,
                                 ResolutionCheck* check) {
  // The limit holds for each list on its own: with 30 vertices, 4 edges and a limit of 10, the
  // result has 10 and 4. A limit of 0 gives two empty lists.
  const std::uint64_t max = limit.value_or(UINT64_MAX);
  ValueList vertices;
  ValueList edges;
  // One counter runs through both loops, so a single flush after the second is enough.
  CountedParts parts(check);
  for (const ElementRef v : g.vertices()) {
    if (vertices.size() >= max) break;
    KW_TRY(parts.one());
    KW_ASSIGN_OR_RETURN(Value rec, vertex_record_value(g, value::VertexRef{v.slot, v.stamp}));
    vertices.push_back(std::move(rec));
  }
  for (const ElementRef e : g.edges()) {
    if (edges.size() >= max) break;
    KW_TRY(parts.one());
    // One edge that cannot be resolved fails the whole export; no partial lists are returned.
    KW_ASSIGN_OR_RETURN(Value rec, edge_record_value(g, value::EdgeRef{e.slot, e.stamp}));
    edges.push_back(std::move(rec));
  }
  KW_TRY(parts.flush());
  PropertyMap out(2);
  out.insert("vertices", Value::list(std::move(vertices)));
  out.insert("edges", Value::list(std::move(edges)));
  return Value::object(std::move(out));
}

// When this thread already holds a guard of the graph (a value resolved
// under its own write), the graph is read through that guard: locking again
// would wait for ourselves.
Result<Value> resolve_graph_value(const SharedGraph& g, ResolutionCheck* check) {
  // Has to be asked before g.read() below.
  if (const TraversalGraph* held = graph_held_by_this_thread(g)) {
    return list_vertex_values(*held, std::nullopt, check);
  }
  // Held until the lists are complete. The records are detached copies, so the result may outlive
  // the guard.
  const ReadGuard guard = g.read();
  return list_vertex_values(guard.graph(), std::nullopt, check);
}

}  // namespace knotwarden::graph
