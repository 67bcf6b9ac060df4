// The merged snapshot's files: per kind (vertices, then edges) each base
// segment holding no changed id is copied byte for byte, its length and
// checksum checked against the base manifest; each other one is read
// chunk by chunk, its untouched chunks carried over as they are stored and
// only the chunks a changed id falls into decoded and merged (base
// elements in file order, each changed id in its place with the working
// graph's version, or left out when it no longer exists) and encoded
// again. Then schema.json and the manifest.
//
// What is held is bounded by one segment file: a segment's chunks are kept
// until its plan is complete (the header names its chunk count and footer
// offset), then written and dropped; only one decoded chunk exists at a
// time.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <span>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"
#include "knotwarden/persist/store/checkpoint/checkpoint_merge.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;
using value::PropertyMap;
using value::ShortString;

constexpr std::size_t kMergeCopyBuffer = 65536;

std::unexpected<PE> writer_corrupt(std::string location, std::uint64_t offset, std::string reason) {
  return std::unexpected(PE(PE::Corrupt{std::move(location), offset, std::move(reason)}));
}
std::unexpected<PE> merge_write_failure(error::OsError e) {
  return std::unexpected(io_error("writing a snapshot file", std::move(e)));
}

std::string local_segment_name(std::uint8_t kind, std::uint64_t number) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(number));
  return std::string(kind == kVertexSegmentKind ? "v-" : "e-") + digits + ".seg";
}

