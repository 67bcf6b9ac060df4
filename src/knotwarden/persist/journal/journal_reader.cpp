/*
 * Reads journals frame by frame and replays their commits onto a graph until a target, the end of
 * the history or an error is met. read_journal_records takes the journals in order, opens each as
 * a WalReader, settles whose lineage it belongs to, and pulls records with next(). When a frame
 * fails its checks, next() hands it to frame_damage, which weighs the bytes around it and ends
 * either in a corruption error or in a torn tail. A torn tail ends the reading like a clean end
 * does, so torn_tail() has to be asked once next() gives nothing. The graph is changed in place:
 * an error part way leaves the commits replayed so far in it.
 */
#include "knotwarden/persist/journal/journal_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/graph/replay.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/journal/commit_payload.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

std::string journal_location(std::uint64_t n) { return "journal " + std::to_string(n); }

PE read_error(error::OsError e) { return PE::Io{"reading a journal", std::move(e)}; }

// The CRC-32C register without its initial and final inversion: the
// difference of two checksums over equally long inputs is this register run
// over the inputs' difference, which locates a single changed byte.
struct CrcTables {
  std::array<std::uint32_t, 256> table{};
  std::array<std::uint8_t, 256> by_top{};  // the byte whose entry has this top byte
  CrcTables() {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t c = b;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[b] = c;
      // The 256 entries all have different top bytes, so this inverse has no holes or collisions.
      // Entry 0 is 0, so by_top[0] is 0 and stands for "no byte changed".
      by_top[c >> 24] = static_cast<std::uint8_t>(b);
    }
  }
};
const CrcTables& crc_tables() {
  static const CrcTables t;
  return t;
}

// Tells whether a checksum difference is confined to one byte: 0x00FF0000 is, 0x00010100 touches
// two and is not. Zero is not either.
bool one_nonzero_byte(std::uint32_t x) {  // NOLINT
  int n = 0;
  for (int i = 0; i < 4; ++i) n += ((x >> (8 * i)) & 0xFF) != 0 ? 1 : 0;
  return n == 1;
}

// Where `data` with stored checksum `stored` differs by one byte from
// agreeing: a position in `data`, or data.size() + i for byte i of the
// stored checksum; nothing when no single byte explains it.
// How many zeros at a frame's end, with only zeros after it, read as a write
// cut short rather than as a changed byte.
constexpr std::size_t kCutShortZeros = 64;

// Works on the XOR of the computed and the stored checksum, which depends only on what changed and
// not on the rest of the data. The cost is one checksum and at most one backward step per byte,
// with no trial of the 255 other values at each position.
std::optional<std::uint64_t> single_changed_byte(std::string_view data, std::uint32_t stored) {
  const std::uint32_t syndrome = base::crc32c(data) ^ stored;
  // The checksum agrees, so there is no change to locate.
  if (syndrome == 0) return std::nullopt;
  // A difference within one byte is put down to the stored checksum itself. The loop counts from
  // the low byte, matching the little-endian order in which the checksum is stored.
  if (one_nonzero_byte(syndrome)) {
    for (int i = 0; i < 4; ++i) {
      if (((syndrome >> (8 * i)) & 0xFF) != 0) return data.size() + static_cast<std::uint64_t>(i);
    }
  }
  const CrcTables& t = crc_tables();
  std::uint32_t s = syndrome;
  // A changed byte puts its table entry into the register, and each byte after it moves the
  // register one step on. Undoing k steps and finding a plain table entry therefore places the
  // change k bytes before the last one: in 100 bytes of data, a match at k = 3 is position 96.
  for (std::size_t k = 0; k < data.size(); ++k) {
    // A forward step shifts zeros into the top byte and then XORs in one entry, so the top byte
    // alone names that entry, and its index is the low byte the register had before the step.
    const std::uint8_t e = t.by_top[s >> 24];
    if (e != 0 && t.table[e] == s) return data.size() - 1 - k;
    // One zero byte of the register run backwards.
    s = ((s ^ t.table[e]) << 8) | e;
  }
  return std::nullopt;
}

