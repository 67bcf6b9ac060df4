// The rollback's steps, carried out from its INTENT record by the rollback
// itself and again by the next open after an interruption: each step looks
// first whether it is done already.
#include <algorithm>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"
#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"

namespace knotwarden::persist {

PersistResult<void> complete_rollback(const DirPath& store, const IntentRecord& r) {
  constexpr std::string_view kWhere = "INTENT";
  KW_ASSIGN_OR_RETURN(const std::uint64_t target, history_number(r, "target", kWhere));
  KW_ASSIGN_OR_RETURN(const std::uint64_t time, history_number(r, "time", kWhere));
  KW_ASSIGN_OR_RETURN(const std::string mode, history_member(r, "mode", kWhere));
  if (mode != "move" && mode != "delete") return std::unexpected(history_record_corrupt(kWhere, "unknown mode " + mode));
  const bool move = mode == "move";
  KW_ASSIGN_OR_RETURN(const std::string old_text, history_member(r, "old_graph_id", kWhere));
  KW_ASSIGN_OR_RETURN(const std::string new_text, history_member(r, "new_graph_id", kWhere));
  const auto old_lineage = parse_lineage_hex(old_text);
  const auto new_lineage = parse_lineage_hex(new_text);
  if (!old_lineage) return std::unexpected(history_record_corrupt(kWhere, "\"old_graph_id\" is not a lineage id"));
  if (!new_lineage) return std::unexpected(history_record_corrupt(kWhere, "\"new_graph_id\" is not a lineage id"));
  KW_ASSIGN_OR_RETURN(const std::string attic_name, history_member(r, "attic", kWhere));
  const auto entry = attic_entry_path(store, attic_name);
  if (!entry) return std::unexpected(history_record_corrupt(kWhere, "unsafe path " + attic_name));
  // Every name is checked before the first change.
  std::vector<std::pair<std::string, DirPath>> leaving;
  for (const std::string& f : r.files) {
    auto p = history_path(store, f);
    if (!p) return std::unexpected(history_record_corrupt(kWhere, "unsafe path " + f));
    leaving.emplace_back(f, std::move(*p));
  }
  std::optional<std::pair<DirPath, std::uint64_t>> split;
  if (const auto name = intent_member(r, "split")) {
    auto p = history_path(store, *name);
    if (!p || !name->starts_with("wal/")) return std::unexpected(history_record_corrupt(kWhere, "unsafe path " + *name));
    KW_ASSIGN_OR_RETURN(const std::uint64_t offset, history_number(r, "split_offset", kWhere));
    split = std::pair{std::move(*p), offset};
  }
  std::string kept;
  if (const auto hex = intent_member(r, "kept")) {
    auto bytes = unhex_bytes(*hex);
    if (!bytes) return std::unexpected(history_record_corrupt(kWhere, "\"kept\" is not hex"));
    kept = std::move(*bytes);
  }
  const auto io = [](std::string_view context, error::OsError e) { return std::unexpected(io_error(context, std::move(e))); };
  const std::string next_segment = "wal/" + wal_segment_file_name(target == kMaxCommit ? target : target + 1);

  if (move) {
    for (const char* sub : {"", "/snapshots", "/wal"}) {
      if (auto c = store.dir->create_dir_all(entry->rel + sub); !c) return io("creating the attic", std::move(c).error());
    }
    if (!entry->join("ATTIC").exists()) {
      IntentRecord record = r;
      record.op = "attic";
      for (auto& [key, value] : record.members) {
        if (key == "old_graph_id") key = "graph_id";
      }
      KW_TRY(write_store_file(*entry, "ATTIC", encode_record_object(record)));
    }
    // Every new name on the way down is made durable: a live segment is
    // cut once its whole copy is in the entry, and that copy must not go
    // with an attic folder a power loss forgot.
    KW_TRY(sync_store_dir(*entry));
    KW_TRY(sync_store_dir(store.join("attic")));
    KW_TRY(sync_store_dir(store));
  }
  for (const auto& [name, path] : leaving) {
    auto kind = store.dir->kind(path.rel);
    if (!kind) return io("moving the rolled-back history to the attic", std::move(kind).error());
    if (*kind == EntryKind::kMissing) continue;
    if (name.starts_with("wal/")) {
      // After a crash the live segment of that name may be the new
      // lineage's own: it never goes over the attic's copy of the old one.
      KW_ASSIGN_OR_RETURN(const auto lineage, segment_lineage(path));
      if (lineage == *new_lineage) continue;
    }
    if (move) {
      if (auto m = move_history(*store.dir, path.rel, entry->join(name).rel); !m) {
        return io("moving the rolled-back history to the attic", std::move(m).error());
      }
    } else if (auto d = store.dir->remove_all(path.rel); !d) {
      return io("deleting the rolled-back history", std::move(d).error());
    }
  }
  if (move) {
    // The moved names made durable in the attic before any later sync of
    // snapshots/ or wal/ makes their leaving durable: a power loss in
    // between would otherwise lose them from both places.
    KW_TRY(sync_store_dir(entry->join("snapshots")));
    KW_TRY(sync_store_dir(entry->join("wal")));
  }
  if (split) {
    const auto& [seg, offset] = *split;
    auto len = store.dir->len(seg.rel);
    if (!len) return io("splitting a WAL segment", std::move(len).error());
    if (*len > offset) {
      const std::string name = strip_dir_prefix(seg.rel, store.rel);
      const DirPath copy = entry->join(name);
      if (move && !copy.exists()) {
        // The whole segment goes to the attic first; only then is the
        // live one cut.
        const DirPath tmp = entry->join(name + ".tmp");
        {
          auto w = tmp.dir->create(tmp.rel, false);
          if (!w) return io("copying a WAL segment to the attic", std::move(w).error());
          KW_TRY(copy_file_range_to_backup(seg, 0, *len, **w));
          if (auto s = (*w)->sync(); !s) return io("copying a WAL segment to the attic", std::move(s).error());
        }
        if (auto m = store.dir->rename(tmp.rel, copy.rel); !m) return io("copying a WAL segment to the attic", std::move(m).error());
        KW_TRY(sync_store_dir(entry->join("wal")));
      }
      if (auto t = store.dir->truncate(seg.rel, offset); !t) return io("splitting a WAL segment", std::move(t).error());
    }
  }
  KW_ASSIGN_OR_RETURN(const auto next_lineage, store.join(next_segment).exists()
                                                   ? segment_lineage(store.join(next_segment))
                                                   : PersistResult<std::optional<U128>>(std::optional<U128>()));
  if (next_lineage != *new_lineage) {
    // The new lineage starts at target + 1 in a segment of its own (with
    // the marks the old one had set at the target).
    KW_TRY(write_lineage_segment(store, target == kMaxCommit ? target : target + 1, *new_lineage, *old_lineage, kept));
  }
  KW_TRY(cut_marks_after(store, target));
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(store));
  RootRecord root = std::move(picked.record);
  if (root.lineage != *new_lineage) {
    root.lineage = *new_lineage;
    root.lineages.insert(root.lineages.begin(), StoreLineage{*new_lineage, target, time});
  }
  root.refused_record.reset();
  root.newest_segment = target == kMaxCommit ? target : target + 1;
  const RootChange change = RootChange::resume(store);
  if (move) {
    KW_TRY(change.publish({entry->join("snapshots"), entry->join("wal"), store.join("snapshots"), store.join("wal")},
                          &root));
  } else {
    KW_TRY(change.publish({store.join("snapshots"), store.join("wal")}, &root));
  }
  return change.finish();
}

}  // namespace knotwarden::persist
