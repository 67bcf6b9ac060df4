#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/file/durable_file.hpp"
#include "knotwarden/persist/journal/journal_frame.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/persist/store/copy/internal/backup_files.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// Large enough that a copy costs about what a plain sequential copy does,
// small enough that no file is ever held whole.
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

std::string shrank(const DirPath& source) { return source.display() + " shrank while it was copied"; }

// Every few MiB written, the copy is started on its way to the disk, so
// that the sync before the backup's root file is written mostly waits for
// writes already under way instead of starting them all at once.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// A file's bytes in order, each block written to the copy (when there is
// one) as it arrives: what is checked is what is copied, read once.
class CopyingSource final : public SnapshotByteSource {
 public:
  CopyingSource(StoreFileReader& in, CopySink* copy) : in_(in), copy_(copy) {}
  PersistResult<std::size_t> read(char* out, std::size_t n) override {
    while (true) {
      auto got = in_.read(out, n);
      if (!got) {
        if (got.error().code() == EINTR) continue;
        return std::unexpected(io_error("reading a snapshot segment", std::move(got).error()));
      }
      if (copy_ != nullptr && *got > 0) KW_TRY(copy_->write(std::string_view(out, *got)));
      return *got;
    }
  }

 private:
  StoreFileReader& in_;
  CopySink* copy_;
};

PersistResult<void> differs_from_manifest(const DirPath& file) {
  return std::unexpected(PE(PE::Corrupt{file.display(), 0, "length or checksum differs from the manifest"}));
}

// Reads a whole file in bounded blocks, copying each to `copy` when given,
// and answers its CRC-32C, or that it is not `length` bytes long.
PersistResult<std::optional<std::uint32_t>> crc_of_file(const DirPath& file, std::uint64_t length, CopySink* copy) {
  auto in = file.dir->open_read(file.rel);
  if (!in) return std::unexpected(io_error("reading a snapshot segment", std::move(in).error()));
  CopyingSource source(**in, copy);
  // A byte more than the file should have, so that a longer file shows;
  // most files of a store are far shorter than a block.
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, length + 1)), '\0');
  std::uint32_t crc = 0;
  std::uint64_t seen = 0;
  while (seen <= length) {
    KW_ASSIGN_OR_RETURN(const std::size_t got, source.read(buffer.data(), buffer.size()));
    if (got == 0) break;
    crc = base::crc32c_extend(crc, std::string_view(buffer.data(), got));
    seen += got;
  }
  if (seen != length) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(crc);
}

// A WAL segment read for a backup, from its start, once, in large blocks
// (each block written to the copy, when there is one, as it arrives). The
// reader mostly reads on from where it stopped; a read behind the block
// held (the torn-tail checks look back) is read at its offset. A failure
// to write the copy stops the reader and is kept for the caller.
class SegmentScanSource final : public JournalSource {
 public:
  // `copy_error` outlives the source (a reader that failed to open drops
  // it at once).
  SegmentScanSource(DirPath path, std::unique_ptr<StoreFileReader> in, std::uint64_t size, CopySink* copy,
                    std::optional<error::PersistError>& copy_error)
      : path_(std::move(path)), in_(std::move(in)), size_(size), copy_(copy), copy_error_(copy_error) {}

