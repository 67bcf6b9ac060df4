// The merge's driver, its first pass over the WAL and the working graph.
// The snapshot writer it ends in is checkpoint_merge_writer.cpp.
#include "knotwarden/persist/store/checkpoint/checkpoint_merge.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "knotwarden/base/crc32c.hpp"
#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/base/os/native_thread.hpp"
#include "knotwarden/base/os/usable_cores.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/persist/codec/byte_codec.hpp"
#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/journal/snapshot_replay.hpp"
#include "knotwarden/persist/snapshot/segment_writer.hpp"
#include "knotwarden/persist/store/checkpoint/internal/checkpoint.hpp"
#include "knotwarden/persist/store/core/internal/maintenance.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

// Passed to the read of schema.json as its size limit in bytes (256 MiB); the manifest is read
// under a limit of its own.
constexpr std::uint64_t kMergeSchemaLimit = 268435456;

// Wraps a Corrupt error as an unexpected value, so a caller can return it directly whatever its
// own result type holds.
std::unexpected<PE> merge_corrupt(std::string location, std::uint64_t offset, std::string reason) {
  return std::unexpected(PE(PE::Corrupt{std::move(location), offset, std::move(reason)}));
}

// The ids one mutation touches, into the three sets.
void collect_ids(const graph::Mutation& m, ChangedIds& out) {
  // The visitor picks its branch at compile time by mutation type. A type that matches no branch
  // adds no id, so a new mutation that touches an element needs a branch here, or the element will
  // be missing from the working graph at replay.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        namespace mu = graph::mutation;
        if constexpr (std::is_same_v<T, mu::AddVertex> || std::is_same_v<T, mu::DropVertex> ||
                      std::is_same_v<T, mu::AddLabel> || std::is_same_v<T, mu::RemoveLabel>) {
          out.vertices.insert(x.id);
        } else if constexpr (std::is_same_v<T, mu::AddEdge> || std::is_same_v<T, mu::DropEdge>) {
          // The ends go into their own set because the edge needs both vertices in the working
          // graph although neither counts as a changed vertex in the stats.
          out.edges.insert(x.id);
          out.endpoints.insert(x.out_id);
          out.endpoints.insert(x.in_id);
        } else if constexpr (std::is_same_v<T, mu::SetEdgeLabel>) {
          // The ends are not recorded here. For an edge of the base, load_touched_elements takes
          // them from the stored record.
          out.edges.insert(x.id);
        } else if constexpr (std::is_same_v<T, mu::SetProperty> || std::is_same_v<T, mu::RemoveProperty>) {
          (x.element.kind == ElementKind::kVertex ? out.vertices : out.edges).insert(x.element.id);
        }
        // Schema and definition changes name no element: the working graph
        // carries the base's schema and catalog and the replay changes them.
      },
      m);
}

// One WAL file to read and how far. An empty limit means the segment is not the active one and no
// cut is asked for.
struct MergeWalRead {
  WalSegment segment;
  std::optional<std::uint64_t> limit;  // the active segment's durable length
};

// Opens the sources in the order of `reads`. A pass over the WAL moves its sources away, so the
// merge calls this once for the id pass and again for the replay.
PersistResult<std::vector<std::unique_ptr<JournalSource>>> open_wal_reads(const std::vector<MergeWalRead>& reads) {
  std::vector<std::unique_ptr<JournalSource>> out;
  for (const MergeWalRead& r : reads) {
    KW_ASSIGN_OR_RETURN(auto source, open_segment_source(r.segment, r.limit));
    out.push_back(std::move(source));
  }
  return out;
}

struct WalChanges {
  ChangedIds ids;
  std::uint64_t last_commit = 0;
  std::uint64_t commits = 0;
};

