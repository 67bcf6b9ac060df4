// The attic restore's steps, carried out from its INTENT record by the
// restore itself and again by the next open after an interruption: each
// step looks first whether it is done already.
#include <algorithm>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"
#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"

namespace knotwarden::persist {

namespace {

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

}  // namespace knotwarden::persist
