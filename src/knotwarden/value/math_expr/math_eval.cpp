/*
 * Evaluates a compiled math() equation for one traverser. bind_math_variables finds a value for
 * each distinct name and passes the bindings to run_math_program, which runs the stack machine
 * with a BindingReader. For each variable the machine asks for, the reader follows the access path
 * with a PathWalk and converts the end to a double. The machine only reports that a read failed,
 * so the reader keeps the full error until run_math_program takes it. Bindings may borrow from the
 * scope and walks borrow from bindings, so both must stay in place until the run ends.
 */
#include "knotwarden/value/math_expr/math_eval.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/math_expr/math_errors.hpp"
#include "knotwarden/value/math_expr/math_machine.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::value {

namespace {

// Programs with up to this many distinct names keep their bindings on the stack.
constexpr std::size_t kInlineBindings = 8;

// Turns a path index into a position, counting negative indexes from the end. For a list of 3, -1
// gives 2, -3 gives 0, and both -4 and 3 give none. An empty list has no valid index.
std::optional<std::size_t> list_position(std::int64_t index, std::size_t length) {
  if (index >= 0) {
    const auto i = static_cast<std::uint64_t>(index);
    return i < length ? std::optional<std::size_t>(i) : std::nullopt;
  }
  // Adding 1 before negating keeps the smallest int64 from overflowing; the unsigned 1 added
  // afterwards restores the magnitude. For -1 this is -(0) + 1 = 1.
  const std::uint64_t magnitude = static_cast<std::uint64_t>(-(index + 1)) + 1;
  return magnitude <= length ? std::optional<std::size_t>(length - magnitude) : std::nullopt;
}

std::string join_keys(const PropertyMap* map) {
  std::string out;
  // Null stands for an element without stored properties and lists no keys.
  if (map == nullptr) return out;
  for (const auto& e : *map) {
    if (!out.empty()) out += ", ";
    out += e.key().view();
  }
  return out;
}

std::string join_keys(const Record& record) {
  std::string out;
  if (!record.keys) return out;
  for (const auto& k : *record.keys) {
    if (!out.empty()) out += ", ";
    out += k.view();
  }
  return out;
}

// The keys of a map whose keys are all strings (an object as a script
// writes one), in order; none when any key is something else, since a map
// with keys of any type is named by its kind alone.
template <class Map, class KeyText>
std::optional<std::string> string_keys(const Map& map, KeyText key_text) {
  std::string out;
  for (const auto& e : map) {
    const std::optional<std::string_view> text = key_text(e);
    // A single key that is not a string discards the names gathered so far. An empty map still
    // answers an empty string, which differs from none.
    if (!text) return std::nullopt;
    if (!out.empty()) out += ", ";
    out += *text;
  }
  return out;
}

std::optional<std::string> string_keys(const ValueMap& map) {
  return string_keys(map, [](const ValueMap::Entry& e) { return value_as_str(e.key()); });
}

std::optional<std::string> string_keys(const TraverserValueMap& map) {
  return string_keys(map, [](const TraverserMapEntry& e) -> std::optional<std::string_view> {
    // Only a key that holds a computed value can be a string here; a key such as a vertex makes
    // the whole map answer none.
    const Value* v = e.key.computed_value();
    return v != nullptr ? value_as_str(*v) : std::nullopt;
  });
}

std::string no_key(std::string_view kind, const std::string& key) {
  return "a " + std::string(kind) + " has no key '" + key + "'";
}
std::string no_index(std::string_view kind, std::int64_t index) {
  return "a " + std::string(kind) + " has no index " + std::to_string(index);
}
std::string out_of_range(std::int64_t index, std::size_t length) {
  return "index " + std::to_string(index) + " is out of range for a list of " +
         std::to_string(length) + " elements";
}

const TraverserValue* record_value(const Record& record, std::string_view key) {
  if (!record.keys) return nullptr;
  // Keys and values are paired by position, so the shorter of the two bounds the search. The first
  // matching key wins.
  const std::size_t n = std::min(record.keys->size(), record.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((*record.keys)[i].view() == key) return &record.values[i];
  }
  return nullptr;
}

const TraverserValue* object_value(const TraverserValueMap& map, std::string_view key) {
  return map.get(TraverserValue::computed(string_value_from_text(key)));
}

// A walk along an access path. Borrows what it reads; a property's value
// that the scope hands out is held here. Once the walk is on a plain value it
// stays there, so the one held value is never replaced while borrowed.
class PathWalk {
 public:
  // Exactly one of tv_ and v_ is set between steps: tv_ while the walk is on a traverser value, v_
  // once it has reached a plain one. The start value is borrowed and must outlive the walk.
  PathWalk(const MathScope& scope, const TraverserValue& start) : scope_(scope), tv_(&start) {}