// The first pass: the ids of every commit after the base up to the target.
PersistResult<WalChanges> collect_wal_changes(const std::vector<MergeWalRead>& reads, std::uint64_t base_commit,
                                            std::uint64_t target_commit, std::uint64_t max_depth) {
  WalChanges out;
  // Starting at the base's commit lets the caller recognise a WAL with nothing new: last_commit
  // then still equals base_commit.
  out.last_commit = base_commit;
  KW_ASSIGN_OR_RETURN(auto sources, open_wal_reads(reads));
  bool past_target = false;
  for (std::size_t i = 0; i < sources.size() && !past_target; ++i) {
    KW_ASSIGN_OR_RETURN(WalReader reader, open_journal_file(std::move(sources[i]), i, max_depth));
    while (!past_target) {
      KW_ASSIGN_OR_RETURN(std::optional<JournalRecord> record, read_wal_record(reader));
      if (!record) break;
      const auto* commit = std::get_if<CommitEntry>(&record->entry);
      if (commit == nullptr) continue;
      const std::uint64_t c = commit->changes.commit_seq;
      // The first segment read may start before the base, so its older commits are already in the
      // snapshot. With a base at 100 and a segment starting at 90, commits 90 to 100 are skipped
      // and counting starts at 101.
      if (c <= base_commit) continue;
      if (c > target_commit) {
        // The flag ends the loop over segments as well as the one over records. Stopping at the
        // first commit past the target relies on commits being stored in ascending order.
        past_target = true;
        break;
      }
      out.last_commit = std::max(out.last_commit, c);
      ++out.commits;
      for (const graph::Mutation& m : commit->changes.mutations) collect_ids(m, out.ids);
    }
  }
  // Sealing sorts the ids and drops repeats. The binary searches in lower_bound and contains need
  // that, and so do the sizes reported later as changed vertices and edges.
  out.ids.vertices.seal();
  out.ids.edges.seal();
  out.ids.endpoints.seal();
  return out;
}

}  // namespace

// A chunk of a base segment read on its own: its frame checked against its
// checksum and its row of the chunk index, then decoded.
PersistResult<ChunkRecords> read_base_chunk(const MergeBase& base, const ChunkIndexEntry& entry,
                                          std::uint64_t max_depth) {
  // `entry` has to be a row of this base's own manifest, since its segment number is used as an
  // index into that manifest's segments.
  const SegmentEntry& seg = base.manifest.segments[entry.segment];
  const DirPath path = base.dir.join(seg.path);
  const std::string location = path.display();
  // The path comes out of the manifest, so it is checked before any file is touched: it must be a
  // plain name without a slash, directly inside the snapshot's directory.
  if (seg.path.find('/') != std::string::npos || !check_relative_store_path(base.dir, seg.path)) {
    return merge_corrupt(location, 0, "unsafe segment path");
  }
  auto length = base.dir.dir->len(path.rel);
  if (!length) return std::unexpected(io_error("reading a snapshot segment", std::move(length).error()));
  // The sum is capped at UINT64_MAX. An offset close to the maximum would otherwise wrap to a
  // small number and pass the length test below.
  const std::uint64_t header_end = entry.offset > UINT64_MAX - kChunkHeaderBytes ? UINT64_MAX : entry.offset + kChunkHeaderBytes;
  if (*length < header_end) return merge_corrupt(location, entry.offset, "chunk runs past the file");
  auto header = base.dir.dir->read_exact_at(path.rel, entry.offset, kChunkHeaderBytes);
  if (!header) return std::unexpected(io_error("reading a snapshot segment", std::move(header).error()));
  // The stored length is needed to find the body, so it is used before the checksum can be
  // verified. That is why it is first held against what is left of the file; the subtraction
  // cannot wrap, because the length is already known to reach header_end.
  const std::uint32_t stored = load_u32(header->data() + 4);
  if (*length - header_end < stored) return merge_corrupt(location, entry.offset, "chunk runs past the file");
  auto body = base.dir.dir->read_exact_at(path.rel, header_end, stored);
  if (!body) return std::unexpected(io_error("reading a snapshot segment", std::move(body).error()));
  // One running checksum covers the first 13 header bytes and then the body, leaving out the
  // checksum field at byte 13. It must equal both that field and the index row, so a chunk that is
  // intact in itself but is not the one the manifest describes is refused too.
  const std::uint32_t crc = base::crc32c_extend(base::crc32c(std::string_view(*header).substr(0, 13)), *body);
  if (crc != load_u32(header->data() + 13) || crc != entry.crc) {
    return merge_corrupt(location, entry.offset, "chunk checksum mismatch");
  }
  SegmentChunk chunk;
  chunk.stored = std::move(*body);
  chunk.offset = entry.offset;
  // The remaining header fields are taken after the checksum has matched: raw length at byte 0,
  // codec at 8 and record count at 9.
  chunk.raw_length = load_u32(header->data());
  chunk.codec = static_cast<std::uint8_t>((*header)[8]);
  chunk.count = load_u32(header->data() + 9);
  chunk.index = &entry;
  auto records = decode_segment_chunk(chunk, seg.kind == kEdgeSegmentKind, max_depth);
  if (!records) return std::unexpected(to_persist_error(records.error(), location));
  // Ids must rise strictly, so a repeated id is refused as well: "a", "b", "b" fails at the third
  // record. The view points into `records`, which stays unmodified during the loop.
  std::string_view previous;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const std::string_view id = (*records)[i].id.view();
    if (i > 0 && !(previous < id)) {
      return merge_corrupt(location, entry.offset, "element ids out of order at '" + std::string(id) + "'");
    }
    previous = id;
  }
  // Chunks are chosen by the first and last id in the index alone, so the decoded content has to
  // span exactly that range. A chunk without records has no ends to compare and is refused.
  if (records->empty() || records->front().id.view() != entry.first || records->back().id.view() != entry.last) {
    return merge_corrupt(location, entry.offset, "chunk id range differs from the manifest's chunk index");
  }
  return std::move(*records);
}

