/*
 * Keeps a whole store directory tree inside one file: a header with two head slots, then a log of
 * records, each describing one change of names and, for some kinds, carrying file content. In
 * memory, state_ holds the table that replaying the log gives, and file content is read from the
 * log through the table's extents. A load takes the newest head slot whose table checks out and
 * replays the records after it. A change takes mu_, runs writing_prologue(), appends its record
 * and then applies that same record to the table; operations that promise durability flush as
 * well. compact() copies the live content into a new file and renames it over the old one.
 */
#include "knotwarden/persist/store/dir/single_file_container.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/debug_quote.hpp"
#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"

namespace knotwarden::persist {

namespace {

constexpr std::uint64_t kSfPiece = 1048576;  // checksums, scans and read-ahead
// The least number of record bytes that must pile up before maybe_write_table() writes another
// table. A large table raises the bar to sixteen times its own length: after a table of 1 MiB or
// less the next comes at 16 MiB of records, after one of 2 MiB at 32 MiB.
constexpr std::uint64_t kSfTableThreshold = 16777216;
// Stands at offset 0 of the container, followed by the version. full_load() compares it from its
// second character on, because byte 0 is the lock byte.
constexpr char kSfMagic[] = "KNWDFILE";
constexpr char kSfHeadMagic[] = "KNWDHEAD";
// The first four bytes of a record. find_next_record() looks for them when it has to pick up the
// log again after unreadable bytes.
constexpr char kSfMarker[] = "KNFR";

// Temporary names and state identities: unique within the process.
std::atomic<std::uint64_t> sf_counter{0};
// Counts from 1, and is atomic because containers used on different threads draw from the same
// counter.
std::uint64_t sf_next_number() { return sf_counter.fetch_add(1) + 1; }

std::unexpected<error::OsError> sf_fail(int code, std::string text) {
  return std::unexpected(error::OsError(code, std::move(text)));
}

// Fixed width, padded with zeros: 31 gives 000000000000001f. The buffer holds the sixteen digits
// and the closing null.
std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// "a/b/c" gives "a/b". A name without a slash gives the empty string, which stands for the root;
// callers take the root as present.
std::string sf_parent(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

// A path that ends in a slash has no last part, so "store" stands in and the temporary names built
// from it still have a stem.
std::string sf_file_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return leaf.empty() ? std::string("store") : leaf;
}

// Strictly below: "a/b" is inside "a", but neither "a" itself nor "ab" is. The check for the slash
// is what keeps "ab" out.
bool inside(std::string_view name, std::string_view dir) {
  return name.size() > dir.size() && name.starts_with(dir) && name[dir.size()] == '/';
}

// Exactly n bytes at an offset; the end of the file is ENODATA.
FsResult<void> sf_read_exact(FileSystem& fs, FileHandle h, std::uint64_t offset, char* out, std::size_t n) {
  auto got = fs.read_at(h, offset, out, n);
  if (!got) return std::unexpected(std::move(got).error());
  if (*got != n) return sf_fail(ENODATA, "failed to fill whole buffer");
  return {};
}

// Reads piece by piece, so a large payload is checked without being held in memory whole.
// Extending the checksum over the pieces gives the same value as one pass: 2.5 MiB takes reads of
// 1, 1 and 0.5 MiB.
FsResult<std::uint32_t> sf_crc_range(FileSystem& fs, FileHandle h, std::uint64_t offset, std::uint64_t n) {
  std::uint32_t crc = 0;
  std::string buf;
  while (n > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min(n, kSfPiece));
    buf.resize(take);
    KW_TRY(sf_read_exact(fs, h, offset, buf.data(), take));
    crc = base::crc32c_extend(crc, buf);
    offset += take;
    n -= take;
  }
  return crc;
}

// For "a/b/c" this adds "a" and "a/b", not the name itself. Parents that are already there are
// left as they are, so a record can be applied even when the table lacks the directories above its
// name.
void add_ancestors(SfTable& t, std::string_view name) {
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    t.directories.emplace(name.substr(0, slash));
  }
}

// Counts bytes that really lie in the container. An extent with container offset 0 is a hole that
// reads as zeros and takes no room, so it is left out of live_bytes.
std::uint64_t data_bytes(const SfFileEntry& e) {
  std::uint64_t n = 0;
  for (const SfExtent& x : e.extents) {
    if (x.container_offset != 0) n += x.length;
  }
  return n;
}

// Cuts an entry to `at` bytes (a longer `at` changes nothing).
void cut_entry(SfFileEntry& e, std::uint64_t at) {
  while (!e.extents.empty() && e.extents.back().file_offset >= at) e.extents.pop_back();
  // What is left at the back starts before `at`, so shortening it leaves at least one byte. With
  // extents 0..10 and 10..20, a cut at 15 shortens the second to 5 bytes, while a cut at 10 has
  // already dropped it in the loop above.
  if (!e.extents.empty()) {
    SfExtent& last = e.extents.back();
    if (last.file_offset + last.length > at) last.length = at - last.file_offset;
  }
  e.length = std::min(e.length, at);
}

// The file entry leaves the table (live bytes follow); none when missing.
std::optional<SfFileEntry> take_file(SfTable& t, const std::string& name) {
  const auto it = t.files.find(name);
  if (it == t.files.end()) return std::nullopt;
  SfFileEntry e = std::move(it->second);
  t.files.erase(it);
  // put_file() adds the bytes back. An entry is therefore changed between the two calls, outside
  // the table, and live_bytes stays the sum over the entries in it.
  t.live_bytes -= data_bytes(e);
  return e;
}

// Expects that the name has no entry: an old one must go through take_file() first, or its bytes
// would stay counted in live_bytes after it is overwritten.
void put_file(SfTable& t, const std::string& name, SfFileEntry e) {
  t.live_bytes += data_bytes(e);
  t.files[name] = std::move(e);
}

// Which fields follow depends on the kind: a name and a number, two names, nothing, or one name.
// decode_names() reads the same fields in the same order, so the two have to change together.
void write_names(std::string& out, const SfRecordBody& b) {
  switch (b.kind) {
    case SfRecordKind::kAppend:
    case SfRecordKind::kTruncate:
      write_str(out, b.name);
      write_varint(out, b.number);
      break;
    case SfRecordKind::kRename:
      write_str(out, b.name);
      write_str(out, b.to);
      break;
    case SfRecordKind::kTable:
      break;
    default:
      write_str(out, b.name);
      break;
  }
}

// A path field of a record: a non-empty store name, else the body is
// unreadable.
std::optional<std::string> read_record_path(ByteReader& r) {
  auto s = r.read_str();
  if (!s || s->empty() || !is_store_name(*s)) return std::nullopt;
  return std::string(*s);
}

// The inverse of write_names(). It gives nothing when a field is missing or a name is not
// acceptable, and parse_record() then treats the whole record as invalid even though its checksum
// matched.
std::optional<SfRecordBody> decode_names(SfRecordKind kind, std::string_view names) {
  ByteReader r(names);
  SfRecordBody b;
  b.kind = kind;
  if (kind != SfRecordKind::kTable) {
    auto n = read_record_path(r);
    if (!n) return std::nullopt;
    b.name = std::move(*n);
  }
  if (kind == SfRecordKind::kAppend || kind == SfRecordKind::kTruncate) {
    auto v = r.read_varint();
    if (!v) return std::nullopt;
    b.number = *v;
  } else if (kind == SfRecordKind::kRename) {
    auto to = read_record_path(r);
    if (!to) return std::nullopt;
    b.to = std::move(*to);
  }
  // Bytes left over mean that the body was not written in this layout, so it is refused rather
  // than half understood.
  if (!r.at_end()) return std::nullopt;
  return b;
}

// kIncomplete means too few bytes are left for a header, kPastEnd a sound header whose payload
// runs past the end, and kInvalid bytes that are no record. The difference steers replay(): the
// first two end the log there, while the third starts a search for the next record.
enum class SfParse : std::uint8_t { kRecord, kIncomplete, kPastEnd, kInvalid };

// The outcome starts as kInvalid, so each early return of an untouched result reports bytes that
// are no record. The body and whole_length are filled in for kRecord and kPastEnd.
struct SfParsed {
  SfParse outcome = SfParse::kInvalid;
  SfRecordBody body;
  std::uint64_t sequence = 0;
  std::uint64_t durable = 0;
  std::uint64_t payload_length = 0;
  std::uint64_t header_length = 0;
  std::uint64_t whole_length = 0;
  std::uint32_t payload_crc = 0;
};

// Reads the record header at offset o of an area that ends at e. The header checksum covers the
// fixed part and the names. The payload is not read: its checksum is handed back in payload_crc,
// and a caller that cares about the content has to compare it. An error result means that reading
// failed, not that the bytes are bad.
FsResult<SfParsed> parse_record(FileSystem& fs, FileHandle h, std::uint64_t o, std::uint64_t e) {
  SfParsed p;
  if (o > e || e - o < kRecordFixedBytes + 8) {
    p.outcome = SfParse::kIncomplete;
    return p;
  }
  char fixed[kRecordFixedBytes];
  KW_TRY(sf_read_exact(fs, h, o, fixed, sizeof fixed));
  const auto kind = static_cast<std::uint8_t>(fixed[4]);
  const std::uint32_t m = load_u32(fixed + 24);
  // The length of the names is checked against its limit here, before it is used to size a buffer;
  // at this point the header checksum has not been verified and m may be any value.
  if (std::memcmp(fixed, kSfMarker, 4) != 0 || fixed[5] != 0 || fixed[6] != 0 || fixed[7] != 0 || kind < 1 ||
      kind > 8 || m > kMaxRecordNames) {
    return p;
  }
  // Compared before the read, so a header cut off by the end of the file comes back as kIncomplete
  // and not as a read error.
  if (e - o < kRecordFixedBytes + 8 + m) {
    p.outcome = SfParse::kIncomplete;
    return p;
  }
  std::string rest(m + 8, '\0');
  KW_TRY(sf_read_exact(fs, h, o + kRecordFixedBytes, rest.data(), rest.size()));
  std::uint32_t crc = base::crc32c_extend(0, fixed, sizeof fixed);
  crc = base::crc32c_extend(crc, std::string_view(rest).substr(0, m));
  // The header checksum follows the names directly, and the payload's checksum comes four bytes
  // after it, outside what this one covers.
  if (crc != load_u32(rest.data() + m)) return p;
  auto body = decode_names(static_cast<SfRecordKind>(kind), std::string_view(rest).substr(0, m));
  if (!body) return p;
  p.sequence = load_u64(fixed + 8);
  p.durable = load_u64(fixed + 16);
  p.payload_length = load_u64(fixed + 28);
  p.header_length = kRecordFixedBytes + 8 + m;
  p.payload_crc = load_u32(rest.data() + m + 4);
  const bool may_carry = kind == 1 || kind == 3 || kind == 8;
  // write_record_into() stamps a record with the position flushed so far, which cannot lie beyond
  // the record's own start, so a larger mark is refused. The payload length is compared by
  // subtraction, so that the sum of the two lengths below cannot wrap around.
  if (p.durable > o || p.payload_length > std::numeric_limits<std::uint64_t>::max() - p.header_length ||
      (!may_carry && p.payload_length != 0)) {
    return p;
  }
  p.whole_length = p.header_length + p.payload_length;
  p.body = std::move(*body);
  // With a 50-byte header and a 100-byte payload the record needs 150 bytes; when 120 are left
  // before e it is kPastEnd, although its header is sound.
  p.outcome = p.whole_length > e - o ? SfParse::kPastEnd : SfParse::kRecord;
  return p;
}