  // Applies one segment; answers the BadPath detail when it leads nowhere.
  std::optional<std::string> step(const MathPathSegment& seg) {
    if (tv_ != nullptr) {
      // Settling comes first because a computed value or a property reference has to be replaced
      // by its plain value before a segment can be applied to it.
      if (auto missing = settle_property()) return missing;
    }
    return v_ != nullptr ? step_plain(seg) : step_traverser(seg);
  }

  // Resolves the end of the walk to a plain value, if it is one.
  // `gone` reports a property reference that no longer resolves.
  const Value* plain(bool& gone) {
    gone = false;
    // The last segment may land on a property or a computed value that no later step settles, so
    // it is done here. When the property is gone, the answer is null and `gone` is true.
    if (tv_ != nullptr && settle_property()) gone = true;
    return v_;
  }
  const TraverserValue* traverser() const { return tv_; }

 private:
  // Moves the walk to the plain side when it stands on a computed value or a property reference.
  // Other kinds, such as a vertex or a record, stay on tv_ and count as success; the only failure
  // is a property that no longer exists.
  std::optional<std::string> settle_property() {
    if (const Value* v = tv_->computed_value()) {
      v_ = v;
      tv_ = nullptr;
    } else if (tv_->as_vertex_property() != nullptr || tv_->as_edge_property() != nullptr) {
      held_ = scope_.property_value(*tv_);
      if (!held_) return "the property it reads does not exist";
      // Later steps point into held_, so it has to live as long as the walk.
      v_ = &*held_;
      tv_ = nullptr;
    }
    return std::nullopt;
  }

  std::optional<std::string> step_plain(const MathPathSegment& seg) {
    const Value& v = *v_;
    if (seg.is_key()) {
      const std::string key(seg.key().view());
      if (const PropertyMap* m = v.as_property_map()) {
        if (const Value* f = m->find(key)) {
          v_ = f;
          return std::nullopt;
        }
        return "no key '" + key + "'; the available keys are: " + join_keys(m);
      }
      if (const ValueMap* m = v.as_map()) {
        if (const Value* f = m->find(string_value_from_text(key))) {
          v_ = f;
          return std::nullopt;
        }
        // A map with a key that is not a string falls through to the message that names only its
        // kind.
        if (std::optional<std::string> keys = string_keys(*m)) {
          return "no key '" + key + "'; the available keys are: " + *keys;
        }
      }
      return no_key(math_value_kind_name(v), key);
    }
    if (const ValueList* list = v.as_list()) {
      if (const auto pos = list_position(seg.index(), list->size())) {
        v_ = &(*list)[*pos];
        return std::nullopt;
      }
      return out_of_range(seg.index(), list->size());
    }
    return no_index(math_value_kind_name(v), seg.index());
  }