namespace {

// The chunks of `kind` whose closed id range holds an id of `ids`.
std::vector<const ChunkIndexEntry*> select_touched_chunks(const SnapshotManifest& m, std::uint8_t kind,
                                                          const IdSet& ids) {
  // The pointers lead into m.chunks, so the manifest must outlive the result and its chunk list
  // must not change meanwhile. They keep the index's order.
  std::vector<const ChunkIndexEntry*> out;
  if (ids.empty()) return out;
  for (const ChunkIndexEntry& c : m.chunks) {
    if (m.segments[c.segment].kind != kind || c.last < c.first) continue;
    // The smallest wanted id not below the chunk's first decides. For a chunk "d" to "k", the ids
    // "b", "f", "z" give "f", which is in range; "b" and "m" give "m", which is past the end. An
    // id inside the range selects the chunk even if no such element is stored there.
    const auto it = ids.lower_bound(c.first);
    if (it != ids.end() && *it <= c.last) out.push_back(&c);
  }
  return out;
}

// The elements of `ids` the given chunks hold, chunk by chunk in the
// order given. The chunks are read and decoded side by side on a few
// threads (a change spread over the graph touches many of them), each
// thread dropping what is not wanted as it goes; the first failure in
// chunk order is the answer.
PersistResult<std::vector<ChunkRecords>> read_wanted_elements(const MergeBase& base,
                                                             const std::vector<const ChunkIndexEntry*>& chunks,
                                                             const IdSet& ids, std::uint64_t max_depth) {
  constexpr std::size_t kChunksPerThread = 8;
  // Each chunk has its own result and error slot, so the threads write without a lock and the
  // order of the results does not depend on which thread finishes first.
  std::vector<ChunkRecords> out(chunks.size());
  std::vector<std::optional<PE>> failed(chunks.size());
  const std::size_t cpus = base::os::usable_cores();
  // One thread per eight chunks, at least one and at most eight or the number of cores. Seven
  // chunks give 0, raised to 1; 20 give 2; 100 give 12, cut to 8 on a machine with that many
  // cores.
  const std::size_t threads = std::clamp<std::size_t>(chunks.size() / kChunksPerThread, 1, std::min<std::size_t>(cpus, 8));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The shared counter hands each index to one thread. Every thread stops at its first index
    // past the end, so the counter finishing above chunks.size() does no harm.
    for (std::size_t k = next++; k < chunks.size(); k = next++) {
      auto records = read_base_chunk(base, *chunks[k], max_depth);
      if (!records) {
        failed[k] = std::move(records.error());
        // A failure does not stop the other reads. An earlier chunk may still fail, and it is the
        // earliest failure that is reported.
        continue;
      }
      std::erase_if(*records, [&](const DecodedElement& e) { return !ids.contains(e.id.view()); });
      out[k] = std::move(*records);
    }
  };
  std::vector<std::thread> running;
  // Counting starts at 1 because the calling thread is the first worker.
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      // A new thread takes over its creator's signal mask, so this guard has to be alive while the
      // thread is constructed.
      const base::os::ProcessSignalsBlocked inherited;
      running.emplace_back(work);
    } catch (...) {
      break;  // the calling thread reads what is left
    }
  }
  work();
  // The threads use this function's locals by reference, so they must be joined before the slots
  // are read and before any return.
  for (std::thread& t : running) t.join();
  for (std::optional<PE>& f : failed) {
    if (f) return std::unexpected(std::move(*f));
  }
  return out;
}

