#include "knotwarden/persist/store/backup/backup.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/backup/internal/backup_increment.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/dir/single_file_container.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/recovery/interrupted_operation.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;
using error::VerifyProblem;

constexpr std::string_view kBackUp = kBackUpOperation;

std::string rel_of(const DirPath& base, const DirPath& p) { return strip_dir_prefix(p.rel, base.rel); }

// The root file a backup holds: the store's, closed cleanly at the backup's
// commit, with the marker; the identity and the lineage stay.
RootRecord backup_root(RootRecord r, std::optional<std::uint64_t> newest_segment, std::uint64_t commit,
                       std::int64_t taken_at) {
  r.closed_cleanly = true;
  r.refused_record.reset();
  r.newest_segment = newest_segment;
  r.clean_close_commit = commit;
  r.backup_marker = std::pair{commit, static_cast<std::uint64_t>(taken_at)};
  return r;
}

// The marks a backup at `commit` holds: the store's index up to that
// commit (a mark set later names a state the backup does not have), or,
// when the index cannot be read, the marks the copied WAL records.
std::vector<Mark> marks_for_backup(const std::optional<std::vector<Mark>>& store_marks,
                                   const std::vector<Mark>& in_copied_wal, std::uint64_t commit) {
  std::vector<Mark> out;
  for (const Mark& m : store_marks ? *store_marks : in_copied_wal) {
    if (m.commit_seq <= commit) out.push_back(m);
  }
  return out;
}

// Written files are remembered so that a failed full backup takes away
// exactly what it wrote (the directory, when it made it).
class WrittenFiles {
 public:
  WrittenFiles(DirPath backup, bool dir_existed) : backup_(std::move(backup)), dir_existed_(dir_existed) {}
  void file(std::string rel) { files_.push_back(std::move(rel)); }
  void dir(std::string rel) {
    if (std::find(dirs_.begin(), dirs_.end(), rel) == dirs_.end()) dirs_.push_back(std::move(rel));
  }
  PersistResult<void> make_dir(const std::string& rel, std::string_view context) {
    std::string done;
    for (std::string_view rest = rel; !rest.empty();) {
      const auto slash = rest.find('/');
      if (!done.empty()) done += '/';
      done += rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      const DirPath p = backup_.join(done);
      if (p.is_dir()) continue;
      // Named before it is made: a make whose sync fails leaves it made.
      dir(done);
      if (auto r = p.dir->create_dir_all(p.rel); !r) return std::unexpected(io_error(context, std::move(r).error()));
    }
    return {};
  }
  // The directory itself (unless it was there), snapshots/ and wal/.
  PersistResult<void> make_skeleton() {
    if (!dir_existed_) {
      if (auto r = backup_.dir->create_dir_all(backup_.rel); !r) {
        return std::unexpected(io_error("creating the backup directory", std::move(r).error()));
      }
    }
    KW_TRY(make_dir("snapshots", "creating the backup directory"));
    return make_dir("wal", "creating the backup directory");
  }
  // The folders made, parents before their children.
  const std::vector<std::string>& dirs() const { return dirs_; }
  void remove() const {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      const DirPath p = backup_.join(*it);
      (void)p.dir->remove_file(p.rel);
      (void)p.dir->remove_file(p.rel + ".tmp");
    }
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      const DirPath p = backup_.join(*it);
      // Only a directory left empty goes: what someone else put there stays.
      if (auto l = p.dir->list(p.rel); l && l->empty()) (void)p.dir->remove_all(p.rel);
    }
    if (!dir_existed_) {
      if (auto l = backup_.dir->list(backup_.rel); l && l->empty()) (void)backup_.dir->remove_all(backup_.rel);
    }
  }

 private:
  DirPath backup_;
  bool dir_existed_;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
};

// Writes a full backup's files: each at its place in the backup (its
// folders made first, its name given to the clean-up before it exists),
// started on its way to the disk once written. sync() makes them durable
// together: the folders and the root file that makes the directory a
// backup come after it.
class BackupFileWriter {
 public:
  BackupFileWriter(DirPath backup, WrittenFiles& written, BackupReport& report)
      : backup_(std::move(backup)), written_(written), report_(report) {}

  PersistResult<std::unique_ptr<StoreFileWriter>> create(const std::string& target) {
    if (const auto slash = target.rfind('/'); slash != std::string::npos) {
      KW_TRY(written_.make_dir(target.substr(0, slash), "creating the backup directory"));
    }
    written_.file(target);
    const DirPath p = backup_.join(target);
    auto w = p.dir->create(p.rel, false);
    if (!w) return std::unexpected(io_error("writing the backup", std::move(w).error()));
    return std::move(*w);
  }

