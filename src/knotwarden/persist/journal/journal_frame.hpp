// Journal segment files and their record frames (docs/formats/journal.md).
// A segment is a 64-byte header ("KNWDWALS", version 1, lineage id,
// first_commit_seq, created at, CRC-32C) followed by frames: a 25-byte
// header (sync marker "KNWW" stored little-endian, payload length,
// commit_seq, record type, header CRC-32C, payload CRC-32C) and the payload.
//
// The frame reader tells three endings apart: the clean end, a torn tail
// (an incomplete record at the very end, which was never acknowledged) and
// damage, which is never skipped. Readers read through JournalSource, a
// positional byte source; every buffer is bounded by the bytes that exist.
//
// Plain functions and values; a JournalSource is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "knotwarden/graph/unit/change_set.hpp"
#include "knotwarden/graph/unit/commit_hook.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/file/durable_file.hpp"

namespace knotwarden::persist {

inline constexpr std::uint64_t kJournalHeaderBytes = 64;
inline constexpr std::uint64_t kFrameHeaderBytes = 25;
inline constexpr std::uint32_t kSyncMarker = 0x4B4E5757;  // "KNWW" read big-endian
inline constexpr std::uint64_t kMaxFramePayload = 0xFFFFFFFFull;

// Stored as the frame's type byte; values are never reused.
enum class RecordType : std::uint8_t { kCommit = 1, kMark = 2, kCheckpoint = 3 };

struct JournalHeader {
  U128 lineage_id = 0;
  std::uint64_t first_commit_seq = 0;
  std::uint64_t created_at = 0;
  // The lineage the journal's graph had before the journal gave it its own
  // (bytes 44..60, big-endian); 0 when none is recorded.
  U128 parent_lineage = 0;
};

std::string encode_journal_header(U128 lineage_id, std::uint64_t first_commit_seq, std::uint64_t created_at,
                                  U128 parent_lineage = 0);
// The bytes read from the file's start (at most 64).
Decoded<JournalHeader> read_journal_header(std::string_view bytes);

// Appends one frame; refuses a payload of 4 GiB or more with nothing appended.
PersistResult<void> encode_record_frame(std::string& out, RecordType type, std::uint64_t commit_seq,
                                        std::string_view payload);
// The same frame built in place, so that a payload is encoded straight into
// the buffer that is written: begin reserves the header at the end of `out`
// and answers where the frame starts; the payload is appended after it; seal
// fills the header in, or refuses a payload of 4 GiB or more and takes the
// frame off again.
std::size_t begin_record_frame(std::string& out);
PersistResult<void> seal_record_frame(std::string& out, std::size_t start, RecordType type, std::uint64_t commit_seq);
std::string checkpoint_payload(std::uint64_t commit_seq, std::uint64_t time);

struct FrameHeader {
  std::uint64_t commit_seq = 0;
  std::uint32_t payload_length = 0;
  std::uint32_t payload_crc = 0;
  std::uint8_t type = 0;
};
enum class FrameHeaderFault : std::uint8_t { kMarker, kChecksum };
// The marker is tested first, then the header checksum.
std::variant<FrameHeader, FrameHeaderFault> decode_frame_header(std::string_view header25);

// Where a journal's bytes are read from.
class JournalSource {
 public:
  virtual ~JournalSource() = default;
  // Up to n bytes; fewer only at the end.
  virtual FsResult<std::size_t> read_at(std::uint64_t offset, char* out, std::size_t n) = 0;
  virtual FsResult<std::uint64_t> size() = 0;
};
std::unique_ptr<JournalSource> journal_source_of_bytes(std::string bytes);
// Closes the handle when dropped.
std::unique_ptr<JournalSource> journal_source_of_file(FileSystem& fs, FileHandle f);

struct TornTail {
  std::uint64_t journal = 0;
  std::uint64_t offset = 0;  // the end of the last whole frame
  std::uint64_t length = 0;  // from there to the end of the file
  // Nothing but zeros: space a journal grew ahead of its records, holding no
  // part of one.
  bool zeros = false;
};

struct CommitEntry {
  graph::ChangeSet changes;
};
struct MarkEntry {
  graph::MarkRecord mark;
};
struct CheckpointEntry {
  std::uint64_t commit_seq = 0;
  std::uint64_t time = 0;
};
struct JournalRecord {
  std::uint64_t offset = 0;  // of the frame's sync marker
  std::uint64_t commit_seq = 0;
  std::variant<CommitEntry, MarkEntry, CheckpointEntry> entry;
};

// Fills `buffer` with up to n bytes from `offset`; the count read.
FsResult<std::uint64_t> read_full(JournalSource& in, std::uint64_t offset, std::string& buffer, std::uint64_t n);
// After a read at `offset` gave `got` bytes, fewer than asked: an error
// when the source says it holds more there (the read ended early, so what
// follows is unknown, not a torn end).
FsResult<void> check_read_to_end(JournalSource& in, std::uint64_t offset, std::uint64_t got);
// Bytes from `offset` to the end when all are zero, nothing at the first
// non-zero byte.
FsResult<std::optional<std::uint64_t>> count_zero_tail(JournalSource& in, std::uint64_t offset);
// The offset just past the last byte at or after `offset` that is not a
// zero (`offset` itself when only zeros follow): where the zeros a writer
// laid ahead begin.
FsResult<std::uint64_t> end_before_zero_tail(JournalSource& in, std::uint64_t offset);

}  // namespace knotwarden::persist
