// Reading snapshot segments as a stream: a segment file is read front to
// back through a byte source, one chunk at a time, with the checks of its
// header, every chunk frame, the footer and the manifest's entry and chunk
// index, and handed to a consumer chunk by chunk; nothing holds the whole
// segment (one chunk, the footer and a small read buffer at a time). Layout:
// docs/formats/kpack.md, "Segment".
//
// The packed snapshot loader reads its sections through the same tracked
// reader, so the file's trailer checksum is computed as the bytes go by.
//
// A TrackedReader borrows its source; both belong to one load on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/os/large_block_allocator.hpp"
#include "knotwarden/base/os/mapped_blocks.hpp"
#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/file/durable_file.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::persist {

// Bytes in order.
class SnapshotByteSource {
 public:
  virtual ~SnapshotByteSource() = default;
  // Up to n bytes; 0 only at the end.
  virtual PersistResult<std::size_t> read(char* out, std::size_t n) = 0;
};

class StringByteSource final : public SnapshotByteSource {
 public:
  explicit StringByteSource(std::string_view bytes) : bytes_(bytes) {}
  PersistResult<std::size_t> read(char* out, std::size_t n) override;

 private:
  std::string_view bytes_;
};

// A file read from its start through a buffer. `length` is what the file
// measured when opened: the buffer is sized by what is left of it (a small
// snapshot takes no whole block), while reads still go on to the file's
// real end.
class FileByteSource final : public SnapshotByteSource {
 public:
  FileByteSource(FileSystem& fs, FileHandle f, std::uint64_t length) : fs_(fs), file_(f), length_(length) {}
  PersistResult<std::size_t> read(char* out, std::size_t n) override;

 private:
  FileSystem& fs_;
  FileHandle file_;
  std::uint64_t length_;
  std::uint64_t offset_ = 0;
  std::string buffer_;
  std::size_t used_ = 0;
};

// A source's position and the running CRC-32C of what was read.
class TrackedReader {
 public:
  // Without `sum`, crc() stays 0: a reader that checks segments, which
  // carry checksums of their own, need not sum the stream too.
  explicit TrackedReader(SnapshotByteSource& source, bool sum = true) : source_(source), sum_(sum) {}
  std::uint64_t position() const { return position_; }
  std::uint32_t crc() const { return crc_; }
  // Exactly n bytes into `out` (replaced), grown as they arrive so that a
  // declared length the source cannot back allocates at most twice what
  // it did back.
  // Fewer: the DecodeError "{name} truncated: {n} bytes declared, {got}
  // present" at the position before the read; a source error as it is.
  PersistResult<std::optional<DecodeError>> read_exact_tracked(std::uint64_t n, std::string& out,
                                                               std::string_view name);

 private:
  SnapshotByteSource& source_;
  std::uint64_t position_ = 0;
  std::uint32_t crc_ = 0;
  bool sum_ = true;
};

// What a manifest says of one segment and of one chunk.
struct SegmentEntry {
  std::uint8_t kind = 0;
  std::string path;
  std::string first;
  std::string last;
  std::uint64_t count = 0;
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
};

struct ChunkIndexEntry {
  std::uint32_t segment = 0;
  std::uint64_t offset = 0;
  std::string first;
  std::string last;
  std::uint32_t crc = 0;
};

struct SnapshotReadContext {
  U128 lineage = 0;
  std::span<const SegmentEntry> segments;
  std::span<const ChunkIndexEntry> chunks;
};

// One chunk as read: its frame fields and stored body.
struct SegmentChunk {
  std::string stored;
  std::uint64_t offset = 0;  // of the frame in the segment file
  std::uint32_t raw_length = 0;
  std::uint32_t count = 0;
  std::uint8_t codec = 0;
  const ChunkIndexEntry* index = nullptr;  // the manifest's row for it
};

// Takes each chunk in order; an error ends the read with it.
using ChunkConsumer = std::function<PersistResult<void>(SegmentChunk&)>;

struct DecodedElement {
  value::ShortString id;
  std::vector<value::ShortString> labels;  // a vertex's labels, or an edge's one
  bool has_label = false;
  value::ShortString source;
  value::ShortString target;
  value::PropertyMap properties;
  // Decoded with `edge_fields_apart`, an edge's label and the key of an
  // only property that is a number are places in the chunk's string table
  // (ChunkRoom::table; kNoText: none), its label list and map left empty;
  // the number is kept as its kind and bits.
  static constexpr std::uint32_t kNoText = 0xffffffff;
  std::uint32_t label_text = kNoText;
  std::uint32_t number_key = kNoText;
  value::NumberKind number_kind = value::NumberKind::Int64;
  std::uint64_t number_bits = 0;
  // An edge id's number as the graph reads ids (worked out by the loader's
  // decoder threads), where id_is_number.
  bool id_is_number = false;
  std::uint64_t id_number = 0;
  // An edge's ends as the loader resolved them (slot kNoSlot: not found).
  graph::ElementRef source_ref{graph::kNoSlot, 0};
  graph::ElementRef target_ref{graph::kNoSlot, 0};
};