  // `sink` fed `w`; the file keeps its first `length` bytes (a copy read
  // on past its last whole record is cut back).
  PersistResult<void> done(const std::string& target, std::unique_ptr<StoreFileWriter> w, CopySink& sink,
                         std::uint64_t length) {
    KW_TRY(sink.flush());
    if (sink.written() > length) {
      if (auto t = w->truncate(length); !t) return std::unexpected(io_error("writing the backup", std::move(t).error()));
    }
    w->start_sync();
    unsynced_.push_back(std::move(w));
    report_.files.emplace_back(target, length);
    report_.bytes += length;
    // Bounded, so that a backup of many files holds few descriptors.
    if (unsynced_.size() >= kMaxUnsynced) return sync();
    return {};
  }

  PersistResult<void> write(const std::string& target, std::string_view bytes) {
    KW_ASSIGN_OR_RETURN(auto w, create(target));
    CopySink sink(*w);
    KW_TRY(sink.write(bytes));
    return done(target, std::move(w), sink, bytes.size());
  }

  // One after another: each file's writing started long before, so each
  // sync mostly waits for what is already under way.
  PersistResult<void> sync() {
    for (const auto& w : unsynced_) {
      if (auto r = w->sync(); !r) return std::unexpected(io_error("writing the backup", std::move(r).error()));
    }
    unsynced_.clear();
    return {};
  }

 private:
  static constexpr std::size_t kMaxUnsynced = 64;
  DirPath backup_;
  WrittenFiles& written_;
  BackupReport& report_;
  std::vector<std::unique_ptr<StoreFileWriter>> unsynced_;
};

// The snapshot a backup starts from, each file checked against its
// manifest as it is read and, with `files`, copied into the backup from
// the same read. Damage is a problem (and false); a failed read or write
// is an error.
PersistResult<bool> take_snapshot(const DirPath& store, const SnapshotEntry& snap, std::vector<VerifyProblem>& problems,
                                std::vector<std::string>& notes, BackupFileWriter* files) {
  const auto damaged = [&](error::PersistError e) -> PersistResult<bool> {
    if (!is_damage(e)) return std::unexpected(std::move(e));
    problems.push_back(problem_from_error(store, e));
    return false;
  };
  const DirPath manifest = snap.path.join("manifest");
  auto bytes = manifest.dir->read(manifest.rel, kManifestLimit);
  if (!bytes) return std::unexpected(io_error("reading a snapshot manifest", std::move(bytes).error()));
  auto m = parse_snapshot_manifest(*bytes, manifest.display());
  if (!m) return damaged(std::move(m).error());
  const std::size_t before = problems.size();
  const std::optional<std::string> repaired =
      check_manifest_bytes(rel_of(store, manifest), *bytes, true, problems, notes);
  if (problems.size() != before) return false;
  const DirPath schema = snap.path.join("schema.json");
  auto schema_bytes = schema.dir->read(schema.rel, kManifestLimit);
  if (!schema_bytes) return std::unexpected(io_error("reading a snapshot's schema.json", std::move(schema_bytes).error()));
  if (auto c = check_snapshot_schema(*m, schema, *schema_bytes); !c) return damaged(std::move(c).error());
  const std::string dir = "snapshots/" + commit_name(snap.commit);
  if (files != nullptr) {
    KW_TRY(files->write(dir + "/manifest", repaired ? *repaired : *bytes));
    KW_TRY(files->write(dir + "/schema.json", *schema_bytes));
  }
  const DirPath snapshots = store.join("snapshots");
  for (std::size_t i = 0; i < m->segments.size(); ++i) {
    const SegmentEntry& e = m->segments[i];
    auto source = snapshot_file_source(snapshots, snap.path, e.path);
    if (!source) {
      problems.push_back({rel_of(store, manifest), std::nullopt, "unsafe segment path " + e.path});
      return false;
    }
    if (files == nullptr) {
      if (auto c = check_snapshot_file(*m, i, *source, nullptr); !c) return damaged(std::move(c).error());
      continue;
    }
    // A file of an older snapshot is copied to the same place as in the store.
    const std::string target = e.path.find('/') != std::string::npos ? "snapshots/" + e.path : dir + "/" + e.path;
    KW_ASSIGN_OR_RETURN(auto w, files->create(target));
    CopySink sink(*w);
    if (auto c = check_snapshot_file(*m, i, *source, &sink); !c) return damaged(std::move(c).error());
    KW_TRY(files->done(target, std::move(w), sink, e.length));
  }
  return true;
}

