// The module users import: it registers no test hooks (the copy under
// python-testing/ links testing/testing_hooks.cpp in this file's place).
// Declared in python_types.hpp; only Python.h is included here, since that
// header brings in most of the engine and took seconds to compile for a
// function of one line (a mismatch with the declaration fails the link).
#include "knotwarden/python/python_api.hpp"

namespace knotwarden::python {
int add_testing_hooks(PyObject*) { return 0; }
}  // namespace knotwarden::python
