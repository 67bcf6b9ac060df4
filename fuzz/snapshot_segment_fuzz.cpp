// One segment file read as the loader streams it (read_segment_file), every
// chunk decoded (decode_segment_chunk). The manifest's entry and chunk index
// are taken from the input itself (its length and checksum, the lineage of
// its header, each chunk frame's offset and checksum and the footer's first
// ids), so that fuzzing reaches past the checks against the manifest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/snapshot/segment_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = knotwarden::persist;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  p::SegmentEntry entry;
  entry.kind = size > 12 ? static_cast<std::uint8_t>(file[12]) : 1;
  entry.path = "v-000000.seg";
  entry.length = size;
  entry.crc = knotwarden::base::crc32c(file);
  std::vector<p::ChunkIndexEntry> index;
  if (size >= 64) {
    const std::uint32_t count = p::load_u32(file.data() + 32);
    const std::uint64_t footer = p::load_u64(file.data() + 36);
    p::ByteReader foot(footer <= size ? file.substr(footer) : std::string_view());
    std::uint64_t q = 64;
    for (std::uint32_t i = 0; i < count && q + 17 <= size; ++i) {
      p::ChunkIndexEntry e;
      e.offset = q;
      e.crc = p::load_u32(file.data() + q + 13);
      (void)foot.read_u64();
      if (auto first = foot.read_str()) e.first = std::string(*first);
      index.push_back(std::move(e));
      // In 64 bits: a frame length of 2^32 - 17 must not add up to 0 and
      // leave the walk in place for all of `count`.
      q += 17 + std::uint64_t{p::load_u32(file.data() + q + 4)};
    }
  }
  const p::SnapshotReadContext context{size >= 32 ? p::load_id128(file.data() + 16) : 0,
                                       std::span<const p::SegmentEntry>(&entry, 1), index};
  p::StringByteSource source(file);
  p::TrackedReader reader(source);
  // Under a budget, as a load with memory_limit reads: chunks that declare
  // more decoded bytes than it are refused before any is decompressed.
  (void)p::read_segment_file(
      context, 0, reader, entry.path,
      [&](p::SegmentChunk& c) -> p::PersistResult<void> {
        (void)p::decode_segment_chunk(c, entry.kind == 2, 128);
        return {};
      },
      std::uint64_t{1} << 28);
  return 0;
}
