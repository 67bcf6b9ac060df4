// The open store's core, below every operation and above the store's
// files: the refusals every operation shares, the graph's journal over the
// WAL, and the recovery of a store's graph from its files (the WAL's tail
// cut, the marks loaded or rebuilt, the WAL writer started). The open and
// every reload go through these; the Store facade opens over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"

namespace knotwarden::persist {

// Store with `cause` and `reason`, for the refusal of `operation`.
std::unexpected<error::PersistError> store_refusal(std::string_view operation, error::StoreCause cause,
                                                   std::string reason);
// The refusal of every operation in a process made by fork() from the
// store's opener.
std::unexpected<error::PersistError> forked_refusal(std::string_view operation);

// The graph's journal over the store's WAL writer (see StoreShared).
std::unique_ptr<graph::CommitHook> make_store_journal(const std::shared_ptr<StoreShared>& s);
// The look at the store's LOCK file that a writer waiting for the graph's
// lock makes ahead of its commit, which the journal then need not make.
std::unique_ptr<graph::CheckAhead> make_store_check_ahead(const std::shared_ptr<StoreShared>& s);

// What the WAL holds after the newest snapshot, replayed.
struct Recovery {
  std::vector<WalSegment> segments;
  std::vector<WalSegment> replayed;
  std::vector<Mark> marks_met;
  graph::TraversalGraph graph;
  std::uint64_t commits_replayed = 0;
};

// The newest snapshot loaded and the WAL after it replayed, its torn tail
// cut (and noted in `report`).
PersistResult<Recovery> recover_wal_tail(const DirPath& store, const StoreOptions& options, const RootRecord& root,
                                       OpenReport& report);
// The records a failed journal write left at (segment, offset) cut off.
PersistResult<RefusedCut> cut_refused_records(const DirPath& store, std::uint64_t segment, std::uint64_t offset);
// The marks file, rebuilt from the WAL when it is missing, with the marks
// the replay met added.
PersistResult<std::vector<Mark>> load_or_rebuild_marks(const DirPath& store, const std::vector<WalSegment>& segments,
                                                     const std::vector<Mark>& met, std::uint64_t depth,
                                                     OpenReport& report);
// Every mark the store knows (those a prune took the history of too).
PersistResult<std::vector<Mark>> load_marks(const DirPath& store);
// The marks whose history the store still holds, in order.
PersistResult<std::vector<Mark>> marks_in_history(const DirPath& store);
// The WAL writer over the last segment of the graph's lineage, or a new
// segment after the graph's last commit.
PersistResult<void> start_wal_writer(StoreShared& s, const graph::TraversalGraph& g, const Recovery& rec,
                                   const std::vector<Mark>& marks);

}  // namespace knotwarden::persist
