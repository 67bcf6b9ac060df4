// The parts of a TraversalGraph that hold their own synchronisation (the
// memory-total cache, the settle lock and the lineage id's once-only
// initialisation). Boxed
// by the graph so that the graph itself moves in O(1).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::graph {

struct TraversalGraph::Interior {
  // One-byte lock around the kept record usage; readers holding the
  // graph's shared lock may bring it in line at once.
  std::atomic<std::uint8_t> cache_lock{0};

  // The records' share of the memory total (what add_record_usage counts,
  // with each vertex's adjacency), kept by blocks of slots under the cache
  // lock. A unit's end marks the blocks its undo log touched; the next
  // total walks those again. The sums hold for the graph as `key` saw it:
  // a change outside a unit (a replay, a load, a rule's re-encoding) moves
  // the key or clears `valid`, and the next total walks every record.
  struct RecordUsage {
    static constexpr std::uint32_t kBlockSlots = 256;
    bool valid = false;
    std::array<std::uint64_t, 5> key{};  // record_usage_key when they last held
    std::uint64_t total = 0;
    std::vector<std::uint64_t> blocks[2];  // by kind: vertices, edges
    std::vector<std::uint32_t> dirty[2];   // block numbers to walk again, repeats allowed
    std::uint64_t walks = 0;               // full walks made, for tests
    // Entries of the open unit's undo log marked so far (by a total asked
    // for inside the unit); the newest of them is marked again, since an
    // add run grows in place.
    std::uint64_t logged = 0;

    // Marks a block to walk again; past an eighth of the blocks the sums
    // are dropped instead (one walk of everything is as cheap).
    void mark(std::size_t kind, std::uint32_t block) {
      if (!valid) return;
      const std::size_t most = (blocks[0].size() + blocks[1].size()) / 4 + 64;
      std::vector<std::uint32_t>& list = dirty[kind];
      list.push_back(block);
      if (list.size() <= most) return;
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      if (list.size() > most / 2) valid = false;
    }
  };
  RecordUsage record_usage;

  // Held by the reader that puts held-back adds in place (settle_held_back).
  std::mutex settle_lock;

  // Typed property columns (property_column), made, brought in line and
  // looked up under the lock by readers with shared access; the least
  // recently asked for gives way.
  struct CachedColumn {
    bool edges = false;
    ShortString key;
    std::uint64_t epoch = 0;   // the records' epoch it was last brought in line at
    std::uint64_t synced = 0;  // the noted changes it has read (ColumnChanges)
    std::uint64_t asked = 0;   // when it was last asked for
    std::shared_ptr<PropertyColumn> column;
  };
  std::uint64_t column_asks = 0;
  static constexpr std::size_t kMaxColumns = 8;
  std::mutex column_lock;
  std::vector<CachedColumn> columns;
  // Columns laid out along the adjacency (edge_column_along), under the
  // same lock; kept while the edge records' epoch stands still. A null
  // column: the slot column serves that walk.
  struct CachedAlong {
    ShortString key;
    EdgeDirection dir = EdgeDirection::kOut;
    std::uint64_t epoch = 0;
    std::uint64_t asked = 0;
    std::shared_ptr<const EdgeColumnAlong> column;
  };
  static constexpr std::size_t kMaxAlong = 2;
  std::vector<CachedAlong> along;

  // Values of compactly held edge properties that readers asked for by
  // address (edge_property_value), made under the lock a block of slots at
  // a time and kept until a write to one of the block's edges drops them.
  static constexpr std::uint32_t kPinnedBlockSlots = 1024;
  std::mutex pinned_lock;
  std::unordered_map<std::uint32_t, std::unique_ptr<Value[]>> pinned;  // by slot / kPinnedBlockSlots

  // Held while a freeze is attached or detached (freeze, thaw).
  std::mutex freeze_lock;

  std::once_flag lineage_once;
  unsigned __int128 lineage = 0;

  void lock_cache() {
    for (;;) {
      std::uint8_t expected = 0;
      if (cache_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
      cache_lock.wait(1, std::memory_order_relaxed);
    }
  }
  void unlock_cache() {
    cache_lock.store(0, std::memory_order_release);
    cache_lock.notify_one();
  }
};

}  // namespace knotwarden::graph
