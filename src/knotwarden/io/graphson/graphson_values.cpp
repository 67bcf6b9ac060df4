#include "knotwarden/io/graphson/graphson_values.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::io {

namespace {

using value::JsonKind;
using value::JsonNode;
using value::PropertyMap;
using value::ShortString;
using value::Value;
using Outcome = GraphSONDecodeOutcome;

constexpr std::string_view kTypedShape = "an @type object must have exactly the keys @type and @value";

constexpr std::array<std::string_view, 17> kDateTimeNames = {
    "Date",       "Year",       "Period",     "Instant",       "Calendar",      "TimeZone",
    "Duration",   "MonthDay",   "Timestamp",  "LocalDate",     "LocalTime",     "YearMonth",
    "OffsetTime", "ZoneOffset", "LocalDateTime", "ZonedDateTime", "OffsetDateTime"};

Outcome decoded(Value v) {
  Outcome o;
  o.value = std::move(v);
  return o;
}
Outcome malformed(std::string_view message) {
  Outcome o;
  o.kind = Outcome::Kind::kMalformed;
  o.message = message;
  return o;
}
Outcome typed_outcome(Outcome::Kind kind, std::string_view name) {
  Outcome o;
  o.kind = kind;
  o.type_name = std::string(name);
  return o;
}

// A typed object's name and payload, a plain object, or the shape fault.
struct Classified {
  enum class Kind : std::uint8_t { kPlain, kTyped, kMalformed };
  Kind kind = Kind::kPlain;
  std::string_view type_name;
  std::size_t payload = 0;  // the member holding "@value"
};

Classified classify_graphson_object(const value::JsonObject& members) {
  bool has_type_key = false;
  for (const auto& m : members) has_type_key = has_type_key || m.key.view() == "@type";
  if (!has_type_key) return {};
  Classified c;
  c.kind = Classified::Kind::kMalformed;
  if (members.size() != 2) return c;
  bool named = false;
  bool has_payload = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    if (m.key.view() == "@type") {
      if (const auto* s = m.value.as_string()) {
        c.type_name = s->view();
        named = true;
      }
    } else if (m.key.view() == "@value") {
      c.payload = i;
      has_payload = true;
    }
  }
  if (named && has_payload) c.kind = Classified::Kind::kTyped;
  return c;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view after_first_colon(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Outcome decode_list(value::JsonArray&& items) {
  value::ValueList list;
  list.reserve(items.size());
  for (JsonNode& item : items) {
    Outcome o = decode_graphson_value(std::move(item));
    if (!o.decoded()) return o;
    list.push_back(std::move(o.value));
  }
  return decoded(Value::list(std::move(list)));
}

Outcome decode_typed(std::string_view name, JsonNode& payload) {
  if (!name.starts_with("g:") && !name.starts_with("gx:")) {
    return typed_outcome(Outcome::Kind::kUnsupportedType, name);
  }
  const std::string_view local = after_first_colon(name);
  for (const std::string_view d : kDateTimeNames) {
    if (local == d) return typed_outcome(Outcome::Kind::kDateTimeType, name);
  }
  if (local == "Byte" || local == "Int16" || local == "Int32" || local == "Int64" ||
      local == "BigInteger") {
    if (const auto* i = payload.as_int()) return decoded(Value::integer(*i));
    return malformed("an integer type needs an integer payload");
  }
  if (local == "Double" || local == "Float") {
    if (const auto* i = payload.as_int()) return decoded(Value::float64(static_cast<double>(*i)));
    if (const auto* f = payload.as_float()) return decoded(Value::float64(*f == 0.0 ? 0.0 : *f));
    if (const auto* s = payload.as_string()) {
      if (s->view() == "NaN") return decoded(Value::float64(std::numeric_limits<double>::quiet_NaN()));
      if (s->view() == "Infinity") return decoded(Value::float64(std::numeric_limits<double>::infinity()));
      if (s->view() == "-Infinity") {
        return decoded(Value::float64(-std::numeric_limits<double>::infinity()));
      }
    }
    return malformed("a floating-point type needs a number payload");
  }
  if (local == "UUID") {
    if (const auto* s = payload.as_string()) {
      if (const auto u = value::parse_canonical_uuid(lower_ascii(s->view()))) return decoded(Value::uuid(*u));
    }
    return malformed("g:UUID needs a canonical UUID string");
  }
  if (local == "Char") {
    if (const auto* s = payload.as_string()) return decoded(Value::string(ShortString(s->view())));
    return malformed("gx:Char needs a string payload");
  }
  if (local == "List" || local == "Set") {
    if (auto* a = payload.as_array()) return decode_list(std::move(*a));
    return malformed("g:List/g:Set need an array payload");
  }
  if (local == "Map") {
    auto* a = payload.as_array();
    if (a == nullptr) return malformed("g:Map needs an array payload");
    if (a->size() % 2 != 0) return malformed("g:Map needs an even number of items");
    PropertyMap map(a->size() / 2);
    for (std::size_t i = 0; i < a->size(); i += 2) {
      Outcome key = decode_graphson_value(std::move((*a)[i]));
      if (!key.decoded()) return key;
      ShortString* k = key.value.as_string();
      if (k == nullptr) return malformed("a g:Map key must be a string");
      Outcome val = decode_graphson_value(std::move((*a)[i + 1]));
      if (!val.decoded()) return val;
      map.insert(std::move(*k), std::move(val.value));
    }
    return decoded(Value::object(std::move(map)));
  }
  return typed_outcome(Outcome::Kind::kUnsupportedType, name);
}

// {"@type":"<type>","@value":[...]} with `write_item` writing each item.
template <typename Items, typename WriteItem>
value::JsonWriteResult write_typed_items(std::string& out, std::string_view type, const Items& items,
                                         WriteItem&& write_item) {
  out.append("{\"@type\":\"");
  out.append(type);
  out.append("\",\"@value\":[");
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    if (auto r = write_item(item); !r.has_value()) return r;
  }
  out.append("]}");
  return {};
}

void append_compact(const JsonNode& node, std::string& out) {
  // Nodes read from text hold only finite floats, so this cannot fail.
  (void)value::write_json_node(node, out);
}

}  // namespace