PersistResult<std::unique_ptr<DirLockGuard>> pin_store(const DirPath& store) {
  auto pin = store.dir->lock(LockMode::kBackupShared);
  if (!pin) return std::unexpected(io_error("pinning the store for a backup", std::move(pin).error()));
  if (!*pin) {
    return std::unexpected(PE(PE::Store{kBackUp, StoreCause::kPruneRunning,
                                        "a prune is deleting its files; back up again when it has finished"}));
  }
  return std::move(*pin);
}

// The store's root file for a backup: a damaged copy is worked around (the
// backup gets two intact ones) and said in a warning.
PersistResult<RootRecord> read_root_for_backup(const DirPath& store, std::vector<std::string>& warnings) {
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(store));
  if (picked.note) {
    warnings.push_back("one copy of GRAPH is not usable (" + *picked.note +
                       "); the other one was used and the backup has two intact copies (verify lists it; a repair "
                       "or the next read-write open of the store rewrites it)");
  }
  if (picked.record.version > kRootFormatVersion) {
    return std::unexpected(PE(PE::UnsupportedVersion{"store " + store.display(), picked.record.version, kRootFormatVersion}));
  }
  return std::move(picked.record);
}

PersistResult<std::optional<std::vector<Mark>>> read_marks_for_backup(const DirPath& store,
                                                                    std::vector<std::string>& warnings) {
  const DirPath marks = store.join("marks");
  if (!marks.exists()) return std::optional<std::vector<Mark>>();
  auto read = read_marks_file(store);
  if (!read) {
    warnings.push_back("the store's marks file cannot be read (" + read.error().message() +
                       "): the backup's is rebuilt from the WAL it holds");
    return std::optional<std::vector<Mark>>();
  }
  if (!*read) {
    warnings.push_back(
        "the store's marks file is damaged (it is derived from the WAL): the backup's is rebuilt from the WAL it "
        "holds");
  }
  return std::move(*read);
}

// The store's segments from the one holding commit `after` on, bounded by
// the WAL end and the refused-record cut, each scanned and, with `files`,
// copied into the backup from the same read (up to its last whole record).
PersistResult<std::vector<ScannedSegment>> plan_wal(const DirPath& store, const RootRecord& root,
                                                  std::uint64_t after, std::optional<BackupWalEnd> end,
                                                  std::vector<VerifyProblem>& problems, BackupFileWriter* files) {
  KW_ASSIGN_OR_RETURN(std::vector<WalSegment> segments, list_wal_segments(store));
  if (root.refused_record) {
    std::erase_if(segments, [&](const WalSegment& s) { return s.first_commit > root.refused_record->first; });
  }
  if (end) std::erase_if(segments, [&](const WalSegment& s) { return s.first_commit > end->segment; });
  std::size_t from = segments.size();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].first_commit <= after) from = i;
  }
  if (from == segments.size()) from = 0;
  std::vector<ScannedSegment> out;
  for (std::size_t i = from; i < segments.size(); ++i) {
    const WalSegment& s = segments[i];
    std::optional<std::uint64_t> limit;
    if (end && s.first_commit == end->segment) limit = end->offset;
    if (root.refused_record && s.first_commit == root.refused_record->first) {
      limit = std::min(limit.value_or(kMaxCommit), root.refused_record->second);
    }
    const bool last = i + 1 == segments.size();
    // Once damage is found nothing is kept: the rest is only scanned.
    if (files == nullptr || !problems.empty()) {
      KW_ASSIGN_OR_RETURN(ScannedSegment scanned, scan_backup_segment(store, s, limit, last, problems, true));
      out.push_back(std::move(scanned));
      continue;
    }
    const std::string target = "wal/" + wal_segment_file_name(s.first_commit);
    KW_ASSIGN_OR_RETURN(auto w, files->create(target));
    CopySink sink(*w);
    KW_ASSIGN_OR_RETURN(ScannedSegment scanned, scan_backup_segment(store, s, limit, last, problems, true, &sink));
    KW_TRY(files->done(target, std::move(w), sink, scanned.end));
    out.push_back(std::move(scanned));
  }
  return out;
}

std::uint64_t last_commit_of(const std::vector<ScannedSegment>& segs, std::uint64_t otherwise) {
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    if (!it->commits.empty()) return it->commits.back().second;
  }
  return otherwise;
}

