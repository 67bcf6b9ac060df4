// JSON text of values and JSON nodes: the compact form (no whitespace), the
// indented form of result rendering, the lenient form that never fails, and
// the text GraphML stores for a property value. Relies on JsonNode, Value
// and the error area (graphml_value_text answers a GraphIoError).
//
// Floats have one rendering per writer and they are not interchangeable:
//   compact   plain decimal, never an exponent, ".0" on integral values
//   indented  plain decimal from 1e-5 to below 1e16, else "1.5e-7", "1e+16"
//   GraphML   plain decimal with nothing appended ("2", "0.5")
//
// Every writer appends to a caller-owned std::string and is a pure function
// of its inputs; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "knotwarden/error/result.hpp"
#include "knotwarden/value/forms/json_node.hpp"

namespace knotwarden::value {

class Value;
enum class CompressedDamage : std::uint8_t;

// The failures of the compact writer (and of converting a foreign JSON
// document, which may hold an unsigned integer beyond int64). A compressed
// string that does not decode is DamagedText: writing "" in its place would
// pass a wrong text off as the stored one.
class JsonWriteError {
 public:
  struct FloatNotFinite {
    double value;
  };
  struct IntegerOutOfRange {
    std::uint64_t value;
  };
  struct WriteFailed {};
  struct DamagedText {
    CompressedDamage damage;
  };
  // A value nested past the depth a JSON node may have.
  struct TooDeep {
    std::uint64_t limit;
  };
  using Variant = std::variant<FloatNotFinite, IntegerOutOfRange, WriteFailed, DamagedText, TooDeep>;

  JsonWriteError(FloatNotFinite e) noexcept : v_(e) {}     // NOLINT: implicit from a kind
  JsonWriteError(IntegerOutOfRange e) noexcept : v_(e) {}  // NOLINT
  JsonWriteError(WriteFailed e) noexcept : v_(e) {}        // NOLINT
  JsonWriteError(DamagedText e) noexcept : v_(e) {}        // NOLINT
  JsonWriteError(TooDeep e) noexcept : v_(e) {}            // NOLINT

  const Variant& variant() const noexcept { return v_; }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  // "non-finite float (NaN) cannot be represented in JSON",
  // "u64 (<n>) exceeding i64::MAX", "failed to write JSON output", and for
  // damaged text the decoder's message ("compressed property: the value does
  // not decompress"); past the depth limit, that limit's resource message.
  std::string message() const;

 private:
  Variant v_;
};

using JsonWriteResult = std::expected<void, JsonWriteError>;

// ---- Values to nodes --------------------------------------------------------

// The node of a value. Strings and keys borrow from `v`, which must outlive
// the node; only UUID texts and decoded compressed strings are owned. A Map
// becomes {"@type":"g:Map","@value":[key, value, ...]} whatever its keys;
// vertex and edge records become plain objects. Fails with DamagedText, or
// TooDeep past kMaxConvertedValueDepth levels.
std::expected<JsonNode, JsonWriteError> value_to_json_node(const Value& v);

// ---- Compact text -----------------------------------------------------------

// Appends the compact text of `node`. On failure `out` keeps what was written
// before it; the only failure real nodes produce is FloatNotFinite.
JsonWriteResult write_json_node(const JsonNode& node, std::string& out);
// One float: shortest round-trip digits, positional, ".0" when integral.
JsonWriteResult write_json_float(double x, std::string& out);

// The compact text of a value, or the first FloatNotFinite or DamagedText in
// writing order.
// Same text as write_json_node(value_to_json_node(v)).
std::expected<std::string, JsonWriteError> value_to_json_text_compact(const Value& v);

// ---- Lenient text -----------------------------------------------------------

// The compact text with every NaN or infinite float, at any depth, written
// as null, and likewise every compressed string that does not decode (its
// text is unknown; the decoder raises its event); never fails. Saved queries and the CastPolicy text use it;
// messages and step renderings show the preview of script_form.hpp instead.
std::string value_to_json_text_lenient(const Value& v);
void append_value_json_lenient(std::string& out, const Value& v);
// Replaces every NaN or infinite Float inside `node` by Null, in place.
JsonNode json_node_nonfinite_to_null(JsonNode node);

// ---- Indented text ----------------------------------------------------------

// The state of one indented writing: the open container's level and whether
// it already holds an element.
struct JsonPrettyState {
  std::string& out;
  std::string_view indent = "  ";
  std::size_t level = 0;
  bool has_value = false;
};

// The one failure of the indented writer.
struct JsonPrettyError {
  // "non-finite float cannot be represented in JSON"
  static constexpr std::string_view message() noexcept {
    return "non-finite float cannot be represented in JSON";
  }
};

// Appends the indented text of `node`; fails on the first NaN or infinite
// float, leaving the partial text in the buffer for the caller to discard.
std::expected<void, JsonPrettyError> write_json_node_pretty(const JsonNode& node,
                                                            JsonPrettyState& state);

// The indented text of schema documents and their renderings: a two-space
// unit, one line per element or member, "key": value, and every scalar (an
// empty array or object included) in its compact text, so floats keep the
// compact form ("2.0", never an exponent); a NaN or infinite float is written
// as null. Appends to `out`, starting at indentation `level` (the caller has
// already indented the first line); never fails.
void write_json_indented(const JsonNode& node, std::size_t level, std::string& out);

// ---- GraphML text -----------------------------------------------------------

// The text a GraphML file holds for a property value: none for null; a
// string's own text (borrowed from `v`), unquoted; scalars in plain text;
// containers as compact JSON. A NaN or infinite float anywhere fails with
// GraphIoError::NonFiniteFloat naming `key`, a compressed string that does
// not decode with damaged_text_error (compressed.hpp).
Result<std::optional<JsonText>> graphml_value_text(std::string_view key, const Value& v);

}  // namespace knotwarden::value
