// The increment of a backup, which backup.cpp hands a directory that
// already holds a backup: the directory held, the proof that it is a
// backup of this store, what it holds, and the increment itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "knotwarden/persist/store/backup/backup.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"

namespace knotwarden::persist {

// A backup directory held for an increment: its LOCK taken, a pending
// operation in it finished or undone, and its root record (a backup's,
// of a version this build reads).
struct HeldBackup {
  std::unique_ptr<DirLockGuard> lock;
  RootRecord before;
};
PersistResult<HeldBackup> lock_backup_for_increment(const DirPath& backup);

// Whether the backup (root record `before`) is of the store whose root
// record is `store_root`: the same store id and a lineage chain that is a
// tail of the store's. Answers the commit the store was last rolled back
// to after the backup's lineage began (none: the largest commit).
PersistResult<std::uint64_t> check_backup_of_store(const DirPath& backup, const RootRecord& before,
                                                 const RootRecord& store_root);

// What the backup holds: its newest snapshot, its last WAL segment
// scanned (damage there is the copy's) and the last commit of either.
// A commit after `rolled_back_to` is history the store no longer has.
struct HeldHistory {
  bool has_base = false;
  std::uint64_t base_commit = 0;
  std::optional<ScannedSegment> last_segment;
  std::uint64_t last_wal = 0;
  std::uint64_t commit = 0;
};
PersistResult<HeldHistory> held_history(const DirPath& store, const DirPath& backup, std::uint64_t rolled_back_to);

// Writes `before` back as the backup's root file and undoes the increment
// of `intent`; a failure of that is logged and left to the next open.
void rollback_failed_increment(const DirPath& backup, const IntentRecord& intent, const RootRecord& before);

PersistResult<BackupReport> incremental_backup(const DirPath& store, const DirPath& backup,
                                             std::optional<BackupWalEnd> end);

}  // namespace knotwarden::persist