std::string empty_image_of(const MergeBase& base) { return empty_snapshot_image(base.manifest, base.schema); }

}  // namespace

std::string empty_snapshot_image(const SnapshotManifest& manifest, std::string_view schema) {
  SnapshotManifest m = manifest;
  // With no segments or chunks left, the counts have to be zero to agree with them. The manifest's
  // other fields stay as copied, apart from the schema's length and checksum.
  m.vertex_count = m.edge_count = m.vertex_props = m.edge_props = 0;
  m.memory_estimate = 0;
  m.segments.clear();
  m.chunks.clear();
  m.schema_length = schema.size();
  m.schema_crc = base::crc32c(schema);
  // Encoding comes after the schema's length and checksum are set, since both are part of the
  // encoded manifest. Manifest and schema then follow as two blocks, each a tag byte, a 64-bit
  // length and the bytes.
  const std::string encoded = encode_snapshot_manifest(m);
  std::string image("KNWDPACK");
  write_u32(image, kFormatVersion);
  write_u32(image, 2);
  write_u8(image, 1);
  write_u64(image, encoded.size());
  image += encoded;
  write_u8(image, 2);
  write_u64(image, schema.size());
  image += schema;
  // The argument is computed before the append, so the checksum covers everything written so far
  // and not itself.
  write_u32(image, base::crc32c(image));
  return image;
}

PersistResult<MergeBase> read_merge_base(const DirPath& dir, std::uint64_t commit) {
  MergeBase base;
  base.dir = dir;
  base.commit = commit;
  const DirPath manifest_path = dir.join("manifest");
  auto manifest = dir.dir->read(manifest_path.rel, kManifestLimit);
  if (!manifest) return std::unexpected(io_error("reading a snapshot manifest", std::move(manifest).error()));
  // The manifest is parsed first because the schema's length and checksum are compared with it.
  KW_ASSIGN_OR_RETURN(base.manifest, parse_snapshot_manifest(*manifest, manifest_path.display()));
  const DirPath schema_path = dir.join("schema.json");
  auto schema = dir.dir->read(schema_path.rel, kMergeSchemaLimit);
  if (!schema) return std::unexpected(io_error("reading a snapshot's schema.json", std::move(schema).error()));
  if (schema->size() != base.manifest.schema_length || base::crc32c(*schema) != base.manifest.schema_crc) {
    return merge_corrupt(schema_path.display(), 0, "length or checksum differs from the manifest");
  }
  if (!base::is_valid_utf8(*schema)) return merge_corrupt(schema_path.display(), 0, "not UTF-8");
  base.schema = std::move(*schema);
  if (base.manifest.commit_seq != commit) {
    return merge_corrupt(manifest_path.display(), 56,
                      "the manifest says commit " + std::to_string(base.manifest.commit_seq) +
                          ", the directory's name " + std::to_string(commit));
  }
  for (const SegmentEntry& s : base.manifest.segments) {
    // The high bit marks a kind that may not be ignored: 0x81 is refused, while a kind below 0x80
    // passes this loop whether known or not. The answer is ReadOnly rather than Corrupt, as the
    // snapshot itself is not damaged.
    if ((s.kind & 0x80) != 0) {
      return std::unexpected(PE(PE::ReadOnly{dir.display(), "its snapshot " + std::to_string(commit) +
                                                                " holds the file '" + s.path +
                                                                "' of the critical segment kind " +
                                                                std::to_string(s.kind) +
                                                                ", which this version does not know"}));
    }
  }
  return base;
}