// The next offset at or after s where a valid record starts.
FsResult<std::optional<std::uint64_t>> find_next_record(FileSystem& fs, FileHandle h, std::uint64_t s,
                                                         std::uint64_t e) {
  std::string window;
  while (s < e) {
    const std::size_t len = static_cast<std::size_t>(std::min(e - s, kSfPiece));
    window.resize(len);
    KW_TRY(sf_read_exact(fs, h, s, window.data(), len));
    const bool last = s + len == e;
    // The last three bytes of a full window come again at the start of the
    // next one, where the marker can be read whole.
    const std::size_t checked = last || len <= 3 ? len : len - 3;
    // Not every 'K' starts a marker, and not every marker starts a record, so a match is handed to
    // parse_record(), whose checksum decides. In the last window a 'K' with fewer than four bytes
    // left goes there too and comes back as kIncomplete.
    for (std::size_t i = 0; i < checked; ++i) {
      if (window[i] != 'K') continue;
      if (i + 4 <= len && std::memcmp(window.data() + i, kSfMarker, 4) != 0) continue;
      KW_ASSIGN_OR_RETURN(const SfParsed p, parse_record(fs, h, s + i, e));
      if (p.outcome == SfParse::kRecord) return std::optional<std::uint64_t>(s + i);
    }
    if (last) break;
    // Moves on by three bytes less than a full window: a marker whose first byte is the third from
    // the end of one window is found at index 0 of the next.
    s += checked;
  }
  return std::optional<std::uint64_t>();
}

// What the records after a damaged spot say about it, found by one walk per
// replay.
struct SfJudgement {
  bool computed = false;
  bool any = false;
  std::uint64_t last_start = 0;
  std::uint64_t last_durable = 0;
};

// The answer about one spot x, worked out from the judgement that the calls of one replay share.
// durable is not set without valid.
struct LaterRecords {
  bool valid = false;    // a valid record lies after x
  bool durable = false;  // and it was written after x was flushed
};

// The first call walks the records from scan_from to e and keeps the start and the durable mark of
// the last valid one; later calls reuse that and do not look at scan_from. Suppose the last record
// starts at 9000 with the mark 6000: a spot at 5000 was flushed before that record was written,
// one at 7000 has a valid record after it but no proof of a flush, and one at 9500 has neither.
FsResult<LaterRecords> record_area_extent(SfJudgement& j, FileSystem& fs, FileHandle h, std::uint64_t scan_from,
                                           std::uint64_t e, std::uint64_t x) {
  if (!j.computed) {
    std::uint64_t pos = scan_from;
    while (pos < e) {
      KW_ASSIGN_OR_RETURN(const SfParsed p, parse_record(fs, h, pos, e));
      if (p.outcome == SfParse::kRecord) {
        j.any = true;
        j.last_start = pos;
        j.last_durable = p.durable;
        pos += p.whole_length;
      } else if (p.outcome == SfParse::kInvalid) {
        KW_ASSIGN_OR_RETURN(const auto next, find_next_record(fs, h, pos + 1, e));
        if (!next) break;
        pos = *next;
      } else {
        break;
      }
    }
    j.computed = true;
  }
  const bool valid = j.any && x < j.last_start;
  return LaterRecords{valid, valid && x < j.last_durable};
}

// Appends a record at append_position and returns the container offset of its payload, which is
// what an extent needs, not the offset of the record. Position and sequence number advance only
// after a successful write, so after a failure the next record takes the same place and number. It
// does not flush and does not touch the table.
FsResult<std::uint64_t> write_record_into(FileSystem& fs, ContainerState& s, const SfRecordBody& b,
                                           std::string_view payload) {
  const std::string header = encode_sf_record_header(b, s.next_sequence, s.synced_position, payload);
  const std::uint64_t at = s.append_position;
  FsResult<void> w;
  // A small payload goes out together with its header in one write. A larger one is written
  // separately, which saves building a joined copy of it.
  if (payload.size() <= 65536) {
    w = fs.write_at(s.file->fd, at, header + std::string(payload));
  } else {
    w = fs.write_at(s.file->fd, at, header);
    if (w) w = fs.write_at(s.file->fd, at + header.size(), payload);
  }
  if (!w) {
    // Whatever landed of it is cut now, or else before the next write.
    if (!fs.truncate(s.file->fd, at)) s.end = std::max(s.end, at + header.size() + payload.size());
    return std::unexpected(std::move(w).error());
  }
  const std::uint64_t whole = header.size() + payload.size();
  s.append_position += whole;
  s.end = std::max(s.end, s.append_position);
  ++s.next_sequence;
  s.bytes_since_table += whole;
  return at + header.size();
}


std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

// A reader of one file's content through a copy of its extents.
class ExtentReader final : public StoreFileReader {
 public:
  // The reader has its own share of the handle, so its descriptor stays open even after compact()
  // has put another file into state_. `bound` is the container offset where reading ahead stops,
  // while `start` is a position in the file's content.
  ExtentReader(SfFileEntry entry, std::shared_ptr<SfHandle> file, std::uint64_t bound, std::uint64_t start = 0)
      : entry_(std::move(entry)), file_(std::move(file)), bound_(bound), pos_(start) {}

  FsResult<std::size_t> read(char* out, std::size_t k) override {
    // One call gives bytes from one extent at most, so it can return fewer than asked long before
    // the end; 0 for a non-empty request means the end. read_through() loops for that reason.
    if (pos_ >= entry_.length || k == 0) return std::size_t{0};
    // The position moves forward only, so the search goes on from the extent used last instead of
    // starting over.
    while (index_ < entry_.extents.size() &&
           entry_.extents[index_].file_offset + entry_.extents[index_].length <= pos_) {
      ++index_;
    }
    if (index_ >= entry_.extents.size()) return std::size_t{0};
    const SfExtent& x = entry_.extents[index_];
    const std::uint64_t in_extent = pos_ - x.file_offset;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k, x.length - in_extent));
    if (x.container_offset == 0) {
      std::memset(out, 0, take);
    } else {
      const std::uint64_t d = x.container_offset + in_extent;
      if (buffer_.empty() || d < buffer_at_ || d + take > buffer_at_ + buffer_.size()) {
        const std::uint64_t ahead = d < bound_ ? bound_ - d : 0;
        // Reads ahead up to one piece but not past `bound`, and in any case the bytes needed now.
        // With d at 4096, `bound` at 10000 and 100 bytes wanted, it reads 5904 bytes, and the
        // following small reads are served from the buffer.
        const std::uint64_t n = std::min(std::max<std::uint64_t>(ahead, take), std::max<std::uint64_t>(take, kSfPiece));
        buffer_.resize(static_cast<std::size_t>(n));
        if (auto r = sf_read_exact(*file_->fs, file_->fd, d, buffer_.data(), buffer_.size()); !r) {
          // A failed read may leave the buffer partly filled. Emptied, it cannot be taken for
          // content by the next call.
          buffer_.clear();
          return std::unexpected(std::move(r).error());
        }
        buffer_at_ = d;
      }
      std::memcpy(out, buffer_.data() + (d - buffer_at_), take);
    }
    pos_ += take;
    return take;
  }

 private:
  SfFileEntry entry_;
  std::shared_ptr<SfHandle> file_;
  std::uint64_t bound_;
  std::uint64_t pos_;
  std::size_t index_ = 0;
  std::string buffer_;
  std::uint64_t buffer_at_ = 0;
};

// Reads on from where the reader stands; `offset` and `name` serve the error message alone.
// compact() relies on this when it draws the chunks of one file from a single reader. A reader
// that ends early gives ENODATA, not a shorter string.
FsResult<std::string> read_through(ExtentReader& r, std::uint64_t n, const std::string& name, std::uint64_t offset) {
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    KW_ASSIGN_OR_RETURN(const std::size_t k, r.read(out.data() + got, out.size() - got));
    if (k == 0) {
      return sf_fail(ENODATA, name + " is shorter than " + std::to_string(offset) + " + " + std::to_string(n) +
                                  " bytes");
    }
    got += k;
  }
  return out;
}

// Shares ownership of the container, so the container outlives its guards. The fork generation is
// noted when the lock is taken, and release_lock() compares it to recognise a guard that is
// destroyed in a forked child.
class ContainerLockGuard final : public DirLockGuard {
 public:
  ContainerLockGuard(std::shared_ptr<SingleFileContainer> c, LockMode mode)
      : c_(std::move(c)), mode_(mode), generation_(base::os::fork_generation()) {}
  ~ContainerLockGuard() override { c_->release_lock(mode_, generation_); }

 private:
  std::shared_ptr<SingleFileContainer> c_;
  LockMode mode_;
  std::uint64_t generation_;
};

}  // namespace

// ---- records and the table ------------------------------------------------

std::string sf_record_display(const SfRecordBody& b) {
  switch (b.kind) {
    case SfRecordKind::kAppend: return "append to " + b.name + " at " + std::to_string(b.number);
    case SfRecordKind::kCreate: return "create " + b.name;
    case SfRecordKind::kReplace: return "replace " + b.name;
    case SfRecordKind::kTruncate: return "truncate " + b.name + " to " + std::to_string(b.number);
    case SfRecordKind::kDirectory: return "directory " + b.name;
    case SfRecordKind::kRename: return "rename " + b.name + " to " + b.to;
    case SfRecordKind::kRemove: return "remove " + b.name;
    case SfRecordKind::kTable: return "table";
  }
  return "table";
}

// Eight bytes of magic and four numbers make 40 bytes, 20 zeros bring it to 60, and the checksum
// over all of that ends the block at 64. full_load() checks these same ranges, including that the
// zeros are zeros.
std::string encode_head_block(const HeadBlock& h) {
  std::string out(kSfHeadMagic, 8);
  write_u64(out, h.generation);
  write_u64(out, h.table_offset);
  write_u64(out, h.table_length);
  write_u64(out, h.sequence);
  out.append(20, '\0');
  write_u32(out, base::crc32c(out));
  return out;
}

// An extent is stored without its offset in the file, because the extents are in order and without
// gaps: decode_sf_table() gets the offset back by adding up the lengths.
std::string encode_sf_table(const SfTable& t) {
  std::string out;
  write_varint(out, t.directories.size());
  for (const std::string& d : t.directories) write_str(out, d);
  write_varint(out, t.files.size());
  for (const auto& [name, e] : t.files) {
    write_str(out, name);
    write_varint(out, e.length);
    write_varint(out, e.extents.size());
    for (const SfExtent& x : e.extents) {
      write_varint(out, x.container_offset);
      write_varint(out, x.length);
    }
  }
  return out;
}

