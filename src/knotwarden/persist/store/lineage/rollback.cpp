#include "knotwarden/persist/store/core/root_change.hpp"
#include "knotwarden/persist/store/lineage/rollback.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/store/lineage/fork.hpp"
#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/core/internal/store_shared.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/store.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using error::StoreCause;

constexpr std::string_view kRollBack = "roll the store back";
constexpr std::uint64_t kAtticRecordBytes = 1048576;

std::unexpected<PE> rollback_refusal(StoreCause cause, std::string reason) {
  return std::unexpected(PE(PE::Store{kRollBack, cause, std::move(reason)}));
}

bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first commit record after `target`: (segment, frame offset).
PersistResult<std::optional<std::pair<WalSegment, std::uint64_t>>> find_split(const std::vector<WalSegment>& segments,
                                                                          std::uint64_t target) {
  const std::uint64_t next = target == kMaxCommit ? target : target + 1;
  std::size_t from = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].first_commit <= next) from = i;
  }
  for (std::size_t i = from; i < segments.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(segments[i]));
    KW_ASSIGN_OR_RETURN(WalReader reader, WalReader::open(std::move(source), i, 128));
    reader.set_last_segment(i + 1 == segments.size());
    while (true) {
      KW_ASSIGN_OR_RETURN(auto rec, reader.next());
      if (!rec) break;
      if (std::holds_alternative<CommitEntry>(rec->entry) && rec->commit_seq > target) {
        return std::optional<std::pair<WalSegment, std::uint64_t>>(std::pair{segments[i], rec->offset});
      }
    }
  }
  return std::optional<std::pair<WalSegment, std::uint64_t>>();
}

}  // namespace

// ---- Shared with the attic restore --------------------------------------------------

std::optional<DirPath> history_path(const DirPath& base, std::string_view name) {
  const bool snapshot = name.starts_with("snapshots/") && name.size() == 30 && all_digits(name.substr(10));
  const bool segment = name.starts_with("wal/") && name.size() == 28 && name.ends_with(".wal") &&
                       all_digits(name.substr(4, 20));
  if (!snapshot && !segment) return std::nullopt;
  return check_relative_store_path(base, name);
}

std::optional<DirPath> attic_entry_path(const DirPath& store, std::string_view name) {
  if (!name.starts_with("attic/")) return std::nullopt;
  const std::string_view id = name.substr(6);
  if (id.empty() || id.find('/') != std::string_view::npos || id.starts_with("removing-")) return std::nullopt;
  return check_relative_store_path(store, name);
}

std::string lineage_hex(U128 id) {
  std::string bytes;
  write_id128(bytes, id);
  return hex_bytes(bytes);
}

