/*
 * Checks a store directory without changing it and gathers what it finds in one report. Problems
 * are damage, while notes are states that the next open settles by itself or that cost no data.
 * The root file comes first, because its record supplies the lineage chain, the refused WAL record
 * and the clean close that later checks compare with. Snapshots and WAL records are then read in
 * full, and the commit range seen in the WAL is compared with the snapshots. Damage goes into the
 * report and the checks go on; an error return means that the verification itself could not be
 * done.
 */
#include "knotwarden/persist/store/verify/verify.hpp"

#include <set>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/base/json_string.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/intent_file.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"
#include "knotwarden/persist/store/recovery/interrupted_operation.hpp"
#include "knotwarden/persist/store/verify/attic_check.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::VerifyProblem;

// Passed as the size limit when a root copy is read: 64 MiB.
constexpr std::uint64_t kRootCopyLimit = 67108864;
// The manifest holds a block of this many bytes at its start and a copy of it at its end.
constexpr std::uint64_t kManifestFixedBlock = 4096;

bool on_chain(const RootRecord& r, U128 lineage) {
  return std::any_of(r.lineages.begin(), r.lineages.end(), [&](const StoreLineage& l) { return l.lineage == lineage; });
}

std::string relative(const DirPath& store, const DirPath& p) { return strip_dir_prefix(p.rel, store.rel); }

// Loading a snapshot could succeed with one good copy, so both copies are checked here on their
// own. At most one problem is added per manifest.
void check_manifest_copies(const DirPath& store, const DirPath& snapshot, VerifyReport& out) {
  const DirPath manifest = snapshot.join("manifest");
  auto bytes = store.dir->read(manifest.rel, kManifestLimit);
  // Two blocks need 8192 bytes; in a shorter file head and tail would overlap. A manifest that is
  // unreadable or too short is left to the load that follows in check_snapshots.
  if (!bytes || bytes->size() < 2 * kManifestFixedBlock) return;
  const std::string path = relative(store, manifest);
  const std::string_view head = std::string_view(*bytes).substr(0, kManifestFixedBlock);
  const std::string_view tail = std::string_view(*bytes).substr(bytes->size() - kManifestFixedBlock);
  if (auto p = manifest_block_problem(head)) {
    out.problems.push_back({path, 0, "head copy: " + *p});
  } else if (auto q = manifest_block_problem(tail)) {
    // The copies are compared only when each is sound by itself, so a difference means two valid
    // blocks that disagree, with no single byte to point at.
    out.problems.push_back({path, bytes->size() - kManifestFixedBlock, "tail copy: " + *q});
  } else if (head != tail) {
    out.problems.push_back({path, std::nullopt, "the two copies of the fixed part differ"});
  }
}