// `limit` is the container offset of the table record itself: a table describes data written
// before it, so no extent may reach past that point. The first broken rule ends the decoding with
// a reason, and full_load() then tries the table of the other head slot.
std::expected<SfTable, std::string> decode_sf_table(std::string_view payload, std::uint64_t limit) {
  ByteReader r(payload);
  SfTable t;
  auto fail = [](const DecodeError& e) { return std::unexpected(e.reason); };
  auto dirs = r.read_count(1);
  if (!dirs) return fail(dirs.error());
  for (std::uint64_t i = 0; i < *dirs; ++i) {
    auto d = r.read_str();
    if (!d) return fail(d.error());
    if (d->empty() || !is_store_name(*d)) {
      return std::unexpected("a directory name " + base::debug_quoted(*d) + " that is not a store name");
    }
    t.directories.emplace(*d);
  }
  auto files = r.read_count(3);
  if (!files) return fail(files.error());
  for (std::uint64_t i = 0; i < *files; ++i) {
    auto n = r.read_str();
    if (!n) return fail(n.error());
    const std::string name(*n);
    // Directories are decoded first, so a file that shares its name with one of them is caught
    // here. A second file of the same name is caught further down, before put_file() could
    // overwrite the first.
    if (name.empty() || !is_store_name(name) || t.directories.contains(name)) {
      return std::unexpected("a file name " + base::debug_quoted(name) + " that is not a store name");
    }
    auto length = r.read_varint();
    if (!length) return fail(length.error());
    auto count = r.read_count(2);
    if (!count) return fail(count.error());
    SfFileEntry e;
    e.length = *length;
    std::uint64_t at = 0;
    for (std::uint64_t k = 0; k < *count; ++k) {
      auto c = r.read_varint();
      if (!c) return fail(c.error());
      auto len = r.read_varint();
      if (!len) return fail(len.error());
      // Offset 0 marks a hole, which needs nothing but a length. A data extent has to lie behind
      // the header and end within the limit: with a limit of 9000, 200 bytes at 8900 are refused
      // because they would end at 9100. The subtraction comes first so that offset plus length
      // cannot wrap around.
      const bool ok = *c == 0 ? *len != 0
                              : *c >= kContainerHeaderBytes && *len != 0 &&
                                    *c <= std::numeric_limits<std::uint64_t>::max() - *len && *c + *len <= limit;
      if (!ok || at > std::numeric_limits<std::uint64_t>::max() - *len) {
        return std::unexpected(name + ": an extent outside the container's data");
      }
      // The running sum is the extent's place in the file: lengths 10 and 5 are placed at 0 and
      // 10, and the sum of 15 has to equal the stored file length below.
      e.extents.push_back({at, *c, *len});
      at += *len;
    }
    if (at != e.length) return std::unexpected(name + ": the extents do not add up to its length");
    if (t.files.contains(name)) return std::unexpected(name + " is listed twice");
    put_file(t, name, std::move(e));
  }
  if (!r.at_end()) return std::unexpected(std::string("bytes after the table"));
  return t;
}

// Changes the table by one record; p is the container offset of the payload and n its length. Live
// writes and replay both come through here, so a reopened store arrives at the table the writer
// had. Records that do not fit the table mostly change nothing. A returned text reports lost data:
// replay() adds it to the damage, while the writing paths, which have checked beforehand, drop it.
std::optional<std::string> apply_sf_record(SfTable& t, const SfRecordBody& b, std::uint64_t p, std::uint64_t n) {
  const std::string& name = b.name;
  switch (b.kind) {
    case SfRecordKind::kAppend: {
      if (t.directories.contains(name)) return "an append to " + name + ", which is a directory";
      add_ancestors(t, name);
      SfFileEntry e = take_file(t, name).value_or(SfFileEntry{});
      std::optional<std::string> note;
      const std::uint64_t x = b.number;
      // An append in the middle replaces everything from there on: 20 bytes at 60 into a file of
      // 100 leave 80 bytes. An append beyond the end means that a record in between is gone: at
      // 150 into a file of 100, the bytes 100..150 become a hole, so that the new data still lands
      // at its right offset.
      if (x < e.length) {
        cut_entry(e, x);
      } else if (x > e.length) {
        note = name + ": bytes " + std::to_string(e.length) + ".." + std::to_string(x) + " are missing (a lost record)";
        e.extents.push_back({e.length, 0, x - e.length});
        e.length = x;
      }
      if (n > 0) {
        e.extents.push_back({e.length, p, n});
        e.length += n;
      }
      put_file(t, name, std::move(e));
      return note;
    }
    case SfRecordKind::kCreate:
      if (t.directories.contains(name)) return std::nullopt;
      add_ancestors(t, name);
      (void)take_file(t, name);
      put_file(t, name, SfFileEntry{});
      return std::nullopt;
    case SfRecordKind::kReplace: {
      if (t.directories.contains(name)) return std::nullopt;
      add_ancestors(t, name);
      (void)take_file(t, name);
      SfFileEntry e;
      if (n > 0) e.extents.push_back({0, p, n});
      e.length = n;
      put_file(t, name, std::move(e));
      return std::nullopt;
    }
    case SfRecordKind::kTruncate: {
      // Truncating a name that is not there is ignored, and a length beyond the end changes
      // nothing, since cut_entry() can only shorten.
      auto e = take_file(t, name);
      if (!e) return std::nullopt;
      cut_entry(*e, b.number);
      put_file(t, name, std::move(*e));
      return std::nullopt;
    }
    case SfRecordKind::kDirectory:
      if (t.files.contains(name)) return std::nullopt;
      add_ancestors(t, name);
      t.directories.insert(name);
      return std::nullopt;
    case SfRecordKind::kRename: {
      const std::string& to = b.to;
      // The source leaves the table before the target does, so renaming a file onto its own name
      // finds no target and puts the same entry back.
      if (auto e = take_file(t, name)) {
        (void)take_file(t, to);
        add_ancestors(t, to);
        put_file(t, to, std::move(*e));
        return std::nullopt;
      }
      // A directory never replaces another (nor goes inside itself).
      if (!t.directories.contains(name) || t.files.contains(to) || t.directories.contains(to) || inside(to, name)) {
        return std::nullopt;
      }
      // The names are gathered before anything moves, because moving changes the map being walked.
      // In the sorted map, all names that begin with the directory's name and a slash stand
      // together, so the walk can stop at the first one outside. Renaming "a" to "b" turns "a/x/y"
      // into "b" plus "/x/y".
      std::vector<std::string> moved_files;
      for (auto it = t.files.lower_bound(name + "/"); it != t.files.end() && inside(it->first, name); ++it) {
        moved_files.push_back(it->first);
      }
      for (const std::string& f : moved_files) {
        auto e = take_file(t, f);
        put_file(t, to + f.substr(name.size()), std::move(*e));
      }
      std::vector<std::string> moved_dirs;
      for (auto it = t.directories.lower_bound(name + "/"); it != t.directories.end() && inside(*it, name); ++it) {
        moved_dirs.push_back(*it);
      }
      for (const std::string& d : moved_dirs) {
        t.directories.erase(d);
        t.directories.insert(to + d.substr(name.size()));
      }
      t.directories.erase(name);
      add_ancestors(t, to);
      t.directories.insert(to);
      return std::nullopt;
    }
    // Removes a file, or a directory with everything below it. A missing name changes nothing, so
    // a record for something already gone does no harm on replay.
    case SfRecordKind::kRemove: {
      if (take_file(t, name)) return std::nullopt;
      if (!t.directories.contains(name)) return std::nullopt;
      std::vector<std::string> gone;
      for (auto it = t.files.lower_bound(name + "/"); it != t.files.end() && inside(it->first, name); ++it) {
        gone.push_back(it->first);
      }
      for (const std::string& f : gone) (void)take_file(t, f);
      for (auto it = t.directories.lower_bound(name + "/"); it != t.directories.end() && inside(*it, name);) {
        it = t.directories.erase(it);
      }
      t.directories.erase(name);
      return std::nullopt;
    }
    // A table record repeats what the records before it have built up, so there is nothing to
    // apply when a replay passes over one.
    case SfRecordKind::kTable:
      return std::nullopt;
  }
  return std::nullopt;
}

// Builds everything of a record except the payload, which the caller writes right behind it.
// `durable_mark` says up to which offset the container had been flushed when the record was made;
// a replay uses it to tell damage to flushed bytes from a write that was cut short. The field
// order is the one parse_record() reads by offset.
std::string encode_sf_record_header(const SfRecordBody& b, std::uint64_t sequence, std::uint64_t durable_mark,
                                    std::string_view payload) {
  std::string names;
  write_names(names, b);
  std::string out(kSfMarker, 4);
  out.push_back(static_cast<char>(b.kind));
  out.append(3, '\0');
  write_u64(out, sequence);
  write_u64(out, durable_mark);
  write_u32(out, static_cast<std::uint32_t>(names.size()));
  write_u64(out, payload.size());
  out += names;
  write_u32(out, base::crc32c(out));
  write_u32(out, base::crc32c(payload));
  return out;
}

// A complete empty container: the header, and behind it record 1 with an empty table. Generation 1
// goes to slot 1, as write_table() does for odd generations, and slot 0 stays zero, which a load
// takes as unused. The default record body has to be of kind kTable, or full_load() would refuse
// the table.
std::string new_container_image() {
  std::string image(kContainerHeaderBytes, '\0');
  std::memcpy(image.data(), kSfMagic, 8);
  store_u64(image.data() + 8, kContainerVersion);
  const std::string table = encode_sf_table(SfTable{});
  SfRecordBody body;
  const std::string header = encode_sf_record_header(body, 1, 0, table);
  const std::string head = encode_head_block({1, kContainerHeaderBytes, header.size() + table.size(), 1});
  image.replace(kHeadSlot1, head.size(), head);
  return image + header + table;
}

// What exists at the path decides first: a regular file is a single-file store, a directory is
// not. The name counts when nothing is there or the path cannot be looked up; its ending is
// compared without regard to ASCII case, so "My.KVAULT" qualifies.
bool is_single_file_path(FileSystem& fs, const std::string& path) {
  auto st = fs.stat_path(path);
  if (st && *st) return (*st)->regular;
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower.ends_with(".kvault");
}

// ---- the container --------------------------------------------------------

SfHandle::SfHandle(FileSystem* f, FileHandle h) : fs(f), fd(h), generation(base::os::fork_generation()) {}
// A forked child has another generation and leaves the descriptor alone; the process that opened
// it is the one to close it.
SfHandle::~SfHandle() {
  if (generation == base::os::fork_generation()) (void)fs->close(fd);
}

