// Taking a rollback back: the checks that the store has not moved on since
// the entry left (else the entry is forked instead); the steps that put
// its history back sit in recovery/attic_restore_steps.cpp.
#include <mutex>
#include <set>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_core.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

// The refusals built here share one operation name and differ in cause and text, so a caller that
// wants to react to one has the cause to go by.
std::unexpected<PE> restore_refusal(StoreCause cause, std::string reason) {
  return std::unexpected(PE(PE::Store{kRestoreEntryOperation, cause, std::move(reason)}));
}

}  // namespace

// Nothing of the restore itself is written until RootChange::begin. The refusals before it rest on
// comparing the entry's record with the store, and after it a failure stops the store instead of
// just being returned.
PersistResult<std::uint64_t> restore_attic_entry(const std::shared_ptr<StoreShared>& shared, std::string_view id) {
  const DirPath& root = shared->root;
  // Held to the return, so the commit number read below cannot move while the checks, the file
  // steps and the reload run.
  graph::WriteGuard g(*shared->graph);
  // The commit number comes from memory, but marks and snapshots are read from files, so the
  // journal is synced before the two are compared.
  if (auto r = sync_wal(*shared); !r) return restore_refusal(StoreCause::kJournalSyncFailed, r.error().message());
  const std::uint64_t p = g->last_commit_seq();
  const std::string text(id);
  const auto entry = attic_entry_path(root, "attic/" + text);
  // A name that is no entry is refused as the attic's other readers refuse it.
  const auto unknown = [](std::string reason) {
    return std::unexpected(PE(PE::Store{"use the attic entry", StoreCause::kUnknownAtticEntry, std::move(reason)}));
  };
  if (!entry) return unknown(text + " is not an attic entry name");
  if (!entry->is_dir()) return unknown("the store has no attic entry " + text + " (store.attic() lists them)");
  // The record says where the rollback went, which snapshot the entry's history continues, and the
  // lineages on both sides of the rollback. `where` lets a bad field be reported with its file.
  KW_ASSIGN_OR_RETURN(const IntentRecord record, read_attic_record(*entry));
  const std::string where = entry->join("ATTIC").display();
  KW_ASSIGN_OR_RETURN(const std::uint64_t target, attic_number(record, "target", where));
  KW_ASSIGN_OR_RETURN(const std::uint64_t base, attic_number(record, "base_snapshot", where));
  KW_ASSIGN_OR_RETURN(const U128 new_lineage, attic_lineage(record, "new_graph_id", where));
  KW_ASSIGN_OR_RETURN(const U128 old_lineage, attic_graph_id(record, where));
  const std::string new_text = lineage_hex(new_lineage);
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(root));
  // The lineage the rollback gave the store must still be the current one. After rollback A and
  // then rollback B the root carries B's lineage, so A is refused here.
  if (new_lineage != picked.record.lineage) {
    std::vector<std::pair<std::string, PE>> unreadable;
    KW_ASSIGN_OR_RETURN(const auto entries, list_attic(root, &unreadable));
    // Entries restore newest first: the one whose rollback came last.
    std::int64_t mine = 0;
    for (const AtticListing& e : entries) {
      if (e.id == text) mine = e.time;
    }
    std::string newer;
    std::int64_t newest = mine;
    // Finds the latest entry, not the next one up: with this entry at time 10 and others at 20 and
    // 30, the one at 30 is named. If none is later, `newer` stays empty and the hint is left out.
    for (const AtticListing& e : entries) {
      if (e.time > newest) {
        newest = e.time;
        newer = e.id;
      }
    }
    const std::string first = newer.empty() ? "" : "restore the newer entry " + newer +
                                                       " first (store.attic_restore(\"" + newer + "\")), or ";
    return restore_refusal(StoreCause::kAtticLineageChanged,
                           "the store's lineage changed since that rollback (another rollback or restore; attic entries "
                           "restore newest first); " +
                               first + "leave the entry in the attic");
  }
  // With a target of 40, a store at 41 holds a commit that the entry's history knows nothing of.
  if (p != target) {
    return restore_refusal(StoreCause::kChangedSinceRollback,
                           "the store has new commits since the rollback (it is at commit " + std::to_string(p) +
                               ", the rollback went to " + std::to_string(target) + "); fork the entry instead");
  }
  // Setting a mark need not move the commit number, so the check above can miss it. Marks are
  // compared by count: with 3 recorded, a fourth is refused.
  KW_ASSIGN_OR_RETURN(const std::uint64_t live_marks, history_number(record, "live_marks", where));
  KW_ASSIGN_OR_RETURN(const auto marks_now, marks_in_history(root));
  if (marks_now.size() > live_marks) {
    return restore_refusal(StoreCause::kChangedSinceRollback, "marks were set since the rollback; fork the entry instead");
  }
  const std::string kept = intent_member(record, "live_snapshots").value_or("");
  std::set<std::string> held_then;
  // "10,40" gives {10, 40}: the last item has no comma, so the rest of the text is taken and `at`
  // jumps to the end. An absent or empty member leaves the set empty, and then any snapshot in the
  // store is refused below.
  for (std::size_t at = 0; at < kept.size();) {
    const auto comma = kept.find(',', at);
    held_then.insert(kept.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    at = comma == std::string::npos ? kept.size() : comma + 1;
  }
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(root));
  bool base_there = false;
  // One pass answers two questions: is the base still there, and has a snapshot appeared since? A
  // new snapshot is reported first, even when the base is missing too.
  for (const SnapshotEntry& s : snapshots) {
    base_there = base_there || s.commit == base;
    if (!held_then.contains(std::to_string(s.commit))) {
      return restore_refusal(StoreCause::kChangedSinceRollback, "the store already holds a snapshot at commit " +
                                                                    std::to_string(s.commit) +
                                                                    " it did not have then; fork the entry instead");
    }
  }
  if (!base_there) {
    return restore_refusal(StoreCause::kAtticBaseMissing,
                           "the base snapshot at commit " + std::to_string(base) + " it continues is missing");
  }
  // The entry's history is read whole before anything changes: an entry
  // whose files are gone or damaged is reported, not restored as nothing.
  ReadOptions read;
  read.memory_limit = shared->options.memory_limit;
  read.max_value_depth = shared->options.max_value_depth;
  // Only success or failure counts here; the rebuilt history is dropped, and the steps below work
  // from the files.
  KW_TRY(rebuild_attic_history(root, text, read));
  // Apart from the root path, the intent is all that complete_attic_restore gets, so every member
  // must be in place before the change begins.
  IntentRecord intent;
  intent.op = "attic_restore";
  intent.started_at = now_micros();
  intent.files = record.files;
  intent.members = {{"attic", "attic/" + text},
                    {"target", std::to_string(target)},
                    {"old_graph_id", lineage_hex(old_lineage)},
                    {"new_graph_id", new_text}};
  if (const auto split = intent_member(record, "split")) intent.members.emplace_back("split", *split);
  // Held to the end, the reload included: verify() waits for all of it.
  KW_ASSIGN_OR_RETURN(const RootChange change, RootChange::begin(*shared, intent, "attic restore"));
  {
    // The writer is let go under its mutex, and before the files change, so that nothing appends
    // to the old WAL while the history is put back.
    const std::lock_guard wal(shared->wal_mu);
    shared->writer.reset();
  }
  // From here the files may lie between two states, so a failure stops the store and leaves the
  // intent to settle the matter at the next open.
  if (auto r = complete_attic_restore(root, intent); !r) {
    return std::unexpected(stop_after_intent(*shared, "attic restore", std::move(r).error()));
  }
  // The files are done by now, but a failed reload leaves an empty graph in memory. The store is
  // stopped before the error is returned, so that no commit can build on that graph.
  if (auto r = reload_store_graph(shared, g.graph()); !r) {
    const std::string why = r.error().message();
    stop_store(*shared, "the reload after the restore failed (" + why +
                             "): the graph in memory was emptied; close and reopen the store to complete the restore");
    return restore_refusal(StoreCause::kReloadFailed,
                           "the reload of the graph after the restore failed (" + why +
                               "); the graph in memory was emptied, the store is stopped and writes nothing more; the "
                               "files on disk are intact and the restore completes (or is undone) at the next open: "
                               "close and reopen the store");
  }
  // Read after the reload, so this is the last commit of the restored history, not the `p` checked
  // above.
  return g->last_commit_seq();
}

}  // namespace knotwarden::persist
