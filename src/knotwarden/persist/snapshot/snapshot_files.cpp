/*
 * Saves and loads packed snapshot files and streams a shared graph to a byte sink. Each file call
 * first picks its file system with files_for, then hands the work to the packed snapshot code. The
 * plain variants pass the persistence error through as it is, while the other two turn it into a
 * graph error that names the file. Nothing is kept between calls.
 */
#include "knotwarden/persist/snapshot/snapshot_files.hpp"

#include <memory>
#include <utility>

#include "knotwarden/error/graph_io_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/base/expected.hpp"
#include "knotwarden/persist/file/confined_file_system.hpp"

namespace knotwarden::persist {

namespace {

// The file system of one call: the real one, or one confined to the root.
struct CallFiles {
  // Empty when there is no root; fs then points at the shared system object, which is not owned
  // here. Otherwise fs points into this object, and moving the struct leaves that pointer valid
  // because only the ownership moves.
  std::unique_ptr<ConfinedFileSystem> confined;
  FileSystem* fs = nullptr;
};

PersistResult<CallFiles> files_for(const std::optional<std::string>& root, std::string_view context) {
  CallFiles out;
  // Only an absent root means unconfined: a root that is present but empty still goes to
  // ConfinedFileSystem::open.
  if (!root) {
    out.fs = &posix_file_system();
    return out;
  }
  auto opened = ConfinedFileSystem::open(*root);
  // A root that cannot be opened becomes an Io error, so save_snapshot_file reports it as a
  // FileWrite failure like any other Io error.
  if (!opened) return std::unexpected(error::PersistError(error::PersistError::Io{context, std::move(opened.error())}));
  out.confined = std::move(*opened);
  out.fs = out.confined.get();
  return out;
}

}  // namespace

Error snapshot_file_error(const std::string& path, error::PersistError e) {
  return error::box_io_error(error::GraphIoError::Snapshot{path, error::Boxed<error::PersistError>(std::move(e))});
}

PersistResult<SnapshotSummary> export_snapshot(const graph::SharedGraph& graph, SnapshotSink& sink) {
  // Held until the writer returns, so a slow sink prolongs the read lock.
  const graph::ReadGuard guard(graph);
  return write_packed_snapshot(guard.graph(), sink, SnapshotOptions{});
}

PersistResult<SnapshotSummary> save_snapshot_file_plain(const graph::SharedGraph& g, const std::string& path,
                                                        const std::optional<std::string>& file_root,
                                                        const SnapshotOptions& options) {
  KW_ASSIGN_OR_RETURN(CallFiles files, files_for(file_root, "writing the snapshot"));
  return save_packed_snapshot_file(*files.fs, g, path, options);
}

PersistResult<graph::TraversalGraph> load_snapshot_file_plain(const std::string& path,
                                                              const std::optional<std::string>& file_root,
                                                              const ReadOptions& options) {
  KW_ASSIGN_OR_RETURN(CallFiles files, files_for(file_root, "reading the snapshot"));
  return load_packed_snapshot_file(*files.fs, path, options);
}

Result<SnapshotSummary> save_snapshot_file(const graph::TraversalGraph& held, const std::string& path,
                                           const std::optional<std::string>& file_root,
                                           const SnapshotOptions& options, std::string_view shown) {
  // Not routed through save_snapshot_file_plain, which takes a SharedGraph; here the caller
  // already holds the graph.
  auto files = files_for(file_root, "writing the snapshot");
  // Both failures land in one result, so the branch below translates either.
  auto saved = files ? save_packed_snapshot_file(*files->fs, held, path, options)
                     : PersistResult<SnapshotSummary>(std::unexpected(std::move(files.error())));
  if (!saved) {
    std::string where(shown.empty() ? std::string_view(path) : shown);
    // A file that cannot be written is said once, by the system's own
    // words; what the snapshot writer refused keeps its own form.
    if (const auto* io = saved.error().get_if<error::PersistError::Io>()) {
      return fail(error::box_io_error(error::GraphIoError::FileWrite{std::move(where), io->source}));
    }
    return fail(snapshot_file_error(where, std::move(saved.error())));
  }
  return *saved;
}

Result<graph::TraversalGraph> load_snapshot_file(const std::string& path, const std::optional<std::string>& file_root,
                                                 const ReadOptions& options, std::string_view shown) {
  auto loaded = load_snapshot_file_plain(path, file_root, options);
  // Unlike a save, a load keeps the Snapshot form for Io errors too.
  if (!loaded) return fail(snapshot_file_error(std::string(shown.empty() ? std::string_view(path) : shown),
                                               std::move(loaded.error())));
  return std::move(*loaded);
}

}  // namespace knotwarden::persist