  std::optional<std::string> step_traverser(const MathPathSegment& seg) {
    const TraverserValue& t = *tv_;
    if (seg.is_key()) {
      const std::string key(seg.key().view());
      if (t.as_vertex() != nullptr || t.as_edge() != nullptr) {
        const PropertyMap* props = scope_.element_properties(t);
        // An element that is gone and one without the key both end as a missing key; with no
        // properties at all, the list of available keys is empty.
        const Value* f = props != nullptr ? props->find(key) : nullptr;
        if (f == nullptr) return "no key '" + key + "'; the available keys are: " + join_keys(props);
        // Element properties live in the graph, which the run holds for its
        // whole length; borrowing them is safe for the rest of the walk.
        v_ = f;
        tv_ = nullptr;
        return std::nullopt;
      }
      if (const Record* r = t.as_record()) {
        if (const TraverserValue* f = record_value(*r, key)) {
          // The walk stays on the traverser side, since a record can hold vertices, nested records
          // or properties. The next step, or plain(), settles the new value if needed.
          tv_ = f;
          return std::nullopt;
        }
        return "no key '" + key + "'; the available keys are: " + join_keys(*r);
      }
      if (const TraverserValueMap* m = t.as_object()) {
        if (const TraverserValue* f = object_value(*m, key)) {
          tv_ = f;
          return std::nullopt;
        }
        if (std::optional<std::string> keys = string_keys(*m)) {
          return "no key '" + key + "'; the available keys are: " + *keys;
        }
      }
      return no_key(math_value_kind_name(t), key);
    }
    // Key segments have all returned above, so the segment is an index from here on.
    if (const TraverserValueList* items = t.as_array()) {
      if (const auto pos = list_position(seg.index(), items->size())) {
        tv_ = &(*items)[*pos];
        return std::nullopt;
      }
      return out_of_range(seg.index(), items->size());
    }
    return no_index(math_value_kind_name(t), seg.index());
  }

  const MathScope& scope_;
  const TraverserValue* tv_ = nullptr;
  const Value* v_ = nullptr;
  std::optional<Value> held_;
};

// Reads each variable occurrence through its binding and access path.
class BindingReader final : public MathVarReader {
 public:
  BindingReader(std::string_view expr, const MathProgram& program,
                std::span<const MathBinding> bindings, const MathScope& scope)
      : expr_(expr), program_(program), bindings_(bindings), scope_(scope) {}

  // Answers true with the number in `out`, or false with the error stored in error_ for
  // run_math_program to pick up.
  bool read(const MathVarRef& ref, double& out) override {
    // A name without a binding means that the program and the bindings do not match, which is
    // reported as an internal error at offset 0 rather than as a problem with the equation.
    if (ref.name_index >= bindings_.size() || !bindings_[ref.name_index].bound()) {
      error_.emplace(math_eval_error(expr_, 0, MathEvalFailure::Malformed));
      return false;
    }
    const MathBinding& binding = bindings_[ref.name_index];
    if (const auto c = binding.constant_value()) {
      out = *c;  // a fallback constant's path is not read
      return true;
    }
    PathWalk walk(scope_, *binding.value());
    for (std::size_t i = 0; i < ref.path.size(); ++i) {
      if (auto detail = walk.step(ref.path[i])) {
        // Rendering i + 1 segments ends the marked text at the segment that failed. For
        // "_.tags[5].x" failing at the index, i is 1 and the message names "_.tags[5]".
        const std::string path = rendered(ref, i + 1);
        error_.emplace(math_variable_error(expr_, program_, ref, i + 1,
                                           error::MathError::BadPath{path},
                                           path + " leads to no value: " + *detail));
        return false;
      }
    }
    bool gone = false;
    const Value* v = walk.plain(gone);
    if (v != nullptr) {
      if (const Number* n = v->as_number()) {
        out = n->to_double();
        return true;
      }
    }
    const std::string path = rendered(ref, ref.path.size());
    // A property that vanished counts as null when it is the end of the path. The same loss in the
    // middle of a path is a BadPath, raised by step() above.
    if (gone || (v != nullptr && v->is_null())) {
      error_.emplace(math_variable_error(
          expr_, program_, ref, ref.path.size(), error::MathError::Null{path},
          "the variable " + path + " for math() must resolve to a number, but it is null"));
      return false;
    }
    // With v null and the property not gone, the walk is still on a traverser value, so
    // traverser() is not null here.
    const std::string kind(v != nullptr ? math_value_kind_name(*v)
                                        : math_value_kind_name(*walk.traverser()));
    error_.emplace(math_variable_error(
        expr_, program_, ref, ref.path.size(), error::MathError::NotANumber{path, kind},
        "the variable " + path + " for math() must resolve to a number, but it is a " + kind));
    return false;
  }