  FsResult<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) override {
    if (offset >= size_ || n == 0) return 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (offset < held_at_) {
      auto bytes = path_.dir->read_exact_at(path_.rel, offset, want);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      std::memcpy(out, bytes->data(), bytes->size());
      return bytes->size();
    }
    // What lies before `offset` is not read again: the block drops it, and
    // a gap before it is read through (and copied) without being kept.
    const std::uint64_t end = held_at_ + (held_.size() - start_);
    if (offset >= end) {
      held_.clear();
      start_ = 0;
      held_at_ = end;
      while (held_at_ < offset) {
        KW_ASSIGN_OR_RETURN(const std::size_t got,
                            fill(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, offset - held_at_))));
        if (got == 0) return 0;
        held_at_ += got;
        held_.clear();
      }
    } else {
      start_ += static_cast<std::size_t>(offset - held_at_);
      held_at_ = offset;
    }
    while (held_.size() - start_ < want) {
      if (start_ > 0) {
        held_.erase(0, start_);
        start_ = 0;
      }
      KW_ASSIGN_OR_RETURN(const std::size_t got, fill(std::max(kBlock, want - held_.size())));
      if (got == 0) break;
    }
    const std::size_t take = std::min(want, held_.size() - start_);
    std::memcpy(out, held_.data() + start_, take);
    return take;
  }
  FsResult<std::uint64_t> size() override { return size_; }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  // Appends up to `n` more bytes of the file to the block (fewer only at
  // its end, or at `size_`), copying them.
  FsResult<std::size_t> fill(std::size_t n) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - read_));
    const std::size_t at = held_.size();
    held_.resize(at + n);
    std::size_t got = 0;
    while (got < n) {
      auto k = in_->read(held_.data() + at + got, n - got);
      if (!k) {
        if (k.error().code() == EINTR) continue;
        held_.resize(at + got);
        return std::unexpected(std::move(k).error());
      }
      if (*k == 0) break;
      got += *k;
    }
    held_.resize(at + got);
    read_ += got;
    if (copy_ != nullptr && got > 0) {
      if (auto w = copy_->write(std::string_view(held_.data() + at, got)); !w) {
        copy_error_ = std::move(w).error();
        return std::unexpected(error::OsError(EIO, "the backup's copy could not be written"));
      }
    }
    return got;
  }

  DirPath path_;
  std::unique_ptr<StoreFileReader> in_;
  std::uint64_t size_;
  CopySink* copy_;
  std::string held_;           // bytes from held_at_ - start_ on
  std::size_t start_ = 0;      // where held_at_ lies in held_
  std::uint64_t held_at_ = 0;  // the file offset of held_[start_]
  std::uint64_t read_ = 0;     // bytes taken from the file so far
  std::optional<error::PersistError>& copy_error_;
};

}  // namespace

PersistResult<void> copy_file_to_backup(const DirPath& source, std::uint64_t length, StoreFileWriter& out) {
  auto in = source.dir->open_read(source.rel);
  if (!in) return std::unexpected(io_error("reading a file to back up", std::move(in).error()));
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, length)), '\0');
  CopySink sink(out);
  std::uint64_t copied = 0;
  while (copied < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, length - copied));
    auto got = (*in)->read(buffer.data(), want);
    if (!got) {
      if (got.error().code() == EINTR) continue;
      return std::unexpected(io_error("copying a file to the backup", std::move(got).error()));
    }
    if (*got == 0) break;
    KW_TRY(sink.write(std::string_view(buffer.data(), *got)));
    copied += *got;
  }
  KW_TRY(sink.flush());
  if (copied < length) {
    return std::unexpected(PE(PE::Store{"back up the store", error::StoreCause::kChangedConcurrently, shrank(source)}));
  }
  return {};
}

PersistResult<void> copy_file_range_to_backup(const DirPath& source, std::uint64_t start, std::uint64_t end,
                                            StoreFileWriter& out) {
  auto len = source.dir->len(source.rel);
  if (!len) return std::unexpected(io_error("reading a file to back up", std::move(len).error()));
  if (*len < end) return std::unexpected(PE(PE::BackupRefused{shrank(source)}));
  // One open for the whole range: a file opened anew for every block
  // costs its path walk and checks each time.
  auto in = source.dir->open_read(source.rel);
  if (!in) return std::unexpected(io_error("reading a file to back up", std::move(in).error()));
  if (auto skipped = (*in)->skip(start); !skipped) {
    return std::unexpected(io_error("copying a file to the backup", std::move(skipped).error()));
  }
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, end > start ? end - start : 0)), '\0');
  CopySink sink(out);
  for (std::uint64_t at = start; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
    auto got = (*in)->read(buffer.data(), want);
    if (!got) {
      if (got.error().code() == EINTR) continue;
      return std::unexpected(io_error("copying a file to the backup", std::move(got).error()));
    }
    if (*got == 0) return std::unexpected(PE(PE::BackupRefused{shrank(source)}));
    KW_TRY(sink.write(std::string_view(buffer.data(), *got)));
    at += *got;
  }
  return sink.flush();
}

PersistResult<void> CopySink::write(std::string_view bytes) {
  written_ += bytes.size();
  if (block_.empty() && bytes.size() >= kCopyBuffer) return write_out(bytes);
  // The block grows as bytes come (to kCopyBuffer at most): a copy of a
  // few small files allocated a whole block for each.
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), kCopyBuffer - block_.size());
    block_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (block_.size() == kCopyBuffer) KW_TRY(flush());
  }
  return {};
}

PersistResult<void> CopySink::flush() {
  if (block_.empty()) return {};
  KW_TRY(write_out(block_));
  block_.clear();
  return {};
}

PersistResult<void> CopySink::write_out(std::string_view bytes) {
  if (auto w = out_.write_all(bytes); !w) return std::unexpected(io_error("copying a file to the backup", std::move(w).error()));
  flushed_ += bytes.size();
  if (flushed_ - started_ >= kWritebackStep) {
    out_.start_sync();
    started_ = flushed_;
  }
  return {};
}

