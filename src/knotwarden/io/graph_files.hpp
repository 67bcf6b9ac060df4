// The ways into and out of the exchange formats: an import into a live
// shared graph as one unit (all or nothing, under the graph's write lock, so
// its readers see it before or after, never half), a load into a new graph,
// and exports under the graph's read lock that replace the target file only
// once it is complete.
//
// Paths pass through the caller's file root (an access policy's root, or
// none) like every other file access. Every entry runs on the calling thread
// and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/io/graphson/graphson_reader.hpp"
#include "knotwarden/io/graphson/graphson_report.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph
namespace knotwarden::value {
class PropertyMap;
}  // namespace knotwarden::value

namespace knotwarden::io {

class ByteSink;
class ByteSource;

// Where the files of one call may live: the access policy's file root, or
// anywhere when there is none.
struct FileAccess {
  std::optional<std::string> file_root;
};

// ---- GraphML ------------------------------------------------------------

// Imports the document as one unit. `options` are the caller's run options
// (their memory settings override the graph's); null for none.
Status import_graphml(graph::SharedGraph& graph, ByteSource& source,
                      const value::PropertyMap* options);
Status import_graphml_file(graph::SharedGraph& graph, std::string_view path,
                           const FileAccess& access = {});
// An import of the file `path` into `target` refused by the target's
// schema at its first violation (`refused`) answers the schema's report of
// the whole file instead, as a schema set over the same data would: the
// file is read again into a graph of its own that holds the schema's types
// but checks nothing, and the schema is then set on that graph. Any other
// error, and a file that cannot be checked alone (edges that end at
// vertices only the target holds, a read that fails), keep `refused`.
Error graphml_schema_report(Error refused, const graph::TraversalGraph& target, std::string_view path,
                            const FileAccess& access);
// A new graph holding the document; no unit, no lock, no budget.
Result<graph::TraversalGraph> load_graphml(ByteSource& source);
Result<graph::TraversalGraph> load_graphml_file(std::string_view path,
                                                const FileAccess& access = {});

// Writes the document under the graph's read lock; the sink is neither
// flushed nor closed.
Status export_graphml(const graph::SharedGraph& graph, ByteSink& sink, bool indent);
// The file is written beside the target under a temporary name and renamed
// over it when complete.
Status export_graphml_file(const graph::SharedGraph& graph, std::string_view path,
                           bool indent = false, const FileAccess& access = {});

// The forms for a graph the caller already holds (for writing, to import):
// an import inside the caller's open unit is a nested unit of it.
Status import_graphml(graph::TraversalGraph& held, ByteSource& source, const value::PropertyMap* options);
Status export_graphml_file(const graph::TraversalGraph& held, std::string_view path, bool indent,
                           const FileAccess& access = {});

// ---- GraphSON ------------------------------------------------------------

// Imports the file's vertices and edges as one unit and answers the report;
// `options` as for import_graphml.
Result<GraphSONImportReport> import_graphson(graph::SharedGraph& graph, ByteSource& source,
                                             const value::PropertyMap* options,
                                             const GraphSONImport& importer = {});
Result<GraphSONImportReport> import_graphson_file(graph::SharedGraph& graph, std::string_view path,
                                                  const FileAccess& access = {});

struct LoadedGraphSON {
  graph::TraversalGraph graph;
  GraphSONImportReport report;
};
Result<LoadedGraphSON> load_graphson(ByteSource& source, const GraphSONImport& importer = {});
Result<LoadedGraphSON> load_graphson_file(std::string_view path, const FileAccess& access = {});

// One vertex per line under the graph's read lock; the sink gets whole lines.
Status export_graphson(const graph::SharedGraph& graph, ByteSink& sink);
Status export_graphson_file(const graph::SharedGraph& graph, std::string_view path,
                            const FileAccess& access = {});
// The forms for a held graph, as for GraphML.
Result<GraphSONImportReport> import_graphson(graph::TraversalGraph& held, ByteSource& source,
                                             const value::PropertyMap* options);
Status export_graphson_file(const graph::TraversalGraph& held, std::string_view path,
                            const FileAccess& access = {});

// ---- By file name ---------------------------------------------------------

// A new graph from a file, the reader chosen by the lower-cased ending:
// ".json", ".jsonl" and ".graphson" GraphSON (a report that holds skipped
// data is raised as the warning event "GraphSON import skipped data" with
// the field `report`); ".xml" and ".graphml" GraphML; anything else
// UnsupportedFormat.
Result<graph::TraversalGraph> load_graph_file(std::string_view path, const FileAccess& access = {});

}  // namespace knotwarden::io
