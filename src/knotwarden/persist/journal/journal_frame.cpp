#include "knotwarden/persist/journal/journal_frame.hpp"

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <utility>

#include "knotwarden/base/crc32c.hpp"

namespace knotwarden::persist {

namespace {

constexpr std::string_view kJournalMagic = "KNWDWALS";

class BytesSource final : public JournalSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  FsResult<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t k = std::min<std::uint64_t>(n, bytes_.size() - offset);
    std::memcpy(out, bytes_.data() + offset, k);
    return k;
  }
  FsResult<std::uint64_t> size() override { return bytes_.size(); }

 private:
  std::string bytes_;
};

class FileSource final : public JournalSource {
 public:
  FileSource(FileSystem& fs, FileHandle f) : fs_(fs), f_(f) {}
  ~FileSource() override { (void)fs_.close(f_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  FsResult<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) override {
    return fs_.read_at(f_, offset, out, n);
  }
  FsResult<std::uint64_t> size() override { return fs_.size(f_); }

 private:
  FileSystem& fs_;
  FileHandle f_;
};

error::PersistError frame_too_large(std::uint64_t commit_seq) {
  return error::PersistError::Encode{"journal record of commit " + std::to_string(commit_seq), "larger than 4 GiB"};
}

}  // namespace

std::string encode_journal_header(U128 lineage_id, std::uint64_t first_commit_seq, std::uint64_t created_at,
                                  U128 parent_lineage) {
  std::string out(kJournalMagic);
  write_u32(out, kFormatVersion);
  write_id128(out, lineage_id);
  write_u64(out, first_commit_seq);
  write_u64(out, created_at);
  write_id128(out, parent_lineage);
  write_u32(out, base::crc32c(out));
  return out;
}

Decoded<JournalHeader> read_journal_header(std::string_view bytes) {
  if (bytes.size() != kJournalHeaderBytes) return decode_fail("journal header truncated", 0);
  if (bytes.substr(0, 8) != kJournalMagic) return decode_fail("not a journal (bad magic)", 0);
  if (base::crc32c(bytes.substr(0, 60)) != load_u32(bytes.data() + 60)) {
    return decode_fail("journal header checksum mismatch", 60);
  }
  const std::uint32_t version = load_u32(bytes.data() + 8);
  if (version == 0) return decode_fail("journal format version 0", 8);
  if (version > kFormatVersion) return std::unexpected(unsupported_version_error("journal", version));
  return JournalHeader{load_id128(bytes.data() + 12), load_u64(bytes.data() + 28), load_u64(bytes.data() + 36),
                       load_id128(bytes.data() + 44)};
}

PersistResult<void> encode_record_frame(std::string& out, RecordType type, std::uint64_t commit_seq,
                                        std::string_view payload) {
  // Refused before a byte of the payload is copied.
  if (payload.size() > kMaxFramePayload) return std::unexpected(frame_too_large(commit_seq));
  const std::size_t start = begin_record_frame(out);
  out += payload;
  return seal_record_frame(out, start, type, commit_seq);
}

std::size_t begin_record_frame(std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + kFrameHeaderBytes);
  return start;
}

PersistResult<void> seal_record_frame(std::string& out, std::size_t start, RecordType type,
                                      std::uint64_t commit_seq) {
  const std::string_view payload = std::string_view(out).substr(start + kFrameHeaderBytes);
  if (payload.size() > kMaxFramePayload) {
    out.resize(start);
    return std::unexpected(frame_too_large(commit_seq));
  }
  const std::uint32_t payload_crc = base::crc32c(payload);
  char* h = out.data() + start;
  store_u32(h, kSyncMarker);
  store_u32(h + 4, static_cast<std::uint32_t>(payload.size()));
  store_u64(h + 8, commit_seq);
  h[16] = static_cast<char>(type);
  store_u32(h + 17, base::crc32c(std::string_view(h, 17)));
  store_u32(h + 21, payload_crc);
  return {};
}

std::string checkpoint_payload(std::uint64_t commit_seq, std::uint64_t time) {
  std::string out;
  write_u64(out, commit_seq);
  write_u64(out, time);
  return out;
}

