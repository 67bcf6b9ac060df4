// The increment of a backup: proving that the directory holds a backup of
// this very store whose history the store still continues, planning what
// the backup lacks, writing it under an INTENT record and reading it back.
// Finishing or undoing an increment a crash or a failure left sits below,
// in recovery/increment_undo.cpp.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <tuple>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/store/backup/internal/backup_increment.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"
#include "knotwarden/persist/store/recovery/internal/backup_marks.hpp"
#include "knotwarden/persist/store/recovery/interrupted_operation.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::VerifyProblem;

// Operation name stored in the INTENT record of an increment. It goes to disk, so a changed value
// no longer matches a record an earlier run left behind.
constexpr std::string_view kIncrement = "backup_increment";

std::string backup_uuid_text(U128 id) { return std::string(value::format_uuid(id).view()); }

// One snapshot to copy whole into a directory of its own. It lists only the files inside that
// directory; files it shares with older snapshots go into IncrementPlan::files.
struct SnapshotCopy {
  std::uint64_t commit = 0;
  DirPath source;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // name in the snapshot, length
  // Written instead of the store's manifest: one whose damaged copy of its
  // fixed part was replaced by the intact one.
  std::optional<std::string> manifest;
};

// One WAL segment to copy, with the scan that fixed how far. Bytes past scan.end are not copied,
// so a limit given to the scan is also the limit of the copy.
struct SegmentCopy {
  ScannedSegment scan;
  std::uint64_t held = 0;  // the tail only: the bytes the backup holds
};

// All that the backup lacks, settled before the first byte is written. At most one of tail and
// replaced is set, since they come from exclusive branches for the backup's last segment. If
// nothing but marks is set and the lineage is unchanged, only the backup marker is renewed.
struct IncrementPlan {
  std::vector<BackupFileCopy> files;
  std::vector<SnapshotCopy> snapshots;
  std::optional<SegmentCopy> tail;
  std::optional<SegmentCopy> replaced;
  std::vector<SegmentCopy> segments;
  std::optional<std::vector<Mark>> marks;  // the store's index; none: rebuilt from the backup's WAL
};

// (segment, offset, commit) of every commit record the plan copies.
std::vector<std::tuple<const SegmentCopy*, std::uint64_t, std::uint64_t>> copied_commits(const IncrementPlan& p) {
  // The order is tail, replaced, then new segments, which is WAL order: the continuity check reads
  // the list from front to back and the copy takes the last entry as the highest commit. The
  // pointers lead into the plan, so it must outlive the result and keep its segments unchanged.
  std::vector<std::tuple<const SegmentCopy*, std::uint64_t, std::uint64_t>> out;
  const auto add = [&](const SegmentCopy& s, std::uint64_t from) {
    for (const auto& [offset, commit] : s.scan.commits) {
      if (offset >= from) out.emplace_back(&s, offset, commit);
    }
  };
  // Commits below the held length are in the backup already. With held = 4096 and commit 7 at
  // offset 100 and 8 at 4096, only commit 8 is listed.
  if (p.tail) add(*p.tail, p.tail->held);
  if (p.replaced) add(*p.replaced, 0);
  for (const SegmentCopy& s : p.segments) add(s, 0);
  return out;
}

// Takes a shared lock on the store, which the caller keeps as long as it reads there. An empty
// guard without an error means the lock was refused, and that is reported as a running prune; an
// I/O failure stays a separate error.
PersistResult<std::unique_ptr<DirLockGuard>> pin_store_for_increment(const DirPath& store) {
  auto g = store.dir->lock(LockMode::kBackupShared);
  if (!g) return std::unexpected(io_error("pinning the store for a backup", std::move(g).error()));
  if (!*g) {
    return std::unexpected(PE(PE::Store{"back up the store", error::StoreCause::kPruneRunning,
                                        "a prune is deleting its files; back up again when it has finished"}));
  }
  return std::move(*g);
}

// Reads exactly n bytes at any offset: the segment header at 0 as well as a frame header in the
// middle of a segment.
PersistResult<std::string> read_prefix(const DirPath& p, std::uint64_t offset, std::uint64_t n, std::string_view context) {
  auto bytes = p.dir->read_exact_at(p.rel, offset, n);
  if (!bytes) return std::unexpected(io_error(context, std::move(bytes).error()));
  return std::move(*bytes);
}

PersistResult<ScannedSegment> scan_store_segment(const DirPath& store, const WalSegment& s, const RootRecord& root,
                                               std::optional<BackupWalEnd> end, bool last,
                                               std::vector<VerifyProblem>& problems) {
  // The scan stops at the lower of two offsets, if they fall in this segment: the end the caller
  // asked for and the record the store refused. With an end at 9000 and a refused record at 7000
  // the limit is 7000; with neither, the scan has no limit.
  std::optional<std::uint64_t> limit;
  if (end && s.first_commit == end->segment) limit = end->offset;
  if (root.refused_record && s.first_commit == root.refused_record->first) {
    // kMaxCommit serves here only as a value no lower than a real offset, so that min picks the
    // refused record's offset when no other limit is set.
    limit = std::min(limit.value_or(kMaxCommit), root.refused_record->second);
  }
  return scan_backup_segment(store, s, limit, last, problems, true);
}

