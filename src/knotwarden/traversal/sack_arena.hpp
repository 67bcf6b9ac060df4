// SackArena: the run's store of sack values, addressed by SackRef. Equal
// values are stored once (storing an equal value again answers the existing
// reference), so traversers whose sacks hold equal values share a reference
// and can merge. A reference at or beyond the end, kNoSack included, reads as
// null.
//
// Owned by the run's TraversalContext; one thread.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "knotwarden/error/result.hpp"
#include "knotwarden/traversal/traverser.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal {

class SackArena {
 public:
  // kNoSack itself is never a valid reference.
  static constexpr std::uint32_t kDefaultCapacity = 0xFFFFFFFEu;

  explicit SackArena(std::uint32_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The stored value, or null past the end.
  const value::Value& get(SackRef ref) const;
  // Stores a value (or finds an equal one); SackArenaExhausted when full.
  Result<SackRef> physical_value_of(value::Value v);

  std::size_t size() const { return values_.size(); }
  std::uint32_t capacity() const { return capacity_; }

 private:
  std::uint32_t capacity_;
  std::vector<value::Value> values_;
  std::unordered_multimap<std::uint64_t, SackRef> by_hash_;
};

}  // namespace knotwarden::traversal
