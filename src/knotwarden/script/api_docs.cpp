#include "knotwarden/script/api_docs.hpp"

#include <array>

#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/func/type_name.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/engine/types/type_word.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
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

// The engine's own parameter types by the internal names their identity
// words come from.
constexpr std::string_view kEngineTypeNames[] = {"()",   "bool",    "ImmutableString", "char",  "i64", "f64",
                                                 "rust_decimal::Decimal", "array", "blob", "map", "Fn",
                                                 "timestamp", "Dynamic"};

// The names of the parameter types a module's functions may have, by their
// identity words.
class WordNames {
 public:
  WordNames(const engine::Module& own, const engine::Module* recorded) {
    for (const std::string_view name : kEngineTypeNames) {
      names_.emplace(engine::type_word_from_name(name), std::string(engine::short_type_name(name)));
    }
    // An any-value parameter is described by the type's full path.
    names_[engine::kDynamicType] = "types::dynamic::Dynamic";
    const auto add = [&](const engine::Module& m) {
      for (const auto& [path, info] : m.custom_types) {
        names_.emplace(engine::type_word_from_name(path), info.display_name);
      }
    };
    add(own);
    if (recorded != nullptr) add(*recorded);
  }
  std::string name_of(engine::TypeWord word, std::string_view fallback = {}) const {
    const auto it = names_.find(word);
    return it != names_.end() ? it->second : std::string(fallback);
  }

 private:
  std::unordered_map<engine::TypeWord, std::string> names_;
};

}  // namespace

void describe_natives(engine::Module& module, std::string_view group, std::string_view result_type,
                      ApiDocCache& cache) {
  const std::shared_ptr<const engine::Module> recorded = thread_type_name_module();
  const WordNames names(module, recorded.get());
  const std::string result =
      names.name_of(engine::type_word_from_name(result_type), engine::short_type_name(result_type));
  for (auto& [hash, entry] : module.functions) {
    engine::FnMetadata& meta = entry.meta;
    if (!meta.params_info.empty() || !entry.callable.is_native()) continue;
    for (std::size_t i = 0; i < meta.param_types.size(); ++i) {
      std::string d = i == 0 && entry.callable.is_method() ? "_: &mut " : "_: ";
      d += names.name_of(meta.param_types[i], "?");
      meta.params_info.push_back(std::move(d));
    }
    meta.return_type = result;
    if (std::vector<std::string> lines = cache.lines(group, meta.name); !lines.empty()) {
      meta.comments = std::move(lines);
    }
  }
}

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
