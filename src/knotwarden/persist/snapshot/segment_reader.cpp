/*
 * Turns the bytes of a stored segment into checked chunks, and those chunks into vertex or edge
 * records. Bytes flow from a byte source through TrackedReader into read_segment_file, which
 * compares header, chunks and footer with the manifest and passes each chunk to the consumer as
 * soon as that chunk checks out. The decode functions are a separate step over a SegmentChunk:
 * open_chunk decompresses the body and reads the string table, then one loop reads the elements,
 * edges going through an EdgeSink. A ChunkRoom carries memory from one decode to the next, so
 * views into it last only until it is reused.
 */
#include "knotwarden/persist/snapshot/segment_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/codec/block_codec.hpp"
#include "knotwarden/persist/codec/value_codec.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using value::ShortString;

// The first step of a read's buffer; later steps double it.
constexpr std::size_t kReadStep = 1 << 20;
// Serves both as the cap on the buffer and as the request size from which a read goes straight to
// the caller's memory.
constexpr std::size_t kFileBuffer = 1 << 20;

}  // namespace

PersistResult<std::size_t> StringByteSource::read(char* out, std::size_t n) {
  const std::size_t k = std::min(n, bytes_.size());
  if (k == 0) return k;  // an empty view may hold no pointer at all
  std::memcpy(out, bytes_.data(), k);
  bytes_.remove_prefix(k);
  return k;
}

// May answer fewer than n bytes before the end: with 10 bytes left in the buffer and n = 50 it
// gives 10 and does not refill. Callers have to loop, and may take only 0 as the end.
PersistResult<std::size_t> FileByteSource::read(char* out, std::size_t n) {
  if (used_ == buffer_.size()) {
    // Large reads skip the buffer.
    if (n >= kFileBuffer) {
      // Reading past the buffer is right only because the buffer is used up here: offset_ is the
      // file position after the buffer's last byte, not after the last byte handed out.
      auto got = fs_.read_at(file_, offset_, out, n);
      if (!got) return std::unexpected(PE(PE::Io{"reading the snapshot", std::move(got.error())}));
      offset_ += *got;
      return *got;
    }
    // A byte more than the file should still have, so that its end (or
    // a longer file) shows in the same read.
    const std::uint64_t left = length_ > offset_ ? length_ - offset_ : 0;
    // For a file measured at 100 bytes the first refill asks for 101 and gets 100. The next has
    // nothing left to expect, asks for 1 byte and gets 0, which is the end. The extra byte also
    // keeps the request from being empty, which would look like the end of a file that has grown.
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileBuffer, left + 1)));
    auto got = fs_.read_at(file_, offset_, buffer_.data(), buffer_.size());
    if (!got) return std::unexpected(PE(PE::Io{"reading the snapshot", std::move(got.error())}));
    buffer_.resize(*got);
    offset_ += *got;
    used_ = 0;
    if (buffer_.empty()) return std::size_t{0};
  }
  const std::size_t k = std::min(n, buffer_.size() - used_);
  std::memcpy(out, buffer_.data() + used_, k);
  used_ += k;
  return k;
}

// Has three outcomes: a source error as the unexpected value, a short read as a DecodeError inside
// a successful result, and an empty optional when all n bytes came. Callers must look at both
// layers. With n = 0 nothing is read and the call succeeds.
PersistResult<std::optional<DecodeError>> TrackedReader::read_exact_tracked(std::uint64_t n, std::string& out,
                                                                            std::string_view name) {
  out.clear();
  const std::uint64_t start = position_;
  while (out.size() < n) {
    const std::size_t have = out.size();
    // Doubling: what is read is copied a bounded number of times, and what
    // is allocated stays within twice what the source has backed.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - have, std::max(kReadStep, have)));
    // For n = 5 MiB the steps are 1, 1, 2 and 1 MiB: the buffer reaches 1, 2 and 4 MiB, and the
    // last step is cut to what is still wanted.
    out.resize(have + step);
    std::size_t got = 0;
    // A source may answer in pieces, so one step can take several reads; only a 0 ends it early.
    while (got < step) {
      KW_ASSIGN_OR_RETURN(const std::size_t k, source_.read(out.data() + have + got, step - got));
      if (k == 0) break;
      got += k;
    }
    // Cuts off the unfilled tail before anything is summed or counted, so after a short read the
    // position, the checksum and the size reported below cover just the bytes that arrived.
    out.resize(have + got);
    if (sum_) crc_ = base::crc32c_extend(crc_, out.data() + have, got);
    position_ += got;
    if (got < step) {
      return DecodeError{std::string(name) + " truncated: " + std::to_string(n) + " bytes declared, " +
                             std::to_string(out.size()) + " present",
                         std::nullopt, start};
    }
  }
  return std::optional<DecodeError>();
}

