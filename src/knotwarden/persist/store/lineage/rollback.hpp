// Rolling a store back in place and taking the rollback back: the commits
// after the target leave the live history for an entry of attic/ (or are
// deleted), the store continues on a new lineage from the target, and an
// attic restore puts the entry's history back while nothing happened
// since. Both write their plan as INTENT before the first change and carry
// it out in steps that each look whether they are done already (their
// steps sit below, in recovery/history.hpp), so the next open finishes an
// interrupted one. Format: docs/formats/store.md.
//
// The Store methods hold the store mutex and the graph's write lock for
// their whole run (no commit can fall between the plan and the reload).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"
#include "knotwarden/persist/store/verify/attic_check.hpp"

namespace knotwarden::persist {

struct StoreShared;

// The operations' names in their refusals.
inline constexpr std::string_view kRollBackOperation = "roll the store back";
inline constexpr std::string_view kRestoreEntryOperation = "restore the attic entry";

struct RollbackOutcome {
  std::uint64_t target = 0;
  std::uint64_t previous_commit_seq = 0;
  std::optional<std::string> attic;  // the entry's id; none when the history was deleted
  std::vector<std::uint64_t> snapshots_moved;
  std::uint64_t segments_touched = 0;
};

// The rollback of the open store `s` to `target`; the caller holds the
// store mutex and has checked that the store may change.
PersistResult<RollbackOutcome> roll_back_store(const std::shared_ptr<StoreShared>& s, const RecoveryTarget& target,
                                             bool delete_history);
// The attic restore of entry `id` into the open store `s`, under the same
// rule; the commit the store is at afterwards.
PersistResult<std::uint64_t> restore_attic_entry(const std::shared_ptr<StoreShared>& s, std::string_view id);

}  // namespace knotwarden::persist