  // Call only after read() has answered false; without a stored error there is nothing to move
  // out.
  Error take_error() && { return std::move(*error_); }

 private:
  std::string rendered(const MathVarRef& ref, std::size_t segments) const {
    return render_math_variable(program_.names[ref.name_index].view(), ref.path, segments);
  }

  std::string_view expr_;
  const MathProgram& program_;
  std::span<const MathBinding> bindings_;
  const MathScope& scope_;
  std::optional<Error> error_;
};

// The value under `name` when the current value is a map of some form.
std::optional<TraverserValue> current_map_key(const MathScope& scope, std::string_view name) {
  // The result is a value of its own, not a pointer into the current one, so it can be projected
  // or moved into a binding. A current value that is not a map gives none, which sends the caller
  // on to side effects and step labels.
  const TraverserValue& cur = scope.current();
  auto from_plain = [&](const Value& v) -> std::optional<TraverserValue> {
    if (const PropertyMap* m = v.as_object()) {
      if (const Value* f = m->find(name)) return TraverserValue::computed(*f);
    } else if (const ValueMap* m = v.as_map()) {
      if (const Value* f = m->find(string_value_from_text(name))) {
        return TraverserValue::computed(*f);
      }
    }
    return std::nullopt;
  };
  if (const Value* v = cur.computed_value()) return from_plain(*v);
  if (const Record* r = cur.as_record()) {
    if (const TraverserValue* f = record_value(*r, name)) return *f;
    return std::nullopt;
  }
  if (const TraverserValueMap* m = cur.as_object()) {
    if (const TraverserValue* f = object_value(*m, name)) return *f;
    return std::nullopt;
  }
  // A property is looked into as well: when its value is a map, that map's keys can serve as
  // names.
  if (cur.as_vertex_property() != nullptr || cur.as_edge_property() != nullptr) {
    if (const auto v = scope.property_value(cur)) return from_plain(*v);
  }
  return std::nullopt;
}

// Finds where a name is first listed in var_refs, to read its fallback and to place the error for
// an unknown variable.
const MathVarRef* first_occurrence(const MathProgram& program, std::size_t name_index) {
  for (const auto& ref : program.var_refs) {
    if (ref.name_index == name_index) return &ref;
  }
  return nullptr;
}

}  // namespace

// Kinds that differ only in storage share a name: Object and Map are both "map", String and
// Compressed are both "string".
std::string_view math_value_kind_name(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::String: return "string";
    case ValueKind::Number: return "number";
    case ValueKind::Bool: return "boolean";
    case ValueKind::Uuid: return "uuid";
    case ValueKind::Object: return "map";
    case ValueKind::List: return "list";
    case ValueKind::Vertex: return "vertex";
    case ValueKind::Edge: return "edge";
    case ValueKind::Map: return "map";
    case ValueKind::Compressed: return "string";
  }
  return "value";
}

std::string_view math_value_kind_name(const TraverserValue& v) {
  switch (v.kind()) {
    case TraverserKind::kVertex: return "vertex";
    case TraverserKind::kEdge: return "edge";
    case TraverserKind::kPathProperty: return "path property";
    case TraverserKind::kPath: return "path";
    case TraverserKind::kRecord: return "map";
    case TraverserKind::kObject: return "map";
    case TraverserKind::kEntry: return "map entry";
    case TraverserKind::kArray: return "list";
    case TraverserKind::kSchema: return "schema";
    case TraverserKind::kGraph: return "graph";
    // Vertex and edge properties end here. PathWalk settles computed values first, so the messages
    // in this code name those through the overload for plain values.
    default: return "property";
  }
}