PersistResult<DirPath> snapshot_file_source(const DirPath& snapshots, const DirPath& snapshot, std::string_view name) {
  // A name with a slash is a file an older snapshot wrote and this one
  // keeps; it stays where that snapshot put it.
  const bool shared = name.find('/') != std::string_view::npos;
  auto path = check_relative_store_path(shared ? snapshots : snapshot, name);
  if (!path) return std::unexpected(PE(PE::Corrupt{snapshot.join("manifest").display(), 0, "unsafe segment path " + std::string(name)}));
  return std::move(*path);
}

PersistResult<void> check_snapshot_schema(const SnapshotManifest& m, const DirPath& schema, std::string_view bytes) {
  if (bytes.size() != m.schema_length || base::crc32c(bytes) != m.schema_crc) return differs_from_manifest(schema);
  return {};
}

PersistResult<void> check_snapshot_file(const SnapshotManifest& m, std::size_t i, const DirPath& path, CopySink* copy) {
  const SegmentEntry& e = m.segments[i];
  if (e.kind == kVertexSegmentKind || e.kind == kEdgeSegmentKind) {
    auto len = path.dir->len(path.rel);
    if (!len) return std::unexpected(io_error("reading a snapshot segment", std::move(len).error()));
    if (*len != e.length) return differs_from_manifest(path);
    auto reader = path.dir->open_read(path.rel);
    if (!reader) return std::unexpected(io_error("reading a snapshot segment", std::move(reader).error()));
    CopyingSource source(**reader, copy);
    // The running sum of the whole stream is the packed loader's; a
    // segment has checksums of its own.
    TrackedReader tracked(source, false);
    const SnapshotReadContext context{m.lineage, m.segments, m.chunks};
    // Every frame, chunk checksum, index row and the footer are checked;
    // the chunks are not decoded, since a copy only needs their bytes.
    return read_segment_file(context, static_cast<std::uint32_t>(i), tracked, path.display(),
                             [](SegmentChunk&) -> PersistResult<void> { return {}; });
  }
  KW_ASSIGN_OR_RETURN(const auto crc, crc_of_file(path, e.length, copy));
  if (!crc || *crc != e.crc) return differs_from_manifest(path);
  return {};
}

PersistResult<void> check_snapshot_copy(const DirPath& snapshots, const DirPath& snapshot) {
  const DirPath manifest_path = snapshot.join("manifest");
  auto bytes = snapshot.dir->read(manifest_path.rel, kManifestLimit);
  if (!bytes) return std::unexpected(io_error("reading a snapshot manifest", std::move(bytes).error()));
  KW_ASSIGN_OR_RETURN(const SnapshotManifest m, parse_snapshot_manifest(*bytes, manifest_path.display()));
  const DirPath schema = snapshot.join("schema.json");
  auto schema_bytes = snapshot.dir->read(schema.rel, kManifestLimit);
  if (!schema_bytes) return std::unexpected(io_error("reading a snapshot's schema.json", std::move(schema_bytes).error()));
  KW_TRY(check_snapshot_schema(m, schema, *schema_bytes));
  for (std::size_t i = 0; i < m.segments.size(); ++i) {
    KW_ASSIGN_OR_RETURN(const DirPath path, snapshot_file_source(snapshots, snapshot, m.segments[i].path));
    KW_TRY(check_snapshot_file(m, i, path, nullptr));
  }
  return {};
}

PersistResult<std::optional<std::string>> check_manifest_fixed_part(const DirPath& base, const DirPath& snapshot,
                                                                  bool replace,
                                                                  std::vector<error::VerifyProblem>& problems,
                                                                  std::vector<std::string>& notes) {
  const DirPath manifest = snapshot.join("manifest");
  const std::string where = strip_dir_prefix(manifest.rel, base.rel);
  auto bytes = manifest.dir->read(manifest.rel, kManifestLimit);
  if (!bytes) {
    problems.push_back({where, std::nullopt, bytes.error().message()});
    return std::optional<std::string>();
  }
  return check_manifest_bytes(where, *bytes, replace, problems, notes);
}

