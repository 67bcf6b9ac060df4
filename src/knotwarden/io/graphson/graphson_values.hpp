// The value level of GraphSON: decoding a parsed JSON value (plain, as in
// GraphSON 1.0, or typed {"@type": ..., "@value": ...} as in 2.0 and 3.0)
// into a Value or the reason it cannot be kept; the text of an id; and
// writing a Value as a GraphSON 3.0 typed value.
//
// Pure functions of their arguments; any thread. Decoding consumes the node
// and recurses once per container, which the JSON reader's nesting limit
// bounds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/value/forms/json_node.hpp"
#include "knotwarden/value/forms/json_writer.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::io {

// The deepest container nesting a decoded property value may have.
inline constexpr std::uint64_t kGraphSONValueDepthLimit = 128;

struct GraphSONDecodeOutcome {
  enum class Kind : std::uint8_t { kDecoded, kDateTimeType, kUnsupportedType, kMalformed };
  Kind kind = Kind::kDecoded;
  value::Value value;         // kDecoded
  std::string type_name;      // kDateTimeType, kUnsupportedType: the full "@type" text
  std::string_view message;   // kMalformed: a fixed text

  bool decoded() const { return kind == Kind::kDecoded; }
};

GraphSONDecodeOutcome decode_graphson_value(value::JsonNode&& node);
// The same, refusing a value nested deeper than kGraphSONValueDepthLimit
// ("the value is nested too deeply").
GraphSONDecodeOutcome decode_graphson_value_bounded(value::JsonNode&& node);

// The text of an id node; none for null and for a malformed typed value.
std::optional<value::ShortString> graphson_id_text(const value::JsonNode& node);

// Appends the GraphSON 3.0 form of `v`: "g:Int64", "g:Double", "g:UUID",
// "g:List" and "g:Map" wrappers, strings, booleans and null plain. Fails
// only on a compressed string that does not decode.
value::JsonWriteResult write_graphson_typed_value(const value::Value& v, std::string& out);

}  // namespace knotwarden::io
