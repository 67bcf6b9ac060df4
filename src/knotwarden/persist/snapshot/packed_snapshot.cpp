// The packed snapshot's writer: a graph's records (under its read lock, or
// frozen at one commit and read in slices) encoded into sealed chunks by
// the parallel plan (snapshot_write_plan.cpp), laid out as segments, and
// written as one file behind its manifest, schema and trailer. The reader
// is packed_snapshot_reader.cpp, the manifest packed_manifest.cpp; the
// format is docs/formats/.

#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/persist/clock.hpp"
#include "knotwarden/persist/snapshot/internal/snapshot_write_plan.hpp"

namespace knotwarden::persist {

namespace {

using internal::definition_record;
using internal::EncodedRun;
using internal::encode_manifest;
using internal::fail;
using internal::kEdgeKind;
using internal::kPackMagic;
using internal::kVertexKind;
using internal::PE;
using internal::RecordSource;
using internal::schema_text;
using internal::SnapshotSource;
using internal::writer_threads;

class CrcSink {
 public:
  explicit CrcSink(SnapshotSink& s) : sink_(s) {}
  PersistResult<void> write(std::string_view bytes) {
    crc_ = base::crc32c_extend(crc_, bytes);
    return sink_.write(bytes);
  }
  PersistResult<void> section_header(std::uint8_t kind, std::uint64_t length) {
    std::string header;
    write_u8(header, kind);
    write_u64(header, length);
    return write(header);
  }
  PersistResult<void> section(std::uint8_t kind, std::string_view content) {
    KW_TRY(section_header(kind, content.size()));
    return write(content);
  }
  std::uint32_t crc() const { return crc_; }

 private:
  SnapshotSink& sink_;
  std::uint32_t crc_ = 0;
};

// Segments as sections of the packed file, in plan order.
class PackSegmentOutput final : public SegmentFileOutput {
 public:
  explicit PackSegmentOutput(CrcSink& out) : out_(out) {}
  PersistResult<void> begin(const PlannedSegment& s) override {
    KW_TRY(out_.section_header(s.kind == kVertexKind ? 3 : 4, s.length));
    KW_TRY(out_.write(s.header));
    open_ = true;
    return {};
  }
  bool has_open_file() const override { return open_; }
  PersistResult<void> write(std::string_view bytes) override { return out_.write(bytes); }
  PersistResult<void> finish(const PlannedSegment&) override {
    open_ = false;
    return {};
  }

