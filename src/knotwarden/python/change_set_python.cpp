/*
 * Builds the plain Python dictionaries and lists that describe one change set: its counters,
 * optional metadata, and a dictionary for each mutation. The entry point pauses the garbage
 * collector, runs one Builder, and turns a value that could not be represented into the module's
 * own error. Within the Builder, the fields of each mutation go through `put`, and property values
 * through `value`, which walks nested containers with a stack of its own. Failure travels up as
 * null or false, with either a Python exception pending or the reason kept in `refused`, so the
 * entry point checks both.
 */
#include "knotwarden/python/change_set_python.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "knotwarden/graph/definition.hpp"
#include "knotwarden/graph/schema/schema_writer.hpp"
#include "knotwarden/python/convert.hpp"
#include "knotwarden/python/python_api.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/repeated_texts.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/uuid.hpp"

namespace knotwarden::python {

namespace {

using value::Value;
using value::ValueKind;

// Builds the data; the first value its text could not hold is kept in
// `refused` (the Python error then stays clear).
class Builder {
 public:
  // When this is set, a null result can come without a Python exception, so it must be looked at
  // before null is returned to Python.
  std::optional<std::string> refused;

  // `item` (a new reference, or null) under `key` of `dict`.
  bool put(PyObject* dict, std::string_view key, PyObject* item) {
    // Takes ownership first, so the item is released on every path; the dict holds its own
    // reference. A null item just gives false, which lets callers write put(d, key, make()) and
    // test once.
    PyRef owned(item);
    PyRef k(owned ? texts_.text(key) : nullptr);
    return k && PyDict_SetItem(dict, k.get(), owned.get()) == 0;
  }

  // A text that repeats across the mutations by its nature (a label, an
  // op, an element kind).
  PyObject* repeated(std::string_view t) { return texts_.text(t); }

  // Gives {"@type": type, "@value": inner}. It consumes `inner`, and a null one passes through as
  // null, so calls can be nested.
  PyObject* tagged(const char* type, PyObject* inner) {
    PyRef owned(inner);
    if (!owned) return nullptr;
    PyRef out(PyDict_New());
    if (!out || !put(out.get(), "@type", repeated(type)) || !put(out.get(), "@value", owned.release())) return nullptr;
    return out.release();
  }

  // One value in its tagged form: lists and objects are walked here, the
  // scalars JSON holds as they are made directly, and what remains (a map
  // with any keys, a compressed text, a float JSON cannot hold) takes the
  // form, or the refusal, the compact JSON writer gives it.
  PyObject* value(const Value& root) {
    struct Open {
      // Points into the tree under `root`, which must stay unchanged during the walk.
      const Value* container;
      PyRef target;
      // Index of the child being converted; it moves on when that child is stored, not when it is
      // picked.
      std::size_t next = 0;
      bool wrapped = false;
    };
    // Open containers sit here instead of in recursive calls, so deeply nested lists and objects
    // do not use up the C++ stack.
    std::vector<Open> open;
    PyRef done;
    const Value* at = &root;
    // Each turn converts `at` if set, stores `done` in the innermost container, then picks that
    // container's next child or closes it. For [1, [2]]: the outer list opens, 1 goes to slot 0,
    // the inner list opens and takes 2, then closes and becomes `done`; the next turn puts it in
    // slot 1, the outer list closes, and with nothing open it is returned.
    for (;;) {
      if (at != nullptr) {
        const Value& v = *at;
        at = nullptr;
        switch (v.kind()) {
          case ValueKind::Null: done = PyRef::borrow(Py_None); break;
          case ValueKind::Bool: done = PyRef::borrow(*v.as_bool() ? Py_True : Py_False); break;
          case ValueKind::String: done = PyRef(text_to_python(v.as_string()->view())); break;
          case ValueKind::Number: {
            const value::Number n = *v.as_number();
            if (n.is_int()) {
              done = PyRef(PyLong_FromLongLong(n.int_value()));
            } else {
              // NaN and the infinities have no JSON number, so the writer decides their form or
              // refuses them.
              done = PyRef(std::isfinite(n.float_value()) ? PyFloat_FromDouble(n.float_value()) : written(v));
            }
            break;
          }
          case ValueKind::Uuid:
            done = PyRef(tagged("g:UUID", text_to_python(value::format_uuid(*v.as_uuid()).view())));
            break;
          case ValueKind::List: {
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.as_list()->size()));
            if (list == nullptr) return nullptr;
            open.push_back({&v, PyRef(list)});
            break;
          }
          case ValueKind::Object:
          case ValueKind::Vertex:
          case ValueKind::Edge: {
            PyObject* dict = PyDict_New();
            if (dict == nullptr) return nullptr;
            // An object with its own "@type" key would read as a tagged value, so it is wrapped on
            // closing: {"@type": "x"} becomes {"@type": "knotwarden:Object", "@value": {"@type":
            // "x"}}.
            open.push_back({&v, PyRef(dict), 0, v.as_property_map()->find("@type") != nullptr});
            break;
          }
          default: done = PyRef(written(v)); break;
        }
        // An empty `done` is normal only when `v` has just been opened and is on top of the stack;
        // otherwise the conversion failed.
        if (!done && (open.empty() || open.back().container != &v)) return nullptr;
      }
      if (done) {
        if (open.empty()) return done.release();
        Open& top = open.back();
        if (top.container->kind() == ValueKind::List) {
          // Steals the reference.
          PyList_SetItem(top.target.get(), static_cast<Py_ssize_t>(top.next++), done.release());
        } else {
          // The same index picked this entry below, so key and converted value belong together.
          const auto& entry = *(top.container->as_property_map()->begin() + static_cast<std::ptrdiff_t>(top.next++));
          PyRef key(texts_.text(entry.key().view()));
          if (!key || PyDict_SetItem(top.target.get(), key.get(), done.get()) < 0) return nullptr;
          // PyDict_SetItem takes its own reference, unlike the list call, so `done` must be
          // emptied by hand; left set, it would be stored again on a later turn.
          done = PyRef();
        }
      }
      // The stack cannot be empty here: either a container was just opened, or a value was just
      // stored in one. An empty container goes straight to the closing step.
      Open& top = open.back();
      if (top.container->kind() == ValueKind::List) {
        const value::ValueList& items = *top.container->as_list();
        if (top.next < items.size()) {
          at = &items[top.next];
          continue;
        }
      } else {
        const value::PropertyMap& m = *top.container->as_property_map();
        if (top.next < m.size()) {
          at = &(m.begin() + static_cast<std::ptrdiff_t>(top.next))->value();
          continue;
        }
      }
      // Both fields are taken out before pop_back, which destroys the element `top` refers to.
      PyRef finished = std::move(top.target);
      const bool wrapped = top.wrapped;
      open.pop_back();
      done = wrapped ? PyRef(tagged("knotwarden:Object", finished.release())) : std::move(finished);
      if (!done) return nullptr;
    }
  }

