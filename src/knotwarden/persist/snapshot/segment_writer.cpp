/*
 * Packs graph elements into checksummed chunks, lays the chunks out as planned segments, and
 * writes sealed chunks only where they match that plan. Records gather in the encoder's body while
 * its interner swaps repeated labels and property keys for numbers; closing a chunk puts the
 * string table before the records and starts both afresh. The planner keeps offsets, id ranges and
 * running checksums, so a segment's header, footer and file checksum are known before the file
 * exists. The writer walks the plan in step, so chunks must reach it in planned order.
 */
#include "knotwarden/persist/snapshot/segment_writer.hpp"

#include <algorithm>
#include <utility>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/codec/block_codec.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

std::unexpected<PE> writer_fail(PE e) { return std::unexpected(std::move(e)); }

std::string record_name(std::string_view kind, std::string_view id) {
  return std::string(kind) + " '" + std::string(id) + "'";
}

std::string segment_path(std::uint8_t kind, std::uint64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return std::string(kind == kVertexSegmentKind ? "v-" : "e-") + digits + ".seg";
}

}  // namespace

// A key's number is its place in `table`, counted from 0 in each chunk, so a chunk carries every
// string its records refer to. `index` holds the same numbers and must change together with
// `table`.
std::uint64_t SegmentEncoder::Interner::intern(std::string_view key) {
  // Elements mostly repeat a few labels and keys: the ones met last are
  // compared before anything is hashed.
  for (const std::uint32_t n : recent) {
    // Unused slots hold kNoRecentKey; the size test keeps it from being used as an index.
    if (n < table.size() && table[n] == key) return n;
  }
  std::uint64_t n = 0;
  if (const auto it = index.find(key); it != index.end()) {
    n = it->second;
  } else {
    // A new key is charged its bytes plus 10 for overhead: "person" adds 16. A repeated key adds
    // nothing here.
    estimate += key.size() + 10;
    table.emplace_back(key);
    n = table.size() - 1;
    index.emplace(std::string(key), n);
  }
  recent[next_recent] = static_cast<std::uint32_t>(n);
  next_recent = (next_recent + 1) % recent.size();
  return n;
}

SegmentEncoder::SegmentEncoder(std::uint8_t kind, bool compress, std::uint64_t chunk_size, bool seal_later)
    : kind_(kind),
      compress_(compress),
      chunk_target_(std::clamp<std::uint64_t>(chunk_size, 1, kMaxBlockBytes)),
      seal_later_(seal_later) {}

PersistResult<void> SegmentEncoder::encode_properties(const value::PropertyMap& properties, std::string_view id,
                                                      std::size_t mark) {
  auto r = encode_property_map(body_, properties, &keys_);
  if (!r) {
    // The mark was taken before the id was written, so this removes the whole partial record, not
    // only its properties. Count and id range need no repair: end_segment_element has not run yet.
    body_.resize(mark);
    return writer_fail(PE::Encode{record_name(kind_ == kVertexSegmentKind ? "vertex" : "edge", id), std::move(r.error())});
  }
  return {};
}

PersistResult<std::optional<SealedChunk>> SegmentEncoder::encode_vertex_record(
    std::string_view id, std::span<const value::ShortString> labels, const value::PropertyMap& properties) {
  const std::size_t mark = body_.size();
  write_str(body_, id);
  write_varint(body_, labels.size());
  for (const value::ShortString& l : labels) write_varint(body_, keys_.intern(l.view()));
  KW_TRY(encode_properties(properties, id, mark));
  return end_segment_element(id, "vertex");
}

PersistResult<std::optional<SealedChunk>> SegmentEncoder::encode_edge_record(std::string_view id,
                                                                             std::optional<std::string_view> label,
                                                                             std::string_view source,
                                                                             std::string_view target,
                                                                             const value::PropertyMap* properties) {
  const std::size_t mark = body_.size();
  write_str(body_, id);
  // 0 stands for no label, so numbers shift by one: a chunk's first key is interned as 0 and
  // written as 1.
  write_varint(body_, label ? keys_.intern(*label) + 1 : 0);
  write_str(body_, source);
  write_str(body_, target);
  if (properties == nullptr) {
    write_varint(body_, 0);
  } else {
    KW_TRY(encode_properties(*properties, id, mark));
  }
  return end_segment_element(id, "edge");
}