PersistResult<void> check_snapshots(const DirPath& store, const RootRecord& record,
                                  const std::vector<SnapshotEntry>& snapshots, VerifyReport& out) {
  for (const SnapshotEntry& snap : snapshots) {
    ++out.snapshots;
    const std::string path = relative(store, snap.path);
    check_manifest_copies(store, snap.path, out);
    graph::TraversalGraph loaded;
    if (auto r = load_snapshot_dir(snap.path, ReadOptions{}, loaded); !r) {
      out.problems.push_back({path, std::nullopt, r.error().message()});
      // A graph that did not load has no commit or lineage worth comparing.
      continue;
    }
    if (loaded.last_commit_seq() != snap.commit) {
      out.problems.push_back({path, std::nullopt, "its manifest says commit " + std::to_string(loaded.last_commit_seq())});
    }
    if (!on_chain(record, loaded.lineage_id())) {
      out.problems.push_back({path, std::nullopt, "a lineage not on the store's chain"});
    }
  }
  if (snapshots.size() >= 2) {
    auto newest = snapshot_manifest_files(snapshots.back().path);
    auto previous = snapshot_manifest_files(snapshots[snapshots.size() - 2].path);
    if (newest && previous) {
      const std::set<std::string> before(previous->begin(), previous->end());
      for (const std::string& f : *newest) {
        // Names with a slash are relative to the snapshots directory and can point into another
        // snapshot. A plain name lies in the snapshot's own directory, so the same plain name in
        // two manifests is no shared file.
        if (f.find('/') == std::string::npos || !before.contains(f)) continue;
        out.notes.push_back("warning: " + f + ": the newest snapshot (commit " +
                            std::to_string(snapshots.back().commit) +
                            ") shares this segment file with the previous snapshot, so its id range has no "
                            "independent donor (redundancy, not data loss; the next checkpoint writes a copy)");
        out.shared_segments.push_back(f);
      }
    }
  }
  // Directories that lost their manifest, unless some manifest still uses
  // a file in them.
  std::set<std::string> in_use;
  for (const SnapshotEntry& snap : snapshots) {
    auto files = snapshot_manifest_files(snap.path);
    // With one manifest unreadable, it is unknown which files it uses, and a directory it needs
    // could be called unused. The rest of this check is given up instead.
    if (!files) return {};
    for (const std::string& f : *files) {
      if (f.find('/') == std::string::npos) continue;
      if (auto p = check_relative_store_path(store.join("snapshots"), f)) in_use.insert(relative(store, *p));
    }
  }
  KW_ASSIGN_OR_RETURN(const auto incomplete, list_incomplete_snapshots(store));
  for (const SnapshotEntry& dir : incomplete) {
    const std::string path = relative(store, dir.path);
    // The set is sorted, so names with this prefix start at the first one not below it, and one
    // lookup is enough. The closing slash keeps a directory "x1" from matching files in "x10".
    const auto used = in_use.lower_bound(path + "/");
    if (used != in_use.end() && used->starts_with(path + "/")) continue;
    auto entries = store.dir->list(dir.path.rel);
    // An empty directory is passed over; one that cannot be listed is reported, as it may hold
    // files.
    if (!entries || !entries->empty()) {
      out.problems.push_back({path, std::nullopt,
                              "a snapshot directory without a manifest whose files no snapshot uses (its manifest "
                              "is lost, or an interrupted prune left it)"});
    }
  }
  return {};
}