// The offset within a frame header of its one changed byte, if one byte
// explains the header's fault.
std::optional<std::uint64_t> header_changed_byte(std::string h) {
  std::string marker;
  write_u32(marker, kSyncMarker);
  int diff = 0;
  std::uint64_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (h[i] != marker[i]) {
      ++diff;
      at = static_cast<std::uint64_t>(i);
    }
  }
  // One wrong marker byte counts only if the header checksum agrees once the marker is restored.
  // Otherwise something else changed too, and one byte does not explain the fault.
  if (diff == 1) {
    h.replace(0, 4, marker);
    if (base::crc32c(std::string_view(h).substr(0, 17)) == load_u32(h.data() + 17)) return at;
    return std::nullopt;
  }
  if (diff != 0) return std::nullopt;
  // The checksum follows the 17 bytes it covers, so a result of 17 + i is already the right offset
  // within the header.
  return single_changed_byte(std::string_view(h).substr(0, 17), load_u32(h.data() + 17));
}

std::string uuid_text(U128 id) {
  return value::format_uuid(id).str();
}

// Empty, all zero, or the beginning of a header.
bool torn_start(std::string_view head) {
  if (std::all_of(head.begin(), head.end(), [](char c) { return c == 0; })) return true;
  constexpr std::string_view kMagic = "KNWDWALS";
  const std::size_t n = std::min(head.size(), kMagic.size());
  return head.substr(0, n) == kMagic.substr(0, n);
}

}  // namespace

std::string recovery_target_text(const RecoveryTarget& t) {
  if (std::holds_alternative<RecoveryTarget::Latest>(t.v)) return "latest";
  if (const auto* c = std::get_if<RecoveryTarget::CommitSeq>(&t.v)) return "commit " + std::to_string(c->n);
  if (const auto* tm = std::get_if<RecoveryTarget::Time>(&t.v)) return "time " + format_target_time(tm->micros);
  return "mark " + std::get<RecoveryTarget::Mark>(t.v).name;
}

// Takes ownership of the source and reads the header before a reader exists, so a WalReader always
// has a header that passed its checks.
PersistResult<WalReader> WalReader::open(std::unique_ptr<JournalSource> file, std::uint64_t journal,
                                         std::uint64_t max_value_depth) {
  std::string head;
  auto got = read_full(*file, 0, head, kJournalHeaderBytes);
  if (!got) return std::unexpected(read_error(std::move(got.error())));
  if (*got < kJournalHeaderBytes) {
    // A short read is an I/O error if the source claims to hold more, and corruption only if the
    // file really ends there. Without this test a failing disk would be reported as a damaged
    // journal.
    if (auto short_read = check_read_to_end(*file, 0, *got); !short_read) {
      return std::unexpected(read_error(std::move(short_read.error())));
    }
    return std::unexpected(corrupt_error(journal_location(journal), *got, "journal header truncated"));
  }
  auto header = read_journal_header(head);
  if (!header) return std::unexpected(to_persist_error(header.error(), journal_location(journal)));
  return WalReader(std::move(file), *header, journal, max_value_depth);
}

PersistResult<WalReader> open_journal_file(std::unique_ptr<JournalSource> file, std::uint64_t journal,
                                           std::uint64_t max_value_depth) {
  return WalReader::open(std::move(file), journal, max_value_depth);
}

// Also ends the reader. A later next() returns nothing, just as at a clean end, so the caller has
// to act on the first error.
PE WalReader::damage(std::uint64_t offset, std::string reason) {
  finished_ = true;
  return corrupt_error(journal_location(journal_), offset, std::move(reason));
}

FsResult<std::uint64_t> WalReader::file_size() { return file_->size(); }

