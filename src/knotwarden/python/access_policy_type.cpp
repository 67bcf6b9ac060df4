// The AccessPolicy class: an immutable (action, resource) permission set and
// an optional file root, turned into the authorizer of a script run.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/python/arguments.hpp"
#include "knotwarden/python/python_errors.hpp"
#include "knotwarden/python/python_types.hpp"

namespace knotwarden::python {

namespace {

using access::AccessPolicy;

// The position of a name is its number in the permission mask: policy_rules and policy_repr read
// bit / 6 as the action and bit % 6 as the resource. Bit 8, for example, gives 8 / 6 = 1 and 8 % 6
// = 2, which is ("create", "file"). The order of both tables therefore has to agree with the bits
// that access_rules_mask returns; a reordered table would report other pairs than the mask grants.
constexpr std::array<const char*, 6> kPolicyActions = {"read",   "create",  "update",
                                                       "delete", "execute", "custom"};
constexpr std::array<const char*, 6> kPolicyResources = {"data",   "schema",     "file",
                                                         "option", "definition", "custom"};

std::string quoted_names(const std::array<const char*, 6>& names) {
  std::array<std::string_view, 6> views;
  for (std::size_t i = 0; i < names.size(); ++i) views[i] = names[i];
  return access::quoted_word_list(views);
}

// The bits of one (action, resource) pair of Python objects, or false with
// the ValueError of the first bad name.
bool pair_bits(PyObject* action, PyObject* resource, std::uint64_t& out) {
  // Both words are converted before either is looked up, so an action that is not a str is
  // reported ahead of a resource that is not one. `out` is written only on success.
  std::string words[2];
  PyObject* objs[2] = {action, resource};
  const char* what[2] = {"action", "resource"};
  const std::array<const char*, 6>* names[2] = {&kPolicyActions, &kPolicyResources};
  for (int i = 0; i < 2; ++i) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(objs[i]) ? PyUnicode_AsUTF8AndSize(objs[i], &size) : nullptr;
    if (text == nullptr) {
      // PyUnicode_AsUTF8AndSize leaves its own exception when a str has no UTF-8 form (a lone
      // surrogate, for instance). It is cleared so that this case and an object that is no str end
      // in the same ValueError.
      PyErr_Clear();
      const std::string message = std::string("an ") + what[i] + " is a str, '*' or one of " +
                                  quoted_names(*names[i]);
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return false;
    }
    // The length is passed along, so a NUL inside the str stays part of the word and cannot
    // shorten it to a valid name.
    words[i].assign(text, static_cast<std::size_t>(size));
  }
  // The result can hold several bits, because "*" stands for all six names on its side.
  const auto mask = access::access_rules_mask(words[0], words[1]);
  if (!mask) {
    PyErr_SetString(PyExc_ValueError, mask.error().c_str());
    return false;
  }
  out = *mask;
  return true;
}

// `os.fspath(obj)` as the bytes the file system sees; None for None.
bool read_root(PyObject* obj, const char* name, std::optional<std::string>& out) {
  out.reset();
  if (is_absent(obj)) return true;
  // emplace() makes an empty string for read_path to fill. On failure the reset below takes it
  // away again, so `out` holds a value only when a path was really read.
  if (read_path(obj, name, out.emplace())) return true;
  out.reset();
  return false;
}

// The components of a path as the platform compares them: a doubled
// separator, a trailing one and an inner "." make no difference.
std::vector<std::string_view> path_components(std::string_view path) {
  // The views point into the storage of `path`, which must outlive the result. "/a//b/./c/" gives
  // "/", "a", "b", "c". The leading "/" is a component of its own, which keeps "/a" different from
  // "a".
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t at = 0;
  // With <= a path that ends in a separator gets one more round, whose empty part is dropped; an
  // empty path likewise takes one round and gives no components.
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    // A "." is kept only at the very start of a relative path: "./a" gives ".", "a" and so differs
    // from "a", while "a/./b" equals "a/b". ".." is kept like any other name.
    if (!part.empty() && (part != "." || (parts.empty() && at == 0))) parts.push_back(part);
    at = slash + 1;
  }
  return parts;
}

// Two absent roots are equal, and an absent one never equals a present one. Only the text is
// compared: no link is followed and no ".." resolved.
bool same_root(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return path_components(*a) == path_components(*b);
}

