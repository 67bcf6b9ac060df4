// How failures leave the module as Python exceptions. Each function sets the
// Python error and returns null, so an entry point can `return raise_...`.
//
// The class of a system error comes from its record's kinds
// (error/error_class.hpp), never from its text: a script controls texts.
#pragma once

#include <string_view>

#include "knotwarden/error/error_class.hpp"
#include "knotwarden/python/diagnostic_sink.hpp"
#include "knotwarden/python/module_state.hpp"

namespace knotwarden::python {

// KnotwardenError or the subclass of the record, with the message as its one
// argument and the instance attributes `help` (str or None) and `cause`
// (the code of a refused store operation, or None).
PyObject* raise_error(const ModuleState& state, const error::ErrorHandOver& error);
// A KnotwardenError with a message alone: no instance attributes, so `help`
// reads the class's None.
PyObject* raise_plain_error(const ModuleState& state, std::string_view message);
// The internal-fault exception (a BaseException): a broken invariant.
PyObject* raise_internal_fault(const ModuleState& state, std::string_view message);

// Runs `body` (returning PyObject*) and turns a C++ exception that escapes it
// into the internal-fault exception: the guard around every entry point. On
// the way out it hands the queued diagnostic events to Python logging.
template <typename Body>
PyObject* guarded(const ModuleState* state, Body&& body) noexcept;

namespace internal {
PyObject* raise_escaped_exception(const ModuleState* state) noexcept;
}  // namespace internal

template <typename Body>
PyObject* guarded(const ModuleState* state, Body&& body) noexcept {
  PyObject* out = nullptr;
  try {
    out = body();
  } catch (...) {
    out = internal::raise_escaped_exception(state);
  }
  deliver_diagnostics_if_queued();
  return out;
}

}  // namespace knotwarden::python
