// The module's one exported symbol: the interpreter asks it for the module
// definition and then runs the definition's execution slot (module.cpp).
#include "knotwarden/python/module_state.hpp"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_knotwarden() {
  return PyModuleDef_Init(knotwarden::python::knotwarden_module_def());
}
