// The saved-query methods of Graph: queries, get_query, define_query,
// drop_query and call_query. Each runs one fixed script with the caller's
// arguments bound as named parameters, on the road of execute (the
// calling thread's script worker, the interpreter lock released), so that
// Python and scripts reach exactly the same checks, access requests and
// errors. Values JSON cannot hold are sent as their str() text.
#include <memory>
#include <optional>
#include <string>

#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/convert.hpp"
#include "knotwarden/python/graph_methods.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"
#include "knotwarden/python/script_job.hpp"

namespace knotwarden::python {

namespace {

// A new dict of the fixed script's parameters; null with the error set.
PyObject* new_params() { return PyDict_New(); }

bool put_str(PyObject* dict, const char* key, const std::string& value) {
  PyRef v(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// json.dumps(obj, default=str), which must give a str.
bool json_text_with_str_default(PyObject* obj, std::string& out) {
  PyRef json(PyImport_ImportModule("json"));
  PyRef dumps(json ? PyObject_GetAttrString(json.get(), "dumps") : nullptr);
  PyRef builtins(dumps ? PyImport_ImportModule("builtins") : nullptr);
  PyRef str_type(builtins ? PyObject_GetAttrString(builtins.get(), "str") : nullptr);
  if (!str_type) return false;
  PyRef args(PyTuple_Pack(1, obj));
  PyRef kwargs(args ? PyDict_New() : nullptr);
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "default", str_type.get()) != 0) return false;
  PyRef text(PyObject_Call(dumps.get(), args.get(), kwargs.get()));
  if (!text) return false;
  if (!PyUnicode_Check(text.get())) return argument_type_error("params", "JSON text", text.get());
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

// The fixed script with its parameter dict (taken over), atomic off; with
// `checked`, the authorizer already read from `policy`.
PyObject* run_fixed(const ModuleState& state, PyObject* self, const char* script, PyRef params, PyObject* policy,
                    bool keep_value, const std::shared_ptr<const access::Authorizer>* checked = nullptr) {
  PyObject* out = run_script_on_worker(state, self, ScriptText::borrow(script), params.get(), false, policy, run_script_job, false,
                                       std::nullopt, checked);
  if (out == nullptr || keep_value) return out;
  Py_DECREF(out);
  Py_RETURN_NONE;
}

bool is_dict(PyObject* v) { return PyDict_Check(v) != 0; }

}  // namespace

PyObject* graph_queries(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[2];
    if (!parse_fastcall({"queries", {"folder", "policy"}, 1, 0}, args, nargs, kwnames, parsed)) return nullptr;
    std::string folder;
    if (!is_absent(parsed[0]) && !read_path(parsed[0], "folder", folder)) return nullptr;
    PyRef params(new_params());
    if (!params || !put_str(params.get(), "query_folder", folder)) return nullptr;
    return run_fixed(*state, self, "g.queries(query_folder)", std::move(params), parsed[1], true);
  });
}

// get_query and drop_query: (name, *, policy=None).
PyObject* graph_named_query(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, const char* method, const char* script) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[2];
    if (!parse_fastcall({method, {"name", "policy"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    std::string name;
    if (!read_str(parsed[0], "name", name)) return nullptr;
    PyRef params(new_params());
    if (!params || !put_str(params.get(), "query_name", name)) return nullptr;
    return run_fixed(*state, self, script, std::move(params), parsed[1], true);
  });
}

PyObject* graph_get_query(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return graph_named_query(self, defining, args, nargs, kwnames, "get_query", "g.get_query(query_name)");
}

PyObject* graph_drop_query(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return graph_named_query(self, defining, args, nargs, kwnames, "drop_query", "g.drop_query(query_name)");
}

PyObject* graph_define_query(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[2];
    if (!parse_fastcall({"define_query", {"spec", "policy"}, 1, 1}, args, nargs, kwnames, parsed)) return nullptr;
    if (!is_dict(parsed[0])) return argument_type_error("spec", "dict", parsed[0]) ? nullptr : nullptr;
    std::shared_ptr<const access::Authorizer> checked;
    if (!policy_authorizer(*state, parsed[1], checked)) return nullptr;
    std::string spec;
    if (!python_to_json_text(parsed[0], spec)) return nullptr;
    PyRef params(new_params());
    if (!params || !put_str(params.get(), "query_spec", spec)) return nullptr;
    return run_fixed(*state, self, "g.define_query(parse_json(query_spec))", std::move(params), parsed[1], false,
                     &checked);
  });
}

PyObject* graph_call_query(PyObject* self, PyTypeObject* defining, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  ModuleState* state = defining_state(defining);
  return guarded(state, [&]() -> PyObject* {
    PyObject* parsed[3];
    if (!parse_fastcall({"call_query", {"name", "params", "policy"}, 2, 1}, args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    std::string name;
    if (!read_str(parsed[0], "name", name)) return nullptr;
    if (!is_absent(parsed[1]) && !is_dict(parsed[1])) return argument_type_error("params", "dict or None", parsed[1]) ? nullptr : nullptr;
    std::shared_ptr<const access::Authorizer> checked;
    if (!policy_authorizer(*state, parsed[2], checked)) return nullptr;
    PyRef params(new_params());
    if (!params || !put_str(params.get(), "query_name", name)) return nullptr;
    std::string text = "{}";
    if (!is_absent(parsed[1]) && !json_text_with_str_default(parsed[1], text)) return nullptr;
    if (!put_str(params.get(), "query_args", text)) return nullptr;
    // The policy was read before the arguments (json.dumps may run the
    // caller's code): that reading is the one the run takes.
    return run_fixed(*state, self, "g.query(query_name, parse_json(query_args))", std::move(params), parsed[2], true,
                     &checked);
  });
}

}  // namespace knotwarden::python
