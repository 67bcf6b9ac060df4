#include "knotwarden/script/source/source_options.hpp"

#include <optional>
#include <utility>

namespace knotwarden::script {

ScriptGraphTraversalSource set_source_option(const ScriptGraphTraversalSource& t, std::string_view key,
                                             value::Value value) {
  ScriptGraphTraversalSource out = t;
  for (auto& [k, v] : out.options) {
    if (std::string_view(k) == key) {
      v = std::move(value);
      return out;
    }
  }
  out.options.emplace_back(value::ShortString(key), std::move(value));
  return out;
}

const value::Value* source_option(const ScriptGraphTraversalSource& t, std::string_view key) {
  for (const auto& [k, v] : t.options) {
    if (std::string_view(k) == key) return &v;
  }
  return nullptr;
}

bool source_option_flag(const ScriptGraphTraversalSource& t, std::initializer_list<std::string_view> names,
                        bool fallback) {
  for (std::string_view name : names) {
    const value::Value* v = source_option(t, name);
    if (v == nullptr) continue;
    if (const std::optional<bool> b = v->as_bool()) return *b;
  }
  return fallback;
}

}  // namespace knotwarden::script
