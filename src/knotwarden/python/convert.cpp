#include "knotwarden/python/convert.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/repeated_texts.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/engine_form.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::python {

namespace {

PyObject* refuse_param(const ModuleState& state, std::string_view name, std::string_view reason) {
  std::string message = "params['";
  message.append(name);
  message.append("']: ");
  message.append(reason);
  return raise_plain_error(state, message);
}

bool is_uuid(PyObject* obj, int& answer) {
  PyRef module(PyImport_ImportModule("uuid"));
  if (!module) return false;
  PyRef cls(PyObject_GetAttrString(module.get(), "UUID"));
  if (!cls) return false;
  answer = PyObject_IsInstance(obj, cls.get());
  return answer >= 0;
}

bool uuid_words(PyObject* obj, value::Uuid128& out) {
  PyRef number(PyObject_GetAttrString(obj, "int"));
  if (!number) return false;
  PyRef shift(PyLong_FromLong(64));
  PyRef high(shift ? PyNumber_Rshift(number.get(), shift.get()) : nullptr);
  if (!high) return false;
  const unsigned long long lo = PyLong_AsUnsignedLongLongMask(number.get());
  if (PyErr_Occurred()) return false;
  const unsigned long long hi = PyLong_AsUnsignedLongLongMask(high.get());
  if (PyErr_Occurred()) return false;
  out = (static_cast<value::Uuid128>(hi) << 64) | lo;
  return true;
}

// One parameter value, by the first rule that applies. False with the
// Python error set.
bool param_value(const ModuleState& state, std::string_view name, PyObject* obj,
                 value::Value& out) {
  if (obj == Py_None) {
    out = value::Value::null();
    return true;
  }
  if (PyBool_Check(obj)) {
    out = value::Value::boolean(obj == Py_True);
    return true;
  }
  // An int, or an integer of another library (NumPy) that offers __index__
  // without being a float: an integer, never a float.
  if (PyLong_Check(obj) || (!PyFloat_Check(obj) && PyIndex_Check(obj))) {
    PyRef n = PyLong_Check(obj) ? PyRef::borrow(obj) : PyRef(PyNumber_Index(obj));
    if (n) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
      if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        refuse_param(state, name, "int is outside the int64 range");
        return false;
      }
      out = value::Value::integer(v);
      return true;
    }
    if (PyLong_Check(obj)) return false;
    PyErr_Clear();  // an __index__ that fails: try the next rules
  }
  if (!PyUnicode_Check(obj)) {
    const double d = PyFloat_AsDouble(obj);
    if (!(d == -1.0 && PyErr_Occurred())) {
      // NaN and the infinities stay what they are; -0.0 becomes 0.0.
      out = value::Value::float64(d == 0.0 ? 0.0 : d);
      return true;
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text != nullptr) {
      out = value::Value::string(value::ShortString(std::string_view(text, static_cast<std::size_t>(size))));
      return true;
    }
    PyErr_Clear();
  }
  int uuid = 0;
  if (is_uuid(obj, uuid) && uuid == 1) {
    value::Uuid128 u = 0;
    if (uuid_words(obj, u)) {
      out = value::Value::uuid(u);
      return true;
    }
  }
  PyErr_Clear();
  refuse_param(state, name,
               "unsupported parameter type '" + type_name_of(obj) +
                   "'; only int, float, str, bool, None and uuid.UUID are accepted");
  return false;
}

}  // namespace

bool params_to_values(const ModuleState& state, PyObject* params, value::PropertyMap& out) {
  out = value::PropertyMap();
  if (params == nullptr) return true;
  // A value's conversion hook (__index__, __float__, the uuid check) runs
  // Python code, which lets other threads run and change the caller's dict
  // under the walk. The copy is taken in one go under the interpreter lock
  // and is seen by no one else.
  PyRef copy(PyDict_Copy(params));
  if (!copy) return false;
  out.reserve(static_cast<std::size_t>(PyDict_Size(copy.get())));
  PyObject* key = nullptr;
  PyObject* obj = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(copy.get(), &pos, &key, &obj)) {
    const char* text = nullptr;
    Py_ssize_t len = 0;
    if (PyUnicode_Check(key)) text = PyUnicode_AsUTF8AndSize(key, &len);
    if (text == nullptr) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "params keys must be strings");
      return false;
    }
    const std::string_view name(text, static_cast<std::size_t>(len));
    value::Value v;
    if (!param_value(state, name, obj, v)) return false;
    out.insert(value::ShortString(name), std::move(v));
  }
  return true;
}

