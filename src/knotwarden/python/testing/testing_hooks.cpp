// knotwarden._testing: test hooks compiled only into the test build's
// module. `run` sends a job through the same worker road as Graph.execute,
// with a body chosen by name in place of the script entry: traversals built
// in C++ and run by the driver on the job's graph under its authorizer, and
// jobs that answer fixed values, faults or limits. They let the Python tests
// reach conversion, errors, threads and the worker before scripts exist.
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/os/native_thread.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/io/import_roads.hpp"
#include "knotwarden/io/scan_ahead_sizes.hpp"
#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"
#include "knotwarden/python/script_worker.hpp"
#include "knotwarden/script/engine.hpp"
#include "knotwarden/traversal/compiler/testing/record_builder.hpp"
#include "knotwarden/traversal/edges_per_thread.hpp"
#include "knotwarden/traversal/interrupt_state.hpp"
#include "knotwarden/traversal/plan/access_checks.hpp"
#include "knotwarden/traversal/run/driver.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::python {

namespace {

namespace ct = traversal::compiler::testing;
using value::Value;

JobAnswer value_answer(Value v) { return JobAnswer{JobAnswer::Value{std::move(v)}, std::nullopt}; }

std::string param_text(const ScriptJob& job, std::string_view name) {
  const Value* v = job.params.find(name);
  return v != nullptr && v->as_string() != nullptr ? std::string(v->as_string()->view())
                                                   : std::string();
}

std::int64_t param_int(const ScriptJob& job, std::string_view name) {
  const Value* v = job.params.find(name);
  return v != nullptr ? v->as_int().value_or(0) : 0;
}

// Runs `t` as the to_list terminal under the job's authorizer, holding the
// graph's read or write lock for the run; the results as one list value.
JobAnswer run_traversal(ScriptJob& job, const ct::Traversal& t, traversal::GraphAccess access) {
  Result<traversal::step::Pipeline> pipeline = ct::compile(t);
  if (!pipeline) return error_answer(pipeline.error());
  traversal::CompiledTraversal c;
  c.pipeline = std::move(*pipeline);
  c.access = access;
  traversal::TraversalAccess checks;
  checks.authorizer = job.authorizer;
  c.access_checks = &checks;
  auto run = [&](graph::TraversalGraph& g) {
    c.graph = &g;
    return traversal::to_list_items(c);
  };
  Result<std::vector<traversal::ResultItem>> items = [&] {
    if (access == traversal::GraphAccess::kWrite) {
      graph::WriteGuard guard(*job.graph);
      return run(guard.graph());
    }
    graph::ReadGuard guard(*job.graph);
    return run(const_cast<graph::TraversalGraph&>(guard.graph()));
  }();
  if (!items) return error_answer(items.error());
  value::ValueList list;
  for (traversal::ResultItem& item : *items) {
    if (auto* v = std::get_if<Value>(&item)) list.push_back(std::move(*v));
  }
  return value_answer(Value::list(std::move(list)));
}

JobAnswer person_names(ScriptJob& job) {
  return run_traversal(job, ct::v().has_label({"person"}).values({"name"}),
                       traversal::GraphAccess::kRead);
}

// g.v(x).values("name") and its first result, or None: the C++ half of the
// script `g.v(x).values('name').next()`.
JobAnswer name_of(ScriptJob& job) {
  const std::string id = param_text(job, "x");
  JobAnswer all = run_traversal(job, ct::v({std::string_view(id)}).values({"name"}),
                                traversal::GraphAccess::kRead);
  auto* list = std::get_if<JobAnswer::Value>(&all.outcome);
  if (list == nullptr) return all;
  value::ValueList& items = *list->value.as_list();
  return value_answer(items.empty() ? Value::null() : std::move(items.front()));
}

JobAnswer element_counts(ScriptJob& job) {
  graph::ReadGuard guard(*job.graph);
  value::ValueList counts;
  counts.push_back(Value::integer(static_cast<std::int64_t>(guard->live_vertex_count())));
  counts.push_back(Value::integer(static_cast<std::int64_t>(guard->live_edge_count())));
  return value_answer(Value::list(std::move(counts)));
}

// [kept memory total, walked total, full walks so far] of the job's graph:
// the total a unit's budget starts from against a walk of every record, and
// how often the kept one had to walk.
JobAnswer memory_totals(ScriptJob& job) {
  graph::ReadGuard guard(*job.graph);
  value::ValueList out;
  for (const std::uint64_t n : {guard->memory_total_bytes(), guard->compute_memory_usage().total(),
                                guard->memory_walks_for_testing()}) {
    out.push_back(Value::integer(static_cast<std::int64_t>(n)));
  }
  return value_answer(Value::list(std::move(out)));
}

JobAnswer add_person(ScriptJob& job) {
  return run_traversal(job, ct::add_v({"person"}).property("name", ct::val(param_text(job, "name"))).id(),
                       traversal::GraphAccess::kWrite);
}

JobAnswer add_then_fail(ScriptJob& job) {
  return run_traversal(job, ct::add_v({"person"}).fail("stopped after the write"),
                       traversal::GraphAccess::kWrite);
}

// Objects keep their order; a map with any keys gives its keys as Python
// keys (a list as a tuple).
JobAnswer all_kinds(ScriptJob&) {
  value::PropertyMap object;
  object.insert(value::ShortString("b"), Value::integer(1));
  value::ValueList inner;
  inner.push_back(Value::boolean(true));
  inner.push_back(Value::null());
  object.insert(value::ShortString("a"), Value::list(std::move(inner)));
  value::ValueMap any_keys;
  any_keys.insert(Value::integer(7), Value::string(value::ShortString("seven")));
  value::ValueList key_list;
  key_list.push_back(Value::string(value::ShortString("x")));
  key_list.push_back(Value::integer(1));
  any_keys.insert(Value::list(std::move(key_list)), Value::boolean(false));
  value::PropertyMap vertex;
  vertex.insert(value::ShortString("id"), Value::string(value::ShortString("1")));
  vertex.insert(value::ShortString("label"), Value::string(value::ShortString("person")));

  value::ValueList mixed;
  mixed.push_back(Value::integer(1));
  mixed.push_back(Value::string(value::ShortString("a")));
  value::ValueList two;
  two.push_back(Value::integer(2));
  mixed.push_back(Value::list(std::move(two)));
  mixed.push_back(Value::float64(3.5));
  mixed.push_back(Value::null());
  mixed.push_back(Value::boolean(true));

  value::PropertyMap out;
  out.insert(value::ShortString("object"), Value::object(std::move(object)));
  out.insert(value::ShortString("mixed"), Value::list(std::move(mixed)));
  out.insert(value::ShortString("int"), Value::integer(-9223372036854775807LL - 1));
  out.insert(value::ShortString("float"), Value::float64(1.0));
  out.insert(value::ShortString("inf"), Value::float64(std::numeric_limits<double>::infinity()));
  out.insert(value::ShortString("text"), Value::string(value::ShortString("gr\xc3\xbc\xc3\x9f \xe2\x9c\x93")));
  out.insert(value::ShortString("uuid"), Value::uuid((static_cast<value::Uuid128>(0x0123456789abcdefULL) << 64) |
                                              0xfedcba9876543210ULL));
  out.insert(value::ShortString("vertex"), Value::vertex(std::move(vertex)));
  out.insert(value::ShortString("map"), Value::map(std::move(any_keys)));
  return value_answer(Value::object(std::move(out)));
}

// The parameters as the job received them, in the dict's order.
JobAnswer echo_params(ScriptJob& job) { return value_answer(Value::object(job.params)); }

JobAnswer nested(ScriptJob& job) {
  Value v = Value::integer(0);
  for (std::int64_t i = 0; i < param_int(job, "depth"); ++i) {
    value::ValueList l;
    l.push_back(std::move(v));
    v = Value::list(std::move(l));
  }
  return value_answer(std::move(v));
}

JobAnswer integers(ScriptJob& job) {
  value::ValueList l;
  const std::int64_t n = param_int(job, "n");
  l.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) l.push_back(Value::integer(i));
  return value_answer(Value::list(std::move(l)));
}

