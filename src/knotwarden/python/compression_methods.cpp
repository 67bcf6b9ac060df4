// The compression-rule methods of Graph: define_compression, compressions,
// drop_compression and recompress. Each runs one fixed script with the
// caller's arguments bound as named parameters, on the road execute takes
// (run_script_on_worker), so the script methods' checks, access requests
// and errors are theirs too.
#include <string>

#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/graph_methods.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"

namespace knotwarden::python {

namespace {

// A new dict of the given entries (each value a new reference, stolen), or
// null with the error set.
PyObject* params_of(std::initializer_list<std::pair<const char*, PyObject*>> entries) {
  PyObject* d = PyDict_New();
  bool ok = d != nullptr;
  // The loop runs to the end even after a failure, because each value is an owned reference that
  // must be released. Callers build all the values before this call, so any of them may be null.
  // Once ok is false the test stops at its first operand, so no dict call is made while a Python
  // error is pending.
  for (const auto& [key, v] : entries) {
    if (ok && (v == nullptr || PyDict_SetItemString(d, key, v) != 0)) ok = false;
    // PyDict_SetItemString takes its own reference instead of stealing one, so the caller's is
    // given up here whether or not the entry went in.
    Py_XDECREF(v);
  }
  if (!ok) {
    Py_XDECREF(d);
    return nullptr;
  }
  return d;
}

// The bytes are decoded as UTF-8 with an explicit length, so embedded zero bytes survive. Null
// comes back with the error set, which params_of turns into its own failure.
PyObject* py_text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Runs `script` and answers its value, or None when `drop_value`.
PyObject* run_fixed(const ModuleState& state, PyObject* self, const char* script, PyObject* params,
                    PyObject* policy, bool drop_value) {
  PyObject* out = run_script_on_worker(state, self, ScriptText::borrow(script), params, false, policy, run_script_job, false);
  // `params` is consumed on success and on failure alike, so callers must not release it
  // afterwards. It may be null, for a script without parameters.
  Py_XDECREF(params);
  // A null result passes through even when the value is to be dropped, so the pending error is not
  // masked by None.
  if (out == nullptr || !drop_value) return out;
  Py_DECREF(out);
  Py_RETURN_NONE;
}

}  // namespace

PyObject* graph_define_compression(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    // Slots follow the order of the names below, from parsed[0] for name to parsed[6] for policy.
    // Slots 0 to 2 are read without a null test; a null in 3 to 5 keeps the default set beside it.
    PyObject* parsed[7];
    if (!parse_fastcall({"define_compression",
                         {"name", "label", "path", "element", "min_bytes", "dictionary", "policy"}, 6, 3},
                        args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    std::string name, label, path, element = "vertex";
    if (!read_str(parsed[0], "name", name) || !read_str(parsed[1], "label", label) ||
        !read_str(parsed[2], "path", path)) {
      return nullptr;
    }
    if (parsed[3] != nullptr && !read_str(parsed[3], "element", element)) return nullptr;
    std::int64_t min_bytes = 256;
    if (parsed[4] != nullptr && !read_i64(parsed[4], "min_bytes", min_bytes)) return nullptr;
    bool dictionary = true;
    if (parsed[5] != nullptr && !read_bool(parsed[5], "dictionary", dictionary)) return nullptr;
    // The keys must match the identifiers in the script below. All six are bound on every call,
    // defaults included: with only name, label and path given, the script gets "vertex", 256 and
    // true for the rest.
    PyObject* params = params_of({{"rule_name", py_text(name)},
                                  {"rule_label", py_text(label)},
                                  {"rule_path", py_text(path)},
                                  {"rule_element", py_text(element)},
                                  {"rule_min_bytes", PyLong_FromLongLong(min_bytes)},
                                  {"rule_dictionary", PyBool_FromLong(dictionary ? 1 : 0)}});
    // Null means "no parameters" to run_fixed, so a failed build must stop here or the script
    // would run unbound with an error pending.
    if (params == nullptr) return nullptr;
    return run_fixed(*state, self,
                     "g.define_compression(#{name: rule_name, label: rule_label, path: rule_path, "
                     "element: rule_element, min_bytes: rule_min_bytes, dictionary: rule_dictionary})",
                     params, parsed[6], true);
  });
}

PyObject* graph_compressions(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[1];
    if (!parse_fastcall({"compressions", {"policy"}, 0, 0}, args, nargs, kwnames, parsed)) return nullptr;
    return run_fixed(*state, self, "g.compressions()", nullptr, parsed[0], false);
  });
}

namespace {

// drop_compression and recompress: (name, *, policy=None).
PyObject* named_rule_call(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const char* function, const char* script, bool drop_value) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[2];
    if (!parse_fastcall({function, {"name", "policy"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string name;
    if (!read_str(parsed[0], "name", name)) return nullptr;
    // Scripts passed to this helper must refer to the rule as rule_name, the single parameter
    // bound here.
    PyObject* params = params_of({{"rule_name", py_text(name)}});
    if (params == nullptr) return nullptr;
    return run_fixed(*state, self, script, params, parsed[1], drop_value);
  });
}

}  // namespace

PyObject* graph_drop_compression(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames) {
  // The final false hands the script's value back to the caller, whereas recompress discards its
  // value and answers None.
  return named_rule_call(self, defining, args, nargs, kwnames, "drop_compression",
                         "g.drop_compression(rule_name)", false);
}

PyObject* graph_recompress(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return named_rule_call(self, defining, args, nargs, kwnames, "recompress", "g.recompress(rule_name)", true);
}

}  // namespace knotwarden::python
