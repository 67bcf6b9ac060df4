// The Graph methods that work without a script: the file constructors and
// the import and export methods (graph_files.cpp), and the schema methods
// (schema_methods.cpp). graph_type.cpp puts them into the class's method
// table; this header also holds what they share with it.
//
// Each releases the interpreter lock only around native work that touches
// no Python object, and never waits for a graph lock while holding it: a
// script run on the main thread's own stack takes the interpreter lock now
// and then, whatever graph lock it holds, to run the signal handlers
// (script_worker.hpp).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/traversal_graph.hpp"
#include "knotwarden/python/module_state.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::python {

// The state of the module whose class defines a METH_METHOD method.
ModuleState* defining_state(PyTypeObject* defining);

// The memory_limit keyword as a reader's budget: its refusals raised
// (false), a number of bytes, or none for absent and "auto".
bool read_memory_limit_bytes(PyObject* memory_limit, std::optional<std::uint64_t>& bytes);

// What a numeric memory_limit of Graph.load and Graph.recover must leave
// above the snapshot's estimate: the limit becomes the loaded graph's memory
// budget, and a graph that filled it exactly would refuse every script (even
// `1 + 1`, whose text alone has no room). A script's text, its compiled tree
// and a small traversal of a small graph take a few KiB.
inline constexpr std::uint64_t kLoadedGraphRunRoom = 64 * 1024;

// Sets the graph's memory options from the two keywords (the headroom read
// already). False with the Python error set.
bool apply_memory_options(graph::TraversalGraph& g, PyObject* memory_limit,
                          std::optional<std::uint64_t> headroom);

// Raises an error record as the exception its kinds choose.
PyObject* raise_record(const ModuleState& state, const Error& error);

// Whether this process may use `g` as a method asks (a graph inherited
// through fork() takes no writes; graph::check_usable_after_fork); false
// with the refusal raised. Before any lock of the graph is taken: a parent's
// thread may have held it at the fork.
bool usable_after_fork(const ModuleState& state, const graph::SharedGraph& g, bool write);

// Whether a Ctrl-C is pending: runs the interpreter's signal handlers and
// answers true when one raised (the exception is left set). Called without
// the interpreter lock, and without any graph lock (taking the interpreter
// lock under one could deadlock with a thread holding it that waits for
// the graph); an InterruptCheck asks it at an operation's last point of
// return.
bool python_asks_to_stop();

// Runs `work` with the interpreter lock released; a C++ exception that
// escapes is rethrown once the lock is held again (for the entry's guard).
template <typename Work>
auto without_interpreter_lock(Work&& work) -> decltype(work()) {
  std::optional<decltype(work())> out;
  std::exception_ptr escaped;
  Py_BEGIN_ALLOW_THREADS
  try {
    out.emplace(work());
  } catch (...) {
    escaped = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (escaped) std::rethrow_exception(escaped);
  return std::move(*out);
}

// ---- graph_files.cpp ----------------------------------------------------
PyObject* graph_from_graphml(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_from_graphson(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_import_graphml(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_import_graphson(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_export_graphml(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_export_graphson(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames);

// ---- snapshot_methods.cpp ----------------------------------------------
PyObject* graph_save(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);
PyObject* graph_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Hands the script layer the reader behind GraphSource::file that knows
// packed snapshots besides GraphML and GraphSON (after io's own).
void install_graph_file_loader();

// ---- journal_methods.cpp ------------------------------------------------
PyObject* graph_start_journal(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* graph_mark(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);
PyObject* graph_recover(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// ---- compression_methods.cpp --------------------------------------------
PyObject* graph_define_compression(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_compressions(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* graph_drop_compression(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_recompress(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

// ---- schema_methods.cpp -------------------------------------------------
PyObject* graph_get_schema(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* graph_set_schema(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* graph_patch_schema(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* graph_validate_schema(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_validate_schema_patch(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames);
PyObject* graph_infer_schema(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* graph_diff_schema(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

// ---- saved_query_methods.cpp --------------------------------------------
PyObject* graph_queries(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* graph_get_query(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* graph_define_query(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* graph_drop_query(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
PyObject* graph_call_query(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

}  // namespace knotwarden::python
