// The one entry that finishes or undoes whatever operation an INTENT record
// names: the open of a store, the restore of a backup and the next
// increment into a backup directory call it before they read anything
// else. Each operation's steps sit beside it (recovery/history.hpp).
#pragma once

#include <optional>

#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"

namespace knotwarden::persist {

// Corrupt "unknown operation {op}" for a record no build of this version
// completes; none for one it does.
std::optional<error::PersistError> unknown_operation(const IntentRecord& r);
// The operation finished or undone: Corrupt "unknown operation {op}" as
// above, and "unsafe path" for a name that leaves the store (the store then
// left as it was).
[[nodiscard]] PersistResult<void> complete_interrupted_operation(const DirPath& store, const IntentRecord& r);

}  // namespace knotwarden::persist
