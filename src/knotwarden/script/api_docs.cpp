#include "knotwarden/script/api_docs.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <string>

#include "knotwarden/base/os/fork_generation.hpp"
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

// The first row of each group for each folded name, in catalogue order,
// built once for the process: every registration of every thread looks
// names up here instead of scanning the catalogue, one lookup a name.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using GroupRows = std::vector<const ApiDocRow*>;
using RowIndex = std::unordered_map<std::string, GroupRows, TextHash, std::equal_to<>>;

const RowIndex& row_index() {
  static const RowIndex index = [] {
    RowIndex built;
    built.reserve(api_doc_rows().size());
    std::string key;
    for (const ApiDocRow& row : api_doc_rows()) {
      key.clear();
      append_normalized_api_name(key, row.name);
      GroupRows& rows = built[key];
      const bool known = std::ranges::any_of(rows, [&](const ApiDocRow* r) { return r->group == row.group; });
      if (!known) rows.push_back(&row);
    }
    return built;
  }();
  return index;
}

// The row for `name` (folded here) in the groups `group` searches.
const ApiDocRow* find_row(std::string_view group, std::string_view name) {
  const std::span<const std::string_view> groups = searched_groups(group);
  if (groups.empty()) return nullptr;
  thread_local std::string key;
  key.clear();
  append_normalized_api_name(key, name);
  const RowIndex& index = row_index();
  const auto it = index.find(std::string_view(key));
  if (it == index.end()) return nullptr;
  for (const std::string_view searched : groups) {
    for (const ApiDocRow* row : it->second) {
      if (row->group == searched) return row;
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

}  // namespace

std::string api_docs_markdown() {
  std::string out =
      "# The script API\n\n"
      "<!-- generated from src/knotwarden/script/api_doc_catalogue.cpp by `make docs`; do not edit -->\n\n"
      "Every step, token and function a script can call, with an example. The examples run against the\n"
      "built-in \"modern\" sample graph (`Graph.tinkerpop_modern()`), and the results are what they print.\n"
      "Each step also answers to its camelCase name (`group_count` and `groupCount`).\n";
  std::string_view group;
  for (const ApiDocRow& row : api_doc_rows()) {
    if (row.group != group) {
      group = row.group;
      out += "\n## ";
      out += group;
      out += "\n";
    }
    out += "\n### `";
    out += row.name;
    out += "`\n\n";
    out += row.description;
    out += "\n\n```\n";
    out += row.example;
    out += "\n```\n";
    if (row.result.starts_with("error: ")) {
      out += "\nFails with: `";
      out += row.result.substr(7);
      out += "`\n";
    } else if (row.result == kApiDocNotRun) {
      out += "\n(Its result depends on the files or the run.)\n";
    } else if (!row.result.empty()) {
      out += "\nGives: `";
      out += row.result;
      out += "`\n";
    }
  }
  return out;
}

NativeDescriber::NativeDescriber(const engine::Module& module, std::string_view group, std::string_view result_type,
                                 ApiDocCache& cache)
    : recorded_(thread_type_name_module()), group_(group), cache_(cache) {
  // In order of precedence: an any-value parameter is described by the
  // type's full path, then the engine's names, the module's own, the
  // recorded ones; the first name of a word holds.
  names_.emplace_back(engine::kDynamicType, "types::dynamic::Dynamic");
  for (const std::string_view name : kEngineTypeNames) {
    names_.emplace_back(engine::type_word_from_name(name), engine::short_type_name(name));
  }
  const auto add = [&](const engine::Module& m) {
    for (const auto& [path, info] : m.custom_types) {
      names_.emplace_back(engine::type_word_from_name(path), info.display_name);
    }
  };
  add(module);
  if (recorded_ != nullptr) add(*recorded_);
  std::stable_sort(names_.begin(), names_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  names_.erase(std::unique(names_.begin(), names_.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               names_.end());
  const engine::TypeWord result_word = engine::type_word_from_name(result_type);
  const auto it = std::lower_bound(names_.begin(), names_.end(), result_word,
                                   [](const auto& entry, engine::TypeWord w) { return entry.first < w; });
  result_ = std::string(it != names_.end() && it->first == result_word ? it->second
                                                                         : engine::short_type_name(result_type));
}

std::string_view NativeDescriber::name_of(engine::TypeWord word) const {
  const auto it = std::lower_bound(names_.begin(), names_.end(), word,
                                   [](const auto& entry, engine::TypeWord w) { return entry.first < w; });
  return it != names_.end() && it->first == word ? it->second : std::string_view("?");
}

const engine::TextList& NativeDescriber::descriptions(std::span<const engine::TypeWord> types, bool method) {
  std::uint64_t key = method ? 0x9E3779B97F4A7C15ULL : 0;
  for (const engine::TypeWord t : types) key = (key ^ t) * 0x100000001B3ULL;
  for (auto [at, end] = described_at_.equal_range(key); at != end; ++at) {
    const Described& d = described_[at->second];
    if (d.method == method && std::ranges::equal(d.types, types)) return d.texts;
  }
  std::vector<std::string> texts;
  texts.reserve(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    std::string& d = texts.emplace_back(i == 0 && method ? "_: &mut " : "_: ");
    d += name_of(types[i]);
  }
  described_at_.emplace(key, described_.size());
  return described_
      .emplace_back(Described{method, std::vector<engine::TypeWord>(types.begin(), types.end()), std::move(texts)})
      .texts;
}

const engine::TextList& NativeDescriber::lines(std::string_view name) {
  if (name != last_name_) {
    last_lines_ = cache_.lines(group_, name);
    last_name_.assign(name);
  }
  return last_lines_;
}

void NativeDescriber::describe(engine::FnMetadata& meta, bool method) {
  meta.params_info = descriptions(meta.param_types, method);
  meta.return_type = result_;
  if (const engine::TextList& found = lines(meta.name); !found.empty()) meta.comments = found;
}

void describe_natives(engine::Module& module, std::string_view group, std::string_view result_type,
                      ApiDocCache& cache) {
  NativeDescriber describer(module, group, result_type, cache);
  describe_natives(module, describer);
}

void describe_natives(engine::Module& module, NativeDescriber& describer) {
  for (auto& [hash, entry] : module.functions) {
    if (!entry.meta.params_info.empty() || !entry.callable.is_native()) continue;
    describer.describe(entry.meta, entry.callable.is_method());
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
  // The lines never change once built; their counts are atomic.
  static std::mutex mu;
  [[maybe_unused]] static const bool held = (base::os::hold_across_fork(mu), true);
  static std::vector<engine::TextList> built(api_doc_rows().size());
  std::lock_guard lock(mu);
  engine::TextList& lines = built[static_cast<std::size_t>(row - api_doc_rows().data())];
  if (lines.empty()) lines = lines_of(*row);
  return lines;
}

std::string script_param_type_name(const engine::Engine& engine, std::string_view type_text) {
  if (type_text.starts_with("&mut ")) {
    return "&mut " + script_param_type_name(engine, type_text.substr(5));
  }
  return std::string(engine::registered_type_name(engine, type_text));
}

}  // namespace knotwarden::script
