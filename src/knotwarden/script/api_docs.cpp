#include "knotwarden/script/api_docs.hpp"

#include <array>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/func/type_name.hpp"
#include "knotwarden/script/source/api_names.hpp"

namespace knotwarden::script {

namespace {

// Names that never carry documentation: operators, printing, property
// getters and setters, indexers.
bool undocumented_name(std::string_view name) {
  if (name.empty() || name == "to_string" || name == "to_debug") return true;
  if (name.starts_with("get$") || name.starts_with("set$")) return true;
  if (name.size() >= 6 && name.starts_with("index$")) return true;
  const char c = name.front();
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

constexpr std::string_view kGroupsOfP[] = {"P", "TextP"};
constexpr std::string_view kGroupsOfTextP[] = {"TextP", "P"};
constexpr std::string_view kGroupsOfGlobal[] = {"global", "P", "TextP", "GraphSource", "By"};
// Groups that search only their own rows.
constexpr std::string_view kSelfGroups[] = {"V",         "By",        "Set",        "Map",         "map",
                                            "UUID",      "Uuid",      "Fake",       "traversal",   "Execution",
                                            "Predicate", "CastPolicy", "GraphSource", "Cardinality",
                                            "TraversalMetrics"};

// The groups a lookup for `group` searches, in order.
std::span<const std::string_view> searched_groups(std::string_view group) {
  if (group == "P") return kGroupsOfP;
  if (group == "TextP") return kGroupsOfTextP;
  if (group == "global") return kGroupsOfGlobal;
  for (const std::string_view& own : kSelfGroups) {
    if (own == group) return {&own, 1};
  }
  return {};
}

const ApiDocRow* find_row(std::string_view group, std::string_view folded) {
  for (const std::string_view searched : searched_groups(group)) {
    for (const ApiDocRow& row : api_doc_rows()) {
      if (row.group == searched && normalize_api_name(row.name) == folded) return &row;
    }
  }
  return nullptr;
}

std::vector<std::string> lines_of(const ApiDocRow& row) {
  std::string example = "/// Example: `";
  example += row.example;
  example += '`';
  if (row.result.starts_with("error: ")) {
    example += " fails with `";
    example += row.result.substr(7);
    example += '`';
  } else if (!row.result.empty() && row.result != kApiDocNotRun) {
    example += " returns `";
    example += row.result;
    example += '`';
  }
  std::string description = "/// ";
  description += row.description;
  return {std::move(description), "///", std::move(example)};
}

}  // namespace

std::vector<std::string> api_doc_comments(std::string_view group, std::string_view name) {
  if (undocumented_name(name)) return {};
  const ApiDocRow* row = find_row(group, normalize_api_name(name));
  return row == nullptr ? std::vector<std::string>{} : lines_of(*row);
}

std::vector<std::string> ApiDocCache::lines(std::string_view group, std::string_view name) {
  if (undocumented_name(name)) return {};
  std::string folded = normalize_api_name(name);
  std::string key(group);
  key += '\0';
  key += folded;
  if (const auto it = found_.find(key); it != found_.end()) return it->second;
  const ApiDocRow* row = find_row(group, folded);
  std::vector<std::string> lines = row == nullptr ? std::vector<std::string>{} : lines_of(*row);
  found_.emplace(std::move(key), lines);
  return lines;
}

std::string script_param_type_name(const engine::Engine& engine, std::string_view type_text) {
  if (type_text.starts_with("&mut ")) {
    return "&mut " + script_param_type_name(engine, type_text.substr(5));
  }
  return std::string(engine::registered_type_name(engine, type_text));
}

}  // namespace knotwarden::script
