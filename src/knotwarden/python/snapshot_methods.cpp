// graph.save and Graph.load: packed snapshot files (persist/snapshot). The
// interpreter lock is released around the file work; save holds the graph's
// read lock while it writes, so no unit commits meanwhile. A save replaces
// the file durably (the previous file stays whole on any failure).
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "knotwarden/error/graph_io_error.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/file_io.hpp"
#include "knotwarden/io/graph_files.hpp"
#include "knotwarden/persist/snapshot/snapshot_files.hpp"
#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/graph_methods.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"
#include "knotwarden/script/source/graph_sources.hpp"
#include "knotwarden/script/source/source_access.hpp"
#include "knotwarden/traversal/plan/access_checks.hpp"

namespace knotwarden::python {

namespace {

bool put_u64(PyObject* dict, const char* key, std::uint64_t v) {
  PyObject* n = PyLong_FromUnsignedLongLong(v);
  if (n == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, n);
  Py_DECREF(n);
  return rc == 0;
}

// The numeric limit of memory_limit, none for absent or "auto".
bool snapshot_memory_limit(PyObject* arg, std::optional<std::uint64_t>& out) {
  if (is_absent(arg)) return true;
  if (PyUnicode_Check(arg)) return true;  // "auto" (checked with the graph's options)
  std::uint64_t limit = 0;
  if (!read_u64(arg, "memory_limit", limit)) return false;
  if (limit == 0) {
    PyErr_SetString(PyExc_ValueError, "memory_limit must be a positive number of bytes or \"auto\"");
    return false;
  }
  out = limit;
  return true;
}

bool ends_with_kpack(std::string_view path) {
  constexpr std::string_view kEnding = ".kpack";
  if (path.size() < kEnding.size()) return false;
  const std::string_view tail = path.substr(path.size() - kEnding.size());
  for (std::size_t i = 0; i < kEnding.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kEnding[i]) return false;
  }
  return true;
}

// GraphSource::file: packed snapshots here (this area stands on both
// persist and io), under the calling run's memory room, every other kind by
// the exchange formats' reader. Under
// a file root the file is opened by descriptor from the root, as every other
// file a script names, so that a link swapped in cannot lead outside it.
Result<graph::TraversalGraph> load_graph_file_by_kind(std::string_view path, const std::optional<std::string>& root,
                                                      std::optional<std::uint64_t> memory_limit) {
  if (!ends_with_kpack(path)) return io::load_graph_file(path, io::FileAccess{root});
  persist::ReadOptions options;
  options.memory_limit = memory_limit;
  return persist::load_snapshot_file(std::string(path), root, options);
}

// The file request of a save or load under `policy` (none: everything is
// allowed, files anywhere): the path to open and the root to open it from,
// or the refusal.
struct PolicyFile {
  std::string path;
  std::optional<std::string> root;
};

Result<PolicyFile> policy_file(const std::shared_ptr<const access::Authorizer>& authorizer, std::string_view op,
                               error::ActionKind action, const std::string& path) {
  traversal::TraversalAccess access;
  access.authorizer = authorizer;
  KW_ASSIGN_OR_RETURN(std::string resolved, script::check_file_access(access, op, action, path));
  PolicyFile out{std::move(resolved), authorizer->file_root()};
  // Under a root the path is walked again from the root's descriptor.
  if (out.root) out.path = path;
  return out;
}

}  // namespace

void install_graph_file_loader() { script::set_graph_file_loader(&load_graph_file_by_kind); }

PyObject* graph_save(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    GraphRecord* record = graph_record(self);
    if (record == nullptr) return nullptr;
    PyObject* parsed[3];
    if (!parse_fastcall({"save", {"path", "name", "policy"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string path;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    persist::SnapshotOptions options;
    if (!is_absent(parsed[1]) && !read_str(parsed[1], "name", options.name)) return nullptr;
    std::shared_ptr<const access::Authorizer> authorizer;
    if (!policy_authorizer(*state, parsed[2], authorizer)) return nullptr;
    std::shared_ptr<graph::SharedGraph> g = record->graph;
    if (!usable_after_fork(*state, *g, false)) return nullptr;
    Result<persist::SnapshotSummary> saved = without_interpreter_lock([&]() -> Result<persist::SnapshotSummary> {
      // Scripts' export_snapshot asks the same: read on the data, create on
      // the file.
      traversal::TraversalAccess access;
      access.authorizer = authorizer;
      error::AccessRequestBuf read_data;
      read_data.action = error::ActionKind::kRead;
      // The request's resource starts as Data with no element kind.
      if (std::optional<Error> refused = traversal::check_step_access(access, "save", read_data)) {
        return fail(std::move(*refused));
      }
      KW_ASSIGN_OR_RETURN(PolicyFile file, policy_file(authorizer, "save", error::ActionKind::kCreate, path));
      const graph::ReadGuard guard(*g);
      return persist::save_snapshot_file(guard.graph(), file.path, file.root, options, path);
    });
    if (!saved) return raise_record(*state, saved.error());
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    if (!put_u64(dict, "commit_seq", saved->commit_seq) || !put_u64(dict, "vertex_count", saved->vertex_count) ||
        !put_u64(dict, "edge_count", saved->edge_count)) {
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  });
}

PyObject* graph_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    PyObject* parsed[4];
    if (!parse_fastcall({"load", {"path", "memory_limit", "memory_headroom", "policy"}, 1, 1}, args, nargs, kwnames,
                        parsed)) {
      return nullptr;
    }
    std::string path;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    std::shared_ptr<const access::Authorizer> authorizer;
    if (!policy_authorizer(*state, parsed[3], authorizer)) return nullptr;
    persist::ReadOptions options;
    if (!snapshot_memory_limit(parsed[1], options.memory_limit)) return nullptr;
    std::optional<std::uint64_t> headroom;
    if (!is_absent(parsed[2]) && !read_u64(parsed[2], "memory_headroom", headroom.emplace())) return nullptr;
    Result<graph::TraversalGraph> loaded = without_interpreter_lock([&]() -> Result<graph::TraversalGraph> {
      KW_ASSIGN_OR_RETURN(PolicyFile file, policy_file(authorizer, "load", error::ActionKind::kRead, path));
      return persist::load_snapshot_file(file.path, file.root, options, path);
    });
    if (!loaded) return raise_record(*state, loaded.error());
    std::shared_ptr<graph::SharedGraph> g = graph::SharedGraph::make(std::move(*loaded));
    {
      const graph::WriteGuard guard(*g);
      if (!apply_memory_options(guard.graph(), parsed[1], headroom)) return nullptr;
    }
    return new_python_graph(*state, std::move(g));
  });
}

}  // namespace knotwarden::python