// The methods of a traversal source that work on its whole graph, as the
// worker thread's registration lists them: [[name, arity], ...].
JobAnswer graph_methods(ScriptJob&) {
  value::ValueList l;
  for (const auto& [name, arity] : script::thread_script_modules().graph_methods) {
    value::ValueList row;
    row.push_back(Value::string(name));
    row.push_back(Value::integer(static_cast<std::int64_t>(arity)));
    l.push_back(Value::list(std::move(row)));
  }
  return value_answer(Value::list(std::move(l)));
}

// Set by release_spin: ends every spinning job at once.
std::atomic<bool> spin_released{false};
// Counts the jobs that arrived at a meeting point or started to spin.
std::atomic<std::int64_t> rendezvous_arrivals{0};

// Busy work until the operation limit (or a release), then the limit's
// error: a stand-in for a script that loops for ever.
JobAnswer spin(ScriptJob& job) {
  const std::uint64_t limit = job.limits.max_operations;
  std::uint64_t ops = 0;
  rendezvous_arrivals.fetch_add(1);
  while (ops < limit && !spin_released.load(std::memory_order_relaxed)) ++ops;
  return error_answer(error::resource_limit_error("script.max_operations", limit, std::nullopt));
}

// Holds the graph's read lock, as a long reading run would, until
// release_spin (or about a minute): for the runs that must wait behind it.
JobAnswer hold_read_lock(ScriptJob& job) {
  const graph::ReadGuard guard(*job.graph);
  rendezvous_arrivals.fetch_add(1);
  for (int ms = 0; ms < 60'000 && !spin_released.load(std::memory_order_relaxed); ++ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return value_answer(Value::null());
}

// Whether the look a writer waiting for the graph's lock makes ahead of
// its commit passes now; None where the graph has none to make.
JobAnswer check_ahead(ScriptJob& job) {
  const std::optional<bool> passes = job.graph->check_ahead_for_testing();
  return value_answer(passes ? Value::boolean(*passes) : Value::null());
}

JobAnswer release_spin(ScriptJob&) {
  spin_released.store(true);
  return value_answer(Value::null());
}

JobAnswer limits(ScriptJob& job) {
  value::PropertyMap m;
  const ScriptLimits& l = job.limits;
  const std::pair<const char*, std::uint64_t> rows[] = {
      {"max_operations", l.max_operations}, {"max_string_size", l.max_string_size},
      {"max_array_size", l.max_array_size}, {"max_map_size", l.max_map_size},
      {"max_call_levels", l.max_call_levels}, {"max_value_depth", l.max_value_depth}};
  for (const auto& [name, n] : rows) m.insert(value::ShortString(name), Value::integer(static_cast<std::int64_t>(n)));
  return value_answer(Value::object(std::move(m)));
}

JobAnswer memory_options(ScriptJob& job) {
  graph::ReadGuard guard(*job.graph);
  value::PropertyMap m;
  for (const char* key : {"memory.limit", "memory.headroom"}) {
    const Value* v = guard->execution_policy().default_of(key);
    if (v != nullptr) m.insert(value::ShortString(key), *v);
  }
  return value_answer(Value::object(std::move(m)));
}

JobAnswer nothing(ScriptJob&) { return value_answer(Value::null()); }

JobAnswer thread_name(ScriptJob&) {
  return value_answer(Value::string(value::ShortString(base::os::current_thread_name())));
}

// The stack the job's thread has left, and what a run under its limits
// needs (caller_stack_need), in bytes.
JobAnswer stack_room(ScriptJob& job) {
  const std::optional<std::size_t> room = base::os::stack_room_here();
  value::ValueList both;
  both.push_back(Value::integer(room ? static_cast<std::int64_t>(*room) : -1));
  both.push_back(Value::integer(static_cast<std::int64_t>(caller_stack_need(job.limits))));
  return value_answer(Value::list(std::move(both)));
}

JobAnswer fault(ScriptJob&) { throw std::runtime_error("a fault inside the job"); }

JobAnswer end_worker(ScriptJob&) { throw ScriptWorkerExitForTesting{}; }

JobAnswer unsupported(ScriptJob& job) {
  return JobAnswer{JobAnswer::Unsupported{param_text(job, "type")}, std::nullopt};
}

JobAnswer dry_run_fixed(ScriptJob&) {
  graph::ChangeSet changes;
  changes.node_sequence = 8;
  changes.edge_sequence = 6;
  changes.mutations.emplace_back(graph::mutation::AddVertex{"7", {"person"}, {}});
  return JobAnswer{JobAnswer::Value{Value::string(value::ShortString("7"))}, std::move(changes)};
}

// Meeting point of concurrent jobs: each arrival counts, then waits (at most
// ten seconds) until `n` jobs arrived since the last reset. True when they
// met: all of them were running at once.

JobAnswer rendezvous(ScriptJob& job) {
  const std::int64_t n = param_int(job, "n");
  rendezvous_arrivals.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rendezvous_arrivals.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return value_answer(Value::boolean(false));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return value_answer(Value::boolean(true));
}

// The shared cells (captured variables) alive on the worker's thread.
JobAnswer live_shared_cells(ScriptJob&) {
  return value_answer(Value::integer(static_cast<std::int64_t>(engine::live_shared_cells_for_testing())));
}

JobAnswer arrivals(ScriptJob&) { return value_answer(Value::integer(rendezvous_arrivals.load())); }

JobAnswer reset_rendezvous(ScriptJob&) {
  rendezvous_arrivals.store(0);
  spin_released.store(false);
  return value_answer(Value::null());
}

struct Fixture {
  std::string_view name;
  JobBody body;
};

constexpr Fixture kFixtures[] = {
    {"person_names", person_names},
    {"name_of", name_of},
    {"element_counts", element_counts},
    {"memory_totals", memory_totals},
    {"add_person", add_person},
    {"add_then_fail", add_then_fail},
    {"all_kinds", all_kinds},
    {"echo_params", echo_params},
    {"nested", nested},
    {"integers", integers},
    {"graph_methods", graph_methods},
    {"spin", spin},
    {"live_shared_cells", live_shared_cells},
    {"limits", limits},
    {"memory_options", memory_options},
    {"thread_name", thread_name},
    {"stack_room", stack_room},
    {"nothing", nothing},
    {"fault", fault},
    {"end_worker", end_worker},
    {"unsupported", unsupported},
    {"dry_run_fixed", dry_run_fixed},
    {"rendezvous", rendezvous},
    {"release_spin", release_spin},
    {"hold_read_lock", hold_read_lock},
    {"check_ahead", check_ahead},
    {"arrivals", arrivals},
    {"reset_rendezvous", reset_rendezvous},
};

// run(graph, fixture, params=None, *, atomic=False, policy=None, dry_run=False, road='worker')
PyObject* testing_run(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  ModuleState* state = state_of_module(module);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[7];
    if (!parse_fastcall({"run", {"graph", "fixture", "params", "atomic", "policy", "dry_run", "road"}, 3, 2},
                        args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    if (PyObject_TypeCheck(parsed[0], state->graph_type) == 0) {
      argument_type_error("graph", "Graph", parsed[0]);
      return nullptr;
    }
    std::string name;
    if (!read_str(parsed[1], "fixture", name)) return nullptr;
    JobBody body = nullptr;
    for (const Fixture& f : kFixtures) {
      if (f.name == name) body = f.body;
    }
    if (body == nullptr) {
      PyErr_Format(PyExc_ValueError, "no test fixture named '%s'", name.c_str());
      return nullptr;
    }
    PyObject* params = nullptr;
    if (!read_params(parsed[2], params)) return nullptr;
    bool atomic = false;
    if (parsed[3] != nullptr && !read_bool(parsed[3], "atomic", atomic)) return nullptr;
    bool dry_run = false;
    if (parsed[5] != nullptr && !read_bool(parsed[5], "dry_run", dry_run)) return nullptr;
    // The worker's own tests send their jobs there; "either" takes the
    // road an execute() takes.
    std::string road = "worker";
    if (parsed[6] != nullptr && !read_str(parsed[6], "road", road)) return nullptr;
    if (road != "worker" && road != "either") {
      PyErr_SetString(PyExc_ValueError, "road must be 'worker' or 'either'");
      return nullptr;
    }
    return run_script_on_worker(*state, parsed[0], name, params, atomic, parsed[4], body, dry_run, std::nullopt,
                                nullptr, road == "worker" ? JobRoad::kWorker : JobRoad::kCallerOrWorker);
  });
}

PyMethodDef kTestingRun = {
    "run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_run)),
    METH_FASTCALL | METH_KEYWORDS,
    "run(graph, fixture, params=None, *, atomic=False, policy=None, dry_run=False, road='worker')\n--\n\n"
    "Runs a named test job through the road of Graph.execute: on the worker, or with\n"
    "road='either' where execute() would run it."};

// scan_ahead_sizes(from_bytes, region_bytes) / scan_ahead_sizes()
PyObject* testing_scan_ahead_sizes(PyObject*, PyObject* args) {
  unsigned long long from_bytes = io::ScanAheadSizes{}.from_bytes;
  unsigned long long region_bytes = io::ScanAheadSizes{}.region_bytes;
  if (!PyArg_ParseTuple(args, "|KK:scan_ahead_sizes", &from_bytes, &region_bytes)) return nullptr;
  if (region_bytes == 0) {
    PyErr_SetString(PyExc_ValueError, "region_bytes must be positive");
    return nullptr;
  }
  io::set_scan_ahead_sizes_for_testing(
      io::ScanAheadSizes{.from_bytes = from_bytes, .region_bytes = static_cast<std::size_t>(region_bytes)});
  Py_RETURN_NONE;
}

PyMethodDef kTestingScanAheadSizes = {
    "scan_ahead_sizes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_scan_ahead_sizes)),
    METH_VARARGS,
    "scan_ahead_sizes(from_bytes, region_bytes)\n--\n\n"
    "Sets the file size from which file imports scan ahead on worker threads, and the\n"
    "regions they scan, for every later import in the process; with no arguments puts\n"
    "back the real ones."};

// imports_add_each_when_read(each)
PyObject* testing_imports_add_each_when_read(PyObject*, PyObject* arg) {
  const int each = PyObject_IsTrue(arg);
  if (each < 0) return nullptr;
  io::set_imports_add_each_when_read_for_testing(each != 0);
  Py_RETURN_NONE;
}

PyMethodDef kTestingImportsAddEachWhenRead = {
    "imports_add_each_when_read",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_imports_add_each_when_read)), METH_O,
    "imports_add_each_when_read(each)\n--\n\n"
    "Makes every later GraphML or GraphSON import in the process add each vertex and each edge with\n"
    "an id as it is read, instead of in runs (True), or puts the runs back (False)."};