// The copy read back: the snapshot against its manifest, the WAL record by
// record against the plan, the small files byte for byte.
std::vector<VerifyProblem> verify_copy(const DirPath& backup, std::optional<std::uint64_t> snapshot,
                                       const std::vector<ScannedSegment>& wal,
                                       const std::vector<std::pair<std::string, std::string>>& small) {
  std::vector<VerifyProblem> problems;
  if (snapshot) {
    const DirPath snap = backup.join("snapshots/" + commit_name(*snapshot));
    if (auto c = check_snapshot_copy(backup.join("snapshots"), snap); !c) {
      problems.push_back(problem_from_error(backup, c.error()));
    } else {
      std::vector<std::string> no_notes;
      (void)check_manifest_fixed_part(backup, snap, false, problems, no_notes);
    }
  }
  for (const ScannedSegment& s : wal) {
    const WalSegment copy{s.first_commit, backup.join("wal/" + wal_segment_file_name(s.first_commit))};
    std::vector<VerifyProblem> found;
    auto scanned = scan_backup_segment(backup, copy, std::nullopt, false, found, true);
    if (!scanned) {
      problems.push_back({rel_of(backup, copy.path), std::nullopt, scanned.error().message()});
    } else if (!found.empty()) {
      problems.insert(problems.end(), found.begin(), found.end());
    } else if (scanned->commits != s.commits || scanned->end != s.end) {
      problems.push_back({rel_of(backup, copy.path), std::nullopt, "its records differ from the store's"});
    }
  }
  for (const auto& [name, bytes] : small) {
    auto back = backup.dir->read(backup.join(name).rel, kManifestLimit);
    if (!back) {
      problems.push_back({name, std::nullopt, back.error().message()});
    } else if (*back != bytes) {
      problems.push_back({name, std::nullopt, "differs from what was written"});
    }
  }
  return problems;
}

// ---- Full backup ----------------------------------------------------------------

PersistResult<BackupReport> full_backup(const DirPath& store, const DirPath& backup, std::optional<BackupWalEnd> end) {
  if (is_nonempty_dir(backup)) {
    return std::unexpected(PE(PE::NotAStore{backup.display(), "the backup directory is not empty"}));
  }
  KW_ASSIGN_OR_RETURN(const auto pin, pin_store(store));
  BackupReport report;
  std::vector<VerifyProblem> problems;
  KW_ASSIGN_OR_RETURN(const RootRecord root, read_root_for_backup(store, report.warnings));
  KW_ASSIGN_OR_RETURN(const auto store_marks, read_marks_for_backup(store, report.warnings));
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store));
  if (snapshots.empty()) return std::unexpected(PE(PE::Store{kBackUp, StoreCause::kNoSnapshot, "it has no snapshot"}));
  const SnapshotEntry& snap = snapshots.back();
  const std::uint64_t base = snap.commit;
  const std::uint64_t after = base == kMaxCommit ? base : base + 1;

  // Each file is checked as it is read and copied from that same read;
  // damage found on the way removes what was written, as if it had been
  // found before. The copy is read back while the disk still takes it,
  // then synced, and only then does the root file make it a backup.
  const bool existed = backup.dir->kind(backup.rel).value_or(EntryKind::kMissing) != EntryKind::kMissing;
  WrittenFiles written(backup, existed);
  std::int64_t taken_at = 0;
  std::uint64_t commit = base;
  auto run = [&]() -> PersistResult<void> {
    KW_TRY(written.make_skeleton());
    BackupFileWriter files(backup, written, report);
    std::vector<ScannedSegment> wal;
    KW_TRY(take_snapshot(store, snap, problems, report.warnings, &files));
    // Scanned even after damage in the snapshot, so that all of it is told.
    KW_ASSIGN_OR_RETURN(wal, plan_wal(store, root, after, end, problems, &files));
    commit = std::max(base, last_commit_of(wal, base));
    if (problems.empty() && end && commit < end->last_commit) {
      problems.push_back({"wal", std::nullopt,
                          "the WAL ends at commit " + std::to_string(commit) + ", before the durable commit " +
                              std::to_string(end->last_commit) + ": records are lost"});
    }
    if (!problems.empty()) return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kStore, problems));
    taken_at = static_cast<std::int64_t>(now_micros());
    for (const ScannedSegment& s : wal) report.segments_copied.push_back(s.first_commit);
    std::vector<Mark> copied_marks;
    for (const ScannedSegment& s : wal) copied_marks.insert(copied_marks.end(), s.marks.begin(), s.marks.end());
    const std::string marks = encode_marks_file(marks_for_backup(store_marks, copied_marks, commit));
    std::vector<std::pair<std::string, std::string>> small;
    if (!marks.empty()) {
      KW_TRY(files.write("marks", marks));
      small.emplace_back("marks", marks);
    }
    // Damage that shows in the copy but not in the store again is the
    // copy's; damage the store shows now is the store's.
    const auto attribute = [&](std::vector<VerifyProblem> copy_problems) -> PersistResult<void> {
      std::vector<VerifyProblem> again;
      std::vector<std::string> notes_again;
      KW_TRY(take_snapshot(store, snap, again, notes_again, nullptr));
      KW_TRY(plan_wal(store, root, after, end, again, nullptr));
      if (!again.empty()) return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kStore, again));
      return std::unexpected(backup_damage(store, backup, error::BackupDamage::Side::kBackup, std::move(copy_problems)));
    };
    if (auto copy_problems = verify_copy(backup, base, wal, small); !copy_problems.empty()) {
      return attribute(std::move(copy_problems));
    }
    KW_TRY(files.sync());
    const std::optional<std::uint64_t> newest =
        wal.empty() ? std::nullopt : std::optional<std::uint64_t>(wal.back().first_commit);
    const RootRecord backup_record = backup_root(root, newest, commit, taken_at);
    const std::string root_bytes = encode_root_file(backup_record);
    written.file("GRAPH.copy");
    written.file("GRAPH");
    // GRAPH last: a directory without it is no backup.
    KW_TRY(stop_before_the_backup_root());
    std::vector<DirPath> changed;
    for (const std::string& d : written.dirs()) changed.push_back(backup.join(d));
    const RootChange change = RootChange::without_intent(backup);
    KW_TRY(change.publish(changed, &backup_record));
    const std::vector<std::pair<std::string, std::string>> roots{{"GRAPH.copy", root_bytes}, {"GRAPH", root_bytes}};
    if (auto copy_problems = verify_copy(backup, std::nullopt, {}, roots); !copy_problems.empty()) {
      return attribute(std::move(copy_problems));
    }
    for (const auto& [name, bytes] : roots) report.files.emplace_back(name, bytes.size()), report.bytes += bytes.size();
    return {};
  };
  if (auto r = run(); !r) {
    written.remove();
    return std::unexpected(std::move(r).error());
  }
  report.snapshots_copied.push_back(base);
  report.base_snapshot = base;
  report.commit_seq = commit;
  report.taken_at = taken_at;
  return report;
}

