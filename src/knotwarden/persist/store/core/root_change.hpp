// RootChange: the one order in which a multi-step maintenance operation
// (rollback, attic restore, prune, backups and their restore) changes a
// store or a backup folder, as LevelDB's
// VersionSet::LogAndApply owns MANIFEST and CURRENT:
//   1. begin: the INTENT record, durable before anything else changes, so
//      that the next open finishes or undoes the operation; once it may be
//      durable, a failure stops the open store (see begin_intent);
//   2. the operation's own steps (copies, renames, removals), the caller's;
//   3. publish: every directory whose entries those steps changed is
//      synced, and only then is the root record replaced (GRAPH.copy, then
//      GRAPH, each durably), so the root never names an entry a power loss
//      could still take back;
//   4. finish: the INTENT removed, last.
// The completion a reopen runs for an INTENT it finds is step 2 onwards,
// through the same object (resume).
// Read-back checks of what was written are the caller's steps too: before
// publish for the copies, after it for the root record, before finish.
//
// A value over the store's DirPath; one operation on one thread. One begun
// for an open store holds its files lock (StoreShared::files_mu) until it
// is dropped: verify() waits for the operation instead of reading its
// files halfway through (the root copies among them).
#pragma once

#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"

namespace knotwarden::persist {

struct StoreShared;

class RootChange {
 public:
  // Step 1 for the open store `s`, under its files lock; `operation` names
  // it in every later refusal.
  [[nodiscard]] static PersistResult<RootChange> begin(StoreShared& s, const IntentRecord& intent,
                                                       std::string_view operation);
  // Step 1 for a folder no open store holds (a backup): nothing to stop,
  // the next backup, restore or open of the folder finishes or undoes it.
  [[nodiscard]] static PersistResult<RootChange> begin(DirPath target, const IntentRecord& intent);
  // Steps 2 onwards of an operation whose INTENT is in `store`.
  static RootChange resume(DirPath store) { return RootChange(std::move(store), true); }
  // An operation that needs no INTENT: a folder that is no store until its
  // root record lands (a full backup, whose failure removes what it wrote),
  // or a change that is the root record alone (the open's and the close's
  // marks, a new WAL segment, a refused record). finish() has nothing to do.
  static RootChange without_intent(DirPath target) { return RootChange(std::move(target), false); }

  // Step 3: `changed` synced in order, then `root` (when given) written.
  [[nodiscard]] PersistResult<void> publish(std::initializer_list<DirPath> changed,
                                            const RootRecord* root = nullptr) const {
    return publish(std::span<const DirPath>(changed.begin(), changed.size()), root);
  }
  [[nodiscard]] PersistResult<void> publish(std::span<const DirPath> changed, const RootRecord* root = nullptr) const;
  // Step 4.
  [[nodiscard]] PersistResult<void> finish() const;

 private:
  RootChange(DirPath store, bool intent) : store_(std::move(store)), intent_(intent) {}
  DirPath store_;
  bool intent_;
  std::unique_lock<std::shared_mutex> files_;
};

}  // namespace knotwarden::persist