// Looks for a whole frame, with both checksums agreeing, that starts anywhere past `offset`. The
// marker alone proves nothing, since a payload may contain the same four bytes.
FsResult<bool> WalReader::valid_frame_after(std::uint64_t offset) {
  std::string marker;
  write_u32(marker, kSyncMarker);
  constexpr std::size_t kBlock = 1 << 16;
  // Blocks overlap by 3 bytes, so a marker that straddles a boundary is still seen. The last start
  // that fits is index 65535, and the next block begins at 65536, so no marker is tested twice.
  std::string block(kBlock + 3, '\0');
  std::string header;
  std::string payload;
  // Starts one byte on, so that the suspect frame's own marker is not found again.
  std::uint64_t at = offset + 1;
  for (;;) {
    KW_ASSIGN_OR_RETURN(const std::size_t k, file_->read_at(at, block.data(), block.size()));
    const std::string_view view(block.data(), k);
    for (std::size_t i = view.find(marker); i != std::string_view::npos; i = view.find(marker, i + 1)) {
      KW_ASSIGN_OR_RETURN(const std::uint64_t h, read_full(*file_, at + i, header, kFrameHeaderBytes));
      // Too near the end for a whole header. The search goes on to the next marker and ends when a
      // block comes back short.
      if (h < kFrameHeaderBytes) continue;
      const auto decoded = decode_frame_header(header);
      const FrameHeader* fh = std::get_if<FrameHeader>(&decoded);
      if (fh == nullptr) continue;
      KW_ASSIGN_OR_RETURN(const std::uint64_t p,
                          read_full(*file_, at + i + kFrameHeaderBytes, payload, fh->payload_length));
      if (p == fh->payload_length && base::crc32c(payload) == fh->payload_crc) return true;
    }
    if (k < block.size()) return false;
    at += kBlock;
  }
}

// Decides what a frame that failed its checks at `h` means. It is damage if the journal is not the
// last one, if a valid frame follows, or if one changed byte explains the fault; otherwise it is
// recorded as a torn tail and nothing is returned. The order matters: the later steps assume that
// no valid frame follows.
PersistResult<std::optional<JournalRecord>> WalReader::frame_damage(std::uint64_t h, std::string reason) {
  // Only the last journal can have been in the middle of a write, so elsewhere a bad frame is not
  // excused.
  if (!last_segment_) return std::unexpected(damage(h, std::move(reason)));
  const auto io = [](error::OsError e) { return std::unexpected(read_error(std::move(e))); };
  auto later = valid_frame_after(h);
  if (!later.has_value()) return io(std::move(later.error()));
  // Frames are appended in order, so a whole one further on shows that the writer had got past
  // this one.
  if (*later) return std::unexpected(damage(h, std::move(reason)));
  // One changed byte of a whole frame is damage done since it was written,
  // unless it is a zero with only zeros after it: a write cut short there
  // looks the same.
  std::optional<std::uint64_t> changed;
  std::string head;
  auto got = read_full(*file_, h, head, kFrameHeaderBytes);
  if (!got) return io(std::move(got.error()));
  if (*got == kFrameHeaderBytes) {
    if (auto at = header_changed_byte(head)) changed = h + *at;
    const auto decoded = decode_frame_header(head);
    if (const FrameHeader* fh = std::get_if<FrameHeader>(&decoded); fh != nullptr && !changed) {
      std::string payload;
      auto p = read_full(*file_, h + kFrameHeaderBytes, payload, fh->payload_length);
      if (!p) return io(std::move(p.error()));
      // A frame whose last bytes are zeros, with only zeros after it, is
      // what a write cut short leaves, and a long payload nearly always
      // holds some byte that one change would square with the checksum
      // by chance: no one changed byte is looked for there.
      const bool cut_short = *p == fh->payload_length && payload.size() >= kCutShortZeros &&
                             std::all_of(payload.end() - kCutShortZeros, payload.end(), [](char c) { return c == 0; });
      bool zeros_after = false;
      if (cut_short) {
        auto rest = count_zero_tail(*file_, h + kFrameHeaderBytes + fh->payload_length);
        if (!rest) return io(std::move(rest.error()));
        zeros_after = rest->has_value();
      }
      if (*p == fh->payload_length && !zeros_after) {
        if (auto at = single_changed_byte(payload, fh->payload_crc)) {
          // Turns the position into a file offset. With a payload of 100 bytes, 40 becomes h + 25
          // + 40, while 102 is byte 2 of the stored payload checksum and becomes h + 21 + 2.
          changed = *at < payload.size() ? h + kFrameHeaderBytes + *at : h + 21 + (*at - payload.size());
        }
      }
    }
  }
  if (changed) {
    // The count starts at the changed byte itself, so a changed byte that is not zero is enough to
    // call it damage. Only a zero followed by nothing but zeros goes on to be a torn tail.
    auto zeros = count_zero_tail(*file_, *changed);
    if (!zeros) return io(std::move(zeros.error()));
    if (!*zeros) return std::unexpected(damage(h, std::move(reason)));
  }
  auto size = file_size();
  if (!size) return io(std::move(size.error()));
  // Zeros the writer laid ahead are no part of the record: a header that
  // still reads bounds what was being written, else the record ends at its
  // last byte that is not a zero.
  std::uint64_t length = *size - h;
  const FrameHeader* bound = nullptr;
  // Declared out here because `bound` points into it and is used after the block that fills it.
  std::variant<FrameHeader, FrameHeaderFault> decoded = FrameHeaderFault::kMarker;
  if (*got == kFrameHeaderBytes) {
    decoded = decode_frame_header(head);
    bound = std::get_if<FrameHeader>(&decoded);
  }
  if (bound != nullptr) {
    // The smaller of the two keeps the tail inside the file. With 500 bytes left and a payload
    // length of 100, the tail is 125 bytes and the remaining 375 are not counted.
    length = std::min(length, kFrameHeaderBytes + bound->payload_length);
  } else {
    // A short run of zeros at the very end may be the record's own bytes;
    // a longer one is the writer's grow-ahead.
    auto end = end_before_zero_tail(*file_, h);
    if (!end) return io(std::move(end.error()));
    // The limit is one frame header: 24 zeros at the end stay part of the record, 25 or more are
    // left out of its length.
    if (*size - *end >= kFrameHeaderBytes) length = *end - h;
  }
  torn_tail_ = TornTail{journal_, h, length};
  finished_ = true;
  return std::optional<JournalRecord>();
}

