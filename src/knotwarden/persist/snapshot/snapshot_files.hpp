// Packed snapshot files as the rest of the program reaches them: the graph
// operation `export_snapshot` (a whole graph to a byte sink under its read
// lock, with the writer's default options), saves and loads of a named file
// inside the caller's file root (an access policy's root, or anywhere when
// there is none), the script method `export_snapshot` (script_snapshot.hpp)
// and the errors they raise.
//
// Under a root every path is walked from the root's descriptor
// (ConfinedFileSystem), as the exchange formats' files are. Every entry runs
// on the calling thread and may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "knotwarden/error/persist_error.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::persist {

// A persistence failure on the file `path` (as the caller named it), as
// graph, script and Python errors carry it: "Snapshot '{path}': ...".
Error snapshot_file_error(const std::string& path, error::PersistError e);

// Takes the graph's read lock and writes the whole graph with the default
// options (no name, 256 MiB segments, 1 MiB chunks, compressed).
PersistResult<SnapshotSummary> export_snapshot(const graph::SharedGraph& graph, SnapshotSink& sink);

// The file replaced durably (a temporary beside it, synced, renamed over
// it, the directory synced); on any failure the old file stays as it was.
// `held` is read by the caller's hold of the graph. Errors name the file as
// `shown` (the path itself when empty).
Result<SnapshotSummary> save_snapshot_file(const graph::TraversalGraph& held, const std::string& path,
                                           const std::optional<std::string>& file_root,
                                           const SnapshotOptions& options = {}, std::string_view shown = {});

// As save_snapshot_file, with the persistence error itself: Graph.save
// raises it as its own text and keeps the path beside it. An Io error of the
// context kCreatingFile means the file itself could not be created or
// replaced (nothing was written).
// The shared graph's read lock is taken for the writing alone.
PersistResult<SnapshotSummary> save_snapshot_file_plain(const graph::SharedGraph& g, const std::string& path,
                                                        const std::optional<std::string>& file_root,
                                                        const SnapshotOptions& options = {});

// As load_snapshot_file, with the persistence error itself (Graph.load);
// an Io error of the context kOpeningSnapshot is the failure to open it.
PersistResult<graph::TraversalGraph> load_snapshot_file_plain(const std::string& path,
                                                              const std::optional<std::string>& file_root,
                                                              const ReadOptions& options);

// A new graph from the file, under the options' memory limit; errors name
// the file as save_snapshot_file's do.
Result<graph::TraversalGraph> load_snapshot_file(const std::string& path, const std::optional<std::string>& file_root,
                                                 const ReadOptions& options, std::string_view shown = {});

}  // namespace knotwarden::persist
