// The Graph class: construction (empty or the sample graph, with the memory
// keywords), the script limits of a Graph object, and the script methods,
// which all take the worker road of run_script_on_worker.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "knotwarden/base/os/fork_generation.hpp"
#include "knotwarden/error/diagnostic.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/sample_graphs.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/convert.hpp"
#include "knotwarden/python/graph_methods.hpp"
#include "knotwarden/python/interpreter_lock.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"
#include "knotwarden/python/script_worker.hpp"

namespace knotwarden::python {

namespace {

// "auto" in any mix of ASCII upper and lower case, and nothing else.
bool is_auto(std::string_view word) {
  static constexpr std::string_view kAuto = "auto";
  // Equal lengths keep kAuto[i] in range below and refuse words such as "automatic" or "auto "
  // before a letter is compared.
  if (word.size() != kAuto.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    // Only the bytes A to Z are folded, without the locale: for "AuTo", 'T' (84) becomes 84 - 65 +
    // 97 = 116, which is 't'. A byte of a non-ASCII character is compared as it stands and so
    // cannot match.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kAuto[i]) return false;
  }
  return true;
}

// Sets the ValueError and answers false, so that a parser can return the call itself. The text in
// `shown` goes into the message unchanged: the caller quotes a word or prints a number first.
bool memory_limit_value_error(const std::string& shown) {
  const std::string message =
      "memory_limit must be a positive number of bytes or \"auto\", got " + shown;
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// The `memory_limit` keyword: none, "auto" (any case) or a positive int.
bool parse_memory_limit(PyObject* obj, std::optional<value::Value>& out) {
  // Emptied before the first check, so neither an absent argument nor a refusal leaves an old
  // value behind. True with `out` empty means "not given"; false means that a Python error is set.
  out.reset();
  if (is_absent(obj)) return true;
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    // The UTF-8 text belongs to the str object, so `word` holds only as long as `obj` does. A str
    // that UTF-8 cannot encode, such as one with a lone surrogate, gives null with the error
    // already set.
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) return false;
    const std::string_view word(text, static_cast<std::size_t>(size));
    if (is_auto(word)) {
      // Stored in lower case whatever the caller wrote, so the policy holds a single spelling:
      // "AUTO" and "Auto" both become "auto".
      out = value::Value::string(value::ShortString("auto"));
      return true;
    }
    // A str of digits is refused too: "1024" is not read as a number, and the answer is a
    // ValueError rather than the TypeError given for other types.
    return memory_limit_value_error(error::diag_quote(word));
  }
  long long n = 0;
  // An int, or an object of a subclass of int, is used as it is. Another object that is no float
  // may offer __index__, whose result is a new reference. Everything else leaves `index` null and
  // ends in the TypeError below, so 1024.0 is refused although it is whole.
  PyRef index = PyLong_Check(obj) ? PyRef::borrow(obj)
                : (!PyFloat_Check(obj) && PyIndex_Check(obj)) ? PyRef(PyNumber_Index(obj))
                                                               : PyRef();
  if (index) {
    int overflow = 0;
    // An int outside the signed 64-bit range gives -1 with `overflow` set and no Python error;
    // other failures give -1 with an error. Both are turned into the null that means refusal, so
    // 2**63 ends as a TypeError. A true -1 sets neither and goes on to the range check.
    n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || (n == -1 && PyErr_Occurred())) index = PyRef();
  }
  if (!index) {
    // An error left by a failing __index__ or by the conversion gives way to the one message about
    // the accepted types.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "memory_limit must be an int (bytes), \"auto\" or None");
    return false;
  }
  // Zero is refused along with the negative numbers: here it does not mean "no limit", as it does
  // for most fields of set_limits.
  if (n <= 0) return memory_limit_value_error(std::to_string(n));
  out = value::Value::integer(n);
  return true;
}

}  // namespace

bool read_memory_limit_bytes(PyObject* memory_limit, std::optional<std::uint64_t>& bytes) {
  std::optional<value::Value> limit;
  if (!parse_memory_limit(memory_limit, limit)) return false;
  // Cleared only after the parse succeeded, so a refusal leaves the caller's value as it was.
  bytes.reset();
  // The cast cannot wrap, because parse_memory_limit lets only numbers above zero through. For
  // "auto" the value is a string, so `bytes` stays empty and the caller cannot tell it from an
  // absent limit.
  if (limit && limit->is_number()) bytes = static_cast<std::uint64_t>(limit->as_number()->int_value());
  return true;
}

