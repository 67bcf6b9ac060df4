// Writing the vertex and edge segments of a snapshot. The pieces allow two
// passes, so that what a writer holds does not grow with the graph: a plan
// pass encodes every element, seals chunks and keeps only what the manifest
// needs of them (sizes, checksums, id ranges; the segment files' headers,
// footers, lengths and checksums), then a write pass encodes the elements
// again and writes each sealed chunk after checking it against its plan
// (the checkpoint merge). graph.save encodes once instead: it keeps the
// sealed chunks (about the file's size), plans from them and writes them,
// sealing on worker threads what the encoder cuts. Segment layout:
// docs/formats/kpack.md, "Segment".
//
// SegmentEncoder holds one open chunk (its string table and records);
// SegmentPlanner turns sealed chunks into planned segments; PlannedWriter
// (write_planned_chunk) writes sealed chunks into the planned segment files
// of a SegmentFileOutput.
//
// Each object belongs to one pass on one thread. A PlannedWriter borrows its
// plan and output, which must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "knotwarden/base/os/mapped_slabs.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/codec/value_codec.hpp"
#include "knotwarden/persist/file/durable_file.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::persist {

inline constexpr std::string_view kSegmentMagic = "KNWDSEGM";
inline constexpr std::uint8_t kVertexSegmentKind = 1;
inline constexpr std::uint8_t kEdgeSegmentKind = 2;
inline constexpr std::uint64_t kSegmentHeaderBytes = 64;
inline constexpr std::uint64_t kChunkHeaderBytes = 17;

// A sealed body lives in mapped memory: a save seals its chunks on encoder
// threads and holds them all until the manifest is written, then frees them
// on the calling thread. From the C heap they would stay behind in the
// encoders' arenas after the save. Carved from slabs rather than mapped one
// by one, since a store's chunks are small and many (base/os/mapped_slabs.hpp).
using SealedBytes = std::basic_string<char, std::char_traits<char>, base::os::SlabAllocator<char>>;

// A chunk as sealed: the body as stored and its 17-byte frame header.
struct SealedChunk {
  SealedBytes stored;
  std::string header;
  std::string first;
  std::string last;
  std::uint32_t count = 0;
  std::uint32_t crc = 0;
};

struct PlannedChunk {
  std::uint64_t offset = 0;  // of its frame in the segment file
  std::uint64_t size = 0;    // frame header and stored body
  std::uint32_t crc = 0;
  std::uint32_t count = 0;
  std::string first;
  std::string last;
};

struct PlannedSegment {
  std::uint8_t kind = 0;
  std::string path;  // "v-000000.seg", "e-000000.seg", ...
  std::string header;
  std::string footer;
  std::vector<PlannedChunk> chunks;
  std::uint64_t count = 0;
  std::uint64_t length = 0;  // of the whole file
  std::uint32_t crc = 0;     // of the whole file
  std::string first;
  std::string last;
};

class SegmentEncoder {
 public:
  // `chunk_size` is clamped to 1 .. 2^30. With `seal_later`, a chunk comes
  // back cut but not sealed (its plain body in `stored`, no header), for
  // seal_segment_chunk on another thread: chunks close where they would
  // anyway, and only their compression and sums move.
  SegmentEncoder(std::uint8_t kind, bool compress, std::uint64_t chunk_size, bool seal_later = false);

  // Append one record; a chunk this record completes comes back sealed. A
  // property map the codec refuses is the Encode error naming the element
  // ("vertex 'id'"), the record cut back out.
  PersistResult<std::optional<SealedChunk>> encode_vertex_record(std::string_view id,
                                                                 std::span<const value::ShortString> labels,
                                                                 const value::PropertyMap& properties);
  PersistResult<std::optional<SealedChunk>> encode_edge_record(std::string_view id,
                                                               std::optional<std::string_view> label,
                                                               std::string_view source, std::string_view target,
                                                               const value::PropertyMap* properties);
  // The open chunk sealed; none when it is empty.
  std::optional<SealedChunk> finish_segment_chunk();
  // Seals a chunk an encoder with `seal_later` cut: compressed when
  // `compress` asks and it pays, its header and checksum made. Needs nothing
  // of the encoder: safe on any thread.
  static void seal_segment_chunk(SealedChunk& chunk, bool compress);