PersistResult<std::optional<SealedChunk>> SegmentEncoder::end_segment_element(std::string_view id,
                                                                              std::string_view kind) {
  // `first_` also marks the chunk as non-empty. First and last bound the chunk's ids only if the
  // caller sends them in order; nothing here sorts or compares them.
  if (!first_) first_ = std::string(id);
  last_ = id;
  ++count_;
  const std::uint64_t estimate = keys_.estimate + body_.size() + 10;
  // This test has to precede the target test: the target is at most kMaxBlockBytes, so an
  // oversized chunk would otherwise be returned as an ordinary full one.
  if (estimate > kMaxBlockBytes) {
    return writer_fail(PE::Encode{record_name(kind, id), "a chunk would exceed 1073741824 bytes"});
  }
  if (estimate >= chunk_target_) return finish_segment_chunk();
  return std::optional<SealedChunk>();
}

std::optional<SealedChunk> SegmentEncoder::finish_segment_chunk() {
  if (!first_) return std::nullopt;
  // The raw body is built in memory this encoder reuses; only what is
  // stored goes into the chunk's own mapping, once.
  raw_.clear();
  // The table can be written only now, because its keys became known while the records were being
  // encoded.
  write_varint(raw_, keys_.table.size());
  for (const std::string& s : keys_.table) write_str(raw_, s);
  raw_ += body_;
  SealedChunk c;
  c.first = std::move(*first_);
  c.last = std::move(last_);
  c.count = count_;
  if (seal_later_) {
    c.stored = SealedBytes(std::string_view(raw_));
  } else {
    seal_body(c, raw_, compress_);
  }
  keys_.table.clear();
  keys_.index.clear();
  keys_.recent.fill(kNoRecentKey);
  keys_.estimate = 0;
  body_.clear();
  // Moving the string out leaves the optional engaged; without the reset, finishing again would
  // return a chunk with no records.
  first_.reset();
  last_.clear();
  count_ = 0;
  return c;
}

void SegmentEncoder::seal_segment_chunk(SealedChunk& c, bool compress) {
  // The plain bytes move out first because seal_body replaces `stored` with a copy made from
  // `raw`.
  const SealedBytes raw = std::move(c.stored);
  seal_body(c, raw, compress);
}

// The header is raw size, stored size, codec, count and checksum: 4 + 4 + 1 + 4 + 4 = 17 bytes.
// The checksum covers the 13 bytes before it and the stored body. Codec 0 means the body is stored
// as it came.
void SegmentEncoder::seal_body(SealedChunk& c, std::string_view raw, bool compress) {
  const CompressedBlock block = compress_block(raw, compress);
  c.stored = SealedBytes(block.codec != 0 ? std::string_view(block.stored) : raw);
  c.header.clear();
  write_u32(c.header, static_cast<std::uint32_t>(raw.size()));
  write_u32(c.header, static_cast<std::uint32_t>(c.stored.size()));
  write_u8(c.header, block.codec);
  write_u32(c.header, c.count);
  c.crc = base::crc32c_extend(base::crc32c(c.header), c.stored);
  write_u32(c.header, c.crc);
}

SegmentPlanner::SegmentPlanner(std::uint8_t kind, U128 lineage, bool compress, std::uint64_t segment_size)
    : kind_(kind), lineage_(lineage), compress_(compress), segment_limit_(std::max<std::uint64_t>(segment_size, 1)) {}