bool apply_memory_options(graph::TraversalGraph& g, PyObject* memory_limit,
                          std::optional<std::uint64_t> headroom) {
  std::optional<value::Value> limit;
  // Both keywords are judged before the graph is touched, so a false answer leaves `g` with the
  // options it had.
  if (!parse_memory_limit(memory_limit, limit)) return false;
  if (!limit) {
    // With neither keyword there is nothing to set. A headroom given alone is an error rather than
    // being dropped in silence, since without a limit it would have no effect.
    if (!headroom) return true;
    PyErr_SetString(PyExc_ValueError, "memory_headroom applies only to memory_limit=\"auto\"");
    return false;
  }
  // The new policy starts from the graph's current options, not from an empty one, so that setting
  // the memory entries does not discard the others.
  graph::ExecutionPolicy policy = graph::clone_graph_options(g.execution_policy());
  policy.defaults.insert(value::ShortString("memory.limit"), std::move(*limit));
  if (headroom) {
    // Option values are signed 64-bit integers while the headroom is unsigned. The cap keeps a
    // large one from turning negative: 2**64 - 1 is stored as 9223372036854775807 instead of -1.
    const auto capped = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*headroom, std::numeric_limits<std::int64_t>::max()));
    policy.defaults.insert(value::ShortString("memory.headroom"), value::Value::integer(capped));
  }
  // The graph is moved out, rebuilt with the policy and assigned back to the same object, so a
  // reference the caller holds, such as one from a WriteGuard, still names the configured graph.
  // Nothing may read `g` between the move and the assignment.
  g = graph::TraversalGraph::with_execution_policy(std::move(g), std::move(policy));
  return true;
}

namespace {

// Reads the two memory keywords (headroom first: its type and range are
// checked before the limit is looked at) and builds the graph state.
bool graph_from_keywords(PyObject* memory_limit, PyObject* memory_headroom,
                         graph::TraversalGraph (*build)(),
                         std::shared_ptr<graph::SharedGraph>& out) {
  std::optional<std::uint64_t> headroom;
  if (!is_absent(memory_headroom)) {
    std::uint64_t h = 0;
    if (!read_u64(memory_headroom, "memory_headroom", h)) return false;
    headroom = h;
  }
  // The graph stays a local value until its options are set. No other thread can reach it yet, so
  // no graph lock is needed, and `out` is written only when everything succeeded.
  graph::TraversalGraph g = build();
  if (!apply_memory_options(g, memory_limit, headroom)) return false;
  out = graph::SharedGraph::make(std::move(g));
  return true;
}

// Gives graph_from_keywords a builder to call: it takes a plain function pointer, and the address
// of a constructor cannot be taken.
graph::TraversalGraph empty_graph() { return graph::TraversalGraph(); }

// Makes the Python object around a graph, for the constructor as well as for graphs that native
// code made. `type` may be a Python subclass. The object owns its record, which graph_dealloc
// deletes; when the allocation fails, this call's share of the graph is released on return.
PyObject* alloc_graph(PyTypeObject* type, std::shared_ptr<graph::SharedGraph> g) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // The generic allocator fills the object with zeros, so `record` is null until it is assigned
  // below; graph_record tests for that null. It also takes a reference to the heap type, which
  // graph_dealloc gives back.
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* record = new GraphRecord;
  record->graph = std::move(g);
  reinterpret_cast<GraphObject*>(self)->record = record;
  return self;
}

// Graph(...) and the construction of its subclasses. The type Python asks for is passed on to
// alloc_graph, so a subclass gets instances of its own, unlike the named constructors, which go
// through new_python_graph.
PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ModuleState* state = state_of_type(type);
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    PyObject* parsed[2];
    // The two numbers after the names are how many arguments may be positional and how many are
    // required. Here both are 0, so both keywords are optional and Graph(1024) is refused.
    if (!parse_tuple_dict({"Graph", {"memory_limit", "memory_headroom"}, 0, 0}, args, kwargs,
                          parsed)) {
      return nullptr;
    }
    std::shared_ptr<graph::SharedGraph> g;
    if (!graph_from_keywords(parsed[0], parsed[1], empty_graph, g)) return nullptr;
    return alloc_graph(type, std::move(g));
  });
}

// Deletes the record and frees the object. Only the record's share of the graph goes: a job that
// copied the shared pointer keeps the graph alive until it is done.
void graph_dealloc(PyObject* self) {
  // Read before the object is freed, since afterwards `self` may not be touched. An instance of a
  // heap type owns a reference to its type, and that reference is dropped last because the free
  // function was looked up in the type.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<GraphObject*>(self)->record;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}


// Class method that builds the sample graph with the memory keywords of Graph(). The result comes
// from new_python_graph, so it is a plain Graph even when the method is called on a subclass.
PyObject* graph_tinkerpop_modern(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    PyObject* parsed[2];
    if (!parse_fastcall({"tinkerpop_modern", {"memory_limit", "memory_headroom"}, 0, 0}, args,
                        nargs, kwnames, parsed)) {
      return nullptr;
    }
    std::shared_ptr<graph::SharedGraph> g;
    if (!graph_from_keywords(parsed[0], parsed[1], graph::build_modern_graph, g)) return nullptr;
    return new_python_graph(*state, std::move(g));
  });
}

