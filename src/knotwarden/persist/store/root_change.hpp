// RootChange: the one order in which a multi-step maintenance operation
// (rollback, attic restore, prune) changes a store, as LevelDB's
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
//
// A value over the store's DirPath; one operation on one thread.
#pragma once

#include <initializer_list>
#include <string_view>

#include "knotwarden/persist/store/intent_file.hpp"
#include "knotwarden/persist/store/root_file.hpp"
#include "knotwarden/persist/store/store_dir.hpp"

namespace knotwarden::persist {

struct StoreShared;

class RootChange {
 public:
  // Step 1 for the open store `s`; `operation` names it in every later
  // refusal.
  [[nodiscard]] static PersistResult<RootChange> begin(StoreShared& s, const IntentRecord& intent,
                                                       std::string_view operation);
  // Steps 2 onwards of an operation whose INTENT is in `store`.
  static RootChange resume(DirPath store) { return RootChange(std::move(store)); }

  // Step 3: `changed` synced in order, then `root` (when given) written.
  [[nodiscard]] PersistResult<void> publish(std::initializer_list<DirPath> changed,
                                            const RootRecord* root = nullptr) const;
  // Step 4.
  [[nodiscard]] PersistResult<void> finish() const;

 private:
  explicit RootChange(DirPath store) : store_(std::move(store)) {}
  DirPath store_;
};

}  // namespace knotwarden::persist
