// GroupKey: the identity of a traverser value for set operations, grouping
// and deduplication. References stand for themselves, so grouping vertices
// never reads the graph; values compare under value_eq. Steps build keys
// from traverser values; List keys combine several parts.
//
// Sits in the value area beside TraverserValue (whose references it uses).
// The variant order is the tag that the hash writes: never reorder it.
//
// Plain owned data; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "knotwarden/base/fnv1a.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

class GroupKey;

struct VertexPropertyKey {
  VertexRef vertex;
  ShortString key;
};

struct KeyedValue {
  ShortString key;
  Value value;
};

class GroupKey {
 public:
  enum class Tag : std::uint8_t {
    kVertex = 0,
    kEdge = 1,
    kValue = 2,
    kVertexProperty = 3,
    kKeyedValue = 4,
    kList = 5,
  };
  using Repr = std::variant<VertexRef, EdgeRef, Value, VertexPropertyKey, KeyedValue,
                            std::vector<GroupKey>>;

  static GroupKey vertex(VertexRef v) { return GroupKey(std::in_place_index<0>, v); }
  static GroupKey edge(EdgeRef e) { return GroupKey(std::in_place_index<1>, e); }
  static GroupKey value(Value v) { return GroupKey(std::in_place_index<2>, std::move(v)); }
  static GroupKey vertex_property(VertexRef v, ShortString key) {
    return GroupKey(std::in_place_index<3>, VertexPropertyKey{v, std::move(key)});
  }
  static GroupKey keyed_value(ShortString key, Value v) {
    return GroupKey(std::in_place_index<4>, KeyedValue{std::move(key), std::move(v)});
  }
  static GroupKey list(std::vector<GroupKey> parts) {
    return GroupKey(std::in_place_index<5>, std::move(parts));
  }

  Tag tag() const noexcept { return static_cast<Tag>(repr_.index()); }
  const Repr& repr() const noexcept { return repr_; }

  const VertexRef* as_vertex() const noexcept { return std::get_if<0>(&repr_); }
  const EdgeRef* as_edge() const noexcept { return std::get_if<1>(&repr_); }
  const Value* as_value() const noexcept { return std::get_if<2>(&repr_); }
  const VertexPropertyKey* as_vertex_property() const noexcept { return std::get_if<3>(&repr_); }
  const KeyedValue* as_keyed_value() const noexcept { return std::get_if<4>(&repr_); }
  const std::vector<GroupKey>* as_list() const noexcept { return std::get_if<5>(&repr_); }

  // Same variant and equal fields: references field by field, keys byte by
  // byte, values under value_eq, lists element by element.
  friend bool operator==(const GroupKey& a, const GroupKey& b) noexcept;

 private:
  template <std::size_t I, typename... A>
  explicit GroupKey(std::in_place_index_t<I> tag, A&&... a) : repr_(tag, std::forward<A>(a)...) {}

  Repr repr_;
};

// Writes the key into the state, its tag first.
void hash_group_key(const GroupKey& k, base::Fnv1a& h) noexcept;
std::uint64_t group_key_hash(const GroupKey& k) noexcept;

// For hashed containers of group keys.
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const noexcept { return group_key_hash(k); }
};

}  // namespace knotwarden::value