// edges_per_thread(edges) / edges_per_thread()
PyObject* testing_edges_per_thread(PyObject*, PyObject* args) {
  unsigned long long edges = 0;
  if (!PyArg_ParseTuple(args, "|K:edges_per_thread", &edges)) return nullptr;
  traversal::set_edges_per_thread_for_testing(edges);
  Py_RETURN_NONE;
}

PyMethodDef kTestingEdgesPerThread = {
    "edges_per_thread", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_edges_per_thread)),
    METH_VARARGS,
    "edges_per_thread(edges)\n--\n\n"
    "Sets the work from which a traversal takes one more thread (edges walked) for\n"
    "every later run in the process; with no arguments or 0 puts back the real one."};

// The answer-building check to hold at (0: none), the holds made, and the
// runs waiting at it now.
std::atomic<std::uint64_t> hold_at_check{0};
std::atomic<std::uint64_t> holds_made{0};
std::atomic<std::uint64_t> holds_waiting{0};

// Holds the run at that check until its time-out passes or it is cancelled
// (or about a minute): the interruption then falls inside the answer's
// building whatever the machine's speed.
void hold_answer(std::uint64_t nth, const traversal::InterruptState& state) {
  if (nth != hold_at_check.load()) return;
  holds_made.fetch_add(1);
  holds_waiting.fetch_add(1);
  for (int ms = 0; ms < 60'000 && !state.poll().has_value(); ++ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  holds_waiting.fetch_sub(1);
}

// hold_answer_at_check(n) -> int
PyObject* testing_hold_answer_at_check(PyObject*, PyObject* args) {
  unsigned long long nth = 0;
  if (!PyArg_ParseTuple(args, "K:hold_answer_at_check", &nth)) return nullptr;
  hold_at_check.store(nth);
  traversal::set_answer_check_hook_for_testing(nth == 0 ? nullptr : hold_answer);
  return PyLong_FromUnsignedLongLong(holds_made.exchange(0));
}

PyMethodDef kTestingHoldAnswerAtCheck = {
    "hold_answer_at_check",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_hold_answer_at_check)), METH_VARARGS,
    "hold_answer_at_check(n)\n--\n\n"
    "From now on every run that builds an answer waits at the n-th check of that\n"
    "building until its time-out passes or it is cancelled (0: none waits), and\n"
    "answers how many runs waited since the last call."};

