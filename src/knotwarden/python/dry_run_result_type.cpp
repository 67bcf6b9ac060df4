// DryRunResult: what Graph.dry_run answers. It holds two Python objects, so
// it takes part in garbage collection. The change set stays C++ data until
// `changes` is first read: a dry run whose caller only wants its result (or
// its count of mutations) never pays for the change set's Python form.
#include <string>
#include <utility>

#include "knotwarden/python/change_set_python.hpp"

#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"

namespace knotwarden::python {

namespace {

DryRunResultObject* as_result(PyObject* self) {
  return reinterpret_cast<DryRunResultObject*>(self);
}

int dry_run_result_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_result(self)->result);
  Py_VISIT(as_result(self)->changes);
  return 0;
}

int dry_run_result_clear(PyObject* self) {
  Py_CLEAR(as_result(self)->result);
  Py_CLEAR(as_result(self)->changes);
  return 0;
}

void drop_pending(PyObject* self) {
  delete as_result(self)->pending;
  as_result(self)->pending = nullptr;
}

void dry_run_result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  dry_run_result_clear(self);
  drop_pending(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* dry_run_result_get_result(PyObject* self, void*) {
  return Py_NewRef(as_result(self)->result);
}

// Every reader gets the one object: a reader that finishes its build after
// another's was kept drops its own. The change set stays while any reader
// builds from it, and after failed builds, for the next read; a reader
// whose build fails raises its error.
PyObject* dry_run_result_get_changes(PyObject* self, void*) {
  DryRunResultObject* r = as_result(self);
  if (r->changes != nullptr) return Py_NewRef(r->changes);
  return guarded(state_of_type(Py_TYPE(self)), [&]() -> PyObject* {
    if (r->pending == nullptr) return raise_plain_error(*state_of_type(Py_TYPE(self)), "the change set is gone");
    ++r->building;
    PyObject* built = change_set_to_python(*state_of_type(Py_TYPE(self)), *r->pending);
    --r->building;
    PyRef dropped;
    if (built != nullptr && r->changes == nullptr) r->changes = built;
    else dropped = PyRef(built);
    if (r->changes != nullptr && r->building == 0) drop_pending(self);
    return built == nullptr ? nullptr : Py_NewRef(r->changes);
  });
}

// The number of mutations, 0 when `changes` has no readable "mutations".
Py_ssize_t mutation_count(const DryRunResultObject& r) {
  if (r.pending != nullptr) return static_cast<Py_ssize_t>(r.pending->mutations.size());
  if (r.changes == nullptr) return 0;
  PyRef key(PyUnicode_FromString("mutations"));
  PyRef mutations(key ? PyObject_GetItem(r.changes, key.get()) : nullptr);
  const Py_ssize_t n = mutations ? PyObject_Length(mutations.get()) : -1;
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return n;
}

PyObject* dry_run_result_repr(PyObject* self) {
  return guarded(state_of_type(Py_TYPE(self)), [&]() -> PyObject* {
    PyRef shown(PyObject_Repr(as_result(self)->result));
    if (!shown) return nullptr;
    const Py_ssize_t n = mutation_count(*as_result(self));
    return PyUnicode_FromFormat("DryRunResult(result=%U, changes=<%zd %s>)", shown.get(), n,
                                n == 1 ? "mutation" : "mutations");
  });
}

PyGetSetDef kDryRunResultGetSet[] = {
    {"result", dry_run_result_get_result, nullptr,
     "What execute would have returned, as native Python values.", nullptr},
    {"changes", dry_run_result_get_changes, nullptr,
     "The would-be change set as plain data (dicts and lists), made when first read.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kDryRunResultDoc[] =
    "What Graph.dry_run returns: the script's result and the changes it would have made.\n"
    "Immutable; more fields may be added later.";

PyType_Slot kDryRunResultSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDryRunResultDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dry_run_result_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(dry_run_result_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(dry_run_result_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(dry_run_result_repr)},
    {Py_tp_getset, kDryRunResultGetSet},
    {0, nullptr},
};

PyType_Spec kDryRunResultSpec = {
    "knotwarden.DryRunResult",
    sizeof(DryRunResultObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    kDryRunResultSlots,
};

}  // namespace

PyTypeObject* make_dry_run_result_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(
      PyType_FromModuleAndSpec(module, &kDryRunResultSpec, nullptr));
}

PyObject* new_python_dry_run_result(const ModuleState& state, PyObject* result, graph::ChangeSet changes) {
  PyRef owned_result(result);
  auto pending = std::make_unique<graph::ChangeSet>(std::move(changes));
  PyTypeObject* type = state.dry_run_result_type;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  as_result(self)->result = owned_result.release();
  as_result(self)->changes = nullptr;
  as_result(self)->pending = pending.release();
  as_result(self)->building = 0;
  return self;
}

}  // namespace knotwarden::python