// ---- Backup from memory ----------------------------------------------------------

// The graph in memory as snapshot n of the backup and an empty WAL segment
// n + 1 after it, n the graph's commit, read under the graph's read lock;
// nothing of the store is read. `ready` runs under that lock with n before
// anything is written (an increment checks n and writes its INTENT there).
// Every name is given to `written` before it is created.
PersistResult<std::uint64_t> write_memory_snapshot(StoreShared& s, const DirPath& backup, const RootRecord& root,
                                                 BackupReport& report, WrittenFiles* written,
                                                 const std::function<PersistResult<bool>(std::uint64_t)>& ready) {
  std::uint64_t n = 0;
  U128 lineage = 0;
  {
    graph::ReadGuard g(*s.graph);
    n = g->last_commit_seq();
    lineage = g->lineage_id();
    if (n == kMaxCommit) return std::unexpected(PE(error::GraphError::SequenceOverflow{"commit sequence number"}));
    KW_ASSIGN_OR_RETURN(const bool go_on, ready(n));
    if (!go_on) return n;
    SnapshotOptions o;
    o.name = "from-memory";
    o.segment_size = std::max<std::uint64_t>(s.options.snapshot_segment_size, 1);
    o.chunk_size = std::max<std::uint32_t>(root.chunk_size, 1);
    o.compress = s.options.compress;
    if (written != nullptr) written->dir("snapshots/" + commit_name(n));
    auto snap = write_snapshot_dir(backup, g.graph(), o);
    if (!snap) {
      // A failure after the snapshot took its name (the sync of its
      // folder) leaves it in place: its files are the clean-up's too.
      if (written != nullptr) {
        const DirPath made = backup.join("snapshots/" + commit_name(n));
        if (auto l = made.dir->list(made.rel)) {
          for (const DirListEntry& e : *l) written->file("snapshots/" + commit_name(n) + "/" + e.name);
        }
      }
      if (snap.error().get_if<PE::Corrupt>()) {
        return std::unexpected(PE(PE::BackupDamaged{error::Boxed<error::BackupDamage>(error::BackupDamage{
            error::BackupDamage::Side::kBackup, s.root.display(), backup.display(),
            {problem_from_error(backup, snap.error())}, true})}));
      }
      return std::unexpected(std::move(snap).error());
    }
  }
  const DirPath snap = backup.join("snapshots/" + commit_name(n));
  auto entries = snap.dir->list(snap.rel);
  if (!entries) return std::unexpected(io_error("listing the backup's snapshot", std::move(entries).error()));
  for (const DirListEntry& e : *entries) {
    if (written != nullptr) written->file("snapshots/" + commit_name(n) + "/" + e.name);
    auto len = snap.dir->len(snap.join(e.name).rel);
    if (!len) return std::unexpected(io_error("reading the backup's snapshot", std::move(len).error()));
    report.files.emplace_back("snapshots/" + commit_name(n) + "/" + e.name, *len);
    report.bytes += *len;
  }
  const std::string seg = "wal/" + wal_segment_file_name(n + 1);
  if (written != nullptr) written->file(seg);
  {
    const DirPath p = backup.join(seg);
    const std::string header = encode_journal_header(lineage, n + 1, now_micros());
    auto w = p.dir->create(p.rel, true);
    FsResult<void> r = w ? (*w)->write_all(header) : FsResult<void>(std::unexpected(std::move(w).error()));
    if (r) r = (*w)->sync();
    if (!r) return std::unexpected(io_error("starting the backup's WAL segment", std::move(r).error()));
    auto back = p.dir->read(p.rel, kJournalHeaderBytes + 1);
    if (!back) return std::unexpected(io_error("starting the backup's WAL segment", std::move(back).error()));
    if (*back != header) {
      return std::unexpected(backup_damage(s.root, backup, error::BackupDamage::Side::kBackup,
                                           {{seg, std::nullopt, "differs from what was written"}}));
    }
  }
  KW_TRY(sync_store_dir(backup.join("wal")));
  report.files.emplace_back(seg, kJournalHeaderBytes);
  report.bytes += kJournalHeaderBytes;
  report.snapshots_copied.push_back(n);
  report.segments_copied.push_back(n + 1);
  report.base_snapshot = n;
  report.commit_seq = n;
  return n;
}