// SipHash-1-3 with the keys 0 and 0, over a byte stream.
class SipHasher13 {
 public:
  // Bytes gather in tail_, lowest byte first, and each eighth one completes a word that is mixed
  // in. Since length_ runs on across calls, the way the data is split between calls makes no
  // difference to the hash.
  void write(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  // The bytes are taken by shifting, lowest first, so the result does not depend on the machine's
  // byte order. Going through write() also keeps the stream right when tail_ is partly filled:
  // after 3 pending bytes the value is spread over two words.
  void write_u64(std::uint64_t v) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    write(bytes, 8);
  }
  // The last word carries the low 8 bits of the length in its top byte, which is free because
  // tail_ holds at most 7 bytes. After 16 bytes tail_ is 0 and the top byte is 16. The call
  // changes the state without resetting it, so a hasher gives one result and takes no more data
  // afterwards.
  std::uint64_t finish() {
    const std::uint64_t b = (static_cast<std::uint64_t>(length_) << 56) | tail_;
    compress(b);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // `b` must lie between 1 and 63, since a shift by 64 is undefined; the rotations in round() use
  // 13, 16, 17, 21 and 32.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  // The bytes not yet mixed in; zero whenever length_ is a multiple of 8, which lets write() fill
  // it with |= alone.
  std::uint64_t tail_ = 0;
  std::size_t length_ = 0;
};

// Getters and slot functions are not handed their defining class, so the state is looked up from
// the object's own type, which may be a Python subclass.
ModuleState* policy_state(PyObject* self) { return state_of_type(Py_TYPE(self)); }

// The cast is unchecked: `self` must already be known to be an AccessPolicy, as policy_richcompare
// and policy_authorizer establish for their arguments. The reference lasts as long as the object.
const AccessPolicy& policy_of(PyObject* self) {
  return *reinterpret_cast<AccessPolicyObject*>(self)->policy;
}

// The result has the base type even when allow() or a preset is called through a subclass; only
// policy_new allocates the type it was asked for.
PyObject* new_policy(const ModuleState& state, AccessPolicy policy) {
  PyTypeObject* type = state.access_policy_type;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc returns raw zeroed memory and runs no C++ constructor, so the object holds plain
  // pointers to C++ values that are created here and deleted in policy_dealloc.
  reinterpret_cast<AccessPolicyObject*>(self)->policy = new AccessPolicy(std::move(policy));
  reinterpret_cast<AccessPolicyObject*>(self)->authorizer = nullptr;
  return self;
}

// Keywords are read before rules, and everything is parsed before the object is allocated, so an
// early return has no half-built object to release.
PyObject* policy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ModuleState* state = state_of_type(type);
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    std::optional<std::string> root;
    if (kwargs != nullptr) {
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (PyUnicode_CompareWithASCIIString(key, "file_root") != 0) {
          PyErr_Format(PyExc_TypeError,
                       "AccessPolicy() got an unexpected keyword argument %R", key);
          return nullptr;
        }
        if (!read_root(value, "file_root", root)) return nullptr;
      }
    }
    // Starts with nothing allowed, so a call without rules builds a policy that denies everything.
    // Rules are joined with |, which makes their order and any repeats irrelevant.
    std::uint64_t mask = 0;
    const Py_ssize_t n = PyTuple_Size(args);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* rule = PyTuple_GetItem(args, i);
      // A list or a two-letter str is refused although it has two items.
      if (!PyTuple_Check(rule) || PyTuple_Size(rule) != 2) {
        PyErr_SetString(PyExc_ValueError,
                        "a rule is an (action, resource) tuple, for example (\"read\", \"data\")");
        return nullptr;
      }
      std::uint64_t bits = 0;
      if (!pair_bits(PyTuple_GetItem(rule, 0), PyTuple_GetItem(rule, 1), bits)) return nullptr;
      mask |= bits;
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<AccessPolicyObject*>(self)->policy = new AccessPolicy(mask, std::move(root));
    reinterpret_cast<AccessPolicyObject*>(self)->authorizer = nullptr;
    return self;
  });
}

