// Store: an open store, read-write with its LOCK held from the open to the
// close. Opening is the store's recovery: it completes an interrupted prune,
// removes temporaries, cuts a refused WAL record, loads the newest snapshot,
// replays the WAL after it, cuts a torn tail, rebuilds `marks` when needed,
// and attaches the WAL to the graph as its journal, so that every commit of
// graph() is durable before it returns. Damage found on the way fails the
// open with its damage error. Closing syncs the WAL, records the clean close
// in the root file and releases the lock; the graph lives on, refusing
// commits.
//
// Ownership: callers hold the Store by shared_ptr; dropping the last one
// closes it. The Store owns its shared block (directory, graph, WAL state,
// root record), which the graph's journal hook shares. Any thread may call
// it; the lock order is the store mutex, the graph's write lock, the WAL
// lock, the store-state lock. A process made by fork() from the opener may
// not use it: every operation there fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/store/marks_file.hpp"
#include "knotwarden/persist/store/root_file.hpp"
#include "knotwarden/persist/store/snapshot_dir.hpp"
#include "knotwarden/persist/store/store_dir.hpp"
#include "knotwarden/persist/store/store_options.hpp"

namespace knotwarden::persist {

struct WalTornTail {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct RefusedCut {
  bool cut = false;
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct OpenReport {
  std::optional<WalTornTail> torn_tail;
  RefusedCut refused_cut;
  std::vector<std::string> notes;
  std::optional<std::string> completed_operation;
  std::optional<std::string> root_note;
  std::uint64_t temporaries_removed = 0;
  std::uint64_t snapshot_commit = 0;
  std::uint64_t commit_seq = 0;
  std::uint64_t commits_replayed = 0;
  bool clean_close = false;
  bool marks_rebuilt = false;
};

struct WalSegment {
  std::uint64_t first_commit = 0;
  DirPath path;
};
// The segments of wal/ in first-commit order; Io "listing the WAL".
StoreResult<std::vector<WalSegment>> list_wal_segments(const DirPath& store);

// Damage that an operation of the open store found on disk.
struct DamageEntry {
  std::string found_by;  // "verify", "backup" or "checkpoint"
  std::vector<error::VerifyProblem> problems;
  std::int64_t at = 0;  // microseconds since the Unix epoch
};

struct StoreShared;

class Store {
 public:
  // The graph of a new store is empty; `path` must be missing or empty.
  static StoreResult<std::shared_ptr<Store>> create(const DirPath& root, const StoreOptions& options);
  static StoreResult<std::shared_ptr<Store>> open(const DirPath& root, const StoreOptions& options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::shared_ptr<graph::SharedGraph> graph() const;
  const OpenReport& open_report() const { return report_; }
  const DirPath& root() const;
  // "maintenance" or "continue".
  std::string damage_policy() const;
  U128 store_id() const;
  bool closed() const;
  // Made before a fork() of this process: the child may not use it.
  bool inherited_through_fork() const;

  // The first refusal of an operation that changes the store (closed,
  // another process's copy).
  StoreResult<void> check_store_state(std::string_view operation) const;
  StoreResult<Mark> mark(std::string_view name);
  // The marks whose history the store still holds, in order.
  StoreResult<std::vector<Mark>> marks() const;
  StoreResult<std::vector<SnapshotListing>> snapshots() const;
  // Flushes and syncs the WAL.
  StoreResult<void> sync();

  // Damage found while the store is open: recorded (problems under attic/
  // left out) and, under the damage policy "maintenance", the store frozen:
  // every later commit is refused with DamageFound. Never fails.
  void record_damage_found(std::string_view found_by, std::vector<error::VerifyProblem> problems);
  bool frozen_by_damage() const;
  std::vector<DamageEntry> damage_found() const;
  // Idempotent: a second close does nothing.
  StoreResult<void> close();

  // The durable end of the WAL: (segment, offset, last commit).
  struct JournalPosition {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    std::uint64_t last_commit = 0;
  };
  JournalPosition read_journal_end() const;

  explicit Store(std::shared_ptr<StoreShared> shared, OpenReport report, std::unique_ptr<DirLockGuard> lock);

 private:
  std::shared_ptr<StoreShared> shared_;
  OpenReport report_;
  std::unique_ptr<DirLockGuard> lock_;  // guarded by shared_->store_mu
};

}  // namespace knotwarden::persist
