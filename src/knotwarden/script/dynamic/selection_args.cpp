/*
 * Reads script arguments for value_map and directed moves into the compiler's key and name lists.
 * Each value is looked at through a SharedView, so one captured in a shared cell reads like a
 * plain one. value_map_args checks strictly and stops at the first refusal, while
 * spread_label_args turns whatever it gets into names and cannot refuse.
 */
#include "knotwarden/script/dynamic/selection_args.hpp"

#include <string>
#include <utility>

#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/source/script_traversal.hpp"

namespace knotwarden::script {

bool holds_traversal(const engine::Dynamic& v) {
  const SharedView view(v);
  return view.custom<ScriptGraphTraversalSource>() != nullptr;
}

engine::EngineResult<ValueMapArgs> value_map_args(std::string_view step, std::vector<engine::Dynamic> values) {
  static constexpr std::string_view kExpected = "property keys as strings, optionally preceded by a boolean";
  ValueMapArgs out;
  out.keys.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const SharedView view(values[i]);
    if (view.is(engine::DynamicTag::Str)) {
      out.keys.push_back(traversal::compiler::KeyOrPath::name(value::ShortString(view.get()->as_string().view())));
    } else if (const value::JsonPathRef* path = view.custom<value::JsonPathRef>()) {
      out.keys.push_back(traversal::compiler::KeyOrPath::json_path(*path));
    } else if (view.is(engine::DynamicTag::Unit)) {
      continue;
    } else if (view.is(engine::DynamicTag::Bool)) {
      const bool flag = view.get()->as_bool();
      // The index counts skipped units too: in value_map((), true) the boolean is at i == 1 and is
      // refused, although no key came before it.
      if (i != 0) {
        const std::string text = flag ? "true" : "false";
        return std::unexpected(
            argument_mismatch(step, kExpected, "a boolean (`" + text + "`) that is not the first argument"));
      }
      out.include_tokens = flag;
    } else if (view.custom<ScriptUuid>() != nullptr) {
      // UUIDs get their own branch so that the message can show the UUID's text instead of a
      // general type name.
      return std::unexpected(
          argument_mismatch(step, kExpected, "a UUID (`" + std::string(name_of_value(values[i]).view()) + "`)"));
    } else {
      // A value whose cell a writer holds also ends here, since its view matches no kind.
      return std::unexpected(argument_mismatch(
          step, kExpected,
          "a value of type " + friendly_type_name_of(values[i]) + " (`" + message_text(values[i]) + "`)"));
    }
  }
  return out;
}

traversal::compiler::NameList spread_label_args(std::span<engine::Dynamic> values) {
  traversal::compiler::NameList labels;
  labels.reserve(values.size());
  for (engine::Dynamic& v : values) {
    const SharedView view(v);
    if (view.is(engine::DynamicTag::Array)) {
      // Only one level is spread: ["a", "b"] gives two labels, while an array inside the array
      // goes to name_of_value as a single item. The view keeps its borrow during the loop, so the
      // array cannot change under it.
      for (const engine::Dynamic& item : view.get()->as_array()) labels.push_back(name_of_value(item));
    } else {
      labels.push_back(name_of_value(v));
    }
  }
  return labels;
}

}  // namespace knotwarden::script