// The descriptor that carries the writer lock, kept apart from the one in state_ that is used for
// reading and writing. A reload can therefore replace the state without closing it.
struct SingleFileContainer::LockHandle {
  SfHandle handle;
  LockHandle(FileSystem* fs, FileHandle h) : handle(fs, h) {}
};

SingleFileContainer::SingleFileContainer(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
SingleFileContainer::~SingleFileContainer() = default;

// The file lies beside the container, so it can be linked or renamed into place within one
// directory. For "/d/s.kvault", "compact" and 1 this gives
// "/d/s.kvault.compact-0000000000000001.tmp", the pattern remove_stale_temporaries() looks for.
std::string SingleFileContainer::temporary_name(std::string_view what, std::uint64_t number) const {
  const std::string dir = parent_directory(path_);
  const std::string leaf = sf_file_name(path_) + "." + std::string(what) + "-" + hex16(number) + ".tmp";
  return path_.find('/') == std::string::npos ? leaf : (dir == "/" ? "/" + leaf : dir + "/" + leaf);
}

// Writes and syncs a whole empty container under a temporary name and then gives it the real name,
// so nobody can open a half-written one. `made`, when given, receives the device and inode of the
// new file; it stays untouched when another creator was first, which still counts as success.
FsResult<void> SingleFileContainer::create_file(std::optional<std::pair<std::uint64_t, std::uint64_t>>* made) {
  const std::string dir = parent_directory(path_);
  if (path_.find('/') != std::string::npos) KW_TRY(fs_.create_directories(dir));
  // Two processes that both start counting at 1 would pick the same temporary name. The process id
  // in the upper half keeps them apart.
  const std::uint64_t u = sf_next_number() ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  const std::string tmp = temporary_name("create", u);
  KW_ASSIGN_OR_RETURN(const FileHandle h, fs_.create_exclusive(tmp));
  FsResult<void> w = fs_.write_at(h, 0, new_container_image());
  if (w) w = fs_.sync(h);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
  if (w) {
    if (auto st = fs_.stat(h); st) identity = std::pair{st->device, st->inode};
  }
  const FsResult<void> closed = fs_.close(h);
  if (w && !closed) w = closed;
  FsResult<void> result = w;
  if (result) {
    // A link fails when the name already exists, where a rename would replace a container that
    // another process has just made.
    result = fs_.link(tmp, path_);
    if (!result && result.error().code() == EEXIST) {
      // Another creator was first: its complete container is used.
      (void)fs_.unlink(tmp);
      return {};
    }
    if (!result) {
      // The link failed for another reason, for instance because the file system has no hard
      // links. A rename is tried only when the path is known to be free; if it is taken or cannot
      // be looked up, the link's error is returned.
      auto st = fs_.stat_path(path_);
      if (!(st && !*st)) {
        (void)fs_.unlink(tmp);
        return result;
      }
      result = fs_.rename(tmp, path_);
    }
  }
  (void)fs_.unlink(tmp);
  if (!result) return result;
  if (made != nullptr) *made = identity;
  // The new name lasts only once its directory is synced.
  return fs_.sync_directory(dir);
}

// One share in the claim that hold_file() makes on the file's identity; the last one to go clears
// it. The count is raised in hold_file() and not here. The destructor locks mu_, so a hold must
// not be dropped by code that already has that mutex.
class SfFileHold final : public RootHold {
 public:
  explicit SfFileHold(std::shared_ptr<SingleFileContainer> c) : c_(std::move(c)) {}
  ~SfFileHold() override {
    const std::lock_guard lock(c_->mu_);
    if (--c_->file_holds_ == 0) c_->held_file_.reset();
  }
  SfFileHold(const SfFileHold&) = delete;
  SfFileHold& operator=(const SfFileHold&) = delete;

 private:
  std::shared_ptr<SingleFileContainer> c_;
};

// Without a hold nothing counts as foreign. With one, a missing path, something that is no regular
// file, or another device or inode means that the path no longer leads to the held file.
bool SingleFileContainer::names_other_than_held(const std::optional<FileSystem::PathStat>& st) const {
  if (!held_file_) return false;
  return !st || !st->regular || st->device != held_file_->first || st->inode != held_file_->second;
}

// The first holder fixes the identity. Later ones join it and their argument is not looked at, so
// the held file stays the same until all of them are gone.
std::unique_ptr<RootHold> SingleFileContainer::hold_file(std::pair<std::uint64_t, std::uint64_t> file) {
  const std::lock_guard lock(mu_);
  if (file_holds_++ == 0) held_file_ = file;
  return std::make_unique<SfFileHold>(shared_from_this());
}

// Brings state_ up to date with the file and has to be called with mu_ held. Success with an empty
// state_ means that there is no file, so callers test state_ afterwards. A damaged state is no
// error here; it is refused later, when something is to be written.
FsResult<void> SingleFileContainer::ensure_loaded(bool trust_backup_holders) {
  // While this container has the writer lock, no other process writes, so the state in memory is
  // current and the file need not be looked at. Passing false for trust_backup_holders forces a
  // look after a lock has just been taken, when the state may date from before it.
  if (state_ && (writer_lock_held_ || (trust_backup_holders && backup_holders_ > 0))) return {};
  KW_ASSIGN_OR_RETURN(const auto st, fs_.stat_path(path_));
  if (names_other_than_held(st)) {
    return sf_fail(ESTALE, path_ + " was moved or replaced while in use: the store file it named is no longer there");
  }
  if (!st) {
    state_.reset();
    return {};
  }
  if (!st->regular) return sf_fail(EINVAL, path_ + " is not a file");
  // For the same undamaged file the length shows what to do. With append_position and end both at
  // 8000, a length of 8000 means nothing new, 9000 means that just 8000..9000 is replayed, and
  // 7000 leads to a full load.
  if (state_ && state_->damage.empty() && state_->device == st->device && state_->inode == st->inode) {
    // A handle that cannot say its length is loaded afresh below, where
    // a real read failure shows as itself.
    if (auto length = fs_.size(state_->file->fd); length) {
      if (*length == state_->end) return {};
      if (*length >= state_->append_position) {
        state_->end = *length;
        return replay(state_->append_position, state_->next_sequence);
      }
    }
  }
  return full_load();
}

// Builds a fresh state beside the old one: open the file, check both head slots, take the newest
// table that proves whole, and replay the records behind it. Failures before the replay leave
// state_ as it was. Flaws that cost no data go to `repaired`, losses to `damage`, and the latter
// make the store read-only.
FsResult<void> SingleFileContainer::full_load() {
  bool read_only = false;
  auto opened = fs_.open_for_update(path_);
  // Without the right to write, the file can still be read. The flag keeps release_lock() from
  // trying to write a closing table through such a handle.
  if (!opened && (opened.error().code() == EACCES || opened.error().code() == EPERM || opened.error().code() == EROFS)) {
    opened = fs_.open_for_reading(path_);
    read_only = true;
  }
  if (!opened) return std::unexpected(std::move(opened).error());
  auto handle = std::make_shared<SfHandle>(&fs_, *opened);
  const FileHandle h = handle->fd;
  if (held_file_) {
    // Swapped between the look at the path and its open.
    auto st = fs_.stat(h);
    if (names_other_than_held(st ? std::optional<FileSystem::PathStat>(*st) : std::nullopt)) {
      return sf_fail(ESTALE, path_ + " was moved or replaced while in use: the store file it named is no longer there");
    }
  }
  KW_ASSIGN_OR_RETURN(const std::uint64_t length, fs_.size(h));
  if (length < kContainerHeaderBytes) {
    return sf_fail(kNotAStoreFile, std::string(kNotASingleFileStore) + ": " + std::to_string(length) + " bytes, shorter than its header");
  }
  // Byte 0 is the lock byte and never read.
  char version[11];
  KW_TRY(sf_read_exact(fs_, h, 1, version, sizeof version));
  // Eleven bytes from offset 1 hold the other seven bytes of the magic and the first four of the
  // version. A magic that does not match is let through here: the head slots decide whether this
  // is a store, so damage to these bytes alone does not lock the user out.
  if (std::memcmp(version, kSfMagic + 1, 7) == 0 && load_u32(version + 7) >= 2) {
    return sf_fail(kNewerStoreFile, "a single-file store of container version " + std::to_string(load_u32(version + 7)) +
                                ", written by a newer Knotwarden (this build reads up to version " +
                                std::to_string(kContainerVersion) + ")");
  }
  std::vector<std::string> repaired;
  struct Candidate {
    int slot;
    HeadBlock head;
  };
  std::vector<Candidate> candidates;
  bool damaged_slot = false;
  for (int slot = 0; slot < 2; ++slot) {
    char b[kHeadBlockBytes];
    KW_TRY(sf_read_exact(fs_, h, slot == 0 ? kHeadSlot0 : kHeadSlot1, b, sizeof b));
    // A slot of zeros has not been written yet, as slot 0 of a new container, so it is neither a
    // candidate nor damage.
    if (std::all_of(b, b + sizeof b, [](char c) { return c == 0; })) continue;
    const char* reason = nullptr;
    if (std::memcmp(b, kSfHeadMagic, 8) != 0) {
      reason = "bad magic";
    } else if (base::crc32c_extend(0, b, 60) != load_u32(b + 60)) {
      reason = "checksum mismatch";
    } else if (!std::all_of(b + 40, b + 60, [](char c) { return c == 0; })) {
      reason = "reserved bytes are not zero";
    }
    if (reason != nullptr) {
      damaged_slot = true;
      repaired.push_back("header slot " + std::to_string(slot) + " is damaged (" + reason + ")");
      continue;
    }
    candidates.push_back({slot, {load_u64(b + 8), load_u64(b + 16), load_u64(b + 24), load_u64(b + 32)}});
  }
  // With both slots empty there is no sign of a store. A single damaged slot is enough to go on,
  // because the names can still be rebuilt from the records.
  if (candidates.empty() && !damaged_slot) return sf_fail(kNotAStoreFile, std::string(kNotASingleFileStore) + ": no header");
  std::uint64_t generation = 0;
  // Takes the highest generation of any readable slot, even if its table turns out unusable. The
  // next table then gets a higher number than both slots and wins at the next load.
  for (const Candidate& c : candidates) generation = std::max(generation, c.head.generation);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.head.generation > b.head.generation; });

  ContainerState s;
  bool found = false;
  std::optional<std::uint64_t> chosen_generation;
  for (const Candidate& c : candidates) {
    std::string reason;
    auto parsed = parse_record(fs_, h, c.head.table_offset, length);
    if (!parsed) {
      reason = parsed.error().message();
    } else if (parsed->outcome != SfParse::kRecord) {
      // The head is believed only if a valid record starts exactly where it points and agrees with
      // it in kind, sequence number and length. After that the payload's checksum and its content
      // are checked too.
      reason = "no valid record where the header points";
    } else if (parsed->body.kind != SfRecordKind::kTable || parsed->sequence != c.head.sequence ||
               parsed->whole_length != c.head.table_length) {
      reason = "the record the header points at is not its table";
    } else if (parsed->payload_length > length) {
      reason = "no valid record where the header points";
    } else {
      std::string payload(static_cast<std::size_t>(parsed->payload_length), '\0');
      auto r = sf_read_exact(fs_, h, c.head.table_offset + parsed->header_length, payload.data(), payload.size());
      if (!r) {
        reason = r.error().message();
      } else if (base::crc32c(payload) != parsed->payload_crc) {
        reason = "checksum mismatch";
      } else if (auto t = decode_sf_table(payload, c.head.table_offset); !t) {
        reason = t.error();
      } else {
        s.table = std::move(*t);
        s.table_offset = c.head.table_offset;
        s.table_length = c.head.table_length;
        // The replay goes on right behind the table, with the sequence number that follows the
        // table's own.
        s.next_sequence = c.head.sequence + 1;
        s.append_position = c.head.table_offset + c.head.table_length;
        found = true;
        chosen_generation = c.head.generation;
        break;
      }
    }
    repaired.push_back("the table of generation " + std::to_string(c.head.generation) + " is damaged (" + reason +
                       "); an older one and the records after it were used");
  }
  // With no table to start from, the replay begins at the first record behind the header with an
  // empty table. table_dirty makes prepare_for_write() store the rebuilt names before the next
  // change, so this long way is not needed again.
  if (!found) {
    repaired.push_back("no usable table: the names were rebuilt from every record of the file");
    s.table = SfTable{};
    s.table_offset = kContainerHeaderBytes;
    s.table_length = 0;
    s.next_sequence = 1;
    s.append_position = kContainerHeaderBytes;
    s.table_dirty = true;
  }
  // A header names a table only once the table and every record before it
  // are synced: a file that ends before such a table was cut short, and
  // the records it held past its end are lost (a torn write never reaches
  // back there). A cut inside the table loses only that redundant copy.
  // A header older than the table in use says nothing of the file's end:
  // once a load rebuilt the names past an unusable table, the writer takes
  // over the area that table lay in.
  // Inside the file, such a header makes every byte before its table
  // durable: the replay must reach that table, or records are lost.
  for (const Candidate& c : candidates) {
    if (chosen_generation && c.head.generation <= *chosen_generation) continue;
    if (c.head.table_offset > length) {
      s.damage.push_back("the file ends at byte " + std::to_string(length) + ", but header slot " +
                         std::to_string(c.slot) + " names a table at byte " + std::to_string(c.head.table_offset) +
                         ", written after records made durable: the file was cut short and the records it held "
                         "after byte " + std::to_string(length) + " are lost");
      // The loss is already noted. Without a target here, replay() does not report the same loss a
      // second time.
      s.durable_table.reset();
      break;
    }
    // The table farthest back in the file is the one to remember: a log that reaches it has passed
    // the nearer one as well.
    if (!s.durable_table || c.head.table_offset > s.durable_table->second) {
      s.durable_table = std::pair{c.slot, c.head.table_offset};
    }
  }
  s.repaired = std::move(repaired);
  s.file = std::move(handle);
  s.read_only_handle = read_only;
  s.identity = sf_next_number();
  s.end = length;
  // The header vouches for the bytes up to the end of its table. The records replayed after that
  // may not have reached the disk, so they count as unflushed and the next flush covers them.
  s.synced_position = s.append_position;
  s.generation = generation;
  if (auto st = fs_.stat_path(path_); st && *st) {
    s.device = (*st)->device;
    s.inode = (*st)->inode;
  }
  // The new state replaces the old one only when its replay succeeds.
  std::optional<ContainerState> old = std::move(state_);
  state_ = std::move(s);
  const std::uint64_t start = state_->append_position;
  const std::uint64_t next = state_->next_sequence;
  if (auto r = replay(start, next); !r) {
    state_ = std::move(old);
    return r;
  }
  return {};
}

