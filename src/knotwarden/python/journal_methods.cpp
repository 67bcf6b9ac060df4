// graph.start_journal, graph.mark and Graph.recover: a plain graph's own
// journal file (persist/journal) and the rebuilding of a graph from a
// snapshot and journals. start_journal and mark hold the graph's write lock
// for their checks and their journal work, so no commit comes in between;
// recover builds a graph nobody sees yet. The interpreter lock is released
// around the file work.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/base/debug_quote.hpp"
#include "knotwarden/error/error_class.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/persist/journal/file_journal.hpp"
#include "knotwarden/persist/journal/snapshot_replay.hpp"
#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/graph_methods.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"

namespace knotwarden::python {

namespace {


// Turns the `durability` argument into a persist::Durability: an absent one means every_commit, a
// str must be one of two names, and anything else is read as an interval in seconds. On false,
// `out` is left as it was.
bool read_durability(PyObject* arg, persist::Durability& out) {
  if (is_absent(arg)) {
    out = persist::Durability::every_commit();
    return true;
  }
  if (PyUnicode_Check(arg)) {
    std::string text;
    if (!read_str(arg, "durability", text)) return false;
    if (text == "every_commit") {
      out = persist::Durability::every_commit();
      return true;
    }
    if (text == "os") {
      out = persist::Durability::os();
      return true;
    }
    const std::string message = "durability must be \"every_commit\", \"os\" or seconds, got " + base::debug_quoted(text);
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
  }
  const double seconds = PyFloat_AsDouble(arg);
  // -1.0 is both the failure value of PyFloat_AsDouble and a number a caller may pass, so only a
  // pending error tells the two apart. A real -1.0 goes on to the range check and gets its
  // ValueError.
  if (seconds == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "durability must be a str or a number of seconds");
    return false;
  }
  // NaN has to be stopped here: comparisons with it are false, so it would pass the upper bound
  // below as well.
  if (!std::isfinite(seconds) || seconds < 0) {
    PyErr_SetString(PyExc_ValueError, "durability seconds must be a non-negative number");
    return false;
  }
  // An interval is held in nanoseconds: about 292 years at most.
  if (seconds >= 9.2e9) {
    PyErr_SetString(PyExc_ValueError, "durability seconds must be below 9200000000 (about 290 years)");
    return false;
  }
  // 0.5 becomes 500000000 ns. The bound above keeps the product to about 9.2e18, under the int64
  // maximum of about 9.22e18, so neither the rounding nor the cast overflows.
  out = persist::Durability::every(std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9))));
  return true;
}

