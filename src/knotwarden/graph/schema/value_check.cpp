/*
 * Checks a value against a schema node by walking both together, and reports what does not fit as
 * schema errors with a path. The public entry points share one recursive test, which looks at the
 * type first, then at members, items, constraints and anyOf; a type mismatch ends the test of that
 * node. Errors go to a sink that keeps all of them or stops after the first. The path is a stack
 * shared by the whole walk: each step pushes its key or index and pops it again before any return.
 */
#include "knotwarden/graph/schema/value_check.hpp"

#include <cmath>
#include <utility>

#include "knotwarden/base/float_text.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/graph/schema/schema_types.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/property_map.hpp"

namespace knotwarden::graph::schema {

namespace {

using error::SchemaError;
using value::Value;

// Where violations go: all of them, or only the first.
struct Sink {
  // Belongs to the caller. In first-only mode anything already in it counts as the first
  // violation, so that mode needs a vector that starts empty.
  std::vector<SchemaError>& out;
  bool first_only;
  bool done() const noexcept { return first_only && !out.empty(); }
};

// The schema type a value counts as under `node`, or none when it has no
// admitted type (a record; a UUID or string on the wrong side of the uuid
// format).
std::optional<SchemaType> value_code(const PropertySchema& node, const Value& v) {
  switch (v.kind()) {
    case value::ValueKind::Null:
      return SchemaType::kNull;
    case value::ValueKind::Bool:
      return SchemaType::kBoolean;
    case value::ValueKind::Number:
      // Goes by how the number is stored, not by its value: 2.0 held as a float counts as a
      // number, not as an integer.
      return v.as_number()->is_int() ? SchemaType::kInteger : SchemaType::kNumber;
    case value::ValueKind::String:
    case value::ValueKind::Compressed:
      // Under the uuid format a text value has no admitted type even if it spells a UUID; only a
      // Uuid value counts as a string there, and without the format it is the other way round.
      if (node.is_uuid_string()) return std::nullopt;
      return SchemaType::kString;
    case value::ValueKind::Uuid:
      if (node.is_uuid_string()) return SchemaType::kString;
      return std::nullopt;
    case value::ValueKind::Object:
    case value::ValueKind::Map:
      return SchemaType::kObject;
    case value::ValueKind::List:
      return SchemaType::kArray;
    case value::ValueKind::Vertex:
    case value::ValueKind::Edge:
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_record(const Value& v) { return v.is_vertex() || v.is_edge(); }

SchemaError type_violation(const NodeCheckContext& ctx, const ValuePath& path,
                           const PropertySchema& node, const Value& v) {
  // The path is turned into text at once, since the walk goes on changing it after the error is
  // stored.
  return SchemaError::TypeMismatch{ctx.element, std::string(ctx.label), field_path_text(path),
                                   fmt_schema_types(node), value::value_type_name(v)};
}

std::string number_text(const value::Number& n) {
  if (n.is_int()) return std::to_string(n.int_value());
  const double d = n.float_value();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string out;
  base::append_float_plain(out, d);
  return out;
}

// Declared ahead because the test and the helper below call each other for anyOf.
void test_value(const NodeCheckContext& ctx, ValuePath& path, const PropertySchema& node,
                const Value& v, Sink& sink);

// Whether `v` passes `node` entirely, its violations kept in `out`.
bool passes(const NodeCheckContext& ctx, ValuePath& path, const PropertySchema& node,
            const Value& v, std::vector<SchemaError>& out, bool first_only) {
  // The verdict is whether the vector is still empty, so the caller has to pass an empty one.
  Sink sink{out, first_only};
  test_value(ctx, path, node, v, sink);
  return out.empty();
}

void test_value(const NodeCheckContext& ctx, ValuePath& path, const PropertySchema& node,
                const Value& v, Sink& sink) {
  const std::optional<SchemaType> code = value_code(node, v);
  // With a type list the value needs a code that the list admits; without one everything but a
  // vertex or edge is accepted. An integer under {"type": "string"} gives one mismatch and
  // returns, so its constraints are not reported on top.
  if (node.types ? (!code || !node.has_type(*code)) : is_record(v)) {
    sink.out.push_back(type_violation(ctx, path, node, v));
    return;
  }
  if (const value::PropertyMap* map = v.as_object()) {
    for (const auto& entry : *map) {
      const std::string_view key = entry.key().view();
      path.push_key(key);
      // Declared members are tested in both modes, undeclared ones only under strict. An explicit
      // false forbids them and an explicit true allows them; if the keyword is absent, they are
      // refused when the node admits objects and the context is not open.
      if (const PropertySchema* member = node.properties.find(key)) {
        test_value(ctx, path, *member, entry.value(), sink);
      } else if (ctx.strict &&
                 (node.additional_properties == false ||
                  (!node.additional_properties && node.has_type(SchemaType::kObject) && !ctx.open))) {
        sink.out.push_back(SchemaError::UndeclaredProperty{ctx.element, std::string(ctx.label),
                                                           field_path_text(path)});
      }
      // Popped before the early return, so that the caller's path is intact even when the walk
      // stops here.
      path.pop();
      if (sink.done()) return;
    }
    if (ctx.strict) {
      for (const std::string& key : node.required) {
        // Presence is all that counts: a key holding null is not missing, and whether null is
        // allowed was decided by the member's own test.
        if (map->contains(key)) continue;
        path.push_key(key);
        sink.out.push_back(SchemaError::MissingRequiredProperty{ctx.element, std::string(ctx.label),
                                                                field_path_text(path)});
        path.pop();
        if (sink.done()) return;
      }
    }
  }
  if (const value::ValueList* list = v.as_list(); list != nullptr && node.items) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      path.push_index(i);
      test_value(ctx, path, *node.items, (*list)[i], sink);
      path.pop();
      if (sink.done()) return;
    }
  }
  if (ctx.strict && node.constraints) {
    // Adds at most one error per node, since the constraint check returns at the first broken
    // rule.
    if (auto broken = check_node_constraints(ctx, field_path_text(path), *node.constraints, v)) {
      sink.out.push_back(std::move(*broken));
      if (sink.done()) return;
    }
  }
  // One passing alternative is enough. Each is tried into its own vector, so the errors of failed
  // ones do not reach the sink when a later one passes.
  if (node.any_of) {
    std::vector<std::vector<SchemaError>> tried;
    tried.reserve(node.any_of->size());
    for (const PropertySchema& alt : *node.any_of) {
      std::vector<SchemaError> found;
      if (passes(ctx, path, alt, v, found, sink.first_only)) return;
      tried.push_back(std::move(found));
    }
    // When all fail, an object or list reports the errors of the first alternative that admits its
    // type, as they say more than a bare mismatch. If {} fails an alternative that requires "a",
    // the missing "a" is reported. Since each failed alternative left one entry, the index into
    // tried matches the one into any_of.
    if (v.is_object() || v.is_list()) {
      for (std::size_t i = 0; i < node.any_of->size(); ++i) {
        const PropertySchema& alt = (*node.any_of)[i];
        const std::optional<SchemaType> alt_code = value_code(alt, v);
        const bool admits = alt.types ? (alt_code && alt.has_type(*alt_code)) : !is_record(v);
        if (!admits) continue;
        for (SchemaError& e : tried[i]) {
          sink.out.push_back(std::move(e));
          if (sink.done()) return;
        }
        return;
      }
    }
    // Scalars, and structures whose type no alternative admits, get a single mismatch for the
    // whole node.
    sink.out.push_back(type_violation(ctx, path, node, v));
  }
}

}  // namespace

// Gives the sign of a compared with b, or nothing when a NaN is involved.
std::optional<int> compare_numbers(const value::Number& a, const value::Number& b) {
  if (a.is_int() && b.is_int()) {
    // Two integers are compared as integers, because large neighbours such as 9007199254740992 and
    // 9007199254740993 become the same double.
    return a.int_value() < b.int_value() ? -1 : (a.int_value() > b.int_value() ? 1 : 0);
  }
  if (!a.is_int() && !b.is_int()) {
    const double x = a.float_value();
    const double y = b.float_value();
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const bool flipped = !a.is_int();
  const std::int64_t i = flipped ? b.int_value() : a.int_value();
  const double d = flipped ? a.float_value() : b.float_value();
  if (std::isnan(d)) return std::nullopt;
  int r = 0;
  // Doubles outside the int64 range, infinities included, are settled first, as casting them would
  // be undefined. The upper limit is 2^63, which a double holds exactly, unlike the largest int64;
  // the lower limit itself is still in range.
  if (d >= 9223372036854775808.0) {
    r = -1;
  } else if (d < -9223372036854775808.0) {
    r = 1;
  } else {
    const double t = std::trunc(d);
    const auto ti = static_cast<std::int64_t>(t);
    // If the whole parts differ they decide; otherwise the fraction does. For 2 against 2.5 both
    // are 2 and 2.5 lies above its whole part, so the result is -1; for -2 against -2.5 it is 1.
    if (i != ti) {
      r = i < ti ? -1 : 1;
    } else {
      r = d > t ? -1 : (d < t ? 1 : 0);
    }
  }
  // The work above always puts the integer on the left, so the sign is turned when the integer was
  // b.
  return flipped ? -r : r;
}

std::string field_path_text(const ValuePath& path) {
  const auto& segs = path.segments();
  // A path of one key is given as the bare key; longer paths, a lone index and the empty path go
  // through the JSON path format.
  if (segs.size() == 1) {
    if (const auto* key = std::get_if<std::string_view>(&segs.front())) return std::string(*key);
  }
  std::vector<value::JsonPathSegment> json;
  json.reserve(segs.size());
  for (const ValuePath::Segment& s : segs) {
    if (const auto* key = std::get_if<std::string_view>(&s)) {
      json.push_back(value::JsonPathSegment::name(std::string(*key)));
    } else {
      json.push_back(value::JsonPathSegment::index(static_cast<std::int64_t>(std::get<std::uint64_t>(s))));
    }
  }
  return value::fmt_json_path(json);
}

void collect_value_violations(const NodeCheckContext& ctx, ValuePath& path,
                              const PropertySchema& node, const Value& v,
                              std::vector<SchemaError>& out) {
  // Appends to whatever the vector already holds, because this mode does not look at its content.
  Sink sink{out, false};
  test_value(ctx, path, node, v, sink);
}

std::optional<SchemaError> first_value_violation(const NodeCheckContext& ctx, ValuePath& path,
                                                 const PropertySchema& node, const Value& v) {
  std::vector<SchemaError> found;
  Sink sink{found, true};
  test_value(ctx, path, node, v, sink);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

bool value_conforms_to_schema_node(const PropertySchema& node, const Value& v) {
  // The element and label serve only the error texts, and this function drops the error and keeps
  // the verdict, so fixed ones do.
  const NodeCheckContext ctx{"vertex", "", true, false};
  ValuePath path;
  return !first_value_violation(ctx, path, node, v).has_value();
}

std::string value_json_text(const Value& v) { return value::value_to_json_text_lenient(v); }

bool json_value_eq(const Value& a, const Value& b) {
  auto x = value::value_to_json_node(a);
  auto y = value::value_to_json_node(b);
  // Without a JSON form on either side the comparison falls back to the values' own equality.
  if (!x || !y) return a == b;
  return value::json_node_eq(*x, *y);
}

// Returns the first broken rule. Length, range and item rules apply only to values of their kind,
// so minLength on a number has no effect; enum and const are then tested for every kind.
std::optional<SchemaError> check_node_constraints(const NodeCheckContext& ctx,
                                                  std::string_view path_text, const Constraints& c,
                                                  const Value& v) {
  const auto broken = [&](std::string rule, std::string actual) {
    return SchemaError(SchemaError::ConstraintViolation{std::string(ctx.label), std::string(path_text),
                                                        std::move(rule), std::move(actual)});
  };
  if (v.is_text()) {
    // Declared outside the branch because the text view may point into it and is used until the
    // end of the block.
    std::optional<value::DecodedText> decoded;
    std::string_view text;
    if (const auto* s = v.as_string()) {
      text = s->view();
    } else {
      decoded.emplace(*v.as_compressed());
      text = decoded->text();
    }
    if (c.min_length || c.max_length) {
      // Length is counted in characters, not bytes: "Größe" has 5, though it takes 7 bytes in
      // UTF-8.
      const std::uint64_t length = base::count_utf8_chars(text);
      if (c.min_length && length < *c.min_length) {
        return broken("length >= " + std::to_string(*c.min_length), "length " + std::to_string(length));
      }
      if (c.max_length && length > *c.max_length) {
        return broken("length <= " + std::to_string(*c.max_length), "length " + std::to_string(length));
      }
    }
    if (c.pattern && !c.pattern->search(text)) {
      return broken("matches pattern '" + c.pattern->pattern() + "'", std::string(text));
    }
  } else if (const value::Number* n = v.as_number()) {
    // Pairs each bound with its sign in messages and a test on the comparison result. The bound is
    // a reference into the constraints, so the table must not outlive this call.
    struct Bound {
      const std::optional<NumericBound>& bound;
      std::string_view op;
      bool (*fails)(int);
    };
    const Bound bounds[] = {
        {c.minimum, ">=", [](int r) { return r < 0; }},
        {c.exclusive_minimum, ">", [](int r) { return r <= 0; }},
        {c.maximum, "<=", [](int r) { return r > 0; }},
        {c.exclusive_maximum, "<", [](int r) { return r >= 0; }},
    };
    for (const Bound& b : bounds) {
      if (!b.bound) continue;
      const std::optional<int> r = compare_numbers(*n, *b.bound);
      // A NaN has no order and so breaks any bound that is set. For a value of 0 with
      // exclusiveMinimum 0 the comparison gives 0, which fails there but would pass a plain
      // minimum.
      if (!r || b.fails(*r)) {
        return broken("value " + std::string(b.op) + " " + numeric_bound_text(*b.bound), number_text(*n));
      }
    }
  } else if (const value::ValueList* list = v.as_list()) {
    const std::uint64_t size = list->size();
    if (c.min_items && size < *c.min_items) {
      return broken("items >= " + std::to_string(*c.min_items), "items " + std::to_string(size));
    }
    if (c.max_items && size > *c.max_items) {
      return broken("items <= " + std::to_string(*c.max_items), "items " + std::to_string(size));
    }
  }
  if (c.enum_values) {
    bool found = false;
    for (const Value& member : *c.enum_values) {
      if (json_value_eq(member, v)) {
        found = true;
        break;
      }
    }
    if (!found) {
      std::string rule = "one of [";
      // The message lists at most ten members; with twelve, ten are shown, followed by an
      // ellipsis.
      const std::size_t shown = std::min<std::size_t>(c.enum_values->size(), 10);
      for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) rule += ", ";
        rule += value_json_text((*c.enum_values)[i]);
      }
      if (c.enum_values->size() > 10) rule += ", \u2026";
      rule += "]";
      return broken(std::move(rule), value_json_text(v));
    }
  }
  if (c.const_value && !json_value_eq(*c.const_value, v)) {
    return broken("equals " + value_json_text(*c.const_value), value_json_text(v));
  }
  return std::nullopt;
}

}  // namespace knotwarden::graph::schema