// The store's marks index up to commit `n`, when it still reads; none when
// it is missing or damaged.
std::optional<std::vector<Mark>> store_marks_up_to(const DirPath& store, std::uint64_t n) {
  auto marks = read_marks_file(store);
  if (!marks || !*marks) return std::nullopt;
  return marks_for_backup(*marks, {}, n);
}

// The backup's root file and marks (or none) written, then read back.
PersistResult<void> finish_memory_backup(const RootChange& change, const DirPath& store, const DirPath& backup,
                                         const RootRecord& r, const std::optional<std::string>& marks,
                                         BackupReport& report, WrittenFiles* written) {
  if (marks) {
    if (written != nullptr) written->file("marks");
    if (marks->empty()) {
      if (auto rm = backup.dir->remove_all(backup.join("marks").rel); !rm) {
        return std::unexpected(io_error("writing a store file", std::move(rm).error()));
      }
    } else {
      KW_TRY(write_store_file(backup, "marks", *marks));
    }
  }
  if (written != nullptr) {
    written->file("GRAPH.copy");
    written->file("GRAPH");
  }
  KW_TRY(stop_before_the_backup_root());
  KW_TRY(change.publish({backup}, &r));
  const std::string root_bytes = encode_root_file(r);
  std::vector<std::pair<std::string, std::string>> small{{"GRAPH.copy", root_bytes}, {"GRAPH", root_bytes}};
  if (marks && !marks->empty()) small.emplace_back("marks", *marks);
  std::vector<VerifyProblem> problems;
  for (const auto& [name, bytes] : small) {
    auto back = backup.dir->read(backup.join(name).rel, kManifestLimit);
    if (!back) {
      problems.push_back({name, std::nullopt, back.error().message()});
    } else if (*back != bytes) {
      problems.push_back({name, std::nullopt, "differs from what was written"});
    }
  }
  if (!problems.empty()) {
    error::BackupDamage d{error::BackupDamage::Side::kBackup, store.display(), backup.display(), std::move(problems), true};
    return std::unexpected(PE(PE::BackupDamaged{error::Boxed<error::BackupDamage>(std::move(d))}));
  }
  for (const auto& [name, bytes] : small) {
    report.files.emplace_back(name, bytes.size());
    report.bytes += bytes.size();
  }
  return change.finish();
}

// A full backup from memory into an empty or new directory: nothing of
// it stays when it fails.
PersistResult<BackupReport> full_backup_from_memory(StoreShared& s, const DirPath& backup, const RootRecord& root) {
  const bool existed = backup.dir->kind(backup.rel).value_or(EntryKind::kMissing) != EntryKind::kMissing;
  WrittenFiles written(backup, existed);
  BackupReport report;
  report.from_memory = true;
  report.taken_at = static_cast<std::int64_t>(now_micros());
  auto run = [&]() -> PersistResult<void> {
    KW_TRY(written.make_skeleton());
    KW_ASSIGN_OR_RETURN(const std::uint64_t n,
                        write_memory_snapshot(s, backup, root, report, &written,
                                              [](std::uint64_t) -> PersistResult<bool> { return true; }));
    // The marks index of the store, when it still reads, up to the commit
    // held; a damaged one is left behind.
    std::optional<std::string> marks;
    if (auto m = store_marks_up_to(s.root, n); m && !m->empty()) marks = encode_marks_file(*m);
    return finish_memory_backup(RootChange::without_intent(backup), s.root, backup,
                                backup_root(root, n + 1, n, report.taken_at), marks, report, &written);
  };
  if (auto r = run(); !r) {
    written.remove();
    return std::unexpected(std::move(r).error());
  }
  return report;
}

