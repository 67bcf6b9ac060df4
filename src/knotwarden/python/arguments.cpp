/*
 * Turns both CPython calling conventions into one array with a slot for each parameter, then
 * converts single slots to C++ values. The two parsers work in the same order: clear the array,
 * refuse surplus positionals, place the rest by index, match keywords by name, and check the
 * required slots last. A null slot therefore means "not given" at each step. The slots hold
 * borrowed references, so they are good only while the caller's arguments live. The readers then
 * take one argument each and report failure as false with a Python exception pending.
 */
#include "knotwarden/python/arguments.hpp"

#include <algorithm>
#include <string_view>

namespace knotwarden::python {

namespace {

// The slot itself records whether a parameter was given. With names {"a", "b"}, the call f(1, a=2)
// fills out[0] by position, and the keyword then finds it non-null and fails.
bool set_argument(const ArgSpec& spec, std::size_t index, PyObject* value,
                  std::span<PyObject*> out) {
  if (out[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", spec.function,
                 spec.names.begin()[index]);
    return false;
  }
  out[index] = value;
  return true;
}

// The position of a name in `names` is also its slot, so `out` needs at least names.size()
// entries. A key that is not a str skips the search and gets the same error as an unknown name; %R
// prints either kind.
bool set_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  if (PyUnicode_Check(key)) {
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, spec.names.begin()[i]) == 0) {
        return set_argument(spec, i, value, out);
      }
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", spec.function, key);
  return false;
}

// Must pass before any positional is copied, because it bounds the writes into `out`. With
// max_positional 2 and three arguments, the call fails before out[2] is touched.
bool check_positional_count(const ArgSpec& spec, Py_ssize_t nargs) {
  if (static_cast<std::size_t>(nargs) <= spec.max_positional) return true;
  if (spec.max_positional == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", spec.function);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)",
                 spec.function, spec.max_positional, nargs);
  }
  return false;
}

// Required parameters are the first ones in `names`. An explicit None is a non-null pointer and
// passes here.
bool check_required(const ArgSpec& spec, std::span<PyObject*> out) {
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", spec.function,
                   spec.names.begin()[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

// `nargs` is the plain positional count, without the vectorcall offset flag. Keyword values follow
// the positionals in `args`: with nargs 1 and kwnames ("b", "c"), b is args[1] and c is args[2].
bool parse_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  if (!check_positional_count(spec, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      if (!set_keyword(spec, PyTuple_GetItem(kwnames, i), args[nargs + i], out)) return false;
    }
  }
  return check_required(spec, out);
}

bool parse_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs,
                      std::span<PyObject*> out) {
  std::fill(out.begin(), out.end(), nullptr);
  const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (!check_positional_count(spec, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  }
  // CPython may pass a null dict when the call has no keywords.
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!set_keyword(spec, key, value, out)) return false;
    }
  }
  return check_required(spec, out);
}

// Runs while another error is being worded, so its own failures are cleared and replaced by a
// placeholder; the caller's TypeError can then still be raised.
std::string type_name_of(PyObject* obj) {
  PyRef name(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "<unknown>";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

bool argument_type_error(const char* name, const char* what, PyObject* got) {
  // The temporary string lives until the end of this statement, long enough for PyErr_Format to
  // copy its text.
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %s", name, what,
               type_name_of(got).c_str());
  return false;
}

bool read_str(PyObject* arg, const char* name, std::string& out) {
  if (!PyUnicode_Check(arg)) return argument_type_error(name, "str", arg);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
  // A str with lone surrogates has no UTF-8 form; CPython has set the error, and `out` keeps its
  // old content.
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool read_str_view(PyObject* arg, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(arg)) return argument_type_error(name, "str", arg);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
  if (text == nullptr) return false;
  // Points into the UTF-8 buffer CPython caches inside the str, so there is nothing to free.
  out = std::string_view(text, static_cast<std::size_t>(size));
  return true;
}

bool read_path(PyObject* arg, const char* name, std::string& out) {
  // os.fspath's rule: str and bytes as they are, else __fspath__ (pathlib
  // and every os.PathLike), which must give str or bytes.
  if (!PyUnicode_Check(arg) && !PyBytes_Check(arg) &&
      !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(arg)), "__fspath__")) {
    return argument_type_error(name, "str or os.PathLike", arg);
  }
  // May run a Python __fspath__ method, whose exception passes through unchanged.
  PyRef path(PyOS_FSPath(arg));
  if (!path) return false;
  // A str becomes the bytes the system sees, as os.fsencode makes them (a
  // name os.listdir gave back with undecodable bytes survives the trip);
  // bytes are taken as they are.
  PyRef bytes = PyBytes_Check(path.get()) ? std::move(path) : PyRef(PyUnicode_EncodeFSDefault(path.get()));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out.assign(data, static_cast<std::size_t>(size));
  // `out` is already assigned here, so use it only when the result is true.
  return refuse_embedded_nul(out, name);
}

bool refuse_embedded_nul(std::string_view path, const char* name) {
  if (path.find('\0') == std::string_view::npos) return true;
  PyErr_Format(PyExc_ValueError, "embedded null character in %s", name);
  return false;
}

bool read_bool(PyObject* arg, const char* name, bool& out) {
  if (!PyBool_Check(arg)) return argument_type_error(name, "bool", arg);
  // True and False are singletons, so identity decides; the integers 1 and 0 were refused above.
  out = arg == Py_True;
  return true;
}

bool read_params(PyObject* arg, PyObject*& out) {
  out = nullptr;
  if (is_absent(arg)) return true;
  if (!PyDict_Check(arg)) return argument_type_error("params", "dict or None", arg);
  // Borrowed: the caller keeps the dict alive while using it.
  out = arg;
  return true;
}

namespace {

// The int behind an int or an __index__ object, or null with a TypeError.
PyRef index_of(PyObject* arg, const char* name) {
  // bool is a subclass of int, so True reads as 1.
  if (PyLong_Check(arg)) return PyRef::borrow(arg);
  // A float is refused even if its subclass defines __index__.
  if (!PyFloat_Check(arg) && PyIndex_Check(arg)) return PyRef(PyNumber_Index(arg));
  argument_type_error(name, "int", arg);
  return PyRef();
}

}  // namespace

bool read_u64(PyObject* arg, const char* name, std::uint64_t& out) {
  PyRef n = index_of(arg, name);
  if (!n) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
  // The all-ones result is both the error mark and the valid value 18446744073709551615; only the
  // pending exception tells them apart, so none may be pending on entry.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool read_i64(PyObject* arg, const char* name, std::int64_t& out) {
  PyRef n = index_of(arg, name);
  if (!n) return false;
  const long long v = PyLong_AsLongLong(n.get());
  // -1 is also a legal value here, hence the second test.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

}  // namespace knotwarden::python
