// Creating a store: the directory skeleton (snapshots/, wal/), the first
// snapshot of the given graph and the root file. The target must be missing
// or empty; creation holds the store's LOCK for its whole run (so two
// creators of one directory cannot both succeed), checks again under the
// lock that nothing else appeared, and a failure removes exactly what this
// creation made, never an entry that was there before. The caller opens the
// new store afterwards.
#pragma once

#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/store_options.hpp"

namespace knotwarden::persist {

// DirectoryNotEmpty unless the directory is missing or empty.
PersistResult<void> check_new_store_dir(const DirPath& dir);

// The graph (read under the caller's lock) becomes the first snapshot;
// `lineage` is the store's lineage list, newest first; the store's lineage
// is the graph's unless `writer.identity` names another. Answers the root
// record written.
PersistResult<RootRecord> create_store_dir(const DirPath& dir, const graph::TraversalGraph& g,
                                         std::vector<StoreLineage> lineage, SnapshotOptions writer,
                                         const StoreOptions& options);

}  // namespace knotwarden::persist