// An increment from memory into a backup of this store: the same checks as
// an increment from the store's files (the same store id, a lineage the
// store continues, nothing the store rolled back past), and the graph
// must not be behind the backup. It adds one snapshot at the graph's
// commit and an empty WAL segment after it, under an INTENT that the next
// backup, restore or open completes or undoes.
PersistResult<BackupReport> increment_from_memory(StoreShared& s, const DirPath& backup, const RootRecord& sroot) {
  KW_ASSIGN_OR_RETURN(HeldBackup held, lock_backup_for_increment(backup));
  const RootRecord& before = held.before;
  KW_ASSIGN_OR_RETURN(const std::uint64_t rolled_back_to, check_backup_of_store(backup, before, sroot));
  KW_ASSIGN_OR_RETURN(const HeldHistory history, held_history(s.root, backup, rolled_back_to));
  const std::uint64_t w = history.commit;

  BackupReport report;
  report.incremental = true;
  report.from_memory = true;
  report.lineage_changed = sroot.lineages != before.lineages || sroot.lineage != before.lineage;
  const auto prev_taken = static_cast<std::int64_t>(before.backup_marker->second);
  const std::int64_t floor = prev_taken == std::numeric_limits<std::int64_t>::max() ? prev_taken : prev_taken + 1;
  report.taken_at = std::max(static_cast<std::int64_t>(now_micros()), floor);
  report.base_snapshot = history.base_commit;
  report.commit_seq = w;
  report.previous_commit_seq = w;

  std::optional<IntentRecord> intent;
  std::optional<RootChange> change;
  const auto ready = [&](std::uint64_t n) -> PersistResult<bool> {
    if (n < w) {
      return backup_refused("the backup in " + backup.display() + " holds commit " + std::to_string(w) +
                            ", later than the graph in memory (commit " + std::to_string(n) +
                            "): back up from memory into a new, empty directory");
    }
    if (n == w) return false;
    IntentRecord r;
    r.op = "backup_increment";
    r.started_at = now_micros();
    r.files = {"snapshots/" + commit_name(n), "wal/" + wal_segment_file_name(n + 1)};
    r.members.emplace_back("graph_before", hex_bytes(encode_root_file(before)));
    r.members.emplace_back("taken_at", std::to_string(report.taken_at));
    KW_ASSIGN_OR_RETURN(RootChange c, RootChange::begin(backup, r));
    change = std::move(c);
    intent = std::move(r);
    return true;
  };
  auto wrote = write_memory_snapshot(s, backup, sroot, report, nullptr, ready);
  if (wrote && !intent) {
    // The backup already holds the graph's commit: only its marker moves.
    RootRecord r = before;
    r.lineage = sroot.lineage;
    r.lineages = sroot.lineages;
    r.backup_marker = std::pair{w, static_cast<std::uint64_t>(report.taken_at)};
    r.clean_close_commit = w;
    KW_TRY(RootChange::without_intent(backup).publish({}, &r));
    return report;
  }
  auto done = [&]() -> PersistResult<void> {
    if (!wrote) return std::unexpected(std::move(wrote).error());
    const std::uint64_t n = *wrote;
    // The marks the store's index holds up to the graph's commit; when it
    // no longer reads, the backup keeps the marks it had.
    std::optional<std::string> marks;
    if (auto m = store_marks_up_to(s.root, n)) marks = encode_marks_file(*m);
    return finish_memory_backup(*change, s.root, backup, backup_root(sroot, n + 1, n, report.taken_at), marks, report,
                                nullptr);
  }();
  if (!done) {
    if (intent) rollback_failed_increment(backup, *intent, before);
    return std::unexpected(std::move(done).error());
  }
  return report;
}

// The graph in memory into `backup`: a full backup into an empty or new
// directory, else an increment of the backup it holds.
// Why a directory that is not empty cannot take this backup, or nothing when
// it holds a backup to add an increment to.
std::string nonempty_refusal_text(const std::string& backup, bool full) {
  if (full) return "a full backup needs an empty or new directory, and " + backup + " is not empty";
  return backup + " is not empty and holds no backup (no GRAPH file; an interrupted full backup? remove it and back up again)";
}

