/*
 * Rolls an open store back in place to an earlier commit. The target is first resolved to a commit
 * number, then the snapshots and WAL files are read to find what lies after it. That plan is
 * gathered in one intent record before RootChange::begin, so the target's refusals come before a
 * file is moved or cut. Then the WAL writer is dropped, complete_rollback changes the files as the
 * intent says, and the graph is reloaded from them. The graph's write guard is held from the first
 * step to the last.
 */
#include "knotwarden/persist/store/lineage/rollback.hpp"

#include <algorithm>
#include <mutex>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_core.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/lineage/fork.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

std::unexpected<PE> rollback_refusal(StoreCause cause, std::string reason) {
  return std::unexpected(PE(PE::Store{kRollBackOperation, cause, std::move(reason)}));
}

// The first commit record after `target`: (segment, frame offset).
PersistResult<std::optional<std::pair<WalSegment, std::uint64_t>>> find_split(const std::vector<WalSegment>& segments,
                                                                          std::uint64_t target) {
  // Stays at kMaxCommit instead of stepping past the largest commit number.
  const std::uint64_t next = target == kMaxCommit ? target : target + 1;
  std::size_t from = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Later matches overwrite earlier ones, so the segments must come in commit order. With
    // segments starting at 1, 6 and 11 and target 10, next is 11 and the scan starts at the third;
    // if none matches it starts at the first.
    if (segments[i].first_commit <= next) from = i;
  }
  for (std::size_t i = from; i < segments.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(segments[i]));
    KW_ASSIGN_OR_RETURN(WalReader reader, WalReader::open(std::move(source), i, 128));
    reader.set_last_segment(i + 1 == segments.size());
    while (true) {
      KW_ASSIGN_OR_RETURN(auto rec, reader.next());
      if (!rec) break;
      // Other records, such as marks, are passed over. Those standing between the target's commit
      // and the next one lie before the returned offset and so count as history to keep.
      if (std::holds_alternative<CommitEntry>(rec->entry) && rec->commit_seq > target) {
        return std::optional<std::pair<WalSegment, std::uint64_t>>(std::pair{segments[i], rec->offset});
      }
    }
  }
  return std::optional<std::pair<WalSegment, std::uint64_t>>();
}

}  // namespace

