// DistinctKey: the form in which dedup() (global and Scope.local) compares
// traverser values. Elements compare by identity (slot and stamp), a stored
// vertex property by its vertex and key, an edge or path property by its key
// and value, everything else by its plain value under value_eq (1 and 1.0
// differ, NaN equals NaN, maps ignore entry order); a labelled dedup keys by
// the list of its labels' keys. Keys of different kinds never compare equal.
//
// Plain value types; hashing is FNV-1a over the kind and the content,
// consistent with the equality.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/traverser_value.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::graph {
class TraversalGraph;
}  // namespace knotwarden::graph

namespace knotwarden::traversal {

class DistinctKey {
 public:
  // Declaration order is the key's tag.
  enum class Kind : std::uint8_t {
    kVertex,
    kEdge,
    kValue,
    kVertexProperty,
    kKeyedValue,
    kList,
  };

  static DistinctKey element(Kind kind, std::uint32_t slot, std::uint32_t stamp);
  static DistinctKey plain(value::Value v);
  static DistinctKey vertex_property(value::VertexRef v, value::ShortString key);
  static DistinctKey keyed_value(value::ShortString key, value::Value v);
  static DistinctKey list(std::vector<DistinctKey> items);

  Kind kind() const { return kind_; }
  std::uint64_t hash() const { return hash_; }
  bool operator==(const DistinctKey& other) const;

 private:
  DistinctKey() = default;
  void seal();

  Kind kind_ = Kind::kValue;
  std::uint32_t slot_ = 0;
  std::uint32_t stamp_ = 0;
  value::ShortString key_;
  value::Value value_;
  std::vector<DistinctKey> items_;
  std::uint64_t hash_ = 0;
};

struct DistinctKeyHash {
  std::size_t operator()(const DistinctKey& k) const { return static_cast<std::size_t>(k.hash()); }
};

// The seen-set of one dedup step.
class DistinctKeySet {
 public:
  // True when the key was not there before (and is now).
  bool insert(DistinctKey key) { return set_.insert(std::move(key)).second; }
  std::size_t size() const { return set_.size(); }
  void reserve(std::size_t n) { set_.reserve(n); }

 private:
  std::unordered_set<DistinctKey, DistinctKeyHash> set_;
};

// The key of a traverser value: elements by reference, stored properties by
// owner and key (edge and path properties by key and value), any other value
// (a property read as a value included) resolved to its plain value against
// `g` (the run's graph, run_graph); a resolution failure is the error.
Result<DistinctKey> distinct_key_of(const graph::TraversalGraph& g, const value::TraverserValue& v);

// A traverser value as a plain value: a computed value is copied, anything
// else resolved against `g` (the run's graph, run_graph).
Result<value::Value> resolve_traverser_value(const graph::TraversalGraph& g,
                                             const value::TraverserValue& v);

}  // namespace knotwarden::traversal