// Builds a complete new set of limits and swaps it in at the end. Nothing is carried over from the
// set before, and a bad argument returns before the swap, so the old limits then stay in force.
PyObject* graph_set_limits(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    GraphRecord* record = graph_record(self);
    if (record == nullptr) return nullptr;
    PyObject* parsed[6];
    if (!parse_fastcall({"set_limits",
                         {"max_operations", "max_string_size", "max_array_size", "max_map_size",
                          "max_value_depth", "unlimited"},
                         0, 0},
                        args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    // Optionals keep "not named" apart from a given 0, which is a real setting. The order of
    // `names`, of the first five keywords above and of `fields` below must agree, because one
    // index runs through all of them.
    std::optional<std::uint64_t> given[5];
    const char* names[5] = {"max_operations", "max_string_size", "max_array_size",
                            "max_map_size", "max_value_depth"};
    for (int i = 0; i < 5; ++i) {
      if (is_absent(parsed[i])) continue;
      std::uint64_t v = 0;
      if (!read_u64(parsed[i], names[i], v)) return nullptr;
      given[i] = v;
    }
    bool unlimited = false;
    // Only a missing keyword is skipped here: an explicit None goes to read_bool, unlike for the
    // five numbers, which are tested with is_absent.
    if (parsed[5] != nullptr && !read_bool(parsed[5], "unlimited", unlimited)) return nullptr;
    ScriptLimits limits;
    // Zero stands for no limit in these four fields. The value depth is left out on purpose and
    // keeps its default.
    if (unlimited) {
      limits.max_operations = limits.max_string_size = 0;
      limits.max_array_size = limits.max_map_size = 0;
    }
    std::uint64_t* fields[5] = {&limits.max_operations, &limits.max_string_size,
                                &limits.max_array_size, &limits.max_map_size,
                                &limits.max_value_depth};
    // Named fields are written after `unlimited`, so they win over it: set_limits(unlimited=True,
    // max_array_size=500) caps arrays at 500 items and leaves operations, strings and maps without
    // a limit.
    for (int i = 0; i < 5; ++i) {
      if (given[i]) *fields[i] = *given[i];
    }
    {
      // The same mutex guards the copy that run_script_on_worker takes, so a starting run sees the
      // old set or the new one, not a mixture. It is held for the assignment alone.
      std::lock_guard lock(record->limits_mu);
      record->limits = limits;
    }
    Py_RETURN_NONE;
  });
}

// execute and query: (script, params=None, *, atomic=False, policy=None,
// timeout=None).
PyObject* graph_execute(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames, const char* name) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[5];
    if (!parse_fastcall({name, {"script", "params", "atomic", "policy", "timeout"}, 2, 1}, args,
                        nargs, kwnames, parsed)) {
      return nullptr;
    }
    // The view owns nothing: it points into the str object, which the caller's arguments keep
    // alive during the call. That is why the script can be borrowed below rather than copied.
    std::string_view script;
    if (!read_str_view(parsed[0], "script", script)) return nullptr;
    PyObject* params = nullptr;
    if (!read_params(parsed[1], params)) return nullptr;
    bool atomic = false;
    if (parsed[2] != nullptr && !read_bool(parsed[2], "atomic", atomic)) return nullptr;
    std::optional<traversal::ClockTime> timeout;
    if (!read_timeout(parsed[4], timeout)) return nullptr;
    // The policy object is handed on unread; run_script_on_worker turns it into an authorizer. The
    // job body and the false after it belong together: this run is not asked for a change set, and
    // its answer is converted as a bare result.
    return run_script_on_worker(*state, self, ScriptText::borrow(script), params, atomic, parsed[3],
                                run_script_job, false, timeout);
  });
}

// Shares its whole path with query(). The name passed on goes to the argument parser and changes
// nothing about the run, so query() is no read-only form of execute().
PyObject* graph_execute_method(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  return graph_execute(self, defining, args, nargs, kwnames, "execute");
}

PyObject* graph_query_method(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  return graph_execute(self, defining, args, nargs, kwnames, "query");
}

// Follows execute() up to the job body. There is no `atomic` keyword, since a dry run is one unit
// in any case, so `policy` and `timeout` sit one index lower in `parsed` than they do there.
PyObject* graph_dry_run(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[4];
    if (!parse_fastcall({"dry_run", {"script", "params", "policy", "timeout"}, 2, 1}, args, nargs,
                        kwnames, parsed)) {
      return nullptr;
    }
    std::string_view script;
    if (!read_str_view(parsed[0], "script", script)) return nullptr;
    PyObject* params = nullptr;
    if (!read_params(parsed[1], params)) return nullptr;
    std::optional<traversal::ClockTime> timeout;
    if (!read_timeout(parsed[3], timeout)) return nullptr;
    // run_dry_run_job and the true flag must be passed together: with the flag set,
    // answer_to_python raises when the job brought no change set.
    return run_script_on_worker(*state, self, ScriptText::borrow(script), params, false, parsed[2],
                                run_dry_run_job, true, timeout);
  });
}

// PyMethodDef has one function pointer type for every calling convention, so each method is cast
// to it, by way of a neutral function type. The cast hides the real signature from the compiler:
// the flags beside each table entry alone tell Python how to call it, and a mismatch shows only at
// run time.
template <auto F>
PyCFunction as_cfunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// METH_METHOD makes Python pass the class that defines the method, from which defining_state finds
// the module. Py_TYPE(self) would not do, as it may be a subclass made in Python code. The
// METH_CLASS entries have no such argument and look the state up from `cls`.
constexpr int kMethodCall = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;