  // Unlike an object met inside `value`, the map itself is never wrapped, even when it has an
  // "@type" key; only its values take tagged forms.
  PyObject* properties(const value::PropertyMap& m) {
    PyRef out(PyDict_New());
    if (!out) return nullptr;
    for (const auto& entry : m) {
      PyRef key(texts_.text(entry.key().view()));
      PyRef item(value(entry.value()));
      if (!key || !item || PyDict_SetItem(out.get(), key.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
  }

  PyObject* labels(const std::vector<std::string>& names) {
    PyRef out(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyObject* name = repeated(names[i]);
      if (name == nullptr) return nullptr;
      // The list takes over the reference to `name`.
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), name);
    }
    return out.release();
  }

  // A missing label is written as None, so the key is present either way.
  PyObject* optional_label(const std::optional<std::string>& t) {
    return t ? repeated(*t) : Py_NewRef(Py_None);
  }

  // Goes by way of the schema's JSON document, parsed back into Python objects; a null schema
  // gives None.
  PyObject* schema(const std::unique_ptr<graph::GraphSchema>& s) {
    return s ? json_text_to_python(graph::schema::schema_document_json(*s)) : Py_NewRef(Py_None);
  }

  // The fields of one mutation into `out`.
  bool mutation(PyObject* out, const graph::Mutation& m) {
    if (!put(out, "op", repeated(graph::mutation_op_name(m)))) return false;
    return std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          namespace mu = graph::mutation;
          if constexpr (std::is_same_v<T, mu::AddVertex>) {
            return put(out, "id", text_to_python(x.id)) && put(out, "labels", labels(x.labels)) &&
                   put(out, "properties", properties(x.properties));
          } else if constexpr (std::is_same_v<T, mu::DropVertex>) {
            // What was removed goes under "before", while the id stays at the top level.
            PyRef before(PyDict_New());
            return before && put(before.get(), "labels", labels(x.labels)) &&
                   put(before.get(), "properties", properties(x.properties)) && put(out, "id", text_to_python(x.id)) &&
                   put(out, "before", before.release());
          } else if constexpr (std::is_same_v<T, mu::AddEdge> || std::is_same_v<T, mu::DropEdge>) {
            // For an added edge `fields` is a second reference to `out`, so its fields land at the
            // top level; for a dropped edge it is a new dict that becomes "before". One chain of
            // puts serves both.
            PyRef fields(std::is_same_v<T, mu::DropEdge> ? PyDict_New() : Py_NewRef(out));
            if (!fields || !put(out, "id", text_to_python(x.id)) ||
                !put(fields.get(), "label", optional_label(x.label)) ||
                !put(fields.get(), "out_id", text_to_python(x.out_id)) ||
                !put(fields.get(), "in_id", text_to_python(x.in_id)) ||
                !put(fields.get(), "properties", properties(x.properties))) {
              return false;
            }
            // Nothing is left to attach when `fields` is `out`; putting it there would make the
            // dict contain itself.
            return fields.get() == out || put(out, "before", fields.release());
          } else if constexpr (std::is_same_v<T, mu::SetProperty> || std::is_same_v<T, mu::RemoveProperty>) {
            PyRef element(PyDict_New());
            if (!element ||
                !put(element.get(), "kind", repeated(x.element.kind == ElementKind::kVertex ? "vertex" : "edge")) ||
                !put(element.get(), "id", text_to_python(x.element.id)) || !put(out, "element", element.release()) ||
                !put(out, "key", repeated(x.key))) {
              return false;
            }
            if constexpr (std::is_same_v<T, mu::SetProperty>) {
              // With no earlier value the key is left out, which differs from an earlier null,
              // written as None.
              if (x.before && !put(out, "before", value(*x.before))) return false;
              return put(out, "after", value(x.after));
            } else {
              return put(out, "before", value(x.before));
            }
          } else if constexpr (std::is_same_v<T, mu::AddLabel> || std::is_same_v<T, mu::RemoveLabel>) {
            return put(out, "id", text_to_python(x.id)) && put(out, "label", repeated(x.label));
          } else if constexpr (std::is_same_v<T, mu::SetEdgeLabel>) {
            // As with properties, "before" is left out when the edge had no label.
            return put(out, "id", text_to_python(x.id)) && (!x.before || put(out, "before", repeated(*x.before))) &&
                   put(out, "after", repeated(x.after));
          } else if constexpr (std::is_same_v<T, mu::SetSchema>) {
            // Here both keys are always written, with None for no schema.
            return put(out, "before", schema(x.before)) && put(out, "after", schema(x.after));
          } else {
            // Stops the build if the variant gains an alternative with no branch above.
            static_assert(std::is_same_v<T, mu::SetDefinition>);
            // A missing side is left out, so a definition with only `after` set has no "before"
            // key.
            return put(out, "kind", PyLong_FromUnsignedLong(x.kind)) && put(out, "name", text_to_python(x.name)) &&
                   (!x.before || put(out, "before", value(graph::definition_exchange_value(*x.before)))) &&
                   (!x.after || put(out, "after", value(graph::definition_exchange_value(*x.after))));
          }
        },
        m);
  }

  PyObject* change_set(const graph::ChangeSet& changes) {
    PyRef out(PyDict_New());
    if (!out || !put(out.get(), "commit_seq", PyLong_FromUnsignedLongLong(changes.commit_seq)) ||
        !put(out.get(), "committed_at", PyLong_FromLongLong(changes.committed_at)) ||
        !put(out.get(), "node_sequence", PyLong_FromUnsignedLongLong(changes.node_sequence)) ||
        !put(out.get(), "edge_sequence", PyLong_FromUnsignedLongLong(changes.edge_sequence))) {
      return nullptr;
    }
    // The "metadata" key appears only when there is a principal or an attribute, and holds just
    // the parts that exist.
    if (changes.principal || !changes.attributes.empty()) {
      PyRef metadata(PyDict_New());
      if (!metadata || (changes.principal && !put(metadata.get(), "principal", text_to_python(*changes.principal))) ||
          (!changes.attributes.empty() && !put(metadata.get(), "attributes", properties(changes.attributes))) ||
          !put(out.get(), "metadata", metadata.release())) {
        return nullptr;
      }
    }
    PyRef mutations(PyList_New(static_cast<Py_ssize_t>(changes.mutations.size())));
    if (!mutations) return nullptr;
    for (std::size_t i = 0; i < changes.mutations.size(); ++i) {
      PyObject* m = PyDict_New();
      if (m == nullptr) return nullptr;
      // The list owns the dict before it is filled, so a failing mutation needs no cleanup of its
      // own and `m` stays valid as a borrowed pointer.
      PyList_SetItem(mutations.get(), static_cast<Py_ssize_t>(i), m);
      if (!mutation(m, changes.mutations[i])) return nullptr;
    }
    if (!put(out.get(), "mutations", mutations.release())) return nullptr;
    return out.release();
  }

 private:
  // Shared by the keys, tags and labels of the whole change set, and gone with the Builder.
  RepeatedTexts texts_;

  // The form the compact JSON writer gives `v` (which it writes whole,
  // nested parts in its plain forms), or its refusal.
  PyObject* written(const Value& v) {
    auto json = value::value_to_json_text_compact(v);
    if (!json) {
      // Sets no Python exception; the entry point words the error from this message.
      if (!refused) refused = json.error().message();
      return nullptr;
    }
    // Parsing the text back gives callers Python objects, not a JSON string.
    return json_text_to_python(*json);
  }
};

}  // namespace

PyObject* change_set_to_python(const ModuleState& state, const graph::ChangeSet& changes) {
  // Plain dictionaries and lists with no cycle: the collector is paused
  // while they are built, as for a script's result.
  const bool collecting = PyGC_Disable() != 0;
  Builder b;
  PyObject* out = b.change_set(changes);
  // Comes before every return, and only if the collector was on at entry, so a caller that had
  // turned it off finds it still off.
  if (collecting) PyGC_Enable();
  if (out != nullptr) return out;
  // Any exception left from the build is dropped in favour of the recorded reason.
  if (b.refused) {
    PyErr_Clear();
    return raise_plain_error(state, "cannot serialize the change set: " + *b.refused);
  }
  // Here the Python exception from the failed call is still pending.
  return nullptr;
}

}  // namespace knotwarden::python