// What an increment wrote and has not yet made durable: each file was
// started on its way to the disk as it was written, and is read back from
// the page cache while the disk takes it. sync() makes the files durable
// in one pass, then the folders; only then may the root file name them.
class IncrementSyncs {
 public:
  explicit IncrementSyncs(DirPath backup) : backup_(std::move(backup)) {}
  // Takes ownership of the writer and keeps it open until the next sync pass. The 64th file
  // triggers that pass, so this call can return the write error of an earlier file.
  PersistResult<void> file(std::unique_ptr<StoreFileWriter> w) {
    w->start_sync();
    files_.push_back(std::move(w));
    // Bounded, so that an increment of many files holds few descriptors.
    return files_.size() >= kMaxUnsynced ? sync_files() : PersistResult<void>();
  }
  // Notes a folder once, relative to the backup, however many files are written into it.
  void dir(const std::string& rel) {
    if (std::find(dirs_.begin(), dirs_.end(), rel) == dirs_.end()) dirs_.push_back(rel);
  }
  // The files; the folders are the ones the root change syncs.
  PersistResult<void> sync() { return sync_files(); }
  std::vector<DirPath> dirs() const {
    std::vector<DirPath> out;
    for (const std::string& d : dirs_) out.push_back(backup_.join(d));
    return out;
  }

 private:
  static constexpr std::size_t kMaxUnsynced = 64;
  PersistResult<void> sync_files() {
    // Waits for each file in turn. The first failure ends the pass and the increment with it, for
    // then the root file must not name these files.
    for (const auto& w : files_) {
      if (auto r = w->sync(); !r) return std::unexpected(io_error("writing the backup", std::move(r).error()));
    }
    files_.clear();
    return {};
  }
  DirPath backup_;
  std::vector<std::unique_ptr<StoreFileWriter>> files_;
  std::vector<std::string> dirs_;
};

// A segment's copy under "<name>.tmp", read back; `syncs` makes it durable.
PersistResult<std::optional<std::vector<VerifyProblem>>> write_segment_temp(const DirPath& backup, const SegmentCopy& s,
                                                                          IncrementSyncs& syncs) {
  const std::string name = "wal/" + wal_segment_file_name(s.scan.first_commit) + ".tmp";
  const DirPath tmp = backup.join(name);
  {
    auto w = tmp.dir->create(tmp.rel, false);
    if (!w) return std::unexpected(io_error("writing the backup", std::move(w).error()));
    KW_TRY(copy_file_range_to_backup(s.scan.path, 0, s.scan.end, **w));
    KW_TRY(syncs.file(std::move(*w)));
  }
  std::vector<VerifyProblem> problems;
  // The copy is scanned without a limit: it was cut at scan.end when written, so its own end must
  // now be the end of the scan.
  KW_ASSIGN_OR_RETURN(const ScannedSegment back,
                      scan_backup_segment(backup, WalSegment{s.scan.first_commit, tmp}, std::nullopt, false, problems, true));
  // A copy can be well formed and still not be the store's, so offsets and commit numbers are
  // compared too. This is done only if the scan found nothing, as a damaged copy would differ
  // anyway and be reported twice.
  if (problems.empty() && (back.commits != s.scan.commits || back.end != s.scan.end)) {
    problems.push_back({name, std::nullopt, "its records differ from the store's"});
  }
  if (!problems.empty()) return std::optional<std::vector<VerifyProblem>>(std::move(problems));
  return std::optional<std::vector<VerifyProblem>>();
}

using Outcome = PersistResult<std::optional<std::vector<VerifyProblem>>>;