GraphSONDecodeOutcome decode_graphson_value(JsonNode&& node) {
  switch (node.kind()) {
    case JsonKind::Null:
      return decoded(Value());
    case JsonKind::Bool:
      return decoded(Value::boolean(*node.as_bool()));
    case JsonKind::Int:
      return decoded(Value::integer(*node.as_int()));
    case JsonKind::Float: {
      const double f = *node.as_float();
      return decoded(Value::float64(f == 0.0 ? 0.0 : f));
    }
    case JsonKind::String:
      return decoded(Value::string(ShortString(node.as_string()->view())));
    case JsonKind::Array:
      return decode_list(std::move(*node.as_array()));
    case JsonKind::Object: {
      value::JsonObject& members = *node.as_object();
      const Classified c = classify_graphson_object(members);
      if (c.kind == Classified::Kind::kMalformed) return malformed(kTypedShape);
      if (c.kind == Classified::Kind::kTyped) return decode_typed(c.type_name, members[c.payload].value);
      PropertyMap map(members.size());
      for (auto& m : members) {
        Outcome o = decode_graphson_value(std::move(m.value));
        if (!o.decoded()) return o;
        map.insert(ShortString(m.key.view()), std::move(o.value));
      }
      return decoded(Value::object(std::move(map)));
    }
  }
  return malformed(kTypedShape);
}

GraphSONDecodeOutcome decode_graphson_value_bounded(JsonNode&& node) {
  Outcome o = decode_graphson_value(std::move(node));
  if (o.decoded() && value::value_depth_exceeds(o.value, kGraphSONValueDepthLimit)) {
    return malformed("the value is nested too deeply");
  }
  return o;
}

std::optional<ShortString> graphson_id_text(const JsonNode& node) {
  std::string text;
  switch (node.kind()) {
    case JsonKind::Null:
      return std::nullopt;
    case JsonKind::String:
      return ShortString(node.as_string()->view());
    case JsonKind::Object: {
      const value::JsonObject& members = *node.as_object();
      const Classified c = classify_graphson_object(members);
      if (c.kind == Classified::Kind::kMalformed) return std::nullopt;
      if (c.kind == Classified::Kind::kPlain) break;
      const JsonNode& payload = members[c.payload].value;
      if (const auto* s = payload.as_string()) {
        if (after_first_colon(c.type_name) == "UUID") {
          const std::string lowered = lower_ascii(s->view());
          if (value::parse_canonical_uuid(lowered)) return ShortString(lowered);
        }
        return ShortString(s->view());
      }
      if (const auto* obj = payload.as_object()) {
        const JsonNode* relation = nullptr;
        for (const auto& m : *obj) {
          if (m.key.view() == "relationId") relation = &m.value;
        }
        if (relation != nullptr && relation->as_string() != nullptr) {
          return ShortString(relation->as_string()->view());
        }
      }
      append_compact(payload, text);
      return ShortString(text);
    }
    default:
      break;
  }
  append_compact(node, text);
  return ShortString(text);
}

value::JsonWriteResult write_graphson_typed_value(const Value& v, std::string& out) {
  using value::ValueKind;
  switch (v.kind()) {
    case ValueKind::Null:
      out.append("null");
      return {};
    case ValueKind::Bool:
      out.append(*v.as_bool() ? "true" : "false");
      return {};
    case ValueKind::String:
      append_json_string(out, v.as_string()->view());
      return {};
    case ValueKind::Compressed: {
      const value::DecodedText text(*v.as_compressed());
      if (!text.ok()) return std::unexpected(value::JsonWriteError::DamagedText{*text.damage()});
      append_json_string(out, text.text());
      return {};
    }
    case ValueKind::Number: {
      const value::Number n = *v.as_number();
      if (n.is_int()) {
        out.append("{\"@type\":\"g:Int64\",\"@value\":");
        out.append(std::to_string(n.int_value()));
        out.push_back('}');
        return {};
      }
      const double x = n.float_value();
      out.append("{\"@type\":\"g:Double\",\"@value\":");
      if (std::isnan(x)) {
        out.append("\"NaN\"");
      } else if (std::isinf(x)) {
        out.append(x > 0 ? "\"Infinity\"" : "\"-Infinity\"");
      } else {
        if (auto r = value::write_json_float(x, out); !r.has_value()) return r;
      }
      out.push_back('}');
      return {};
    }
    case ValueKind::Uuid:
      out.append("{\"@type\":\"g:UUID\",\"@value\":\"");
      out.append(value::format_uuid(*v.as_uuid()).view());
      out.append("\"}");
      return {};
    case ValueKind::List:
      return write_typed_items(out, "g:List", *v.as_list(), [&](const Value& item) {
        return write_graphson_typed_value(item, out);
      });
    case ValueKind::Map:
      return write_typed_items(out, "g:Map", *v.as_map(), [&](const auto& e) {
        if (auto r = write_graphson_typed_value(e.key(), out); !r.has_value()) return r;
        out.push_back(',');
        return write_graphson_typed_value(e.value(), out);
      });
    default:  // Object, vertex and edge records
      return write_typed_items(out, "g:Map", *v.as_property_map(), [&](const auto& e) {
        append_json_string(out, e.key().view());
        out.push_back(',');
        return write_graphson_typed_value(e.value(), out);
      });
  }
}

}  // namespace knotwarden::io