std::optional<U128> parse_lineage_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  // A plus sign may stand for a leading zero digit.
  std::string lower = text.starts_with('+') ? "0" + std::string(text.substr(1)) : std::string(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto bytes = unhex_bytes(lower);
  if (!bytes) return std::nullopt;
  U128 v = 0;
  for (const char c : *bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

PersistResult<std::optional<U128>> segment_lineage(const DirPath& segment) {
  auto len = segment.dir->len(segment.rel);
  if (!len) return std::unexpected(io_error("reading a WAL segment header", std::move(len).error()));
  if (*len < kJournalHeaderBytes) return std::optional<U128>();
  auto head = segment.dir->read_exact_at(segment.rel, 0, kJournalHeaderBytes);
  if (!head) return std::unexpected(io_error("reading a WAL segment header", std::move(head).error()));
  auto h = read_journal_header(*head);
  if (!h) return std::optional<U128>();
  return std::optional<U128>(h->lineage_id);
}

PersistResult<void> write_lineage_segment(const DirPath& store, std::uint64_t first, U128 lineage, U128 parent,
                                        std::string_view records) {
  const std::string name = "wal/" + wal_segment_file_name(first);
  const DirPath tmp = store.join(name + ".tmp");
  {
    auto w = tmp.dir->create(tmp.rel, false);
    if (!w) return std::unexpected(io_error("starting the new lineage's WAL segment", std::move(w).error()));
    auto r = (*w)->write_all(encode_journal_header(lineage, first, now_micros(), parent));
    if (r) r = (*w)->write_all(records);
    if (r) r = (*w)->sync();
    if (!r) return std::unexpected(io_error("starting the new lineage's WAL segment", std::move(r).error()));
  }
  if (auto r = store.dir->rename(tmp.rel, store.join(name).rel); !r) {
    return std::unexpected(io_error("starting the new lineage's WAL segment", std::move(r).error()));
  }
  return sync_store_dir(store.join("wal"));
}

PersistResult<void> cut_marks_after(const DirPath& store, std::uint64_t commit) {
  auto marks = read_marks_file(store);
  if (!marks || !*marks) {
    if (auto r = store.dir->remove_all(store.join("marks").rel); !r) {
      return std::unexpected(io_error("writing the marks file", std::move(r).error()));
    }
    return {};
  }
  std::vector<Mark> kept;
  for (const Mark& m : **marks) {
    if (m.commit_seq <= commit) kept.push_back(m);
  }
  if (kept.size() == (*marks)->size()) return {};
  return write_marks_file(store, kept);
}

error::PersistError history_record_corrupt(std::string_view where, std::string reason) {
  return PE(PE::Corrupt{std::string(where), 0, std::move(reason)});
}

PersistResult<std::string> history_member(const IntentRecord& r, std::string_view key, std::string_view where) {
  auto v = intent_member(r, key);
  if (!v) return std::unexpected(history_record_corrupt(where, "the " + r.op + " intent has no \"" + std::string(key) + "\""));
  return std::move(*v);
}

PersistResult<std::uint64_t> history_number(const IntentRecord& r, std::string_view key, std::string_view where) {
  KW_ASSIGN_OR_RETURN(std::string text, history_member(r, key, where));
  std::string_view t = text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (!all_digits(t) || t.size() > 20) {
    return std::unexpected(history_record_corrupt(where, "\"" + std::string(key) + "\" is not a number"));
  }
  auto v = parse_commit_name(std::string(20 - t.size(), '0') + std::string(t));
  if (!v) return std::unexpected(history_record_corrupt(where, "\"" + std::string(key) + "\" is not a number"));
  return *v;
}

FsResult<void> move_history(StoreDir& dir, const std::string& from, const std::string& to) {
  auto there = dir.kind(to);
  if (!there) return std::unexpected(std::move(there).error());
  if (*there == EntryKind::kDir) return dir.remove_all(from);
  return dir.rename(from, to);
}

PersistResult<std::uint64_t> attic_number(const IntentRecord& r, std::string_view key, std::string_view where) {
  const auto text = intent_member(r, key);
  std::string_view t = text ? std::string_view(*text) : std::string_view();
  if (t.starts_with('+')) t.remove_prefix(1);
  const auto v = all_digits(t) && t.size() <= 20 ? parse_commit_name(std::string(20 - t.size(), '0') + std::string(t))
                                                 : std::nullopt;
  if (!text || !v) return std::unexpected(history_record_corrupt(where, "no number \"" + std::string(key) + "\""));
  return *v;
}

PersistResult<U128> attic_lineage(const IntentRecord& r, std::string_view key, std::string_view where) {
  const auto text = intent_member(r, key);
  const auto v = text ? parse_lineage_hex(*text) : std::nullopt;
  if (!v) return std::unexpected(history_record_corrupt(where, "no lineage id \"" + std::string(key) + "\""));
  return *v;
}

std::int64_t attic_time(const IntentRecord& r) {
  const auto text = intent_member(r, "time");
  if (!text) return 0;
  std::string_view t = *text;
  const bool negative = t.starts_with('-');
  if (negative || t.starts_with('+')) t.remove_prefix(1);
  if (!all_digits(t) || t.size() > 19) return 0;
  std::uint64_t v = 0;
  for (const char c : t) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  const std::uint64_t bound = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (v > bound) return 0;
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

PersistResult<U128> attic_graph_id(const IntentRecord& r, std::string_view where) {
  return attic_lineage(r, intent_member(r, "graph_id") || !intent_member(r, "old_graph_id") ? "graph_id" : "old_graph_id",
                       where);
}

PersistResult<IntentRecord> read_attic_record(const DirPath& entry) {
  const DirPath record = entry.join("ATTIC");
  auto text = entry.dir->read(record.rel, kAtticRecordBytes);
  if (!text) return std::unexpected(io_error("reading an attic entry", std::move(text).error()));
  auto r = parse_intent(*text, true);
  if (!r) return std::unexpected(history_record_corrupt(record.display(), std::move(r).error()));
  return std::move(*r);
}

std::string attic_entry_id(std::uint64_t micros, std::uint64_t target) {
  using namespace std::chrono;
  const auto secs = static_cast<std::int64_t>(std::min<std::uint64_t>(micros / 1000000, 253402300799));  // year 9999
  const sys_seconds tp{seconds(secs)};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ-", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return std::string(buf) + commit_name(target == kMaxCommit ? target : target + 1);
}

PersistResult<std::vector<AtticListing>> list_attic(const DirPath& store,
                                                  std::vector<std::pair<std::string, PE>>* unreadable) {
  std::vector<AtticListing> out;
  const DirPath attic = store.join("attic");
  auto kind = store.dir->kind(attic.rel);
  if (!kind) return std::unexpected(io_error("listing the attic", std::move(kind).error()));
  if (*kind == EntryKind::kMissing) return out;
  auto entries = store.dir->list(attic.rel);
  if (!entries) return std::unexpected(io_error("listing the attic", std::move(entries).error()));
  for (const DirListEntry& e : *entries) {
    if (!e.is_dir || e.name.starts_with("removing-")) continue;
    const DirPath entry = attic.join(e.name);
    auto read = [&]() -> PersistResult<AtticListing> {
      KW_ASSIGN_OR_RETURN(const IntentRecord r, read_attic_record(entry));
      const std::string where = entry.join("ATTIC").display();
      AtticListing l;
      l.id = e.name;
      KW_TRY(attic_graph_id(r, where));
      KW_TRY(attic_lineage(r, "new_graph_id", where));
      KW_ASSIGN_OR_RETURN(l.target, attic_number(r, "target", where));
      KW_ASSIGN_OR_RETURN(l.last_commit, attic_number(r, "last_commit", where));
      l.time = attic_time(r);
      KW_TRY(attic_number(r, "base_snapshot", where));
      return l;
    };
    auto l = read();
    if (l) {
      out.push_back(std::move(*l));
    } else if (unreadable != nullptr) {
      unreadable->emplace_back(e.name, std::move(l).error());
    } else {
      return std::unexpected(std::move(l).error());
    }
  }
  std::sort(out.begin(), out.end(), [](const AtticListing& a, const AtticListing& b) { return a.id < b.id; });
  return out;
}

// ---- The rollback's steps -----------------------------------------------------------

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
      KW_TRY(write_store_file(*entry, "ATTIC", encode_intent(record)));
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

// ---- Store::rollback ----------------------------------------------------------------

PersistResult<RollbackOutcome> Store::rollback(const RecoveryTarget& target, bool delete_history) {
  KW_TRY(check_store_state(kRollBack));
  const std::lock_guard lock(shared_->store_mu);
  KW_TRY(check_store_state(kRollBack));
  const DirPath& root = shared_->root;
  graph::WriteGuard g(*shared_->graph);
  if (auto r = sync_wal(*shared_); !r) return rollback_refusal(StoreCause::kJournalSyncFailed, r.error().message());
  const std::uint64_t p = g->last_commit_seq();
  std::uint64_t t = p;
  if (const auto* c = std::get_if<RecoveryTarget::CommitSeq>(&target.v)) t = c->n;
  if (std::holds_alternative<RecoveryTarget::Time>(target.v) || std::holds_alternative<RecoveryTarget::Mark>(target.v)) {
    KW_ASSIGN_OR_RETURN(const LoadedState at, load_state_at(root, target, shared_->options));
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
  for (const SnapshotEntry& s : dirs) {
    if (s.commit > t) intent.files.push_back(strip_dir_prefix(s.path.rel, root.rel));
  }
  for (const SnapshotEntry& s : snapshots) {
    if (s.commit > t) out.snapshots_moved.push_back(s.commit);
  }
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
  KW_ASSIGN_OR_RETURN(const auto marks_now, marks());
  std::uint64_t live_marks = 0;
  for (const Mark& m : marks_now) live_marks += m.commit_seq <= t ? 1 : 0;
  intent.members.emplace_back("live_marks", std::to_string(live_marks));
  if (!delete_history) out.attic = id;

  KW_TRY(RootChange::begin(*shared_, intent, "rollback"));
  {
    const std::lock_guard wal(shared_->wal_mu);
    shared_->writer.reset();
  }
  if (auto r = complete_rollback(root, intent); !r) {
    return std::unexpected(stop_after_intent(*shared_, "rollback", std::move(r).error()));
  }
  if (auto r = reload_store_graph(shared_, g.graph()); !r) {
    const std::string why = r.error().message();
    stop_store(*shared_, "the reload after the rollback failed (" + why +
                             "): the graph in memory was emptied; close and reopen the store to complete the rollback");
    return rollback_refusal(StoreCause::kReloadFailed,
                            "the reload of the graph after the rollback failed (" + why +
                                "); the graph in memory was emptied, the store is stopped and writes nothing more; the "
                                "files on disk are intact and the rollback completes (or is undone) at the next open: "
                                "close and reopen the store");
  }
  out.target = g->last_commit_seq();
  return out;
}

PersistResult<std::vector<AtticListing>> Store::attic() const {
  // An entry that cannot be read hides none of the others: it is left out
  // of the list with a warning, and verify() reports it.
  std::vector<std::pair<std::string, PE>> unreadable;
  KW_ASSIGN_OR_RETURN(auto listed, list_attic(shared_->root, &unreadable));
  for (const auto& [id, e] : unreadable) {
    base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                           "the attic entry " + id + " of " + shared_->root.display() +
                               " cannot be read and is not listed: " + e.message(),
                           {}});
  }
  return listed;
}

}  // namespace knotwarden::persist