// Returns the next record, or nothing at a clean end or a torn tail. offset_ moves only once a
// record has been accepted, so after an I/O error, which does not set finished_, another call
// starts at the same frame.
PersistResult<std::optional<JournalRecord>> WalReader::next() {
  if (finished_) return std::optional<JournalRecord>();
  const std::uint64_t h = offset_;
  auto got = read_full(*file_, h, buffer_, kFrameHeaderBytes);
  if (!got) return std::unexpected(read_error(std::move(got.error())));
  if (*got == 0) {
    finished_ = true;
    return std::optional<JournalRecord>();
  }
  if (*got < kFrameHeaderBytes) {
    if (auto short_read = check_read_to_end(*file_, h, *got); !short_read) {
      return std::unexpected(read_error(std::move(short_read.error())));
    }
    std::string marker;
    write_u32(marker, kSyncMarker);
    const bool zero = std::all_of(buffer_.begin(), buffer_.end(), [](char c) { return c == 0; });
    const std::size_t n = std::min<std::size_t>(buffer_.size(), 4);
    // An all-zero rest, or one that begins like the marker, is what an unfinished append leaves.
    // Only as many bytes as were read are compared, so a rest of two bytes is held against the
    // first two of the marker.
    if (zero || buffer_.compare(0, n, marker, 0, n) == 0) {
      torn_tail_ = TornTail{journal_, h, *got, zero};
      finished_ = true;
      return std::optional<JournalRecord>();
    }
    return frame_damage(h, "bytes at the end that are not a record");
  }
  const auto decoded = decode_frame_header(buffer_);
  if (const auto* fault = std::get_if<FrameHeaderFault>(&decoded)) {
    // Zeros where a header should be are space laid ahead of the records if they run to the end of
    // the file. If another byte follows them, the missing marker goes to frame_damage like any
    // other fault.
    if (std::all_of(buffer_.begin(), buffer_.end(), [](char c) { return c == 0; })) {
      auto zeros = count_zero_tail(*file_, h + kFrameHeaderBytes);
      if (!zeros) return std::unexpected(read_error(std::move(zeros.error())));
      if (*zeros) {
        torn_tail_ = TornTail{journal_, h, kFrameHeaderBytes + **zeros, true};
        finished_ = true;
        return std::optional<JournalRecord>();
      }
    }
    return frame_damage(h, *fault == FrameHeaderFault::kMarker
                               ? "sync marker missing"
                               : "record header checksum mismatch (a damaged length, commit_seq or type)");
  }
  const FrameHeader fh = std::get<FrameHeader>(decoded);
  std::string payload;
  auto p = read_full(*file_, h + kFrameHeaderBytes, payload, fh.payload_length);
  if (!p) return std::unexpected(read_error(std::move(p.error())));
  // The header is sound but the file ends inside the payload. This is a torn tail in any journal;
  // read_journal_records refuses it when the journal is not the last one.
  if (*p < fh.payload_length) {
    if (auto short_read = check_read_to_end(*file_, h + kFrameHeaderBytes, *p); !short_read) {
      return std::unexpected(read_error(std::move(short_read.error())));
    }
    torn_tail_ = TornTail{journal_, h, kFrameHeaderBytes + *p};
    finished_ = true;
    return std::optional<JournalRecord>();
  }
  if (base::crc32c(payload) != fh.payload_crc) {
    return frame_damage(h, "record of commit " + std::to_string(fh.commit_seq) + ": checksum mismatch");
  }
  const std::uint64_t at_payload = h + kFrameHeaderBytes;
  JournalRecord record;
  record.offset = h;
  record.commit_seq = fh.commit_seq;
  switch (fh.type) {
    case static_cast<std::uint8_t>(RecordType::kCommit): {
      // The checksums have been tested, but the commit is not decoded: the caller gets its offset
      // and commit_seq with an empty change set.
      if (frames_only_) {
        record.entry = CommitEntry{};
        break;
      }
      if (memory_limit_) {
        // Compares the size the payload declares with the limit before decoding, so that an
        // oversized commit is refused before its change set is built. The journal is not at fault,
        // so this is a MemoryBudget error and not damage.
        if (const std::uint64_t body = commit_payload_declared_body(payload); body > *memory_limit_) {
          finished_ = true;
          return std::unexpected(PE(PE::MemoryBudget{body, *memory_limit_,
                                                     "record of commit " + std::to_string(fh.commit_seq) + " in " +
                                                         journal_location(journal_) + " at byte " + std::to_string(h)}));
        }
      }
      auto changes = decode_commit_payload(payload, max_value_depth_);
      // The decoder counts from the start of the payload. For a frame at 64 the payload starts at
      // 89, so a fault at its byte 10 is reported at 99.
      if (!changes) return std::unexpected(damage(at_payload + changes.error().offset, changes.error().reason));
      // The number is stored in the frame header and in the payload, each under its own checksum,
      // so both can be intact and still disagree.
      if (changes->commit_seq != fh.commit_seq) return std::unexpected(damage(h, "frame and payload commit_seq differ"));
      record.entry = CommitEntry{std::move(*changes)};
      break;
    }
    case static_cast<std::uint8_t>(RecordType::kMark): {
      auto mark = decode_mark_payload(payload);
      if (!mark) return std::unexpected(damage(at_payload + mark.error().offset, mark.error().reason));
      if (mark->commit_seq != fh.commit_seq) return std::unexpected(damage(h, "frame and payload commit_seq differ"));
      record.entry = MarkEntry{std::move(*mark)};
      break;
    }
    case static_cast<std::uint8_t>(RecordType::kCheckpoint): {
      if (payload.size() != 16) return std::unexpected(damage(at_payload, "malformed checkpoint record"));
      record.entry = CheckpointEntry{load_u64(payload.data()), load_u64(payload.data() + 8)};
      break;
    }
    default:
      return std::unexpected(damage(h + 16, "unknown record type " + std::to_string(fh.type)));
  }
  // A frame at 64 with a payload of 100 bytes puts the next one at 189.
  offset_ = h + kFrameHeaderBytes + fh.payload_length;
  return std::optional<JournalRecord>(std::move(record));
}

