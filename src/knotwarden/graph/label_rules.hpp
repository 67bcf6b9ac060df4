// The small rules every writer into a graph shares, kept in one place so that
// every path applies them with the same words: what a label may contain,
// which values a property may hold, what a definition or parameter name may
// be, which values are plain data, and the wall clock of commit times.
// None of them touches a graph. Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "knotwarden/error/result.hpp"
#include "knotwarden/graph/element_records.hpp"

namespace knotwarden::value {
class JsonPath;
class JsonPathSegment;
}  // namespace knotwarden::value

namespace knotwarden::graph {

// Refuses a label holding "::" (exports join a vertex's labels with it).
Status check_label(std::string_view label);
// Drops repeats (first occurrence kept); stops at the first label with "::".
Result<LabelList> normalize_labels(LabelList labels);
// The deepest nesting a stored property may have: the default of
// `traversal.max_value_depth`, since stored values are read into traversals.
inline constexpr std::uint64_t kMaxPropertyValueDepth = 128;
// The first value (in map order) that is or holds a vertex, an edge or a map
// with non-string keys is refused, naming its key; so is a value nested
// deeper than kMaxPropertyValueDepth once placed `path_levels` containers
// down inside its property (a JSON-path write below the property's name).
Status check_property_values(const PropertyMap& properties);
Status check_property_value(std::string_view key, const Value& value, std::size_t path_levels = 0);
// Nothing when acceptable, else the reason.
std::optional<std::string> check_definition_name(std::string_view name);
bool is_plain_data(const Value& value);
// Nothing when a compression rule's path is acceptable, else the reason.
std::optional<std::string> check_rule_path(std::span<const value::JsonPathSegment> segments);
// The name when the path is exactly one name segment.
std::optional<std::string_view> single_key_of_path(const value::JsonPath& path);
// Microseconds since the Unix epoch: 0 before it, saturating at the largest
// signed 64-bit value.
std::int64_t unix_time_micros_now();

}  // namespace knotwarden::graph