// Walks the log from `start`, where sequence number q is expected, and applies each record to the
// table. Bad bytes are judged by what follows: if a later record was written after they had been
// flushed, they are damage, and otherwise a write that was cut short, where the log ends. The
// place where the walk stops becomes append_position; the rest is cut before the next write.
FsResult<void> SingleFileContainer::replay(std::uint64_t start, std::uint64_t q) {
  ContainerState& s = *state_;
  const std::uint64_t e = s.end;
  const FileHandle h = s.file->fd;
  std::uint64_t x = start;
  std::uint64_t expected = q;
  SfJudgement judgement;
  while (x < e) {
    KW_ASSIGN_OR_RETURN(const SfParsed p, parse_record(fs_, h, x, e));
    if (p.outcome == SfParse::kIncomplete || p.outcome == SfParse::kPastEnd) break;
    if (p.outcome == SfParse::kRecord && p.sequence >= expected) {
      const std::uint64_t r = p.sequence;
      // Sequence numbers run without gaps, so a jump shows lost records: with 7 expected and 9
      // found, records 7..8 are reported missing. The record found is still applied.
      if (r > expected) {
        s.damage.push_back("records " + std::to_string(expected) + ".." + std::to_string(r - 1) +
                           " are missing before offset " + std::to_string(x));
      }
      bool skip = false;
      bool stop = false;
      if (p.payload_length > 0) {
        KW_ASSIGN_OR_RETURN(const std::uint32_t crc, sf_crc_range(fs_, h, x + p.header_length, p.payload_length));
        if (crc != p.payload_crc) {
          KW_ASSIGN_OR_RETURN(const LaterRecords later,
                              record_area_extent(judgement, fs_, h, x + p.whole_length, e, x));
          const std::string at = "record " + std::to_string(r) + " at offset " + std::to_string(x);
          // An append whose data was flushed and is now wrong is noted as damage but still
          // applied: the file keeps its length, and later appends to it land at their offsets
          // instead of looking like further losses.
          if (p.body.kind == SfRecordKind::kAppend) {
            if (later.durable) {
              s.damage.push_back(at + " (" + sf_record_display(p.body) + "): its data fails its checksum");
            } else {
              // Torn in flight even when it is the last record: taking its
              // bytes as data would let the next write vouch for them.
              stop = true;
            }
          } else if (p.body.kind == SfRecordKind::kTable) {
            if (later.durable) {
              s.repaired.push_back("the table record " + std::to_string(r) + " at offset " + std::to_string(x) +
                                   " is damaged (a redundant copy; nothing is lost)");
              skip = true;
            } else {
              stop = true;
            }
          } else {
            // Other kinds are skipped when their payload is bad, so a replaced file keeps its
            // earlier content in the table instead of pointing at wrong bytes.
            if (later.durable) {
              s.damage.push_back(at + " (" + sf_record_display(p.body) + "): it fails its checksum and was skipped");
              skip = true;
            } else {
              stop = true;
            }
          }
        }
      }
      if (stop) break;
      if (!skip) {
        if (auto note = apply_sf_record(s.table, p.body, x + p.header_length, p.payload_length)) {
          s.damage.push_back(std::move(*note));
        }
      }
      x += p.whole_length;
      expected = r + 1;
      continue;
    }
    // Unreadable bytes, or a record older than the log's order allows.
    KW_ASSIGN_OR_RETURN(const auto next, find_next_record(fs_, h, x + 1, e));
    if (!next) break;
    KW_ASSIGN_OR_RETURN(const LaterRecords later, record_area_extent(judgement, fs_, h, *next, e, x));
    // No record behind the gap proves that these bytes had been flushed, so the log ends at x, and
    // the records found after it are given up with the tail.
    if (!later.durable) break;
    s.damage.push_back("bytes " + std::to_string(x) + ".." + std::to_string(*next) + " are not readable records");
    x = *next;
  }
  // Where the log stops, what follows was never made durable unless a
  // header says otherwise: it is a write a power loss cut short (its torn
  // sectors may hold anything), cut before the next write. Records a
  // durable record depends on were judged above; those a header depends
  // on are lost when the log stops short of its table.
  const bool lost = s.durable_table && x < s.durable_table->second;
  if (lost) {
    s.damage.push_back("bytes " + std::to_string(x) + ".." + std::to_string(s.durable_table->second) +
                       " are not records, but header slot " + std::to_string(s.durable_table->first) +
                       " names a table at byte " + std::to_string(s.durable_table->second) +
                       ", written after they were made durable: the records they held are lost");
  }
  bool torn = false;
  std::string buf;
  // Looks for any byte that is not zero. A tail of zeros is cut as well before the next write, but
  // it is not reported as a torn one.
  for (std::uint64_t at = x; at < e && !torn && !lost;) {
    const std::size_t take = static_cast<std::size_t>(std::min(e - at, kSfPiece));
    buf.resize(take);
    KW_TRY(sf_read_exact(fs_, h, at, buf.data(), take));
    torn = std::any_of(buf.begin(), buf.end(), [](char c) { return c != 0; });
    at += take;
  }
  // Replayed records count towards the next table, so a store that is opened and closed without
  // one does not gather an ever longer replay.
  s.bytes_since_table += x - start;
  s.append_position = x;
  s.next_sequence = expected;
  s.tail_garbage = e - x;
  s.torn_tail = torn;
  return {};
}

// A null pointer means that someone else has the lock, an error that the attempt itself failed.
// The descriptor is wrapped before the lock is tried, so it is closed again when the lock is
// refused.
FsResult<std::unique_ptr<SingleFileContainer::LockHandle>> SingleFileContainer::try_lock() {
  KW_ASSIGN_OR_RETURN(const FileHandle h, fs_.open_to_lock(path_));
  auto handle = std::make_unique<LockHandle>(&fs_, h);
  KW_ASSIGN_OR_RETURN(const bool granted, fs_.try_lock_first_byte(h));
  if (!granted) return std::unique_ptr<LockHandle>();
  return handle;
}

// Runs at the start of each changing operation, with mu_ held, and makes the file exist, be
// current and be ready for a record. When the container has no lasting writer lock, the returned
// scope carries a temporary one, so the caller must keep the scope until its last write is done.
FsResult<SingleFileContainer::WriteScope> SingleFileContainer::writing_prologue() {
  KW_TRY(ensure_loaded(true));
  if (!state_) {
    KW_TRY(create_file());
    KW_TRY(ensure_loaded(true));
  }
  WriteScope scope;
  if (!writer_lock_held_) {
    KW_ASSIGN_OR_RETURN(scope.temporary, try_lock());
    if (!scope.temporary) {
      return sf_fail(EWOULDBLOCK, path_ + " is in use by another process (it holds the writer lock)");
    }
    // Nobody else can write now: the file is checked afresh.
    KW_TRY(ensure_loaded(false));
  }
  if (!state_) return sf_fail(EIO, path_ + ": the file disappeared");
  KW_TRY(prepare_for_write());
  return scope;
}