 private:
  class Interner final : public KeyInterner {
   public:
    std::uint64_t intern(std::string_view key) override;
    std::uint64_t estimate = 0;
    std::vector<std::string> table;
    // Looked up by view: a key is not copied to be found.
    struct KeyHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
    };
    std::unordered_map<std::string, std::uint64_t, KeyHash, std::equal_to<>> index;
    std::array<std::uint32_t, 8> recent = filled_recent();
    std::size_t next_recent = 0;

   private:
    static constexpr std::array<std::uint32_t, 8> filled_recent() {
      std::array<std::uint32_t, 8> a{};
      a.fill(kNoRecentKey);
      return a;
    }
  };
  static constexpr std::uint32_t kNoRecentKey = 0xffffffff;
  // The chunk's stored form of `raw` (which may not be its own bytes).
  static void seal_body(SealedChunk& chunk, std::string_view raw, bool compress);
  PersistResult<std::optional<SealedChunk>> end_segment_element(std::string_view id, std::string_view kind);
  PersistResult<void> encode_properties(const value::PropertyMap& properties, std::string_view id,
                                        std::size_t mark);

  std::uint8_t kind_;
  bool compress_;
  std::uint64_t chunk_target_;
  bool seal_later_;
  Interner keys_;
  std::string body_;
  std::string raw_;  // the string table and body of the chunk being sealed
  std::optional<std::string> first_;
  std::string last_;
  std::uint32_t count_ = 0;
};

// Planned segments of one kind, numbered from 0.
class SegmentPlanner {
 public:
  SegmentPlanner(std::uint8_t kind, U128 lineage, bool compress, std::uint64_t segment_size);
  // A segment this chunk brings to the segment size comes back complete.
  std::optional<PlannedSegment> plan_chunk(const SealedChunk& chunk);
  // The open segment completed; none when it holds no chunk.
  std::optional<PlannedSegment> finish_segment_plan();

 private:
  std::uint8_t kind_;
  U128 lineage_;
  bool compress_;
  std::uint64_t segment_limit_;
  PlannedSegment open_;
  std::uint64_t offset_ = kSegmentHeaderBytes;
  std::uint32_t chunks_crc_ = 0;  // of the chunk frames, from offset 64
  std::uint64_t number_ = 0;
};

// Where planned segment files go: a file each in a directory, or sections
// of one packed snapshot.
class SegmentFileOutput {
 public:
  virtual ~SegmentFileOutput() = default;
  // Opens the segment's file and writes its planned header.
  virtual PersistResult<void> begin(const PlannedSegment& segment) = 0;
  virtual bool has_open_file() const = 0;
  virtual PersistResult<void> write(std::string_view bytes) = 0;
  // After the footer: flush, sync and close the file.
  virtual PersistResult<void> finish(const PlannedSegment& segment) = 0;
};

// The Encode error of a chunk that differs from its plan.
error::PersistError plan_mismatch_error();

class PlannedWriter {
 public:
  PlannedWriter(std::span<const PlannedSegment> plan, SegmentFileOutput& out) : plan_(plan), out_(out) {}
  // Checks the chunk against the next planned chunk (its checksum covers
  // both lengths, the codec, the element count and every body byte),
  // begins the segment at its first chunk, writes the chunk, and finishes
  // the segment (footer, then the output's finish) after its last.
  PersistResult<void> write_planned_chunk(const SealedChunk& chunk);
  // Every planned segment was completed, else the mismatch error.
  PersistResult<void> check_complete() const;
  std::size_t completed() const { return segment_; }

 private:
  std::span<const PlannedSegment> plan_;
  SegmentFileOutput& out_;
  std::size_t segment_ = 0;
  std::size_t written_ = 0;
  bool started_ = false;
};

}  // namespace knotwarden::persist