// Carries out the plan. Data goes in first, is read back and synced, and only then does the new
// root file name it. The result is an error, a list of problems in the copy, or an empty optional
// for success. On the first two the caller must roll back, because finish() is reached only on
// success. The report grows with each step and counts only if the whole succeeds.
Outcome copy_into_backup_dir(const RootChange& change, const DirPath& backup, const RootRecord& before,
                             const RootRecord& store_root, BackupReport& report, const IncrementPlan& plan) {
  const auto no_problems = std::optional<std::vector<VerifyProblem>>();
  IncrementSyncs syncs(backup);
  // A new lineage is published before any data. This root is still the backup's old one in all
  // else, so its marker and commit do not yet claim what follows.
  if (report.lineage_changed) {
    RootRecord r = before;
    r.lineage = store_root.lineage;
    r.lineages = store_root.lineages;
    KW_TRY(change.publish({}, &r));
  }
  const auto make_dir = [&](const std::string& rel, std::string_view context) -> PersistResult<void> {
    if (auto r = backup.dir->create_dir_all(backup.join(rel).rel); !r) {
      return std::unexpected(io_error(context, std::move(r).error()));
    }
    return {};
  };
  KW_TRY(make_dir("snapshots", "creating the backup directory"));
  // Files shared with older snapshots come before the snapshots, so that each file a new manifest
  // names is in place when that snapshot is checked below.
  for (const BackupFileCopy& f : plan.files) {
    // Each target starts with "snapshots/", so a slash is found: for "snapshots/a/b" the parent is
    // "snapshots/a".
    const std::string parent = f.target.substr(0, f.target.rfind('/'));
    KW_TRY(make_dir(parent, "creating a snapshot in the backup"));
    const DirPath target = backup.join(f.target);
    auto w = target.dir->create(target.rel, true);
    if (!w) return std::unexpected(io_error("writing the backup", std::move(w).error()));
    KW_TRY(copy_file_to_backup(f.source, f.length, **w));
    KW_TRY(syncs.file(std::move(*w)));
    syncs.dir(parent);
    report.files.emplace_back(f.target, f.length);
    report.bytes += f.length;
  }
  for (const SnapshotCopy& s : plan.snapshots) {
    // A fresh id for each snapshot keeps the temporary directory apart from one that an
    // interrupted run left.
    std::string id;
    write_id128(id, value::new_uuid_v7());
    const DirPath tmp = backup.join("snapshots/tmp-" + hex_bytes(id));
    if (auto r = tmp.dir->create_dir_all(tmp.rel); !r) {
      return std::unexpected(io_error("creating a snapshot in the backup", std::move(r).error()));
    }
    for (const auto& [name, length] : s.files) {
      auto w = tmp.dir->create(tmp.join(name).rel, true);
      if (!w) return std::unexpected(io_error("writing the backup", std::move(w).error()));
      // The replacement text is written in place of the store's manifest. The plan already took
      // the length from that text, so the reported size fits what is written.
      if (name == "manifest" && s.manifest) {
        if (auto r = (*w)->write_all(*s.manifest); !r) return std::unexpected(io_error("writing the backup", std::move(r).error()));
      } else {
        KW_TRY(copy_file_to_backup(s.source.join(name), length, **w));
      }
      KW_TRY(syncs.file(std::move(*w)));
      report.files.emplace_back("snapshots/" + commit_name(s.commit) + "/" + name, length);
      report.bytes += length;
    }
    // The copy is checked under its temporary name. Damage becomes a problem of the copy, which
    // the caller weighs against a second look at the store; other errors, such as failed reads,
    // are passed on as they are.
    if (auto c = check_snapshot_copy(backup.join("snapshots"), tmp); !c) {
      if (!is_damage(c.error())) return std::unexpected(std::move(c).error());
      return std::optional<std::vector<VerifyProblem>>({problem_from_error(backup, c.error())});
    }
    {
      std::vector<VerifyProblem> copy_problems;
      std::vector<std::string> no_notes;
      KW_TRY(check_manifest_fixed_part(backup, tmp, false, copy_problems, no_notes));
      if (!copy_problems.empty()) return std::optional<std::vector<VerifyProblem>>(std::move(copy_problems));
    }
    // The final name is given only after both checks, so a snapshot directory under a commit name
    // has been read back whole.
    if (auto r = backup.dir->rename(tmp.rel, backup.join("snapshots/" + commit_name(s.commit)).rel); !r) {
      return std::unexpected(io_error("renaming a snapshot in the backup", std::move(r).error()));
    }
    syncs.dir("snapshots/" + commit_name(s.commit));
    syncs.dir("snapshots");
    report.snapshots_copied.push_back(s.commit);
    // Snapshots newer than the backup's base may still lie below its WAL. With the backup at
    // commit 120 and base 80, a snapshot at 100 moves the base to 100 and leaves commit_seq at
    // 120.
    report.base_snapshot = std::max(report.base_snapshot, s.commit);
    report.commit_seq = std::max(report.commit_seq, s.commit);
  }
  KW_TRY(make_dir("wal", "creating the backup directory"));
  if (plan.tail) {
    const SegmentCopy& t = *plan.tail;
    const std::string name = "wal/" + wal_segment_file_name(t.scan.first_commit);
    const DirPath seg = backup.join(name);
    {
      // Writing starts right behind the bytes the backup holds, which stay as they are. With held
      // = 4096 and a scan end of 6000, 1904 bytes are appended. To undo this, the file is cut back
      // to the tail_len in the intent.
      auto w = seg.dir->open_write_at(seg.rel, t.held);
      if (!w) return std::unexpected(io_error("appending to the backup's WAL", std::move(w).error()));
      KW_TRY(copy_file_range_to_backup(t.scan.path, t.held, t.scan.end, **w));
      KW_TRY(syncs.file(std::move(*w)));
    }
    std::vector<VerifyProblem> problems;
    // The whole segment is scanned again, not just the new part, so that the join between old and
    // new bytes is covered.
    KW_ASSIGN_OR_RETURN(const ScannedSegment back,
                        scan_backup_segment(backup, WalSegment{t.scan.first_commit, seg}, std::nullopt, false, problems, true));
    // The commit lists are compared from the end, offsets included: if the backup lists 5 commits
    // and the store's scan 3, the backup's last 3 must equal them. The size test comes first, for
    // otherwise the iterator would go before the start of the list.
    if (problems.empty() && (back.end != t.scan.end || back.commits.size() < t.scan.commits.size() ||
                             !std::equal(t.scan.commits.begin(), t.scan.commits.end(),
                                         back.commits.end() - static_cast<std::ptrdiff_t>(t.scan.commits.size())))) {
      problems.push_back({name, std::nullopt, "its records differ from the store's"});
    }
    if (!problems.empty()) return std::optional<std::vector<VerifyProblem>>(std::move(problems));
    report.tail_bytes = t.scan.end - t.held;
    report.bytes += report.tail_bytes;
    report.files.emplace_back(name, report.tail_bytes);
  }
  // The new segment is written and checked first, then the old one moves aside, then the new one
  // takes its name. The old file stays as ".replaced" until the root has been read back, so an
  // undo up to that point can still restore it.
  if (plan.replaced) {
    const SegmentCopy& r = *plan.replaced;
    KW_ASSIGN_OR_RETURN(auto problems, write_segment_temp(backup, r, syncs));
    if (problems) return problems;
    const std::string name = "wal/" + wal_segment_file_name(r.scan.first_commit);
    if (auto m = backup.dir->rename(backup.join(name).rel, backup.join(name + ".replaced").rel); !m) {
      return std::unexpected(io_error("replacing a WAL segment of the backup", std::move(m).error()));
    }
    if (auto m = backup.dir->rename(backup.join(name + ".tmp").rel, backup.join(name).rel); !m) {
      return std::unexpected(io_error("replacing a WAL segment of the backup", std::move(m).error()));
    }
    syncs.dir("wal");
    report.segments_copied.push_back(r.scan.first_commit);
    report.bytes += r.scan.end;
    report.files.emplace_back(name, r.scan.end);
  }
  for (const SegmentCopy& s : plan.segments) {
    // Segments keep the name ".tmp" until they have been read back, so a broken copy never stands
    // under a segment's final name.
    KW_ASSIGN_OR_RETURN(auto problems, write_segment_temp(backup, s, syncs));
    if (problems) return problems;
    const std::string name = "wal/" + wal_segment_file_name(s.scan.first_commit);
    if (auto m = backup.dir->rename(backup.join(name + ".tmp").rel, backup.join(name).rel); !m) {
      return std::unexpected(io_error("renaming a WAL segment in the backup", std::move(m).error()));
    }
    syncs.dir("wal");
    report.segments_copied.push_back(s.scan.first_commit);
    report.bytes += s.scan.end;
    report.files.emplace_back(name, s.scan.end);
  }
  const auto commits = copied_commits(plan);
  // The plan's commits were checked to rise, so the last one is the highest. Segments without
  // commits leave the value to the snapshots and to what the backup held before.
  if (!commits.empty()) report.commit_seq = std::max(report.commit_seq, std::get<2>(commits.back()));

  std::vector<Mark> marks;
  // Marks beyond the backup's last commit are cut off, since the store may have moved on or the
  // copy may stop earlier. Without a usable index they are gathered from the backup's WAL, which
  // works only here, after the segments have their final names.
  if (plan.marks) {
    marks = marks_up_to(*plan.marks, report.commit_seq);
  } else {
    KW_ASSIGN_OR_RETURN(const auto in_wal, marks_in_backup_wal(backup));
    marks = marks_up_to(in_wal, report.commit_seq);
  }
  // Everything copied is durable, files here and folders in publish,
  // before the root file that makes it the backup's.
  KW_TRY(syncs.sync());
  KW_ASSIGN_OR_RETURN(const std::string marks_bytes, put_marks(backup, marks));

  // The segments are listed anew from the directory, so newest_segment covers those the backup
  // held before as well as those just copied.
  KW_ASSIGN_OR_RETURN(const auto segs, listed_segments_of(backup));
  // The root starts as the store's, then the fields that describe the backup's own state are
  // replaced. The refused record is dropped because the copied WAL stops before it: its segment
  // was scanned only up to its offset and later segments were left out.
  RootRecord root = store_root;
  root.closed_cleanly = true;
  root.refused_record.reset();
  root.newest_segment = segs.empty() ? std::nullopt : std::optional<std::uint64_t>(segs.back().first_commit);
  root.clean_close_commit = report.commit_seq;
  root.backup_marker = std::pair{report.commit_seq, static_cast<std::uint64_t>(report.taken_at)};
  KW_TRY(stop_before_the_backup_root());
  // The folders are handed to publish along with the root, so that the new names in them are
  // durable before a root relies on them.
  KW_TRY(change.publish(syncs.dirs(), &root));
  const std::string root_bytes = encode_root_file(root);
  std::vector<VerifyProblem> problems;
  // Both copies of the root and the marks file are read back and compared byte for byte. All
  // differences are collected, so one bad file does not hide another.
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"GRAPH", root_bytes}, {"GRAPH.copy", root_bytes}, {"marks", marks_bytes}}) {
    // Empty marks bytes mean there is no content to compare, and the report leaves the file out
    // below for the same reason.
    if (name == "marks" && want.empty()) continue;
    auto back = backup.dir->read(backup.join(name).rel, kManifestLimit);
    if (!back) {
      problems.push_back({name, std::nullopt, back.error().message()});
    } else if (*back != want) {
      problems.push_back({name, std::nullopt, "differs from what was written"});
    }
  }
  if (!problems.empty()) return std::optional<std::vector<VerifyProblem>>(std::move(problems));
  report.files.emplace_back("GRAPH.copy", root_bytes.size());
  report.files.emplace_back("GRAPH", root_bytes.size());
  // The root is written twice, as GRAPH and GRAPH.copy, so 300 bytes of root count as 600.
  report.bytes += 2 * root_bytes.size();
  if (!marks_bytes.empty()) {
    report.files.emplace_back("marks", marks_bytes.size());
    report.bytes += marks_bytes.size();
  }
  // Nothing needs the old segment now that the new root is confirmed. A failure to delete it is
  // ignored, as it does not make the backup wrong.
  if (plan.replaced) {
    (void)backup.dir->remove_all(backup.join("wal/" + wal_segment_file_name(plan.replaced->scan.first_commit) + ".replaced").rel);
  }
  KW_TRY(change.finish());
  return no_problems;
}

