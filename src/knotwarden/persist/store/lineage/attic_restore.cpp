// Taking a rollback back: the checks that the store has not moved on since
// the entry left (else the entry is forked instead), and the steps that put
// its history back, each of which looks first whether it is done already.
#include <algorithm>
#include <mutex>
#include <set>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/store.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

constexpr std::string_view kRestoreEntry = "restore the attic entry";

std::unexpected<PE> restore_refusal(StoreCause cause, std::string reason) {
  return std::unexpected(PE(PE::Store{kRestoreEntry, cause, std::move(reason)}));
}

// The marks the restored segments record after the target, added to the
// index by name (so a second run adds nothing).
PersistResult<void> add_marks_back(const DirPath& store, const std::vector<DirPath>& segments, std::uint64_t target) {
  auto read = read_marks_file(store);
  if (!read || !*read) {
    // No index to extend: the next open rebuilds it from the WAL.
    if (auto r = store.dir->remove_all(store.join("marks").rel); !r) {
      return std::unexpected(io_error("writing the marks file", std::move(r).error()));
    }
    return {};
  }
  std::vector<Mark> marks = std::move(**read);
  const std::size_t before = marks.size();
  for (const DirPath& seg : segments) {
    if (!seg.exists()) continue;
    std::vector<error::VerifyProblem> ignored;
    const auto first = parse_commit_name(last_component(seg.rel).substr(0, 20));
    if (!first) continue;
    KW_ASSIGN_OR_RETURN(const ScannedSegment s,
                        scan_backup_segment(store, WalSegment{*first, seg}, std::nullopt, true, ignored));
    for (const Mark& m : s.marks) {
      if (m.commit_seq <= target) continue;
      if (std::none_of(marks.begin(), marks.end(), [&](const Mark& k) { return k.name == m.name; })) marks.push_back(m);
    }
  }
  if (marks.size() == before) return {};
  return write_marks_file(store, marks);
}

}  // namespace

PersistResult<void> complete_attic_restore(const DirPath& store, const IntentRecord& r) {
  constexpr std::string_view kWhere = "INTENT";
  KW_ASSIGN_OR_RETURN(const std::string attic_name, history_member(r, "attic", kWhere));
  const auto entry = attic_entry_path(store, attic_name);
  if (!entry) return std::unexpected(history_record_corrupt(kWhere, "unsafe path " + attic_name));
  KW_ASSIGN_OR_RETURN(const std::uint64_t target, history_number(r, "target", kWhere));
  KW_ASSIGN_OR_RETURN(const std::string old_text, history_member(r, "old_graph_id", kWhere));
  KW_ASSIGN_OR_RETURN(const std::string new_text, history_member(r, "new_graph_id", kWhere));
  const auto old_lineage = parse_lineage_hex(old_text);
  const auto new_lineage = parse_lineage_hex(new_text);
  if (!old_lineage || !new_lineage) return std::unexpected(history_record_corrupt(kWhere, "a graph id is not a lineage id"));
  std::vector<std::pair<std::string, DirPath>> coming;
  for (const std::string& f : r.files) {
    auto p = history_path(store, f);
    if (!p) return std::unexpected(history_record_corrupt(kWhere, "unsafe path " + f));
    coming.emplace_back(f, std::move(*p));
  }
  std::optional<std::string> split = intent_member(r, "split");
  if (split && !history_path(store, *split)) return std::unexpected(history_record_corrupt(kWhere, "unsafe path " + *split));
  const auto io = [](std::string_view context, error::OsError e) { return std::unexpected(io_error(context, std::move(e))); };

  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(store));
  RootRecord root = std::move(picked.record);
  if (root.lineage != *old_lineage && entry->exists()) {
    const DirPath next = store.join("wal/" + wal_segment_file_name(target == kMaxCommit ? target : target + 1));
    if (next.exists()) {
      KW_ASSIGN_OR_RETURN(const auto lineage, segment_lineage(next));
      if (lineage == *new_lineage) {
        if (auto rm = store.dir->remove_all(next.rel); !rm) return io("restoring the attic entry", std::move(rm).error());
        KW_TRY(sync_store_dir(store.join("wal")));
      }
    }
    std::vector<DirPath> segments;
    for (const auto& [name, live] : coming) {
      const DirPath held = entry->join(name);
      if (name.starts_with("wal/")) segments.push_back(live);
      if (!held.exists()) continue;
      if (auto m = move_history(*store.dir, held.rel, live.rel); !m) {
        return io("restoring the attic entry", std::move(m).error());
      }
    }
    if (split) {
      const DirPath held = entry->join(*split);
      const DirPath live = store.join(*split);
      segments.push_back(live);
      if (held.exists()) {
        if (auto m = store.dir->rename(held.rel, live.rel); !m) return io("restoring the attic entry", std::move(m).error());
      }
    }
    std::sort(segments.begin(), segments.end(), [](const DirPath& a, const DirPath& b) { return a.rel < b.rel; });
    KW_TRY(add_marks_back(store, segments, target));
    root.lineage = *old_lineage;
    if (!root.lineages.empty() && root.lineages.front().lineage == *new_lineage) root.lineages.erase(root.lineages.begin());
    KW_ASSIGN_OR_RETURN(const auto live_segments, list_wal_segments(store));
    root.newest_segment =
        live_segments.empty() ? std::nullopt : std::optional<std::uint64_t>(live_segments.back().first_commit);
    root.refused_record.reset();
    KW_TRY(RootChange::resume(store).publish({store.join("snapshots"), store.join("wal")}, &root));
  }
  // The emptied entry goes under a name no listing shows, then as a whole.
  const std::string id = attic_name.substr(6);
  const DirPath removing = store.join("attic/removing-" + id);
  if (entry->exists()) {
    if (auto m = store.dir->rename(entry->rel, removing.rel); !m) return io("removing the attic entry", std::move(m).error());
    KW_TRY(sync_store_dir(store.join("attic")));
  }
  if (auto rm = store.dir->remove_all(removing.rel); !rm) return io("removing the attic entry", std::move(rm).error());
  KW_TRY(sync_store_dir(store.join("attic")));
  return RootChange::resume(store).finish();
}

