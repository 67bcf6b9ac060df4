/*
 * Joins the format readers and writers to graphs, files and locks. An import into an existing
 * graph hands a reader callback to the unit helpers, which call it with the graph and a memory
 * budget; a load fills a fresh graph with the budget off. The path forms open a FileSource and
 * pass it to the stream forms, while exports to a path run a writer inside write_file_replacing.
 * Forms that take a SharedGraph go through a guard or import_as_unit, and forms that take a held
 * TraversalGraph take no lock here. A shared GraphML file import that the schema refuses is
 * followed by a second, separate read of the file to build a fuller report.
 */
#include "knotwarden/io/graph_files.hpp"

#include <utility>

#include "knotwarden/base/diagnostics.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/graph_lock.hpp"
#include "knotwarden/graph/graph_schema.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graphml/graphml_reader.hpp"
#include "knotwarden/io/graphml/graphml_writer.hpp"
#include "knotwarden/io/graphson/graphson_writer.hpp"
#include "knotwarden/io/import_budget.hpp"
#include "knotwarden/io/import_unit.hpp"

namespace knotwarden::io {

namespace {

// These names go to the unit helpers with each import, and the GraphML one also to the budget of
// the schema report's second read, so both reads run under the same name.
constexpr std::string_view kGraphMLImport = "GraphML import";
constexpr std::string_view kGraphSONImport = "GraphSON import";

Result<FileSource> open_source(std::string_view path, const FileAccess& access) {
  return FileSource::open(path, access.file_root);
}

// The reader takes its budget by reference, so the switched-off one needs a local to live in for
// the length of the read.
Status read_graphml_new(graph::TraversalGraph& g, ByteSource& source) {
  ImportBudget off = ImportBudget::off();
  return read_graphml(g, source, off);
}

// Whether `e` is a schema's refusal of an element.
bool is_schema_refusal(const Error& e) {
  // Looks beneath any wrapping errors first. The graph error may then be the root itself or sit
  // inside a GraphIoError, so both shapes are tried before asking for a SchemaError.
  const error::TraverserError& root = error::root_cause(*e);
  const error::GraphError* graph = root.get_if<error::GraphError>();
  if (graph == nullptr) {
    const error::GraphIoError* io = root.get_if<error::GraphIoError>();
    graph = io != nullptr ? io->get_if<error::GraphError>() : nullptr;
  }
  return graph != nullptr && graph->get_if<error::SchemaError>() != nullptr;
}

// Only the path's tail is folded, so `ending` must be given in lower case. "G.JSON" matches
// ".json", while a path shorter than the ending never matches. Folding covers A to Z alone and
// does not depend on the locale.
bool ends_with_lower(std::string_view path, std::string_view ending) {
  if (path.size() < ending.size()) return false;
  const std::string_view tail = path.substr(path.size() - ending.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ending[i]) return false;
  }
  return true;
}

}  // namespace

Status import_graphml(graph::SharedGraph& graph, ByteSource& source,
                      const value::PropertyMap* options) {
  return import_as_unit(graph, options, kGraphMLImport,
                        [&](graph::TraversalGraph& g, ImportBudget& budget) -> Status {
                          return read_graphml(g, source, budget);
                        });
}

Status import_graphml(graph::TraversalGraph& held, ByteSource& source, const value::PropertyMap* options) {
  return import_in_unit(held, options, kGraphMLImport,
                        [&](graph::TraversalGraph& g, ImportBudget& budget) -> Status {
                          return read_graphml(g, source, budget);
                        });
}

Status import_graphml_file(graph::SharedGraph& graph, std::string_view path,
                           const FileAccess& access) {
  // Opened before the graph is touched: a path that cannot be opened returns here with no unit
  // begun.
  KW_ASSIGN_OR_RETURN(FileSource source, open_source(path, access));
  Status imported = import_graphml(graph, source, nullptr);
  if (imported.has_value()) return imported;
  // Taken only after the import has returned, so the two locks never overlap. The schema consulted
  // below is therefore the one the graph has now.
  const graph::ReadGuard guard(graph);
  return fail(graphml_schema_report(std::move(imported).error(), guard.graph(), path, access));
}

Error graphml_schema_report(Error refused, const graph::TraversalGraph& target, std::string_view path,
                            const FileAccess& access) {
  if (!is_schema_refusal(refused)) return refused;
  graph::GraphSchema schema;
  {
    // The schema is copied inside this block so that its lock is released before the file is read
    // again, which may take long.
    const graph::SchemaState& state = *target.schema_state();
    const graph::SharedGuard guard(state.lock);
    if (state.schema.mode == SchemaMode::kNone) return refused;
    schema = graph::clone_schema(state.schema);
  }
  // Two copies are needed: this one, with its mode off, lets elements in unchecked during the
  // read, and `schema` keeps its mode for the check at the end.
  graph::GraphSchema types_only = graph::clone_schema(schema);
  types_only.mode = SchemaMode::kNone;
  graph::TraversalGraph alone;
  // From here on a failure belongs to the side graph and not to the import, so the caller gets the
  // original refusal back.
  if (!alone.replace_schema(std::move(types_only)).has_value()) return refused;
  // Opens the path afresh because the import has already consumed its own source.
  Result<FileSource> source = open_source(path, access);
  if (!source) return refused;
  // Measured as the import was: the target's limit over what the target
  // holds and this read adds.
  ImportBudget budget = import_memory_budget(target, nullptr, kGraphMLImport);
  {
    // Its scope closes before the schema is set, so the bulk load has ended by the time the whole
    // graph is checked.
    const graph::BulkLoad load(alone, 0, 0);
    if (!read_graphml(alone, *source, budget).has_value()) return refused;
  }
  // Setting the checking schema over the loaded data yields the report. Success means the file
  // alone breaks no rule, which leaves nothing better to answer than `refused`.
  Status checked = alone.replace_schema(std::move(schema));
  if (checked.has_value()) return refused;
  return std::move(checked).error();
}

