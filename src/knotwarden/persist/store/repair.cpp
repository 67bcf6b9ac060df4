#include "knotwarden/persist/store/repair.hpp"

#include <algorithm>
#include <mutex>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/snapshot/snapshot_replay.hpp"
#include "knotwarden/persist/store/backup.hpp"
#include "knotwarden/persist/store/create_store.hpp"
#include "knotwarden/persist/store/internal/backup_files.hpp"
#include "knotwarden/persist/store/internal/maintenance.hpp"
#include "knotwarden/persist/store/internal/store_shared.hpp"
#include "knotwarden/persist/store/root_file.hpp"
#include "knotwarden/persist/store/snapshot_dir.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/persist/store/verify.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// What the readable WAL after a snapshot gives: the last commit of the
// unbroken run of readable commit records that continues it.
struct ReadableRun {
  std::uint64_t last = 0;
  std::uint64_t highest_seen = 0;  // the highest commit any readable record names
};

ReadableRun readable_run(const std::vector<WalSegment>& segments, std::uint64_t base) {
  ReadableRun out{base, base};
  bool broken = false;
  const std::uint64_t next = base == kMaxCommit ? base : base + 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Segments wholly before the snapshot are not needed.
    if (i + 1 < segments.size() && segments[i + 1].first_commit <= next) continue;
    std::vector<error::VerifyProblem> ignored;
    auto scanned = scan_backup_segment(segments[i].path, segments[i], std::nullopt, i + 1 == segments.size(), ignored);
    if (!scanned) {
      broken = true;
      continue;
    }
    for (const auto& [offset, commit] : scanned->commits) {
      out.highest_seen = std::max(out.highest_seen, commit);
      if (broken || commit <= out.last) continue;
      if (commit != out.last + 1) {
        broken = true;
        continue;
      }
      out.last = commit;
    }
    // Damage ends the run: records after it cannot be applied in order.
    if (!ignored.empty()) broken = true;
  }
  return out;
}

struct Salvaged {
  graph::TraversalGraph graph;
  std::optional<std::uint64_t> snapshot;
  std::uint64_t highest_seen = 0;
  std::vector<std::string> notes;
};

// The newest snapshot that loads, and the readable WAL after it.
StoreResult<Salvaged> salvage(const DirPath& store, const std::optional<RootRecord>& root, const StoreOptions& options) {
  Salvaged out;
  ReadOptions read;
  read.memory_limit = options.memory_limit;
  read.max_value_depth = options.max_value_depth;
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store));
  for (const SnapshotEntry& s : snapshots) {
    out.highest_seen = std::max(out.highest_seen, s.commit);
  }
  std::optional<SnapshotEntry> base;
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    if (check_snapshot_dir(it->path, read)) {
      base = *it;
      break;
    }
  }
  if (!base) return std::unexpected(PE(PE::NotAStore{store.display(), "no snapshot of it loads"}));
  out.snapshot = base->commit;
  auto segments = list_wal_segments(store);
  std::vector<WalSegment> wal = segments ? std::move(*segments) : std::vector<WalSegment>();
  if (root && root->refused_record) {
    std::erase_if(wal, [&](const WalSegment& s) { return s.first_commit > root->refused_record->first; });
  }
  const ReadableRun run = readable_run(wal, base->commit);
  out.highest_seen = std::max(out.highest_seen, run.highest_seen);
  RecoveryRequest request;
  KW_ASSIGN_OR_RETURN(std::string image, pack_snapshot_dir(base->path));
  request.image = std::move(image);
  request.target = RecoveryTarget{RecoveryTarget::CommitSeq{run.last}};
  if (root) {
    for (const auto& [id, bound] : lineage_bounds(*root)) request.lineages.push_back({id, bound, 0});
  }
  const std::uint64_t next = base->commit == kMaxCommit ? base->commit : base->commit + 1;
  if (run.last > base->commit) {
    for (std::size_t i = 0; i < wal.size(); ++i) {
      if (i + 1 < wal.size() && wal[i + 1].first_commit <= next) continue;
      KW_ASSIGN_OR_RETURN(auto source, open_segment_source(wal[i]));
      request.journals.push_back(std::move(source));
    }
  }
  request.read_options = read;
  auto rec = load_packed_snapshot_and_replay(std::move(request));
  if (!rec) {
    out.notes.push_back("the WAL after snapshot " + std::to_string(base->commit) +
                        " could not be replayed: " + rec.error().message());
    graph::TraversalGraph only;
    KW_TRY(load_snapshot_dir(base->path, read, only));
    out.graph = std::move(only);
    return out;
  }
  out.graph = std::move(rec->graph);
  return out;
}