// The store's files the plan copies, read once more: damage there now is
// the store's, not the copy's.
PersistResult<std::vector<VerifyProblem>> recheck_sources(const DirPath& store, const IncrementPlan& plan) {
  std::vector<VerifyProblem> problems;
  for (const SnapshotCopy& s : plan.snapshots) {
    if (auto c = check_snapshot_copy(store.join("snapshots"), s.source); !c) {
      if (!is_damage(c.error())) return std::unexpected(std::move(c).error());
      problems.push_back(problem_from_error(store, c.error()));
    }
  }
  std::vector<const SegmentCopy*> segs;
  if (plan.tail) segs.push_back(&*plan.tail);
  if (plan.replaced) segs.push_back(&*plan.replaced);
  for (const SegmentCopy& s : plan.segments) segs.push_back(&s);
  for (const SegmentCopy* s : segs) {
    // The scan ends where the planned one did, so records the store has appended since do not
    // count as a difference.
    KW_TRY(scan_backup_segment(store, WalSegment{s->scan.first_commit, s->scan.path}, s->scan.end, false, problems, true));
  }
  return problems;
}

}  // namespace

// Puts the old root back first and then lets the recovery code handle the files named in the
// intent; if the root cannot be published, the files are left alone. It returns nothing: the
// caller already has an error to report, so a failure here is only logged, and the pending intent
// is taken up when the backup is next locked.
void rollback_failed_increment(const DirPath& backup, const IntentRecord& intent, const RootRecord& before) {
  auto r = RootChange::resume(backup).publish({}, &before);
  if (r) r = complete_backup_increment(backup, intent);
  if (!r) {
    base::emit_diagnostic({base::DiagnosticLevel::Error, "knotwarden::store",
                           "rolling back the failed incremental backup in " + backup.display() + " failed too (" +
                               r.error().message() +
                               "); it is rolled back at the next backup, restore or prune of it",
                           {}});
  }
}

