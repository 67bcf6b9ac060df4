// Packed snapshots (.kpack): one file holding a whole graph, its schema and
// its catalog of definitions. The format (header "KNWDPACK", sections
// manifest, schema.json and one per segment, a CRC-32C trailer; segments
// "KNWDSEGM" of checksummed chunks; the manifest "KNWDMANI" with two copies
// of its fixed block) is described in docs/formats/kpack.md.
//
// write_packed_snapshot reads a graph whose read lock the caller holds;
// load_packed_snapshot fills an empty graph that nobody else sees yet and
// checks every part of the file against the manifest as it goes. Chunks of
// one segment decode on worker threads; a worker that cannot start or fails
// leaves its work to the calling thread, so nothing reaches std::terminate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/persist/file/durable_file.hpp"

namespace knotwarden::graph {
class FrozenRecords;
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::persist {

struct SnapshotOptions {
  std::optional<std::uint64_t> created_at;  // microseconds since the epoch; now when absent
  std::string name;
  std::uint64_t segment_size = 268435456;
  std::uint32_t chunk_size = 1048576;
  bool compress = true;
  // Threads that gather, sort and encode the elements; 0 asks the
  // processor count. The file is the same whatever the count.
  unsigned workers = 0;
  // Written in place of the graph's own: a repair writes the state a store
  // opened in maintenance mode serves as a new store, under a lineage of
  // its own and without the auto-ids that refused commits and dry runs
  // drew from that state meanwhile.
  struct Identity {
    unsigned __int128 lineage = 0;
    std::uint64_t vertex_sequence = 0;
    std::uint64_t edge_sequence = 0;
  };
  std::optional<Identity> identity;
  // Called after each slice of a frozen graph's reading, with no lock of
  // the graph held (tests of the writers that go on meanwhile).
  std::function<void()> after_slice_for_testing;
};

// The context of the failure to open a snapshot file at all.
inline constexpr std::string_view kOpeningSnapshot = "opening the snapshot";

struct ReadOptions {
  std::optional<std::uint64_t> memory_limit;
  // What `memory_limit` must leave above the manifest's estimate: set by a
  // caller whose limit becomes the loaded graph's memory budget, so that a
  // graph that fits its limit exactly is not left without room for a single
  // run. The refusal names the estimate and this room together.
  std::uint64_t room_above_estimate = 0;
  std::uint64_t max_value_depth = 128;
  // Worker threads for chunk decoding; 0 asks the processor count.
  unsigned workers = 0;
};

struct SnapshotSummary {
  std::uint64_t commit_seq = 0;
  std::uint64_t vertex_count = 0;
  std::uint64_t edge_count = 0;
};

// A definition as the catalog section stores it. Kinds this build does not
// decode stay opaque bytes; a critical one (flags bit 0) must not be written
// back by a build that cannot maintain it.
struct DefinitionRecord {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::string name;
  std::string payload;
  bool critical() const { return (flags & 1) != 0; }
};
// The kinds this build maintains (the catalog's own kinds).
bool definition_kind_known(std::uint8_t kind);
// The guard of every writer that rewrites a catalog: the refusal text for
// the first critical definition, in the catalog's order, of a kind this
// build does not maintain; none when there is no such definition.
std::optional<std::string> find_unmaintainable_definition(std::span<const DefinitionRecord> catalog);

// The byte sink of a writer (a FileWriter, a string).
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  virtual PersistResult<void> write(std::string_view bytes) = 0;
};

// The graph's catalog of definitions is stored with it; `definitions` adds
// records in their stored form beside it (the catalog's own win a clash).
// A critical definition of a kind this build does not decode refuses the save.
PersistResult<SnapshotSummary> write_packed_snapshot(const graph::TraversalGraph& g, SnapshotSink& sink,
                                                     const SnapshotOptions& options,
                                                     const std::vector<DefinitionRecord>& definitions = {});

// A graph frozen for a snapshot while writers go on: its records kept as
// they stood (graph::FrozenRecords) and the rest of what a snapshot holds
// (catalog, schema, the manifest's facts) read at the same moment.
// Move-only; owned by the writer that froze it.
class FrozenSnapshot {
 public:
  struct Head;
  FrozenSnapshot();
  FrozenSnapshot(FrozenSnapshot&&) noexcept;
  FrozenSnapshot& operator=(FrozenSnapshot&&) noexcept;
  ~FrozenSnapshot();
  // The commit it stands at.
  std::uint64_t commit_seq() const;

