// The module's classes: their instance layouts, the functions that create
// their type objects for a module (module.cpp calls them from the exec
// slot), and what the other files need of their instances.
//
// Instances are touched only with the interpreter lock held. A Graph's
// record is shared with the script jobs it starts (the graph by reference
// count; the limits are copied when a job is made).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "knotwarden/access/access_policy.hpp"
#include "knotwarden/access/authorizer.hpp"
#include "knotwarden/python/module_state.hpp"
#include "knotwarden/python/script_job.hpp"

namespace knotwarden::graph {
class SharedGraph;
}  // namespace knotwarden::graph

namespace knotwarden::python {

// What a Python Graph holds: the shared graph and the script limits of this
// Graph object (not of the graph: two Graph objects over one graph keep
// their own), which set_limits replaces as a whole.
struct GraphRecord {
  std::shared_ptr<graph::SharedGraph> graph;
  std::mutex limits_mu;
  ScriptLimits limits;  // guarded by limits_mu
};

struct GraphObject {
  PyObject_HEAD
  GraphRecord* record;  // owned; set by the constructors
};

struct AccessPolicyObject {
  PyObject_HEAD
  access::AccessPolicy* policy;  // owned; never changes
  // The runs' authorizer of this policy, made at the first run under it
  // (null until then) and shared by every later one, so that what a run
  // keeps under a policy of fixed answers serves the next run under the
  // same object. Owned; touched only with the interpreter lock held.
  std::shared_ptr<const access::Authorizer>* authorizer;
};

struct DryRunResultObject {
  PyObject_HEAD
  PyObject* result;
  // The change set as Python data, made when `changes` is first read (null
  // until then); `pending` holds the change set until that read. Owned.
  // Making the Python form may run Python code (json.loads of a schema),
  // which lets another thread read `changes` meanwhile: `building` counts
  // the readers making it now, and `pending` lives until the last is done.
  PyObject* changes;
  graph::ChangeSet* pending;
  Py_ssize_t building;
};

// Type creation, once per module object. Null with the Python error set.
PyTypeObject* make_graph_type(PyObject* module);
PyTypeObject* make_access_policy_type(PyObject* module);
PyTypeObject* make_dry_run_result_type(PyObject* module);
PyTypeObject* make_store_type(PyObject* module);

// A new Graph (always of the module's own class) over `graph`, with the
// default script limits. Null with the Python error set.
PyObject* new_python_graph(const ModuleState& state, std::shared_ptr<graph::SharedGraph> graph);
// A new DryRunResult that takes over the result's reference (released on
// failure) and the change set, which becomes Python data when first read.
PyObject* new_python_dry_run_result(const ModuleState& state, PyObject* result, graph::ChangeSet changes);

// The record of a Graph, or null with a TypeError when `self` was never
// constructed.
GraphRecord* graph_record(PyObject* self);

// The authorizer of a `policy` argument: allow-everything for None or
// absent; an AccessPolicy (or subclass) becomes its policy's authorizer.
// False with a TypeError naming `policy` for anything else.
bool policy_authorizer(const ModuleState& state, PyObject* policy,
                       std::shared_ptr<const access::Authorizer>& out);

// The common road of every script call: makes the job (parameters
// converted with the interpreter lock held), releases the lock while the
// calling thread or its worker runs `body` (script_worker.hpp; `road`
// sends it to the worker alone), and converts the answer. A dry run's
// answer becomes a DryRunResult. With a `timeout`, the whole run has that
// long from this call: past it, the run ends with the time-out error (an
// atomic run or a dry run rolls back). With `authorizer`, that one runs the
// job and `policy` is not read: a method that checked its policy before its
// other arguments reads it once.
PyObject* run_script_on_worker(const ModuleState& state, PyObject* graph, ScriptText script,
                               PyObject* params, bool atomic, PyObject* policy, JobBody body,
                               bool dry_run,
                               std::optional<traversal::ClockTime> timeout = std::nullopt,
                               const std::shared_ptr<const access::Authorizer>* authorizer = nullptr,
                               JobRoad road = JobRoad::kCallerOrWorker);

// A `timeout` argument in seconds (int or float): none for None or absent;
// false with a TypeError for another type, or a ValueError for a number
// that is not above 0 (NaN included). One too large for the clock means no
// deadline.
bool read_timeout(PyObject* arg, std::optional<traversal::ClockTime>& out);

// Adds the test hooks (knotwarden._testing) in builds that have them.
int add_testing_hooks(PyObject* module);

}  // namespace knotwarden::python
