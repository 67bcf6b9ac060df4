/*
 * Turns a value into JSON text by appending to the caller's string, in one recursive walk.
 * append_value_json switches on the kind: scalars are written directly, while lists, maps and
 * property maps write their brackets and call back into it for each element. Text from string
 * values, keys, UUIDs and decoded compressed values goes through append_json_string, so quoting
 * and escaping happen in one place. Nothing clears the output, and recursion goes as deep as the
 * value is nested.
 */
#include "knotwarden/traversal/internal/value_json_text.hpp"

#include <cmath>
#include <cstdio>

#include "knotwarden/value/compressed.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/script_form.hpp"
#include "knotwarden/value/uuid.hpp"
#include "knotwarden/value/value.hpp"
#include "knotwarden/value/value_map.hpp"

namespace knotwarden::traversal::internal {
namespace {

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_object(std::string& out, const value::PropertyMap& m) {
  out += '{';
  // Commas go before every entry but the first, so an empty map gives {}.
  bool first = true;
  for (const value::PropertyMap::Entry& e : m) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, e.key().view());
    out += ':';
    append_value_json(out, e.value());
  }
  out += '}';
}

}  // namespace

void append_value_json(std::string& out, const value::Value& v) {
  switch (v.kind()) {
    case value::ValueKind::Null:
      out += "null";
      return;
    case value::ValueKind::String:
      append_json_string(out, v.as_string()->view());
      return;
    case value::ValueKind::Number: {
      const value::Number n = *v.as_number();
      // JSON has no spelling for NaN or infinity, so these must be caught before the number
      // writer.
      if (n.is_float() && !std::isfinite(n.float_value())) {
        out += "null";
      } else {
        value::write_number_script(out, n);
      }
      return;
    }
    case value::ValueKind::Bool:
      out += *v.as_bool() ? "true" : "false";
      return;
    case value::ValueKind::Uuid:
      append_json_string(out, value::format_uuid(*v.as_uuid()));
      return;
    case value::ValueKind::List: {
      out += '[';
      bool first = true;
      for (const value::Value& item : *v.as_list()) {
        if (!first) out += ',';
        first = false;
        append_value_json(out, item);
      }
      out += ']';
      return;
    }
    case value::ValueKind::Object:
    case value::ValueKind::Vertex:
    case value::ValueKind::Edge:
      append_object(out, *v.as_property_map());
      return;
    case value::ValueKind::Map: {
      out += '{';
      bool first = true;
      for (const auto& e : *v.as_map()) {
        if (!first) out += ',';
        first = false;
        if (const std::optional<std::string_view> k = value::value_as_str(e.key())) {
          append_json_string(out, *k);
        } else {
          // JSON keys must be strings, so another kind of key is rendered into its own buffer and
          // then quoted: the list key [1,"a"] becomes "[1,\"a\"]".
          std::string key;
          append_value_json(key, e.key());
          append_json_string(out, key);
        }
        out += ':';
        append_value_json(out, e.value());
      }
      out += '}';
      return;
    }
    case value::ValueKind::Compressed: {
      // A named local keeps the decoded text alive until it has been appended.
      const value::DecodedText text(*v.as_compressed());
      append_json_string(out, text.text());
      return;
    }
  }
}

}  // namespace knotwarden::traversal::internal
