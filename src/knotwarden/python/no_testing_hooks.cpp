// The module users import: it registers no test hooks (the copy under
// python-testing/ links testing/testing_hooks.cpp in this file's place).
#include "knotwarden/python/python_types.hpp"

namespace knotwarden::python {
int add_testing_hooks(PyObject*) { return 0; }
}  // namespace knotwarden::python
