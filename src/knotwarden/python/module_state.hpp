// The state of one `knotwarden` module object: every type object and
// exception class the module made. No PyObject lives in a static: a
// module's methods find their state through the class that defines them
// (state_of_type), so two module objects (a reload, a subinterpreter) never
// share or mix their types.
//
// Everything here runs with the interpreter lock held, but for the word
// the interpreter lock's hand-over reads without it (interpreter_lock.hpp).
#pragma once

#include <cstdint>

#include "knotwarden/error/error_class.hpp"
#include "knotwarden/python/python_api.hpp"

namespace knotwarden::python {

struct ModuleState {
  PyTypeObject* graph_type = nullptr;
  PyTypeObject* access_policy_type = nullptr;
  PyTypeObject* dry_run_result_type = nullptr;
  PyTypeObject* store_type = nullptr;
  PyObject* knotwarden_error = nullptr;
  PyObject* permission_denied_error = nullptr;
  PyObject* commit_rejected_error = nullptr;
  PyObject* returned_closure_error = nullptr;
  // A subclass of BaseException: a broken invariant, never an ordinary error.
  PyObject* internal_fault = nullptr;
  // The interpreter's main thread (threading.main_thread().ident when the
  // module was made), the only one on which signal handlers run; 0 when
  // unknown, which takes every thread for it.
  unsigned long main_thread_ident = 0;
  // When one of the module's callers last took the interpreter lock back at
  // the end of a call and holds it still (steady-clock nanoseconds, 0 when
  // none does). The module's memory is zeroed, never constructed: the word
  // is plain and reached through std::atomic_ref, from any thread.
  mutable std::uint64_t lock_taken_back_at = 0;
};

// The module definition (multi-phase initialisation).
PyModuleDef* knotwarden_module_def();

// The state of a module object of this definition.
ModuleState* state_of_module(PyObject* module);
// The state of the module that made `type` or the nearest of its bases that
// the module made (Python subclasses of Graph have no module of their own).
// Null with a Python error set when there is none.
ModuleState* state_of_type(PyTypeObject* type);

// The exception class of an error class.
PyObject* exception_class(const ModuleState& state, error::ErrorClass c);

}  // namespace knotwarden::python
