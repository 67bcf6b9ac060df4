#include "knotwarden/traversal/sack_arena.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/value_compare.hpp"
#include "knotwarden/value/value_hash.hpp"

namespace knotwarden::traversal {

const value::Value& SackArena::get(SackRef ref) const {
  static const value::Value kNull;
  return ref < values_.size() ? values_[ref] : kNull;
}

Result<SackRef> SackArena::physical_value_of(value::Value v) {
  const std::uint64_t h = value::value_hash(v);
  const auto [lo, hi] = by_hash_.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    if (value::value_eq(values_[it->second], v)) return it->second;
  }
  if (values_.size() >= capacity_) {
    return fail(error::make_error(error::TraverserError::SackArenaExhausted{capacity_}));
  }
  const auto ref = static_cast<SackRef>(values_.size());
  values_.push_back(std::move(v));
  by_hash_.emplace(h, ref);
  return ref;
}

}  // namespace knotwarden::traversal