FsResult<void> SingleFileContainer::prepare_for_write() {
  ContainerState& s = *state_;
  // A damaged store refuses every change. New records would hide the evidence of the loss, and the
  // table they rest on is incomplete.
  if (!s.damage.empty()) {
    return sf_fail(EBADMSG, "the single-file store " + path_ + " is damaged (" + join_notes(s.damage) +
                                "); it is read-only: open it (maintenance mode) and repair it into a new store");
  }
  if (s.append_position < s.end) {
    // A torn record or other bytes after the log's end go before anything
    // is written after it.
    KW_TRY(fs_.truncate(s.file->fd, s.append_position));
    // The cut is synced before anything new is written, so that a power loss cannot leave old tail
    // bytes behind newer records.
    KW_TRY(fs_.sync(s.file->fd));
    s.end = s.append_position;
    s.tail_garbage = 0;
    s.torn_tail = false;
  }
  if (s.table_dirty) {
    KW_TRY(write_table());
    s.table_dirty = false;
    s.repaired.clear();
  }
  return {};
}

FsResult<std::uint64_t> SingleFileContainer::write_record(const SfRecordBody& b, std::string_view payload) {
  return write_record_into(fs_, *state_, b, payload);
}

// Checks what a file system would refuse and answers with its error codes before anything is
// written. This has to come first, because a record that does not fit would be in the log for good
// and be passed over silently by apply_sf_record(). The record is written before the table
// changes, so a failed write leaves the table as it was.
FsResult<void> SingleFileContainer::apply_operation(const SfRecordBody& b, std::string_view payload) {
  const SfTable& t = state_->table;
  const auto parent_missing = [&](const std::string& n) {
    const std::string parent = sf_parent(n);
    return !parent.empty() && !t.directories.contains(parent);
  };
  switch (b.kind) {
    case SfRecordKind::kAppend:
    case SfRecordKind::kCreate:
    case SfRecordKind::kReplace:
      if (t.directories.contains(b.name)) return sf_fail(EISDIR, b.name + " is a directory");
      if (parent_missing(b.name)) return sf_fail(ENOENT, b.name + ": the directory does not exist");
      break;
    case SfRecordKind::kTruncate:
      if (!t.files.contains(b.name)) return sf_fail(ENOENT, b.name + ": no such file");
      break;
    case SfRecordKind::kDirectory:
      // Looks at the name and each directory above it: for "a/b/c" also at "a/b" and "a", since
      // none of them may be a file.
      for (std::string n = b.name; !n.empty(); n = sf_parent(n)) {
        if (t.files.contains(n)) return sf_fail(EEXIST, n + " is a file");
      }
      break;
    case SfRecordKind::kRename:
      if (parent_missing(b.to)) return sf_fail(ENOENT, b.to + ": the directory does not exist");
      if (t.files.contains(b.name)) {
        if (t.directories.contains(b.to)) return sf_fail(EISDIR, b.to + " is a directory");
      } else if (t.directories.contains(b.name)) {
        // A directory never replaces another, as in a directory store.
        if (t.files.contains(b.to) || t.directories.contains(b.to)) return sf_fail(EEXIST, b.to + " exists");
        if (inside(b.to, b.name)) return sf_fail(EINVAL, b.to + " is inside " + b.name);
      } else {
        return sf_fail(ENOENT, b.name + ": no such file");
      }
      break;
    case SfRecordKind::kRemove:
    case SfRecordKind::kTable:
      break;
  }
  KW_ASSIGN_OR_RETURN(const std::uint64_t at, write_record(b, payload));
  (void)apply_sf_record(state_->table, b, at, payload.size());
  return {};
}

// The order makes it safe to stop at any point: the table record, a sync, the head that points to
// it, another sync. A head that reached the disk before its table would point at nothing. The
// slots alternate: generation 4 goes to slot 0 while slot 1 still names the table of generation 3.
FsResult<void> SingleFileContainer::write_table() {
  ContainerState& s = *state_;
  const std::uint64_t p = s.append_position;
  const std::uint64_t seq = s.next_sequence;
  SfRecordBody table;
  KW_TRY(write_record(table, encode_sf_table(s.table)));
  const std::uint64_t whole = s.append_position - p;
  // This sync also covers every record before the table, and that is why a load may take a head as
  // proof that the bytes in front of its table were durable.
  if (s.synced_position < s.append_position) {
    KW_TRY(fs_.sync(s.file->fd));
    s.synced_position = s.append_position;
  }
  const std::uint64_t g = s.generation + 1;
  KW_TRY(fs_.write_at(s.file->fd, g % 2 == 1 ? kHeadSlot1 : kHeadSlot0, encode_head_block({g, p, whole, seq})));
  KW_TRY(fs_.sync(s.file->fd));
  // Taken over only after the second sync. If the head could not be written, the generation stays,
  // and the next attempt uses the same slot again and leaves the other one alone.
  s.generation = g;
  s.table_offset = p;
  s.table_length = whole;
  s.bytes_since_table = 0;
  return {};
}

void SingleFileContainer::maybe_write_table() {
  if (!state_) return;
  const std::uint64_t l = state_->table_length;
  // Stops at the largest value instead of wrapping around, which would turn a huge table's
  // threshold into a small one.
  const std::uint64_t sixteen = l > std::numeric_limits<std::uint64_t>::max() / 16 ? std::numeric_limits<std::uint64_t>::max() : l * 16;
  // A failure here costs only a longer replay at the next open: the
  // operation itself is done.
  if (state_->bytes_since_table < std::max(kSfTableThreshold, sixteen)) return;
  if (auto r = write_table(); !r) {
    base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                           "writing the table of a single-file store failed: " + r.error().message(), {}});
  }
}

// Makes up for a directory sync that failed after compact() had renamed its file. Until it
// succeeds, a power loss could undo the rename and lead back to the old file, so flushes and
// sync() try it again first and fail when it fails.
FsResult<void> SingleFileContainer::settle_directory() {
  if (!state_ || !state_->directory_unsynced) return {};
  KW_TRY(fs_.sync_directory(parent_directory(path_)));
  state_->directory_unsynced = false;
  return {};
}

// Makes all records written so far durable, whichever operation wrote them. When nothing was added
// since the last sync, no sync is issued.
FsResult<void> SingleFileContainer::flush_step() {
  ContainerState& s = *state_;
  KW_TRY(settle_directory());
  if (s.synced_position < s.append_position) {
    KW_TRY(fs_.sync(s.file->fd));
    s.synced_position = s.append_position;
  }
  return {};
}

// To be called with mu_ held, but the reader works without it afterwards: it has its own copy of
// the extents, and the log is extended rather than rewritten. Reading ahead stops at the end of
// the file's last piece of data, so a small file does not pull in unrelated records.
FsResult<std::unique_ptr<StoreFileReader>> SingleFileContainer::reader_locked(const SfFileEntry& e) const {
  std::uint64_t high = 0;
  for (const SfExtent& x : e.extents) {
    if (x.container_offset != 0) high = std::max(high, x.container_offset + x.length);
  }
  const std::uint64_t bound = std::min(std::max(state_->append_position, kContainerHeaderBytes), high);
  return std::unique_ptr<StoreFileReader>(std::make_unique<ExtentReader>(e, state_->file, bound));
}

// Runs while the writer lock is held and clears away what interrupted creations and compactions
// left. Both the prefix from the container's own name and one of the two known words must match,
// so other files stay. Failures are ignored, as the leftovers do no harm.
void SingleFileContainer::remove_stale_temporaries() {
  const std::string dir = parent_directory(path_);
  auto names = fs_.list(dir);
  if (!names) return;
  const std::string prefix = sf_file_name(path_) + ".";
  for (const std::string& n : *names) {
    if (!n.starts_with(prefix) || !n.ends_with(".tmp")) continue;
    const std::string_view rest = std::string_view(n).substr(prefix.size());
    if (!rest.starts_with("compact-") && !rest.starts_with("create-")) continue;
    (void)fs_.unlink(dir == "/" ? "/" + n : dir + "/" + n);
  }
}

// ---- the store-directory operations ---------------------------------------

namespace {

std::unexpected<error::OsError> no_store_file(const std::string& path) {
  return sf_fail(ENOENT, path + ": no such store file");
}
std::unexpected<error::OsError> no_such_file(const std::string& name) {
  return sf_fail(ENOENT, name + ": no such file");
}

}  // namespace

FsResult<EntryKind> SingleFileContainer::kind(const std::string& name) {
  const std::lock_guard lock(mu_);
  KW_TRY(ensure_loaded(true));
  if (!state_) return EntryKind::kMissing;
  // The empty name is the root, which exists as soon as the container file does.
  if (name.empty() || state_->table.directories.contains(name)) return EntryKind::kDir;
  if (state_->table.files.contains(name)) return EntryKind::kFile;
  return EntryKind::kMissing;
}

FsResult<std::vector<DirListEntry>> SingleFileContainer::list(const std::string& name) {
  const std::lock_guard lock(mu_);
  KW_TRY(ensure_loaded(true));
  if (!state_) return no_store_file(path_);
  const SfTable& t = state_->table;
  if (!name.empty() && !t.directories.contains(name)) return no_such_file(name);
  const std::string prefix = name.empty() ? std::string() : name + "/";
  std::vector<DirListEntry> out;
  // Direct children only: below "a/", the name "a/b" is listed as "b", while "a/b/c" belongs to
  // the listing of "a/b". Files come first and directories after them, so the result as a whole is
  // not sorted.
  const auto direct = [&](const std::string& n) {
    return n.starts_with(prefix) && n.size() > prefix.size() && n.find('/', prefix.size()) == std::string::npos;
  };
  for (auto it = t.files.lower_bound(prefix); it != t.files.end() && it->first.starts_with(prefix); ++it) {
    if (direct(it->first)) out.push_back({it->first.substr(prefix.size()), false});
  }
  for (auto it = t.directories.lower_bound(prefix); it != t.directories.end() && it->starts_with(prefix); ++it) {
    if (direct(*it)) out.push_back({it->substr(prefix.size()), true});
  }
  return out;
}

FsResult<std::uint64_t> SingleFileContainer::len(const std::string& name) {
  const std::lock_guard lock(mu_);
  KW_TRY(ensure_loaded(true));
  if (!state_) return no_store_file(path_);
  const auto it = state_->table.files.find(name);
  if (it == state_->table.files.end()) return no_such_file(name);
  return it->second.length;
}

// The mutex is held while the extents are looked up and released before the content is read, so a
// long read does not hold up other threads. The limit is checked before memory for the content is
// taken.
FsResult<std::string> SingleFileContainer::read_file(const std::string& name, std::uint64_t limit) {
  std::unique_ptr<StoreFileReader> reader;
  std::uint64_t length = 0;
  {
    const std::lock_guard lock(mu_);
    KW_TRY(ensure_loaded(true));
    if (!state_) return no_store_file(path_);
    const auto it = state_->table.files.find(name);
    if (it == state_->table.files.end()) return no_such_file(name);
    length = it->second.length;
    if (length > limit) {
      return sf_fail(EBADMSG, name + " is larger than " + std::to_string(limit) + " bytes");
    }
    KW_ASSIGN_OR_RETURN(reader, reader_locked(it->second));
  }
  return read_through(static_cast<ExtentReader&>(*reader), length, name, 0);
}

