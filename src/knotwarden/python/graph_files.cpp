// The Graph methods over GraphML and GraphSON files: the constructors
// Graph.from_graphml and Graph.from_graphson (a new graph, optionally with a
// schema its elements must satisfy), the imports into a live graph (one
// unit: all or nothing) and the exports.
//
// Imports release the interpreter lock before the graph's write lock is
// taken; exports keep it and take the read lock (other readers go on).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "knotwarden/error/error_class.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/schema/schema_reader.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/convert.hpp"
#include "knotwarden/python/graph_methods.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"

namespace knotwarden::python {

namespace {

enum class FileFormat : std::uint8_t { kGraphML, kGraphSON };

// One UserWarning when the import left data out; false with the exception
// of a warnings filter that turned it into an error.
bool warn_graphson_skipped(std::string_view path, const io::GraphSONImportReport& report) {
  if (!report.has_skips()) return true;
  std::string text = "GraphSON import of '" + std::string(path) + "': " + report.render();
  if (text.find('\0') != std::string::npos) text.clear();
  return PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) == 0;
}

// A new graph holding the schema (its mode replaced by `mode` when given),
// or the failure as the record to raise.
using SchemaGraph = std::variant<std::shared_ptr<graph::SharedGraph>, error::ErrorHandOver>;

SchemaGraph new_graph_with_schema(const std::string& text, const std::optional<std::string>& mode) {
  auto parsed = graph::schema::parse_schema_text(text);
  if (!parsed) return error::hand_over_schema_error(parsed.error());
  if (mode) {
    auto m = graph::schema::parse_schema_mode(*mode);
    if (!m) return error::hand_over_schema_error(m.error());
    parsed->mode = *m;
  }
  std::shared_ptr<graph::SharedGraph> g = graph::SharedGraph::make();
  if (Status set = g->set_schema(std::move(*parsed)); !set) {
    return error::hand_over_traverser_error(*set.error());
  }
  return g;
}

// What a load gives before it becomes a Graph: the graph, or the failure.
struct Loaded {
  std::shared_ptr<graph::SharedGraph> graph;
  std::optional<error::ErrorHandOver> failure;
  io::GraphSONImportReport report;
};

Loaded load_failed(const Error& e) { return Loaded{nullptr, error::hand_over_traverser_error(*e), {}}; }

template <FileFormat F>
Loaded load_plain(const std::string& path) {
  if constexpr (F == FileFormat::kGraphML) {
    Result<graph::TraversalGraph> g = io::load_graphml_file(path);
    if (!g) return load_failed(g.error());
    return Loaded{graph::SharedGraph::make(std::move(*g)), std::nullopt, {}};
  } else {
    Result<io::LoadedGraphSON> g = io::load_graphson_file(path);
    if (!g) return load_failed(g.error());
    return Loaded{graph::SharedGraph::make(std::move(g->graph)), std::nullopt, std::move(g->report)};
  }
}

// Into a graph made beforehand, as one unit of it, so that what the graph
// already holds applies to every element: a schema's types and checks, a
// memory budget (a file over the budget is refused as the import refuses
// it, rather than loaded into a graph on which every script then fails).
template <FileFormat F>
Loaded load_into(std::shared_ptr<graph::SharedGraph> g, const std::string& path) {
  if constexpr (F == FileFormat::kGraphML) {
    if (Status s = io::import_graphml_file(*g, path); !s) return load_failed(s.error());
    return Loaded{std::move(g), std::nullopt, {}};
  } else {
    Result<io::GraphSONImportReport> report = io::import_graphson_file(*g, path);
    if (!report) return load_failed(report.error());
    return Loaded{std::move(g), std::nullopt, std::move(*report)};
  }
}

template <FileFormat F>
PyObject* from_file(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    const char* name = F == FileFormat::kGraphML ? "from_graphml" : "from_graphson";
    PyObject* parsed[5];
    if (!parse_fastcall({name, {"path", "schema", "mode", "memory_limit", "memory_headroom"}, 1, 1}, args, nargs,
                        kwnames, parsed)) {
      return nullptr;
    }
    std::string path;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    std::optional<std::string> mode;
    if (!is_absent(parsed[2])) {
      if (!read_str(parsed[2], "mode", mode.emplace())) return nullptr;
    }
    std::optional<std::uint64_t> headroom;
    if (!is_absent(parsed[4])) {
      if (!read_u64(parsed[4], "memory_headroom", headroom.emplace())) return nullptr;
    }
    std::optional<std::string> schema;
    if (!is_absent(parsed[1])) {
      if (!python_to_json_text(parsed[1], schema.emplace())) return nullptr;
    } else if (mode) {
      PyErr_SetString(PyExc_ValueError, "mode applies only together with schema=");
      return nullptr;
    }

    std::shared_ptr<graph::SharedGraph> target;
    if (schema) {
      SchemaGraph made = new_graph_with_schema(*schema, mode);
      if (auto* refusal = std::get_if<error::ErrorHandOver>(&made)) return raise_error(*state, *refusal);
      target = std::get<std::shared_ptr<graph::SharedGraph>>(std::move(made));
    }
    if (!is_absent(parsed[3]) || headroom) {
      if (target == nullptr) target = graph::SharedGraph::make();
      // Nobody else holds the new graph yet.
      const graph::WriteGuard guard(*target);
      if (!apply_memory_options(guard.graph(), parsed[3], headroom)) return nullptr;
    }
    // Other Python threads go on while the file is read.
    Loaded loaded = without_interpreter_lock(
        [&] { return target != nullptr ? load_into<F>(std::move(target), path) : load_plain<F>(path); });
    if (loaded.failure) return raise_error(*state, *loaded.failure);
    if (!warn_graphson_skipped(path, loaded.report)) return nullptr;
    return new_python_graph(*state, std::move(loaded.graph));
  });
}

