// The finishing of an interrupted operation from its INTENT record, one
// function per operation, and the attic's listing: the steps a rollback,
// an attic restore and a backup increment take (each looking first
// whether it is done already) sit here, below the operations that plan
// them, so that an open, a restore and the next backup can finish any of
// them without reaching up into those operations. Format:
// docs/formats/store.md.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"

namespace knotwarden::persist {

// One entry of attic/, as store.attic() lists it.
struct AtticListing {
  std::string id;
  std::uint64_t target = 0;
  std::uint64_t last_commit = 0;
  std::int64_t time = 0;
  std::uint64_t base_snapshot = 0;  // the store snapshot the entry continues from
};

// The entries of attic/, oldest first. An entry that cannot be read fails
// the listing, or with `unreadable` given is put there (id, why) instead.
PersistResult<std::vector<AtticListing>> list_attic(
    const DirPath& store, std::vector<std::pair<std::string, error::PersistError>>* unreadable = nullptr);

// The attic entry id of a rollback to `target` started at `micros`:
// "20240501T100000Z-00000000000000000042" (UTC, then target + 1).
std::string attic_entry_id(std::uint64_t micros, std::uint64_t target);

// The INTENT of op "rollback", carried out (again): afterwards the store's
// files describe the store at the target on the new lineage.
PersistResult<void> complete_rollback(const DirPath& store, const IntentRecord& r);
// The INTENT of op "attic_restore", carried out (again): the entry's
// history live again on its old lineage, the entry gone.
PersistResult<void> complete_attic_restore(const DirPath& store, const IntentRecord& r);
// The INTENT of op "backup_increment": finishes the increment when its root
// file was written (the marker carries the INTENT's taken_at), else undoes
// it (the files it created removed, the replaced segment and the tail put
// back, the old root file written). Never removes a file the increment
// did not create.
PersistResult<void> complete_backup_increment(const DirPath& backup, const IntentRecord& r);

}  // namespace knotwarden::persist
