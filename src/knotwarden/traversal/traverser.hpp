// Traverser: the unit of work of a traversal run. Every step consumes a batch
// of traversers and produces a batch; a batch is a plain vector owned by
// whoever holds it. A traverser stands for `bulk` identical walkers that sit on
// the same value with the same history and sack.
#pragma once

#include <cstdint>
#include <vector>

#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::traversal {

// Newest entry of a traverser's path in the run's path arena.
using PathRef = std::uint32_t;
inline constexpr PathRef kNoPath = 0xFFFFFFFFu;

// Index of a traverser's sack value in the run's sack arena.
using SackRef = std::uint32_t;
inline constexpr SackRef kNoSack = 0xFFFFFFFFu;

struct Traverser {
  value::TraverserValue value;
  PathRef path = kNoPath;
  std::uint64_t bulk = 1;
  SackRef sack = kNoSack;
};

using TraverserBatch = std::vector<Traverser>;

// Bytes that the materialization estimate counts for one traverser record.
inline constexpr std::uint64_t kTraverserRecordBytes = 80;

}  // namespace knotwarden::traversal
