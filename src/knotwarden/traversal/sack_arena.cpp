#include "knotwarden/traversal/sack_arena.hpp"

#include <optional>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/value_hash.hpp"

namespace knotwarden::traversal {

const value::Value& SackArena::get(SackRef ref) const {
  static const value::Value kNull;
  return ref < values_.size() ? values_[ref] : kNull;
}

// Only scalars are shared, and only with the same scalar (value_hash.hpp's
// ScalarKey): a shared entry is read back for every sack that found it, so
// -0.0 must not find 0.0, nor {b, a} find {a, b}. Lists, objects and maps
// are stored anew. The index holds the scalar-key hash; candidates are
// confirmed against the stored value's own key.
Result<SackRef> SackArena::physical_value_of(value::Value v) {
  // A record in a sack would outlive the element it describes.
  if (v.kind() == value::ValueKind::Vertex || v.kind() == value::ValueKind::Edge) {
    return fail(error::type_mismatch_error(
        {"scalar, array or object"}, v.kind() == value::ValueKind::Vertex ? "vertex" : "edge"));
  }
  const std::optional<value::ScalarKey> key = value::scalar_key_of(v);
  const std::uint64_t h = key ? value::hash_scalar_key(*key) : 0;
  if (key) {
    const auto [lo, hi] = by_hash_.equal_range(h);
    for (auto it = lo; it != hi; ++it) {
      if (value::scalar_key_of(values_[it->second]) == key) return it->second;
    }
  }
  if (values_.size() >= capacity_) {
    return fail(error::make_error(error::TraverserError::SackArenaExhausted{capacity_}));
  }
  const auto ref = static_cast<SackRef>(values_.size());
  values_.push_back(std::move(v));
  if (key) by_hash_.emplace(h, ref);
  return ref;
}

}  // namespace knotwarden::traversal