 private:
  CrcSink& out_;
  bool open_ = false;
};

}  // namespace

// What a snapshot takes of a graph besides its records, read in one go
// under the graph's lock: the catalog in stored order, the schema and the
// manifest's facts (all but the property counts, which the encode gives).
struct FrozenSnapshot::Head {
  std::vector<DefinitionRecord> ordered;
  std::string schema;
  SnapshotManifest manifest;
  std::uint32_t vertex_slots = 0;
  std::uint32_t edge_slots = 0;
};

namespace {

// For a frozen reading the memory estimate leaves out the records, which
// the reading adds slice by slice.
PersistResult<FrozenSnapshot::Head> snapshot_head(const graph::TraversalGraph& g, const SnapshotOptions& options,
                                                  const std::vector<DefinitionRecord>& definitions, bool frozen) {
  FrozenSnapshot::Head head;
  std::vector<DefinitionRecord>& ordered = head.ordered;
  std::string catalog_error;
  g.definition_catalog().for_each([&](const graph::Definition& d) {
    if (!catalog_error.empty()) return;
    auto record = definition_record(d);
    if (record) {
      ordered.push_back(std::move(*record));
    } else {
      catalog_error = std::move(record.error());
    }
  });
  if (!catalog_error.empty()) return fail(PE::Encode{"the catalog of definitions", std::move(catalog_error)});
  ordered.insert(ordered.end(), definitions.begin(), definitions.end());
  if (std::optional<std::string> refused = find_unmaintainable_definition(ordered)) {
    return fail(PE::Encode{"the catalog of definitions", std::move(*refused)});
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.name < b.name;
  });
  ordered.erase(std::unique(ordered.begin(), ordered.end(),
                            [](const DefinitionRecord& a, const DefinitionRecord& b) {
                              return a.kind == b.kind && a.name == b.name;
                            }),
                ordered.end());
  KW_ASSIGN_OR_RETURN(head.schema, schema_text(g));
  // Whatever waits to be put in place settles once here, not in a race of
  // the encoder's threads.
  g.settle_held_back();
  SnapshotManifest& m = head.manifest;
  m.lineage = options.identity ? options.identity->lineage : g.lineage_id();
  m.commit_seq = g.last_commit_seq();
  m.created_at = options.created_at.value_or(now_micros());
  m.last_commit_at = g.last_commit_time();
  m.vertex_sequence = options.identity ? options.identity->vertex_sequence : g.vertex_sequence();
  m.edge_sequence = options.identity ? options.identity->edge_sequence : g.edge_sequence();
  m.vertex_count = g.live_vertex_count();
  m.edge_count = g.live_edge_count();
  m.memory_estimate = frozen ? g.memory_bytes_besides_records() : g.memory_total_bytes();
  m.schema_length = head.schema.size();
  m.schema_crc = base::crc32c(head.schema);
  m.chunk_size = options.chunk_size;
  m.name = options.name;
  head.vertex_slots = g.vertex_slot_count();
  head.edge_slots = g.edge_slot_count();
  return head;
}

// The records encoded and the whole file written; none when the frozen
// state was lost before anything reached the sink.
PersistResult<std::optional<SnapshotSummary>> write_snapshot_records(FrozenSnapshot::Head& head,
                                                                     const RecordSource& records, SnapshotSink& sink,
                                                                     const SnapshotOptions& options) {
  SnapshotManifest& m = head.manifest;
  // Every element is encoded once. The manifest comes before the segments
  // and names their sizes and sums, so the sealed chunks are kept until it
  // is written: a save holds about the file's size beside the graph.
  const unsigned threads = writer_threads(options);
  std::vector<EncodedRun> runs;
  {
    std::atomic<std::uint64_t> record_bytes{0};
    std::optional<SnapshotSource> src =
        build_snapshot_source(records, head.vertex_slots, head.edge_slots, threads, record_bytes);
    if (!src) return std::optional<SnapshotSummary>();
    m.memory_estimate += record_bytes.load();
    runs = encode_runs(*src, options, threads);
  }
  std::uint64_t vertex_props = 0;
  std::uint64_t edge_props = 0;
  for (EncodedRun& run : runs) {
    if (run.lost) return std::optional<SnapshotSummary>();
  }
  for (EncodedRun& run : runs) {
    if (run.error) return fail(std::move(*run.error));
    if (run.out_of_memory) return fail(PE::Encode{"a snapshot", "a chunk could not be compressed (out of memory)"});
    (run.kind == kVertexKind ? vertex_props : edge_props) += run.properties;
  }
  std::vector<PlannedSegment> segments;
  for (const std::uint8_t kind : {kVertexKind, kEdgeKind}) {
    SegmentPlanner planner(kind, m.lineage, options.compress, options.segment_size);
    for (const EncodedRun& run : runs) {
      if (run.kind != kind) continue;
      for (const SealedChunk& c : run.chunks) {
        if (std::optional<PlannedSegment> s = planner.plan_chunk(c)) segments.push_back(std::move(*s));
      }
    }
    if (std::optional<PlannedSegment> s = planner.finish_segment_plan()) segments.push_back(std::move(*s));
  }
  m.vertex_props = vertex_props;
  m.edge_props = edge_props;
  const std::string manifest = encode_manifest(m, segments, head.ordered);

  CrcSink out(sink);
  std::string header(kPackMagic);
  write_u32(header, kFormatVersion);
  write_u32(header, static_cast<std::uint32_t>(segments.size() + 2));
  KW_TRY(out.write(header));
  KW_TRY(out.section(1, manifest));
  KW_TRY(out.section(2, head.schema));
  PackSegmentOutput segment_out(out);
  PlannedWriter planned(segments, segment_out);
  for (EncodedRun& run : runs) {
    for (SealedChunk& c : run.chunks) {
      KW_TRY(planned.write_planned_chunk(c));
      SealedBytes().swap(c.stored);  // written: its memory can go
    }
  }
  KW_TRY(planned.check_complete());
  std::string trailer;
  write_u32(trailer, out.crc());
  KW_TRY(sink.write(trailer));
  return std::optional(SnapshotSummary{m.commit_seq, m.vertex_count, m.edge_count});
}

}  // namespace