PersistResult<std::vector<Mark>> check_wal_records(const DirPath& store, const RootRecord& record,
                                                 std::optional<VerifyJournalEnd> end, VerifyReport& out) {
  KW_ASSIGN_OR_RETURN(std::vector<WalSegment> segments, list_wal_segments(store));
  if (record.refused_record) {
    const auto [segment, offset] = *record.refused_record;
    out.notes.push_back("a refused WAL record from segment " + std::to_string(segment) + ", byte " +
                        std::to_string(offset) + " on is ignored and cut at the next open");
    // The segment with the refused record stays, as its records before that byte still count; the
    // limit below stops the reading there.
    std::erase_if(segments, [&](const WalSegment& s) { return s.first_commit > segment; });
  }
  // Segments the writer started after the end it published hold nothing
  // durable as of that end: they are not part of the state verified.
  if (end) std::erase_if(segments, [&](const WalSegment& s) { return s.first_commit > end->segment; });
  std::vector<Mark> marks;
  // Kept across segments, so a gap between the end of one segment and the start of the next is
  // found too.
  std::optional<std::uint64_t> previous;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const WalSegment& seg = segments[i];
    const std::string path = relative(store, seg.path);
    ++out.wal_segments;
    std::optional<std::uint64_t> limit;
    // A published end goes before the refused record. Reading past it could meet a record that the
    // writer is still adding.
    if (end && end->segment == seg.first_commit) {
      limit = end->offset;
    } else if (record.refused_record && record.refused_record->first == seg.first_commit) {
      limit = record.refused_record->second;
    }
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(seg, limit));
    auto reader = WalReader::open(std::move(source), i, 128);
    if (!reader) {
      // ENODATA is taken as damage of the segment and reported. Other I/O errors end the
      // verification, as they say nothing about the bytes in the file.
      if (const auto* io = reader.error().get_if<PE::Io>(); io && io->source.code() != ENODATA) {
        return std::unexpected(PE(PE::Io{"opening a WAL segment", io->source}));
      }
      out.problems.push_back({path, 0, reader.error().message()});
      // The previous commit is not moved on. If this segment held commits 5 to 8 after commit 4,
      // the next segment's commit 9 is reported as a gap as well.
      continue;
    }
    if (reader->header().first_commit_seq != seg.first_commit) {
      out.problems.push_back({path, 28, "its header says first commit " + std::to_string(reader->header().first_commit_seq)});
    }
    if (!on_chain(record, reader->header().lineage_id)) {
      out.problems.push_back({path, 12, "a lineage not on the store's chain"});
    }
    const bool last = i + 1 == segments.size();
    // Set before the first record is read, since an incomplete record at the end is normal in the
    // last segment and damage in the others.
    reader->set_last_segment(last);
    while (true) {
      auto rec = reader->next();
      if (!rec) {
        out.problems.push_back({path, std::nullopt, rec.error().message()});
        // Nothing after the damaged record is read in this segment; the loop goes on with the next
        // one.
        break;
      }
      if (!*rec) break;
      ++out.wal_records;
      const JournalRecord& r = **rec;
      if (std::holds_alternative<CommitEntry>(r.entry)) {
        const std::uint64_t c = r.commit_seq;
        if (c < seg.first_commit) {
          out.problems.push_back({path, r.offset, "commit " + std::to_string(c) + " before the segment's first commit " +
                                                      std::to_string(seg.first_commit)});
        }
        // Catches repeats and steps back as well: after commit 7 anything but 8 is reported. The
        // first commit of the WAL has nothing before it here; verify_store_dir compares it with
        // the oldest snapshot.
        if (previous && c != *previous + 1) {
          out.problems.push_back(
              {path, r.offset, "commit " + std::to_string(c) + " follows commit " + std::to_string(*previous) + " (a gap)"});
        }
        previous = c;
        // 0 stands for no commit seen yet, so a WAL without commits leaves both ends of the range
        // at 0.
        if (out.first_wal_commit == 0) out.first_wal_commit = c;
        out.last_wal_commit = c;
      } else if (const auto* m = std::get_if<MarkEntry>(&r.entry)) {
        marks.push_back(m->mark);
      }
    }
    // A tail of zeros is left out of the report, whichever segment it is in.
    if (const auto& torn = reader->torn_tail(); torn && !torn->zeros) {
      if (last) {
        out.notes.push_back(path + ": an incomplete last record at byte " + std::to_string(torn->offset) + " (" +
                            std::to_string(torn->length) + " bytes): an interrupted or running write, cut at the next open");
      } else {
        out.problems.push_back({path, torn->offset, "an incomplete record in a segment that is not the last one"});
      }
    }
  }
  return marks;
}

// Findings here are notes, never problems, because the marks can be made again from the WAL.
void check_marks(const DirPath& store, const std::vector<Mark>& in_wal, VerifyReport& out) {
  auto bytes = store.dir->read(store.join("marks").rel, kManifestLimit);
  if (!bytes) {
    // A missing file matters only if the WAL has marks that it should hold.
    if (!in_wal.empty()) out.notes.push_back("marks: missing; rebuilt from the WAL at the next open");
    return;
  }
  const auto parsed = parse_marks_file(*bytes);
  if (!parsed) {
    out.notes.push_back("marks: damaged; rebuilt from the WAL at the next open");
    return;
  }
  for (const Mark& m : in_wal) {
    // Compared by name and in one direction: a mark that the file has and the WAL no longer shows
    // is not mentioned.
    if (std::none_of(parsed->begin(), parsed->end(), [&](const Mark& k) { return k.name == m.name; })) {
      out.notes.push_back("marks: the mark " + quote_json_string(m.name) + " of the WAL is missing; added at the next open");
    }
  }
}

}  // namespace

