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

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/persist/journal/journal_writer.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/records/snapshot_dir.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

enum class MergeChoice : std::uint8_t {
  kCheaper,     // the user's checkpoint and the close's
  kOffTheLock,  // the checkpoint thread's: as kCheaper, since an encode holds up no commit either
  kAlways,      // within the WAL bound, whatever the cost (the merge's own tests)
};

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
  // The records the store counted since its last checkpoint: what the
  // merge's cost is first guessed by, before its own pass counts them.
  std::uint64_t wal_records = 0;
  // When to merge rather than let the loaded graph be encoded.
  MergeChoice choice = MergeChoice::kCheaper;
};

// What a merge and an encode of the loaded graph would read and write.
struct MergeCosts {
  std::uint64_t wal_bytes = 0;    // the WAL since the base
  std::uint64_t base_bytes = 0;   // the base's segments as stored
  std::uint64_t base_elements = 0;
  // The stored bytes of the base chunks a change falls into, which the
  // merge decodes and encodes again (0 until the WAL's ids are known: the
  // least the merge can cost).
  std::uint64_t touched_bytes = 0;
  std::uint64_t chunk_size = 0;   // the store's
  std::uint64_t commits = 0;      // in the WAL since the base
};

// Whether a merge is worth building, by what it would read and write
// against an encode of the loaded graph. Both write the new snapshot and
// sync it. The encode reads the whole graph in memory on all cores: about
// the base's stored bytes and what the WAL added, each byte encoded once.
// The merge, on one thread, reads the WAL twice (decoding every record,
// then replaying it onto a working graph), copies the base's untouched
// chunks as they are stored and decodes, merges and encodes again the
// touched ones. Measured at 100k/1M through Python, per byte against a
// byte encoded: a byte copied costs 0.4, a touched byte 20, a WAL byte 15
// (both passes), and each commit besides its bytes as much as 8 KiB
// encoded (about 55 us over the two passes); so one small commit merges in
// 0.4x an encode's time, and a hundred commits spread over every vertex
// chunk cost as much as the encode. An empty base, or one no larger than a
// chunk, is always encoded over: there is nothing, or only what the merge
// would rewrite, to reuse.
[[nodiscard]] bool merge_is_worth_it(MergeChoice choice, const MergeCosts& costs);

// Ids ordered by their bytes (a proper prefix first), each once. Gathered
// in any order, then sealed: one sort and one pass drop repeats, so the
// merge's bookkeeping grows with the ids it touches, not with a tree's
// node allocations and string compares at every insert. Lookups need a
// sealed set.
class IdSet {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  void insert(std::string id) {
    ids_.push_back(std::move(id));
    sealed_ = false;
  }
  void insert(std::string_view id) { insert(std::string(id)); }
  void insert(const char* id) { insert(std::string(id)); }
  // Appends another set's ids (sealed or not).
  void add_all(const IdSet& other) {
    ids_.insert(ids_.end(), other.ids_.begin(), other.ids_.end());
    sealed_ = false;
  }
  void seal() {
    if (sealed_) return;
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    ids_.shrink_to_fit();
    sealed_ = true;
  }
  [[nodiscard]] bool sealed() const { return sealed_; }
  [[nodiscard]] bool empty() const { return ids_.empty(); }
  [[nodiscard]] std::size_t size() const { return ids_.size(); }
  [[nodiscard]] const_iterator begin() const { return ids_.begin(); }
  [[nodiscard]] const_iterator end() const { return ids_.end(); }
  [[nodiscard]] const_iterator lower_bound(std::string_view id) const {
    return std::lower_bound(ids_.begin(), ids_.end(), id,
                            [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  }
  [[nodiscard]] bool contains(std::string_view id) const {
    const auto it = lower_bound(id);
    return it != ids_.end() && std::string_view(*it) == id;
  }

 private:
  std::vector<std::string> ids_;
  bool sealed_ = true;
};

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
  enum class Kind : std::uint8_t { kMerged, kUpToDate, kTooLarge, kNoSnapshot, kEncodeCheaper };
  Kind kind = Kind::kNoSnapshot;
  MergeStats stats;
  SnapshotListing listing;       // kMerged: the new snapshot
  std::uint64_t commit = 0;      // kUpToDate: the snapshot that covers the end
  std::uint64_t wal_bytes = 0;   // kTooLarge, kEncodeCheaper: what the merge would have read
  std::uint64_t base_bytes = 0;  // kEncodeCheaper: the base's stored bytes
  std::uint64_t touched_bytes = 0;  // kEncodeCheaper: of those, what it would have rewritten, when known
};

PersistResult<MergeOutcome> build_merged_snapshot(const MergeRequest& request);

// ---- The parts, for the merge's own tests ------------------------------------

// The base snapshot as the merge reads it.
struct MergeBase {
  DirPath dir;
  std::uint64_t commit = 0;
  SnapshotManifest manifest;
  std::string schema;  // schema.json, checked against the manifest
};

PersistResult<MergeBase> read_merge_base(const DirPath& dir, std::uint64_t commit);

// A chunk of a base segment read on its own: its frame checked against its
// checksum and its row of the chunk index, then decoded (ids in order and
// the range the index gives).
PersistResult<ChunkRecords> read_base_chunk(const MergeBase& base, const ChunkIndexEntry& entry,
                                          std::uint64_t max_depth);

// A packed image with the manifest's fields, `schema` (its length and
// checksum put in the manifest) and catalog but no element: loading it
// gives a graph all of them as a load of the whole snapshot does.
std::string empty_snapshot_image(const SnapshotManifest& manifest, std::string_view schema);

// The base's schema, definitions, lineage and counters, and exactly those
// base vertices and edges the changes touch (the changed ones and both ends
// of every changed edge), read only from the chunks whose id range holds a
// wanted id.
PersistResult<graph::TraversalGraph> load_touched_elements(const MergeBase& base, const ChangedIds& changed,
                                                         std::uint64_t max_depth);

// Writes the new snapshot into `tmp` (the files only; the caller finishes
// the directory): untouched base segments copied, touched ones written
// again from their stored chunks and the replayed working graph.
PersistResult<void> write_merged_snapshot(const MergeBase& base, const ChangedIds& changed,
                                        const graph::TraversalGraph& work, const SnapshotOptions& options,
                                        std::uint64_t max_depth, const DirPath& tmp, MergeStats& stats);

}  // namespace knotwarden::persist