// The consumer runs before the footer and the whole-segment checksum have been checked, so an
// error can still follow chunks it has already taken. Its work counts as complete only once this
// returns success.
PersistResult<void> read_segment_file(const SnapshotReadContext& context, std::uint32_t s, TrackedReader& source,
                                      std::string_view path, const ChunkConsumer& consumer,
                                      std::optional<std::uint64_t> memory_limit) {
  const SegmentEntry& entry = context.segments[s];
  // The segment may start anywhere in the stream. Offsets in errors and in the manifest are
  // relative to the segment, so a stream position of 1064 with base 1000 is offset 64.
  const std::uint64_t base = source.position();
  std::uint32_t segment_crc = 0;
  const auto corrupt = [&](std::uint64_t offset, std::string reason) -> PersistResult<void> {
    return std::unexpected(corrupt_error(std::string(path), offset, std::move(reason)));
  };
  const auto decoded = [&](const DecodeError& e) -> PersistResult<void> {
    return std::unexpected(to_persist_error(DecodeError{e.reason, e.version, e.offset - base}, path));
  };
  // Reads `n` bytes as `name`; a short read ends the segment.
  std::string buf;
  // Without `sum` the bytes are left out of the segment's checksum (the
  // caller sums them itself).
  const auto take = [&](std::uint64_t n, std::string_view name, bool sum = true) -> PersistResult<void> {
    // Every call replaces buf, which is why header, frame, body and footer are moved out of it
    // before the next take.
    KW_ASSIGN_OR_RETURN(std::optional<DecodeError> short_read, source.read_exact_tracked(n, buf, name));
    if (short_read) return decoded(*short_read);
    if (sum) segment_crc = base::crc32c_extend(segment_crc, buf);
    return {};
  };
  const auto at = [&] { return source.position() - base; };

  if (entry.length < kSegmentHeaderBytes) return corrupt(0, "segment shorter than its header");
  KW_TRY(take(kSegmentHeaderBytes, "segment header"));
  const std::string header = std::move(buf);
  if (std::string_view(header).substr(0, 8) != kSegmentMagic) return corrupt(0, "not a segment (bad magic)");
  // Checked before the version and the other fields are read, so that a damaged version byte is
  // reported as corruption rather than as a newer format.
  if (base::crc32c(std::string_view(header).substr(0, 60)) != load_u32(header.data() + 60)) {
    return corrupt(60, "segment header checksum mismatch");
  }
  const std::uint32_t version = load_u32(header.data() + 8);
  if (version == 0) return corrupt(8, "segment format version 0");
  if (version >= 2) return std::unexpected(to_persist_error(unsupported_version_error("segment", version), path));
  const auto kind = static_cast<std::uint8_t>(header[12]);
  if (kind != entry.kind) {
    return corrupt(12, "segment kind " + std::to_string(kind) + ", expected " + std::to_string(entry.kind));
  }
  if (load_id128(header.data() + 16) != context.lineage) return corrupt(16, "segment belongs to another graph");
  const std::uint32_t chunk_count = load_u32(header.data() + 32);
  const std::uint64_t footer = load_u64(header.data() + 36);
  // The unsigned subtractions below rely on these bounds: footer minus the header size, footer - q
  // for the first chunk, and entry.length - footer cannot wrap.
  if (footer < kSegmentHeaderBytes || footer > entry.length) return corrupt(36, "footer offset out of range");
  // Dividing avoids a product that might overflow, and it bounds chunk_count by the segment's size
  // before memory is reserved for the offsets.
  if ((footer - kSegmentHeaderBytes) / kChunkHeaderBytes < chunk_count) return corrupt(32, "chunk count exceeds the segment size");

  // Rows keep the manifest's order and are matched to chunks by position, so the manifest must
  // list a segment's chunks in file order. The pointers go on to the consumer in c.index and need
  // context.chunks to stay alive.
  std::vector<const ChunkIndexEntry*> index;
  for (const ChunkIndexEntry& e : context.chunks) {
    if (e.segment == s) index.push_back(&e);
  }
  // Makes index[i] valid for every i in the loops below.
  if (index.size() != chunk_count) return corrupt(0, "chunk count differs from the manifest's chunk index");

  std::vector<std::uint64_t> offsets;
  offsets.reserve(chunk_count);
  std::uint64_t decoded_bytes = 0;
  for (std::uint32_t i = 0; i < chunk_count; ++i) {
    const std::uint64_t q = at();
    if (footer - q < kChunkHeaderBytes) return corrupt(q, "chunk header truncated: " + truncated_reason(kChunkHeaderBytes, footer - q));
    KW_TRY(take(kChunkHeaderBytes, "chunk header"));
    const std::string frame = std::move(buf);
    SegmentChunk c;
    c.raw_length = load_u32(frame.data());
    // What decompressing the segment's chunks will allocate, checked
    // before a byte of it is: a small file may declare gigabytes.
    decoded_bytes += c.raw_length;
    // The total runs over the segment's chunks: with a limit of 100, chunks of 60 and 50 bytes
    // stop at the second, with 110. A total equal to the limit passes. Fewer than 2^32 chunks of
    // under 2^32 bytes cannot overflow the 64-bit sum.
    if (memory_limit && decoded_bytes > *memory_limit) {
      return std::unexpected(PE(PE::MemoryBudget{decoded_bytes, *memory_limit, {}}));
    }
    const std::uint32_t stored = load_u32(frame.data() + 4);
    c.codec = static_cast<std::uint8_t>(frame[8]);
    c.count = load_u32(frame.data() + 9);
    const std::uint32_t crc = load_u32(frame.data() + 13);
    // Keeps the next q at or below the footer, so footer - q at the top of the loop does not wrap.
    if (footer - q - kChunkHeaderBytes < stored) return corrupt(q, "chunk runs past the footer");
    KW_TRY(take(stored, "chunk body", false));
    c.stored = std::move(buf);
    // The body is summed once for the chunk's checksum and the segment's.
    std::uint32_t chunk_crc = base::crc32c(std::string_view(frame).substr(0, 13));
    // chunk_crc already holds the 13 frame bytes before the stored checksum, so a damaged length,
    // codec or count is caught here too. The segment's sum took in the whole frame when it was
    // read.
    base::crc32c_extend_pair(segment_crc, chunk_crc, c.stored.data(), c.stored.size());
    if (chunk_crc != crc) {
      return corrupt(q, "chunk checksum mismatch");
    }
    // A chunk can agree with its own frame and still not be the one the manifest recorded, so its
    // place and checksum are compared as well.
    if (index[i]->offset != q || index[i]->crc != crc) return corrupt(q, "chunk differs from the manifest's chunk index");
    c.offset = q;
    c.index = index[i];
    offsets.push_back(q);
    KW_TRY(consumer(c));
  }
  if (at() != footer) return corrupt(at(), "bytes between the last chunk and the footer");
  KW_TRY(take(entry.length - footer, "footer"));
  const std::string foot = std::move(buf);
  // Without this, the size minus 4 below would wrap for a footer of 0 to 3 bytes.
  if (foot.size() < 4) return corrupt(footer, "footer truncated");
  if (base::crc32c(std::string_view(foot).substr(0, foot.size() - 4)) != load_u32(foot.data() + foot.size() - 4)) {
    return corrupt(footer, "footer checksum mismatch");
  }
  // This reader counts from the footer's first byte, hence the footer offset added to its
  // positions in the errors.
  ByteReader fr(std::string_view(foot).substr(0, foot.size() - 4));
  for (std::uint32_t i = 0; i < chunk_count; ++i) {
    const std::uint64_t row = footer + fr.position();
    auto offset = fr.read_u64();
    if (!offset) return corrupt(footer + offset.error().offset, offset.error().reason);
    auto first_id = fr.read_str();
    if (!first_id) return corrupt(footer + first_id.error().offset, first_id.error().reason);
    if (*offset != offsets[i]) return corrupt(row, "footer offset differs from the chunk's");
    if (*first_id != index[i]->first) return corrupt(offsets[i], "chunk differs from the manifest's chunk index");
  }
  if (!fr.at_end()) return corrupt(footer + fr.position(), "trailing bytes in the footer");
  // By now the sum covers all entry.length bytes: header, frames, bodies and footer, in file
  // order.
  if (segment_crc != entry.crc) return corrupt(0, "segment length or checksum differs from the manifest");
  return {};
}

