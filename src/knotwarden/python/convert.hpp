// Values across the Python border: the named parameters of a script call
// (Python scalars to plain values) and a job's answer (plain values to
// native Python objects).
//
// Results are walked with an explicit stack, never one C++ frame per level,
// and refused beyond kMaxResultDepth levels: the caller's thread is the
// user's Python thread, with whatever stack it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/python/module_state.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::python {

inline constexpr std::size_t kMaxResultDepth = 100'000;

// The `params` dict (or null for none) as a name-to-value map. Keys must be
// str (TypeError "params keys must be strings"); values None, bool, int
// (also an object with __index__, such as a NumPy integer), float (or an
// object with __float__), str and uuid.UUID. Anything else, and an int
// outside the int64 range, is a KnotwardenError naming the parameter.
// False with the Python error set.
bool params_to_values(const ModuleState& state, PyObject* params, value::PropertyMap& out);

// How a value's parts become Python objects.
enum class ValueForm : std::uint8_t {
  // As they stand: objects and element records by their entries in order.
  kAsIs,
  // As the script engine's values of them would: the entries of objects and
  // element records in the byte order of their keys, both float zeros +0.0,
  // a damaged compressed text the text of its damage; everything inside a
  // map with any keys as it stands (the engine holds such a map itself). A
  // traversal's own results take this form on their way to Python, which
  // spares making the engine's form of them first.
  kEngine,
};

// A plain value as Python objects: None, bool, int, float, str, list, dict
// (objects and element records; maps with any keys, a list key as a
// tuple), uuid.UUID. Null with the Python error set.
PyObject* value_to_python(const ModuleState& state, const value::Value& v, ValueForm form = ValueForm::kAsIs);

// JSON across the border goes through the interpreter's own json module,
// so Python sees exactly what json.loads gives and the system reads exactly
// what json.dumps writes. json_text_to_python: json.loads(text), or null
// with its exception (JSONDecodeError) set.
PyObject* json_text_to_python(std::string_view text);
// A str is taken as JSON text unchanged (its consumer parses it); anything
// else becomes json.dumps(obj). False with json's exception set.
bool python_to_json_text(PyObject* obj, std::string& out);

// uuid.UUID(int=<u>), or null with the Python error set.
PyObject* uuid_to_python(value::Uuid128 u);

}  // namespace knotwarden::python