// What an element costs in memory, for the manifest's estimate: a base
// element's estimate leaves it, a written one's enters it. Additions over
// fields the element holds; nothing is serialised to measure it.
std::uint64_t map_estimate(const PropertyMap& m) {
  std::uint64_t n = 64 * m.capacity();
  for (const auto& e : m) n += e.key().heap_capacity() + value::value_heap_bytes(e.value());
  return n;
}
std::uint64_t vertex_estimate(const ShortString& id, std::span<const ShortString> labels, const PropertyMap& p) {
  std::uint64_t n = 152 + id.heap_capacity() + map_estimate(p);
  for (const ShortString& l : labels) n += 32 + l.heap_capacity();
  return n;
}
std::uint64_t edge_estimate(std::string_view id, std::optional<std::string_view> label, const PropertyMap& p) {
  std::uint64_t n = 168 + (id.size() > 24 ? id.size() : 0) + map_estimate(p);
  if (label) n += 8 + (label->size() > 24 ? label->size() : 0);
  return n;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A base segment file read front to back through its StoreDir.
class StoreFileSource final : public SnapshotByteSource {
 public:
  explicit StoreFileSource(std::unique_ptr<StoreFileReader> r) : r_(std::move(r)) {}
  PersistResult<std::size_t> read(char* out, std::size_t n) override {
    auto got = r_->read(out, n);
    if (!got) return std::unexpected(io_error("reading a snapshot segment", std::move(got).error()));
    return *got;
  }

 private:
  std::unique_ptr<StoreFileReader> r_;
};

// Planned segment files of a rewritten run, each created new in the
// temporary directory, written through one buffer and synced when whole.
class DirSegmentOutput final : public SegmentFileOutput {
 public:
  explicit DirSegmentOutput(const DirPath& dir) : dir_(dir) {}
  PersistResult<void> begin(const PlannedSegment& s) override {
    auto w = dir_.dir->create(dir_.join(s.path).rel, true);
    if (!w) return merge_write_failure(std::move(w).error());
    file_ = std::move(*w);
    buffer_ = s.header;
    return {};
  }
  bool has_open_file() const override { return file_ != nullptr; }
  PersistResult<void> write(std::string_view bytes) override {
    if (buffer_.size() + bytes.size() > kMergeCopyBuffer) {
      KW_TRY(flush());
      if (bytes.size() >= kMergeCopyBuffer) {
        if (auto w = file_->write_all(bytes); !w) return merge_write_failure(std::move(w).error());
        return {};
      }
    }
    buffer_.append(bytes);
    return {};
  }
  PersistResult<void> finish(const PlannedSegment&) override {
    KW_TRY(flush());
    if (auto s = file_->sync(); !s) return merge_write_failure(std::move(s).error());
    file_.reset();
    return {};
  }

 private:
  PersistResult<void> flush() {
    if (buffer_.empty()) return {};
    if (auto w = file_->write_all(buffer_); !w) return merge_write_failure(std::move(w).error());
    buffer_.clear();
    return {};
  }
  const DirPath& dir_;
  std::unique_ptr<StoreFileWriter> file_;
  std::string buffer_;
};

struct RunTotals {
  std::uint64_t properties_read = 0;
  std::uint64_t memory_read = 0;
  std::uint64_t memory_written = 0;
  std::uint64_t properties_written = 0;
  std::uint64_t elements_written = 0;
  std::uint64_t chunks_kept = 0;
  std::uint64_t chunks_merged = 0;
};

// A sealed chunk made again from a base chunk as read: its frame header
// rebuilt from the frame's fields and its body copied, never decoded.
SealedChunk sealed_from_base(SegmentChunk& c) {
  SealedChunk out;
  write_u32(out.header, c.raw_length);
  write_u32(out.header, static_cast<std::uint32_t>(c.stored.size()));
  write_u8(out.header, c.codec);
  write_u32(out.header, c.count);
  write_u32(out.header, c.index->crc);
  out.stored = SealedBytes(std::string_view(c.stored));
  std::string().swap(c.stored);
  out.first = c.index->first;
  out.last = c.index->last;
  out.count = c.count;
  out.crc = c.index->crc;
  return out;
}

// The merged element stream of one touched base segment, into an encoder:
// each chunk that holds a changed id (or that a changed id sorts into) is
// decoded and merged, base elements in file order with each changed id in
// its place with the working graph's version, or left out when it no
// longer exists; every other chunk goes on as it is stored. The chunks
// that come out are planned into segment files of the segment size, and
// each file is written as soon as its plan is complete, so at most one
// segment's chunks are held.
class SegmentMerge {
 public:
  SegmentMerge(const MergeBase& base, std::uint8_t kind, const graph::TraversalGraph& work,
               const SnapshotOptions& options, std::uint64_t max_depth, const DirPath& tmp,
               std::function<std::string()> next_name, std::vector<PlannedSegment>& written)
      : base_(base),
        kind_(kind),
        work_(work),
        depth_(max_depth),
        tmp_(tmp),
        next_name_(std::move(next_name)),
        written_(written),
        encoder_(kind, options.compress, options.chunk_size),
        planner_(kind, work.lineage_id(), options.compress, std::max<std::uint64_t>(options.segment_size, 1)) {}

  // `changed[j]`: the changed ids that sort into the segment's j-th chunk,
  // ascending. A segment position past the manifest (no base segment of the
  // kind) emits the ids of `changed[0]` alone.
  PersistResult<RunTotals> run(std::optional<std::size_t> segment,
                             const std::vector<std::vector<const std::string*>>& changed) {
    changed_ = &changed;
    if (segment) {
      const std::size_t p = *segment;
      const SegmentEntry& entry = base_.manifest.segments[p];
      const DirPath path = base_.dir.join(entry.path);
      const std::string location = path.display();
      if (entry.path.find('/') != std::string::npos || !check_relative_store_path(base_.dir, entry.path)) {
        return writer_corrupt(location, 0, "unsafe segment path");
      }
      auto reader = base_.dir.dir->open_read(path.rel);
      if (!reader) return std::unexpected(io_error("reading a snapshot segment", std::move(reader).error()));
      StoreFileSource source(std::move(*reader));
      TrackedReader tracked(source);
      const SnapshotReadContext context{base_.manifest.lineage, base_.manifest.segments, base_.manifest.chunks};
      std::uint64_t seen = 0;
      std::optional<std::string> first;
      KW_TRY(read_segment_file(context, static_cast<std::uint32_t>(p), tracked, location, [&](SegmentChunk& c) {
        return take_chunk(c, location, seen, first);
      }));
      if (seen != entry.count || !first || *first != entry.first || !previous_ || *previous_ != entry.last) {
        return writer_corrupt(location, 0, "element count or id range differs from the manifest");
      }
    } else if (!changed.empty()) {
      for (const std::string* id : changed.front()) KW_TRY(emit(*id));
    }
    KW_TRY(seal_open_chunk());
    if (std::optional<PlannedSegment> last = planner_.finish_segment_plan()) KW_TRY(write_segment(std::move(*last)));
    return totals_;
  }

 private:
  PersistResult<void> take_chunk(SegmentChunk& c, const std::string& location, std::uint64_t& seen,
                                 std::optional<std::string>& first) {
    const std::size_t j = chunk_++;
    static const std::vector<const std::string*> kNone;
    const auto& ids = j < changed_->size() ? (*changed_)[j] : kNone;
    if (previous_ && !(std::string_view(*previous_) < std::string_view(c.index->first))) {
      return writer_corrupt(location, c.offset, "element ids out of order at '" + c.index->first + "'");
    }
    seen += c.count;
    if (!first) first = c.index->first;
    previous_ = c.index->last;
    if (ids.empty()) {
      // Untouched: its bytes go on as stored, after what the encoder holds.
      KW_TRY(seal_open_chunk());
      ++totals_.chunks_kept;
      return add_chunk(sealed_from_base(c));
    }
    ++totals_.chunks_merged;
    auto records = decode_segment_chunk(c, kind_ == kEdgeSegmentKind, depth_);
    if (!records) return std::unexpected(to_persist_error(records.error(), location));
    std::optional<std::string_view> before;
    for (const DecodedElement& e : *records) {
      if (before && !(*before < e.id.view())) {
        return writer_corrupt(location, c.offset, "element ids out of order at '" + e.id.str() + "'");
      }
      before = e.id.view();
    }
    if (records->empty() || records->size() != c.count || records->front().id.view() != c.index->first ||
        records->back().id.view() != c.index->last) {
      return writer_corrupt(location, c.offset, "chunk id range differs from the manifest's chunk index");
    }
    std::size_t next = 0;
    for (DecodedElement& e : *records) {
      std::optional<std::string_view> label;
      if (kind_ == kEdgeSegmentKind && e.has_label) label = e.labels.front().view();
      if (kind_ == kVertexSegmentKind) {
        for (std::size_t a = 1; a < e.labels.size(); ++a) {
          for (std::size_t b = 0; b < a; ++b) {
            if (e.labels[a] == e.labels[b]) {
              return writer_corrupt(location, c.offset,
                                    "vertex '" + e.id.str() + "' repeats the label '" + e.labels[a].str() + "'");
            }
          }
        }
      }
      totals_.properties_read += e.properties.size();
      const std::uint64_t estimate = kind_ == kVertexSegmentKind ? vertex_estimate(e.id, e.labels, e.properties)
                                                                 : edge_estimate(e.id.view(), label, e.properties);
      totals_.memory_read += estimate;
      while (next < ids.size() && std::string_view(*ids[next]) < e.id.view()) KW_TRY(emit(*ids[next++]));
      if (next < ids.size() && std::string_view(*ids[next]) == e.id.view()) {
        KW_TRY(emit(*ids[next++]));
        continue;
      }
      totals_.memory_written += estimate;
      totals_.properties_written += e.properties.size();
      ++totals_.elements_written;
      if (kind_ == kVertexSegmentKind) {
        KW_TRY(add_sealed(encoder_.encode_vertex_record(e.id.view(), e.labels, e.properties)));
      } else {
        KW_TRY(add_sealed(
            encoder_.encode_edge_record(e.id.view(), label, e.source.view(), e.target.view(), &e.properties)));
      }
    }
    // Ids past the kind's last element sort into its last chunk.
    while (next < ids.size()) KW_TRY(emit(*ids[next++]));
    return {};
  }

  // A changed id's current version; nothing when it no longer exists.
  PersistResult<void> emit(const std::string& id) {
    if (kind_ == kVertexSegmentKind) {
      const auto ref = work_.vertex_by_id(id);
      if (!ref) return {};
      const graph::VertexRecord* v = work_.vertex(*ref);
      if (v == nullptr) return {};
      totals_.memory_written += vertex_estimate(v->id, v->labels, v->properties);
      totals_.properties_written += v->properties.size();
      ++totals_.elements_written;
      return add_sealed(encoder_.encode_vertex_record(v->id.view(), v->labels, v->properties));
    }
    const auto ref = work_.edge_by_id(id);
    if (!ref) return {};
    const graph::EdgeRecord* e = work_.edge(*ref);
    if (e == nullptr) return {};
    const graph::VertexRecord* source = work_.vertex(work_.edge_source(*ref));
    const graph::VertexRecord* target = work_.vertex(work_.edge_target(*ref));
    if (source == nullptr || target == nullptr) {
      return std::unexpected(PE(PE::Encode{"edge '" + id + "'", "an endpoint of the merged edge is missing"}));
    }
    const std::optional<std::string_view> label = work_.edge_label_text(e->label);
    const graph::EdgeProperties props = work_.edge_properties(*e);
    totals_.memory_written += edge_estimate(e->id.view(), label, *props);
    totals_.properties_written += props->size();
    ++totals_.elements_written;
    return add_sealed(
        encoder_.encode_edge_record(e->id.view(), label, source->id.view(), target->id.view(), props.get()));
  }

  PersistResult<void> add_sealed(PersistResult<std::optional<SealedChunk>> sealed) {
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (*sealed) return add_chunk(std::move(**sealed));
    return {};
  }
  PersistResult<void> seal_open_chunk() {
    if (std::optional<SealedChunk> last = encoder_.finish_segment_chunk()) return add_chunk(std::move(*last));
    return {};
  }
  PersistResult<void> add_chunk(SealedChunk chunk) {
    held_.push_back(std::move(chunk));
    if (std::optional<PlannedSegment> done = planner_.plan_chunk(held_.back())) return write_segment(std::move(*done));
    return {};
  }
  PersistResult<void> write_segment(PlannedSegment plan) {
    plan.path = next_name_();
    DirSegmentOutput output(tmp_);
    PlannedWriter writer(std::span<const PlannedSegment>(&plan, 1), output);
    for (const SealedChunk& c : held_) KW_TRY(writer.write_planned_chunk(c));
    KW_TRY(writer.check_complete());
    held_.clear();
    written_.push_back(std::move(plan));
    return {};
  }

  const MergeBase& base_;
  std::uint8_t kind_;
  const graph::TraversalGraph& work_;
  std::uint64_t depth_;
  const DirPath& tmp_;
  std::function<std::string()> next_name_;
  std::vector<PlannedSegment>& written_;
  SegmentEncoder encoder_;
  SegmentPlanner planner_;
  std::vector<SealedChunk> held_;  // the chunks of the segment being planned
  const std::vector<std::vector<const std::string*>>* changed_ = nullptr;
  std::size_t chunk_ = 0;
  std::optional<std::string> previous_;  // the last id of the chunk before
  RunTotals totals_;
};

// The manifest being built: its segment list and chunk index.
struct NewSegments {
  std::vector<SegmentEntry> segments;
  std::vector<ChunkIndexEntry> chunks;
};

// A kept base segment copied into the new snapshot, checked against its
// entry as the bytes go by.
PersistResult<void> copy_base_segment(const MergeBase& base, const SegmentEntry& entry, const DirPath& to) {
  const DirPath from = base.dir.join(entry.path);
  if (entry.path.find('/') != std::string::npos || !check_relative_store_path(base.dir, entry.path)) {
    return writer_corrupt(from.display(), 0, "unsafe segment path");
  }
  auto reader = base.dir.dir->open_read(from.rel);
  if (!reader) return std::unexpected(io_error("copying a snapshot segment", std::move(reader).error()));
  auto writer = to.dir->create(to.rel, true);
  if (!writer) return merge_write_failure(std::move(writer).error());
  std::string piece(kMergeCopyBuffer, '\0');
  std::uint64_t copied = 0;
  std::uint32_t crc = 0;
  for (;;) {
    auto got = (*reader)->read(piece.data(), piece.size());
    if (!got) {
      if (got.error().code() == EINTR) continue;
      return std::unexpected(io_error("copying a snapshot segment", std::move(got).error()));
    }
    if (*got == 0) break;
    copied += *got;
    if (copied > entry.length) return writer_corrupt(from.display(), 0, "the file is longer than the manifest says");
    const std::string_view bytes(piece.data(), *got);
    crc = base::crc32c_extend(crc, bytes);
    if (auto w = (*writer)->write_all(bytes); !w) return merge_write_failure(std::move(w).error());
  }
  if (copied != entry.length || crc != entry.crc) {
    return writer_corrupt(from.display(), 0, "length or checksum differs from the manifest");
  }
  if (auto s = (*writer)->sync(); !s) return merge_write_failure(std::move(s).error());
  return {};
}

PersistResult<void> write_whole_file(const DirPath& path, std::string_view bytes) {
  auto w = path.dir->create(path.rel, true);
  if (!w) return merge_write_failure(std::move(w).error());
  if (auto r = (*w)->write_all(bytes); !r) return merge_write_failure(std::move(r).error());
  if (auto s = (*w)->sync(); !s) return merge_write_failure(std::move(s).error());
  return {};
}

struct KindTotals {
  std::uint64_t elements = 0;
  std::uint64_t properties_read = 0;
  std::uint64_t properties_written = 0;
};

class MergedWriter {
 public:
  MergedWriter(const MergeBase& base, const ChangedIds& changed, const graph::TraversalGraph& work,
               const SnapshotOptions& options, std::uint64_t depth, const DirPath& tmp, MergeStats& stats)
      : base_(base), changed_(changed), work_(work), options_(options), depth_(depth), tmp_(tmp), stats_(stats) {
    options_.segment_size = std::max<std::uint64_t>(options_.segment_size, 1);
  }

  PersistResult<void> write() {
    memory_ = base_.manifest.memory_estimate;
    const bool lineage_changed = work_.lineage_id() != base_.manifest.lineage;
    for (const std::uint8_t kind : {kVertexSegmentKind, kEdgeSegmentKind}) {
      KW_TRY(write_kind(kind, kind == kVertexSegmentKind ? changed_.vertices : changed_.edges, lineage_changed));
    }
    SnapshotManifest m;
    m.lineage = work_.lineage_id();
    m.commit_seq = work_.last_commit_seq();
    m.created_at = options_.created_at.value_or(now_micros());
    m.last_commit_at = work_.last_commit_time();
    m.vertex_sequence = work_.vertex_sequence();
    m.edge_sequence = work_.edge_sequence();
    m.vertex_count = totals_[0].elements;
    m.edge_count = totals_[1].elements;
    m.vertex_props = base_.manifest.vertex_props - std::min(base_.manifest.vertex_props, totals_[0].properties_read) +
                     totals_[0].properties_written;
    m.edge_props = base_.manifest.edge_props - std::min(base_.manifest.edge_props, totals_[1].properties_read) +
                   totals_[1].properties_written;
    m.memory_estimate = memory_;
    KW_ASSIGN_OR_RETURN(const std::string schema, snapshot_schema_text(work_));
    KW_ASSIGN_OR_RETURN(m.definitions, snapshot_definition_records(work_));
    m.schema_length = schema.size();
    m.schema_crc = base::crc32c(schema);
    m.chunk_size = options_.chunk_size;
    m.name = options_.name;
    m.segments = std::move(out_.segments);
    m.chunks = std::move(out_.chunks);
    KW_TRY(write_whole_file(tmp_.join("schema.json"), schema));
    return write_whole_file(tmp_.join("manifest"), encode_snapshot_manifest(m));
  }

 private:
  PersistResult<void> write_kind(std::uint8_t kind, const IdSet& changed, bool lineage_changed) {
    std::vector<std::size_t> segs;
    for (std::size_t p = 0; p < base_.manifest.segments.size(); ++p) {
      if (base_.manifest.segments[p].kind == kind) segs.push_back(p);
    }
    number_ = 0;
    // The kind's chunks in stored order, each with its segment's place in
    // `segs` and its place within that segment.
    std::vector<std::size_t> first_chunk(segs.size() + 1, 0);
    std::vector<const ChunkIndexEntry*> chunks;
    std::vector<std::size_t> chunk_segment;
    for (std::size_t k = 0; k < segs.size(); ++k) {
      first_chunk[k] = chunks.size();
      for (const ChunkIndexEntry& c : base_.manifest.chunks) {
        if (c.segment != segs[k]) continue;
        chunks.push_back(&c);
        chunk_segment.push_back(k);
      }
    }
    first_chunk[segs.size()] = chunks.size();
    // Each changed id goes to the first chunk whose last id is not below it
    // (past the last chunk: the last one).
    std::vector<std::vector<const std::string*>> assigned(std::max<std::size_t>(chunks.size(), 1));
    for (const std::string& id : changed) {
      const auto at = std::partition_point(chunks.begin(), chunks.end(), [&](const ChunkIndexEntry* c) {
        return std::string_view(c->last) < std::string_view(id);
      });
      const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(at - chunks.begin()),
                                                   chunks.empty() ? 0 : chunks.size() - 1);
      assigned[j].push_back(&id);
    }
    if (segs.empty()) {
      if (assigned[0].empty()) return {};
      return rewrite(kind, std::nullopt, {std::move(assigned[0])});
    }
    for (std::size_t k = 0; k < segs.size(); ++k) {
      std::vector<std::vector<const std::string*>> own(assigned.begin() + static_cast<std::ptrdiff_t>(first_chunk[k]),
                                                       assigned.begin() + static_cast<std::ptrdiff_t>(first_chunk[k + 1]));
      const bool touched = std::ranges::any_of(own, [](const auto& ids) { return !ids.empty(); });
      // A new lineage is in every segment header: each segment is written
      // again, its chunks still as stored.
      if (touched || lineage_changed) {
        KW_TRY(rewrite(kind, segs[k], own));
      } else {
        KW_TRY(keep(kind, segs[k]));
      }
    }
    return {};
  }

  PersistResult<void> keep(std::uint8_t kind, std::size_t p) {
    const SegmentEntry& s = base_.manifest.segments[p];
    SegmentEntry entry = s;
    entry.path = local_segment_name(kind, number_++);
    KW_TRY(copy_base_segment(base_, s, tmp_.join(entry.path)));
    ++stats_.segments_copied;
    stats_.bytes_copied += s.length;
    totals_[kind == kVertexSegmentKind ? 0 : 1].elements += s.count;
    const auto index = static_cast<std::uint32_t>(out_.segments.size());
    for (const ChunkIndexEntry& c : base_.manifest.chunks) {
      if (c.segment != p) continue;
      ChunkIndexEntry copy = c;
      copy.segment = index;
      out_.chunks.push_back(std::move(copy));
    }
    out_.segments.push_back(std::move(entry));
    return {};
  }

  PersistResult<void> rewrite(std::uint8_t kind, std::optional<std::size_t> segment,
                            const std::vector<std::vector<const std::string*>>& changed) {
    std::vector<PlannedSegment> plans;
    SegmentMerge merge(base_, kind, work_, options_, depth_, tmp_,
                       [&] { return local_segment_name(kind, number_++); }, plans);
    KW_ASSIGN_OR_RETURN(const RunTotals totals, merge.run(segment, changed));
    KindTotals& t = totals_[kind == kVertexSegmentKind ? 0 : 1];
    const std::uint64_t kept_elements = [&] {
      std::uint64_t n = 0;
      for (const PlannedSegment& s : plans) n += s.count;
      return n;
    }();
    t.elements += kept_elements;
    t.properties_read += totals.properties_read;
    t.properties_written += totals.properties_written;
    memory_ = saturating_add(memory_ - std::min(memory_, totals.memory_read), totals.memory_written);
    if (segment) ++stats_.segments_rewritten;
    stats_.chunks_kept += totals.chunks_kept;
    stats_.chunks_merged += totals.chunks_merged;
    stats_.segments_written += plans.size();
    for (PlannedSegment& s : plans) {
      const auto index = static_cast<std::uint32_t>(out_.segments.size());
      for (const PlannedChunk& c : s.chunks) out_.chunks.push_back(ChunkIndexEntry{index, c.offset, c.first, c.last, c.crc});
      out_.segments.push_back(SegmentEntry{s.kind, s.path, s.first, s.last, s.count, s.length, s.crc});
    }
    return {};
  }

  const MergeBase& base_;
  const ChangedIds& changed_;
  const graph::TraversalGraph& work_;
  SnapshotOptions options_;
  std::uint64_t depth_;
  const DirPath& tmp_;
  MergeStats& stats_;
  std::uint64_t number_ = 0;  // the kind's next local file number
  std::uint64_t memory_ = 0;
  KindTotals totals_[2];
  NewSegments out_;
};

}  // namespace

PersistResult<void> write_merged_snapshot(const MergeBase& base, const ChangedIds& changed,
                                        const graph::TraversalGraph& work, const SnapshotOptions& options,
                                        std::uint64_t max_depth, const DirPath& tmp, MergeStats& stats) {
  return MergedWriter(base, changed, work, options, max_depth, tmp, stats).write();
}

}  // namespace knotwarden::persist