// The order matters: the lock first, then any pending intent, and only then the root file, since
// completing an interrupted operation may rewrite it. The lock is returned with the root record
// and must be kept for the whole increment.
PersistResult<HeldBackup> lock_backup_for_increment(const DirPath& backup) {
  auto lock = lock_store_dir(backup);
  if (!lock) {
    if (lock.error().get_if<PE::Locked>()) {
      return backup_refused("the backup directory " + backup.display() +
                     " is in use (another backup, a restore or a prune of it runs); try again when it has finished");
    }
    return std::unexpected(std::move(lock).error());
  }
  KW_ASSIGN_OR_RETURN(const auto pending, read_intent_file(backup));
  if (pending) KW_TRY(complete_interrupted_operation(backup, *pending));
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(backup));
  if (picked.record.version > kRootFormatVersion) {
    return std::unexpected(PE(PE::UnsupportedVersion{"store " + backup.display(), picked.record.version, kRootFormatVersion}));
  }
  // This keeps an ordinary store from being used as a target. Later code also reads backup_marker
  // without testing it and depends on this check.
  if (!picked.record.backup_marker) {
    return backup_refused(backup.display() +
                   " holds a store that is not a backup (it is never written to): back up into a backup directory "
                   "of this store or into an empty one");
  }
  return HeldBackup{std::move(*lock), std::move(picked.record)};
}

// Proves that the backup belongs to this store and returns the lowest commit the store was rolled
// back to since the backup, or kMaxCommit if its lineage has not changed. The commit is only
// compared with the backup's own later, in held_history.
PersistResult<std::uint64_t> check_backup_of_store(const DirPath& backup, const RootRecord& before,
                                                 const RootRecord& sroot) {
  // The same graph: the backup's lineage chain is the tail of the store's.
  std::size_t found = sroot.lineages.size();
  for (std::size_t i = 0; i < sroot.lineages.size(); ++i) {
    if (sroot.lineages[i].lineage == before.lineage) {
      found = i;
      break;
    }
  }
  // Finding the backup's lineage is not enough: the rest of the chain must match in content and
  // length. For a store chain C, B, A, a backup at B must hold exactly B, A.
  if (found == sroot.lineages.size() ||
      !std::equal(sroot.lineages.begin() + static_cast<std::ptrdiff_t>(found), sroot.lineages.end(),
                  before.lineages.begin(), before.lineages.end())) {
    const std::size_t n = sroot.lineages.size();
    return backup_refused("the backup in " + backup.display() + " is of another graph (graph id " + backup_uuid_text(before.lineage) +
                   "), not of this store (graph id " + backup_uuid_text(sroot.lineage) + ", " + std::to_string(n) +
                   " lineage entr" + (n == 1 ? "y" : "ies") + "): back up into a new, empty directory");
  }
  // Copies and forks can share a lineage chain, so the store id is what tells them apart.
  if (sroot.store_id != before.store_id) {
    return backup_refused("the backup in " + backup.display() +
                   " is of a different store (a fork, repair or copy of the backed-up          store; store id " +
                   backup_uuid_text(before.store_id) + ", this store's is " + backup_uuid_text(sroot.store_id) +
                   "): back it up into a new directory (a full          backup, --full)");
  }
  std::uint64_t rolled_back_to = kMaxCommit;
  // Entries before the match were added after the backup. If C with base commit 80 stands before
  // the backup's B, history after 80 was abandoned and the result is 80. With several such entries
  // the lowest base counts.
  for (std::size_t i = 0; i < found; ++i) rolled_back_to = std::min(rolled_back_to, sroot.lineages[i].base_commit);
  return rolled_back_to;
}

// Works out how far the backup reaches: the higher of its newest snapshot and its last WAL commit.
// A snapshot at 100 and WAL up to 120 give 120; WAL up to 90 gives 100. With neither the result is
// 0.
PersistResult<HeldHistory> held_history(const DirPath& store, const DirPath& backup, std::uint64_t rolled_back_to) {
  HeldHistory h;
  KW_ASSIGN_OR_RETURN(const auto bsnaps, listed_snapshots_of(backup));
  KW_ASSIGN_OR_RETURN(const auto bsegs, listed_segments_of(backup));
  h.has_base = !bsnaps.empty();
  h.base_commit = h.has_base ? bsnaps.back().commit : 0;
  if (!bsegs.empty()) {
    std::vector<VerifyProblem> copy_problems;
    // The last segment must scan without a problem, because the increment continues from it.
    KW_ASSIGN_OR_RETURN(h.last_segment, scan_backup_segment(backup, bsegs.back(), std::nullopt, true, copy_problems, true));
    if (!copy_problems.empty()) {
      return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kBackup, copy_problems));
    }
    // Goes backwards until a segment with a commit turns up, since the last one may be empty. If
    // segment 121 has no commits and segment 101 ends at 120, last_wal is 120; if no segment has
    // any, it stays 0.
    for (std::size_t i = bsegs.size(); i-- > 0;) {
      std::vector<VerifyProblem> ignored;
      KW_ASSIGN_OR_RETURN(const ScannedSegment s,
                          i + 1 == bsegs.size() ? PersistResult<ScannedSegment>(*h.last_segment)
                                                : scan_backup_segment(backup, bsegs[i], std::nullopt, false, ignored, true));
      if (!s.commits.empty()) {
        h.last_wal = s.commits.back().second;
        break;
      }
    }
  }
  h.commit = std::max(h.base_commit, h.last_wal);
  // A backup exactly at the rollback point is still accepted. If the store went back to 80, a
  // backup at 80 can continue, but one at 81 holds a commit the store gave up.
  if (h.commit > rolled_back_to) {
    return backup_refused("the store was rolled back in place to commit " + std::to_string(rolled_back_to) +
                   ", before the backup's commit " + std::to_string(h.commit) +
                   ": the backup holds history the store no longer has (it is in the store's attic). Back up into a "
                   "NEW directory (a full backup, --full); keep this backup as the archive of the abandoned history");
  }
  return h;
}

