// Reading the arguments of the module's methods: the vectorcall form
// (positional array plus keyword names) and the tuple-and-dict form of
// constructors, with the binding's own TypeError and OverflowError texts.
// A parameter given as None counts as given; the readers below decide what
// None means for each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/python/python_api.hpp"

namespace knotwarden::python {

struct ArgSpec {
  const char* function;                  // "execute", "Graph", ...
  std::initializer_list<const char*> names;  // every parameter, in order
  std::size_t max_positional = 0;        // the first ones may come by position
  std::size_t required = 0;              // the first ones must come
};

// Fills out[i] with a borrowed reference to parameter i, or null when it was
// not given. False with a TypeError set for too many positional arguments,
// an unknown or repeated keyword, or a missing required one.
bool parse_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> out);
bool parse_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs,
                      std::span<PyObject*> out);

// Absent or None.
inline bool is_absent(PyObject* arg) { return arg == nullptr || arg == Py_None; }

// "argument 'x' must be <what>, not <type>" as a TypeError; returns false.
bool argument_type_error(const char* name, const char* what, PyObject* got);

// The readers: false with a Python error set on failure.
bool read_str(PyObject* arg, const char* name, std::string& out);
// read_str without the copy: the text lives as long as the str `arg`.
bool read_str_view(PyObject* arg, const char* name, std::string_view& out);
// A file or folder: str, bytes or any os.PathLike (what os.fspath takes),
// encoded as os.fsencode does; "argument '<name>' must be str or
// os.PathLike" for anything else, and ValueError "embedded null character
// in <name>" for a NUL (the system would stop reading the path there).
// Every argument naming a file goes through it.
bool read_path(PyObject* arg, const char* name, std::string& out);
// True when `path` holds no NUL, else false with that ValueError set.
bool refuse_embedded_nul(std::string_view path, const char* name);
bool read_bool(PyObject* arg, const char* name, bool& out);
// An int (or an object with __index__); OverflowError when out of range.
bool read_u64(PyObject* arg, const char* name, std::uint64_t& out);
bool read_i64(PyObject* arg, const char* name, std::int64_t& out);

// A `params` argument: a dict (or subclass) as is, null for None or absent.
bool read_params(PyObject* arg, PyObject*& out);

// The __name__ of the object's type ("<unknown>" when unreadable).
std::string type_name_of(PyObject* obj);

}  // namespace knotwarden::python