// The record and the one argument `path` of a method; null with the Python
// error set.
GraphRecord* path_call(const char* name, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       std::string& path) {
  GraphRecord* record = graph_record(self);
  if (record == nullptr) return nullptr;
  PyObject* parsed[1];
  if (!parse_fastcall({name, {"path"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
  if (!read_path(parsed[0], "path", path)) return nullptr;
  return record;
}

template <FileFormat F>
PyObject* import_file(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    std::string path;
    GraphRecord* record = path_call(F == FileFormat::kGraphML ? "import_graphml" : "import_graphson", self, args,
                                    nargs, kwnames, path);
    if (record == nullptr) return nullptr;
    std::shared_ptr<graph::SharedGraph> g = record->graph;
    if (!usable_after_fork(*state, *g, true)) return nullptr;
    if constexpr (F == FileFormat::kGraphML) {
      Status s = without_interpreter_lock([&] { return io::import_graphml_file(*g, path); });
      if (!s) return raise_record(*state, s.error());
    } else {
      Result<io::GraphSONImportReport> report =
          without_interpreter_lock([&] { return io::import_graphson_file(*g, path); });
      if (!report) return raise_record(*state, report.error());
      // The data stays committed even when the warning is raised.
      if (!warn_graphson_skipped(path, *report)) return nullptr;
    }
    Py_RETURN_NONE;
  });
}

template <FileFormat F>
PyObject* export_file(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    std::string path;
    GraphRecord* record = path_call(F == FileFormat::kGraphML ? "export_graphml" : "export_graphson", self, args,
                                    nargs, kwnames, path);
    if (record == nullptr) return nullptr;
    if (!usable_after_fork(*state, *record->graph, false)) return nullptr;
    // The export waits for the graph's read lock, which a script may hold
    // for long: the interpreter lock goes first (graph_methods.hpp).
    const std::shared_ptr<graph::SharedGraph> g = record->graph;
    const Status s = without_interpreter_lock([&] {
      return F == FileFormat::kGraphML ? io::export_graphml_file(*g, path) : io::export_graphson_file(*g, path);
    });
    if (!s) return raise_record(*state, s.error());
    Py_RETURN_NONE;
  });
}

}  // namespace

PyObject* graph_from_graphml(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_file<FileFormat::kGraphML>(cls, args, nargs, kwnames);
}
PyObject* graph_from_graphson(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return from_file<FileFormat::kGraphSON>(cls, args, nargs, kwnames);
}
PyObject* graph_import_graphml(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return import_file<FileFormat::kGraphML>(self, defining, args, nargs, kwnames);
}
PyObject* graph_import_graphson(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return import_file<FileFormat::kGraphSON>(self, defining, args, nargs, kwnames);
}
PyObject* graph_export_graphml(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return export_file<FileFormat::kGraphML>(self, defining, args, nargs, kwnames);
}
PyObject* graph_export_graphson(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return export_file<FileFormat::kGraphSON>(self, defining, args, nargs, kwnames);
}

}  // namespace knotwarden::python
