// The checkpoint merge: a store's new snapshot built from its files alone,
// the newest snapshot (the base) and the WAL written since, without reading
// the live graph or taking its lock. The WAL after the base is read twice:
// once for the ids its commits touch, once to replay those commits onto a
// small working graph holding only the base's touched vertices and edges
// (read chunk by chunk, each chunk checked against its checksum and the
// manifest's chunk index). The new snapshot then copies every base segment
// that holds no touched id, byte for byte and checked against the base
// manifest, and writes each touched segment again: its untouched chunks as
// they are stored, the others decoded and merged with the working graph's
// versions. Formats: docs/formats/kpack.md and docs/formats/store.md.
//
// The merge sees the WAL only up to the published end it is given (the
// active segment up to its durable length, no segment started after it, no
// commit after its last commit), so commits go on while it runs. It writes
// nothing but a new snapshots/tmp-* directory, which becomes the snapshot
// only after it was synced, every file read back against the manifest's
// lengths and checksums, and renamed.
//
// One call on the caller's thread (the checkpoint, under the store mutex:
// one snapshot writer per store at a time); it reads the base's touched
// chunks on a few threads of its own, joined before it goes on.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "knotwarden/persist/journal/journal_writer.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/persist/store/root_file.hpp"
#include "knotwarden/persist/store/snapshot_dir.hpp"
#include "knotwarden/persist/store/store_dir.hpp"

namespace knotwarden::persist {

struct MergeRequest {
  // The WAL writer's published end: the first commit of the segment it
  // appends to, that segment's durable length and the last durable commit.
  JournalEnd::Position end;
  DirPath store;
  RootRecord root;  // the store's copy of GRAPH
  SnapshotOptions options;
  ReadOptions read;  // the store's memory budget and value-nesting limit
  // The most WAL bytes one merge reads; past it the loaded graph is encoded.
  std::uint64_t wal_limit = 0;
};

// Ids ordered by their bytes (a proper prefix first).
using IdSet = std::set<std::string, std::less<>>;

// The ids a run of commits touches.
struct ChangedIds {
  IdSet vertices;   // added, dropped, relabelled or with a property change
  IdSet edges;      // added, dropped, relabelled or with a property change
  IdSet endpoints;  // both ends of every added or dropped edge
};

struct MergeStats {
  std::uint64_t base_commit = 0;
  std::uint64_t commits = 0;
  std::uint64_t wal_bytes = 0;
  std::uint64_t vertices_changed = 0;
  std::uint64_t edges_changed = 0;
  std::uint64_t segments_copied = 0;
  std::uint64_t bytes_copied = 0;
  std::uint64_t segments_rewritten = 0;
  std::uint64_t segments_written = 0;
  std::uint64_t chunks_kept = 0;    // carried into a rewritten segment as stored
  std::uint64_t chunks_merged = 0;  // decoded, merged and encoded again
};

struct MergeOutcome {
  enum class Kind : std::uint8_t { kMerged, kUpToDate, kTooLarge, kNoSnapshot };
  Kind kind = Kind::kNoSnapshot;
  MergeStats stats;
  SnapshotListing listing;       // kMerged: the new snapshot
  std::uint64_t commit = 0;      // kUpToDate: the snapshot that covers the end
  std::uint64_t wal_bytes = 0;   // kTooLarge: what the merge would have read
};

StoreResult<MergeOutcome> build_merged_snapshot(const MergeRequest& request);

// ---- The parts, for the merge's own tests ------------------------------------

// The base snapshot as the merge reads it.
struct MergeBase {
  DirPath dir;
  std::uint64_t commit = 0;
  SnapshotManifest manifest;
  std::string schema;  // schema.json, checked against the manifest
};

StoreResult<MergeBase> read_merge_base(const DirPath& dir, std::uint64_t commit);

// A chunk of a base segment read on its own: its frame checked against its
// checksum and its row of the chunk index, then decoded (ids in order and
// the range the index gives).
StoreResult<ChunkRecords> read_base_chunk(const MergeBase& base, const ChunkIndexEntry& entry,
                                          std::uint64_t max_depth);

// A packed image with the manifest's fields, `schema` (its length and
// checksum put in the manifest) and catalog but no element: loading it
// gives a graph all of them as a load of the whole snapshot does.
std::string empty_snapshot_image(const SnapshotManifest& manifest, std::string_view schema);

// The base's schema, definitions, lineage and counters, and exactly those
// base vertices and edges the changes touch (the changed ones and both ends
// of every changed edge), read only from the chunks whose id range holds a
// wanted id.
StoreResult<graph::TraversalGraph> load_touched_elements(const MergeBase& base, const ChangedIds& changed,
                                                         std::uint64_t max_depth);

// Writes the new snapshot into `tmp` (the files only; the caller finishes
// the directory): untouched base segments copied, touched ones written
// again from their stored chunks and the replayed working graph.
StoreResult<void> write_merged_snapshot(const MergeBase& base, const ChangedIds& changed,
                                        const graph::TraversalGraph& work, const SnapshotOptions& options,
                                        std::uint64_t max_depth, const DirPath& tmp, MergeStats& stats);

}  // namespace knotwarden::persist