std::string repair_report_text(const RepairOutcome& o) {
  std::string out = "repaired store at commit " + std::to_string(o.commit_seq);
  if (o.from_snapshot) out += " (from the snapshot at commit " + std::to_string(*o.from_snapshot) + " and the WAL after it)";
  out += o.lossless ? ": lossless\n" : ": NOT lossless\n";
  for (const error::VerifyProblem& p : o.damage) {
    out += "  DAMAGE " + p.path + (p.offset ? " at byte " + std::to_string(*p.offset) : "") + ": " + p.reason + "\n";
  }
  if (o.lost_commits) {
    out += "  LOST commits " + std::to_string(o.lost_commits->first) + " to " + std::to_string(o.lost_commits->second) +
           " (the last one the damaged store's files name)\n";
  } else if (!o.lossless) {
    out += "  LOST at least the commit after " + std::to_string(o.commit_seq) + " (its record is damaged)\n";
  }
  if (o.lineage_approximate_before) {
    out += "  the lineage before commit " + std::to_string(*o.lineage_approximate_before) +
           " is approximate (both GRAPH copies were damaged)\n";
  }
  for (const Mark& m : o.marks_not_carried) {
    out += "  mark not carried: " + m.name + " (commit " + std::to_string(m.commit_seq) + ")\n";
  }
  return out;
}

}  // namespace

StoreResult<RepairOutcome> repair_store_to(const DirPath& store, const DirPath& dest, const StoreOptions& options) {
  KW_TRY(check_new_store_dir(dest));
  const bool existed = dest.dir->kind(dest.rel).value_or(EntryKind::kMissing) != EntryKind::kMissing;
  RepairOutcome out;
  // The scan: verification reads every file and changes none. A store it
  // cannot go through is never vouched for as lossless.
  bool scanned = true;
  if (auto v = verify_store_dir(store, std::nullopt)) {
    out.damage = std::move(v->problems);
    out.last_known_commit = v->last_wal_commit;
  } else {
    out.damage.push_back(problem_from_error(store, v.error()));
    scanned = false;
  }
  std::optional<RootRecord> root;
  if (auto picked = read_root_file(store)) root = std::move(picked->record);
  KW_ASSIGN_OR_RETURN(Salvaged state, salvage(store, root, options));
  out.from_snapshot = state.snapshot;
  out.commit_seq = state.graph.last_commit_seq();
  out.last_known_commit = std::max({out.last_known_commit, state.highest_seen,
                                    root && root->clean_close_commit ? *root->clean_close_commit : 0});
  if (out.last_known_commit > out.commit_seq) out.lost_commits = std::pair{out.commit_seq + 1, out.last_known_commit};
  // Damage in the WAL after the repaired commit may hide records no file
  // names any more: only a scan that found no WAL damage past it vouches
  // that nothing was dropped.
  const bool wal_damage = std::any_of(out.damage.begin(), out.damage.end(), [](const error::VerifyProblem& p) {
    return p.path == "wal" || p.path.starts_with("wal/");
  });
  out.lossless = scanned && !out.lost_commits && !wal_damage && state.notes.empty();
  for (std::string& n : state.notes) out.damage.push_back({".", std::nullopt, std::move(n)});

  std::vector<StoreLineage> lineages;
  if (root) {
    lineages = root->lineages;
  } else {
    out.lineage_approximate_before = out.commit_seq;
    lineages.push_back({state.graph.lineage_id(), 0, now_micros()});
  }
  StoreOptions made = options;
  made.chunk_size = std::max<std::uint32_t>(root ? root->chunk_size : options.chunk_size, 1);
  made.damage_continue = root ? root->damage_continue : options.damage_continue;
  SnapshotOptions writer;
  writer.name = "repaired";
  KW_TRY(create_store_dir(dest, state.graph, std::move(lineages), writer, made));
  auto check = verify_store_dir(dest, std::nullopt);
  if (!check || !check->ok()) {
    std::string why = check ? problem_text(check->problems.front()) : check.error().message();
    clear_dir(dest, existed);
    return std::unexpected(PE(PE::Store{"repair the store", error::StoreCause::kCopyDoesNotVerify,
                                        "the repaired store in " + dest.display() + " does not verify: " + why}));
  }
  auto marks = read_marks_file(store);
  if (marks && *marks) {
    for (const Mark& m : **marks) {
      if (m.commit_seq <= out.commit_seq) out.marks_not_carried.push_back(m);
    }
  }
  out.report = repair_report_text(out);
  return out;
}

StoreResult<RepairOutcome> Store::repair_to(const DirPath& target) {
  if (shared_->forked()) return std::unexpected(check_store_state("repair the store").error());
  if (target.dir == shared_->root.dir || path_inside_store(shared_->root.display(), target.display())) {
    return backup_refused("the repaired store " + target.display() + " would be inside the store " +
                          shared_->root.display() + ": repair into a directory outside it");
  }
  const std::lock_guard lock(shared_->store_mu);
  if (!shared_->closed.load()) (void)sync_wal(*shared_);
  return repair_store_to(shared_->root, target, shared_->options);
}

}  // namespace knotwarden::persist