// Takes over the caller's reference to `value` whether or not the insert works, since
// PyDict_SetItemString adds one of its own. A null `value` counts as a failure whose error is
// already set, so callers can pass a C-API constructor call straight in.
bool put_object(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// Builds the dict that recover returns beside the graph. `ok` carries the first failure forward,
// so no further value is made while a Python error is pending.
PyObject* report_dict(const persist::RecoveryReport& r) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  PyObject* marks = PyList_New(0);
  bool ok = marks != nullptr;
  for (const graph::MarkRecord& m : r.marks) {
    if (!ok) break;
    PyObject* name = PyUnicode_FromStringAndSize(m.name.data(), static_cast<Py_ssize_t>(m.name.size()));
    // PyList_Append adds its own reference, so the one made above is dropped on success and
    // failure alike.
    ok = name != nullptr && PyList_Append(marks, name) == 0;
    Py_XDECREF(name);
  }
  ok = ok && put_object(dict, "snapshot_commit_seq", PyLong_FromUnsignedLongLong(r.snapshot_commit_seq)) &&
       put_object(dict, "commit_seq", PyLong_FromUnsignedLongLong(r.commit_seq)) &&
       put_object(dict, "commits_replayed", PyLong_FromUnsignedLongLong(r.commits_replayed)) &&
       put_object(dict, "marks", marks);
  marks = nullptr;
  if (ok) {
    // Zeros the writer grew ahead of its records are no incomplete record.
    const bool torn = r.torn_tail && !r.torn_tail->zeros;
    // The value is the length of the incomplete record, or None. None needs a new reference here
    // because put_object drops one.
    PyObject* tail = torn ? PyLong_FromUnsignedLongLong(r.torn_tail->length) : Py_NewRef(Py_None);
    ok = put_object(dict, "torn_tail", tail) && put_object(dict, "reached_end", PyBool_FromLong(r.reached_end ? 1 : 0));
  }
  if (!ok) {
    Py_XDECREF(marks);
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

// Appends the paths in the caller's order, which run_recovery keeps when it hands the journals to
// the replay. On false, `out` may already hold the paths read before the bad item.
bool read_journal_paths(PyObject* arg, std::vector<std::string>& out) {
  // A str is itself a sequence: without its own check, "a.log" would be read as five paths of one
  // character each.
  if (PyUnicode_Check(arg) || PySequence_Check(arg) == 0) {
    return argument_type_error("journals", "a sequence of paths", arg);
  }
  const Py_ssize_t n = PySequence_Size(arg);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(arg, i);
    if (item == nullptr) return false;
    std::string path;
    const bool ok = read_path(item, "journals", path);
    Py_DECREF(item);
    if (!ok) return false;
    out.push_back(std::move(path));
  }
  return true;
}

// What a recovery gives back across the interpreter lock.
struct RecoverOutcome {
  // run_recovery sets exactly one of the three. None of them is a Python object, because they are
  // made while the interpreter lock is released; graph_recover converts them once it holds the
  // lock again.
  std::optional<persist::Recovered> recovered;
  std::optional<std::string> plain;  // "Error: cannot open ..."
  std::optional<error::PersistError> error;
};

// Makes no Python call, since it runs without the interpreter lock. A file that cannot be opened
// comes back as `plain` text, a failure to load or replay as a PersistError.
RecoverOutcome run_recovery(const std::optional<std::string>& snapshot, const std::vector<std::string>& journals,
                            persist::RecoveryTarget target, const persist::ReadOptions& options) {
  persist::FileSystem& fs = persist::posix_file_system();
  RecoverOutcome out;
  persist::RecoveryRequest request;
  request.target = std::move(target);
  request.read_options = options;
  const auto cannot_open = [&out](const std::string& path, const error::OsError& e) {
    out.plain = "Error: cannot open '" + path + "': " + e.message();
    return std::move(out);
  };
  if (snapshot) {
    // Opening the snapshot once beforehand gives a failed open the same plain message as for a
    // journal. The probe is closed again, as the loader gets the path and not this handle.
    auto probe = fs.open_for_reading(*snapshot);
    if (!probe) return cannot_open(*snapshot, probe.error());
    (void)fs.close(*probe);
    auto loaded = persist::load_packed_snapshot_file(fs, *snapshot, options);
    if (!loaded) {
      out.error = std::move(loaded.error());
      return out;
    }
    request.loaded = std::move(*loaded);
  }
  // Every journal is opened before the replay starts, so one bad path ends the recovery with
  // nothing replayed.
  for (const std::string& path : journals) {
    auto f = fs.open_for_reading(path);
    if (!f) return cannot_open(path, f.error());
    request.journals.push_back(persist::journal_source_of_file(fs, *f));
  }
  auto r = persist::load_packed_snapshot_and_replay(std::move(request));
  if (!r) {
    out.error = std::move(r.error());
    return out;
  }
  out.recovered = std::move(*r);
  return out;
}

}  // namespace

PyObject* graph_start_journal(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    GraphRecord* record = graph_record(self);
    if (record == nullptr) return nullptr;
    PyObject* parsed[2];
    if (!parse_fastcall({"start_journal", {"path", "durability"}, 1, 1}, args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    std::string path;
    if (!read_path(parsed[0], "path", path)) return nullptr;
    persist::Durability durability;
    if (!read_durability(parsed[1], durability)) return nullptr;
    // This copy keeps the graph alive while the interpreter lock is released, whatever other
    // threads do with the Python object meanwhile.
    std::shared_ptr<graph::SharedGraph> g = record->graph;
    auto started = without_interpreter_lock([&] {
      // The write lock is taken only after the interpreter lock is released. Waiting for it with
      // the interpreter lock held would stall the other Python threads, and could deadlock with a
      // writer that needs that lock to finish.
      const graph::WriteGuard guard(*g);
      return persist::start_file_journal(guard.graph(), persist::posix_file_system(), path, durability,
                                         persist::kJournalGrowBytes, g);
    });
    if (started) Py_RETURN_NONE;
    // The error is a variant: an engine record, a PersistError or a plain text. The two checks
    // leave only the text for std::get, which would throw on anything else.
    if (const auto* e = std::get_if<Error>(&started.error())) return raise_record(*state, *e);
    if (const auto* e = std::get_if<error::PersistError>(&started.error())) {
      return raise_error(*state, error::hand_over_store_error(*e));
    }
    return raise_plain_error(*state, std::get<std::string>(started.error()));
  });
}

