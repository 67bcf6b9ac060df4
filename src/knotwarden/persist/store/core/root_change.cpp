/*
 * Carries a multi-step change of a store's files from its INTENT record to that record's removal,
 * returning the first failure.
 */
#include "knotwarden/persist/store/core/root_change.hpp"

#include <utility>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"

namespace knotwarden::persist {

PersistResult<RootChange> RootChange::begin(StoreShared& s, const IntentRecord& intent, std::string_view operation) {
  // Locked before the INTENT is written: on failure begin_intent may take wal_mu, which comes
  // after files_mu in the lock order.
  std::unique_lock files(s.files_mu);
  KW_TRY(begin_intent(s, intent, operation));
  RootChange change(s.root, true);
  change.files_ = std::move(files);
  return change;
}

PersistResult<RootChange> RootChange::begin(DirPath target, const IntentRecord& intent) {
  KW_TRY(write_intent_file(target, intent));
  return RootChange(std::move(target), true);
}

PersistResult<void> RootChange::publish(std::span<const DirPath> changed, const RootRecord* root) const {
  // A failed sync returns before the root record is touched; with an empty list the root is
  // written straight away.
  for (const DirPath& d : changed) KW_TRY(sync_store_dir(d));
  if (root != nullptr) KW_TRY(write_root_file(store_, *root));
  return {};
}

PersistResult<void> RootChange::finish() const {
  if (!intent_) return {};
  return remove_intent_file(store_);
}

}  // namespace knotwarden::persist
