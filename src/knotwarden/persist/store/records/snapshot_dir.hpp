// Snapshot directories of a store: snapshots/<commit as 20 digits>/ holding
// the segment files (v-NNNNNN.seg, e-NNNNNN.seg), schema.json and manifest,
// the same parts a packed snapshot (.kpack) holds as sections. A snapshot
// is written into snapshots/tmp-<32 hex digits>, every file synced, the
// directory synced, read back and checked, then renamed to its final name
// and snapshots/ synced: it exists complete and checked or not at all.
// Reading packs the directory back into a packed snapshot image for the one
// loader. Format: docs/formats/store.md.
//
// One writer of snapshots per store at a time (the store's own rule);
// readers need no lock, since finished snapshots never change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"
#include "knotwarden/persist/store/dir/store_dir.hpp"

namespace knotwarden::persist {

inline constexpr std::uint64_t kManifestLimit = 268435456;

struct SnapshotListing {
  std::uint64_t commit_seq = 0;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t last_commit_at = 0;
  std::uint64_t vertex_count = 0;
  std::uint64_t edge_count = 0;
  std::uint32_t chunk_size = 0;
};

// Reserves snapshots/tmp-<hex> for a snapshot of `commit`; refuses a commit
// that already has a snapshot (Store "write the snapshot", SnapshotExists).
// Dropped unfinished, it removes its temporary directory.
class NewSnapshotDir {
 public:
  static PersistResult<NewSnapshotDir> create(const DirPath& store, std::uint64_t commit);
  NewSnapshotDir(NewSnapshotDir&& other) noexcept;
  NewSnapshotDir& operator=(NewSnapshotDir&&) = delete;
  ~NewSnapshotDir();
  const DirPath& temporary() const { return tmp_; }
  // Syncs, checks every file's length and checksum, renames into place and
  // syncs snapshots/.
  PersistResult<std::pair<DirPath, SnapshotListing>> finish();

 private:
  NewSnapshotDir(DirPath snapshots, DirPath tmp, DirPath final_dir)
      : snapshots_(std::move(snapshots)), tmp_(std::move(tmp)), final_(std::move(final_dir)) {}
  DirPath snapshots_;
  DirPath tmp_;
  DirPath final_;
  bool done_ = false;
};

// Every file of the graph's snapshot into `dir` (the temporary directory),
// each created new and synced; the graph is read under the caller's lock.
PersistResult<SnapshotSummary> write_snapshot_files(const DirPath& dir, const graph::TraversalGraph& g,
                                                  const SnapshotOptions& options);
// The packed snapshot stream as a snapshot directory's files, written as
// the encoder hands the stream over: each file created new in `dir` (the
// temporary directory) and written through a buffer, and all of them
// synced by done(), once the stream is whole. For an encoder that holds no
// lock of the graph while it writes (a frozen reading), so that nothing is
// held in memory twice. `dir` must outlive it.
class SnapshotFilesSink final : public SnapshotSink {
 public:
  explicit SnapshotFilesSink(const DirPath& dir);
  SnapshotFilesSink(const SnapshotFilesSink&) = delete;
  SnapshotFilesSink& operator=(const SnapshotFilesSink&) = delete;
  ~SnapshotFilesSink() override;
  PersistResult<void> write(std::string_view bytes) override;
  PersistResult<void> done();

 private:
  struct Split;
  std::unique_ptr<Split> split_;
};

// A snapshot image held in memory as the encoder wrote it, so that the
// graph's lock covers the encode alone: the files are written and synced
// from it afterwards (write_files, once). It holds about the image's size,
// which the encoder's own sealed chunks hand over as they go.
class HeldSnapshotImage final : public SnapshotSink {
 public:
  PersistResult<void> write(std::string_view bytes) override;
  // Every file of the image into `dir`, each created new and synced, as
  // write_snapshot_files writes them; the memory goes as it is written.
  PersistResult<void> write_files(const DirPath& dir);

 private:
  std::vector<std::string> pieces_;
};

// A whole new snapshot directory of the graph's current commit.
PersistResult<std::pair<DirPath, SnapshotListing>> write_snapshot_dir(const DirPath& store,
                                                                    const graph::TraversalGraph& g,
                                                                    const SnapshotOptions& options);

// The listing from the manifest's fixed block (its tail copy when the head
// one is damaged).
PersistResult<SnapshotListing> read_manifest_listing(const DirPath& snapshot);
// The packed snapshot image of a snapshot directory.
PersistResult<std::string> pack_snapshot_dir(const DirPath& snapshot);
// Every file read back against the manifest without decoding any: the
// manifest parsed with the loader's checks, schema.json and each segment
// of the length and CRC-32C it records. What a freshly written snapshot
// needs before its rename; verify decodes in full.
PersistResult<SnapshotListing> check_snapshot_files(const DirPath& snapshot);
// Reads every file back against the manifest (by loading the image).
PersistResult<SnapshotListing> check_snapshot_dir(const DirPath& snapshot, const ReadOptions& options);
// Loads the snapshot into an empty graph.
PersistResult<void> load_snapshot_dir(const DirPath& snapshot, const ReadOptions& options,
                                    graph::TraversalGraph& target);

// The first failed check of one 4,096-byte fixed block of a manifest.
std::optional<std::string> manifest_block_problem(std::string_view block);
// The file names a manifest lists, in order; a name holding "/" refers to
// another snapshot's file.
PersistResult<std::vector<std::string>> snapshot_manifest_files(const DirPath& snapshot);

// Every finished snapshot's listing, oldest first.
PersistResult<std::vector<SnapshotListing>> read_snapshot_listings(const DirPath& store);

// What an open notes about the newest snapshot's manifest: one line when
// one copy of its fixed part is damaged (the reader silently used the
// other) or when it cannot be checked; never fails.
std::vector<std::string> check_manifest_copies(const DirPath& store);

// The temporary entries an interrupted write leaves: snapshots/tmp-*, *.tmp
// files at the root, attic/removing-*. Answers how many went.
PersistResult<std::uint64_t> remove_temporary_snapshots(const DirPath& store);

}  // namespace knotwarden::persist
