// Rebuilding a graph state from a packed snapshot image (or from nothing)
// and the journals written after it, up to a target: Graph.recover, and a
// store's state at a commit, a time or a mark. The loader is the packed
// snapshot's; the replay is read_journal_records.
//
// One call on one thread; the request is consumed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/persist/journal/journal_reader.hpp"
#include "knotwarden/persist/snapshot/packed_snapshot.hpp"

namespace knotwarden::persist {

struct RecoveryRequest {
  // A graph that already holds a state; the replay continues it.
  std::optional<graph::TraversalGraph> loaded;
  // Where the image is loaded, or the replay starts, without `loaded`.
  graph::TraversalGraph storage;
  std::optional<std::string> image;  // a whole packed snapshot file
  RecoveryTarget target;
  std::vector<LineageEntry> lineages;
  std::vector<std::unique_ptr<JournalSource>> journals;  // in replay order
  ReadOptions read_options;
  bool check_before_images = false;
};

struct Recovered {
  RecoveryReport report;
  graph::TraversalGraph graph;
};

PersistResult<Recovered> load_packed_snapshot_and_replay(RecoveryRequest request);

}  // namespace knotwarden::persist
