// JsonPath: the restricted JSON-path language that addresses exactly one value
// nested inside a property value or a traverser value ("$.a['b c'][0]").
// Sits in the value area; reading and writing go through Value, PropertyMap
// and TraverserValue, and write refusals are the error area's JsonPathError.
//
// A path is parsed once, when a script builds it, and shared afterwards as an
// immutable record (JsonPathRef); nothing changes a parsed path, so one path
// may be read from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include "knotwarden/error/graph_error.hpp"
#include "knotwarden/error/json_path_error.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::value {

class Value;
class PropertyMap;

// Largest index magnitude a path accepts: 2^53 - 1, so that every index also
// reads back exactly from a JSON number.
inline constexpr int64_t kJsonPathMaxIndex = 9007199254740991;
inline constexpr std::size_t kJsonPathMaxSegments = 256;

// One step of a path: an object key (any bytes, possibly empty) or a list
// index (negative counts from the end).
class JsonPathSegment {
 public:
  static JsonPathSegment name(std::string key) { return JsonPathSegment(std::move(key)); }
  static JsonPathSegment index(int64_t i) { return JsonPathSegment(i); }

  bool is_index() const { return std::holds_alternative<int64_t>(v_); }
  bool is_name() const { return !is_index(); }
  // Only valid for the matching kind.
  std::string_view name() const { return std::get<std::string>(v_); }
  int64_t index() const { return std::get<int64_t>(v_); }

  friend bool operator==(const JsonPathSegment&, const JsonPathSegment&) = default;

 private:
  explicit JsonPathSegment(std::string key) : v_(std::move(key)) {}
  explicit JsonPathSegment(int64_t i) : v_(i) {}
  std::variant<std::string, int64_t> v_;
};

// A parsed path: 1 to kJsonPathMaxSegments segments in path order.
class JsonPath {
 public:
  explicit JsonPath(std::vector<JsonPathSegment> segments) : segments_(std::move(segments)) {}

  std::span<const JsonPathSegment> segments() const { return segments_; }
  std::size_t size() const { return segments_.size(); }
  const JsonPathSegment& operator[](std::size_t i) const { return segments_[i]; }

  friend bool operator==(const JsonPath&, const JsonPath&) = default;

 private:
  std::vector<JsonPathSegment> segments_;
};

using JsonPathRef = std::shared_ptr<const JsonPath>;

// Parses a path text. On refusal answers the positioned message (byte offsets
// from 0, the leading "$" included); callers that need an error value wrap it
// into InvalidJsonPath with the text as the path.
std::expected<JsonPath, std::string> parse_json_path(std::string_view text);

// The canonical text: "$", ".name" for identifier-like names, "['...']" with
// escapes for other names, "[n]" for indexes ("[*]" with the wildcard flag,
// which the schema uses to print property shapes). Without the flag the text
// parses back to the same path.
std::string fmt_json_path(std::span<const JsonPathSegment> segments,
                          bool indexes_as_wildcards = false);
inline std::string fmt_json_path(const JsonPath& path) { return fmt_json_path(path.segments()); }

// Canonical text of the first n segments ("$" for n = 0).
std::string json_path_prefix_text(const JsonPath& path, std::size_t n);

// Position addressed by an index in a list of the given length, or none.
std::optional<std::size_t> resolve_json_path_index(int64_t index, std::size_t length);

// ---- Reading ---------------------------------------------------------------
// Reading never fails and never copies: a missing key, an invalid index or a
// value of the wrong kind gives nullptr.

// Walks the segments from `value`: an index needs a list, a name an object
// (its entry of that key) or a map (the entry whose key is that string). An
// empty path gives the value itself.
const Value* value_at_json_path(const Value& value, std::span<const JsonPathSegment> segments);

// The first segment names the property; nullptr for an empty path or one
// that starts with an index.
const Value* property_map_get(const PropertyMap& map, std::span<const JsonPathSegment> segments);

// ---- Writing ---------------------------------------------------------------
// A refused write leaves the value as it was: every refusal is known before
// anything changes.

// Writes `new_value` at segments [depth, n) below `value`. A missing key is
// created with nested one-entry objects for the remaining names; an index
// equal to the list's length appends when it is the last segment; an index
// segment never creates a list.
std::expected<void, error::JsonPathError> set_at_json_path(Value& value, const JsonPath& path,
                                                           std::size_t depth, Value new_value);

// The property-level write: the first segment names the property. Refusals
// come as InvalidPropertyPath with the path's canonical text.
std::expected<void, error::GraphError> set_property_at_json_path(PropertyMap& map,
                                                                 const JsonPath& path,
                                                                 Value new_value);

// The same write on a copy of the current property value (or on nothing when
// the property is absent): the property key and its new whole value.
std::expected<std::pair<ShortString, Value>, error::GraphError>
property_value_after_json_path_set(const Value* current, const JsonPath& path, Value new_value);

// ---- Removing --------------------------------------------------------------

// Removes the list item or object entry addressed by segments [depth, n);
// false, with nothing changed, when it does not exist (maps with non-string
// keys are not entered).
bool remove_at_json_path(Value& value, const JsonPath& path, std::size_t depth);

// The property key and a changed copy of the current value, or none when
// nothing would be removed (the property itself, addressed by a one-segment
// path, is the caller's to remove).
std::optional<std::pair<ShortString, Value>> property_value_after_json_path_remove(
    const Value* current, const JsonPath& path);

}  // namespace knotwarden::value
