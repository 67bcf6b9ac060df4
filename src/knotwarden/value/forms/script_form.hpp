// Script-form renderings: values, keys, JSON paths and lists of texts shown
// in the literal syntax of the vesk script language, as steps, predicates
// and error messages show them. Every rendering is brief: a string shows at
// most 64 characters and a collection at most 16 elements, and what is left
// out is counted in a suffix (" (100 chars)", " (20 items)"). NaN, the
// infinities and cut strings are shown in forms that are not literals.
//
// Sits in the value area over Value, its containers, compressed text and
// JSON paths. Pure functions that never fail; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::value {

class PredicateOperand;

inline constexpr std::size_t kScriptStringChars = 64;
inline constexpr std::size_t kScriptCollectionItems = 16;
inline constexpr std::size_t kOperandPreviewChars = 48;
inline constexpr std::string_view kEllipsis = "\u2026";

// Appends " (<count> <noun>)".
void fmt_count_suffix(std::string& out, std::uint64_t count, std::string_view noun);
// Appends the closing bracket, preceded by ", …" and followed by the count
// suffix when the collection has more than 16 elements.
void close_script_collection(std::string& out, char closing, std::size_t count);
// Appends ", …" and the count suffix when a list of `count` items was cut at
// 16, inside whatever closes the list: a step's label or key list.
void write_list_cut(std::string& out, std::size_t count);

// Quoted and escaped; cut after 64 characters with "…" and " (<n> chars)".
void write_script_string(std::string& out, std::string_view text);
std::string quote_script_string(std::string_view text);

// int64 in decimal; floats shortest, plain from 1e-6 to below 1e16 and in
// exponent form outside, ".0" appended to integral texts; NaN, inf, -inf.
std::string number_script_text(Number n);
void write_number_script(std::string& out, Number n);

void write_value_script(std::string& out, const Value& v);
std::string value_script_text(const Value& v);

// A predicate literal as a value of its kind would show: a quoted string, a
// number, true/false, UUID.from_string("..."), () for null.
std::string operand_script_text(const PredicateOperand& operand);

// Identifier-like keys bare (however long), every other key quoted.
std::string map_key_script_text(std::string_view key);
void write_map_key_script(std::string& out, std::string_view key);


// A plain property key quoted; a JSON path as jpath("<canonical text>").
std::string property_key_script_text(std::string_view key);
std::string json_path_script_text(const JsonPath& path);

// The JSON-like preview that step renderings and option messages show of a
// value: null, booleans, numbers as the script form writes them (so NaN and
// the infinities stay visible), strings, compressed strings and UUID text
// quoted and cut as script strings are, lists as arrays and objects, records
// and maps as objects (a map key that is not a string shows its own preview
// text quoted). No whitespace; collections are not cut.
void write_value_json(std::string& out, const Value& v);

// The first 16 values in script form separated by ", ", then ", …" and the
// item count when there are more; no brackets.
std::string render_value_list(const ValueList& values);

// The first 16 texts quoted, separated by ", ", then ", …" and the count
// suffix when the total exceeds 16. `texts` yields string views.
template <typename Texts>
std::string render_str_list(const Texts& texts, std::size_t total) {
  std::string out;
  std::size_t i = 0;
  for (const auto& t : texts) {
    if (i == kScriptCollectionItems) break;
    if (i > 0) out += ", ";
    write_script_string(out, std::string_view(t));
    ++i;
  }
  if (total > kScriptCollectionItems) {
    out += ", ";
    out += kEllipsis;
    fmt_count_suffix(out, total, "items");
  }
  return out;
}

// The same, wrapped in "[" and "]" (the suffix stands inside the brackets).
template <typename Texts>
std::string render_values_brief(const Texts& texts) {
  std::size_t total = 0;
  for (const auto& t : texts) {
    (void)t;
    ++total;
  }
  return "[" + render_str_list(texts, total) + "]";
}

// The description of a rejected operand: its script form cut after 48
// characters with "…", then " (<kind name>)", e.g. `42 (int64)`.
std::string plain_value_kind_name(const Value& v);

}  // namespace knotwarden::value