namespace {

// Located as a chunk's errors are: at the chunk, naming the payload byte.
DecodeError chunk_error(const SegmentChunk& c, const DecodeError& e) {
  // A failure at byte 12 of a chunk whose frame is at 64 is reported at offset 64, with "(payload
  // byte 12)" added to the reason.
  return DecodeError{e.reason + " (payload byte " + std::to_string(e.offset) + ")", e.version, c.offset};
}

// A chunk's body decompressed (into the room's buffer where there is one,
// else into `scratch`) and its string table read into `table`: answers the
// reader at the first element and checks that the body can hold the
// chunk's count of them.
Decoded<ByteReader> open_chunk(const SegmentChunk& c, ChunkRoom* room, std::string& scratch,
                               std::vector<ShortString>& table) {
  const auto body = room == nullptr ? decompress_block(c.codec, c.stored, c.raw_length, scratch)
                                    : decompress_block(c.codec, c.stored, c.raw_length, [&](std::size_t n) {
                                        // The buffer only grows, so after a larger chunk it may
                                        // hold old bytes past this body's end. Parsing therefore
                                        // uses the view in *body, not the buffer's size.
                                        if (room->body.size() < n) room->body.resize(n);
                                        return room->body.data();
                                      });
  if (!body) {
    return std::unexpected(
        DecodeError{body.error() + " (payload byte " + std::to_string(c.offset) + ")", std::nullopt, c.offset});
  }
  ByteReader r(*body);
  auto count = r.read_count(1);
  if (!count) return std::unexpected(chunk_error(c, count.error()));
  table.clear();
  table.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto s = r.read_str();
    if (!s) return std::unexpected(chunk_error(c, s.error()));
    table.emplace_back(*s);
  }
  ByteReader er(r.rest());
  // An element takes at least one byte, so a count of 10 with 9 bytes left cannot be true.
  // Refusing it here also bounds what is later reserved from c.count.
  if (c.count > er.remaining()) return std::unexpected(chunk_error(c, DecodeError{count_reason(c.count), std::nullopt, 0}));
  return er;
}

