// The two halves of a repair, over a store's files only (nothing in the
// damaged store is written, renamed or removed):
//
// - scan_store_damage reads every file of the store once and records each
//   damaged item where it lies: the root file, each snapshot's manifest
//   (both copies of its fixed part), schema, definitions, every chunk of
//   every segment, each WAL segment's header and every record frame (a
//   damaged frame costs the bytes up to the next valid one, never the rest
//   of the segment; but damage in the last segment past every snapshot is
//   the hole of the write in flight at a power loss, and the records after
//   it, that write's too, are part of no state), and which commits no
//   readable record holds.
// - build_repaired_state builds the best state those intact parts allow:
//   the newest usable snapshot's intact chunks, each damaged chunk's id
//   range from the newest older snapshot that holds it intact rolled
//   forward with the WAL (or reported lost), then every readable commit
//   after the base replayed change by change; a change that does not apply
//   as recorded marks its element as diverged and the rest goes on.
//
// Memory: the scan holds one file at a time; the state is one graph, and a
// donor graph holds only the elements of one damaged id range.
//
// Single-threaded; everything here belongs to the one call that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/snapshot/snapshot_manifest.hpp"
#include "knotwarden/persist/store/checkpoint/checkpoint_merge.hpp"
#include "knotwarden/persist/store/core/open_report.hpp"
#include "knotwarden/persist/store/records/maintenance_report.hpp"
#include "knotwarden/persist/store/records/marks_file.hpp"
#include "knotwarden/persist/store/records/root_file.hpp"
#include "knotwarden/persist/store/repair/repair.hpp"

namespace knotwarden::persist {

// The family of a damage item. Not stored; the numbers follow the order
// in which the families are described to users.
enum class DamageKind : std::uint8_t {
  kRootFile = 0,
  kSnapshotUnusable = 1,
  kManifestCopy = 2,
  kSnapshotSchema = 3,
  kSnapshotDefinitions = 4,
  kSegmentFile = 5,
  kChunk = 6,
  kWalSegment = 7,
  kWalRecord = 8,
  kMissingCommits = 9,
  kForeignLineage = 10,
  kContainerProblem = 12,
  kMarksFile = 13,  // the marks index, which the WAL's mark records rebuild
};

struct CommitSpan {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;  // none: every commit from `first` on
};

struct ScanItem {
  DamagedItem item;  // location, offset, reason, ids, commits, donor
  DamageKind kind = DamageKind::kRootFile;
  std::optional<std::uint64_t> snapshot_commit;
};

struct ChunkStatus {
  std::optional<std::size_t> item;  // set exactly when the chunk is damaged
  ChunkIndexEntry entry;
  std::uint8_t segment_kind = 0;
  bool damaged() const { return item.has_value(); }
};

struct ScannedSnapshot {
  MergeBase base;    // its directory, commit and manifest (base.schema unused)
  std::string rel;  // relative to the store
  std::optional<std::string> schema_text;  // none: lost
  std::optional<std::size_t> schema_item;
  bool definitions_intact = true;
  std::optional<std::size_t> definitions_item;
  std::vector<ChunkStatus> chunks;
};

struct ScannedWal {
  std::uint64_t first_commit = 0;
  DirPath path;
};

struct WalRecordEntry {
  std::optional<std::size_t> damaged_item;  // a damaged entry, else a commit
  std::uint64_t commit_seq = 0;
  std::size_t segment = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct DamageScan {
  std::vector<ScanItem> items;
  std::vector<std::string> notes;
  std::optional<RootRecord> root;
  std::vector<ScannedSnapshot> snapshots;  // usable ones, oldest first
  std::vector<ScannedWal> wal;
  std::vector<WalRecordEntry> records;
  std::vector<std::pair<U128, std::uint64_t>> lineages_seen;  // (lineage, first commit), as met
  std::vector<CommitSpan> lost_commits;
  // Every readable mark record, in WAL order: what a damaged or missing
  // marks index is rebuilt from.
  std::vector<Mark> wal_marks;
};

// Fails only when the store's kind, its snapshots or its WAL segments
// cannot be listed, or its root file is of an older format.
PersistResult<DamageScan> scan_store_damage(const DirPath& store, const StoreOptions& options);

struct RepairedState {
  graph::TraversalGraph state;
  std::optional<std::uint64_t> base;
  std::vector<std::string> repaired;
  std::vector<CommitSpan> lost_commits;
  std::vector<IdRange> lost_id_ranges;
  std::vector<std::pair<std::string, bool>> lost_elements;  // id, is an edge
  std::vector<RepairOutcome::Diverged> diverged;
  std::optional<std::uint64_t> lineage_approximate_before;
  std::vector<StoreLineage> lineages;  // newest first; rebuilt without a root file
  std::uint32_t chunk_size = 1048576;
};

// Never fails: what cannot be read becomes an item, a note, a lost range or
// a diverged element. The scan's items get their commits and donors.
RepairedState build_repaired_state(DamageScan& scan, const StoreOptions& options);

// Everything a repair writes and reports besides the state itself, taken
// from one scan and the state built from it. A store opened in maintenance
// mode keeps it beside the state it serves: while the store holds its
// LOCK nothing changes its files, so a repair of that store writes the
// state the open built instead of building it a second time.
struct RepairPlan {
  // Complete but for the marks not carried and the report, which the
  // repair adds once the new store verifies.
  RepairOutcome outcome;
  std::vector<StoreLineage> lineages;  // the damaged store's chain, newest first
  std::uint32_t chunk_size = 1048576;
  bool damage_continue = false;
  // The state's auto-id sequences as built: what the new store continues
  // from, whatever a refused commit or a dry run drew from the state since.
  std::uint64_t vertex_sequence = 0;
  std::uint64_t edge_sequence = 0;
  std::vector<Mark> wal_marks;  // the scan's, for a damaged or missing marks index
};

// Moves the scan's and the state's findings into the plan; the state keeps
// its graph.
RepairPlan plan_repair(DamageScan& scan, RepairedState& state, const StoreOptions& options);

// Writes `state` (read under the caller's lock, when it is shared) as a
// new store in `dest` under a lineage of its own; answers that lineage.
PersistResult<U128> write_repaired_store(const DirPath& dest, const graph::TraversalGraph& state, const RepairPlan& plan,
                                       const StoreOptions& options);

// Verifies the store written in `dest` (removing it, and what `existed`
// says was not there, when it does not verify) and completes the outcome:
// the marks not carried from `store` and the report. A caller that owns
// the state frees it first: the verification loads the new store whole.
PersistResult<RepairOutcome> finish_repair(const DirPath& store, const DirPath& dest, bool existed, U128 lineage,
                                         const RepairPlan& plan);

// "vertex ids a..=b" / "edge ids a..=b".
std::string id_range_text(const IdRange& r);
// How the maintenance report classes a scan item.
DamagedItemKind presented_kind(DamageKind k);

}  // namespace knotwarden::persist