PyObject* uuid_to_python(value::Uuid128 u) {
  PyRef module(PyImport_ImportModule("uuid"));
  if (!module) return nullptr;
  PyRef cls(PyObject_GetAttrString(module.get(), "UUID"));
  PyRef hi(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(u >> 64)));
  PyRef lo(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(u)));
  PyRef shift(PyLong_FromLong(64));
  if (!cls || !hi || !lo || !shift) return nullptr;
  PyRef high(PyNumber_Lshift(hi.get(), shift.get()));
  PyRef number(high ? PyNumber_Or(high.get(), lo.get()) : nullptr);
  if (!number) return nullptr;
  PyRef args(PyTuple_New(0));
  PyRef kwargs(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "int", number.get()) < 0) {
    return nullptr;
  }
  return PyObject_Call(cls.get(), args.get(), kwargs.get());
}

namespace {

// One container being filled. Its children are converted in order; a map
// with any keys converts the key, then the value, of each entry.
struct Frame {
  const value::Value* source;
  PyRef target;  // list or dict
  std::size_t next = 0;
  bool as_tuple = false;  // a list that is a map key
  bool key_done = false;  // ValueMap: the pending key is converted
  // The engine's form (ValueForm::kEngine) for this container's children.
  bool engine = false;
  // An object or element record in the engine's form whose keys are out of
  // byte order: its entries' order starts here in the converter's orders_.
  std::optional<std::size_t> order_at;
  PyRef pending_key;
};

class ResultConverter {
 public:
  explicit ResultConverter(const ModuleState& state) : state_(state) {}

  PyObject* convert(const value::Value& root, ValueForm form) {
    PyRef out;
    if (!start(root, false, false, form == ValueForm::kEngine, out)) return nullptr;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (!fill_plain_list_items(f)) return nullptr;
      const value::Value* child = nullptr;
      bool child_is_key = false;
      if (!next_child(f, child, child_is_key)) return nullptr;
      if (child == nullptr) {
        PyRef done = finish(f);
        if (f.order_at) orders_.resize(*f.order_at);
        stack_.pop_back();
        if (!done) return nullptr;
        if (stack_.empty()) return done.release();
        if (!deliver(stack_.back(), std::move(done))) return nullptr;
        continue;
      }
      PyRef scalar;
      const bool engine = f.engine && value::engine_form_enters(*f.source);
      if (!start(*child, child_is_key, f.as_tuple, engine, scalar)) return nullptr;
      if (scalar && !deliver(stack_.back(), std::move(scalar))) return nullptr;
    }
    return out.release();
  }

 private:
  static PyObject* number(value::Number n, bool engine) {
    if (engine) n = value::engine_number(n);
    if (n.is_int()) return PyLong_FromLongLong(n.int_value());
    return PyFloat_FromDouble(n.float_value());
  }

  // The run of numbers, booleans and nulls at a list frame's position, with
  // none of the general bookkeeping: long lists of them are the common
  // large result.
  static bool fill_plain_list_items(Frame& f) {
    const value::ValueList* list = f.source->as_list();
    if (list == nullptr) return true;
    for (; f.next < list->size(); ++f.next) {
      const value::Value& v = (*list)[f.next];
      PyObject* item = nullptr;
      if (const value::Number* n = v.as_number()) {
        item = number(*n, f.engine);
      } else if (v.is_bool()) {
        item = Py_NewRef(*v.as_bool() ? Py_True : Py_False);
      } else if (v.is_null()) {
        item = Py_NewRef(Py_None);
      } else {
        break;
      }
      if (item == nullptr ||
          PyList_SetItem(f.target.get(), static_cast<Py_ssize_t>(f.next), item) < 0) {
        return false;
      }
    }
    return true;
  }

