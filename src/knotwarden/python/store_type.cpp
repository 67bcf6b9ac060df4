// Store: the class of stores exists from the start so that the module's
// names stay the same; its constructors and methods come with the store
// subsystem. Instances cannot be made from Python.
#include "knotwarden/python/python_types.hpp"

namespace knotwarden::python {

namespace {

constexpr char kStoreDoc[] =
    "A store directory, open read-write (its lock held) until close().\n"
    "Stores are made by the static methods create, open, create_file, open_file,\n"
    "open_backup and restore_backup; this build has no stores yet.";

PyType_Slot kStoreSlots[] = {
    {Py_tp_doc, const_cast<char*>(kStoreDoc)},
    {0, nullptr},
};

PyType_Spec kStoreSpec = {
    "knotwarden.Store",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kStoreSlots,
};

}  // namespace

PyTypeObject* make_store_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kStoreSpec, nullptr));
}

}  // namespace knotwarden::python
