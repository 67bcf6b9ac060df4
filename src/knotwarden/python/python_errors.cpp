/*
 * Turns engine errors, plain messages and escaped C++ exceptions into pending Python exceptions.
 * The raise functions choose a class from the module state and pass it to raise_instance, which
 * builds the exception, sets its attributes and makes it the current error. They return null, also
 * when building the exception fails, and then Python's own error is the one pending.
 */
#include "knotwarden/python/python_errors.hpp"

#include <exception>
#include <new>
#include <string>

#include "knotwarden/error/persist_error.hpp"

namespace knotwarden::python {

namespace {

PyRef text_object(std::string_view text) {
  // Rendered texts are UTF-8; a damaged byte is shown, not a reason to fail.
  return PyRef(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// The exception is built first and raised last, so its attributes are in place before anyone can
// catch it. `help_marker` is only tested for null: null means no instance attributes.
PyObject* raise_instance(PyObject* cls, std::string_view message, const PyObject* help_marker,
                         const error::ErrorHandOver* error) {
  PyRef arg = text_object(message);
  if (!arg) return nullptr;
  PyRef exc(PyObject_CallFunctionObjArgs(cls, arg.get(), nullptr));
  if (!exc) return nullptr;
  if (help_marker != nullptr && error != nullptr) {
    // A failure to set an attribute leaves the exception without it.
    PyRef help = error->help ? text_object(*error->help) : PyRef::borrow(Py_None);
    if (!help || PyObject_SetAttrString(exc.get(), "help", help.get()) < 0) PyErr_Clear();
    PyRef cause = error->cause ? text_object(error::store_cause_code(*error->cause))
                               : PyRef::borrow(Py_None);
    if (!cause || PyObject_SetAttrString(exc.get(), "cause", cause.get()) < 0) PyErr_Clear();
  }
  PyErr_SetObject(cls, exc.get());
  return nullptr;
}

}  // namespace

PyObject* exception_class(const ModuleState& state, error::ErrorClass c) {
  switch (c) {
    case error::ErrorClass::kPermissionDenied:
      return state.permission_denied_error;
    case error::ErrorClass::kCommitRejected:
      return state.commit_rejected_error;
    case error::ErrorClass::kReturnedClosure:
      return state.returned_closure_error;
    case error::ErrorClass::kKnotwarden:
      break;
  }
  return state.knotwarden_error;
}

PyObject* raise_error(const ModuleState& state, const error::ErrorHandOver& error) {
  return raise_instance(exception_class(state, error.error_class), error.message, Py_None, &error);
}

PyObject* raise_plain_error(const ModuleState& state, std::string_view message) {
  return raise_instance(state.knotwarden_error, message, nullptr, nullptr);
}

PyObject* raise_internal_fault(const ModuleState& state, std::string_view message) {
  return raise_instance(state.internal_fault, message, nullptr, nullptr);
}

namespace internal {

PyObject* raise_escaped_exception(const ModuleState* state) noexcept {
  std::string message = "an unknown C++ exception escaped the call";
  try {
    // Rethrows the exception being handled to sort it by type, so this may only be called from
    // inside a catch handler, as guarded does.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  // Without a state there is no internal-fault class to use.
  if (state == nullptr) {
    PyErr_SetString(PyExc_SystemError, message.c_str());
    return nullptr;
  }
  // The function is noexcept: an exception leaving it would end the process.
  try {
    return raise_internal_fault(*state, message);
  } catch (...) {
    PyErr_NoMemory();
    return nullptr;
  }
}

}  // namespace internal

}  // namespace knotwarden::python
