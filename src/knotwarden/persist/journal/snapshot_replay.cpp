/*
 * Chooses the graph a replay starts from (a loaded graph first, then a snapshot image, then bare
 * storage) and passes it with the journals to read_journal_records, whose report is returned
 * together with the graph.
 */
#include "knotwarden/persist/journal/snapshot_replay.hpp"

#include "knotwarden/error/graph_error.hpp"

namespace knotwarden::persist {

namespace {

using PE = error::PersistError;

PE unsupported(std::string_view what) {
  return PE(error::GraphError(error::GraphError::Unsupported{what}));
}

}  // namespace

PersistResult<Recovered> load_packed_snapshot_and_replay(RecoveryRequest request) {
  bool state_loaded = true;
  graph::TraversalGraph g;
  if (request.loaded) {
    g = std::move(*request.loaded);
  } else if (request.image) {
    // Checked before the storage is moved from. The counts cover live elements only.
    if (request.storage.live_vertex_count() != 0 || request.storage.live_edge_count() != 0) {
      return std::unexpected(unsupported("loading a snapshot into a storage that holds elements"));
    }
    g = std::move(request.storage);
    KW_TRY(load_packed_snapshot(*request.image, request.read_options, g));
  } else {
    if (request.storage.live_vertex_count() != 0 || request.storage.live_edge_count() != 0) {
      return std::unexpected(unsupported("recovering into a storage that holds elements"));
    }
    g = std::move(request.storage);
    // Tells the replay that it starts from no state; the other two branches leave the flag true.
    state_loaded = false;
  }
  // The request was taken by value, so its lineages and journals can be moved out here.
  ReplayOptions options{request.read_options.max_value_depth, request.read_options.memory_limit,
                        std::move(request.lineages), request.check_before_images};
  KW_ASSIGN_OR_RETURN(RecoveryReport report,
                      read_journal_records(g, state_loaded, std::move(request.journals), request.target, options));
  return Recovered{std::move(report), std::move(g)};
}

}  // namespace knotwarden::persist