FsResult<std::string> SingleFileContainer::read_exact_at(const std::string& name, std::uint64_t offset,
                                                          std::uint64_t n) {
  std::optional<ExtentReader> reader;
  {
    const std::lock_guard lock(mu_);
    KW_TRY(ensure_loaded(true));
    if (!state_) return no_store_file(path_);
    const auto it = state_->table.files.find(name);
    if (it == state_->table.files.end()) return no_such_file(name);
    const SfFileEntry& e = it->second;
    // Written without adding offset and n, so a huge n cannot wrap around and pass. Zero bytes
    // exactly at the end of the file are allowed and give an empty string.
    if (offset > e.length || n > e.length - offset) {
      return sf_fail(ENODATA, name + " is shorter than " + std::to_string(offset) + " + " + std::to_string(n) +
                                  " bytes");
    }
    // Only the extents that overlap the range, found by their ends.
    SfFileEntry part;
    part.length = n;
    // The first extent that ends after `offset`. Ends grow along the list, which is what makes the
    // binary search valid.
    auto x = std::upper_bound(e.extents.begin(), e.extents.end(), offset,
                              [](std::uint64_t v, const SfExtent& a) { return v < a.file_offset + a.length; });
    std::uint64_t high = 0;
    for (; x != e.extents.end() && x->file_offset < offset + n; ++x) {
      const std::uint64_t from = std::max(x->file_offset, offset);
      const std::uint64_t to = std::min(x->file_offset + x->length, offset + n);
      const std::uint64_t c = x->container_offset == 0 ? 0 : x->container_offset + (from - x->file_offset);
      // The part is laid out as a small file of its own that starts at 0. For 10 bytes at 12 from
      // extents 0..10, 10..20 and 20..30, the second gives 8 bytes placed at 0, starting 2 bytes
      // into its data, and the third gives 2 bytes placed at 8.
      part.extents.push_back({from - offset, c, to - from});
      if (c != 0) high = std::max(high, c + (to - from));
    }
    const std::uint64_t bound = std::min(std::max(state_->append_position, kContainerHeaderBytes), high);
    reader.emplace(std::move(part), state_->file, bound);
  }
  return read_through(*reader, n, name, offset);
}

FsResult<std::unique_ptr<StoreFileReader>> SingleFileContainer::open_read(const std::string& name) {
  const std::lock_guard lock(mu_);
  KW_TRY(ensure_loaded(true));
  if (!state_) return no_store_file(path_);
  const auto it = state_->table.files.find(name);
  if (it == state_->table.files.end()) return no_such_file(name);
  return reader_locked(it->second);
}

FsResult<void> SingleFileContainer::create_dir_all(const std::string& name) {
  const std::lock_guard lock(mu_);
  // The scope is not used again below, but it may hold the temporary writer lock, so it has to
  // live until the function returns. The same goes for the other changing operations.
  KW_ASSIGN_OR_RETURN(WriteScope scope, writing_prologue());
  // Nothing is recorded for a directory that already exists. For a new one a single record is
  // enough, because applying it adds the parents as well.
  if (name.empty() || state_->table.directories.contains(name)) return {};
  SfRecordBody b{SfRecordKind::kDirectory, name, {}, 0};
  KW_TRY(apply_operation(b, {}));
  maybe_write_table();
  return {};
}

// Without `exclusive`, an existing file is emptied. The record is not flushed here; it becomes
// durable with a later sync() or with an operation that flushes.
FsResult<void> SingleFileContainer::create(const std::string& name, bool exclusive) {
  const std::lock_guard lock(mu_);
  KW_ASSIGN_OR_RETURN(WriteScope scope, writing_prologue());
  if (exclusive && state_->table.files.contains(name)) return sf_fail(EEXIST, name + " exists");
  KW_TRY(apply_operation({SfRecordKind::kCreate, name, {}, 0}, {}));
  maybe_write_table();
  return {};
}

FsResult<void> SingleFileContainer::check_file(const std::string& name) {
  const std::lock_guard lock(mu_);
  KW_TRY(ensure_loaded(true));
  if (!state_) return no_store_file(path_);
  if (!state_->table.files.contains(name)) return no_such_file(name);
  return {};
}

FsResult<void> SingleFileContainer::write_at(const std::string& name, std::uint64_t position,
                                              std::string_view bytes) {
  if (bytes.empty()) return {};
  const std::lock_guard lock(mu_);
  KW_ASSIGN_OR_RETURN(WriteScope scope, writing_prologue());
  // An append record would create a missing file, so the check is made here. As with any append
  // record, writing before the end drops what lay from `position` on.
  if (!state_->table.files.contains(name)) return no_such_file(name);
  KW_TRY(apply_operation({SfRecordKind::kAppend, name, {}, position}, bytes));
  maybe_write_table();
  return {};
}

// A missing file counts as empty and comes into being with the append, even when there are no
// bytes to add. The flush comes before the possible table, so the promised durability does not
// depend on that table.
FsResult<void> SingleFileContainer::append_synced(const std::string& name, std::string_view bytes) {
  const std::lock_guard lock(mu_);
  KW_ASSIGN_OR_RETURN(WriteScope scope, writing_prologue());
  const auto it = state_->table.files.find(name);
  const std::uint64_t at = it == state_->table.files.end() ? 0 : it->second.length;
  KW_TRY(apply_operation({SfRecordKind::kAppend, name, {}, at}, bytes));
  KW_TRY(flush_step());
  maybe_write_table();
  return {};
}

// The whole new content travels in one record. After a power loss the replay either applies it
// entirely or stops in front of it, so the old content stays and no mixture can appear.
FsResult<void> SingleFileContainer::write_atomic(const std::string& name, std::string_view bytes) {
  const std::lock_guard lock(mu_);
  KW_ASSIGN_OR_RETURN(WriteScope scope, writing_prologue());
  KW_TRY(apply_operation({SfRecordKind::kReplace, name, {}, 0}, bytes));
  KW_TRY(flush_step());
  maybe_write_table();
  return {};
}

FsResult<void> SingleFileContainer::rename(const std::string& from, const std::string& to) {
  const std::lock_guard lock(mu_);
  KW_ASSIGN_OR_RETURN(WriteScope scope, writing_prologue());
  KW_TRY(apply_operation({SfRecordKind::kRename, from, to, 0}, {}));
  maybe_write_table();
  return {};
}

FsResult<void> SingleFileContainer::set_file_length(const std::string& name, std::uint64_t length) {
  const std::lock_guard lock(mu_);
  KW_ASSIGN_OR_RETURN(WriteScope scope, writing_prologue());
  const auto it = state_->table.files.find(name);
  if (it == state_->table.files.end()) return no_such_file(name);
  const std::uint64_t now = it->second.length;
  if (length < now) {
    KW_TRY(apply_operation({SfRecordKind::kTruncate, name, {}, length}, {}));
  } else if (length > now) {
    // Written zeros, not a hole: a hole reads as a lost record on replay.
    KW_TRY(apply_operation({SfRecordKind::kAppend, name, {}, now}, std::string(length - now, '\0')));
  }
  // Flushed even when the length was already right, so that earlier unflushed writes to the store
  // are durable after this call too.
  KW_TRY(flush_step());
  maybe_write_table();
  return {};
}

FsResult<void> SingleFileContainer::remove_file(const std::string& name) {
  const std::lock_guard lock(mu_);
  KW_ASSIGN_OR_RETURN(WriteScope scope, writing_prologue());
  // A directory is no match either: it gives ENOENT here and is left to remove_all().
  if (!state_->table.files.contains(name)) return no_such_file(name);
  KW_TRY(apply_operation({SfRecordKind::kRemove, name, {}, 0}, {}));
  maybe_write_table();
  return {};
}

FsResult<void> SingleFileContainer::remove_all(const std::string& name) {
  if (!name.empty()) {
    // kind() locks mu_ itself, so it has to run before the lock below. Asking first also keeps
    // writing_prologue() from creating a container just to remove something from it. If the name
    // vanishes in between, the remove record simply changes nothing.
    KW_ASSIGN_OR_RETURN(const EntryKind k, kind(name));
    if (k == EntryKind::kMissing) return {};
    const std::lock_guard lock(mu_);
    KW_ASSIGN_OR_RETURN(WriteScope scope, writing_prologue());
    KW_TRY(apply_operation({SfRecordKind::kRemove, name, {}, 0}, {}));
    maybe_write_table();
    return {};
  }
  // The empty name removes the container file itself, which is refused while this container has
  // the writer lock. The state is dropped first, so the next use looks at the path again.
  const std::lock_guard lock(mu_);
  if (writer_lock_held_) return sf_fail(EBUSY, path_ + ": the store is open");
  state_.reset();
  if (held_file_) {
    // What the path names now, when it is not the file held, is someone
    // else's and stays.
    auto st = fs_.stat_path(path_);
    if (!st || names_other_than_held(*st)) return {};
  }
  if (auto r = fs_.unlink(path_); !r && r.error().code() != ENOENT) return r;
  return {};
}

FsResult<void> SingleFileContainer::sync() {
  std::shared_ptr<SfHandle> file;
  std::uint64_t identity = 0;
  std::uint64_t noted = 0;
  {
    const std::lock_guard lock(mu_);
    KW_TRY(settle_directory());
    if (!state_ || state_->synced_position >= state_->append_position) return {};
    file = state_->file;
    identity = state_->identity;
    noted = state_->append_position;
  }
  // Reads and writes of other threads go on during the flush.
  KW_TRY(fs_.sync(file->fd));
  const std::lock_guard lock(mu_);
  // While the mutex was free, a reload or compact() may have put in another state, to whose file
  // the noted position means nothing; the identity tells them apart. Records added during the
  // flush are not counted as synced, because `noted` was taken before it, and the maximum keeps a
  // farther position that another thread has reached.
  if (state_ && state_->identity == identity) state_->synced_position = std::max(state_->synced_position, noted);
  return {};
}

