// The system's one JSON text reader (RFC 8259, strict): schema documents and
// patches, GraphSON files, JSON-valued GraphML properties and the scripts'
// JSON parsing all read through parse_json_text into a JsonNode
// (json_node.hpp), and json_node_to_value turns a tree into a plain Value.
//
// Strict means: no comments, no trailing commas, no leading "+" or ".", no
// leading zeros, no NaN or Infinity, no unescaped control characters in
// strings, no unpaired surrogate escapes, nothing after the top-level value.
// Repeated object keys are all kept in the node, in order; the conversion to
// a Value keeps the first key's position and the last key's value.
//
// Nesting: each caller picks its limit on how many arrays and objects may be
// open at once (kJsonNestingLimit for schema texts, patches and GraphML
// property values; GraphSON uses a larger one). The reader recurses once per
// open container, and so do the node's and the value's destructors, copies
// and writers: keep limits in the hundreds, never taken from the input.
//
// Input: UTF-8 text. The reader copies bytes of 0x80 and above unchanged and
// does not validate them; a caller whose bytes may not be UTF-8 (a file read
// as bytes) checks with base::is_valid_utf8 first.
//
// Pure functions of their inputs; any thread may call them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/value/forms/json_node.hpp"

namespace knotwarden::value {

class Value;

// The nesting limit of schema texts, schema patches and JSON-valued GraphML
// properties.
inline constexpr std::size_t kJsonNestingLimit = 128;
// The nesting limit of GraphSON input, whose typed wrappers double the depth.
inline constexpr std::size_t kGraphsonNestingLimit = 264;

// Why a text is not JSON: one of the fixed messages below and the byte offset
// where the text went wrong (for a missing byte, the text length).
struct JsonParseError {
  std::string_view message;  // one of the kJson... texts below; static storage
  std::size_t offset = 0;

  // "<message> at byte <offset>"
  std::string display() const;
  friend bool operator==(const JsonParseError&, const JsonParseError&) = default;
};

// The messages, in the order the grammar meets them.
inline constexpr std::string_view kJsonUnexpectedEnd = "unexpected end of the JSON text";
inline constexpr std::string_view kJsonUnexpectedCharacter = "unexpected character";
inline constexpr std::string_view kJsonInvalidLiteral = "invalid literal";
inline constexpr std::string_view kJsonInvalidNumber = "invalid number";
inline constexpr std::string_view kJsonIntegerOutOfRange = "integer out of the int64 range";
inline constexpr std::string_view kJsonFloatOutOfRange = "number out of the float64 range";
inline constexpr std::string_view kJsonNestedTooDeeply = "arrays/objects nested too deeply";
inline constexpr std::string_view kJsonExpectedArraySeparator = "expected ',' or ']' in an array";
inline constexpr std::string_view kJsonExpectedObjectSeparator = "expected ',' or '}' in an object";
inline constexpr std::string_view kJsonExpectedColon = "expected ':' after an object key";
inline constexpr std::string_view kJsonExpectedKey = "expected a string key in an object";
inline constexpr std::string_view kJsonUnterminatedString = "unterminated string";
inline constexpr std::string_view kJsonControlCharacter = "unescaped control character in a string";
inline constexpr std::string_view kJsonInvalidEscape = "invalid escape in a string";
inline constexpr std::string_view kJsonInvalidUnicodeEscape = "invalid \\u escape";
inline constexpr std::string_view kJsonUnpairedSurrogate = "unpaired surrogate in a \\u escape";
inline constexpr std::string_view kJsonTrailingText = "unexpected text after the JSON value";

// Reads one JSON value filling the whole text (whitespace around it allowed).
// Integers without fraction or exponent become Int nodes (out of the int64
// range is an error, never a float); other numbers the nearest Float (too
// large is an error, too small is zero; -0.0 stays negative). Every text of
// the node is owned. The first error ends the parse.
[[nodiscard]] std::expected<JsonNode, JsonParseError> parse_json_text(std::string_view text,
                                                                      std::size_t nesting_limit);

// As parse_json_text, for a reader with numbers wider than int64 (the
// scripts' parse_json reads them as decimals): an integer outside the int64
// range but inside the float64 range is a Float node holding NaN, which no
// JSON number reads as, and its text is appended to `wide_integers` in the
// order of the text. An integer beyond the float64 range is still an error.
[[nodiscard]] std::expected<JsonNode, JsonParseError> parse_json_text_keeping_wide_integers(
    std::string_view text, std::size_t nesting_limit, std::vector<std::string>& wide_integers);

// As parse_json_text, but a string or key without escapes views `text`
// instead of owning a copy, so `text` must outlive the node: for a reader
// that consumes each node before its text goes (GraphSON lines), whose
// allocations are otherwise mostly these copies.
[[nodiscard]] std::expected<JsonNode, JsonParseError> parse_json_text_borrowing(
    std::string_view text, std::size_t nesting_limit);

// The plain value of a node: Int and Float become numbers (negative zero
// becomes positive zero), arrays lists, objects Objects (a repeated key keeps
// its first position and its last value). No shape is read back as a Map,
// record or UUID: {"@type":"g:Map",...} stays an Object. Never fails.
Value json_node_to_value(JsonNode&& node);

}  // namespace knotwarden::value