// The edges of a chunk opened by open_chunk, each handed to `sink`.
Decoded<void> read_edges(const SegmentChunk& c, ByteReader& er, std::uint64_t max_depth, bool fields_apart,
                         const std::vector<ShortString>& table, EdgeSink& sink) {
  const auto fail = [&](const DecodeError& e) { return std::unexpected(chunk_error(c, e)); };
  sink.begin(c.count, table);
  for (std::uint32_t i = 0; i < c.count; ++i) {
    auto id = er.read_str();
    if (!id) return fail(id.error());
    const std::uint64_t at = er.position();
    auto ref = er.read_varint();
    if (!ref) return fail(ref.error());
    // References are 1 + the place, with 0 for no label: in a table of 3, reference 3 means place
    // 2 and 4 is refused. Sinks index the table without checking again, so this must come before
    // sink.edge.
    if (*ref > 0 && *ref - 1 >= table.size()) return fail(DecodeError{"label reference out of range", std::nullopt, at});
    auto source = er.read_str();
    if (!source) return fail(source.error());
    auto target = er.read_str();
    if (!target) return fail(target.error());
    if (fields_apart) {
      // When this answers nothing, the full map is decoded from the same reader, so the attempt
      // must leave the reader where it was.
      if (const std::optional<OnlyNumber> only = read_only_number(er, table.size())) {
        sink.edge(*id, *ref, *source, *target, &*only, value::PropertyMap());
        continue;
      }
    }
    auto props = decode_property_map(er, max_depth, table, true);
    if (!props) return fail(props.error());
    sink.edge(*id, *ref, *source, *target, nullptr, std::move(*props));
  }
  if (!er.at_end()) return fail(DecodeError{"bytes after the chunk's last element", std::nullopt, er.position()});
  return {};
}

}  // namespace

EdgeRecordSink::EdgeRecordSink(ChunkRecords& out, bool fields_apart, MappedVector<std::string_view>* ends)
    : out_(out), fields_apart_(fields_apart), ends_(ends) {}

// Must run before edge(), which looks labels up through the table pointer kept here; the table has
// to outlive those calls.
void EdgeRecordSink::begin(std::uint32_t count, const std::vector<ShortString>& table) {
  // (Records the caller put in before count among the chunk's.)
  table_ = &table;
  out_.reserve(count);
  if (ends_ != nullptr) ends_->reserve(std::size_t{count} * 2);
}

