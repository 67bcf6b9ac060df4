// Rolling a store back in place and taking the rollback back: the commits
// after the target leave the live history for an entry of attic/ (or are
// deleted), the store continues on a new lineage from the target, and an
// attic restore puts the entry's history back while nothing happened
// since. Both write their plan as INTENT before the first change and carry
// it out in steps that each look whether they are done already, so the
// next open finishes an interrupted one. Format: docs/formats/store.md.
//
// The Store methods hold the store mutex and the graph's write lock for
// their whole run (no commit can fall between the plan and the reload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

struct VerifyReport;

struct RollbackOutcome {
  std::uint64_t target = 0;
  std::uint64_t previous_commit_seq = 0;
  std::optional<std::string> attic;  // the entry's id; none when the history was deleted
  std::vector<std::uint64_t> snapshots_moved;
  std::uint64_t segments_touched = 0;
};

// One entry of attic/, as store.attic() lists it.
struct AtticListing {
  std::string id;
  std::uint64_t target = 0;
  std::uint64_t last_commit = 0;
  std::int64_t time = 0;
};

// The entries of attic/, oldest first. An entry that cannot be read fails
// the listing, or with `unreadable` given is put there (id, why) instead.
PersistResult<std::vector<AtticListing>> list_attic(
    const DirPath& store, std::vector<std::pair<std::string, error::PersistError>>* unreadable = nullptr);

// The INTENT of op "rollback", carried out (again): afterwards the store's
// files describe the store at the target on the new lineage.
PersistResult<void> complete_rollback(const DirPath& store, const IntentRecord& r);
// The INTENT of op "attic_restore", carried out (again): the entry's
// history live again on its old lineage, the entry gone.
PersistResult<void> complete_attic_restore(const DirPath& store, const IntentRecord& r);

// The history an attic entry keeps, rebuilt into a graph that is dropped:
// its newest own snapshot, or the store's snapshot it continues with the
// store's segments up to the target, and its own segments replayed on the
// part of the store's lineage chain from its lineage back.
PersistResult<void> rebuild_attic_history(const DirPath& store, std::string_view id, const ReadOptions& read);
// Verification's attic section: one problem at "attic" when the attic does
// not list, else per entry one at "attic/<id>" when its history does not
// rebuild and one per own snapshot that does not load.
void check_attic_entries(const DirPath& store, VerifyReport& out);
// A problem of the attic: reported by verification, but no damage of the
// live store (a broken entry alone never triggers the damage policy).
bool is_attic_problem(const error::VerifyProblem& p);

// The attic entry id of a rollback to `target` started at `micros`:
// "20240501T100000Z-00000000000000000042" (UTC, then target + 1).
std::string attic_entry_id(std::uint64_t micros, std::uint64_t target);

}  // namespace knotwarden::persist
