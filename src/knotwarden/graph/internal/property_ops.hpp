// Property-map helpers of undo and change capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::internal {

// Puts one key of an insertion-ordered map back as it was before a write:
// the key is removed (closing the gap) and, with a before value, inserted
// again at `position` (at the end when beyond the map).
inline void restore_property(value::PropertyMap& map, std::string_view key,
                             std::uint64_t position, std::optional<value::Value> before) {
  const auto at = map.index_of(key);
  if (before && at && *at == position) {
    // The common case of undoing an overwrite: the key never moved.
    map.entry_at(*at).value() = std::move(*before);
    return;
  }
  if (at) map.erase(key);
  if (!before) return;
  if (position >= map.size()) {
    map.insert(value::ShortString(key), std::move(*before));
    return;
  }
  value::PropertyMap rebuilt(map.size() + 1);
  std::size_t i = 0;
  for (auto& e : map) {
    if (i == position) rebuilt.insert(value::ShortString(key), std::move(*before));
    rebuilt.insert(e.key(), std::move(e.value()));
    ++i;
  }
  map = std::move(rebuilt);
}

}  // namespace knotwarden::graph::internal
