/*
 * Builds the keys that dedup() compares and resolves traverser values to plain ones.
 * distinct_key_of() picks a factory by the kind of the traverser value; the factory fills the
 * fields that kind uses and ends with seal(), which stores the hash. Equality and seal() switch
 * over the same kinds and read the same fields, so a change to one has to be matched in the other.
 */
#include "knotwarden/traversal/distinct_key.hpp"

#include <utility>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_hash.hpp"

namespace knotwarden::traversal {

// `kind` has to be kVertex or kEdge: seal() and operator== read slot and stamp alone for those
// two, while another kind would be keyed by fields left unset here.
DistinctKey DistinctKey::element(Kind kind, std::uint32_t slot, std::uint32_t stamp) {
  DistinctKey k;
  k.kind_ = kind;
  k.slot_ = slot;
  k.stamp_ = stamp;
  k.seal();
  return k;
}

DistinctKey DistinctKey::plain(value::Value v) {
  DistinctKey k;
  k.kind_ = Kind::kValue;
  k.value_ = std::move(v);
  k.seal();
  return k;
}

DistinctKey DistinctKey::vertex_property(value::VertexRef v, value::ShortString key) {
  DistinctKey k;
  k.kind_ = Kind::kVertexProperty;
  k.slot_ = v.slot;
  k.stamp_ = v.stamp;
  k.key_ = std::move(key);
  k.seal();
  return k;
}

DistinctKey DistinctKey::keyed_value(value::ShortString key, value::Value v) {
  DistinctKey k;
  k.kind_ = Kind::kKeyedValue;
  k.key_ = std::move(key);
  k.value_ = std::move(v);
  k.seal();
  return k;
}

DistinctKey DistinctKey::list(std::vector<DistinctKey> items) {
  DistinctKey k;
  k.kind_ = Kind::kList;
  k.items_ = std::move(items);
  k.seal();
  return k;
}

void DistinctKey::seal() {
  base::Fnv1a h;
  h.u8(static_cast<std::uint8_t>(kind_));
  switch (kind_) {
    case Kind::kVertex:
    case Kind::kEdge:
      h.u32(slot_);
      h.u32(stamp_);
      break;
    case Kind::kValue:
      value::hash_value(value_, h);
      break;
    case Kind::kVertexProperty:
      h.u32(slot_);
      h.u32(stamp_);
      h.str(key_.view());
      break;
    case Kind::kKeyedValue:
      h.str(key_.view());
      value::hash_value(value_, h);
      break;
    case Kind::kList:
      h.u64(items_.size());
      // Items are sealed already, so their stored hashes stand in for their content. The order
      // counts: the lists (a, b) and (b, a) are different keys.
      for (const DistinctKey& i : items_) h.u64(i.hash_);
      break;
  }
  hash_ = h.finish();
}

bool DistinctKey::operator==(const DistinctKey& o) const {
  // The stored hashes rule out most unequal keys cheaply. Equal hashes prove nothing, so the
  // content is still compared below.
  if (kind_ != o.kind_ || hash_ != o.hash_) return false;
  switch (kind_) {
    case Kind::kVertex:
    case Kind::kEdge:
      return slot_ == o.slot_ && stamp_ == o.stamp_;
    case Kind::kValue:
      return value::value_eq(value_, o.value_);
    case Kind::kVertexProperty:
      return slot_ == o.slot_ && stamp_ == o.stamp_ && key_.view() == o.key_.view();
    case Kind::kKeyedValue:
      return key_.view() == o.key_.view() && value::value_eq(value_, o.value_);
    case Kind::kList:
      return items_ == o.items_;
  }
  return false;
}

Result<DistinctKey> distinct_key_of(const graph::TraversalGraph& g, const value::TraverserValue& v) {
  using value::TraverserKind;
  switch (v.kind()) {
    case TraverserKind::kVertex:
      return DistinctKey::element(DistinctKey::Kind::kVertex, v.as_vertex()->slot,
                                  v.as_vertex()->stamp);
    case TraverserKind::kEdge:
      return DistinctKey::element(DistinctKey::Kind::kEdge, v.as_edge()->slot, v.as_edge()->stamp);
    case TraverserKind::kVertexProperty: {
      const value::VertexPropertyValue& p = *v.as_vertex_property();
      // A stored property is keyed by its owner, so the same key and value on two vertices gives
      // two keys. One read as a value leaves the switch and is resolved below.
      if (!p.as_value()) return DistinctKey::vertex_property(p.vertex, p.key);
      break;
    }
    case TraverserKind::kEdgeProperty: {
      const value::EdgePropertyValue& p = *v.as_edge_property();
      if (p.as_value()) break;
      KW_ASSIGN_OR_RETURN(value::Value plain, resolve_traverser_value(g, v));
      // The owning edge is not part of the key: a stored property "w" with value 5 on two
      // different edges gives equal keys.
      return DistinctKey::keyed_value(p.key, std::move(plain));
    }
    case TraverserKind::kPathProperty: {
      const value::PathPropertyValue& p = *v.as_path_property();
      return DistinctKey::keyed_value(p.key, value::clone_value(p.value));
    }
    case TraverserKind::kComputed:
      return DistinctKey::plain(value::clone_value(v.as_computed()->value));
    default:
      break;
  }
  KW_ASSIGN_OR_RETURN(value::Value plain, resolve_traverser_value(g, v));
  return DistinctKey::plain(std::move(plain));
}

Result<value::Value> resolve_traverser_value(const graph::TraversalGraph& g,
                                             const value::TraverserValue& v) {
  // A computed value carries its content, so it is cloned without touching the graph, and `v`
  // keeps its own.
  if (const value::ComputedValue* c = v.as_computed()) return value::clone_value(c->value);
  return graph::resolve_plain_value(g, v);
}

}  // namespace knotwarden::traversal
