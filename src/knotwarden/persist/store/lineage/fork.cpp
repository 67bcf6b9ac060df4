/*
 * Rebuilds a store's graph at a chosen point of its history, writes such a state out as a new
 * store, and copies a whole store directory under a new id. For a fork, a snapshot is picked and
 * the WAL replayed over it up to the target; the graph then gets a fresh lineage before it is
 * written to the destination. A conversion copies files instead, leaves the root files for last,
 * and verifies the result before it reports success. Both take hold of the destination before
 * their other steps. Results are expected values, and a failed conversion also clears what it
 * wrote.
 */
#include "knotwarden/persist/store/lineage/fork.hpp"

#include <algorithm>
#include <mutex>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/snapshot_replay.hpp"
#include "knotwarden/persist/store/backup/backup.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/create_store.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/verify/verify.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// The marks of a store: its index, or what its WAL records when the index
// is missing or damaged.
PersistResult<std::vector<Mark>> store_marks(const DirPath& store, const std::vector<WalSegment>& segments) {
  // An error is passed on; a success without a value is what leads to the scan of the WAL.
  KW_ASSIGN_OR_RETURN(auto read, read_marks_file(store));
  if (read) return std::move(*read);
  std::vector<Mark> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(segments[i]));
    // A segment the reader cannot open is skipped, and the marks of the others still count.
    auto reader = WalReader::open(std::move(source), i, 128);
    if (!reader) continue;
    // Only the final segment is flagged, as it is the one where writing may have stopped partway.
    reader->set_last_segment(i + 1 == segments.size());
    while (true) {
      auto rec = reader->next();
      // The end of a segment and a record that cannot be read both end this loop. Marks met so far
      // are kept, and the next segment is tried.
      if (!rec || !*rec) break;
      if (const auto* m = std::get_if<MarkEntry>(&(*rec)->entry)) out.push_back(m->mark);
    }
  }
  return out;
}

}  // namespace

// The state is that of the last snapshot that fits the target, with the journal replayed over it.
// A mark is first turned into its commit number, so the steps after that have no mark to look up.
PersistResult<LoadedState> load_state_at(const DirPath& store, const RecoveryTarget& given, const StoreOptions& options) {
  KW_TRY(read_root_copies(store));
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(store));
  const RootRecord& root = picked.record;
  if (root.version > kRootFormatVersion) {
    return std::unexpected(PE(PE::UnsupportedVersion{"store " + store.display(), root.version, kRootFormatVersion}));
  }
  KW_ASSIGN_OR_RETURN(std::vector<WalSegment> segments, list_wal_segments(store));
  // With the refused record at commit 50, a segment starting at 51 is dropped, while one starting
  // at 50 or earlier stays, since it can hold commits from before the refusal.
  if (root.refused_record) {
    std::erase_if(segments, [&](const WalSegment& s) { return s.first_commit > root.refused_record->first; });
  }
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store));
  RecoveryTarget target = given;
  if (const auto* m = std::get_if<RecoveryTarget::Mark>(&given.v)) {
    KW_ASSIGN_OR_RETURN(const auto marks, store_marks(store, segments));
    const auto it = std::find_if(marks.begin(), marks.end(), [&](const Mark& k) { return k.name == m->name; });
    if (it == marks.end()) {
      return std::unexpected(PE(PE::TargetNotReached{recovery_target_text(given), "no such mark in the store"}));
    }
    // A mark can outlive the history it points into: one at commit 5 cannot be reached when the
    // oldest snapshot is at 20. With no snapshots at all, the search for a base below reports the
    // failure.
    if (!snapshots.empty() && snapshots.front().commit > it->commit_seq) {
      return std::unexpected(PE(PE::TargetNotReached{
          recovery_target_text(given), "the mark is at commit " + std::to_string(it->commit_seq) +
                                           ", before the oldest snapshot (commit " +
                                           std::to_string(snapshots.front().commit) +
                                           "): a prune removed the history it needs"}));
    }
    target = RecoveryTarget{RecoveryTarget::CommitSeq{it->commit_seq}};
  }
  // Points into `snapshots`, which must stay unchanged for as long as the pointer is used.
  const SnapshotEntry* base = nullptr;
  // There is no break, because the list runs from oldest to newest and the last fit wins: with
  // snapshots at 10, 20 and 30, commit 25 gets the one at 20. A target that is neither a commit
  // nor a time gets the newest. Each manifest is read, so one that fails ends the call even if its
  // snapshot would not be chosen.
  for (const SnapshotEntry& s : snapshots) {
    KW_ASSIGN_OR_RETURN(const SnapshotListing listing, read_manifest_listing(s.path));
    bool fits = true;
    if (const auto* c = std::get_if<RecoveryTarget::CommitSeq>(&target.v)) fits = s.commit <= c->n;
    // The snapshot of a store's start holds no commit: its time is when it
    // was written, and a time before that is before the store's start.
    if (const auto* t = std::get_if<RecoveryTarget::Time>(&target.v)) {
      fits = (listing.commit_seq == 0 ? listing.created_at : listing.last_commit_at) <= t->micros;
    }
    if (fits) base = &s;
  }
  if (base == nullptr) {
    return std::unexpected(PE(PE::TargetNotReached{recovery_target_text(given),
                                                   "no snapshot at or before it (pruned, or before the store's start)"}));
  }
  // The first commit the replay needs. At the largest value the sum would wrap to 0, so it stays
  // put.
  const std::uint64_t after = base->commit == kMax ? kMax : base->commit + 1;
  std::size_t from = 0;
  // Finds the last segment that starts at or before that commit. For a base at 20, segments
  // starting at 1, 15 and 40 give the one at 15, as commit 21 lies within it; were there one
  // starting at 21, it would be chosen. If none starts early enough, all are used.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].first_commit <= after) from = i;
  }
  RecoveryRequest request;
  KW_ASSIGN_OR_RETURN(std::string image, pack_snapshot_dir(base->path));
  request.image = std::move(image);
  request.target = target;
  for (const auto& [id, bound] : lineage_bounds(root)) request.lineages.push_back({id, bound, 0});
  // Segments past the target are handed over too; the replay has the target and stops by it.
  for (std::size_t i = from; i < segments.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(segments[i]));
    request.journals.push_back(std::move(source));
  }
  request.read_options.memory_limit = options.memory_limit;
  request.read_options.max_value_depth = options.max_value_depth;
  KW_ASSIGN_OR_RETURN(Recovered rec, load_packed_snapshot_and_replay(std::move(request)));
  LoadedState out;
  // Must be read before the graph is moved out below.
  out.commit_seq = rec.graph.last_commit_seq();
  out.marks_met = std::move(rec.report.marks);
  out.graph = std::move(rec.graph);
  return out;
}