 private:
  friend PersistResult<std::optional<FrozenSnapshot>> freeze_for_snapshot(const graph::TraversalGraph& g,
                                                                          const SnapshotOptions& options);
  friend PersistResult<std::optional<SnapshotSummary>> write_frozen_snapshot(const graph::SharedGraph& g,
                                                                             FrozenSnapshot frozen,
                                                                             SnapshotSink& sink,
                                                                             const SnapshotOptions& options);
  std::unique_ptr<Head> head_;
  std::shared_ptr<const graph::FrozenRecords> records_;
};

// (Shared access to `g`, a SharedGraph's.) The graph frozen for
// write_frozen_snapshot, under the lock the caller holds now; none while
// another freeze is attached to it. A catalog it cannot store refuses here.
PersistResult<std::optional<FrozenSnapshot>> freeze_for_snapshot(const graph::TraversalGraph& g,
                                                                 const SnapshotOptions& options);
// The snapshot of the frozen state, as write_packed_snapshot writes the
// graph it stood for, the caller holding no lock of `g`: the records are
// read in short slices, each under `g`'s read lock taken for it, so that
// commits go on meanwhile (each writer copies what it changes first). The
// freeze is detached on return. None when the frozen state was lost before
// anything reached the sink (the graph was replaced, or a writer's copy
// ran out of memory): the caller writes the graph under its lock instead.
PersistResult<std::optional<SnapshotSummary>> write_frozen_snapshot(const graph::SharedGraph& g, FrozenSnapshot frozen,
                                                                    SnapshotSink& sink, const SnapshotOptions& options);

// The catalog goes into `target` (known kinds decoded and held to the
// catalog's rules, a record that fails refuses the load; other kinds kept
// as bytes); the records as read are also handed back in `definitions`
// when given.
PersistResult<void> load_packed_snapshot(std::string_view file, const ReadOptions& options,
                                         graph::TraversalGraph& target,
                                         std::vector<DefinitionRecord>* definitions = nullptr);

// What a manifest (the content of a snapshot's manifest section) says of
// its snapshot, after every check of the manifest itself.
struct ManifestListing {
  std::string name;
  std::uint64_t commit_seq = 0;
  std::uint64_t vertex_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t segment_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t definition_count = 0;
};
PersistResult<ManifestListing> read_snapshot_manifest(std::string_view bytes);

// graph.save and export_snapshot: the file replaced durably.
PersistResult<SnapshotSummary> save_packed_snapshot_file(FileSystem& fs, const graph::TraversalGraph& g,
                                                         const std::string& path, const SnapshotOptions& options);
// As above for a shared graph, read as it stood at one commit while commits
// go on: frozen under its read lock, then read in short slices each under
// the lock for itself alone (write_frozen_snapshot); under the lock for the
// whole encode where no freeze can be had. No lock of the graph is held
// when the file is synced and takes the target's name (so the last
// InterruptCheck ask comes with none held).
PersistResult<SnapshotSummary> save_packed_snapshot_file(FileSystem& fs, const graph::SharedGraph& g,
                                                         const std::string& path, const SnapshotOptions& options);
// Graph.load and GraphSource::file: the whole file read (bounded by its
// size), then loaded.
PersistResult<graph::TraversalGraph> load_packed_snapshot_file(FileSystem& fs, const std::string& path,
                                                               const ReadOptions& options);

}  // namespace knotwarden::persist

namespace knotwarden::persist {

// A definition in its stored form and back, as the catalog section stores
// it; the journal's definition changes use the same form.
std::expected<DefinitionRecord, std::string> definition_to_record(const graph::Definition& d);
std::expected<graph::Definition, std::string> definition_of_record(const DefinitionRecord& r,
                                                                   std::uint64_t max_depth);

}  // namespace knotwarden::persist
