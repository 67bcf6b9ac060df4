// The attic's entries as verification and the attic restore read them:
// each entry's history rebuilt from its files, its problems, and which
// problems belong to the attic rather than to the live store.
#pragma once

#include <string_view>

#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

struct VerifyReport;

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

}  // namespace knotwarden::persist