std::variant<FrameHeader, FrameHeaderFault> decode_frame_header(std::string_view h) {
  if (load_u32(h.data()) != kSyncMarker) return FrameHeaderFault::kMarker;
  if (base::crc32c(h.substr(0, 17)) != load_u32(h.data() + 17)) return FrameHeaderFault::kChecksum;
  return FrameHeader{load_u64(h.data() + 8), load_u32(h.data() + 4), load_u32(h.data() + 21),
                     static_cast<std::uint8_t>(h[16])};
}

std::unique_ptr<JournalSource> journal_source_of_bytes(std::string bytes) {
  return std::make_unique<BytesSource>(std::move(bytes));
}
std::unique_ptr<JournalSource> journal_source_of_file(FileSystem& fs, FileHandle f) {
  return std::make_unique<FileSource>(fs, f);
}

FsResult<std::uint64_t> read_full(JournalSource& in, std::uint64_t offset, std::string& buffer, std::uint64_t n) {
  // A wrong but large length must not allocate ahead of the data. A long
  // read is sized by what the source holds past `offset`, and a byte more:
  // a source that ends first then ends the loop at once, and one that has
  // it all is read in one call, with no regrowth that copies what came
  // before (a record of megabytes was copied and zeroed a few times over).
  // Past that, as for a source that grows while it is read, the buffer
  // doubles.
  constexpr std::uint64_t kFirstCapacity = 1048576;
  std::uint64_t step = n;
  if (n > kFirstCapacity) {
    KW_ASSIGN_OR_RETURN(const std::uint64_t size, in.size());
    step = std::min(n, std::max(kFirstCapacity, (size > offset ? size - offset : 0) + 1));
  }
  buffer.clear();
  std::uint64_t got = 0;
  while (got < n) {
    // The read overwrites what the growth would have zeroed.
    buffer.resize_and_overwrite(static_cast<std::size_t>(got + step), [](char*, std::size_t m) { return m; });
    KW_ASSIGN_OR_RETURN(const std::size_t k, in.read_at(offset + got, buffer.data() + got, static_cast<std::size_t>(step)));
    got += k;
    if (k < step) break;
    step = std::min(n - got, std::max<std::uint64_t>(kFirstCapacity, got));
  }
  buffer.resize(static_cast<std::size_t>(got));
  return got;
}

FsResult<void> check_read_to_end(JournalSource& in, std::uint64_t offset, std::uint64_t got) {
  KW_ASSIGN_OR_RETURN(const std::uint64_t size, in.size());
  if (size > offset + got) {
    return std::unexpected(error::OsError(EIO, "a read at byte " + std::to_string(offset) + " ended after " +
                                                   std::to_string(got) + " bytes, before the end of the file at byte " +
                                                   std::to_string(size)));
  }
  return {};
}

FsResult<std::optional<std::uint64_t>> count_zero_tail(JournalSource& in, std::uint64_t offset) {
  char block[8192];
  std::uint64_t total = 0;
  for (;;) {
    KW_ASSIGN_OR_RETURN(const std::size_t k, in.read_at(offset + total, block, sizeof block));
    // A block is all zeros when its first byte is and each byte equals
    // the next: one library compare per block instead of a loop over its
    // bytes (the zeros a writer laid ahead run to megabytes).
    if (k != 0 && (block[0] != 0 || std::memcmp(block, block + 1, k - 1) != 0)) return std::optional<std::uint64_t>();
    total += k;
    if (k < sizeof block) return std::optional<std::uint64_t>(total);
  }
}

FsResult<std::uint64_t> end_before_zero_tail(JournalSource& in, std::uint64_t offset) {
  char block[8192];
  std::uint64_t end = offset;
  for (std::uint64_t at = offset;;) {
    KW_ASSIGN_OR_RETURN(const std::size_t k, in.read_at(at, block, sizeof block));
    for (std::size_t i = k; i > 0; --i) {
      if (block[i - 1] != 0) {
        end = at + i;
        break;
      }
    }
    at += k;
    if (k < sizeof block) return end;
  }
}

}  // namespace knotwarden::persist