// Python takes the part of each text up to "--" as the method's signature for help() and inspect,
// and the rest as its documentation. The signatures are written by hand, so a change to a parser's
// keyword list needs the same change here. The entry of nulls ends the table.
PyMethodDef kGraphMethods[] = {
    {"tinkerpop_modern", as_cfunction<graph_tinkerpop_modern>(),
     METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "tinkerpop_modern(*, memory_limit=None, memory_headroom=None)\n--\n\n"
     "A new Graph holding the TinkerPop \"modern\" sample graph (6 vertices, 6 edges)."},
    {"set_limits", as_cfunction<graph_set_limits>(), kMethodCall,
     "set_limits($self, *, max_operations=None, max_string_size=None, max_array_size=None, "
     "max_map_size=None, max_value_depth=None, unlimited=False)\n--\n\n"
     "Replaces the script limits of this Graph object as a whole: fields not named return to\n"
     "the defaults (10000000 operations, 16 MiB strings, 100000 array items and map entries,\n"
     "value depth 128), or to no limit with unlimited=True. 0 means no limit, except for\n"
     "max_value_depth, where it means 128 (unlimited=True keeps 128 too). Calls nest at most\n"
     "32 deep (script.max_call_levels): a fixed bound that no keyword and not unlimited=True\n"
     "raises. Only this Graph object changes; runs started afterwards use the new limits."},
    {"execute", as_cfunction<graph_execute_method>(), kMethodCall,
     "execute($self, script, params=None, *, atomic=False, policy=None, timeout=None)\n--\n\n"
     "Runs a script against the graph and returns its value as native Python values.\n"
     "`params` binds named scalar parameters (None, bool, int, float, str, uuid.UUID);\n"
     "atomic=True runs the whole script as one unit that rolls back entirely when it fails;\n"
     "`policy` (an AccessPolicy) limits what the script may do. The script runs on a worker\n"
     "thread of the calling thread, and the GIL is released while it runs.\n"
     "\n"
     "To stop a long run, interrupt the waiting thread (Ctrl-C, or a signal whose handler\n"
     "raises): the run stops at its next loop turn, sleep slice or traversal step, rolls back\n"
     "what it has not committed (an atomic run commits nothing), and the call raises the\n"
     "handler's exception, KeyboardInterrupt for Ctrl-C. Signals reach the main thread only;\n"
     "from any thread, timeout=seconds bounds the whole run (its loops, sleeps and\n"
     "traversals) from the call: past it the run stops at its next check and raises\n"
     "KnotwardenError with the time-out message, and an atomic run commits nothing. The\n"
     "script limits (set_limits) bound its work."},
    {"query", as_cfunction<graph_query_method>(), kMethodCall,
     "query($self, script, params=None, *, atomic=False, policy=None, timeout=None)\n--\n\n"
     "The same as execute(), stopped the same way (Ctrl-C raises KeyboardInterrupt, timeout\n"
     "bounds the whole run)."},
    {"dry_run", as_cfunction<graph_dry_run>(), kMethodCall,
     "dry_run($self, script, params=None, *, policy=None, timeout=None)\n--\n\n"
     "Runs a script as one unit that always rolls back, and returns a DryRunResult with its\n"
     "result and its would-be changes. The GIL is released while the script runs; Ctrl-C\n"
     "stops it as it stops execute() and raises KeyboardInterrupt, and timeout=seconds\n"
     "bounds the whole run as it does for execute()."},
    // ---- saved queries (saved_query_methods.cpp) ----
    {"queries", as_cfunction<graph_queries>(), kMethodCall,
     "queries($self, folder=None, *, policy=None)\n--\n\n"
     "The saved queries (of `folder` and its subfolders, or all of them) as a list of dicts:\n"
     "name, folder, description, params, status and, when the body does not compile, error."},
    {"get_query", as_cfunction<graph_get_query>(), kMethodCall,
     "get_query($self, name, *, policy=None)\n--\n\n"
     "One saved query as a dict (the listing's keys, then body, dialect and meta), or None."},
    {"define_query", as_cfunction<graph_define_query>(), kMethodCall,
     "define_query($self, spec, *, policy=None)\n--\n\n"
     "Stores or replaces a saved query from a dict {name, body, folder, description, params,\n"
     "meta}; the body is one Vesk function named like the query. Returns None."},
    {"drop_query", as_cfunction<graph_drop_query>(), kMethodCall,
     "drop_query($self, name, *, policy=None)\n--\n\n"
     "Removes a saved query; False when there was none."},
    {"call_query", as_cfunction<graph_call_query>(), kMethodCall,
     "call_query($self, name, params=None, *, policy=None)\n--\n\n"
     "Runs a saved query with named arguments (a dict, sent as JSON; values JSON cannot hold\n"
     "go as their str()) and returns its value. The query runs read-only."},
    // ---- files (graph_files.cpp) ----
    {"from_graphml", as_cfunction<graph_from_graphml>(), METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "from_graphml(path, *, schema=None, mode=None, memory_limit=None, memory_headroom=None)\n--\n\n"
     "A new Graph loaded from a GraphML file. With `schema` (a dict or JSON text) the new graph\n"
     "holds that schema first (`mode`, \"none\", \"open\" or \"closed\", replacing its own mode)\n"
     "and the file is imported into it as one unit, so a violation fails the load. The memory\n"
     "keywords apply to the graph after the load."},
    {"from_graphson", as_cfunction<graph_from_graphson>(), METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "from_graphson(path, *, schema=None, mode=None, memory_limit=None, memory_headroom=None)\n--\n\n"
     "A new Graph loaded from a GraphSON file (3.0, 2.0 or 1.0; one document or one vertex per\n"
     "line), with the keywords of from_graphml. Data the graph cannot hold is left out and\n"
     "reported in one UserWarning."},
    {"import_graphml", as_cfunction<graph_import_graphml>(), kMethodCall,
     "import_graphml($self, path)\n--\n\n"
     "Adds the elements of a GraphML file to the graph as one unit: all of them, or none and\n"
     "KnotwardenError. The GIL is released while the file is read."},
    {"import_graphson", as_cfunction<graph_import_graphson>(), kMethodCall,
     "import_graphson($self, path)\n--\n\n"
     "Adds the elements of a GraphSON file to the graph as one unit; data left out is reported\n"
     "in one UserWarning. The GIL is released while the file is read."},
    {"export_graphml", as_cfunction<graph_export_graphml>(), kMethodCall,
     "export_graphml($self, path)\n--\n\n"
     "Writes the whole graph to a GraphML file, replacing the file only once it is complete."},
    {"export_graphson", as_cfunction<graph_export_graphson>(), kMethodCall,
     "export_graphson($self, path)\n--\n\n"
     "Writes the whole graph to a GraphSON 3.0 file (one vertex per line), replacing the file\n"
     "only once it is complete."},
    // ---- packed snapshots (snapshot_methods.cpp) ----
    {"save", as_cfunction<graph_save>(), kMethodCall,
     "save($self, path, *, name=None, policy=None)\n--\n\n"
     "Writes the whole graph (elements, schema, lineage, commit position) to a packed snapshot\n"
     "file, replacing the file only once the new one is complete and synced. Returns a dict with\n"
     "commit_seq, vertex_count and edge_count. The GIL is released while the file is written.\n"
     "`policy` (an AccessPolicy) must allow reading the data and creating the file; under its\n"
     "file root the path is taken inside the root."},
    {"load", as_cfunction<graph_load>(), METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "load(path, *, memory_limit=None, memory_headroom=None, policy=None)\n--\n\n"
     "Reads a packed snapshot written by graph.save into a new Graph.\n"
     "No schema validation runs: the checksums protect the data.\n"
     "A damaged file raises KnotwardenError naming the section and byte.\n"
     "A numeric memory_limit also refuses a snapshot whose size estimate does not fit, with 64 KiB\n"
     "left over for the scripts that run on it (the limit becomes the graph's memory budget).\n"
     "The memory keywords are those of Graph(); `policy` must allow reading the file, and under\n"
     "its file root the path is taken inside the root."},
    // ---- journals (journal_methods.cpp) ----
    {"start_journal", as_cfunction<graph_start_journal>(), kMethodCall,
     "start_journal($self, path, *, durability=None)\n--\n\n"
     "Attaches a new journal file: from now on every commit is written to it before it becomes\n"
     "final, so a snapshot (graph.save) plus this file rebuild the graph (Graph.recover).\n"
     "The file is created: an existing non-empty file is never replaced (after a crash it may\n"
     "hold the only copy of the commits since the snapshot). Its header and directory are synced\n"
     "before this returns. durability: \"every_commit\" (the default; a commit returns only once\n"
     "its record is on disk), \"os\" (the operating system decides when; a process crash loses\n"
     "nothing, a power failure may lose recent commits), or a number of seconds: the journal is\n"
     "synced at the first commit once that interval has passed since the last sync, by a timer\n"
     "once it has passed with commits unsynced, and when the graph is dropped, so a power failure\n"
     "loses at most about the last interval of commits. One journal per graph."},
    {"mark", as_cfunction<graph_mark>(), kMethodCall,
     "mark($self, name)\n--\n\n"
     "Names the graph's current position in its journal (1 to 255 bytes, unique in the journal),\n"
     "a target for Graph.recover(..., mark=name). Returns a dict with name, commit_seq and time."},
    {"recover", as_cfunction<graph_recover>(), METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     "recover(snapshot, journals, *, commit_seq=None, time=None, mark=None, memory_limit=None, "
     "memory_headroom=None)\n--\n\n"
     "Rebuilds a graph from a packed snapshot (or None for an empty start) and the journal files\n"
     "written after it, in order, up to their end or to one target: a commit_seq, a time\n"
     "(microseconds since the Unix epoch) or a mark. Returns (graph, report); the report holds\n"
     "snapshot_commit_seq, commit_seq, commits_replayed, marks, torn_tail and reached_end.\n"
     "torn_tail is the length of the incomplete record after the last whole record of the last\n"
     "journal (one that was never acknowledged), None when there is none: after a clean close, or\n"
     "when only the zeros the journal grew ahead of its records follow. Damage is never skipped:\n"
     "it raises KnotwardenError naming the journal and byte, and a read that fails raises too.\n"
     "memory_limit and memory_headroom are those of Graph.load: a numeric limit also refuses a\n"
     "snapshot or a journal record that would decode past it. The new graph has no journal."},
    // ---- schema (schema_methods.cpp) ----
    {"get_schema", as_cfunction<graph_get_schema>(), kMethodCall,
     "get_schema($self, *, policy=None)\n--\n\n"
     "The graph's schema document as a dict, or None when the graph has none."},
    {"set_schema", as_cfunction<graph_set_schema>(), kMethodCall,
     "set_schema($self, schema, mode=None, *, policy=None)\n--\n\n"
     "Replaces the graph's schema (a dict or JSON text; `mode` replaces the document's mode)\n"
     "after checking the existing data against it; a violation changes nothing. {} removes it."},
    {"patch_schema", as_cfunction<graph_patch_schema>(), kMethodCall,
     "patch_schema($self, patch, *, policy=None)\n--\n\n"
     "Applies a JSON Merge Patch to the graph's schema as set_schema would, and returns the new\n"
     "schema document."},
    {"validate_schema", as_cfunction<graph_validate_schema>(), kMethodCall,
     "validate_schema($self, schema, mode=None, *, policy=None)\n--\n\n"
     "What setting the schema would find, without setting it: a dict with `violations`,\n"
     "`diff` and `compatible`."},
    {"validate_schema_patch", as_cfunction<graph_validate_schema_patch>(), kMethodCall,
     "validate_schema_patch($self, patch, *, policy=None)\n--\n\n"
     "What patching the schema would find, without patching it (as validate_schema)."},
    {"infer_schema", as_cfunction<graph_infer_schema>(), kMethodCall,
     "infer_schema($self, *, policy=None)\n--\n\n"
     "The schema document the graph's data satisfies (mode \"none\"); stores nothing."},
    {"diff_schema", as_cfunction<graph_diff_schema>(), kMethodCall,
     "diff_schema($self, schema, *, policy=None)\n--\n\n"
     "The changes from the graph's schema to the given one: a dict with `changes` and\n"
     "`compatible`."},
    // ---- compression rules (compression_methods.cpp) ----
    {"define_compression", as_cfunction<graph_define_compression>(), kMethodCall,
     "define_compression($self, name, label, path, element='vertex', min_bytes=256, dictionary=True, *, "
     "policy=None)\n--\n\n"
     "Stores (or replaces) a compression rule: the strings at `path` in the properties of the\n"
     "vertices (element='edge': edges) labelled `label` are kept compressed in memory from\n"
     "min_bytes UTF-8 bytes on, against a dictionary sampled from the label's values unless\n"
     "dictionary=False. Reading them gives the plain text everywhere."},
    {"compressions", as_cfunction<graph_compressions>(), kMethodCall,
     "compressions($self, *, policy=None)\n--\n\n"
     "The compression rules as dicts (name, element, label, path, codec, min_bytes, dictionary)\n"
     "with their figures (compressed_values, plain_bytes, stored_bytes, dictionary_bytes)."},
    {"drop_compression", as_cfunction<graph_drop_compression>(), kMethodCall,
     "drop_compression($self, name, *, policy=None)\n--\n\n"
     "Removes a compression rule and makes its values plain; False when there was none."},
    {"recompress", as_cfunction<graph_recompress>(), kMethodCall,
     "recompress($self, name, *, policy=None)\n--\n\n"
     "Samples the rule's dictionary again from the current values and encodes them again."},
    {nullptr, nullptr, 0, nullptr},
};