PyObject* graph_mark(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    GraphRecord* record = graph_record(self);
    if (record == nullptr) return nullptr;
    PyObject* parsed[1];
    if (!parse_fastcall({"mark", {"name"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string name;
    if (!read_str(parsed[0], "name", name)) return nullptr;
    std::shared_ptr<graph::SharedGraph> g = record->graph;
    // The record comes back by value, so the dict below is built after the graph work is over and
    // with the interpreter lock held again.
    Result<graph::MarkRecord> mark = without_interpreter_lock([&] { return g->mark(name); });
    if (!mark) return raise_record(*state, mark.error());
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    // The || chain stops at the first failure, so a later value is not created and there is only
    // the dict to release.
    if (!put_object(dict, "name",
                    PyUnicode_FromStringAndSize(mark->name.data(), static_cast<Py_ssize_t>(mark->name.size()))) ||
        !put_object(dict, "commit_seq", PyLong_FromUnsignedLongLong(mark->commit_seq)) ||
        !put_object(dict, "time", PyLong_FromLongLong(mark->time))) {
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  });
}

// Works on the class, not an instance, and finds the module state through `cls` or its bases. All
// arguments are converted before the interpreter lock is released, so a bad one raises before a
// file is opened.
PyObject* graph_recover(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    PyObject* parsed[7];
    if (!parse_fastcall(
            {"recover", {"snapshot", "journals", "commit_seq", "time", "mark", "memory_limit", "memory_headroom"}, 2, 2},
            args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    // As Graph.load reads them: the limit bounds what the snapshot and the
    // journals may decode to, then both become the new graph's options.
    persist::ReadOptions options;
    if (!read_memory_limit_bytes(parsed[5], options.memory_limit)) return nullptr;
    options.room_above_estimate = kLoadedGraphRunRoom;
    std::optional<std::uint64_t> headroom;
    // emplace() makes the optional hold a value that read_u64 then fills. An absent argument
    // leaves it empty, which keeps "not given" distinct from a headroom of 0.
    if (!is_absent(parsed[6]) && !read_u64(parsed[6], "memory_headroom", headroom.emplace())) return nullptr;
    std::optional<std::string> snapshot;
    if (parsed[0] != Py_None && !read_path(parsed[0], "snapshot", snapshot.emplace())) return nullptr;
    std::vector<std::string> journals;
    if (!read_journal_paths(parsed[1], journals)) return nullptr;
    persist::RecoveryTarget target;
    // Each target given overwrites target.v, so the count is what reveals a second one. With
    // commit_seq=5 and mark="a", target.v ends as the Mark, `targets` is 2 and the call raises
    // ValueError. With none given, the default target stays.
    int targets = 0;
    if (!is_absent(parsed[2])) {
      std::uint64_t n = 0;
      if (!read_u64(parsed[2], "commit_seq", n)) return nullptr;
      target.v = persist::RecoveryTarget::CommitSeq{n};
      ++targets;
    }
    if (!is_absent(parsed[3])) {
      std::int64_t t = 0;
      if (!read_i64(parsed[3], "time", t)) return nullptr;
      target.v = persist::RecoveryTarget::Time{t};
      ++targets;
    }
    if (!is_absent(parsed[4])) {
      std::string name;
      if (!read_str(parsed[4], "mark", name)) return nullptr;
      target.v = persist::RecoveryTarget::Mark{std::move(name)};
      ++targets;
    }
    if (targets > 1) {
      PyErr_SetString(PyExc_ValueError, "give at most one of commit_seq, time and mark");
      return nullptr;
    }
    RecoverOutcome outcome =
        without_interpreter_lock([&] { return run_recovery(snapshot, journals, std::move(target), options); });
    if (outcome.plain) return raise_plain_error(*state, *outcome.plain);
    if (outcome.error) return raise_error(*state, error::hand_over_store_error(*outcome.error));
    // With `plain` and `error` ruled out, `recovered` is set. Only its graph is moved away here;
    // the report is still read below.
    std::shared_ptr<graph::SharedGraph> recovered = graph::SharedGraph::make(std::move(outcome.recovered->graph));
    {
      // The guard is the way to the graph inside the SharedGraph. Its block ends before the graph
      // is handed to Python, so the new object does not start out write-locked.
      const graph::WriteGuard guard(*recovered);
      if (!apply_memory_options(guard.graph(), parsed[5], headroom)) return nullptr;
    }
    PyObject* report = report_dict(outcome.recovered->report);
    if (report == nullptr) return nullptr;
    PyObject* graph = new_python_graph(*state, std::move(recovered));
    if (graph == nullptr) {
      Py_DECREF(report);
      return nullptr;
    }
    // PyTuple_Pack adds its own references, so both are dropped here even when it fails and `pair`
    // is null.
    PyObject* pair = PyTuple_Pack(2, graph, report);
    Py_DECREF(graph);
    Py_DECREF(report);
    return pair;
  });
}

}  // namespace knotwarden::python
