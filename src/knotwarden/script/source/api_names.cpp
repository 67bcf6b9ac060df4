/*
 * Turns the text of a parameter type into a documentation group and folds API names to one
 * spelling. The group lookup strips the type text down to its last bare name and searches a fixed
 * table for it, falling back to "global". The folding is a separate byte-by-byte pass. Nothing is
 * kept between calls, and the groups returned are views of string literals, so they never dangle.
 */
#include "knotwarden/script/source/api_names.hpp"

#include <utility>

namespace knotwarden::script {

namespace {

struct GroupRow {
  std::string_view name;
  std::string_view group;
};

// Both a type's own name and its display name, so a registrar may pass either.
constexpr GroupRow kGroups[] = {
    {"P", "P"},
    {"ScriptP", "P"},
    {"TextP", "TextP"},
    {"ScriptTextP", "TextP"},
    {"ArgP", "Predicate"},
    {"Predicate", "Predicate"},
    {"V", "V"},
    {"ScriptV", "V"},
    {"By", "By"},
    {"ScriptBy", "By"},
    {"Map", "Map"},
    {"ScriptMap", "Map"},
    {"map", "map"},
    {"SetTokens", "Set"},
    {"ScriptSetTokens", "Set"},
    {"Uuid", "Uuid"},
    {"ScriptUuid", "Uuid"},
    {"UUIDTokens", "UUID"},
    {"ScriptUuidTokens", "UUID"},
    {"Fake", "Fake"},
    {"ScriptFake", "Fake"},
    {"Execution", "Execution"},
    {"ScriptExecution", "Execution"},
    {"CastPolicy", "CastPolicy"},
    {"ScriptCastPolicy", "CastPolicy"},
    {"GraphSource", "GraphSource"},
    {"ScriptGraphSource", "GraphSource"},
    {"TraversalMetrics", "TraversalMetrics"},
    {"ScriptCardinality", "Cardinality"},
    {"CardinalityTokens", "Cardinality"},
    {"GraphTraversalSource", "traversal"},
    {"ScriptGraphTraversalSource", "traversal"},
};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t b = s.find_first_not_of(kBlank);
  // Text that is empty or all blanks stops here, before `b` is used as an offset.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

std::string_view catalog_group_of_type(std::optional<std::string_view> type) {
  if (!type) return "global";
  std::string_view name = trim(*type);
  while (name.starts_with("&mut ")) name.remove_prefix(5);
  while (name.starts_with('&')) name.remove_prefix(1);
  // Generic arguments go before the `::` search, or a path inside them would win: `Vec<a::B>` must
  // give `Vec`, not `B>`.
  name = name.substr(0, name.find('<'));
  if (const std::size_t last = name.rfind("::"); last != std::string_view::npos) name.remove_prefix(last + 2);
  // The match is exact and case-sensitive, which keeps `Map` and `map` in separate groups.
  for (const GroupRow& row : kGroups) {
    if (row.name == name) return row.group;
  }
  return "global";
}

void append_normalized_api_name(std::string& out, std::string_view name) {
  for (const char c : name) {
    if (c == '_') continue;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

std::string normalize_api_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  append_normalized_api_name(out, name);
  return out;
}

}  // namespace knotwarden::script