// The first line, up to "--", is the signature that introspection shows for the class; it has to
// agree with the keywords graph_new parses.
constexpr char kGraphDoc[] =
    "Graph(*, memory_limit=None, memory_headroom=None)\n--\n\n"
    "A Knotwarden graph. Scripts in the project's Gremlin dialect run against it through\n"
    "`execute`/`query` (and `dry_run` to preview their changes), and results come back as\n"
    "native Python values.\n"
    "\n"
    "memory_limit: the memory budget of each unit, in bytes, or \"auto\" (the container's\n"
    "limit less memory_headroom bytes).";

// There are no traverse or clear slots, in step with the missing garbage collection flag in the
// spec below. A record that came to hold Python objects would need both slots and the flag, or
// cycles through it would not be collected.
PyType_Slot kGraphSlots[] = {
    {Py_tp_doc, const_cast<char*>(kGraphDoc)},
    {Py_tp_new, reinterpret_cast<void*>(graph_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(graph_dealloc)},
    {Py_tp_methods, kGraphMethods},
    {0, nullptr},
};

// Subclassing is allowed, which is why allocation and deallocation work from the actual type of
// the object. The immutable flag keeps Python code from replacing methods or attributes on Graph
// itself.
PyType_Spec kGraphSpec = {
    "knotwarden.Graph",
    sizeof(GraphObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    kGraphSlots,
};

// The answer of a job as Python objects, or the exception it stands for.
PyObject* answer_to_python(const ModuleState& state, JobAnswer& answer, bool dry_run) {
  // A failed run is settled first: a script error is raised from its record, and a result that has
  // no Python form becomes a plain error naming its type. Only past both checks does the outcome
  // hold a value, which the std::get below relies on.
  if (const auto* error = std::get_if<error::ErrorHandOver>(&answer.outcome)) {
    return raise_error(state, *error);
  }
  if (const auto* unsupported = std::get_if<JobAnswer::Unsupported>(&answer.outcome)) {
    return raise_plain_error(state, "unsupported script result value of type '" +
                                        unsupported->type_name +
                                        "': py-knotwarden's Dynamic -> Python matcher does not "
                                        "recognize it");
  }
  const JobAnswer::Value& value = std::get<JobAnswer::Value>(answer.outcome);
  // `traversal_results` chooses the form in which the value is converted. This creates Python
  // objects, so it can happen only with the interpreter lock held again.
  PyRef result(value_to_python(state, value.value, value.traversal_results ? ValueForm::kEngine : ValueForm::kAsIs));
  // A failed conversion leaves here as null with its error set, for dry runs too. For an ordinary
  // run this is the whole answer, and the reference passes to the caller.
  if (!result || !dry_run) return result.release();
  if (!answer.changes) {
    return raise_plain_error(state, "cannot serialize the change set: the run gave none");
  }
  // Ownership of the result passes with the call, which takes it over before anything in it can
  // fail. The change set is moved in as C++ data and is not converted here.
  return new_python_dry_run_result(state, result.release(), std::move(*answer.changes));
}

}  // namespace

// Works because the class was created with PyType_FromModuleAndSpec, which ties it to its module.
// A subclass written in Python has no such tie, so callers pass the defining class and not the
// type of `self`.
ModuleState* defining_state(PyTypeObject* defining) {
  return static_cast<ModuleState*>(PyType_GetModuleState(defining));
}

PyObject* raise_record(const ModuleState& state, const Error& error) {
  return raise_error(state, error::hand_over_traverser_error(*error));
}

// Each method that needs the native graph gets it here and stops on null, with the TypeError set.
// The record still belongs to the Graph object, so the pointer is good only while that object is
// alive; a caller that lets the interpreter lock go copies the shared pointer out first.
GraphRecord* graph_record(PyObject* self) {
  GraphRecord* record = reinterpret_cast<GraphObject*>(self)->record;
  if (record == nullptr) {
    PyErr_SetString(PyExc_TypeError, "this Graph was never constructed");
  }
  return record;
}

// Turns the refusal into a Python exception and a plain false, so a method can leave with null at
// once.
bool usable_after_fork(const ModuleState& state, const graph::SharedGraph& g, bool write) {
  if (Status usable = graph::check_usable_after_fork(g, write); !usable) {
    raise_record(state, usable.error());
    return false;
  }
  return true;
}

// Binding the type to `module` is what lets defining_state reach the module's state later. Null,
// with the Python error set, when the type cannot be made.
PyTypeObject* make_graph_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kGraphSpec, nullptr));
}