// A decoded chunk is megabytes that live only until its elements are
// inserted: mapped for itself, it leaves no hole among the values that stay.
using ChunkRecords = std::vector<DecodedElement, base::os::LargeBlockAllocator<DecodedElement, base::os::MappedBlocks>>;

using base::os::MappedAllocator;
template <typename T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

// What a loader lends a decode to reuse, from chunks decoded before: the
// records' memory and a buffer to decompress the body into, already
// faulted in. The body stays in `body` after the decode.
struct ChunkRoom {
  ChunkRecords records;
  MappedVector<char> body;
  // The chunk's string table, left here by the decode.
  std::vector<value::ShortString> table;
  // Decoded with `edge_fields_apart`, each edge's source and target ids,
  // two per edge in record order, in place of the records' own (left
  // empty): views into the body or the chunk's stored bytes, valid while
  // both stay as they are. A loader looks the ends up and needs no copy.
  MappedVector<std::string_view> ends;
};

// A chunk's elements: its body decompressed, its string table and records
// decoded (values nested at most `max_depth` deep). Errors are located at
// the chunk's offset and name the payload byte. With `edge_fields_apart`,
// an edge's label and an only property that is a number go into fields of
// their own (edge_label, has_number) rather than a label list and a map,
// and with a room an edge's ends go into the room's `ends`: a loader then
// builds no heap object per edge on the decoding thread for another thread
// to free. The records go into `room` (emptied first), so
// that a loader handing back the records of a chunk it has inserted has the
// next one decoded into memory already faulted in.
Decoded<ChunkRecords> decode_segment_chunk(const SegmentChunk& chunk, bool edges, std::uint64_t max_depth,
                                           bool edge_fields_apart = false, ChunkRoom* room = nullptr);

struct OnlyNumber;

// Where the decode of an edge chunk hands each edge, in record order: one
// loop reads an edge chunk for every form a reader keeps its edges in (the
// records above, or a loader's own), so every form meets the same checks
// and the same errors.
class EdgeSink {
 public:
  virtual ~EdgeSink() = default;
  // Before the first edge: the chunk's count of edges and its string
  // table, which stays as it is until the decode returns.
  virtual void begin(std::uint32_t count, const std::vector<value::ShortString>& table) = 0;
  // One edge. `label` is 1 + its place in the table (0: none); `only`,
  // decoded with fields apart, an only property that is a number (its key
  // a place in the table), and then `properties` is empty. The views are
  // into the chunk's body or stored bytes.
  virtual void edge(std::string_view id, std::uint64_t label, std::string_view source, std::string_view target,
                    const OnlyNumber* only, value::PropertyMap&& properties) = 0;
};

// The records decode_segment_chunk makes of edges, appended to `out`; with
// `ends`, each edge's two ends go there as views instead of into its record.
class EdgeRecordSink final : public EdgeSink {
 public:
  EdgeRecordSink(ChunkRecords& out, bool fields_apart, MappedVector<std::string_view>* ends);
  void begin(std::uint32_t count, const std::vector<value::ShortString>& table) override;
  void edge(std::string_view id, std::uint64_t label, std::string_view source, std::string_view target,
            const OnlyNumber* only, value::PropertyMap&& properties) override;

 private:
  ChunkRecords& out_;
  bool fields_apart_;
  MappedVector<std::string_view>* ends_;
  const std::vector<value::ShortString>* table_ = nullptr;
};

// An edge chunk decoded into `sink`: its body decompressed into the room's
// body and its string table left in the room's table (the room's records
// and ends untouched), with decode_segment_chunk's reads and errors.
Decoded<void> decode_edge_chunk(const SegmentChunk& chunk, std::uint64_t max_depth, bool fields_apart,
                                ChunkRoom& room, EdgeSink& sink);

// Reads segment number `s` of the manifest from `source` (positioned at the
// segment's first byte; exactly the entry's length is read). Errors are
// Corrupt at `path` with the offset in the segment, UnsupportedVersion for
// a newer segment, the source's I/O errors, or the consumer's.
// `memory_limit`, the reader's budget: a segment whose chunks declare more
// bytes decompressed than it is refused (MemoryBudget) before any chunk is
// decompressed; none leaves only the format's own bounds.
PersistResult<void> read_segment_file(const SnapshotReadContext& context, std::uint32_t s, TrackedReader& source,
                                      std::string_view path, const ChunkConsumer& consumer,
                                      std::optional<std::uint64_t> memory_limit = std::nullopt);

}  // namespace knotwarden::persist