void policy_dealloc(PyObject* self) {
  // The type is kept in a local because `self` is gone after free_slot. An instance of a heap type
  // owns a reference to its type, and that is dropped last, since it may be the one keeping the
  // type alive.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<AccessPolicyObject*>(self)->policy;
  // Deletes only this object's handle; a script run that took a copy from policy_authorizer keeps
  // the authorizer itself alive.
  delete reinterpret_cast<AccessPolicyObject*>(self)->authorizer;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// The static presets: `self` is the defining class.
PyObject* preset(PyObject* cls, AccessPolicy policy) {
  ModuleState* state = state_of_type(reinterpret_cast<PyTypeObject*>(cls));
  return guarded(state, [&]() -> PyObject* {
    return state == nullptr ? nullptr : new_policy(*state, std::move(policy));
  });
}

PyObject* policy_allow_all(PyObject* cls, PyObject*) { return preset(cls, AccessPolicy::allow_all()); }
PyObject* policy_deny_all(PyObject* cls, PyObject*) { return preset(cls, AccessPolicy()); }
PyObject* policy_read_only(PyObject* cls, PyObject*) { return preset(cls, AccessPolicy::read_only()); }

// allow, deny and allows read an (action, resource) pair.
template <typename Then>
PyObject* with_pair(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, const char* name, Then then) {
  // The defining class is used rather than Py_TYPE(self): for an instance of a Python subclass the
  // latter has no module state of its own.
  auto* state = static_cast<ModuleState*>(PyType_GetModuleState(defining));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    PyObject* parsed[2];
    if (!parse_fastcall({name, {"action", "resource"}, 2, 2}, args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    std::uint64_t bits = 0;
    if (!pair_bits(parsed[0], parsed[1], bits)) return nullptr;
    return then(*state, policy_of(self), bits);
  });
}

PyObject* policy_allow(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
  return with_pair(self, defining, args, nargs, kwnames, "allow",
                   [](const ModuleState& state, const AccessPolicy& p, std::uint64_t bits) {
                     // The old bits stay and the file root is carried over, so allowing a pair
                     // twice gives an equal policy.
                     return new_policy(state, AccessPolicy(p.mask() | bits, p.file_root()));
                   });
}

PyObject* policy_deny(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  return with_pair(self, defining, args, nargs, kwnames, "deny",
                   [](const ModuleState& state, const AccessPolicy& p, std::uint64_t bits) {
                     // Clears just the named bits; those already clear stay so. Denying ("*",
                     // "file") clears bits 2, 8, 14, 20, 26 and 32.
                     return new_policy(state, AccessPolicy(p.mask() & ~bits, p.file_root()));
                   });
}

PyObject* policy_allows(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  return with_pair(self, defining, args, nargs, kwnames, "allows",
                   [](const ModuleState&, const AccessPolicy& p, std::uint64_t bits) {
                     // Every named bit must be set, not just one. Asking for ("read", "*") tests
                     // 0x3F; a policy with only ("read", "data") has 0x01 of it, so the answer is
                     // False.
                     return PyBool_FromLong((p.mask() & bits) == bits ? 1 : 0);
                   });
}

PyObject* policy_with_file_root(PyObject* self, PyTypeObject* defining, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  auto* state = static_cast<ModuleState*>(PyType_GetModuleState(defining));
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    PyObject* parsed[1];
    if (!parse_fastcall({"with_file_root", {"path"}, 1, 1}, args, nargs, kwnames, parsed)) {
      return nullptr;
    }
    std::optional<std::string> root;
    if (!read_root(parsed[0], "path", root)) return nullptr;
    return new_policy(*state, AccessPolicy(policy_of(self).mask(), std::move(root)));
  });
}

// Bytes that are not UTF-8 show as U+FFFD instead of raising, so this text is for display and may
// not name the same path; the policy keeps its own bytes.
PyObject* root_text(const std::string& root) {
  return PyUnicode_DecodeUTF8(root.data(), static_cast<Py_ssize_t>(root.size()), "replace");
}