// Checks identity and history, plans the whole increment, and only then writes. The backup's lock
// in held and the store's pin last until return, covering the copy, the recheck and the rollback.
// The reference before points into held.
PersistResult<BackupReport> incremental_backup(const DirPath& store, const DirPath& backup,
                                             std::optional<BackupWalEnd> end) {
  KW_ASSIGN_OR_RETURN(HeldBackup held, lock_backup_for_increment(backup));
  const RootRecord& before = held.before;
  KW_ASSIGN_OR_RETURN(const auto pinned, pin_store_for_increment(store));

  BackupReport report;
  report.incremental = true;
  std::vector<VerifyProblem> problems;
  IncrementPlan plan;
  RootRecord sroot;
  {
    KW_ASSIGN_OR_RETURN(PickedRoot s, read_root_file(store));
    if (s.note) {
      report.warnings.push_back("one copy of GRAPH is not usable (" + *s.note +
                                "); the other one was used and the backup has two intact copies (verify lists it; a "
                                "repair or the next read-write open of the store rewrites it)");
    }
    sroot = std::move(s.record);
  }
  // Trouble with the marks is only a warning, as they can be derived from the WAL. plan.marks then
  // stays empty, which makes the copy step rebuild them.
  if (store.join("marks").exists()) {
    auto m = read_marks_file(store);
    if (!m) {
      report.warnings.push_back("the store's marks file cannot be read (" + m.error().message() +
                                "): the backup's is rebuilt from the WAL it holds");
    } else if (!*m) {
      report.warnings.push_back(
          "the store's marks file is damaged (it is derived from the WAL): the backup's is rebuilt from the WAL it "
          "holds");
    } else {
      plan.marks = std::move(**m);
    }
  }
  KW_ASSIGN_OR_RETURN(const std::uint64_t rolled_back_to, check_backup_of_store(backup, before, sroot));
  KW_ASSIGN_OR_RETURN(const HeldHistory history, held_history(store, backup, rolled_back_to));
  const bool has_base = history.has_base;
  const std::uint64_t base_commit = history.base_commit;
  const std::optional<ScannedSegment>& blast = history.last_segment;
  const std::uint64_t last_wal = history.last_wal;
  const std::uint64_t w = history.commit;

  // The WAL.
  KW_ASSIGN_OR_RETURN(std::vector<WalSegment> ssegs, list_wal_segments(store));
  // The segment with the refused record stays in the list and is cut at the record's offset when
  // scanned; only later segments are dropped. The requested end below works the same way.
  if (sroot.refused_record) {
    std::erase_if(ssegs, [&](const WalSegment& s) { return s.first_commit > sroot.refused_record->first; });
  }
  if (end) std::erase_if(ssegs, [&](const WalSegment& s) { return s.first_commit > end->segment; });
  // The first commit the backup lacks, held at kMaxCommit so that the addition cannot go past it.
  const std::uint64_t next = w == kMaxCommit ? w : w + 1;
  const auto no_wal = [&](std::uint64_t from) {
    return backup_refused("the store no longer has the WAL after the backup's commit " + std::to_string(w) +
                   " (it was pruned: the store's WAL continues at segment " + std::to_string(from) +
                   "; or the backup's last increment was a backup from memory); a full backup is needed: back up "
                   "into a new, empty directory (--full)");
  };
  const auto not_prefix = [&](std::uint64_t first) {
    return backup_refused("the backup's WAL segment " + wal_segment_file_name(first) +
                   " is not a prefix of the store's segment of that name (the backup in " + backup.display() +
                   " holds a history the store does not have, its last increment was a backup from memory, or an "
                   "attic restore split that segment anew); back up into a new, empty directory (--full)");
  };
  // Index of the first store segment to copy whole. Its starting value, the list's size, means
  // there is none.
  std::size_t new_from = ssegs.size();
  if (!blast) {
    if (!ssegs.empty()) {
      if (ssegs.front().first_commit > next) return no_wal(ssegs.front().first_commit);
      new_from = 0;
      // Without WAL in the backup, copying starts at the last segment that can contain the next
      // commit. With next = 121 and segments at 50, 100 and 150, that is 100; if one starts at
      // 121, it is that one.
      for (std::size_t i = 0; i < ssegs.size(); ++i) {
        if (ssegs[i].first_commit <= next) new_from = i;
      }
    }
  } else {
    const auto match = std::find_if(ssegs.begin(), ssegs.end(),
                                    [&](const WalSegment& s) { return s.first_commit == blast->first_commit; });
    // The store no longer has the backup's last segment. If that ended at 120, a following segment
    // at 121 continues it, but one at 150 leaves commits missing and a full backup is needed.
    if (match == ssegs.end()) {
      const auto after = std::find_if(ssegs.begin(), ssegs.end(),
                                      [&](const WalSegment& s) { return s.first_commit > blast->first_commit; });
      if (after == ssegs.end()) return not_prefix(blast->first_commit);
      if (after->first_commit > next) return no_wal(after->first_commit);
      new_from = static_cast<std::size_t>(after - ssegs.begin());
    } else {
      new_from = static_cast<std::size_t>(match - ssegs.begin()) + 1;
      std::vector<VerifyProblem> found_problems;
      KW_ASSIGN_OR_RETURN(ScannedSegment theirs,
                          scan_store_segment(store, *match, sroot, end, new_from == ssegs.size(), found_problems));
      if (!found_problems.empty()) {
        return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kStore, found_problems));
      }
      // The length of the file on disk counts here, not the end of the scan, because the appended
      // bytes go behind all that the file holds.
      auto held = backup.dir->len(blast->path.rel);
      if (!held) return std::unexpected(io_error("reading a WAL segment header", std::move(held).error()));
      KW_ASSIGN_OR_RETURN(const std::string bhead,
                          read_prefix(blast->path, 0, kJournalHeaderBytes, "reading a WAL segment header"));
      KW_ASSIGN_OR_RETURN(const std::string shead,
                          read_prefix(match->path, 0, kJournalHeaderBytes, "reading a WAL segment header"));
      // Equal headers mark the same segment. The store's must then reach at least as far as the
      // backup's, and the header of the backup's last frame must be the same at that offset in
      // both. The bytes between are not compared.
      if (bhead == shead) {
        if (theirs.end < *held) return not_prefix(blast->first_commit);
        if (blast->last_frame) {
          KW_ASSIGN_OR_RETURN(const std::string bf, read_prefix(blast->path, *blast->last_frame, kFrameHeaderBytes,
                                                                "reading a WAL record frame"));
          KW_ASSIGN_OR_RETURN(const std::string sf, read_prefix(match->path, *blast->last_frame, kFrameHeaderBytes,
                                                                "reading a WAL record frame"));
          if (bf != sf) return not_prefix(blast->first_commit);
        }
        // With 4096 bytes held, a store end of 6000 gives a tail of 1904 bytes, and 4096 gives
        // none; 3000 was refused above.
        if (theirs.end > *held) plan.tail = SegmentCopy{std::move(theirs), *held};
      } else if (blast->commits.empty() && !blast->last_frame && rolled_back_to != kMaxCommit) {
        plan.replaced = SegmentCopy{std::move(theirs), 0};
      } else {
        return not_prefix(blast->first_commit);
      }
    }
  }
  for (std::size_t i = new_from; i < ssegs.size(); ++i) {
    std::vector<VerifyProblem> found_problems;
    KW_ASSIGN_OR_RETURN(ScannedSegment s,
                        scan_store_segment(store, ssegs[i], sroot, end, i + 1 == ssegs.size(), found_problems));
    if (!found_problems.empty()) {
      // Damaged segments are collected rather than ending the loop, so that one error names them
      // all.
      problems.insert(problems.end(), found_problems.begin(), found_problems.end());
      continue;
    }
    // A file of this name would be overwritten by the rename in the copy step, and an undo would
    // take it for one the increment created.
    if (backup.join("wal/" + wal_segment_file_name(s.first_commit)).exists()) {
      return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kBackup,
                                     {{"wal/" + wal_segment_file_name(s.first_commit), std::nullopt,
                                       "the segment is in the backup although its WAL ends before it"}}));
    }
    plan.segments.push_back(SegmentCopy{std::move(s), 0});
  }
  // Skipped if a segment was damaged, since that one is missing from the plan and its absence
  // would look like a break in the commits.
  if (problems.empty()) {
    // With WAL in the backup, each commit must follow the last by exactly one, counted from
    // last_wal, not from a higher snapshot: with WAL up to 120 and a snapshot at 130, the next is
    // 121. Without WAL, the first commit may overlap the snapshot but not lie beyond next; from
    // the second on, the strict rule holds.
    bool have_previous = blast && last_wal != 0;
    std::uint64_t previous = have_previous ? last_wal : w;
    for (const auto& [seg, offset, commit] : copied_commits(plan)) {
      const bool ok = have_previous ? commit == previous + 1 : commit <= next;
      if (!ok) {
        problems.push_back({"wal/" + wal_segment_file_name(seg->scan.first_commit), offset,
                            "commit " + std::to_string(commit) + " after commit " + std::to_string(previous) +
                                ": the store's WAL does not continue the backup's (a gap or an overlap)"});
        break;
      }
      previous = commit;
      have_previous = true;
    }
  }

  // Snapshots newer than the backup's.
  KW_ASSIGN_OR_RETURN(const auto ssnaps, list_snapshots(store));
  for (const SnapshotEntry& s : ssnaps) {
    // has_base is tested as well because base_commit is 0 without a snapshot, and a store snapshot
    // at commit 0 must then still be copied.
    if (has_base && s.commit <= base_commit) continue;
    if (auto c = check_snapshot_copy(store.join("snapshots"), s.path); !c) {
      if (!is_damage(c.error())) return std::unexpected(std::move(c).error());
      problems.push_back(problem_from_error(store, c.error()));
      continue;
    }
    // The check adds to the shared list, so a changed size is how damage in this snapshot is
    // noticed.
    const std::size_t problems_before = problems.size();
    KW_ASSIGN_OR_RETURN(std::optional<std::string> manifest,
                        check_manifest_fixed_part(store, s.path, true, problems, report.warnings));
    if (problems.size() != problems_before) continue;
    if (backup.join("snapshots/" + commit_name(s.commit)).exists()) {
      return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kBackup,
                                     {{"snapshots/" + commit_name(s.commit), std::nullopt,
                                       "an unfinished snapshot directory under a final name"}}));
    }
    KW_ASSIGN_OR_RETURN(const auto names, snapshot_manifest_files(s.path));
    SnapshotCopy copy{s.commit, s.path, {}, std::move(manifest)};
    std::vector<std::string> own{"manifest", "schema.json"};
    for (const std::string& n : names) {
      // A name without a slash lies in the snapshot's own directory. One with a slash is relative
      // to the snapshots folder and may belong to an older snapshot, so it is copied on its own
      // and only if the backup lacks it.
      if (n.find('/') == std::string::npos) {
        own.push_back(n);
        continue;
      }
      auto src = check_relative_store_path(store.join("snapshots"), n);
      if (!src) {
        problems.push_back({"snapshots/" + commit_name(s.commit) + "/manifest", std::nullopt, "unsafe segment path " + n});
        continue;
      }
      const std::string target = "snapshots/" + n;
      auto slen = src->dir->len(src->rel);
      const DirPath held = backup.join(target);
      if (held.exists()) {
        auto blen = held.dir->len(held.rel);
        // A file the backup already holds counts as the same if its length matches; the content is
        // not compared here.
        if (blen && slen && *blen == *slen) continue;
        return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kBackup,
                                       {{target, std::nullopt, "its length differs from the store's file"}}));
      }
      // Two new snapshots can share a file. It is planned once, as a second copy would also be
      // counted twice in the report.
      if (std::any_of(plan.files.begin(), plan.files.end(), [&](const BackupFileCopy& f) { return f.target == target; })) continue;
      if (!slen) {
        return backup_refused("the snapshot at commit " + std::to_string(s.commit) + " uses the file " + n +
                       " of an older snapshot that neither the backup nor the store holds");
      }
      plan.files.push_back({target, std::move(*src), *slen, std::nullopt});
    }
    for (const std::string& n : own) {
      if (n == "manifest" && copy.manifest) {
        copy.files.emplace_back(n, copy.manifest->size());
        continue;
      }
      auto len = s.path.dir->len(s.path.join(n).rel);
      if (!len) return std::unexpected(io_error("reading a file to back up", std::move(len).error()));
      copy.files.emplace_back(n, *len);
    }
    plan.snapshots.push_back(std::move(copy));
  }
  // Store damage from the WAL and the snapshots is reported together. This increment has written
  // nothing yet, so no rollback is needed.
  if (!problems.empty()) return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kStore, problems));

  report.lineage_changed = sroot.lineages != before.lineages || sroot.lineage != before.lineage;
  const auto prev_taken = static_cast<std::int64_t>(before.backup_marker->second);
  // The backup's time always moves forward, even if the clock went back: after 1000, a clock at
  // 900 gives 1001. At the largest value it stays where it is, because adding one would overflow.
  const std::int64_t floor = prev_taken == std::numeric_limits<std::int64_t>::max() ? prev_taken : prev_taken + 1;
  report.taken_at = std::max(static_cast<std::int64_t>(now_micros()), floor);
  // These are starting values. The copy step raises base_snapshot and commit_seq as it goes, while
  // previous_commit_seq keeps the state before.
  report.base_snapshot = base_commit;
  report.commit_seq = w;
  report.previous_commit_seq = w;
  // Nothing is missing, so only the marker's time and the commit are renewed in the old root. No
  // files change that an undo would have to know of, hence no intent.
  if (!plan.tail && !plan.replaced && plan.segments.empty() && plan.snapshots.empty() && plan.files.empty() &&
      !report.lineage_changed) {
    RootRecord r = before;
    r.backup_marker = std::pair{w, static_cast<std::uint64_t>(report.taken_at)};
    r.clean_close_commit = w;
    KW_TRY(RootChange::without_intent(backup).publish({}, &r));
    return report;
  }

  // The intent must hold all that an undo needs, as after a crash this plan is gone. New files and
  // directories are listed under their final names.
  IntentRecord intent;
  intent.op = std::string(kIncrement);
  intent.started_at = now_micros();
  for (const BackupFileCopy& f : plan.files) intent.files.push_back(f.target);
  for (const SnapshotCopy& s : plan.snapshots) intent.files.push_back("snapshots/" + commit_name(s.commit));
  for (const SegmentCopy& s : plan.segments) intent.files.push_back("wal/" + wal_segment_file_name(s.scan.first_commit));
  // The complete old root record goes in as hex, so that it can be restored after a new one has
  // been published.
  intent.members.emplace_back("graph_before", hex_bytes(encode_root_file(before)));
  intent.members.emplace_back("taken_at", std::to_string(report.taken_at));
  // The tail and the replaced segment existed before, so they are kept out of the list of new
  // files. The tail is recorded with its old length, the replaced segment by name.
  if (plan.tail) {
    intent.members.emplace_back("tail", "wal/" + wal_segment_file_name(plan.tail->scan.first_commit));
    intent.members.emplace_back("tail_len", std::to_string(plan.tail->held));
  }
  if (plan.replaced) intent.members.emplace_back("replaced", "wal/" + wal_segment_file_name(plan.replaced->scan.first_commit));
  // From here on the backup may be changed, and each failure below must go through the rollback.
  KW_ASSIGN_OR_RETURN(const RootChange change, RootChange::begin(backup, intent));

  Outcome outcome = copy_into_backup_dir(change, backup, before, sroot, report, plan);
  // The outer value means that no step failed, the empty inner one that the copy read back
  // correctly.
  if (outcome && !*outcome) return report;
  if (!outcome) {
    rollback_failed_increment(backup, intent, before);
    return std::unexpected(std::move(outcome).error());
  }
  // The store is read again before the rollback, but its result is looked at only afterwards, so
  // the backup is rolled back even if this reading fails.
  auto again = recheck_sources(store, plan);
  rollback_failed_increment(backup, intent, before);
  if (!again) return std::unexpected(std::move(again).error());
  if (!again->empty()) return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kStore, *again));
  // The store's files are still good, so the problems found on reading back are the backup's own.
  return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kBackup, **outcome));
}

}  // namespace knotwarden::persist