PersistResult<graph::TraversalGraph> load_touched_elements(const MergeBase& base, const ChangedIds& changed,
                                                         std::uint64_t max_depth) {
  graph::TraversalGraph work;
  ReadOptions options;
  options.max_value_depth = max_depth;
  options.workers = 1;
  // Loading an image without elements lets the ordinary snapshot loader set up schema, catalog and
  // counters before elements are added by hand.
  KW_TRY(load_packed_snapshot(empty_image_of(base), options, work));

  // Edges first: their ends are wanted too, so each vertex chunk is read
  // at most once.
  IdSet wanted = changed.vertices;
  wanted.add_all(changed.endpoints);
  KW_ASSIGN_OR_RETURN(std::vector<ChunkRecords> edge_chunks,
                      read_wanted_elements(base, select_touched_chunks(base.manifest, kEdgeSegmentKind, changed.edges),
                                           changed.edges, max_depth));
  std::vector<DecodedElement> kept_edges;
  for (ChunkRecords& records : edge_chunks) {
    for (DecodedElement& e : records) {
      // A change of an edge's label or property names the edge alone, so its ends become known
      // here. If such an edge runs from "a" to "b" in the base, both are added to the wanted
      // vertices.
      wanted.insert(e.source.str());
      wanted.insert(e.target.str());
      kept_edges.push_back(std::move(e));
    }
  }
  // The inserts above unsealed the set, and both the chunk selection and the filter search it.
  // Wanted ids the base does not hold, such as vertices the WAL adds, are simply not found.
  wanted.seal();
  const auto vertex_chunks = select_touched_chunks(base.manifest, kVertexSegmentKind, wanted);
  KW_ASSIGN_OR_RETURN(std::vector<ChunkRecords> vertices, read_wanted_elements(base, vertex_chunks, wanted, max_depth));
  for (std::size_t k = 0; k < vertices.size(); ++k) {
    const std::string location = base.dir.join(base.manifest.segments[vertex_chunks[k]->segment].path).display();
    for (DecodedElement& v : vertices[k]) {
      // Each label is compared with those before it, so the labels A, B, A fail at the third. The
      // index k is shared with vertex_chunks, which lets the error name the chunk's file and
      // offset.
      for (std::size_t a = 1; a < v.labels.size(); ++a) {
        for (std::size_t b = 0; b < a; ++b) {
          if (v.labels[a] == v.labels[b]) {
            return merge_corrupt(location, vertex_chunks[k]->offset,
                                 "vertex '" + v.id.str() + "' repeats the label '" + v.labels[a].str() + "'");
          }
        }
      }
      work.add_vertex_record(v.id.view(), std::move(v.labels), std::move(v.properties));
    }
  }
  // Edges are added after all the vertices because add_edge_record takes the two vertices already
  // looked up in the working graph.
  for (DecodedElement& e : kept_edges) {
    const auto source = work.vertex_by_id(e.source.view());
    const auto target = work.vertex_by_id(e.target.view());
    if (!source || !target) return merge_corrupt(base.dir.display(), 0, "edge '" + e.id.str() + "' names a missing endpoint");
    std::optional<value::ShortString> label;
    if (e.has_label) label = std::move(e.labels.front());
    work.add_edge_record(std::move(e.id), std::move(label), std::move(e.properties), *source, *target);
  }
  return work;
}

