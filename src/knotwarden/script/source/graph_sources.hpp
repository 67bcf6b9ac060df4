// The graph sources: scripts that want a graph of their own rather than the
// host's behind `g` call GraphSource::empty(), GraphSource::tinkerpop_modern(),
// GraphSource::file_tree() or GraphSource::file(path) (or the same names
// without the prefix). Each call builds a new graph that belongs to the
// script: its writes need nobody's leave and nothing of it reaches the host.
// A schema map (g.infer_schema(), g.get_schema()) gives one too, its schema
// as a graph: to_graph(), subgraph(label) and subgraph_labels(labels).
//
// Reading graph files is the io area's, which stands above this one: it
// hands its loader in through set_graph_file_loader. Until it has, `file`
// answers that the feature is not there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/base/os/confined_dir.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/traversal_graph.hpp"

namespace knotwarden::script {

struct RegistrationEngine;

// The namespace object `GraphSource` of the script scope: it carries
// nothing; its methods are the four sources (`GraphSource.empty()`).
struct ScriptGraphSource {};
engine::Dynamic graph_source_token();

// Loads the graph file at `path` (already checked and resolved against the
// caller's file root) into a new graph.
// `root`: the directory the file must be opened from, when the caller's
// authorizer confines files to one.
// `memory_limit`: the bytes the calling run's memory budget (its graph's
// `memory.limit`) leaves, none without one; a file whose graph says it
// needs more is refused before it is read.
using GraphFileLoader = Result<graph::TraversalGraph> (*)(std::string_view path,
                                                          const std::optional<std::string>& root,
                                                          std::optional<std::uint64_t> memory_limit);

// Installs the loader `file` uses; any thread, any time (the last one
// installed wins).
void set_graph_file_loader(GraphFileLoader loader);

// The graph files a run read through `file`, for the scope's life on this
// thread (a run holds one from start to end): each path is read once, and
// every later call with it answers its own copy of what that read gave, so
// that what is written through one call's graph stays unseen by another.
// A call that finds the file changed since (another stamp: the run exported
// over it, say) reads it again and keeps that read. The copies are made from
// the first call's graph while nothing has written it; once it was
// written, the file is read again, once, and kept as read. A graph
// with definitions is not copied (the copy carries none): its path is read
// at every call. An inner scope (a run inside a run) keeps its own.
// Without a scope every call reads its file.
class FileGraphScope {
 public:
  FileGraphScope();
  ~FileGraphScope();
  FileGraphScope(const FileGraphScope&) = delete;
  FileGraphScope& operator=(const FileGraphScope&) = delete;

  struct Read {
    std::string path;  // as resolved by the access check
    // The file's graph as read, once the first call's was written.
    std::unique_ptr<const graph::TraversalGraph> graph;
    // Until then, the first call's graph (kept for the run, also when the
    // script let it go) and its commit sequence when it was read.
    std::shared_ptr<graph::SharedGraph> first;
    std::uint64_t first_seq = 0;
    // The file as it was when the run read it: a later call that finds
    // another file there (the run exported over it, say) reads it again.
    base::os::FileStamp stamp;
  };
  std::vector<Read> reads;

 private:
  FileGraphScope* outer_;
};

// Registers the four sources into a module installed both as the static
// module "GraphSource" and among the global modules, and as methods of the
// namespace object.
void graph_sources_registrar(RegistrationEngine& registry);

}  // namespace knotwarden::script

namespace knotwarden::engine {
template <>
struct CustomTypeName<script::ScriptGraphSource> {
  static constexpr std::string_view value = "knotwarden::script::source::ScriptGraphSource";
};
}  // namespace knotwarden::engine