void EdgeRecordSink::edge(std::string_view id, std::uint64_t label, std::string_view source, std::string_view target,
                          const OnlyNumber* only, value::PropertyMap&& properties) {
  DecodedElement& e = out_.emplace_back();
  e.id = ShortString(id);
  if (label > 0) {
    if (fields_apart_) {
      // Keeps the place rather than the text, so the record can be understood only together with
      // this chunk's table.
      e.label_text = static_cast<std::uint32_t>(label - 1);
    } else {
      e.labels.push_back((*table_)[label - 1]);
    }
    e.has_label = true;
  }
  if (ends_ != nullptr) {
    // Source first, then target: if both containers started empty, edge i has its ends at 2 * i
    // and 2 * i + 1.
    ends_->push_back(source);
    ends_->push_back(target);
  } else {
    e.source = ShortString(source);
    e.target = ShortString(target);
  }
  if (only != nullptr) {
    e.number_key = static_cast<std::uint32_t>(only->key);
    e.number_kind = only->number.kind;
    e.number_bits = only->number.bits;
  } else {
    e.properties = std::move(properties);
  }
}

Decoded<void> decode_edge_chunk(const SegmentChunk& c, std::uint64_t max_depth, bool fields_apart, ChunkRoom& room,
                                EdgeSink& sink) {
  std::string scratch;
  // The body goes into the room, so scratch stays unused. The string table is read straight into
  // the room as well, and a failed decode may leave it partly filled.
  KW_ASSIGN_OR_RETURN(ByteReader er, open_chunk(c, &room, scratch, room.table));
  return read_edges(c, er, max_depth, fields_apart, room.table, sink);
}

Decoded<ChunkRecords> decode_segment_chunk(const SegmentChunk& c, bool edges, std::uint64_t max_depth,
                                           bool edge_fields_apart, ChunkRoom* room) {
  std::string scratch;
  std::vector<ShortString> table;
  KW_ASSIGN_OR_RETURN(ByteReader er, open_chunk(c, room, scratch, table));
  const auto fail = [&](const DecodeError& e) { return std::unexpected(chunk_error(c, e)); };
  ChunkRecords out;
  if (room != nullptr) {
    // Takes over the room's vector; clear() destroys the old elements but keeps the capacity. If
    // the decode fails, the vector goes with `out` and the room no longer has it.
    out = std::move(room->records);
    out.clear();
  }
  if (edges) {
    // Views need a body that outlives this call. Without a room the body may be in the local
    // scratch, so the ends are stored in the records instead. When this is null, a room's `ends`
    // is left alone and may still hold an earlier chunk's views.
    MappedVector<std::string_view>* const ends = edge_fields_apart && room != nullptr ? &room->ends : nullptr;
    if (ends != nullptr) ends->clear();
    EdgeRecordSink sink(out, edge_fields_apart, ends);
    KW_TRY(read_edges(c, er, max_depth, edge_fields_apart, table, sink));
    // Moving the vector keeps its order, so places stored in the records still match. It happens
    // only on success; after an error the room still has the table it came with.
    if (room != nullptr) room->table = std::move(table);
    return out;
  }
  out.reserve(c.count);
  for (std::uint32_t i = 0; i < c.count; ++i) {
    DecodedElement e;
    auto id = er.read_str();
    if (!id) return fail(id.error());
    e.id = ShortString(*id);
    auto labels = er.read_count(1);
    if (!labels) return fail(labels.error());
    e.labels.reserve(*labels);
    for (std::uint64_t k = 0; k < *labels; ++k) {
      const std::uint64_t at = er.position();
      auto ref = er.read_varint();
      if (!ref) return fail(ref.error());
      // Unlike an edge's label, a vertex's references are plain places: 0 is the table's first
      // string, and a reference equal to the table's size is already out of range.
      if (*ref >= table.size()) {
        return fail(DecodeError{"string table reference " + std::to_string(*ref) + " out of range", std::nullopt, at});
      }
      e.labels.push_back(table[*ref]);
    }
    auto props = decode_property_map(er, max_depth, table, true);
    if (!props) return fail(props.error());
    e.properties = std::move(*props);
    out.push_back(std::move(e));
  }
  // Bytes left over mean that the count and the body disagree, so the chunk is refused although
  // every element decoded.
  if (!er.at_end()) return fail(DecodeError{"bytes after the chunk's last element", std::nullopt, er.position()});
  if (room != nullptr) room->table = std::move(table);
  return out;
}

}  // namespace knotwarden::persist