PyObject* policy_rules(PyObject* self, void*) {
  return guarded(policy_state(self), [&]() -> PyObject* {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    const std::uint64_t mask = policy_of(self).mask();
    // 6 actions times 6 resources make 36 bits. A mask of 0x101 has bits 0 and 8 set and lists
    // ("read", "data") and ("create", "file").
    for (unsigned bit = 0; bit < 36; ++bit) {
      if ((mask >> bit & 1) == 0) continue;
      PyRef pair(Py_BuildValue("(ss)", kPolicyActions[bit / 6], kPolicyResources[bit % 6]));
      // PyList_Append takes its own reference, so `pair` can release its one at the end of each
      // round.
      if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return PyFrozenSet_New(list.get());
  });
}

PyObject* policy_file_root(PyObject* self, void*) {
  return guarded(policy_state(self), [&]() -> PyObject* {
    const auto& root = policy_of(self).file_root();
    if (!root) Py_RETURN_NONE;
    return root_text(*root);
  });
}

// Pairs appear in bit order, not in the order the constructor received them: ("read", "schema"),
// bit 1, comes before ("update", "data"), bit 12.
PyObject* policy_repr(PyObject* self) {
  return guarded(policy_state(self), [&]() -> PyObject* {
    const AccessPolicy& p = policy_of(self);
    std::string text = "AccessPolicy(";
    bool first = true;
    for (unsigned bit = 0; bit < 36; ++bit) {
      if ((p.mask() >> bit & 1) == 0) continue;
      if (!first) text += ", ";
      first = false;
      text += "('";
      text += kPolicyActions[bit / 6];
      text += "', '";
      text += kPolicyResources[bit % 6];
      text += "')";
    }
    if (p.file_root()) {
      PyRef root(root_text(*p.file_root()));
      // Python's own repr supplies the quotes and escapes. A failed step leaves null for the next,
      // so the one test of `utf8` below covers decoding, repr and encoding.
      PyRef shown(root ? PyObject_Repr(root.get()) : nullptr);
      Py_ssize_t size = 0;
      const char* utf8 = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &size) : nullptr;
      if (utf8 == nullptr) return nullptr;
      // `first` is still true when no pair was written, so a policy with only a root reads
      // AccessPolicy(file_root='/srv') without a leading comma.
      if (!first) text += ", ";
      text += "file_root=";
      text.append(utf8, static_cast<std::size_t>(size));
    }
    text += ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* policy_richcompare(PyObject* self, PyObject* other, int op) {
  ModuleState* state = policy_state(self);
  return guarded(state, [&]() -> PyObject* {
    if (state == nullptr) return nullptr;
    // For ordering operators and foreign types NotImplemented lets the interpreter try the other
    // operand; after that == falls back to identity and < raises TypeError.
    if ((op != Py_EQ && op != Py_NE) ||
        PyObject_TypeCheck(other, state->access_policy_type) == 0) {
      Py_RETURN_NOTIMPLEMENTED;
    }
    const AccessPolicy& a = policy_of(self);
    const AccessPolicy& b = policy_of(other);
    const bool equal = a.mask() == b.mask() && same_root(a.file_root(), b.file_root());
    // One expression serves both operators: for != on unequal policies it compares false with
    // false and gives True.
    return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
  });
}

// Has to agree with policy_richcompare, as equal objects must hash alike. It therefore hashes the
// path components and not the raw text: "/srv/a/" and "/srv//a" both feed "/", "srv", "a".
Py_hash_t policy_hash_of(PyObject* self) {
  const AccessPolicy& p = policy_of(self);
  SipHasher13 h;
  h.write_u64(p.mask());
  // The flag tells a policy without a root from one whose root has no components.
  h.write_u64(p.file_root() ? 1 : 0);
  if (p.file_root()) {
    const std::vector<std::string_view> parts = path_components(*p.file_root());
    for (std::string_view part : parts) {
      h.write(part.data(), part.size());
      // Ends each component, so that "ab", "c" and "a", "bc" feed different bytes.
      const unsigned char separator = 0xFF;
      h.write(&separator, 1);
    }
    h.write_u64(parts.size());
  }
  const auto hash = static_cast<Py_hash_t>(h.finish());
  // -1 is reserved for a failed hash, so a real result of -1 becomes -2.
  return hash == -1 ? -2 : hash;
}

// -1 (with the internal fault set) is the interpreter's sign of a failure.
Py_hash_t policy_hash(PyObject* self) {
  Py_hash_t hash = -1;
  PyObject* ok = guarded(policy_state(self), [&]() -> PyObject* {
    hash = policy_hash_of(self);
    // Only a non-null sign of success: no reference is taken here, and the caller must not release
    // one.
    return Py_None;
  });
  return ok == nullptr ? -1 : hash;
}

// The flags must match each function's signature: METH_METHOD is what passes the defining class
// that with_pair and policy_with_file_root read the state from. The cast by way of void (*)()
// avoids the compiler's warning about incompatible function types.
PyMethodDef kPolicyMethods[] = {
    {"allow_all", policy_allow_all, METH_NOARGS | METH_CLASS,
     "allow_all()\n--\n\nA policy that allows every action on every resource, with no file root."},
    {"deny_all", policy_deny_all, METH_NOARGS | METH_CLASS,
     "deny_all()\n--\n\nA policy that allows nothing."},
    {"read_only", policy_read_only, METH_NOARGS | METH_CLASS,
     "read_only()\n--\n\nReading data, schema and definitions, and executing saved definitions."},
    {"allow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(policy_allow)),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "allow($self, action, resource, /)\n--\n\nA new policy that also allows the pair."},
    {"deny", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(policy_deny)),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "deny($self, action, resource, /)\n--\n\nA new policy without the pair."},
    {"allows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(policy_allows)),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "allows($self, action, resource, /)\n--\n\nWhether every pair that the arguments name "
     "(\"*\" names all six) is allowed."},
    {"with_file_root",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(policy_with_file_root)),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
     "with_file_root($self, path, /)\n--\n\nA new policy with the same pairs whose file root is "
     "`path` (None removes it)."},
    {nullptr, nullptr, 0, nullptr},
};

// Neither attribute has a setter, so assigning to one raises AttributeError and a policy used as a
// dict key keeps its hash.
PyGetSetDef kPolicyGetSet[] = {
    {"rules", policy_rules, nullptr,
     "The allowed pairs, a frozenset of (action, resource) tuples of str.", nullptr},
    {"file_root", policy_file_root, nullptr, "The file root as a str, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text up to the "--" line is the signature that inspect reads, so its form must be kept when
// the arguments change.
constexpr char kPolicyDoc[] =
    "AccessPolicy(*rules, file_root=None)\n--\n\n"
    "Which actions a script may perform on which kinds of resource, plus an optional file root\n"
    "that confines file access to one directory.\n"
    "\n"
    "Actions: ``\"read\"``, ``\"create\"``, ``\"update\"``, ``\"delete\"``, ``\"execute\"``,\n"
    "``\"custom\"``. Resources: ``\"data\"`` (the graph's elements), ``\"schema\"``,\n"
    "``\"file\"``, ``\"option\"`` (the administrative ``g.with()`` options such as\n"
    "``evaluationTimeout``), ``\"definition\"`` (the catalogue of saved queries) and\n"
    "``\"custom\"``. ``\"*\"`` stands for every action or every resource.\n"
    "\n"
    "An ``AccessPolicy`` is immutable: ``allow``, ``deny`` and ``with_file_root`` return a new\n"
    "value. The constructor allows exactly the given (action, resource) pairs;\n"
    "``allow_all()``, ``read_only()`` and ``deny_all()`` are the common presets. A script whose\n"
    "request is not allowed raises\n"
    "``PermissionDeniedError`` before the denied traversal runs.";

// There is no Py_tp_init: policy_new sets everything, and a later call of __init__ cannot alter a
// policy. Comparison and hash are given together because a type that defines only the comparison
// does not inherit a hash.
PyType_Slot kPolicySlots[] = {
    {Py_tp_doc, const_cast<char*>(kPolicyDoc)},
    {Py_tp_new, reinterpret_cast<void*>(policy_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(policy_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(policy_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(policy_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(policy_hash)},
    {Py_tp_methods, kPolicyMethods},
    {Py_tp_getset, kPolicyGetSet},
    {0, nullptr},
};

PyType_Spec kPolicySpec = {
    "knotwarden.AccessPolicy",
    sizeof(AccessPolicyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    kPolicySlots,
};

}  // namespace

// Binding the type to `module` is what lets PyType_GetModuleState find the state later. Returns a
// new reference, or null with an exception set.
PyTypeObject* make_access_policy_type(PyObject* module) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kPolicySpec, nullptr));
}

bool policy_authorizer(const ModuleState& state, PyObject* policy,
                       std::shared_ptr<const access::Authorizer>& out) {
  if (is_absent(policy)) {
    // Policies are immutable, so every call without one shares one
    // authorizer instead of building the allow-all policy again. It is
    // never destroyed (a worker may still read it while the process exits),
    // so its handles need no count: a count would be raised here and
    // lowered on the script worker at every call, its cache line moving
    // between the two threads' cores each time.
    static const access::Authorizer* const kAllowAll = new access::PolicyAuthorizer(AccessPolicy::allow_all());
    // The aliasing constructor with an empty owner gives a handle that points to the authorizer
    // but has no control block, so copying or dropping it touches no counter.
    out = std::shared_ptr<const access::Authorizer>(std::shared_ptr<const void>(), kAllowAll);
    return true;
  }
  if (PyObject_TypeCheck(policy, state.access_policy_type) == 0) {
    return argument_type_error("policy", "AccessPolicy or None", policy);
  }
  auto* object = reinterpret_cast<AccessPolicyObject*>(policy);
  // Built at the first use and kept for the life of the policy object; this holds only because a
  // policy never changes after construction.
  if (object->authorizer == nullptr) {
    object->authorizer = new std::shared_ptr<const access::Authorizer>(
        std::make_shared<access::PolicyAuthorizer>(policy_of(policy)));
  }
  // The caller gets its own counted handle, so the authorizer outlives the Python object if that
  // is released during the run.
  out = *object->authorizer;
  return true;
}

}  // namespace knotwarden::python