Result<graph::TraversalGraph> load_graphml(ByteSource& source) {
  return load_new_graph([&](graph::TraversalGraph& g) { return read_graphml_new(g, source); });
}

Result<graph::TraversalGraph> load_graphml_file(std::string_view path, const FileAccess& access) {
  KW_ASSIGN_OR_RETURN(FileSource source, open_source(path, access));
  return load_graphml(source);
}

Status export_graphml(const graph::SharedGraph& graph, ByteSink& sink, bool indent) {
  const graph::ReadGuard guard(graph);
  return write_graphml(guard.graph(), sink, indent);
}

Status export_graphml_file(const graph::SharedGraph& graph, std::string_view path, bool indent,
                           const FileAccess& access) {
  // The guard lives inside the callback, so the read lock covers the writing of the document but
  // not the steps write_file_replacing takes after the callback returns.
  return write_file_replacing(path, access.file_root, [&](ByteSink& out) {
    const graph::ReadGuard guard(graph);
    return write_graphml(guard.graph(), out, indent);
  });
}

// Takes no guard, since the caller already holds the graph; it must keep holding it until this
// returns.
Status export_graphml_file(const graph::TraversalGraph& held, std::string_view path, bool indent,
                           const FileAccess& access) {
  return write_file_replacing(path, access.file_root, [&](ByteSink& out) { return write_graphml(held, out, indent); });
}

Result<GraphSONImportReport> import_graphson(graph::SharedGraph& graph, ByteSource& source,
                                             const value::PropertyMap* options,
                                             const GraphSONImport& importer) {
  return import_as_unit(graph, options, kGraphSONImport,
                        [&](graph::TraversalGraph& g, ImportBudget& budget) {
                          return read_graphson(importer, g, source, budget);
                        });
}

Result<GraphSONImportReport> import_graphson(graph::TraversalGraph& held, ByteSource& source,
                                             const value::PropertyMap* options) {
  return import_in_unit(held, options, kGraphSONImport, [&](graph::TraversalGraph& g, ImportBudget& budget) {
    return read_graphson(GraphSONImport{}, g, source, budget);
  });
}

Result<GraphSONImportReport> import_graphson_file(graph::SharedGraph& graph, std::string_view path,
                                                  const FileAccess& access) {
  KW_ASSIGN_OR_RETURN(FileSource source, open_source(path, access));
  return import_graphson(graph, source, nullptr);
}

Result<LoadedGraphSON> load_graphson(ByteSource& source, const GraphSONImport& importer) {
  // The load callback can answer only a Status, so the report leaves it through this captured
  // local. If the load fails, the report is dropped with it.
  GraphSONImportReport report;
  KW_ASSIGN_OR_RETURN(graph::TraversalGraph g, load_new_graph([&](graph::TraversalGraph& fresh) -> Status {
    ImportBudget off = ImportBudget::off();
    KW_ASSIGN_OR_RETURN(report, read_graphson(importer, fresh, source, off));
    return {};
  }));
  return LoadedGraphSON{std::move(g), std::move(report)};
}

Result<LoadedGraphSON> load_graphson_file(std::string_view path, const FileAccess& access) {
  KW_ASSIGN_OR_RETURN(FileSource source, open_source(path, access));
  return load_graphson(source);
}

Status export_graphson(const graph::SharedGraph& graph, ByteSink& sink) {
  const graph::ReadGuard guard(graph);
  return write_graphson(guard.graph(), sink);
}

Status export_graphson_file(const graph::SharedGraph& graph, std::string_view path,
                            const FileAccess& access) {
  return write_file_replacing(path, access.file_root, [&](ByteSink& out) {
    const graph::ReadGuard guard(graph);
    return write_graphson(guard.graph(), out);
  });
}

Status export_graphson_file(const graph::TraversalGraph& held, std::string_view path, const FileAccess& access) {
  return write_file_replacing(path, access.file_root, [&](ByteSink& out) { return write_graphson(held, out); });
}

Result<graph::TraversalGraph> load_graph_file(std::string_view path, const FileAccess& access) {
  // The ending alone decides; the content is not looked at. ".graphson" needs its own test because
  // it does not end in ".json".
  if (ends_with_lower(path, ".json") || ends_with_lower(path, ".jsonl") ||
      ends_with_lower(path, ".graphson")) {
    KW_ASSIGN_OR_RETURN(LoadedGraphSON loaded, load_graphson_file(path, access));
    if (loaded.report.has_skips()) {
      // `text` must outlive the event, as the field holds only a view of it.
      const std::string text = loaded.report.render();
      const base::DiagnosticField fields[] = {{"report", std::string_view(text)}};
      base::emit_diagnostic({base::DiagnosticLevel::Warn, "knotwarden::io::graphson",
                             "GraphSON import skipped data", fields});
    }
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(loaded.graph);
  }
  if (ends_with_lower(path, ".xml") || ends_with_lower(path, ".graphml")) {
    return load_graphml_file(path, access);
  }
  // Reached without opening the file, so an unknown or absent ending gives this error even when
  // the path does not exist.
  return fail(error::box_io_error(error::GraphIoError::UnsupportedFormat{std::string(path)}));
}

}  // namespace knotwarden::io