// answers_held() -> int
PyObject* testing_answers_held(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(holds_waiting.load()); }

PyMethodDef kTestingAnswersHeld = {
    "answers_held", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_answers_held)), METH_NOARGS,
    "answers_held()\n--\n\n"
    "How many runs wait at the check hold_answer_at_check set, now: a Ctrl-C sent\n"
    "once one waits falls inside its answer's building."};
// shift_allocation_total(bytes)
PyObject* testing_shift_allocation_total(PyObject*, PyObject* arg) {
  const long long bytes = PyLong_AsLongLong(arg);
  if (bytes == -1 && PyErr_Occurred() != nullptr) return nullptr;
  base::internal::g_allocated_total.fetch_add(bytes, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef kTestingShiftAllocationTotal = {
    "shift_allocation_total",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(testing_shift_allocation_total)), METH_O,
    "shift_allocation_total(bytes)\n--\n\n"
    "Adds bytes (negative: takes them) to the process's posted allocation total, as the\n"
    "threads' unposted counts may leave it; the caller puts it back."};

}  // namespace

int add_testing_hooks(PyObject* module) {
  PyRef testing(PyModule_New("knotwarden._testing"));
  if (!testing) return -1;
  PyRef name(PyUnicode_FromString("knotwarden"));
  PyRef run(name ? PyCFunction_NewEx(&kTestingRun, module, name.get()) : nullptr);
  if (!run || PyObject_SetAttrString(testing.get(), "run", run.get()) < 0) return -1;
  PyRef sizes(PyCFunction_NewEx(&kTestingScanAheadSizes, module, name.get()));
  if (!sizes || PyObject_SetAttrString(testing.get(), "scan_ahead_sizes", sizes.get()) < 0) return -1;
  PyRef each(PyCFunction_NewEx(&kTestingImportsAddEachWhenRead, module, name.get()));
  if (!each || PyObject_SetAttrString(testing.get(), "imports_add_each_when_read", each.get()) < 0) return -1;
  PyRef per_thread(PyCFunction_NewEx(&kTestingEdgesPerThread, module, name.get()));
  if (!per_thread || PyObject_SetAttrString(testing.get(), "edges_per_thread", per_thread.get()) < 0) return -1;
  PyRef hold(PyCFunction_NewEx(&kTestingHoldAnswerAtCheck, module, name.get()));
  if (!hold || PyObject_SetAttrString(testing.get(), "hold_answer_at_check", hold.get()) < 0) return -1;
  PyRef held(PyCFunction_NewEx(&kTestingAnswersHeld, module, name.get()));
  if (!held || PyObject_SetAttrString(testing.get(), "answers_held", held.get()) < 0) return -1;
  PyRef shift(PyCFunction_NewEx(&kTestingShiftAllocationTotal, module, name.get()));
  if (!shift || PyObject_SetAttrString(testing.get(), "shift_allocation_total", shift.get()) < 0) return -1;
  return PyObject_SetAttrString(module, "_testing", testing.get());
}

}  // namespace knotwarden::python