std::optional<std::string> check_manifest_bytes(const std::string& where, std::string_view bytes, bool replace,
                                                std::vector<error::VerifyProblem>& problems,
                                                std::vector<std::string>& notes) {
  constexpr std::size_t kFixedPart = 4096;
  if (bytes.size() < 2 * kFixedPart) {
    problems.push_back({where, std::nullopt, "shorter than its two fixed parts"});
    return std::optional<std::string>();
  }
  const std::size_t tail_at = bytes.size() - kFixedPart;
  const auto head = manifest_block_problem(bytes.substr(0, kFixedPart));
  const auto tail = manifest_block_problem(bytes.substr(tail_at));
  if (!head && !tail) {
    if (bytes.substr(0, kFixedPart) != bytes.substr(tail_at)) {
      problems.push_back({where, std::nullopt, "the two copies of the fixed part differ"});
    }
    return std::optional<std::string>();
  }
  if (head && tail) {
    problems.push_back({where, 0, "head copy: " + *head});
    return std::optional<std::string>();
  }
  if (!replace) {
    if (head) {
      problems.push_back({where, 0, "head copy: " + *head});
    } else {
      problems.push_back({where, tail_at, "tail copy: " + *tail});
    }
    return std::optional<std::string>();
  }
  std::string repaired(bytes);
  if (head) {
    repaired.replace(0, kFixedPart, repaired, tail_at, kFixedPart);
  } else {
    repaired.replace(tail_at, kFixedPart, repaired, 0, kFixedPart);
  }
  notes.push_back(where + ": one copy of the fixed part is damaged (" + (head ? *head : *tail) +
                  "); the intact one was used and the backup holds it in both places: plan a repair of the store");
  return std::optional<std::string>(std::move(repaired));
}

PersistResult<ScannedSegment> scan_backup_segment(const DirPath& base, const WalSegment& seg,
                                                std::optional<std::uint64_t> limit, bool last,
                                                std::vector<error::VerifyProblem>& problems, bool frames_only,
                                                CopySink* copy) {
  const std::string where = strip_dir_prefix(seg.path.rel, base.rel);
  ScannedSegment out;
  out.first_commit = seg.first_commit;
  out.path = seg.path;
  out.end = kJournalHeaderBytes;
  auto len = seg.path.dir->len(seg.path.rel);
  if (!len) return std::unexpected(io_error("opening a WAL segment", std::move(len).error()));
  auto in = seg.path.dir->open_read(seg.path.rel);
  if (!in) return std::unexpected(io_error("opening a WAL segment", std::move(in).error()));
  std::optional<error::PersistError> copy_error;
  // A failed write of the copy stops the reader as a read error would;
  // it is what the caller is told.
  const auto failed = [&copy_error](error::PersistError e) -> PersistResult<ScannedSegment> {
    if (copy_error) return std::unexpected(std::move(*copy_error));
    return std::unexpected(std::move(e));
  };
  auto reader = WalReader::open(std::make_unique<SegmentScanSource>(seg.path, std::move(*in),
                                                                    limit ? std::min(*limit, *len) : *len, copy, copy_error),
                                0, 128);
  if (!reader) {
    if (reader.error().get_if<PE::Io>()) return failed(std::move(reader).error());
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
  reader->set_last_segment(last);
  reader->set_frames_only(frames_only);
  while (true) {
    auto rec = reader->next();
    if (!rec) {
      if (rec.error().get_if<PE::Io>()) return failed(std::move(rec).error());
      const auto* c = rec.error().get_if<PE::Corrupt>();
      problems.push_back({where, c ? std::optional<std::uint64_t>(c->offset) : std::nullopt,
                          c ? c->reason : rec.error().message()});
      return out;
    }
    if (!*rec) break;
    out.last_frame = (*rec)->offset;
    if (std::holds_alternative<CommitEntry>((*rec)->entry)) out.commits.emplace_back((*rec)->offset, (*rec)->commit_seq);
    if (const auto* m = std::get_if<MarkEntry>(&(*rec)->entry)) out.marks.push_back(m->mark);
    out.end = reader->offset();
  }
  if (reader->torn_tail() && !last && !reader->torn_tail()->zeros) {
    problems.push_back({where, reader->torn_tail()->offset, "a record cut short in a segment that is not the last"});
  }
  return out;
}

PersistResult<std::vector<SnapshotEntry>> listed_snapshots_of(const DirPath& d) {
  if (!d.join("snapshots").is_dir()) return std::vector<SnapshotEntry>();
  return list_snapshots(d);
}

PersistResult<std::vector<WalSegment>> listed_segments_of(const DirPath& d) {
  if (!d.join("wal").is_dir()) return std::vector<WalSegment>();
  return list_wal_segments(d);
}

PersistResult<void> stop_before_the_backup_root() {
  if (!InterruptCheck::requested(true)) return {};
  return std::unexpected(io_error("writing the backup", error::OsError(EINTR, "interrupted; the backup is left as it was")));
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
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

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