// Wraps a graph that native code built. It uses the module's own Graph type and runs no
// constructor, so the memory options must already be on the graph.
PyObject* new_python_graph(const ModuleState& state, std::shared_ptr<graph::SharedGraph> graph) {
  return alloc_graph(state.graph_type, std::move(graph));
}

// Reads a timeout in seconds as whole seconds and nanoseconds. True with `out` empty means that
// the run has no time bound; false means that a Python error is set.
bool read_timeout(PyObject* arg, std::optional<traversal::ClockTime>& out) {
  out.reset();
  if (is_absent(arg)) return true;
  // bool is a subclass of int, so it is excluded by name; otherwise timeout=True would mean one
  // second.
  if (PyBool_Check(arg) || !(PyFloat_Check(arg) || PyLong_Check(arg))) {
    return argument_type_error("timeout", "int, float or None", arg);
  }
  const double seconds = PyFloat_AsDouble(arg);
  // -1.0 is both a possible value and the sign of a failure, so the error state decides. An int
  // too large for a double fails here with OverflowError, while a plain -1 goes on to the next
  // check.
  if (seconds == -1.0 && PyErr_Occurred()) return false;
  // Written as a negated comparison so that NaN is refused as well: NaN > 0.0 is false, whereas a
  // test for seconds <= 0.0 would let it through.
  if (!(seconds > 0.0)) {
    PyErr_SetString(PyExc_ValueError, "timeout must be a positive number of seconds");
    return false;
  }
  // Whole nanoseconds, at least one; a span past the clock's range (signed
  // 64-bit seconds) can never pass.
  constexpr double kMaxSeconds = 9.2e18;
  // Infinity and spans such as 1e19 leave `out` empty, which is no deadline. The return also keeps
  // the cast to an integer below within its range.
  if (seconds >= kMaxSeconds) return true;
  const double whole = std::floor(seconds);
  // For 2.5 the whole part is 2 and the rest gives 0.5 * 1e9 = 500000000 nanoseconds. The cap
  // keeps the nanoseconds below a full second, since no carry into `secs` follows.
  auto nanos = static_cast<std::uint32_t>(std::min((seconds - whole) * 1e9, 999'999'999.0));
  const auto secs = static_cast<std::uint64_t>(whole);
  // A timeout such as 1e-10 is positive but truncates to nothing; it is raised to one nanosecond
  // so that it stays a real span.
  if (secs == 0 && nanos == 0) nanos = 1;
  out = traversal::ClockTime{secs, nanos};
  return true;
}

