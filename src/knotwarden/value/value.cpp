#include "knotwarden/value/value.hpp"

#include <memory>
#include <string>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/property_type.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {

namespace detail {
void box_destroy(PropertyMap* p) noexcept { std::default_delete<PropertyMap>()(p); }
void box_destroy(ValueMap* p) noexcept { std::default_delete<ValueMap>()(p); }
PropertyMap* box_clone(const PropertyMap& p) { return std::make_unique<PropertyMap>(p).release(); }
ValueMap* box_clone(const ValueMap& p) { return std::make_unique<ValueMap>(p).release(); }
PropertyMap* box_adopt(PropertyMap&& p) {
  return std::make_unique<PropertyMap>(std::move(p)).release();
}
ValueMap* box_adopt(ValueMap&& p) { return std::make_unique<ValueMap>(std::move(p)).release(); }
}  // namespace detail

Value Value::object(PropertyMap m) {
  return Value(std::in_place_index<5>, detail::Box<PropertyMap>(std::move(m)));
}
Value Value::vertex(PropertyMap m) {
  return Value(std::in_place_index<7>, detail::Box<PropertyMap>(std::move(m)));
}
Value Value::edge(PropertyMap m) {
  return Value(std::in_place_index<8>, detail::Box<PropertyMap>(std::move(m)));
}
Value Value::map(ValueMap m) {
  return Value(std::in_place_index<9>, detail::Box<ValueMap>(std::move(m)));
}
Value Value::compressed(CompressedText c) {
  return Value(std::in_place_index<10>, detail::Box<CompressedText>(std::move(c)));
}

Value string_value_from_text(std::string_view text) { return Value::string(ShortString(text)); }

std::optional<std::string_view> value_as_str(const Value& v) noexcept {
  if (const auto* s = v.as_string()) return s->view();
  return std::nullopt;
}

PropertyMap new_object_map(std::size_t n) { return PropertyMap(n); }
ValueMap new_value_map(std::size_t n) { return ValueMap(n); }

std::optional<Value> property_key_from_str(PropertyMap& map, std::string_view key, Value v) {
  return map.insert(ShortString(key), std::move(v));
}

Value collect_map_entries(ValueMap&& map) {
  for (const auto& e : map) {
    if (!e.key().is_string()) return Value::map(std::move(map));
  }
  PropertyMap out(map.size());
  for (auto& [k, v] : std::move(map).take_entries()) {
    out.insert(std::move(*k.as_string()), std::move(v));
  }
  return Value::object(std::move(out));
}

ValueMap into_value_map(Value&& v) {
  if (auto* m = v.as_map()) return std::move(*m);
  if (auto* o = v.as_object()) {
    ValueMap out(o->size());
    for (auto& e : *o) out.insert(Value::string(e.key()), std::move(e.value()));
    return out;
  }
  return ValueMap();
}

Value clone_value(const Value& v) { return v; }

PropertyMap clone_object_map(const PropertyMap& m) { return m; }

std::string_view value_kind_name(const Value& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::String:
    case ValueKind::Compressed: return "string";
    case ValueKind::Number: return v.as_number()->is_int() ? "int64" : "float64";
    case ValueKind::Bool: return "boolean";
    case ValueKind::Uuid: return "uuid";
    case ValueKind::Object:
    case ValueKind::Map: return "map";
    case ValueKind::List: return "list";
    case ValueKind::Vertex: return "vertex";
    case ValueKind::Edge: return "edge";
  }
  return "null";
}

