// The module definition and its execution slot: the classes and exception
// types of one `knotwarden` module object, kept in its state.
#include <string>

#include "knotwarden/io/script_io.hpp"
#include "knotwarden/persist/snapshot/script_snapshot.hpp"
#include "knotwarden/python/diagnostic_sink.hpp"
#include "knotwarden/python/graph_methods.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"

namespace knotwarden::python {

namespace {

constexpr char kModuleDoc[] =
    "Python bindings of the Knotwarden in-memory graph traversal engine: run Gremlin scripts "
    "against\n"
    "a `Graph` and get native Python values back. See `Graph`, `AccessPolicy` and "
    "`KnotwardenError`.";

constexpr char kKnotwardenErrorDoc[] =
    "Raised for any script/engine error: parse errors, TraverserError, GraphSON/GraphML import "
    "errors.\n"
    "\n"
    "Carries a `help` attribute with the engine's `help()` guidance text when the underlying\n"
    "error provides one (`None` otherwise), and a `cause` attribute: for a refused Store\n"
    "operation the name of its cause (`\"name_taken\"`, `\"backup_running\"`, ...), `None`\n"
    "otherwise. An error of Graph.save or Graph.load also has `path`, the file it concerns\n"
    "(no other error has that attribute). Subclasses: `PermissionDeniedError`,\n"
    "`CommitRejectedError`, `ReturnedClosureError`.";

constexpr char kPermissionDeniedDoc[] =
    "Raised when a script makes a request (an action on a resource, such as create on data)\n"
    "that its `policy` does not allow, or uses a file path outside the policy's file root. The\n"
    "denied traversal did not run.";

constexpr char kCommitRejectedDoc[] =
    "Raised when a commit hook of the graph vetoed the commit: everything the unit changed was\n"
    "rolled back. Python cannot register commit hooks in 0.1.0, so this is raised only for a\n"
    "graph whose hooks were registered natively, not from Python.";

constexpr char kReturnedClosureDoc[] =
    "Raised when a script run as one unit (`atomic=True`, `Graph.dry_run`) returns a closure or\n"
    "function pointer (also inside a list or dict). Everything the script changed was rolled\n"
    "back. Return data instead: run the closure inside the script and return its result.";

constexpr char kInternalFaultDoc[] =
    "Raised when the module broke one of its own invariants (a bug, never an ordinary error).\n"
    "A subclass of BaseException, so that `except Exception` does not hide it.";

// Appends the name to __all__ (made when missing), then sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* obj) {
  // Expected to fail for the first name added, as a new module has no `__all__`; that error is
  // cleared and an empty list is stored.
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    PyErr_SetString(PyExc_SystemError, "could not append __name__ to __all__");
    return -1;
  }
  // The attribute gets its own reference. The caller's reference stays in the module state.
  return PyObject_SetAttrString(module, name, obj);
}

// Returns a new reference, meant for a slot of the module state. `name` must be dotted, as in
// "knotwarden.KnotwardenError": Python takes the part before the last dot as the class's
// `__module__`. A failure is reported as a SystemError in place of the first error.
PyObject* new_exception(const char* name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
  }
  return type;
}

// Declared ahead because exec_module calls it and its definition comes after.
bool read_main_thread_ident(unsigned long& ident);

// Fills the state of one new module object. Each reference goes straight into its slot, so a
// failure midway needs no clean-up here: module_clear later drops what was filled and skips the
// slots that are still null.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "the knotwarden exec slot needs a module object");
    return -1;
  }
  // Scripts run from Python read and write graph files too; this runs
  // before the first script builds a thread's module set.
  io::install_script_io();
  persist::install_script_snapshot();
  install_graph_file_loader();
  install_python_diagnostic_sink();
  ModuleState* state = state_of_module(module);
  // One row per class: the public name, the function that creates the type and the state slot that
  // owns the result.
  struct TypeRow {
    const char* name;
    PyTypeObject* (*make)(PyObject*);
    PyTypeObject** slot;
  };
  const TypeRow types[] = {
      {"Graph", make_graph_type, &state->graph_type},
      {"AccessPolicy", make_access_policy_type, &state->access_policy_type},
      {"DryRunResult", make_dry_run_result_type, &state->dry_run_result_type},
      {"Store", make_store_type, &state->store_type},
  };
  for (const TypeRow& row : types) {
    *row.slot = row.make(module);
    if (*row.slot == nullptr) {
      const std::string message = std::string("failed to create type object for `") + row.name + "`";
      PyErr_SetString(PyExc_SystemError, message.c_str());
      return -1;
    }
    if (add_public(module, row.name, reinterpret_cast<PyObject*>(*row.slot)) < 0) return -1;
  }

  // Has to come before the error table below, whose rows take this class as their base.
  state->knotwarden_error =
      new_exception("knotwarden.KnotwardenError", kKnotwardenErrorDoc, PyExc_Exception);
  if (state->knotwarden_error == nullptr ||
      PyObject_SetAttrString(state->knotwarden_error, "help", Py_None) < 0 ||
      // Errors raised without a record (argument checks, ones a user makes)
      // read both attributes from the class.
      PyObject_SetAttrString(state->knotwarden_error, "cause", Py_None) < 0 ||
      add_public(module, "KnotwardenError", state->knotwarden_error) < 0) {
    return -1;
  }
  // `public_name` is the module attribute and `__all__` entry, while `qualified` is the dotted
  // name that new_exception needs.
  struct ErrorRow {
    const char* public_name;
    const char* qualified;
    const char* doc;
    PyObject** slot;
  };
  const ErrorRow errors[] = {
      {"PermissionDeniedError", "knotwarden.PermissionDeniedError", kPermissionDeniedDoc,
       &state->permission_denied_error},
      {"CommitRejectedError", "knotwarden.CommitRejectedError", kCommitRejectedDoc,
       &state->commit_rejected_error},
      {"ReturnedClosureError", "knotwarden.ReturnedClosureError", kReturnedClosureDoc,
       &state->returned_closure_error},
  };
  for (const ErrorRow& row : errors) {
    *row.slot = new_exception(row.qualified, row.doc, state->knotwarden_error);
    if (*row.slot == nullptr || add_public(module, row.public_name, *row.slot) < 0) return -1;
  }
  // Not passed to add_public, so it is kept in the state without becoming a module attribute or an
  // `__all__` entry here.
  state->internal_fault =
      new_exception("knotwarden.InternalFault", kInternalFaultDoc, PyExc_BaseException);
  if (state->internal_fault == nullptr) return -1;
  if (PyModule_AddStringConstant(module, "__version__", KW_VERSION) < 0) return -1;
  if (!read_main_thread_ident(state->main_thread_ident)) return -1;
  // Runs last, when the types, the exceptions and the thread ident are in place; its result
  // becomes that of the slot.
  return add_testing_hooks(module);
}