PersistResult<std::uint64_t> Store::attic_restore(std::string_view id) {
  KW_TRY(check_store_state(kRestoreEntry));
  const std::lock_guard lock(shared_->store_mu);
  KW_TRY(check_store_state(kRestoreEntry));
  const DirPath& root = shared_->root;
  graph::WriteGuard g(*shared_->graph);
  if (auto r = sync_wal(*shared_); !r) return restore_refusal(StoreCause::kJournalSyncFailed, r.error().message());
  const std::uint64_t p = g->last_commit_seq();
  const std::string text(id);
  const auto entry = attic_entry_path(root, "attic/" + text);
  // A name that is no entry is refused as the attic's other readers refuse it.
  const auto unknown = [](std::string reason) {
    return std::unexpected(PE(PE::Store{"use the attic entry", StoreCause::kUnknownAtticEntry, std::move(reason)}));
  };
  if (!entry) return unknown("\"" + text + "\" is not an attic entry name");
  if (!entry->is_dir()) return unknown("the store has no attic entry " + text + " (knotwarden store attic <dir> lists them)");
  KW_ASSIGN_OR_RETURN(const IntentRecord record, read_attic_record(*entry));
  const std::string where = entry->join("ATTIC").display();
  KW_ASSIGN_OR_RETURN(const std::uint64_t target, attic_number(record, "target", where));
  KW_ASSIGN_OR_RETURN(const std::uint64_t base, attic_number(record, "base_snapshot", where));
  KW_ASSIGN_OR_RETURN(const U128 new_lineage, attic_lineage(record, "new_graph_id", where));
  KW_ASSIGN_OR_RETURN(const U128 old_lineage, attic_graph_id(record, where));
  const std::string new_text = lineage_hex(new_lineage);
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(root));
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
    for (const AtticListing& e : entries) {
      if (e.time > newest) {
        newest = e.time;
        newer = e.id;
      }
    }
    const std::string first = newer.empty() ? "" : "restore the newer entry " + newer +
                                                       " first (knotwarden store attic <dir> restore " + newer + "), or ";
    return restore_refusal(StoreCause::kAtticLineageChanged,
                           "the store's lineage changed since that rollback (another rollback or restore; attic entries "
                           "restore newest first); " +
                               first + "fork the entry instead (knotwarden store attic <dir> fork " + text + " <new_dir>)");
  }
  if (p != target) {
    return restore_refusal(StoreCause::kChangedSinceRollback,
                           "the store has new commits since the rollback (it is at commit " + std::to_string(p) +
                               ", the rollback went to " + std::to_string(target) + "); fork the entry instead");
  }
  KW_ASSIGN_OR_RETURN(const std::uint64_t live_marks, history_number(record, "live_marks", where));
  KW_ASSIGN_OR_RETURN(const auto marks_now, marks());
  if (marks_now.size() > live_marks) {
    return restore_refusal(StoreCause::kChangedSinceRollback, "marks were set since the rollback; fork the entry instead");
  }
  const std::string kept = intent_member(record, "live_snapshots").value_or("");
  std::set<std::string> held_then;
  for (std::size_t at = 0; at < kept.size();) {
    const auto comma = kept.find(',', at);
    held_then.insert(kept.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    at = comma == std::string::npos ? kept.size() : comma + 1;
  }
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(root));
  bool base_there = false;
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
  read.memory_limit = shared_->options.memory_limit;
  read.max_value_depth = shared_->options.max_value_depth;
  KW_TRY(rebuild_attic_history(root, text, read));
  IntentRecord intent;
  intent.op = "attic_restore";
  intent.started_at = now_micros();
  intent.files = record.files;
  intent.members = {{"attic", "attic/" + text},
                    {"target", std::to_string(target)},
                    {"old_graph_id", lineage_hex(old_lineage)},
                    {"new_graph_id", new_text}};
  if (const auto split = intent_member(record, "split")) intent.members.emplace_back("split", *split);
  KW_TRY(RootChange::begin(*shared_, intent, "attic restore"));
  {
    const std::lock_guard wal(shared_->wal_mu);
    shared_->writer.reset();
  }
  if (auto r = complete_attic_restore(root, intent); !r) {
    return std::unexpected(stop_after_intent(*shared_, "attic restore", std::move(r).error()));
  }
  if (auto r = reload_store_graph(shared_, g.graph()); !r) {
    const std::string why = r.error().message();
    stop_store(*shared_, "the reload after the restore failed (" + why +
                             "): the graph in memory was emptied; close and reopen the store to complete the restore");
    return restore_refusal(StoreCause::kReloadFailed,
                           "the reload of the graph after the restore failed (" + why +
                               "); the graph in memory was emptied, the store is stopped and writes nothing more; the "
                               "files on disk are intact and the restore completes (or is undone) at the next open: "
                               "close and reopen the store");
  }
  return g->last_commit_seq();
}

}  // namespace knotwarden::persist
