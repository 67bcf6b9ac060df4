/*
 * Builds a new store in a directory that holds nothing but lock files, and rolls the attempt back
 * when a step fails. The directory is tested, made if needed, locked and tested again before the
 * subdirectories, the snapshot and the root file are written in that order. The root file comes
 * last, so it is written only after the snapshot succeeded. What was noted before each change,
 * whether the directory and its LOCK existed, decides what a rollback may remove.
 */
#include "knotwarden/persist/store/records/create_store.hpp"

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// The entries a creation makes at the store's root.
constexpr const char* kCreatedEntries[] = {"snapshots", "wal", "GRAPH", "GRAPH.copy", "GRAPH.tmp",
                                           "GRAPH.copy.tmp"};

// An empty directory answers true. A failed listing answers false: before the lock the decision
// then falls to check_new_store_dir, and under the lock the creation is refused.
bool only_lock_files(const DirPath& dir) {
  auto entries = dir.dir->list(dir.rel);
  if (!entries) return false;
  for (const DirListEntry& e : *entries) {
    if (e.name != "LOCK" && e.name != "BACKUP") return false;
  }
  return true;
}

}  // namespace

PersistResult<void> check_new_store_dir(const DirPath& dir) {
  if (is_nonempty_dir(dir)) return std::unexpected(PE(PE::DirectoryNotEmpty{dir.display()}));
  return {};
}

PersistResult<RootRecord> create_store_dir(const DirPath& dir, const graph::TraversalGraph& g,
                                         std::vector<StoreLineage> lineage, SnapshotOptions writer,
                                         const StoreOptions& options) {
  // Written through the handle taken here, whatever its path names later.
  const auto hold = hold_target(dir);
  // Must be read before create_dir_all, after which a rollback could no longer tell whether the
  // directory is its own to remove.
  const bool existed = dir.exists();
  // Lock files alone are a creator's (a live one, which the lock below
  // reports, or one stopped before it made anything), not a store's.
  if (!only_lock_files(dir)) KW_TRY(check_new_store_dir(dir));
  if (auto r = dir.dir->create_dir_all(dir.rel); !r) {
    return std::unexpected(io_error("creating the store directory", std::move(r).error()));
  }
  bool lock_created = false;
  auto guard = [&]() -> PersistResult<std::unique_ptr<DirLockGuard>> {
    // Probed before the lock call, so that a LOCK found here counts as someone else's and discard
    // leaves it in place.
    lock_created = !dir.join("LOCK").exists();
    return lock_store_dir(dir);
  }();
  // Removes what this creation made; what was there before stays.
  const auto discard = [&](bool made_entries) {
    if (made_entries) {
      for (const char* name : kCreatedEntries) (void)dir.dir->remove_all(dir.join(name).rel);
    }
    if (lock_created) (void)dir.dir->remove_all(dir.join("LOCK").rel);
    if (!existed) (void)dir.dir->remove_all(dir.rel);
    else (void)dir.dir->sync_dir(dir.rel);
  };
  if (!guard) {
    // A failed lock may mean that another creator is already at work here, so even a directory
    // that was missing at the start goes only if it is empty.
    if (!existed && !is_nonempty_dir(dir)) (void)dir.dir->remove_all(dir.rel);
    return std::unexpected(std::move(guard).error());
  }
  // Another creator may have finished between the check and the lock.
  if (!only_lock_files(dir)) {
    // Only the lock is released: the entries found belong to someone else, so discard must not
    // run.
    guard->reset();
    return std::unexpected(PE(PE::DirectoryNotEmpty{dir.display()}));
  }
  auto made = [&]() -> PersistResult<RootRecord> {
    for (const char* sub : {"snapshots", "wal"}) {
      if (auto r = dir.dir->create_dir_all(dir.join(sub).rel); !r) {
        return std::unexpected(io_error("creating the store directory", std::move(r).error()));
      }
    }
    KW_TRY(sync_store_dir(dir));
    writer.chunk_size = std::max<std::uint32_t>(options.chunk_size, 1);
    // As with the chunk size, 0 is raised to 1, so the snapshot writer never gets a size of
    // nothing.
    writer.segment_size = std::max<std::uint64_t>(options.snapshot_segment_size, 1);
    writer.compress = options.compress;
    KW_TRY(write_snapshot_dir(dir, g, writer));
    RootRecord root;
    root.version = kRootFormatVersion;
    root.closed_cleanly = true;
    root.lineage = writer.identity ? writer.identity->lineage : g.lineage_id();
    root.created_at = now_micros();
    root.lineages = std::move(lineage);
    // decode_root_file refuses a root whose first entry is not root.lineage, so one starting at
    // commit 0 is put in front when the caller's list is empty or begins with another lineage.
    if (root.lineages.empty() || root.lineages.front().lineage != root.lineage) {
      root.lineages.insert(root.lineages.begin(), StoreLineage{root.lineage, 0, root.created_at});
    }
    root.chunk_size = options.chunk_size;
    root.damage_continue = options.damage_continue;
    root.store_id = value::new_uuid_v7();
    KW_TRY(write_root_file(dir, root));
    return root;
  }();
  if (!made) {
    discard(true);
    guard->reset();
    return std::unexpected(std::move(made).error());
  }
  return made;
}

}  // namespace knotwarden::persist