// `g` must already hold the snapshot when state_loaded is true; its last commit is then the base
// that replay continues from. Otherwise the history has to begin at commit 1. Sources are moved
// out of `journals` as they are opened.
PersistResult<RecoveryReport> read_journal_records(graph::TraversalGraph& g, bool state_loaded,
                                                   std::vector<std::unique_ptr<JournalSource>> journals,
                                                   const RecoveryTarget& target, const ReplayOptions& options) {
  const auto not_reached = [&target](std::string reason) {
    return std::unexpected(PE(PE::TargetNotReached{recovery_target_text(target), std::move(reason)}));
  };
  const std::uint64_t base = state_loaded ? g.last_commit_seq() : 0;
  const std::int64_t base_time = state_loaded ? g.last_commit_time() : 0;
  RecoveryReport report;
  report.snapshot_commit_seq = base;
  report.commit_seq = base;
  report.last_commit_time = base_time;
  const auto* want_seq = std::get_if<RecoveryTarget::CommitSeq>(&target.v);
  const auto* want_time = std::get_if<RecoveryTarget::Time>(&target.v);
  const auto* want_mark = std::get_if<RecoveryTarget::Mark>(&target.v);
  if (want_seq && want_seq->n < base) {
    return not_reached("the snapshot is at commit " + std::to_string(base) + ", after the target");
  }
  // Base 0 means there is no commit whose time could lie after the target.
  if (want_time && base != 0 && want_time->micros < base_time) {
    return not_reached("the snapshot's last commit is at " + std::to_string(base_time) + ", after the target");
  }
  // The state already is the target, so no journal is opened and faults in them go unnoticed.
  // reached_end is false because what follows was not looked at.
  if (want_seq && want_seq->n == base) {
    report.reached_end = false;
    return report;
  }
  std::uint64_t last = base;
  bool stopped = false;
  bool mark_found = false;
  const auto find_lineage = [&options](U128 id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < options.lineages.size(); ++i) {
      if (options.lineages[i].lineage_id == id) return i;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < journals.size() && !stopped; ++i) {
    const bool last_journal = i + 1 == journals.size();
    if (last_journal) {
      // A journal whose start was never made durable: nothing in it was
      // acknowledged.
      std::string head;
      auto got = read_full(*journals[i], 0, head, kJournalHeaderBytes);
      if (!got) return std::unexpected(read_error(std::move(got.error())));
      if (*got < kJournalHeaderBytes) {
        // Fewer bytes than the file has is a read that failed, not a
        // start that was never made durable.
        if (auto short_read = check_read_to_end(*journals[i], 0, *got); !short_read) {
          return std::unexpected(read_error(std::move(short_read.error())));
        }
      }
      // Ends the replay without an error and with reached_end still true. A short header that
      // starts with anything else falls through to the open below, which reports it as truncated.
      if (*got < kJournalHeaderBytes && torn_start(head)) {
        const bool zeros = std::all_of(head.begin(), head.end(), [](char c) { return c == 0; });
        report.torn_tail = TornTail{i, 0, *got, zeros};
        break;
      }
    }
    KW_ASSIGN_OR_RETURN(WalReader reader, open_journal_file(std::move(journals[i]), i, options.max_value_depth));
    // Has to be set before the first next(), since frame_damage relies on it to tell a torn tail
    // from damage.
    reader.set_last_segment(last_journal);
    reader.set_memory_limit(options.memory_limit);
    const JournalHeader& header = reader.header();
    if (i == 0 && !state_loaded) {
      // Without a snapshot nothing can supply earlier commits, so a first journal that starts at 5
      // is a gap from 1 to 5.
      if (header.first_commit_seq > 1) return std::unexpected(PE(PE::Gap{i, 0, 1, header.first_commit_seq}));
      g.set_lineage_id(header.lineage_id);
    }
    const U128 graph_lineage = g.lineage_id();
    // The highest commit this journal may contribute; the maximum value means no limit.
    std::uint64_t bound = std::numeric_limits<std::uint64_t>::max();
    if (header.lineage_id != graph_lineage) {
      const auto mismatch = [&] {
        return std::unexpected(PE(PE::LineageMismatch{i, uuid_text(graph_lineage), uuid_text(header.lineage_id)}));
      };
      const auto p = find_lineage(header.lineage_id);
      const auto q = find_lineage(graph_lineage);
      // Once the graph has taken the new lineage, its id no longer equals the parent named by a
      // second such journal, so that one has to pass the tests below.
      if (header.parent_lineage == graph_lineage) {
        // A journal started on this state takes the graph into a lineage of
        // its own; a second journal started on the same state cannot follow.
        g.set_lineage_id(header.lineage_id);
      } else if (!p || !q) {
        return mismatch();
      } else if (*q <= *p) {
        bound = base;
      } else {
        g.set_lineage_id(header.lineage_id);
      }
    }
    // The lower limit wins: with a branch point of 40 and a bound of 30 from above, 30 stays.
    if (const auto p = find_lineage(header.lineage_id)) bound = std::min(bound, options.lineages[*p].branch_point);
    for (;;) {
      KW_ASSIGN_OR_RETURN(std::optional<JournalRecord> record, reader.next());
      if (!record) break;
      // Marks are collected whatever the target is, the one that ends the replay included.
      if (const auto* mk = std::get_if<MarkEntry>(&record->entry)) {
        report.marks.push_back(mk->mark);
        if (want_mark && mk->mark.name == want_mark->name) {
          const std::uint64_t m = mk->mark.commit_seq;
          if (m < base) {
            return not_reached("the mark points at commit " + std::to_string(m) + ", before the snapshot (commit " +
                               std::to_string(base) + ")");
          }
          // A mark has to follow the commit it names directly. With `last` at 12, a mark for 10
          // would stop the replay on a state that already holds two commits too many.
          if (m != last) {
            return std::unexpected(corrupt_error(journal_location(i), record->offset,
                                                 "the mark points at commit " + std::to_string(m) +
                                                     ", but the journal is at commit " + std::to_string(last)));
          }
          mark_found = true;
          stopped = true;
          break;
        }
        continue;
      }
      auto* commit = std::get_if<CommitEntry>(&record->entry);
      if (commit == nullptr) continue;  // a checkpoint
      const std::uint64_t c = commit->changes.commit_seq;
      // Already part of the snapshot. This comes before the bound and gap tests, so a journal may
      // begin well before the snapshot.
      if (c <= base) continue;
      if (c > bound) {
        return std::unexpected(corrupt_error(journal_location(i), record->offset,
                                             "commit " + std::to_string(c) + " lies beyond the branch point (commit " +
                                                 std::to_string(bound) + ") of its lineage"));
      }
      // Tested before the target, so a missing commit is reported even when the replay would have
      // stopped here. After commit 12 only 13 is accepted.
      if (c != last + 1) return std::unexpected(PE(PE::Gap{i, record->offset, last + 1, c}));
      // Stops before applying. A commit made exactly at the target time still belongs to the
      // result; the first later one does not.
      if ((want_seq && c > want_seq->n) || (want_time && commit->changes.committed_at > want_time->micros)) {
        stopped = true;
        break;
      }
      if (auto applied = graph::apply_change_set(g, commit->changes, options.check_before_images); !applied) {
        const std::string cause = graph::error_display_text(applied.error());
        return std::unexpected(corrupt_error(
            journal_location(i), record->offset,
            options.check_before_images
                ? "commit " + std::to_string(c) + " does not continue the state it is replayed onto: " + cause
                : "commit " + std::to_string(c) + " cannot be replayed: " + cause));
      }
      // Moved on only after the commit was applied, so `last` always names the state the graph is
      // in.
      last = c;
      report.last_commit_time = commit->changes.committed_at;
      ++report.commits_replayed;
      if (want_seq && want_seq->n == c) {
        stopped = true;
        break;
      }
    }
    // Only looked at when the journal was read to its end. If the target stopped the replay, the
    // tail was not reached.
    if (!stopped && reader.torn_tail()) {
      // Zeros a journal grew ahead of its records hold no record; any
      // other incomplete record ends the history, so nothing may follow.
      if (!last_journal && !reader.torn_tail()->zeros) {
        return std::unexpected(corrupt_error(journal_location(i), reader.torn_tail()->offset,
                                             "incomplete record in a journal that is not the last one"));
      }
      if (last_journal) report.torn_tail = reader.torn_tail();
    }
  }
  report.commit_seq = last;
  // False whenever a target ended the replay, even if its commit happens to be the last one in the
  // journals.
  report.reached_end = !stopped;
  // A commit or a mark that was not found is an error, although the graph has been changed by
  // then. A time target has no such test: if the history ends earlier, everything is replayed and
  // that is the result.
  if (want_seq && last < want_seq->n) return not_reached("the journals end at commit " + std::to_string(last));
  if (want_mark && !mark_found) return not_reached("no such mark in the journals");
  return report;
}

}  // namespace knotwarden::persist