bool merge_is_worth_it(MergeChoice choice, const MergeCosts& c) {
  if (choice == MergeChoice::kAlways) return true;
  if (c.base_elements == 0 || c.base_bytes <= c.chunk_size) return false;
  // In tenths of a byte encoded, wide enough that no sum overflows.
  using Wide = unsigned __int128;
  // The cap keeps the subtraction below from wrapping when the touched bytes exceed the base's.
  const std::uint64_t touched = std::min(c.touched_bytes, c.base_bytes);
  // For a base of 10,000,000 bytes, 10,000 WAL bytes and one commit with nothing touched, the
  // merge costs 41,581,920 against 100,100,000 for the encode and wins. With a negligible WAL it
  // stops paying once about 3% of the base is touched. A tie goes to the encode.
  const Wide merge =
      Wide{c.base_bytes - touched} * 4 + Wide{touched} * 200 + Wide{c.wal_bytes} * 150 + Wide{c.commits} * 81920;
  const Wide encode = (Wide{c.base_bytes} + c.wal_bytes) * 10;
  return merge < encode;
}

namespace {

// The stored bytes of the chunks a change falls into: each chunk runs to
// the next one of its segment, the last to the segment's end.
std::uint64_t touched_stored_bytes(const SnapshotManifest& m, const ChangedIds& changed) {
  IdSet vertices = changed.vertices;
  vertices.add_all(changed.endpoints);
  vertices.seal();
  std::uint64_t bytes = 0;
  const std::pair<std::uint8_t, const IdSet*> kinds[] = {{kVertexSegmentKind, &vertices},
                                                          {kEdgeSegmentKind, &changed.edges}};
  for (const auto& [kind, ids] : kinds) {
    for (const ChunkIndexEntry* c : select_touched_chunks(m, kind, *ids)) {
      // The selected pointers lead into m.chunks, so the difference is the chunk's row and the
      // next row is its neighbour. In a segment of 9,000 bytes with chunks at 100 and 4,100, the
      // first counts 4,000 bytes and the second 4,900.
      const std::size_t i = static_cast<std::size_t>(c - m.chunks.data());
      const std::uint64_t end = i + 1 < m.chunks.size() && m.chunks[i + 1].segment == c->segment
                                    ? m.chunks[i + 1].offset
                                    : m.segments[c->segment].length;
      // An end at or before the chunk's start counts as nothing instead of wrapping to a huge
      // number.
      bytes += end > c->offset ? end - c->offset : 0;
    }
  }
  return bytes;
}

}  // namespace

