// Traverser: the unit of work of a traversal run. Every step consumes a batch
// of traversers and produces a batch; a batch is a plain vector owned by
// whoever holds it. A traverser stands for `bulk` identical walkers that sit on
// the same value with the same history and sack.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "knotwarden/base/os/large_block_cache.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::traversal {

// Newest entry of a traverser's path in the run's path arena.
using PathRef = std::uint32_t;
inline constexpr PathRef kNoPath = 0xFFFFFFFFu;

// Index of a traverser's sack value in the run's sack arena.
using SackRef = std::uint32_t;
inline constexpr SackRef kNoSack = 0xFFFFFFFFu;

// Built as {value, path, bulk, sack}; the two 32-bit references sit side by
// side so that a record takes 64 bytes, not 72: batches hold millions.
struct Traverser {
  Traverser() = default;
  Traverser(value::TraverserValue v, PathRef p = kNoPath, std::uint64_t b = 1,
            SackRef s = kNoSack) noexcept
      : value(std::move(v)), path(p), sack(s), bulk(b) {}

  value::TraverserValue value;
  PathRef path = kNoPath;
  SackRef sack = kNoSack;
  std::uint64_t bulk = 1;
};
static_assert(sizeof(Traverser) == 64, "a batch record is one cache line");

// Another traverser on the same value, path and sack, standing for `bulk`
// walkers.
inline Traverser copy_with_bulk(const Traverser& t, std::uint64_t bulk) {
  return Traverser{value::clone_traverser_value(t.value), t.path, bulk, t.sack};
}

// Batches of many records ask for huge pages: filling one then faults once
// per 2 MiB rather than once per 4 KiB. Their blocks go back to the process's
// block cache, so that the next step's or run's batch finds its pages there.
using TraverserBatch = std::vector<Traverser, base::os::CachedBlockAllocator<Traverser>>;

// Bytes that the materialization estimate counts for one traverser record.
inline constexpr std::uint64_t kTraverserRecordBytes = 80;

}  // namespace knotwarden::traversal
