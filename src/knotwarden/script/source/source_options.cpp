/*
 * Keeps a traversal's options as a list of key and value pairs that is searched from the front.
 * Writes go through set_source_option, which copies the traversal, and reads go through
 * source_option. The visualizer functions and the flag reader sit on top of these two and turn
 * values into a format or a boolean.
 */
#include "knotwarden/script/source/source_options.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "knotwarden/base/white_space.hpp"

namespace knotwarden::script {

// Replacing in place keeps each key at one entry and at its old position; a new key goes to the
// end. The early return also ensures that `value` is moved from only once.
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

// The pointer leads into `t.options`, so it must not be used after `t` is gone or its options have
// changed.
const value::Value* source_option(const ScriptGraphTraversalSource& t, std::string_view key) {
  for (const auto& [k, v] : t.options) {
    if (std::string_view(k) == key) return &v;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kVisualizerOption = "visualizer";

struct FormatName {
  std::string_view name;
  traversal::VisualizeFormat format;
};

// The names the option is written with, in the order of the formats;
// "json_schema" is read as well.
constexpr FormatName kFormatNames[] = {
    {"auto", traversal::VisualizeFormat::kAuto},         {"table", traversal::VisualizeFormat::kTable},
    {"markdown", traversal::VisualizeFormat::kMarkdown}, {"json", traversal::VisualizeFormat::kJson},
    {"jsonschema", traversal::VisualizeFormat::kJsonSchema}, {"mermaid", traversal::VisualizeFormat::kMermaid},
    {"plantuml", traversal::VisualizeFormat::kPlantUml}, {"tree", traversal::VisualizeFormat::kTree},
    {"json_schema", traversal::VisualizeFormat::kJsonSchema},
};

}  // namespace

ScriptGraphTraversalSource set_visualizer(ScriptGraphTraversalSource& t, traversal::VisualizeFormat format) {
  std::string_view name;
  // The first row with the format wins, so kJsonSchema is written as "jsonschema". Moving the
  // "json_schema" row ahead of it would change what is stored.
  for (const FormatName& f : kFormatNames) {
    if (f.format == format) {
      name = f.name;
      break;
    }
  }
  t = set_source_option(t, kVisualizerOption, value::Value::string(value::ShortString(name)));
  return t;
}

std::optional<traversal::VisualizeFormat> source_visualizer(const ScriptGraphTraversalSource& t) {
  const value::Value* v = source_option(t, kVisualizerOption);
  const value::ShortString* text = v != nullptr ? v->as_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  std::string name(base::trim_white_space(std::string_view(*text)));
  for (char& c : name) {
    // Lowers ASCII letters only, so the names in the table have to be lower case to be found: "
    // Markdown " is trimmed and lowered to "markdown".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const FormatName& f : kFormatNames) {
    if (f.name == name) return f.format;
  }
  return std::nullopt;
}

bool source_option_flag(const ScriptGraphTraversalSource& t, std::initializer_list<std::string_view> names,
                        bool fallback) {
  for (std::string_view name : names) {
    const value::Value* v = source_option(t, name);
    if (v == nullptr) continue;
    // A value that is no boolean does not end the search; the next name gets its turn. A stored
    // false does end it and wins over a `fallback` of true.
    if (const std::optional<bool> b = v->as_bool()) return *b;
  }
  return fallback;
}

}  // namespace knotwarden::script