PersistResult<RollbackOutcome> roll_back_store(const std::shared_ptr<StoreShared>& shared, const RecoveryTarget& target,
                                             bool delete_history) {
  const DirPath& root = shared->root;
  graph::WriteGuard g(*shared->graph);
  // load_state_at and find_split read the WAL from its files, so the journal is synced before
  // either looks at them.
  if (auto r = sync_wal(*shared); !r) return rollback_refusal(StoreCause::kJournalSyncFailed, r.error().message());
  const std::uint64_t p = g->last_commit_seq();
  // Starting at the current commit makes Latest fall into the refusal below: at commit 20, Latest
  // gives t = 20 and CommitSeq 25 gives t = 25, and both are refused.
  std::uint64_t t = p;
  if (const auto* c = std::get_if<RecoveryTarget::CommitSeq>(&target.v)) t = c->n;
  if (std::holds_alternative<RecoveryTarget::Time>(target.v) || std::holds_alternative<RecoveryTarget::Mark>(target.v)) {
    // A time or a mark has no commit number of its own, so the state there is loaded just to learn
    // its commit; an unknown mark ends the rollback here with the loader's own error.
    KW_ASSIGN_OR_RETURN(const LoadedState at, load_state_at(root, target, shared->options));
    t = at.commit_seq;
  }
  if (t >= p) {
    return rollback_refusal(StoreCause::kNothingAfterTarget, "the store is at commit " + std::to_string(p) +
                                                                 ": there is nothing after commit " + std::to_string(t));
  }
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(root));
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(root));
  std::optional<std::uint64_t> base;
  for (const SnapshotEntry& s : snapshots) {
    // The last match wins, which needs the listing in ascending order: with snapshots at 7 and 12,
    // target 9 takes 7. Without a base there is nothing to replay the WAL onto.
    if (s.commit <= t) base = s.commit;
  }
  if (!base) {
    return std::unexpected(PE(PE::TargetNotReached{"commit " + std::to_string(t), "no snapshot at or before it (pruned)"}));
  }
  KW_ASSIGN_OR_RETURN(const auto segments, list_wal_segments(root));
  KW_ASSIGN_OR_RETURN(const auto found, find_split(segments, t));
  if (!found) {
    return rollback_refusal(StoreCause::kNothingAfterTarget, "the WAL holds no commit after commit " + std::to_string(t));
  }
  const auto& [split_segment, split_offset] = *found;

  const std::uint64_t started = now_micros();
  std::uint64_t probe = started;
  std::string id = attic_entry_id(probe, t);
  // Entry names carry a stamp in whole seconds, so a second rollback to the same target within one
  // second would collide. The probe moves on by 1000000 microseconds until neither the entry nor
  // its removal name exists; the intent still records the real start time.
  while (root.join("attic/" + id).exists() || root.join("attic/removing-" + id).exists()) {
    probe = std::min<std::uint64_t>(probe + 1000000, static_cast<std::uint64_t>(INT64_MAX));
    id = attic_entry_id(probe, t);
  }
  IntentRecord intent;
  intent.op = "rollback";
  intent.started_at = started;
  KW_ASSIGN_OR_RETURN(const auto incomplete, list_incomplete_snapshots(root));
  std::vector<SnapshotEntry> dirs = snapshots;
  dirs.insert(dirs.end(), incomplete.begin(), incomplete.end());
  std::sort(dirs.begin(), dirs.end(), [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.commit < b.commit; });
  RollbackOutcome out;
  out.target = t;
  out.previous_commit_seq = p;
  // Incomplete snapshots after the target leave with the others, but the outcome's snapshots_moved
  // counts complete ones only.
  for (const SnapshotEntry& s : dirs) {
    if (s.commit > t) intent.files.push_back(strip_dir_prefix(s.path.rel, root.rel));
  }
  for (const SnapshotEntry& s : snapshots) {
    if (s.commit > t) out.snapshots_moved.push_back(s.commit);
  }
  // True when no commit up to the target sits in the split segment. For target 13, a segment
  // starting at 14 leaves as a file, while one starting at 13 stays and is cut at the frame of
  // commit 14.
  const bool whole = split_offset <= kJournalHeaderBytes || split_segment.first_commit == t + 1;
  for (const WalSegment& s : segments) {
    if (s.first_commit > split_segment.first_commit || (s.first_commit == split_segment.first_commit && whole)) {
      intent.files.push_back(strip_dir_prefix(s.path.rel, root.rel));
      ++out.segments_touched;
    }
  }
  const U128 new_lineage = value::new_uuid_v7();
  intent.members = {{"target", std::to_string(t)},
                    {"last_commit", std::to_string(p)},
                    {"base_snapshot", std::to_string(*base)},
                    {"mode", delete_history ? "delete" : "move"},
                    {"old_graph_id", lineage_hex(picked.record.lineage)},
                    {"new_graph_id", lineage_hex(new_lineage)},
                    {"time", std::to_string(started)},
                    {"attic", "attic/" + id},
                    {"reason", "rollback to " + recovery_target_text(target)}};
  // The segment leaves as a file, yet records before its first commit, such as marks set at the
  // target, belong to the history that stays. Their bytes travel in the intent as "kept".
  if (split_offset > kJournalHeaderBytes && split_segment.first_commit == t + 1) {
    auto bytes = root.dir->read_exact_at(split_segment.path.rel, kJournalHeaderBytes, split_offset - kJournalHeaderBytes);
    if (!bytes) return std::unexpected(io_error("reading a WAL segment", std::move(bytes).error()));
    intent.members.emplace_back("kept", hex_bytes(*bytes));
  } else if (!whole) {
    intent.members.emplace_back("split", strip_dir_prefix(split_segment.path.rel, root.rel));
    intent.members.emplace_back("split_offset", std::to_string(split_offset));
    ++out.segments_touched;
  }
  // What the store held when the entry left it: a restore is only for a
  // store that has not moved on since.
  std::string kept_snapshots;
  for (const SnapshotEntry& s : snapshots) {
    if (s.commit <= t) kept_snapshots += (kept_snapshots.empty() ? "" : ",") + std::to_string(s.commit);
  }
  intent.members.emplace_back("live_snapshots", kept_snapshots);
  KW_ASSIGN_OR_RETURN(const auto marks_now, marks_in_history(root));
  std::uint64_t live_marks = 0;
  // A mark at the target itself stays live: marks at 4, 9 and 15 with target 13 count as 2.
  for (const Mark& m : marks_now) live_marks += m.commit_seq <= t ? 1 : 0;
  intent.members.emplace_back("live_marks", std::to_string(live_marks));
  // The intent names an attic path in both modes; the caller gets the id only when the history is
  // moved.
  if (!delete_history) out.attic = id;

  // Held to the end, the reload included: verify() waits for all of it.
  KW_ASSIGN_OR_RETURN(const RootChange change, RootChange::begin(*shared, intent, "rollback"));
  {
    const std::lock_guard wal(shared->wal_mu);
    // The writer works on a WAL that is about to be moved or cut, so it must be gone before
    // complete_rollback runs.
    shared->writer.reset();
  }
  // From here the plan is on disk and some steps may be done, so a failure stops the store instead
  // of returning it to use; the next open finishes the work.
  if (auto r = complete_rollback(root, intent); !r) {
    return std::unexpected(stop_after_intent(*shared, "rollback", std::move(r).error()));
  }
  // The files are already at the target, so the old graph in memory cannot be kept. If the reload
  // fails, the store is stopped before the error is returned.
  if (auto r = reload_store_graph(shared, g.graph()); !r) {
    const std::string why = r.error().message();
    stop_store(*shared, "the reload after the rollback failed (" + why +
                             "): the graph in memory was emptied; close and reopen the store to complete the rollback");
    return rollback_refusal(StoreCause::kReloadFailed,
                            "the reload of the graph after the rollback failed (" + why +
                                "); the graph in memory was emptied, the store is stopped and writes nothing more; the "
                                "files on disk are intact and the rollback completes (or is undone) at the next open: "
                                "close and reopen the store");
  }
  // Taken from the reloaded graph, so the caller learns where the store really stands and not just
  // what was planned.
  out.target = g->last_commit_seq();
  return out;
}

}  // namespace knotwarden::persist
