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
  if (before) map.insert_at(position, value::ShortString(key), std::move(*before));
}

}  // namespace knotwarden::graph::internal