// The road of execute, query and dry_run, in three stages: everything taken from Python objects is
// copied into a job while the interpreter lock is held, the job runs without the lock, and the
// reply is turned into Python objects or an exception once the lock is back. A given `authorizer`
// replaces `policy`, which is then not read.
PyObject* run_script_on_worker(const ModuleState& state, PyObject* self, ScriptText script,
                               PyObject* params, bool atomic, PyObject* policy, JobBody body,
                               bool dry_run, std::optional<traversal::ClockTime> timeout,
                               const std::shared_ptr<const access::Authorizer>* authorizer, JobRoad road) {
  GraphRecord* record = graph_record(self);
  if (record == nullptr) return nullptr;
  ScriptJob job;
  // Taken before the parameters and the policy are converted, so the time these need counts
  // against the timeout.
  if (timeout) job.deadline = traversal::run_deadline_from(traversal::monotonic_now(), *timeout);
  // The parameters become native values now, because the run may not touch Python objects while
  // the interpreter lock is released.
  if (!params_to_values(state, params, job.params)) return nullptr;
  if (authorizer != nullptr) {
    job.authorizer = *authorizer;
  } else if (!policy_authorizer(state, policy, job.authorizer)) {
    return nullptr;
  }
  {
    std::lock_guard lock(record->limits_mu);
    // The run works on its own copy, so set_limits called meanwhile from another thread affects
    // later runs only.
    job.limits = record->limits;
  }
  job.script = std::move(script);
  // The job shares ownership of the graph: the run does not depend on the record, which belongs to
  // the Python object.
  job.graph = record->graph;
  job.atomic = atomic;
  job.body = body;
  job.road = road;

  // The interpreter runs signal handlers on its main thread only: elsewhere
  // a run on the caller's thread has nothing to ask.
  const bool poll_on_caller =
      state.main_thread_ident == 0 || PyThread_get_thread_ident() == state.main_thread_ident;
  // Either `reply` is filled or `escaped` is set. The dereference after the run relies on that and
  // on the rethrow coming first.
  std::optional<WorkerReply> reply;
  std::exception_ptr escaped;
  // While the run goes on, now and then the interpreter runs its signal
  // handlers (the caller wakes for it while it waits for the worker; a run
  // on the caller's own thread stops at an interruption check for it):
  // Ctrl-C (or any handler that raises) stops the run, which rolls back
  // what it had not committed, and the handler's exception is what the
  // call raises.
  // Without the interpreter lock this thread still frees the run's answer
  // and the job: fork() waits for that, and finds it in a safe wait when it
  // waits for the worker or for the interpreter lock.
  // What the poll reads and writes, reached through one pointer: a poll
  // that captured each by reference would not fit in the function's own
  // room, and every call would allocate it.
  struct Released {
    // The thread state to restore when the lock is next taken. Each poll uses it and stores a new
    // one, so the final step must read it from here and not from a copy made at the start.
    PyThreadState* thread = nullptr;
    bool signalled = false;
    void take_interpreter_lock() const {
      // Marks only the wait for the interpreter lock, where this thread may block for as long as
      // another one holds it.
      const base::os::ForkSafeWait waiting;
      PyEval_RestoreThread(thread);
    }
  } released;
  {
    // Lives until the end of this block, so it still covers taking the lock back and the release
    // of the job and its answer before that.
    const base::os::ForkQuietThread quiet;
    released.thread = let_go_interpreter_lock(state);
    // The pointer refers to a local of this function, which is valid because run_script_call
    // returns before the block ends.
    const InterruptPoll poll = [r = &released] {
      r->take_interpreter_lock();
      // Nonzero when a handler raised. The exception stays set in the thread state that is saved
      // on the next line, so it is still there when the lock is taken back for good.
      r->signalled = PyErr_CheckSignals() != 0;
      r->thread = PyEval_SaveThread();
      return r->signalled;
    };
    try {
      reply = run_script_call(std::move(job), poll, poll_on_caller);
    } catch (...) {
      // Nothing may leave this block by exception while the interpreter lock is released: the lock
      // is taken back first, and the exception goes on to guarded() from below.
      escaped = std::current_exception();
    }
    take_interpreter_lock_back(state, released.thread);
  }
  if (escaped) std::rethrow_exception(escaped);
  // The handler's exception is already set, so null is enough. It wins over the reply: even a run
  // that finished in the meantime raises it, and its result is dropped.
  if (released.signalled) return nullptr;

  // A worker that ended without an answer, or one that reported a fault, is an internal failure
  // and is raised apart from script errors, which arrive inside a JobAnswer.
  if (std::holds_alternative<WorkerReply::Lost>(reply->outcome)) {
    return raise_internal_fault(state, "the script worker thread ended before it answered");
  }
  if (const auto* fault = std::get_if<WorkerReply::Fault>(&reply->outcome)) {
    return raise_internal_fault(state, fault->message);
  }
  return answer_to_python(state, std::get<JobAnswer>(reply->outcome), dry_run);
}

}  // namespace knotwarden::python
