#include "knotwarden/script/api_docs.hpp"

#include <array>
#include <functional>
#include <string>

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

// The first row of each (group, folded name), built once for the process:
// every registration of every thread looks names up here instead of
// scanning the catalogue. Keys are the group, a NUL and the folded name.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using RowIndex = std::unordered_map<std::string, const ApiDocRow*, TextHash, std::equal_to<>>;

const RowIndex& row_index() {
  static const RowIndex index = [] {
    RowIndex built;
    built.reserve(api_doc_rows().size());
    for (const ApiDocRow& row : api_doc_rows()) {
      std::string key(row.group);
      key += '\0';
      append_normalized_api_name(key, row.name);
      built.try_emplace(std::move(key), &row);
    }
    return built;
  }();
  return index;
}

// The row for `name` (folded here) in the groups `group` searches.
const ApiDocRow* find_row(std::string_view group, std::string_view name) {
  thread_local std::string key;
  const RowIndex& index = row_index();
  for (const std::string_view searched : searched_groups(group)) {
    key.assign(searched);
    key += '\0';
    append_normalized_api_name(key, name);
    if (const auto it = index.find(std::string_view(key)); it != index.end()) return it->second;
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
  // The name of `word`, else none.
  const std::string* find(engine::TypeWord word) const {
    const auto it = names_.find(word);
    return it != names_.end() ? &it->second : nullptr;
  }

 private:
  std::unordered_map<engine::TypeWord, std::string> names_;
};

}  // namespace

void describe_natives(engine::Module& module, std::string_view group, std::string_view result_type,
                      ApiDocCache& cache) {
  const std::shared_ptr<const engine::Module> recorded = thread_type_name_module();
  const WordNames names(module, recorded.get());
  const std::string* result_name = names.find(engine::type_word_from_name(result_type));
  const std::string result = result_name != nullptr ? *result_name : std::string(engine::short_type_name(result_type));
  for (auto& [hash, entry] : module.functions) {
    engine::FnMetadata& meta = entry.meta;
    if (!meta.params_info.empty() || !entry.callable.is_native()) continue;
    meta.params_info.reserve(meta.param_types.size());
    for (std::size_t i = 0; i < meta.param_types.size(); ++i) {
      std::string& d = meta.params_info.emplace_back(i == 0 && entry.callable.is_method() ? "_: &mut " : "_: ");
      const std::string* name = names.find(meta.param_types[i]);
      if (name != nullptr) {
        d += *name;
      } else {
        d += '?';
      }
    }
    meta.return_type = result;
    if (engine::TextList lines = cache.lines(group, meta.name); !lines.empty()) {
      meta.comments = std::move(lines);
    }
  }
}

std::vector<std::string> api_doc_comments(std::string_view group, std::string_view name) {
  if (undocumented_name(name)) return {};
  const ApiDocRow* row = find_row(group, name);
  return row == nullptr ? std::vector<std::string>{} : lines_of(*row);
}

engine::TextList ApiDocCache::lines(std::string_view group, std::string_view name) {
  if (undocumented_name(name)) return {};
  const ApiDocRow* row = find_row(group, name);
  if (row == nullptr) return {};
  const auto [it, added] = found_.try_emplace(row);
  if (added) it->second = lines_of(*row);
  return it->second;
}

std::string script_param_type_name(const engine::Engine& engine, std::string_view type_text) {
  if (type_text.starts_with("&mut ")) {
    return "&mut " + script_param_type_name(engine, type_text.substr(5));
  }
  return std::string(engine::registered_type_name(engine, type_text));
}

}  // namespace knotwarden::script