  // A map key must hash: a list key becomes a tuple of scalars; any other
  // container, as a key or inside one, is refused naming what it is.
  bool refuse_key(std::string_view what, bool in_key) {
    raise_plain_error(state_, std::string("Error: a map in the result has ") + (in_key ? "a list holding " : "") +
                                  std::string(what) + " as a key, which Python cannot hash");
    return false;
  }

  // A scalar into `out`, or a new frame for a container (out stays null).
  // `in_key`: `v` is an element of a list that is a map key. `engine`: `v`
  // takes the engine's form.
  bool start(const value::Value& v, bool is_key, bool in_key, bool engine, PyRef& out) {
    using value::ValueKind;
    switch (v.kind()) {
      case ValueKind::Null:
        out = PyRef::borrow(Py_None);
        break;
      case ValueKind::Bool:
        out = PyRef::borrow(*v.as_bool() ? Py_True : Py_False);
        break;
      case ValueKind::Number:
        out = PyRef(number(*v.as_number(), engine));
        break;
      case ValueKind::String:
        out = PyRef(text_to_python(v.as_string()->view()));
        break;
      case ValueKind::Uuid:
        out = PyRef(uuid_to_python(*v.as_uuid()));
        break;
      case ValueKind::Compressed: {
        if (engine) {
          out = PyRef(text_to_python(value::engine_text(*v.as_compressed()).view()));
          break;
        }
        auto text = value::decompress_property_text(*v.as_compressed());
        if (!text) {
          raise_error(state_, error::hand_over_traverser_error(*value::damaged_text_error(text.error())));
          return false;
        }
        out = PyRef(text_to_python(text->view()));
        break;
      }
      case ValueKind::List:
        if (in_key) return refuse_key("a list", true);
        return push(v, PyList_New(static_cast<Py_ssize_t>(v.as_list()->size())), is_key, engine);
      case ValueKind::Object:
      case ValueKind::Vertex:
      case ValueKind::Edge:
      case ValueKind::Map:
        if (is_key || in_key) {
          return refuse_key(v.is_vertex() ? "a vertex" : v.is_edge() ? "an edge" : v.is_map() ? "a map" : "an object",
                            in_key);
        }
        return push(v, PyDict_New(), false, engine);
    }
    return static_cast<bool>(out);
  }

  bool push(const value::Value& v, PyObject* target, bool as_tuple, bool engine) {
    if (target == nullptr) return false;
    if (stack_.size() >= kMaxResultDepth) {
      Py_DECREF(target);
      raise_plain_error(state_, "Error: the script's result is nested more than " +
                                    std::to_string(kMaxResultDepth) +
                                    " levels deep, too deep to become Python values");
      return false;
    }
    Frame& f = stack_.emplace_back(Frame{&v, PyRef(target), 0, as_tuple, false, engine, std::nullopt, PyRef()});
    if (const value::PropertyMap* map = v.as_property_map(); map != nullptr && engine) order_keys(f, *map);
    return true;
  }

  // An object or element record in the engine's form gives its entries in
  // the engine maps' key order. Most come in it already (value maps of
  // properties written in key order); the rest are ordered here, by index,
  // the entries themselves left where they are.
  void order_keys(Frame& f, const value::PropertyMap& map) {
    const std::size_t at = orders_.size();
    if (value::engine_key_order(map, orders_)) f.order_at = at;
  }

  // The entry of `map` that `f` gives `n`-th.
  const value::PropertyMap::Entry& nth_entry(const Frame& f, const value::PropertyMap& map, std::size_t n) const {
    return map.entry_at(f.order_at ? orders_[*f.order_at + n] : n);
  }