std::optional<std::string> nonempty_target_refusal(const DirPath& backup, bool full) {
  if (full) return nonempty_refusal_text(backup.display(), true);
  if (!backup.join("GRAPH").exists() && !backup.join("GRAPH.copy").exists()) {
    return nonempty_refusal_text(backup.display(), false);
  }
  return std::nullopt;
}

}  // namespace

PersistResult<BackupReport> backup_from_memory(StoreShared& s, const DirPath& backup, bool full) {
  // Written through the handle taken here, whatever its path names later.
  const auto hold = hold_target(backup);
  RootRecord root;
  {
    const std::lock_guard lock(s.state_mu);
    root = s.root_record;
  }
  if (!is_nonempty_dir(backup)) return full_backup_from_memory(s, backup, root);
  if (auto why = nonempty_target_refusal(backup, full)) return backup_refused(*why);
  return increment_from_memory(s, backup, root);
}

bool path_inside_store(std::string_view store, std::string_view target) {
  std::error_code ec;
  const auto a = std::filesystem::weakly_canonical(std::filesystem::absolute(std::string(store), ec), ec);
  if (ec) return false;
  const auto b = std::filesystem::weakly_canonical(std::filesystem::absolute(std::string(target), ec), ec);
  if (ec) return false;
  auto ai = a.begin();
  auto bi = b.begin();
  for (; ai != a.end(); ++ai, ++bi) {
    if (ai->empty()) continue;  // a trailing separator
    if (bi == b.end() || *ai != *bi) return false;
  }
  return true;
}

std::optional<PE> file_target_refusal(const std::string& path, const error::OsError& e, bool full) {
  if (e.code() != kNotAStoreFile) return std::nullopt;
  return PE(PE::BackupRefused{nonempty_refusal_text(path, full)});
}

std::optional<PE> new_store_inside(const DirPath& store, const DirPath& target, std::string_view operation,
                                   std::string_view what) {
  const std::string s = store.display();
  const std::string t = target.display();
  if (target.dir != store.dir && !path_inside_store(s, t)) return std::nullopt;
  if ((target.dir == store.dir && target.rel == store.rel) || path_inside_store(t, s)) {
    return PE(PE::DirectoryNotEmpty{t});
  }
  return PE(PE::Store{operation, StoreCause::kInsideStore,
                      std::string(what) + " " + t + " would be inside the store " + s + ": make it in a directory outside it"});
}

PersistResult<BackupReport> backup_store_dir(const DirPath& store, const DirPath& backup,
                                           std::optional<BackupWalEnd> end, bool full) {
  // Written through the handle taken here, whatever its path names later.
  const auto hold = hold_target(backup);
  if (is_nonempty_dir(backup)) {
    if (auto why = nonempty_target_refusal(backup, full)) return backup_refused(*why);
    return incremental_backup(store, backup, end);
  }
  return full_backup(store, backup, end);
}

PersistResult<BackupMarker> restore_backup_dir(const DirPath& dir) {
  // Read, locked and written through the one handle taken here: a backup
  // swapped while it is restored is never half read from elsewhere.
  const auto hold = hold_target(dir);
  KW_TRY(read_root_copies(dir));
  const auto not_a_backup = [&]() {
    return std::unexpected(PE(PE::Store{"restore the backup", StoreCause::kNotABackup,
                                        dir.display() +
                                            " is not a backup (its GRAPH file has no backup marker); open it as a "
                                            "store (Store.open)"}));
  };
  // A folder without a root file is refused before the lock, whose LOCK
  // file would otherwise be left among someone else's files.
  KW_TRY(read_root_file(dir));
  KW_ASSIGN_OR_RETURN(const auto lock, lock_store_dir(dir));
  KW_ASSIGN_OR_RETURN(PickedRoot picked, read_root_file(dir));
  if (!picked.record.backup_marker) return not_a_backup();
  KW_ASSIGN_OR_RETURN(const auto intent, read_intent_file(dir));
  if (intent) KW_TRY(complete_interrupted_operation(dir, *intent));
  KW_ASSIGN_OR_RETURN(PickedRoot again, read_root_file(dir));
  RootRecord r = std::move(again.record);
  if (r.version > kRootFormatVersion) {
    return std::unexpected(PE(PE::UnsupportedVersion{"store " + dir.display(), r.version, kRootFormatVersion}));
  }
  if (!r.backup_marker) return not_a_backup();
  const BackupMarker marker{r.backup_marker->first, static_cast<std::int64_t>(r.backup_marker->second)};
  r.backup_marker.reset();
  KW_TRY(RootChange::without_intent(dir).publish({}, &r));
  return marker;
}

}  // namespace knotwarden::persist