// The new store starts from the state at the target and does not take over the source's marks;
// those in reach are listed in the outcome, so that the caller can tell the user.
PersistResult<ForkOutcome> fork_store_dir(const DirPath& source, const RecoveryTarget& target, const DirPath& dest) {
  // Written through the handle taken here, whatever its path names later.
  const auto hold = hold_target(dest);
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(source));
  StoreOptions options;
  // The source's own settings are used, not the defaults; a recorded chunk size of 0 is raised to
  // 1.
  options.chunk_size = std::max<std::uint32_t>(picked.record.chunk_size, 1);
  options.damage_continue = picked.record.damage_continue;
  KW_ASSIGN_OR_RETURN(LoadedState state, load_state_at(source, target, options));
  const U128 lineage = value::new_uuid_v7();
  // Set before the store is written, so that the graph carries the same lineage as the first entry
  // of the list below.
  state.graph.set_lineage_id(lineage);
  // The newest lineage comes first: forking at commit 40 from a store with lineages B, A gives the
  // new one from 40, then B, A.
  std::vector<StoreLineage> lineages{{lineage, state.commit_seq, now_micros()}};
  lineages.insert(lineages.end(), picked.record.lineages.begin(), picked.record.lineages.end());
  SnapshotOptions writer;
  KW_ASSIGN_OR_RETURN(const RootRecord made, create_store_dir(dest, state.graph, std::move(lineages), writer, options));
  // Read back from the destination, and checked for being empty, because back() on an empty list
  // is undefined.
  KW_ASSIGN_OR_RETURN(const auto listings, read_snapshot_listings(dest));
  if (listings.empty()) {
    return std::unexpected(PE(PE::Store{"fork the store", error::StoreCause::kChangedConcurrently,
                                        "the new store has no snapshot"}));
  }
  ForkOutcome out;
  out.listing = listings.back();
  out.store_id = made.store_id;
  KW_ASSIGN_OR_RETURN(const auto segments, list_wal_segments(source));
  KW_ASSIGN_OR_RETURN(const auto marks, store_marks(source, segments));
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(source));
  // Marks before the oldest snapshot are left out, as a fork could not reach them either. With
  // that snapshot at 20 and a fork at 40, marks at 5, 25 and 45 leave only the one at 25.
  const std::uint64_t oldest = snapshots.empty() ? 0 : snapshots.front().commit;
  for (const Mark& m : marks) {
    if (m.commit_seq <= state.commit_seq && m.commit_seq >= oldest) out.marks_not_carried.push_back(m);
  }
  return out;
}

