/*
 * Copies store files into a backup in bounded pieces, and reads a WAL segment through to learn
 * what it holds. The two copy functions write to a StoreFileWriter the caller supplies, and leave
 * finishing it to the caller. The segment scan separates two outcomes: I/O failures come back as
 * errors, while damage is appended to the caller's problem list, which backup_damage can then wrap
 * into a single error. The remaining helpers build refusals and segment file names and turn bytes
 * into hex text and back.
 */
#include <algorithm>
#include <cerrno>

#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/store/internal/backup_files.hpp"
#include "knotwarden/persist/store/internal/maintenance.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// Large enough that a copy costs about what a plain sequential copy does,
// small enough that no file is ever held whole.
constexpr std::size_t kCopyBuffer = 262144;

std::string shrank(const DirPath& source) { return source.display() + " shrank while it was copied"; }

}  // namespace

// Copies exactly the first `length` bytes, so whatever is appended to the source meanwhile stays
// out of the backup. With a length of 600000 the reads ask for at most 262144, 262144 and then
// 75712 bytes. After an error, `out` may already hold part of the file.
StoreResult<void> copy_file_to_backup(const DirPath& source, std::uint64_t length, StoreFileWriter& out) {
  auto in = source.dir->open_read(source.rel);
  if (!in) return std::unexpected(io_error("reading a file to back up", std::move(in).error()));
  std::string buffer(kCopyBuffer, '\0');
  std::uint64_t copied = 0;
  while (copied < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, length - copied));
    auto got = (*in)->read(buffer.data(), want);
    if (!got) {
      // An interrupted read delivered nothing, so the same piece is asked for again and `copied`
      // stays as it is.
      if (got.error().code() == EINTR) continue;
      return std::unexpected(io_error("copying a file to the backup", std::move(got).error()));
    }
    // End of file before `length`: leaving the loop here lets the check below report it, where
    // reading on would never end.
    if (*got == 0) break;
    if (auto w = out.write_all(std::string_view(buffer.data(), *got)); !w) {
      return std::unexpected(io_error("copying a file to the backup", std::move(w).error()));
    }
    copied += *got;
  }
  if (copied < length) {
    return std::unexpected(PE(PE::Store{"back up the store", error::StoreCause::kChangedConcurrently, shrank(source)}));
  }
  return {};
}

// Copies the bytes from `start` up to but not including `end`; an empty range writes nothing, yet
// the source must still reach `end`.
StoreResult<void> copy_file_range_to_backup(const DirPath& source, std::uint64_t start, std::uint64_t end,
                                            StoreFileWriter& out) {
  auto len = source.dir->len(source.rel);
  if (!len) return std::unexpected(io_error("reading a file to back up", std::move(len).error()));
  // Checked before the first write, so a source already too short leaves `out` untouched.
  if (*len < end) return std::unexpected(PE(PE::BackupRefused{shrank(source)}));
  for (std::uint64_t at = start; at < end;) {
    const std::uint64_t n = std::min<std::uint64_t>(kCopyBuffer, end - at);
    auto bytes = source.dir->read_exact_at(source.rel, at, n);
    if (!bytes) {
      // The source can still shrink after the length check; that gets the same refusal, not an I/O
      // error.
      if (bytes.error().code() == ENODATA) return std::unexpected(PE(PE::BackupRefused{shrank(source)}));
      return std::unexpected(io_error("copying a file to the backup", std::move(bytes).error()));
    }
    if (auto w = out.write_all(*bytes); !w) {
      return std::unexpected(io_error("copying a file to the backup", std::move(w).error()));
    }
    at += n;
  }
  return {};
}

// A success does not mean an intact segment: the caller must also look at `problems`. On damage
// the result holds what was read up to that point.
StoreResult<ScannedSegment> scan_backup_segment(const DirPath& base, const WalSegment& seg,
                                                std::optional<std::uint64_t> limit, bool last,
                                                std::vector<error::VerifyProblem>& problems) {
  const std::string where = strip_dir_prefix(seg.path.rel, base.rel);
  ScannedSegment out;
  out.first_commit = seg.first_commit;
  out.path = seg.path;
  // With no record read, the segment's content ends right after its header.
  out.end = kJournalHeaderBytes;
  KW_ASSIGN_OR_RETURN(auto source, open_segment_source(seg, limit));
  auto reader = WalReader::open(std::move(source), 0, 128);
  if (!reader) {
    if (reader.error().get_if<PE::Io>()) return std::unexpected(std::move(reader).error());
    const auto* c = reader.error().get_if<PE::Corrupt>();
    problems.push_back({where, c ? std::optional<std::uint64_t>(c->offset) : std::nullopt,
                        c ? c->reason : reader.error().message()});
    return out;
  }
  if (reader->header().first_commit_seq != seg.first_commit) {
    problems.push_back({where, 0,
                        "its header names first commit " + std::to_string(reader->header().first_commit_seq) +
                            ", its file name " + std::to_string(seg.first_commit)});
    return out;
  }
  out.lineage = reader->header().lineage_id;
  // Must be set before the first record is read, as the reader is told here whether this is the
  // last segment.
  reader->set_last_segment(last);
  while (true) {
    auto rec = reader->next();
    if (!rec) {
      if (rec.error().get_if<PE::Io>()) return std::unexpected(std::move(rec).error());
      const auto* c = rec.error().get_if<PE::Corrupt>();
      problems.push_back({where, c ? std::optional<std::uint64_t>(c->offset) : std::nullopt,
                          c ? c->reason : rec.error().message()});
      return out;
    }
    if (!*rec) break;
    out.last_frame = (*rec)->offset;
    if (std::holds_alternative<CommitEntry>((*rec)->entry)) out.commits.emplace_back((*rec)->offset, (*rec)->commit_seq);
    if (const auto* m = std::get_if<MarkEntry>(&(*rec)->entry)) out.marks.push_back(m->mark);
    // Moves only past a record that was read, so a later damaged or torn one leaves `end` just
    // behind the last good record, while `last_frame` is where that record starts.
    out.end = reader->offset();
  }
  // A torn tail is accepted in the last segment, and in an earlier one only if the reader marks it
  // as zeros.
  if (reader->torn_tail() && !last && !reader->torn_tail()->zeros) {
    problems.push_back({where, reader->torn_tail()->offset, "a record cut short in a segment that is not the last"});
  }
  return out;
}

std::unexpected<error::PersistError> backup_refused(std::string reason) {
  return std::unexpected(PE(PE::BackupRefused{std::move(reason)}));
}

std::string wal_segment_file_name(std::uint64_t first_commit) { return commit_name(first_commit) + ".wal"; }

error::PersistError backup_damage(const DirPath& store, const DirPath& backup, error::BackupDamage::Side side,
                                  std::vector<error::VerifyProblem> problems) {
  error::BackupDamage d;
  d.side = side;
  d.store = store.display();
  d.backup = backup.display();
  d.problems = std::move(problems);
  return PE(PE::BackupDamaged{error::Boxed<error::BackupDamage>(std::move(d))});
}

std::string hex_bytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and its shift would index
    // outside the digits. Byte 0xaf gives 10 and 15, hence "af".
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Reverses hex_bytes and takes only its lowercase form: "4f" gives 4 * 16 + 15 = 79, while "4F",
// "4" and "4g" give nothing. Empty text is valid and gives an empty string.
std::optional<std::string> unhex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace knotwarden::persist
