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
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/maintenance_report.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/records/store_options.hpp"

namespace knotwarden::persist {

struct StoreShared;
class CheckpointThread;
struct VerifyReport;
struct PruneReport;
struct CompactionThresholds;
struct CompactionAdvice;
struct CompactReport;
struct BackupReport;
struct BackupMarker;
struct RollbackOutcome;
struct AtticListing;
struct RecoveryTarget;
struct ForkOutcome;
struct RepairOutcome;
struct RepairPlan;

class Store {
 public:
  // The graph of a new store is empty; `path` must be missing or empty.
  static PersistResult<std::shared_ptr<Store>> create(const DirPath& root, const StoreOptions& options);
  static PersistResult<std::shared_ptr<Store>> open(const DirPath& root, const StoreOptions& options);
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
  // The refusal every operation meets in such a child, for a caller there
  // that must not read the store (or take a lock of its own that guards
  // it) first: a thread of the parent may have held that lock at the fork.
  static error::PersistError refusal_after_fork(std::string_view operation);

  // The first refusal of an operation that changes the store (closed,
  // another process's copy).
  PersistResult<void> check_store_state(std::string_view operation) const;
  PersistResult<Mark> mark(std::string_view name);
  // The marks whose history the store still holds, in order.
  PersistResult<std::vector<Mark>> marks() const;
  PersistResult<std::vector<SnapshotListing>> snapshots() const;
  // Flushes and syncs the WAL.
  PersistResult<void> sync();

  // A snapshot of the current state, recorded in the WAL; at a commit that
  // has a snapshot already, that one (when the name agrees).
  PersistResult<SnapshotListing> checkpoint(std::string_view name);
  // Every checksum and cross-reference of the store's files; damage found
  // is recorded (and, under "maintenance", freezes the store).
  PersistResult<VerifyReport> verify();
  // Removes the snapshots and WAL only targets before `up_to` need (the two
  // newest snapshots stay); refuses, removing nothing, when a snapshot that
  // would be kept fails its check.
  PersistResult<PruneReport> prune(std::uint64_t up_to);
  // A prune up to the current commit (a directory store has nothing to
  // rewrite), and beforehand, cheaply, whether that is worth it.
  PersistResult<CompactReport> compact();
  PersistResult<CompactionAdvice> compaction_advice(const CompactionThresholds& thresholds) const;
  // A backup into `target` while commits go on: full into an empty or new
  // directory (always with `full`), else an increment of the backup of
  // this store held there. Damage it finds in the store is recorded as
  // found by "backup". `from_memory`, only once damage was found: the
  // graph in memory is written as the backup, nothing of the store read.
  PersistResult<BackupReport> backup(const DirPath& target, bool full, bool from_memory);
  // The backup in `dir` made a store in place (its marker cleared, an
  // interrupted increment completed first); the marker it had.
  static PersistResult<BackupMarker> restore_backup(const DirPath& dir);
  // The backup in `dir` opened read-only: no lock taken, nothing written;
  // listing, verify, forks and backups of it work, every write is refused
  // (IsBackup).
  static PersistResult<std::shared_ptr<Store>> open_backup(const DirPath& dir, const StoreOptions& options);
  // (commit_seq, taken_at) of a store opened with open_backup; none else.
  std::optional<std::pair<std::uint64_t, std::int64_t>> backup_marker() const { return backup_marker_; }
  // Moves the store back to `target` in place: the later history goes to
  // a new attic entry (or is deleted), the store continues on a new
  // lineage, the graph is reloaded. Holds the store mutex and the graph's
  // write lock throughout.
  PersistResult<RollbackOutcome> rollback(const RecoveryTarget& target, bool delete_history);
  PersistResult<std::vector<AtticListing>> attic() const;
  // Takes the newest rollback back while nothing was committed or marked
  // since; the commit the store is at afterwards.
  PersistResult<std::uint64_t> attic_restore(std::string_view id);
  // A NEW store in `target` (missing or empty, outside this one) from the
  // state at `at`, with a new lineage and store id; this store is only
  // read.
  PersistResult<ForkOutcome> fork(const RecoveryTarget& at, const DirPath& target);
  // A repaired copy of this store in a NEW directory `target` (this
  // store's files are only read), and what it could not keep.
  PersistResult<RepairOutcome> repair_to(const DirPath& target);
  // Records damage an operation found (problems under attic/ left out) and,
  // under the damage policy "maintenance", freezes the store. Never fails.
  void record_damage_found(std::string_view found_by, std::vector<error::VerifyProblem> problems);
  // The damage found while open, in the order found.
  std::vector<DamageEntry> damage_found() const;
  bool frozen_by_damage() const;
  // The report of a store opened in maintenance mode; none otherwise.
  const std::optional<DamageReport>& maintenance() const { return maintenance_; }
  // The text of the last automatic checkpoint that failed, none once a
  // checkpoint succeeded since: while it stands the WAL only grows.
  std::optional<std::string> checkpoint_failure() const;
  // Idempotent: a second close does nothing.
  PersistResult<void> close();
  // What a close that succeeded could not do and the caller should hear of
  // (its checkpoint failed: the next open replays the WAL); none else.
  const std::optional<std::string>& close_warning() const { return close_warning_; }

  // The durable end of the WAL: (segment, offset, last commit).
  struct JournalPosition {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    std::uint64_t last_commit = 0;
  };
  JournalPosition read_journal_end() const;

  explicit Store(std::shared_ptr<StoreShared> shared, OpenReport report, std::unique_ptr<DirLockGuard> lock);
  // Started by the open, last.
  void start_checkpoint_thread();

 private:
  static PersistResult<std::shared_ptr<Store>> open_locked(const DirPath& root, const StoreOptions& options,
                                                         std::unique_ptr<DirLockGuard>& lock, OpenReport& report);
  static PersistResult<std::shared_ptr<Store>> open_in_maintenance(const DirPath& root, const StoreOptions& options,
                                                                 std::unique_ptr<DirLockGuard> lock, OpenReport report,
                                                                 const error::PersistError& cause);

  // Lets the lock go (under the store mutex).
  void release_lock();

  std::shared_ptr<StoreShared> shared_;
  OpenReport report_;
  std::unique_ptr<DirLockGuard> lock_;  // guarded by shared_->store_mu
  std::shared_ptr<CheckpointThread> checkpoint_thread_;  // joined by close()
  std::optional<DamageReport> maintenance_;
  // What a repair of the state a maintenance open built writes besides
  // that state; none when the open could not scan the store's files.
  std::shared_ptr<const RepairPlan> repair_plan_;
  std::optional<std::pair<std::uint64_t, std::int64_t>> backup_marker_;  // set once, by open_backup
  std::optional<std::string> close_warning_;  // set by close(), under shared_->store_mu
};

}  // namespace knotwarden::persist