PersistResult<ConvertCounts> convert_store_dir(const DirPath& source, const DirPath& target) {
  // Written through the handle taken here, whatever its path names later.
  const auto hold = hold_target(target);
  KW_TRY(read_root_copies(source));
  if (!source.is_dir() || (!source.join("GRAPH").is_file() && !source.join("GRAPH.copy").is_file())) {
    return std::unexpected(PE(PE::NotAStore{source.display(), "it has no GRAPH file"}));
  }
  KW_ASSIGN_OR_RETURN(const auto lock, lock_store_dir(source));
  // Beyond this check the target holds nothing of anyone else's, which the cleanup on failure
  // relies on.
  if (is_nonempty_dir(target)) return std::unexpected(PE(PE::DirectoryNotEmpty{target.display()}));
  // Asked before the directory is created, since afterwards the answer would be yes in either
  // case. The cleanup needs to know which it was.
  const bool existed = target.dir->kind(target.rel).value_or(EntryKind::kMissing) != EntryKind::kMissing;
  // A target that cannot be made a directory (a file, a device) was never
  // ours: it is refused before the cleanup below could touch it.
  if (auto r = target.dir->create_dir_all(target.rel); !r) {
    return std::unexpected(io_error("creating the store directory", std::move(r).error()));
  }
  ConvertCounts counts;
  // The copy runs in a lambda so that its many early returns all pass through the one cleanup
  // below.
  auto run = [&]() -> PersistResult<void> {
    std::vector<std::string> roots;
    // An explicit stack: a store's tree is shallow, but nothing here
    // trusts that.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      auto entries = source.dir->list(source.join(dir).rel);
      if (!entries) return std::unexpected(io_error("listing the store to copy", std::move(entries).error()));
      for (const DirListEntry& e : *entries) {
        const std::string name = dir.empty() ? e.name : dir + "/" + e.name;
        if (e.is_dir) {
          // Temporary directories are skipped at any depth, while the file names left out below
          // count only at the top level.
          if (e.name.starts_with("tmp-")) continue;
          if (auto r = target.dir->create_dir_all(target.join(name).rel); !r) {
            return std::unexpected(io_error("creating the store directory", std::move(r).error()));
          }
          pending.push_back(name);
          continue;
        }
        if (dir.empty() && (e.name == "LOCK" || e.name == "BACKUP" || e.name.ends_with(".tmp"))) continue;
        // Root files are held back: they need the new store id, and a copy cut short before they
        // are written has none. Only the names the source has are noted, so a lone GRAPH.copy
        // stays alone.
        if (dir.empty() && (e.name == "GRAPH" || e.name == "GRAPH.copy")) {
          roots.push_back(e.name);
          continue;
        }
        const DirPath from = source.join(name);
        auto len = from.dir->len(from.rel);
        if (!len) return std::unexpected(io_error("reading a file to copy", std::move(len).error()));
        auto w = target.dir->create(target.join(name).rel, true);
        if (!w) return std::unexpected(io_error("writing the copy", std::move(w).error()));
        KW_TRY(copy_file_to_backup(from, *len, **w));
        if (auto r = (*w)->sync(); !r) return std::unexpected(io_error("writing the copy", std::move(r).error()));
        ++counts.files;
        counts.bytes += *len;
      }
      // Each file is synced before its directory. Subdirectories listed here get their own sync
      // when their turn comes.
      KW_TRY(sync_store_dir(target.join(dir)));
    }
    if (!roots.empty()) {
      // Whichever root files the source had, all are written with the same bytes: the picked
      // record with only its store id replaced.
      KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(source));
      picked.record.store_id = value::new_uuid_v7();
      const std::string bytes = encode_root_file(picked.record);
      for (const std::string& name : roots) {
        KW_TRY(write_store_file(target, name, bytes));
        ++counts.files;
        counts.bytes += bytes.size();
      }
    }
    // The top directory was synced before the root files were added, so it needs a second sync.
    KW_TRY(sync_store_dir(target));
    // Success is reported only after the finished copy passes verification; otherwise its problems
    // are joined into one message and the copy is cleared.
    KW_ASSIGN_OR_RETURN(const VerifyReport check, verify_store_dir(target, std::nullopt));
    if (!check.ok()) {
      std::string list;
      for (const error::VerifyProblem& p : check.problems) list += (list.empty() ? "" : "; ") + problem_text(p);
      return std::unexpected(PE(PE::Store{"convert the store", error::StoreCause::kCopyDoesNotVerify,
                                          "the copy in " + target.display() + " does not verify: " + list}));
    }
    return {};
  };
  if (auto r = run(); !r) {
    clear_dir(target, existed);
    return std::unexpected(std::move(r).error());
  }
  return counts;
}

}  // namespace knotwarden::persist

