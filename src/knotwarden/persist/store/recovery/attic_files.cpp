// The records a rollback and an attic restore move history by: the names
// an INTENT or an ATTIC record may give, lineage ids as text, the new
// lineage's first segment, the marks index cut, the ATTIC record's reading
// rules and the attic's listing.
#include "knotwarden/persist/store/recovery/internal/attic_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/recovery/history.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

constexpr std::uint64_t kAtticRecordBytes = 1048576;

bool all_digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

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
      KW_ASSIGN_OR_RETURN(l.base_snapshot, attic_number(r, "base_snapshot", where));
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

}  // namespace knotwarden::persist