// The end limits the WAL check to what an open store has published; without it the segments are
// read to their end. The mutex may be null; if given, it is held just while the root copies are
// read.
PersistResult<VerifyReport> verify_store_dir(const DirPath& store, std::optional<VerifyJournalEnd> end,
                                             std::mutex* root_mu) {
  VerifyReport out;
  auto [container, remarks] = store.dir->problems();
  for (const std::string& p : container) out.problems.push_back({".", std::nullopt, "container: " + p});
  for (std::string& n : remarks) out.notes.push_back(std::move(n));

  // Both copies of the root file damaged is a finding like any other: the
  // rest is checked without what they would have said. The two copies come
  // from one moment: an open store rewrites them one after the other.
  PersistResult<PickedRoot> root = [&]() -> PersistResult<PickedRoot> {
    std::unique_lock<std::mutex> hold;
    if (root_mu != nullptr) hold = std::unique_lock(*root_mu);
    // Picking a root can succeed with one copy, so each is read on its own first and an unreadable
    // one is reported even when the other is good.
    for (const char* copy : {"GRAPH", "GRAPH.copy"}) {
      if (auto r = store.dir->read(store.join(copy).rel, kRootCopyLimit); !r) {
        out.problems.push_back({copy, std::nullopt, r.error().message()});
      }
    }
    KW_ASSIGN_OR_RETURN(auto copies, read_root_copies(store));
    return pick_root_copy(store, std::move(copies.first), std::move(copies.second));
  }();
  // Errors that do not count as damage end the verification. Damage goes on with an empty record
  // and is reported below.
  if (!root && !damage_at_open(root.error())) return std::unexpected(std::move(root).error());
  const PickedRoot picked = root ? std::move(*root) : PickedRoot{};
  const RootRecord& record = picked.record;
  if (!root) out.problems.push_back({"GRAPH", std::nullopt, root.error().message()});
  if (picked.note) out.problems.push_back({"GRAPH", std::nullopt, *picked.note});

  {
    KW_ASSIGN_OR_RETURN(std::vector<WalSegment> segments, list_wal_segments(store));
    if (record.refused_record) {
      // Segments after the refused record are dropped here too, so that both WAL checks judge the
      // same list.
      std::erase_if(segments, [&](const WalSegment& s) { return s.first_commit > record.refused_record->first; });
    }
    KW_ASSIGN_OR_RETURN(const auto p, wal_header_problem(segments, record.newest_segment));
    if (p) out.problems.push_back({strip_dir_prefix(p->first, store.rel), std::nullopt, p->second});
  }

  // An INTENT the open would refuse is damage: the store would not open.
  if (auto intent = read_intent_file(store); !intent) {
    out.problems.push_back({"INTENT", std::nullopt, intent.error().message()});
  } else if (const auto unknown = *intent ? unknown_operation(**intent) : std::nullopt) {
    out.problems.push_back({"INTENT", std::nullopt, unknown->message()});
  } else if (*intent) {
    out.notes.push_back("an interrupted operation (" + (*intent)->op +
                        ") is pending: it is completed (or, an incremental backup, rolled back) at the next open, "
                        "backup, restore or prune");
  }

  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(store));
  KW_TRY(check_snapshots(store, record, snapshots, out));
  KW_ASSIGN_OR_RETURN(const std::vector<Mark> wal_marks, check_wal_records(store, record, end, out));

  if (!snapshots.empty()) {
    const std::uint64_t c = snapshots.front().commit;
    // A replay from the oldest snapshot needs the commit right after it. With that snapshot at 6
    // and a WAL of 8 to 12, commit 7 is missing. A WAL that ends at or before the snapshot, or has
    // no commits, is no problem here.
    if (c < out.last_wal_commit && c + 1 < out.first_wal_commit) {
      out.problems.push_back({relative(store, snapshots.front().path), std::nullopt,
                              "the WAL starts at commit " + std::to_string(out.first_wal_commit) +
                                  ", after this snapshot's next commit " + std::to_string(c + 1)});
    }
  }
  if (record.closed_cleanly && record.clean_close_commit) {
    // Segments lost from the end leave no damaged byte, so the recorded close is the evidence.
    // Closed at 18 with the newest snapshot at 6 and a WAL up to 15, the files reach 15 and a
    // problem is added.
    const std::uint64_t reached = std::max(snapshots.empty() ? 0 : snapshots.back().commit, out.last_wal_commit);
    if (reached < *record.clean_close_commit) {
      out.problems.push_back({"wal", std::nullopt,
                              "the store was closed cleanly at commit " + std::to_string(*record.clean_close_commit) +
                                  ", but its files end at commit " + std::to_string(reached)});
    }
  }
  // Needs the marks collected by the WAL check, so it cannot run before it.
  check_marks(store, wal_marks, out);
  check_attic_entries(store, out);
  return out;
}

}  // namespace knotwarden::persist