// The chunk must be sealed by now, since its header enters the running checksum. The limit is
// tested after the chunk is added, so a segment can run past it: with a limit of 600, chunks
// ending at 590 and 640 share a segment, which closes at 640.
std::optional<PlannedSegment> SegmentPlanner::plan_chunk(const SealedChunk& chunk) {
  PlannedChunk p;
  p.offset = offset_;
  p.size = kChunkHeaderBytes + chunk.stored.size();
  p.crc = chunk.crc;
  p.count = chunk.count;
  p.first = chunk.first;
  p.last = chunk.last;
  chunks_crc_ = base::crc32c_extend(base::crc32c_extend(chunks_crc_, chunk.header), chunk.stored);
  offset_ += p.size;
  if (open_.chunks.empty()) open_.first = chunk.first;
  open_.last = chunk.last;
  open_.count += chunk.count;
  open_.chunks.push_back(std::move(p));
  if (offset_ >= segment_limit_) return finish_segment_plan();
  return std::nullopt;
}

// The header holds the chunk count and footer offset, so it has to wait for the last chunk. Its 64
// bytes are 8 magic, 4 version, 1 kind, 1 compression flag, 2 zero, 16 lineage, 4 count, 8 footer
// offset, 16 zero and 4 checksum.
std::optional<PlannedSegment> SegmentPlanner::finish_segment_plan() {
  if (open_.chunks.empty()) return std::nullopt;
  PlannedSegment s = std::move(open_);
  open_ = PlannedSegment{};
  for (const PlannedChunk& c : s.chunks) {
    write_u64(s.footer, c.offset);
    write_str(s.footer, c.first);
  }
  write_u32(s.footer, base::crc32c(s.footer));
  s.header.assign(kSegmentMagic);
  write_u32(s.header, kFormatVersion);
  write_u8(s.header, kind_);
  write_u8(s.header, compress_ ? 1 : 0);
  write_u16(s.header, 0);
  write_id128(s.header, lineage_);
  write_u32(s.header, static_cast<std::uint32_t>(s.chunks.size()));
  write_u64(s.header, offset_);  // the footer follows the last chunk
  s.header.append(16, '\0');
  write_u32(s.header, base::crc32c(s.header));
  const std::uint64_t chunk_bytes = offset_ - kSegmentHeaderBytes;
  // Combining gives the checksum of header and chunks as one run of bytes, so the chunk bodies
  // need not be kept for it.
  s.crc = base::crc32c_extend(base::crc32c_combine(base::crc32c(s.header), chunks_crc_, chunk_bytes), s.footer);
  s.length = offset_ + s.footer.size();
  s.kind = kind_;
  s.path = segment_path(kind_, number_++);
  offset_ = kSegmentHeaderBytes;
  chunks_crc_ = 0;
  return s;
}

error::PersistError plan_mismatch_error() {
  return PE::Encode{"a snapshot", "the input changed while the snapshot was written (a chunk differs from its plan)"};
}

PersistResult<void> PlannedWriter::write_planned_chunk(const SealedChunk& chunk) {
  if (segment_ >= plan_.size() || written_ >= plan_[segment_].chunks.size()) return writer_fail(plan_mismatch_error());
  const PlannedSegment& s = plan_[segment_];
  const PlannedChunk& planned = s.chunks[written_];
  // Compared before any output, so a refused chunk writes nothing and the position in the plan
  // stays put.
  if (chunk.crc != planned.crc || kChunkHeaderBytes + chunk.stored.size() != planned.size) {
    return writer_fail(plan_mismatch_error());
  }
  if (!started_) {
    KW_TRY(out_.begin(s));
    started_ = true;
  }
  if (!out_.has_open_file()) return writer_fail(PE::Encode{"a snapshot", "a segment written before it began"});
  KW_TRY(out_.write(chunk.header));
  KW_TRY(out_.write(chunk.stored));
  if (++written_ == s.chunks.size()) {
    KW_TRY(out_.write(s.footer));
    KW_TRY(out_.finish(s));
    started_ = false;
    ++segment_;
    written_ = 0;
  }
  return {};
}

PersistResult<void> PlannedWriter::check_complete() const {
  if (segment_ != plan_.size() || written_ != 0) return writer_fail(plan_mismatch_error());
  return {};
}

}  // namespace knotwarden::persist