Result<double> run_math_program(std::string_view expr, const MathProgram& program,
                                std::span<const MathBinding> bindings, const MathScope& scope) {
  BindingReader reader(expr, program, bindings, scope);
  auto r = run_math_ops(program, reader);
  if (r) return *r;
  // The flag separates a failed read, whose error is waiting in the reader, from a failed
  // operation, which carries only an offset and a failure code.
  if (r.error().variable) return fail(std::move(reader).take_error());
  return fail(math_eval_error(expr, r.error().offset, r.error().failure));
}

// Names are bound in program order, and all of them before anything is computed. A name that
// cannot be resolved therefore fails the equation ahead of a division by zero.
Result<std::optional<double>> bind_math_variables(std::string_view expr,
                                                  const MathProgram& program, MathScope& scope) {
  const std::size_t n = program.names.size();
  std::array<MathBinding, kInlineBindings> inline_bindings;
  std::vector<MathBinding> heap_bindings;
  std::span<MathBinding> bindings;
  if (n <= kInlineBindings) {
    // The span covers exactly n bindings, not the whole array, so the bounds check in read() works
    // the same for both kinds of storage.
    bindings = std::span<MathBinding>(inline_bindings.data(), n);
  } else {
    heap_bindings.resize(n);
    bindings = heap_bindings;
  }
  const std::size_t modulators = scope.modulator_count();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view name = program.names[i].view();
    const bool has_modulator = modulators > 0;
    // Modulators go round by distinct name, not by occurrence: with three names and two modulators
    // the names use 0, 1 and 0.
    const std::size_t modulator = has_modulator ? i % modulators : 0;
    if (name == "_") {
      if (!has_modulator) {
        // Without a modulator the current value is borrowed rather than copied, so the scope must
        // keep it in place until the run below is done.
        bindings[i] = MathBinding::current(scope.current());
        continue;
      }
      KW_ASSIGN_OR_RETURN(auto projected, scope.project(modulator, scope.current()));
      // A projection without a value is a success with no number, and the remaining names are not
      // looked at.
      if (!projected) return std::optional<double>();
      bindings[i] = MathBinding::owned(std::move(*projected));
      continue;
    }
    // The order sets which source hides which: a key of the current map wins over a side effect,
    // and a side effect over a step label. The name "_" was handled above and does not take part.
    std::optional<TraverserValue> found = current_map_key(scope, name);
    if (!found) found = scope.side_effect(name);
    if (!found) found = scope.path_label(name);
    if (!found) {
      const MathVarRef* ref = first_occurrence(program, i);
      // The fallback is the last resort and is read from the first occurrence only. It is bound as
      // it is, without passing through a modulator, but the name still takes its turn in the
      // round.
      if (ref != nullptr && ref->fallback) {
        bindings[i] = MathBinding::constant(*ref->fallback);
        continue;
      }
      // Stands in when no occurrence uses the name, so the error points at offset 0 and can still
      // show the name through its index.
      const MathVarRef fallback_ref{std::nullopt, {}, 0, static_cast<std::uint16_t>(i)};
      // Zero segments mark the name alone, because the lookup failed before any of the path was
      // read.
      return fail(math_variable_error(
          expr, program, ref != nullptr ? *ref : fallback_ref, 0,
          error::MathError::UnknownVariable{std::string(name)},
          "variable '" + std::string(name) +
              "' is not '_', a key of the current map, a side effect or a step label"));
    }
    if (has_modulator) {
      KW_ASSIGN_OR_RETURN(auto projected, scope.project(modulator, *found));
      if (!projected) return std::optional<double>();
      // The projection replaces the value that was found, so the access path is later applied to
      // the projected value.
      found = std::move(projected);
    }
    bindings[i] = MathBinding::owned(std::move(*found));
  }
  KW_ASSIGN_OR_RETURN(const double result, run_math_program(expr, program, bindings, scope));
  return std::optional<double>(result);
}

}  // namespace knotwarden::value