// threading.main_thread().ident, read once: asked on every script call it
// would cost more than the call.
bool read_main_thread_ident(unsigned long& ident) {
  // Each step runs only if the one before it worked, so the single check of `id` covers all three
  // and the first failure's error is still set.
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef main_thread(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef id(main_thread ? PyObject_GetAttrString(main_thread.get(), "ident") : nullptr);
  if (!id) return false;
  // None means the thread has no ident yet; `ident` then keeps its initial 0, which stands for
  // unknown.
  if (id.get() == Py_None) return true;
  ident = PyLong_AsUnsignedLong(id.get());
  // The largest unsigned long is also the failure value, so only a pending error marks a failure.
  if (ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  return true;
}

// Shows the garbage collector every object reference the state owns. The classes refer to their
// module and the module to its classes, a cycle that can be collected only if each is reported. A
// new object field in ModuleState needs an entry here and in module_clear.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* s = state_of_module(module);
  if (s == nullptr) return 0;
  PyObject* const refs[] = {
      reinterpret_cast<PyObject*>(s->graph_type),
      reinterpret_cast<PyObject*>(s->access_policy_type),
      reinterpret_cast<PyObject*>(s->dry_run_result_type),
      reinterpret_cast<PyObject*>(s->store_type),
      s->knotwarden_error,
      s->permission_denied_error,
      s->commit_rejected_error,
      s->returned_closure_error,
      s->internal_fault,
  };
  // Py_VISIT skips null slots, as after a failed exec_module, and returns from this function when
  // the visitor gives a nonzero result.
  for (PyObject* ref : refs) Py_VISIT(ref);
  return 0;
}

// Py_CLEAR nulls a slot before dropping its reference, so this can run twice, once for the
// collector and again from module_free, without releasing anything twice.
int module_clear(PyObject* module) {
  ModuleState* s = state_of_module(module);
  if (s == nullptr) return 0;
  Py_CLEAR(s->graph_type);
  Py_CLEAR(s->access_policy_type);
  Py_CLEAR(s->dry_run_result_type);
  Py_CLEAR(s->store_type);
  Py_CLEAR(s->knotwarden_error);
  Py_CLEAR(s->permission_denied_error);
  Py_CLEAR(s->commit_rejected_error);
  Py_CLEAR(s->returned_closure_error);
  Py_CLEAR(s->internal_fault);
  return 0;
}

// Drops the references when the module goes away without the collector having cleared it first.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

// Having an exec slot makes this multi-phase initialisation: each module object gets its own run
// of exec_module. The zero entry ends the list.
PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size asks Python for a separate ModuleState per module object. The null after it is the
// method table: the definition itself lists no module-level functions.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "knotwarden",
    kModuleDoc,
    sizeof(ModuleState),
    nullptr,
    kModuleSlots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

PyModuleDef* knotwarden_module_def() { return &kModuleDef; }

// Null when the module has no state, which module_traverse and module_clear check for.
ModuleState* state_of_module(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Walks from `type` up its tp_base chain. For a Python `class MyGraph(Graph)`, the first step
// finds no module and clears that error; the next reaches Graph, whose module has this definition.
ModuleState* state_of_type(PyTypeObject* type) {
  for (PyTypeObject* t = type; t != nullptr;
       t = static_cast<PyTypeObject*>(PyType_GetSlot(t, Py_tp_base))) {
    // PyType_GetModule works on heap types only, so static ones such as `object` are passed over.
    if ((PyType_GetFlags(t) & Py_TPFLAGS_HEAPTYPE) == 0) continue;
    PyObject* module = PyType_GetModule(t);
    if (module == nullptr) {
      PyErr_Clear();
      continue;
    }
    // A heap type may belong to another extension module, whose state has a different layout. The
    // address of kModuleDef identifies this one's modules.
    if (PyModule_GetDef(module) == &kModuleDef) return state_of_module(module);
  }
  PyErr_SetString(PyExc_TypeError, "not a class of the knotwarden module");
  return nullptr;
}

}  // namespace knotwarden::python
