// The options record of a store: built by the Python binding with fixed
// defaults, handed whole to creating and opening a store, and kept
// unchanged while the store is open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace knotwarden::persist {

// Switches that make the WAL's cuts or syncs fail, and a checkpoint's
// pause (tests of the store).
struct StoreFaultHooks {
  bool fail_truncate = false;
  bool fail_fsync = false;
  // Called by a checkpoint that encodes the loaded graph once the encode is
  // done and the graph's lock released, before its files are synced (a
  // frozen reading has written them by then, an encode under the lock has
  // not).
  std::function<void()> encoded_for_testing;
  // Called by that checkpoint after each slice of its reading of the
  // frozen graph, with no lock of the graph held.
  std::function<void()> after_slice_for_testing;
  // Called by the checkpoint thread when it has decided to make an attempt,
  // before the attempt takes the store's lock.
  std::function<void()> before_thread_attempt_for_testing;
};

struct StoreOptions {
  std::optional<std::uint64_t> memory_limit;
  std::uint64_t max_value_depth = 128;
  std::uint64_t wal_segment_limit = 16777216;
  std::uint64_t wal_grow_bytes = 1048576;  // zeros written ahead of WAL records; 0: plain appends
  // The checkpoint thread writes a checkpoint in the background once the
  // WAL since the last one holds this many bytes or this many records, so
  // that the replay of an open stays short whatever the history (a replay
  // costs about 35 us a small commit, so 4096 of them about 0.15 s; the
  // bytes bound a history of large commits). A threshold of 0 turns
  // automatic checkpoints off (no checkpoint thread); records 0 leaves the
  // bytes alone to decide.
  std::uint64_t checkpoint_threshold = 67108864;  // WAL bytes; 0: no checkpoint thread
  std::uint64_t checkpoint_records = 4096;
  // When set, the records bound grows with the graph: a checkpoint waits
  // for as many records as the last snapshot held elements (checkpoint_records
  // at least). Each snapshot of a growing graph is then about twice the one
  // before, so the history keeps about two snapshots' worth of them beside
  // its WAL, and an open replays at most about one graph's worth of commits
  // (or the bytes bound). The Python constructors set it unless the caller
  // gives checkpoint_records.
  bool checkpoint_records_grow = false;
  // Snapshot files of 16 MiB and chunks of 64 KiB: a checkpoint merge
  // decodes only the chunks a change falls into and copies the files it
  // leaves whole, so small units keep a merge after a small change small;
  // a load, which decodes chunks side by side, is as fast with them.
  std::uint64_t snapshot_segment_size = 16777216;
  // The most WAL bytes a checkpoint merges into the newest snapshot; past
  // it (and with no snapshot) the loaded graph is encoded instead. 0: never.
  std::uint64_t checkpoint_merge_limit = 1073741824;
  // Within the bound a checkpoint merges only where that is cheaper than
  // encoding the loaded graph; the merge's own tests make it merge always.
  bool merge_whatever_the_cost_for_testing = false;
  std::uint32_t chunk_size = 65536;
  bool compress = true;
  bool damage_continue = false;  // "continue"; else "maintenance"
  // A close checkpoints always when set; else it checkpoints only when the
  // replay the next open would do has passed the bounds above (a burst of
  // commits can outrun the thread), so that a close after a short run stays
  // a sync.
  bool checkpoint_at_close = false;
  // The sweeps of a close that checkpoints leave the thread out, so that
  // every run makes the same calls; the bounds still hold at the close.
  bool checkpoint_thread_for_testing = true;
  std::shared_ptr<StoreFaultHooks> fault_hooks;
};

}  // namespace knotwarden::persist