PersistResult<SnapshotSummary> write_packed_snapshot(const graph::TraversalGraph& g, SnapshotSink& sink,
                                                     const SnapshotOptions& options,
                                                     const std::vector<DefinitionRecord>& definitions) {
  KW_ASSIGN_OR_RETURN(FrozenSnapshot::Head head, snapshot_head(g, options, definitions, false));
  KW_ASSIGN_OR_RETURN(const std::optional<SnapshotSummary> summary,
                      write_snapshot_records(head, RecordSource(g), sink, options));
  return *summary;  // the graph's own records are never lost
}

FrozenSnapshot::FrozenSnapshot() = default;
FrozenSnapshot::FrozenSnapshot(FrozenSnapshot&&) noexcept = default;
FrozenSnapshot& FrozenSnapshot::operator=(FrozenSnapshot&&) noexcept = default;
FrozenSnapshot::~FrozenSnapshot() = default;

std::uint64_t FrozenSnapshot::commit_seq() const { return head_ ? head_->manifest.commit_seq : 0; }

PersistResult<std::optional<FrozenSnapshot>> freeze_for_snapshot(const graph::TraversalGraph& g,
                                                                 const SnapshotOptions& options) {
  FrozenSnapshot frozen;
  KW_ASSIGN_OR_RETURN(FrozenSnapshot::Head head, snapshot_head(g, options, {}, true));
  frozen.head_ = std::make_unique<FrozenSnapshot::Head>(std::move(head));
  frozen.records_ = g.freeze();
  if (frozen.records_ == nullptr) return std::optional<FrozenSnapshot>();
  return std::optional(std::move(frozen));
}

PersistResult<std::optional<SnapshotSummary>> write_frozen_snapshot(const graph::SharedGraph& g, FrozenSnapshot frozen,
                                                                    SnapshotSink& sink, const SnapshotOptions& options) {
  // Detached however the write ends; the copies go with the last holder,
  // here, after the lock.
  struct Thaw {
    const graph::SharedGraph& g;
    const graph::FrozenRecords& records;
    ~Thaw() {
      const graph::ReadGuard guard(g);
      guard->thaw(records);
    }
  } thaw{g, *frozen.records_};
  return write_snapshot_records(*frozen.head_, RecordSource(g, *frozen.records_, options.after_slice_for_testing), sink, options);
}

namespace {

class FileSink final : public SnapshotSink {
 public:
  explicit FileSink(FileWriter& w) : w_(w) {}
  PersistResult<void> write(std::string_view bytes) override { return w_.write(bytes); }

 private:
  FileWriter& w_;
};

}  // namespace

// The file replaced with the snapshot `encode(sink)` writes.
template <typename Encode>
PersistResult<SnapshotSummary> save_snapshot_replacing(FileSystem& fs, const std::string& path, Encode&& encode) {
  SnapshotSummary summary;
  KW_TRY(replace_file_durably(fs, path, "writing the snapshot", [&](FileWriter& w) -> PersistResult<void> {
    FileSink sink(w);
    KW_ASSIGN_OR_RETURN(summary, encode(sink));
    return {};
  }));
  return summary;
}

PersistResult<SnapshotSummary> save_packed_snapshot_file(FileSystem& fs, const graph::TraversalGraph& g,
                                                         const std::string& path, const SnapshotOptions& options) {
  return save_snapshot_replacing(fs, path, [&](SnapshotSink& sink) { return write_packed_snapshot(g, sink, options); });
}

PersistResult<SnapshotSummary> save_packed_snapshot_file(FileSystem& fs, const graph::SharedGraph& g,
                                                         const std::string& path, const SnapshotOptions& options) {
  // Commits go on while a shared graph is saved: it is frozen at one commit
  // under its read lock and read in slices, as a checkpoint reads it. Where
  // no freeze can be had (another reading holds the graph's one) or it is
  // lost before the file got anything, the graph is encoded under its lock.
  return save_snapshot_replacing(fs, path, [&](SnapshotSink& sink) -> PersistResult<SnapshotSummary> {
    const auto under_the_lock = [&] {
      const graph::ReadGuard guard(g);
      return write_packed_snapshot(guard.graph(), sink, options);
    };
    std::optional<FrozenSnapshot> frozen;
    {
      const graph::ReadGuard guard(g);
      KW_ASSIGN_OR_RETURN(frozen, freeze_for_snapshot(guard.graph(), options));
    }
    if (!frozen) return under_the_lock();
    KW_ASSIGN_OR_RETURN(const std::optional<SnapshotSummary> written,
                        write_frozen_snapshot(g, std::move(*frozen), sink, options));
    if (!written) return under_the_lock();
    return *written;
  });
}

}  // namespace knotwarden::persist

