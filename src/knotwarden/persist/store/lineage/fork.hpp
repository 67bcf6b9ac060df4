// The state of a store at a target (a commit, a time, a mark), read from
// its files without its LOCK and without writing to it, and forks: a NEW
// store made from such a state, with a new lineage and a new store id,
// carrying the source's lineage history; the source is never written.
#pragma once

#include <cstdint>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/records/store_options.hpp"

namespace knotwarden::persist {

struct LoadedState {
  graph::TraversalGraph graph;
  std::uint64_t commit_seq = 0;
  std::vector<Mark> marks_met;
};

// The newest snapshot at or before the target, the WAL replayed up to it.
// A mark unknown or older than the oldest snapshot, or no snapshot early
// enough, is TargetNotReached.
PersistResult<LoadedState> load_state_at(const DirPath& store, const RecoveryTarget& target,
                                       const StoreOptions& options);

struct ForkOutcome {
  SnapshotListing listing;
  std::vector<Mark> marks_not_carried;  // the source's marks at or before the fork's commit
  U128 store_id = 0;
};

// `dest` must be missing or empty, and outside the source.
PersistResult<ForkOutcome> fork_store_dir(const DirPath& source, const RecoveryTarget& target, const DirPath& dest);

struct ConvertCounts {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The closed store in `source` copied byte for byte into `target` (a
// missing or empty directory, or a single-file container), with a new
// store id in its root file, and verified; a failed copy is removed. The
// source's LOCK is held throughout, so an open store is refused (Locked).
PersistResult<ConvertCounts> convert_store_dir(const DirPath& source, const DirPath& target);

}  // namespace knotwarden::persist