// Runs the cheap tests first and the costly steps last: sizes, then the id pass, then loading and
// replay, then writing. The new directory is created after every test here has passed, so the
// earlier returns leave no partial snapshot behind.
PersistResult<MergeOutcome> build_merged_snapshot(const MergeRequest& req) {
  MergeOutcome out;
  KW_ASSIGN_OR_RETURN(const auto snapshots, list_snapshots(req.store));
  if (snapshots.empty()) return out;  // kNoSnapshot
  const SnapshotEntry& newest = snapshots.back();
  const std::uint64_t base_commit = newest.commit;
  const std::uint64_t target = req.end.last_commit;
  if (target <= base_commit) {
    out.kind = MergeOutcome::Kind::kUpToDate;
    out.commit = base_commit;
    return out;
  }

  // The segments to read: none started after the published end or after
  // the segment of a refused record (the next open removes those), and
  // from the last one that can hold the commit after the base on.
  KW_ASSIGN_OR_RETURN(std::vector<WalSegment> segments, list_wal_segments(req.store));
  std::erase_if(segments, [&](const WalSegment& s) {
    return s.first_commit > req.end.segment || (req.root.refused_record && s.first_commit > req.root.refused_record->first);
  });
  const std::uint64_t start = base_commit == UINT64_MAX ? base_commit : base_commit + 1;
  std::size_t from = 0;
  // Finds the last segment starting at or before the commit after the base. With a base at 100 and
  // segments starting at 1, 60 and 120, commit 101 belongs to the one at 60, so reading starts
  // there. If none qualifies, all are read.
  for (std::size_t i = segments.size(); i-- > 0;) {
    if (segments[i].first_commit <= start) {
      from = i;
      break;
    }
  }
  std::vector<MergeWalRead> reads;
  std::uint64_t wal_bytes = 0;
  for (std::size_t i = from; i < segments.size(); ++i) {
    MergeWalRead r{segments[i], std::nullopt};
    std::uint64_t size = 0;
    if (auto len = req.store.dir->len(segments[i].path.rel)) size = *len;
    if (segments[i].first_commit == req.end.segment) {
      // Commits may go on being appended to this segment, so both the read and the counted size
      // stop at its durable length.
      r.limit = req.end.offset;
      size = std::min(size, req.end.offset);
    }
    wal_bytes += size;
    reads.push_back(std::move(r));
  }
  if (wal_bytes > req.wal_limit) {
    out.kind = MergeOutcome::Kind::kTooLarge;
    out.wal_bytes = wal_bytes;
    return out;
  }

  KW_ASSIGN_OR_RETURN(const MergeBase base, read_merge_base(newest.path, base_commit));
  MergeCosts costs;
  costs.wal_bytes = wal_bytes;
  costs.base_elements = base.manifest.vertex_count + base.manifest.edge_count;
  costs.chunk_size = base.manifest.chunk_size;
  costs.commits = req.wal_records;
  for (const SegmentEntry& seg : base.manifest.segments) {
    costs.base_bytes = seg.length > UINT64_MAX - costs.base_bytes ? UINT64_MAX : costs.base_bytes + seg.length;
  }
  // The lambda captures by reference, so it reports the touched bytes as they stand at the call: 0
  // the first time, the measured sum the second.
  const auto encode_cheaper = [&] {
    out.kind = MergeOutcome::Kind::kEncodeCheaper;
    out.wal_bytes = wal_bytes;
    out.base_bytes = costs.base_bytes;
    out.touched_bytes = costs.touched_bytes;
    return out;
  };
  // Asked before the WAL is read, with no chunk touched yet and the
  // commits the store counted, and again once the WAL's own pass has
  // counted them and its ids tell which chunks the merge would rewrite.
  if (!merge_is_worth_it(req.choice, costs)) return encode_cheaper();
  const std::uint64_t depth = req.read.max_value_depth;
  KW_ASSIGN_OR_RETURN(WalChanges changes, collect_wal_changes(reads, base_commit, target, depth));
  const std::uint64_t end = std::max(changes.last_commit, base_commit);
  // The WAL may hold no commit after the base even though the published end is later. The base
  // then already covers all there is.
  if (end == base_commit) {
    out.kind = MergeOutcome::Kind::kUpToDate;
    out.commit = base_commit;
    return out;
  }
  costs.touched_bytes = touched_stored_bytes(base.manifest, changes.ids);
  costs.commits = changes.commits;
  if (!merge_is_worth_it(req.choice, costs)) return encode_cheaper();
  KW_ASSIGN_OR_RETURN(const auto listings, read_snapshot_listings(req.store));
  for (const SnapshotListing& l : listings) {
    if (l.commit_seq == end) {
      out.kind = MergeOutcome::Kind::kUpToDate;
      out.commit = end;
      return out;
    }
  }
  // A bad name is refused before the elements are loaded and the WAL is replayed.
  KW_TRY(check_snapshot_name(listings, req.options.name));

  KW_ASSIGN_OR_RETURN(graph::TraversalGraph work, load_touched_elements(base, changes.ids, depth));
  RecoveryRequest replay;
  replay.loaded = std::move(work);
  // The replay is bound to the last commit the id pass saw, not to the requested target. A later
  // commit could touch elements that were not loaded.
  replay.target = RecoveryTarget{RecoveryTarget::CommitSeq{end}};
  for (const auto& [id, bound] : lineage_bounds(req.root)) replay.lineages.push_back({id, bound, 0});
  KW_ASSIGN_OR_RETURN(replay.journals, open_wal_reads(reads));
  replay.read_options = req.read;
  replay.check_before_images = true;
  KW_ASSIGN_OR_RETURN(Recovered replayed, load_packed_snapshot_and_replay(std::move(replay)));
  // The collected ids describe the first reading. A replay ending elsewhere would not match them,
  // and the writer uses both together.
  if (replayed.graph.last_commit_seq() != end) {
    return merge_corrupt(req.store.join("wal").display(), 0,
                      "the WAL read twice ends at different commits (" + std::to_string(end) + ", then " +
                          std::to_string(replayed.graph.last_commit_seq()) + ")");
  }
  // A replayed unit commits at the replay's own time; the snapshot holds
  // the time the last commit was made.
  replayed.graph.set_last_commit(end, std::max(replayed.report.last_commit_time, base.manifest.last_commit_at));
  // The replay stops at the merge's last commit. When a rollback moved the
  // store to that very commit and nothing was committed since, the state it
  // reached is where the newer lineage starts, so the snapshot is the newer
  // lineage's (lineages are listed newest first).
  for (std::size_t i = req.root.lineages.size(); i-- > 1;) {
    if (req.root.lineages[i].lineage == replayed.graph.lineage_id() && req.root.lineages[i - 1].base_commit == end) {
      replayed.graph.set_lineage_id(req.root.lineages[i - 1].lineage);
    }
  }
  if (replayed.graph.lineage_id() != req.root.lineage) {
    return merge_corrupt(base.dir.display(), 16,
                      "the snapshot and the WAL end in another lineage than the store's GRAPH file");
  }

  out.stats.base_commit = base_commit;
  out.stats.commits = changes.commits;
  out.stats.wal_bytes = wal_bytes;
  out.stats.vertices_changed = changes.ids.vertices.size();
  out.stats.edges_changed = changes.ids.edges.size();
  KW_ASSIGN_OR_RETURN(NewSnapshotDir fresh, NewSnapshotDir::create(req.store, end));
  // The writer adds its own copy and chunk counts to the same stats. The directory is finished
  // after this succeeds, so a failed write returns before the snapshot is put in place.
  KW_TRY(write_merged_snapshot(base, changes.ids, replayed.graph, req.options, depth, fresh.temporary(), out.stats));
  KW_ASSIGN_OR_RETURN(auto done, fresh.finish());
  const MergeStats& st = out.stats;
  const std::string message = "merge checkpoint at commit " + std::to_string(end) + ": " +
                              std::to_string(st.commits) + " commits onto snapshot " + std::to_string(base_commit) +
                              ", " + std::to_string(st.segments_copied) + " segments copied (" +
                              std::to_string(st.bytes_copied) + " bytes), " + std::to_string(st.segments_rewritten) +
                              " rewritten into " + std::to_string(st.segments_written) + " (" +
                              std::to_string(st.chunks_kept) + " chunks carried over, " +
                              std::to_string(st.chunks_merged) + " merged)";
  base::emit_diagnostic({base::DiagnosticLevel::Debug, "knotwarden::store", message, {}});
  out.kind = MergeOutcome::Kind::kMerged;
  out.listing = std::move(done.second);
  return out;
}

}  // namespace knotwarden::persist
