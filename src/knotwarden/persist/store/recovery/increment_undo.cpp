// Finishing or undoing a backup increment from its INTENT record: after a
// crash, at the next backup, restore or prune of the backup directory, and
// after a failure, by the increment itself.
#include "knotwarden/persist/store/recovery/internal/backup_marks.hpp"

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::VerifyProblem;

PE increment_intent_corrupt(std::string reason) { return PE(PE::Corrupt{"INTENT", 0, std::move(reason)}); }

// Reads plain decimal digits with one optional leading '+'. "+7" and "007" both give 7, while an
// empty text, a lone "+", a '-' or a space gives none. A value above kMaxCommit gives none too, so
// callers need no range check of their own.
std::optional<std::uint64_t> increment_decimal(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v can neither wrap nor pass the limit. If the limit were 255, v
    // = 25 with d = 5 passes (250 / 10 = 25) and gives 255, while d = 6 is refused (249 / 10 =
    // 24).
    if (v > (kMaxCommit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A missing member and an unreadable one are both Corrupt, with different reasons. A number over
// kMaxCommit is reported as "not a number" as well.
PersistResult<std::uint64_t> increment_intent_number(const IntentRecord& r, std::string_view key) {
  const auto text = intent_member(r, key);
  if (!text) return std::unexpected(increment_intent_corrupt("the " + r.op + " intent has no \"" + std::string(key) + "\""));
  const auto v = increment_decimal(*text);
  if (!v) return std::unexpected(increment_intent_corrupt("\"" + std::string(key) + "\" is not a number"));
  return *v;
}

// A name an increment may create: a file or directory below snapshots/
// or wal/, never one of those folders as a whole nor anything else.
std::optional<DirPath> increment_path(const DirPath& backup, std::string_view name) {
  if (!(name.starts_with("snapshots/") || name.starts_with("wal/"))) return std::nullopt;
  return check_relative_store_path(backup, name);
}

}  // namespace

// `commit` itself is included: for 5, marks at 3, 5 and 8 give 3 and 5. The whole list is
// filtered, so the result does not depend on the input being sorted.
std::vector<Mark> marks_up_to(const std::vector<Mark>& marks, std::uint64_t commit) {
  std::vector<Mark> out;
  for (const Mark& m : marks) {
    if (m.commit_seq <= commit) out.push_back(m);
  }
  return out;
}

// The marks the backup's own WAL records.
PersistResult<std::vector<Mark>> marks_in_backup_wal(const DirPath& backup) {
  KW_ASSIGN_OR_RETURN(const auto segs, listed_segments_of(backup));
  std::vector<Mark> out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::vector<VerifyProblem> ignored;
    // The second to last argument is true for the final segment alone. Problems collected in
    // `ignored` do not stop the walk; a scan that returns an error does.
    KW_ASSIGN_OR_RETURN(const ScannedSegment s, scan_backup_segment(backup, segs[i], std::nullopt, i + 1 == segs.size(), ignored, true));
    out.insert(out.end(), s.marks.begin(), s.marks.end());
  }
  return out;
}

// `marks` written, or the file removed when there are none.
PersistResult<std::string> put_marks(const DirPath& backup, const std::vector<Mark>& marks) {
  const std::string bytes = encode_marks_file(marks);
  // An empty encoding stands for no marks at all, so the file goes instead of being written with
  // no content.
  if (bytes.empty()) {
    if (auto r = backup.dir->remove_all(backup.join("marks").rel); !r) {
      return std::unexpected(io_error("writing a store file", std::move(r).error()));
    }
    return bytes;
  }
  KW_TRY(write_store_file(backup, "marks", bytes));
  return bytes;
}

// The root record decides the direction. If it already carries this increment's marker, only
// leftovers are cleared; otherwise the created files go, the replaced segment and the tail's old
// length come back, then the earlier root and the marks. Both ways end with the sweep of temporary
// names.
PersistResult<void> complete_backup_increment(const DirPath& backup, const IntentRecord& r) {
  KW_ASSIGN_OR_RETURN(const std::uint64_t taken_at, increment_intent_number(r, "taken_at"));
  // Every name is checked before anything changes: an unsafe one leaves
  // the backup as it is, the INTENT with it.
  std::vector<DirPath> created;
  for (const std::string& f : r.files) {
    auto p = increment_path(backup, f);
    if (!p) return std::unexpected(increment_intent_corrupt("unsafe path " + f));
    created.push_back(std::move(*p));
  }
  std::optional<DirPath> replaced;
  if (const auto name = intent_member(r, "replaced")) {
    replaced = increment_path(backup, *name);
    if (!replaced) return std::unexpected(increment_intent_corrupt("unsafe path " + *name));
  }
  std::optional<DirPath> tail;
  std::uint64_t tail_len = 0;
  if (const auto name = intent_member(r, "tail")) {
    tail = increment_path(backup, *name);
    if (!tail) return std::unexpected(increment_intent_corrupt("unsafe path " + *name));
    // "tail_len" is required only when the record names a tail, and is read here so that a bad
    // number is refused before any change.
    KW_ASSIGN_OR_RETURN(tail_len, increment_intent_number(r, "tail_len"));
  }
  const auto io = [](error::OsError e) { return std::unexpected(io_error("rolling back an incremental backup", std::move(e))); };

  auto now = read_root_file(backup);
  // The marker's second value is compared with the record's "taken_at". With taken_at 500, a
  // marker (40, 500) means finished, and (30, 400) means undo. A root that cannot be read, or has
  // no marker, also means undo.
  const bool finished = now && now->record.backup_marker && now->record.backup_marker->second == taken_at;
  if (finished) {
    if (replaced) {
      if (auto rm = backup.dir->remove_all(replaced->rel + ".replaced"); !rm) {
        return std::unexpected(io_error("removing a replaced WAL segment", std::move(rm).error()));
      }
    }
  } else {
    const auto text = intent_member(r, "graph_before");
    // The earlier root is decoded in full before the first removal; without a usable one the files
    // would be undone with no root to go back to.
    const auto bytes = text ? unhex_bytes(*text) : std::nullopt;
    if (!bytes) return std::unexpected(increment_intent_corrupt("the " + r.op + " intent has no readable \"graph_before\""));
    auto before = decode_root_file(*bytes);
    if (!before) return std::unexpected(increment_intent_corrupt(before.error()));
    // Removal comes before the rename below, so a new file standing under the replaced segment's
    // name is out of the way first.
    for (const DirPath& p : created) {
      if (auto rm = backup.dir->remove_all(p.rel); !rm) return io(std::move(rm).error());
    }
    if (replaced) {
      const std::string old = replaced->rel + ".replaced";
      auto k = backup.dir->kind(old);
      if (!k) return io(std::move(k).error());
      // When no file has the ".replaced" name there is nothing to move back, and the segment under
      // its own name is left alone.
      if (*k == EntryKind::kFile) {
        if (auto m = backup.dir->rename(old, replaced->rel); !m) return io(std::move(m).error());
      }
    }
    if (tail && tail->exists()) {
      auto len = backup.dir->len(tail->rel);
      if (!len) return io(std::move(len).error());
      // The tail is only ever shortened. With tail_len 4096, a file of 5000 bytes is cut to 4096;
      // a repeated run finds 4096 and does nothing.
      if (*len > tail_len) {
        if (auto t = backup.dir->truncate(tail->rel, tail_len); !t) return io(std::move(t).error());
      }
    }
    KW_TRY(RootChange::resume(backup).publish({}, &*before));
    // The earlier marker's first value is the last commit whose marks stay: with 30, a mark at 20
    // is kept and one at 35 is dropped. Without an earlier marker the limit is kMaxCommit, which
    // keeps them all.
    const std::uint64_t was = before->backup_marker ? before->backup_marker->first : kMaxCommit;
    auto marks = read_marks_file(backup);
    if (marks && *marks) {
      KW_TRY(put_marks(backup, marks_up_to(**marks, was)));
    } else {
      // Reached when the marks file is missing or unreadable. The WAL must already be back to its
      // earlier extent here, since the index is rebuilt from what its segments record.
      KW_ASSIGN_OR_RETURN(const auto in_wal, marks_in_backup_wal(backup));
      KW_TRY(put_marks(backup, marks_up_to(in_wal, was)));
    }
  }
  // What an interrupted copy left under temporary names.
  if (backup.join("snapshots").is_dir()) {
    auto entries = backup.dir->list(backup.join("snapshots").rel);
    if (!entries) return io(std::move(entries).error());
    for (const DirListEntry& e : *entries) {
      if (e.is_dir && e.name.starts_with("tmp-")) {
        if (auto rm = backup.dir->remove_all(backup.join("snapshots/" + e.name).rel); !rm) return io(std::move(rm).error());
      }
    }
    // Synced even when the loop removed nothing, because the undo above may have removed snapshots
    // from this folder.
    KW_TRY(sync_store_dir(backup.join("snapshots")));
  }
  if (backup.join("wal").is_dir()) {
    auto entries = backup.dir->list(backup.join("wal").rel);
    if (!entries) return io(std::move(entries).error());
    for (const DirListEntry& e : *entries) {
      if (!e.is_dir && e.name.ends_with(".wal.tmp")) {
        if (auto rm = backup.dir->remove_all(backup.join("wal/" + e.name).rel); !rm) return io(std::move(rm).error());
      }
    }
    KW_TRY(sync_store_dir(backup.join("wal")));
  }
  // Comes last: an error in any step above returns before the operation is closed.
  return RootChange::resume(backup).finish();
}

}  // namespace knotwarden::persist
