// graph.save and Graph.load: packed snapshot files (persist/snapshot). The
// interpreter lock is released around the file work; save holds the graph's
// read lock while it writes the content, so no unit commits meanwhile, and
// gives it back before the file is synced and renamed. A save replaces
// the file durably (the previous file stays whole on any failure).
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "knotwarden/error/error_class.hpp"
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

// Graph.save's and Graph.load's failures as their own text, the path kept
// as the exception's `path`: a file that cannot be opened or created (or
// may not be replaced) is "Error: cannot ... '<path>': <reason>", every other
// persistence failure its rendering ("Error: Corrupt packed snapshot at
// byte N: ...").
PyObject* raise_snapshot_file_error(const ModuleState& state, const error::PersistError& e, const std::string& path) {
  const auto* io = e.get_if<error::PersistError::Io>();
  if (io != nullptr && (io->context == persist::kCreatingFile || io->context == persist::kOpeningSnapshot)) {
    raise_plain_error(state, "Error: " + io->source.message());
  } else {
    raise_error(state, error::hand_over_store_error(e));
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (value != nullptr) {
    PyObject* shown = PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    // Without the attribute the exception still says what failed.
    if (shown == nullptr || PyObject_SetAttrString(value, "path", shown) < 0) PyErr_Clear();
    Py_XDECREF(shown);
  }
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

}  // namespace

// Ctrl-C during a save: the interpreter's signal handlers run once the
// content is written, before the new file takes the old one's place, and a
// KeyboardInterrupt they raise stops the save there, the previous file
// kept. Called without the interpreter lock or any graph lock.
bool python_asks_to_stop() {
  const PyGILState_STATE held = PyGILState_Ensure();
  const bool stop = PyErr_CheckSignals() != 0;
  PyGILState_Release(held);
  return stop;
}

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
    std::optional<Error> refused;
    persist::PersistResult<persist::SnapshotSummary> saved =
        without_interpreter_lock([&]() -> persist::PersistResult<persist::SnapshotSummary> {
          // Scripts' export_snapshot asks the same: read on the data, create
          // on the file.
          traversal::TraversalAccess access;
          access.authorizer = authorizer;
          error::AccessRequestBuf read_data;
          read_data.action = error::ActionKind::kRead;
          // The request's resource starts as Data with no element kind.
          refused = traversal::check_step_access(access, "save", read_data);
          if (refused) return persist::SnapshotSummary{};
          Result<PolicyFile> file = policy_file(authorizer, "save", error::ActionKind::kCreate, path);
          if (!file) {
            refused = std::move(file.error());
            return persist::SnapshotSummary{};
          }
          // Asked once the content is written and the graph's lock given
          // back: taking the interpreter lock while holding the graph's
          // could deadlock with a thread that holds the one and waits for
          // the other. A Ctrl-C during the writing is still pending then.
          const persist::InterruptCheck stop([](bool at_commit) { return at_commit && python_asks_to_stop(); });
          return persist::save_snapshot_file_plain(*g, file->path, file->root, options);
        });
    if (refused) return raise_record(*state, *refused);
    // A KeyboardInterrupt raised between the writes is the answer.
    if (PyErr_Occurred() != nullptr) return nullptr;
    if (!saved) return raise_snapshot_file_error(*state, saved.error(), path);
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
    if (!read_memory_limit_bytes(parsed[1], options.memory_limit)) return nullptr;
    options.room_above_estimate = kLoadedGraphRunRoom;
    std::optional<std::uint64_t> headroom;
    if (!is_absent(parsed[2]) && !read_u64(parsed[2], "memory_headroom", headroom.emplace())) return nullptr;
    std::optional<Error> refused;
    persist::PersistResult<graph::TraversalGraph> loaded =
        without_interpreter_lock([&]() -> persist::PersistResult<graph::TraversalGraph> {
          Result<PolicyFile> file = policy_file(authorizer, "load", error::ActionKind::kRead, path);
          if (!file) {
            refused = std::move(file.error());
            return graph::TraversalGraph();
          }
          return persist::load_snapshot_file_plain(file->path, file->root, options);
        });
    if (refused) return raise_record(*state, *refused);
    if (!loaded) return raise_snapshot_file_error(*state, loaded.error(), path);
    std::shared_ptr<graph::SharedGraph> g = graph::SharedGraph::make(std::move(*loaded));
    {
      const graph::WriteGuard guard(*g);
      if (!apply_memory_options(guard.graph(), parsed[1], headroom)) return nullptr;
    }
    return new_python_graph(*state, std::move(g));
  });
}

}  // namespace knotwarden::python
