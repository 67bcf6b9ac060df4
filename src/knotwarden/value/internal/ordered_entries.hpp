// Storage mechanics shared by the two insertion-ordered maps: a vector of
// entries (each carrying its key hash) plus the HashIndex over their
// positions. The maps differ only in their keys; how room is made and the index
// rebuilt must stay identical, because memory accounting counts both
// capacities. Included only by the maps' own .cpp files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "knotwarden/value/internal/hash_index.hpp"

namespace knotwarden::value::internal {

template <typename Entry>
void rebuild_entry_index(const std::vector<Entry>& entries, HashIndex& index) {
  index.reset(index.capacity());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    index.insert(entries[i].hash(), static_cast<std::uint32_t>(i));
  }
}

// Room for n entries in both the entry storage and the index.
template <typename Entry>
void init_entries(std::size_t n, std::vector<Entry>& entries, HashIndex& index) {
  if (n == 0) return;
  index.reset(n);
  entries.reserve(n);
}

// A copy keeps the source's capacities.
template <typename Entry>
void copy_entries(const std::vector<Entry>& from_entries, const HashIndex& from_index,
                  std::vector<Entry>& entries, HashIndex& index) {
  entries.reserve(std::max(from_index.capacity(), from_entries.size()));
  entries = from_entries;
  index.copy_from(from_index);
}

template <typename Entry>
void reserve_entries(std::size_t additional, std::vector<Entry>& entries, HashIndex& index) {
  const std::size_t want = entries.size() + additional;
  if (want > index.capacity()) {
    index.reset(want);
    rebuild_entry_index(entries, index);
  }
  if (want > entries.capacity()) entries.reserve(std::max(want, index.capacity()));
}

template <typename Entry>
void grow_entries_for_one(std::vector<Entry>& entries, HashIndex& index) {
  const std::size_t n = entries.size();
  if (n >= index.capacity()) {
    index.reset(std::max(n + 1, index.capacity() + 1));
    rebuild_entry_index(entries, index);
  }
  if (n == entries.capacity()) entries.reserve(std::max(index.capacity(), n + 1));
}

}  // namespace knotwarden::value::internal