namespace {

// Adds a type to the distinct types seen so far, flattening unions.
void push_distinct_type(std::vector<PropertyType>& seen, PropertyType t) {
  if (t.kind == PropertyTypeKind::Union) {
    for (auto& m : t.members) push_distinct_type(seen, std::move(m));
    return;
  }
  for (const auto& s : seen) {
    if (property_type_eq(s, t)) return;
  }
  seen.push_back(std::move(t));
}

std::optional<PropertyType> type_at_depth(const Value& v, std::uint64_t depth);

bool map_values_typed(const Value& v, std::uint64_t depth) {
  if (const auto* o = v.as_object()) {
    for (const auto& e : *o) {
      if (!type_at_depth(e.value(), depth)) return false;
    }
    return true;
  }
  for (const auto& e : *v.as_map()) {
    if (!type_at_depth(e.value(), depth)) return false;
  }
  return true;
}

// `depth` counts the containers around `v`. A list's type nests as deep as
// the list, and the type's own walkers recurse: past the depth conversions
// allow, a value has no type.
std::optional<PropertyType> type_at_depth(const Value& v, std::uint64_t depth) {
  using K = PropertyTypeKind;
  if (v.is_container() && ++depth > kMaxConvertedValueDepth) return std::nullopt;
  switch (v.kind()) {
    case ValueKind::Null: return PropertyType::scalar(K::Null);
    case ValueKind::Bool: return PropertyType::scalar(K::Boolean);
    case ValueKind::Number:
      return PropertyType::scalar(v.as_number()->is_int() ? K::Int64 : K::Float64);
    case ValueKind::String:
    case ValueKind::Compressed: return PropertyType::scalar(K::String);
    case ValueKind::Uuid: return PropertyType::scalar(K::Uuid);
    case ValueKind::List: {
      std::vector<PropertyType> seen;
      for (const auto& e : *v.as_list()) {
        auto t = type_at_depth(e, depth);
        if (!t) return std::nullopt;
        push_distinct_type(seen, std::move(*t));
      }
      if (seen.size() == 1) return PropertyType::array_of(std::move(seen.front()));
      return PropertyType::array_of(PropertyType::union_of(std::move(seen)));
    }
    case ValueKind::Object:
    case ValueKind::Map:
      if (!map_values_typed(v, depth)) return std::nullopt;
      return PropertyType::scalar(K::Object);
    case ValueKind::Vertex:
    case ValueKind::Edge: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<PropertyType> property_type_of(const Value& v) { return type_at_depth(v, 0); }

std::string value_type_name(const Value& v) {
  if (auto t = property_type_of(v)) return fmt_property_type(*t);
  switch (v.kind()) {
    case ValueKind::List: return "array";
    case ValueKind::Vertex: return "vertex";
    case ValueKind::Edge: return "edge";
    default: return "object";
  }
}

std::uint64_t value_heap_bytes(const Value& root) {
  // An explicit stack: accounting runs on values of any depth.
  std::uint64_t total = 0;
  std::vector<const Value*> pending;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case ValueKind::String:
        total += v->as_string()->heap_capacity();
        break;
      case ValueKind::Object:
      case ValueKind::Vertex:
      case ValueKind::Edge: {
        const PropertyMap& m = *v->as_property_map();
        total += 64 * static_cast<std::uint64_t>(m.capacity());
        for (const auto& e : m) {
          total += e.key().heap_capacity();
          pending.push_back(&e.value());
        }
        break;
      }
      case ValueKind::List: {
        const ValueList& l = *v->as_list();
        total += 32 * static_cast<std::uint64_t>(l.capacity());
        for (const auto& e : l) pending.push_back(&e);
        break;
      }
      case ValueKind::Map: {
        const ValueMap& m = *v->as_map();
        total += 64 * static_cast<std::uint64_t>(m.size());
        for (const auto& e : m) {
          pending.push_back(&e.key());
          pending.push_back(&e.value());
        }
        break;
      }
      case ValueKind::Compressed:
        total += v->as_compressed()->compressed_length() + 32;
        break;
      default:
        break;
    }
    if (pending.empty()) return total;
    v = pending.back();
    pending.pop_back();
  }
}

namespace {

// A container slot still to fill during the outermost copy on this thread.
struct PendingCopy {
  const Value* from;
  Value* to;
};
// The explicit stacks of a copy and a release keep their first entries
// inline: most containers nest a few others (a path of vertex records, a
// map of lists), and a heap stack for each would be one more allocation per
// value copied or dropped, as many as the containers themselves.
using PendingCopies = base::SmallVector<PendingCopy, 16>;
thread_local PendingCopies* t_pending_copies = nullptr;

}  // namespace

// A nested container's copy constructor, run while an outer copy is under
// way, leaves its slot Null and queues it, so copying never recurses past one
// container level. The queued slots sit in the new containers' heap storage
// (a list's buffer, a map's entries), which the copy sizes before it
// constructs them and which moves of the enclosing variant or box keep in
// place, so their addresses hold until the outermost copy fills them.
void Value::copy_container_from(const Value& from) {
  if (t_pending_copies != nullptr) {
    t_pending_copies->push_back({&from, this});
    return;
  }
  PendingCopies pending;
  t_pending_copies = &pending;
  try {
    repr_ = from.repr_;
    while (!pending.empty()) {
      const PendingCopy next = pending.back();
      pending.pop_back();
      next.to->repr_ = next.from->repr_;
    }
  } catch (...) {
    // The partial copy unwinds with Null in the slots not yet filled.
    t_pending_copies = nullptr;
    throw;
  }
  t_pending_copies = nullptr;
}

struct Value::PendingRelease {
  base::SmallVector<Value, 8> values;
};

void Value::release_nested_containers() noexcept {
  PendingRelease pending;
  detach_nested_containers(pending);
  while (!pending.values.empty()) {
    Value v = std::move(pending.values.back());
    pending.values.pop_back();
    v.detach_nested_containers(pending);
  }  // each `v` dies holding no nested container
}

void Value::detach_nested_containers(PendingRelease& pending) noexcept {
  auto take = [&pending](Value& child) {
    if (child.is_container()) pending.values.push_back(std::exchange(child, Value()));
  };
  try {
    switch (kind()) {
      case ValueKind::List:
        for (Value& c : *std::get_if<6>(&repr_)) take(c);
        break;
      case ValueKind::Object:
      case ValueKind::Vertex:
      case ValueKind::Edge: {
        const auto* box = kind() == ValueKind::Object ? std::get_if<5>(&repr_)
                          : kind() == ValueKind::Vertex ? std::get_if<7>(&repr_)
                                                        : std::get_if<8>(&repr_);
        if (PropertyMap* m = box->ptr()) {
          for (PropertyMap::Entry& e : *m) take(e.value());
        }
        break;
      }
      case ValueKind::Map: {
        ValueMap* m = std::get_if<9>(&repr_)->ptr();
        if (m == nullptr) break;
        bool container_key = false;
        for (ValueMap::Entry& e : *m) {
          take(e.value());
          container_key = container_key || e.key().is_container();
        }
        // Keys are fixed while in the map; take the entries out to reach them.
        if (container_key) {
          for (auto& [key, value] : std::move(*m).take_entries()) take(key);
        }
        break;
      }
      default:
        break;
    }
  } catch (...) {
    // Out of memory for the stack: what was not detached dies recursively.
  }
}

bool value_depth_exceeds(const Value& v, std::uint64_t limit) {
  if (!v.is_container()) return false;
  std::vector<std::pair<const Value*, std::uint64_t>> stack{{&v, 1}};
  auto push_if_container = [&](const Value& child, std::uint64_t depth) {
    if (child.is_container()) stack.emplace_back(&child, depth);
  };
  while (!stack.empty()) {
    const auto [cur, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    switch (cur->kind()) {
      case ValueKind::Object:
      case ValueKind::Vertex:
      case ValueKind::Edge:
        for (const auto& e : *cur->as_property_map()) push_if_container(e.value(), depth + 1);
        break;
      case ValueKind::List:
        for (const auto& e : *cur->as_list()) push_if_container(e, depth + 1);
        break;
      case ValueKind::Map:
        for (const auto& e : *cur->as_map()) {
          push_if_container(e.key(), depth + 1);
          push_if_container(e.value(), depth + 1);
        }
        break;
      default:
        break;
    }
  }
  return false;
}

std::optional<std::string_view> find_unstorable_value(const Value& root) {
  // Nearly every value stored is a scalar: it needs no walk, and the walk's
  // stack would be a heap allocation per property written.
  switch (root.kind()) {
    case ValueKind::Vertex:
    case ValueKind::Edge:
    case ValueKind::Map:
    case ValueKind::Object:
    case ValueKind::List:
      break;
    default:
      return std::nullopt;
  }
  // Pre-order walk with an explicit stack; children pushed in reverse so the
  // first offending part in order is found first.
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case ValueKind::Vertex: return "vertex";
      case ValueKind::Edge: return "edge";
      case ValueKind::Map: return "map with a non-string key";
      case ValueKind::Object: {
        const PropertyMap& m = *v->as_object();
        for (std::size_t i = m.size(); i-- > 0;) pending.push_back(&m.entry_at(i).value());
        break;
      }
      case ValueKind::List: {
        const ValueList& l = *v->as_list();
        for (std::size_t i = l.size(); i-- > 0;) pending.push_back(&l[i]);
        break;
      }
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace knotwarden::value