// A null guard means that the lock is taken; an error means that something failed. The store lock
// is a lock on the file and keeps other processes out, while the two backup modes are just counts
// in this object.
FsResult<std::unique_ptr<DirLockGuard>> SingleFileContainer::lock(LockMode mode) {
  std::unique_lock lock(mu_);
  switch (mode) {
    case LockMode::kStore: {
      if (writer_lock_held_) return std::unique_ptr<DirLockGuard>();
      if (auto st = fs_.stat_path(path_); !st || !*st) KW_TRY(create_file());
      KW_ASSIGN_OR_RETURN(auto handle, try_lock());
      if (!handle) return std::unique_ptr<DirLockGuard>();
      // The state is checked afresh under the new lock, since another process may have written
      // until a moment ago. The members are set last: if the check fails, the local handle goes
      // away and the lock with it.
      KW_TRY(ensure_loaded(false));
      remove_stale_temporaries();
      writer_lock_held_ = true;
      lock_handle_ = std::move(handle);
      break;
    }
    case LockMode::kBackupShared:
      // Waits for an exclusive holder to finish; mu_ is free during the wait, so release_lock()
      // can get in. The first shared holder loads the state, which ensure_loaded(true) then trusts
      // as long as there are holders.
      backup_waiters_.wait(lock, [&] { return !exclusive_backup_; });
      if (backup_holders_ == 0) KW_TRY(ensure_loaded(true));
      ++backup_holders_;
      break;
    case LockMode::kBackupExclusive:
      // Unlike the shared mode this does not wait: any holder of either kind gives a null guard at
      // once.
      if (exclusive_backup_ || backup_holders_ > 0) return std::unique_ptr<DirLockGuard>();
      exclusive_backup_ = true;
      break;
  }
  return std::unique_ptr<DirLockGuard>(std::make_unique<ContainerLockGuard>(shared_from_this(), mode));
}

void SingleFileContainer::release_lock(LockMode mode, std::uint64_t generation) {
  // A forked child shares the parent's lock and file: it writes nothing and
  // leaves the lock to its parent.
  if (generation != base::os::fork_generation()) return;
  {
    const std::lock_guard lock(mu_);
    switch (mode) {
      case LockMode::kBackupShared:
        if (backup_holders_ > 0) --backup_holders_;
        break;
      case LockMode::kBackupExclusive:
        exclusive_backup_ = false;
        break;
      case LockMode::kStore:
        // The closing table keeps the next open's replay short; without it
        // nothing is lost.
        if (state_ && state_->damage.empty() && state_->bytes_since_table > 0 &&
            state_->append_position == state_->end && !state_->read_only_handle) {
          if (auto r = write_table(); !r) {
            base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::store",
                                   "writing the table of " + path_ + " at close failed: " + r.error().message(), {}});
          }
        }
        // The lock is given up after the closing table, which must still be written under its
        // protection.
        writer_lock_held_ = false;
        lock_handle_.reset();
        break;
    }
  }
  // Called after mu_ has been released, so that woken waiters can take it at once.
  backup_waiters_.notify_all();
}

// Gives the present size and an estimate of the size after compact(): `a` adds up the records it
// would write, `b` the table. The estimate is capped at the present size. A failed load gives no
// answer, while a damaged state still does.
std::optional<ContainerUsage> SingleFileContainer::usage() {
  const std::lock_guard lock(mu_);
  if (!ensure_loaded(true) || !state_) return std::nullopt;
  std::uint64_t a = kContainerHeaderBytes;
  std::uint64_t b = kHeadBlockBytes;
  for (const std::string& d : state_->table.directories) {
    a += d.size() + 47;
    b += d.size() + 3;
  }
  for (const auto& [name, e] : state_->table.files) {
    // The number of append records compact() writes for this file, rounded up: two full chunks and
    // one byte make three. An empty file counts as one, for its create record.
    const std::uint64_t w = e.length == 0 ? 1 : (e.length + kCompactChunk - 1) / kCompactChunk;
    a += e.length + w * (name.size() + 57);
    b += name.size() + 15 * w + 23;
  }
  return ContainerUsage{state_->end, std::min(state_->end, a + b)};
}

// Writes the live content as a new container under a temporary name and renames it over the path,
// so that at each moment the path names a whole container. It returns the sizes before and after,
// or nothing when there is no file. mu_ is held throughout, so other operations on this container
// wait.
FsResult<std::optional<std::pair<std::uint64_t, std::uint64_t>>> SingleFileContainer::compact() {
  using Answer = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  const std::lock_guard lock(mu_);
  KW_TRY(ensure_loaded(true));
  if (!state_) return Answer();
  std::unique_ptr<LockHandle> temporary;
  if (!writer_lock_held_) {
    KW_ASSIGN_OR_RETURN(temporary, try_lock());
    if (!temporary) return sf_fail(EWOULDBLOCK, path_ + " is in use by another process");
    KW_TRY(ensure_loaded(false));
    if (!state_) return Answer();
  }
  // A copy of a damaged store would look whole, and the notes about what is missing would be gone.
  if (!state_->damage.empty()) {
    return sf_fail(EBADMSG, "the single-file store " + path_ + " is damaged; repair it before compacting");
  }
  const std::uint64_t before = state_->end;
  const std::string tmp = temporary_name("compact", sf_next_number());
  KW_ASSIGN_OR_RETURN(const FileHandle created, fs_.create_exclusive(tmp));
  auto out = std::make_shared<SfHandle>(&fs_, created);
  std::shared_ptr<SfHandle> next_file;
  std::unique_ptr<LockHandle> next_lock;
  ContainerState next;
  auto made = [&]() -> FsResult<void> {
    std::string page(kContainerHeaderBytes, '\0');
    std::memcpy(page.data(), kSfMagic, 8);
    store_u64(page.data() + 8, kContainerVersion);
    KW_TRY(fs_.write_at(out->fd, 0, page));
    next.file = out;
    next.append_position = kContainerHeaderBytes;
    next.end = kContainerHeaderBytes;
    next.next_sequence = 1;
    // The same pair as in normal writing, but aimed at `next`: the record goes to the new file,
    // and next.table collects extents with the offsets of that file.
    const auto copy = [&](const SfRecordBody& b, std::string_view payload) -> FsResult<void> {
      KW_ASSIGN_OR_RETURN(const std::uint64_t at, write_record_into(fs_, next, b, payload));
      (void)apply_sf_record(next.table, b, at, payload.size());
      return {};
    };
    for (const std::string& d : state_->table.directories) KW_TRY(copy({SfRecordKind::kDirectory, d, {}, 0}, {}));
    for (const auto& [name, e] : state_->table.files) {
      // The loop below writes no record for a file without bytes, so an empty file needs a create
      // record or it would be missing from the copy.
      if (e.length == 0) {
        KW_TRY(copy({SfRecordKind::kCreate, name, {}, 0}, {}));
        continue;
      }
      KW_ASSIGN_OR_RETURN(auto reader, reader_locked(e));
      std::string chunk;
      for (std::uint64_t done = 0; done < e.length;) {
        const std::uint64_t n = std::min(e.length - done, kCompactChunk);
        // One reader serves the whole file and goes on from chunk to chunk, so just one chunk is
        // in memory at a time. Each append starts at `done`, exactly where the one before it
        // ended.
        KW_ASSIGN_OR_RETURN(chunk, read_through(static_cast<ExtentReader&>(*reader), n, name, done));
        KW_TRY(copy({SfRecordKind::kAppend, name, {}, done}, chunk));
        done += n;
      }
    }
    next.table_offset = next.append_position;
    const std::uint64_t seq = next.next_sequence;
    SfRecordBody table;
    KW_TRY(write_record_into(fs_, next, table, encode_sf_table(next.table)));
    next.table_length = next.append_position - next.table_offset;
    // As in write_table(), the records and the table are on disk before the head names them, and
    // all of it is on disk before the rename.
    KW_TRY(fs_.sync(out->fd));
    KW_TRY(fs_.write_at(out->fd, kHeadSlot1, encode_head_block({1, next.table_offset, next.table_length, seq})));
    KW_TRY(fs_.sync(out->fd));
    KW_ASSIGN_OR_RETURN(const FileHandle reopened, fs_.open_for_update(tmp));
    next_file = std::make_shared<SfHandle>(&fs_, reopened);
    if (writer_lock_held_) {
      // Locked before it takes the path, so no other process can take the
      // new container's writer lock in between.
      KW_ASSIGN_OR_RETURN(const FileHandle lh, fs_.open_to_lock(tmp));
      next_lock = std::make_unique<LockHandle>(&fs_, lh);
      KW_ASSIGN_OR_RETURN(const bool granted, fs_.try_lock_first_byte(lh));
      if (!granted) return sf_fail(EWOULDBLOCK, path_ + " is in use by another process");
    }
    return fs_.rename(tmp, path_);
  }();
  if (!made) {
    // The handles are dropped first, so the temporary file is closed before it is unlinked. state_
    // and the old file have not been touched, and the store goes on as before.
    next_lock.reset();
    next_file.reset();
    next.file.reset();
    out.reset();
    (void)fs_.unlink(tmp);
    return std::unexpected(std::move(made).error());
  }
  // The new file holds the path now: whatever fails from here on, the
  // container goes on in it (the old one has no name any more, so a write
  // to it would be lost).
  const std::uint64_t after = next.append_position;
  ContainerState s;
  // A failure is noted here rather than returned, because the switch to the new file has to be
  // completed first. settle_directory() tries again at the end and reports the error if it
  // persists.
  s.directory_unsynced = !fs_.sync_directory(parent_directory(path_)).has_value();
  s.file = next_file;
  s.identity = sf_next_number();
  // Everything in the new file was synced before the rename, so all three positions start at its
  // end.
  s.end = s.append_position = s.synced_position = after;
  s.next_sequence = next.next_sequence;
  s.generation = 1;
  s.table_offset = next.table_offset;
  s.table_length = next.table_length;
  s.table = std::move(next.table);
  if (auto st = fs_.stat_path(path_); st && *st) {
    s.device = (*st)->device;
    s.inode = (*st)->inode;
  }
  state_ = std::move(s);
  // The new file's lock was taken before the rename, and the old one is let go only now, so the
  // store is not left unlocked between the two.
  if (next_lock) lock_handle_ = std::move(next_lock);
  KW_TRY(settle_directory());
  return Answer(std::pair{before, after});
}

// The first list holds losses, the second flaws that cost nothing. A file that cannot be read or
// is missing is reported in the first list instead of as an error.
std::pair<std::vector<std::string>, std::vector<std::string>> SingleFileContainer::problems() {
  const std::lock_guard lock(mu_);
  auto r = ensure_loaded(true);
  if (!r) return {{"the file cannot be read: " + r.error().message()}, {}};
  if (!state_) return {{"the file cannot be read: " + path_ + ": no such store file"}, {}};
  std::vector<std::string> notes = state_->repaired;
  if (state_->torn_tail) {
    const std::uint64_t from = state_->append_position;
    notes.push_back("bytes " + std::to_string(from) + ".." + std::to_string(from + state_->tail_garbage) +
                    " after the last record are a torn tail (a write that did not finish); they are cut before "
                    "the next write");
  }
  return {state_->damage, std::move(notes)};
}

// Answers from memory and does not load anything, so the result is the file seen at the last load,
// not necessarily what the path names now.
std::optional<std::pair<std::uint64_t, std::uint64_t>> SingleFileContainer::loaded_file() {
  const std::lock_guard lock(mu_);
  if (!state_) return std::nullopt;
  return std::pair{state_->device, state_->inode};
}

std::optional<ContainerState> SingleFileContainer::state_for_testing() {
  const std::lock_guard lock(mu_);
  return state_;
}

}  // namespace knotwarden::persist
