// Backups of a store: a full copy into an empty or new directory, an
// increment into a directory that already holds a backup of the same store
// (only what is new is copied), restoring a backup in place, and completing
// or undoing an increment that a crash interrupted.
//
// A backup directory has a store's layout; what makes it a backup is the
// marker (commit, taken_at) in its root file, which keeps Store::open from
// writing to it until restore_backup_dir clears it. Every file is copied up
// to a length fixed before the copy, so writers of the store go on; every
// checksum is read in the store and again in the copy. A backup writes only
// into the backup directory. Format: docs/formats/store.md.
//
// Plain functions over StoreDirs. The caller of backup_store_dir keeps the
// store's snapshots from changing under it (Store::backup holds the store
// mutex; the BACKUP lock keeps prunes out); the backup directory's LOCK
// excludes a second increment, a restore or an open of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"

namespace knotwarden::persist {

// The operation's name in its refusals.
inline constexpr std::string_view kBackUpOperation = "back up the store";

struct BackupReport {
  std::vector<std::uint64_t> snapshots_copied;
  std::vector<std::uint64_t> segments_copied;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // every file written, with its bytes
  std::vector<std::string> warnings;
  std::uint64_t base_snapshot = 0;
  std::uint64_t commit_seq = 0;
  std::uint64_t previous_commit_seq = 0;
  std::uint64_t tail_bytes = 0;
  std::uint64_t bytes = 0;
  std::int64_t taken_at = 0;
  bool incremental = false;
  bool lineage_changed = false;
  bool from_memory = false;
};

// The durable end of the store's WAL, read before the copy: nothing past it
// is copied. None for a store that nothing writes to (an opened backup).
struct BackupWalEnd {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  std::uint64_t last_commit = 0;
};

struct BackupMarker {
  std::uint64_t commit_seq = 0;
  std::int64_t taken_at = 0;
};

// A full backup into an empty or missing directory, or (unless `full`) an
// increment into a backup of this store. Damage in the store is
// BackupDamaged (side the store); nothing of a failed full backup stays, a
// failed increment is undone.
PersistResult<BackupReport> backup_store_dir(const DirPath& store, const DirPath& backup,
                                           std::optional<BackupWalEnd> end, bool full);

// Clears the marker of the backup in `dir` (completing an interrupted
// increment first): the directory is then a store closed cleanly at the
// marker's commit. Returns the marker cleared.
PersistResult<BackupMarker> restore_backup_dir(const DirPath& dir);

struct StoreShared;
// A backup of the graph in memory of the open store `s` (its files are
// damaged): full into an empty or missing directory, else an increment.
PersistResult<BackupReport> backup_from_memory(StoreShared& s, const DirPath& backup, bool full);

// Whether `target` is `store` or lies inside it, comparing the paths as the
// file system resolves them (links followed, a missing tail taken as
// written). Backups, forks and repairs refuse such a target.
bool path_inside_store(std::string_view store, std::string_view target);
// A backup's target that is a file but no single-file store (`e`, an
// error of its first use, says so) is a directory that is not empty: its
// refusal; none for any other error.
std::optional<error::PersistError> file_target_refusal(const std::string& path, const error::OsError& e, bool full);

// The refusal of a new store (a fork, a repaired store) made in `store`'s
// own folder (it is not empty) or below it; none when `target` is outside.
// `operation` names the call ("fork the store"; a literal, the error keeps
// it), `what` the new store.
std::optional<error::PersistError> new_store_inside(const DirPath& store, const DirPath& target,
                                                    std::string_view operation, std::string_view what);

}  // namespace knotwarden::persist