  // The next value to convert into `f`, or null when `f` is complete.
  bool next_child(Frame& f, const value::Value*& child, bool& is_key) {
    const value::Value& v = *f.source;
    if (const value::ValueList* list = v.as_list()) {
      if (f.next < list->size()) child = &(*list)[f.next];
      return true;
    }
    if (const value::PropertyMap* map = v.as_property_map()) {
      if (f.next < map->size()) child = &nth_entry(f, *map, f.next).value();
      return true;
    }
    const value::ValueMap& map = *v.as_map();
    if (f.next < map.size()) {
      const auto& entry = *(map.begin() + static_cast<std::ptrdiff_t>(f.next));
      is_key = !f.key_done;
      child = is_key ? &entry.key() : &entry.value();
    }
    return true;
  }

  bool deliver(Frame& f, PyRef child) {
    const value::Value& v = *f.source;
    if (v.is_list()) {
      // PyList_SetItem steals the reference.
      if (PyList_SetItem(f.target.get(), static_cast<Py_ssize_t>(f.next), child.release()) < 0) {
        return false;
      }
      ++f.next;
      return true;
    }
    if (const value::PropertyMap* map = v.as_property_map()) {
      PyRef key(keys_.text(nth_entry(f, *map, f.next).key().view()));
      if (!key || PyDict_SetItem(f.target.get(), key.get(), child.get()) < 0) return false;
      ++f.next;
      return true;
    }
    if (!f.key_done) {
      f.pending_key = std::move(child);
      f.key_done = true;
      return true;
    }
    if (PyDict_SetItem(f.target.get(), f.pending_key.get(), child.get()) < 0) return false;
    f.pending_key = PyRef();
    f.key_done = false;
    ++f.next;
    return true;
  }

  PyRef finish(Frame& f) {
    if (f.as_tuple) return PyRef(PyList_AsTuple(f.target.get()));
    return std::move(f.target);
  }

  const ModuleState& state_;
  std::vector<Frame> stack_;
  // The key orders of the open frames that need one, innermost last.
  std::vector<std::uint32_t> orders_;
  // The keys of objects and element records: property names, the same few
  // in every record of a large result.
  RepeatedTexts keys_;
};

}  // namespace

PyObject* value_to_python(const ModuleState& state, const value::Value& v, ValueForm form) {
  // The tree built is plain dictionaries, lists, tuples and scalars, with
  // no cycle for the collector to find; yet a large one (a list of 10^5
  // value maps) sets off collection after collection over all of it as it
  // grows, a third of the conversion's time. The collector is paused for
  // the conversion, as for the JSON loads below, and then left as it was.
  const bool collecting = PyGC_Disable() != 0;
  PyObject* out = ResultConverter(state).convert(v, form);
  if (collecting) PyGC_Enable();
  return out;
}

PyObject* json_text_to_python(std::string_view text) {
  PyRef json(PyImport_ImportModule("json"));
  PyRef loads(json ? PyObject_GetAttrString(json.get(), "loads") : nullptr);
  PyRef str(loads ? PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())) : nullptr);
  if (!str) return nullptr;
  // The tree loads builds is plain dictionaries, lists and scalars, with no
  // cycle for the collector to find; yet a large one (a dry run of an
  // import) sets off collection after collection over all of it as it
  // grows, a third of the time the loading takes. The collector is paused
  // for this one call and then left as it was: the parse holds the GIL, so
  // at most the few Python lines around it run with it paused, and a
  // collection they are owed comes at the next allocation after.
  const bool collecting = PyGC_Disable() != 0;
  PyObject* tree = PyObject_CallFunctionObjArgs(loads.get(), str.get(), nullptr);
  if (collecting) PyGC_Enable();
  return tree;
}

bool python_to_json_text(PyObject* obj, std::string& out) {
  if (PyUnicode_Check(obj)) return read_str(obj, "schema", out);
  PyRef json(PyImport_ImportModule("json"));
  PyRef dumps(json ? PyObject_GetAttrString(json.get(), "dumps") : nullptr);
  PyRef text(dumps ? PyObject_CallFunctionObjArgs(dumps.get(), obj, nullptr) : nullptr);
  if (!text) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

}  // namespace knotwarden::python
