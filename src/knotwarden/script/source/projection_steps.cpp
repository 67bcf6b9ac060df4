// The projections: values, properties, maps of elements, ids, labels,
// keys, project, and JSON and glob paths.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/selection_args.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::script::internal {

namespace {

using engine::Dynamic;

// values, properties, element_map: every value is a key, a jpath(..) a
// path into the value; none is refused.
template <K kKind>
StepResult keyed_projection(const StepCallArgs& call) {
  KeyArgs args;
  // Passed to list_items by name, so whatever that call puts here lives until key_list_arg has
  // read the items.
  std::vector<Dynamic> owned;
  args.keys = key_list_arg(adapter::list_items(call, owned));
  // Set after the keys are read and before args is moved into the record. It is true only for a
  // call marked as listed that yielded no key; a single key makes it false whatever call.listed
  // says.
  args.key_list = call.listed && args.keys.empty();
  return append_step_record(call.receiver, StepCall(kKind, std::move(args)));
}

// Names rather than keys: project reads its arguments as text with name_list_arg, so a path value
// becomes a plain name here, where keyed_projection would keep it as a path.
StepResult project_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::names(K::kProject, name_list_arg(adapter::take_list(call))));
}

// The form without arguments. It records no keys and no tokens, the same record that
// value_map_call makes for value_map(()), where the unit value is skipped.
StepResult value_map_all_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::value_map({}, false));
}

StepResult value_map_call(const StepCallArgs& call) {
  // The called name goes along for the error text, so valueMap and value_map are each quoted as
  // written.
  auto args = value_map_args(call.name, adapter::take_list(call));
  // Returning before append_step_record means that a refused call adds no record.
  if (!args) return std::unexpected(std::move(args).error());
  return append_step_record(call.receiver, records::value_map(std::move(args->keys), args->include_tokens));
}

// The path is parsed now, so that a bad one fails where the script wrote
// it; the record keeps the text as written and the step parses it again.
StepResult json_path_call(const StepCallArgs& call) {
  // Kept in a local because path below is a view into its string and is read up to the last line.
  // The form's params admit only a string, so as_string needs no check first.
  const Dynamic text = adapter::typed_arg(call, 0);
  const std::string_view path = text.as_string().view();
  // "$" alone is the value itself, which the step reads without a segment.
  if (path != "$") {
    // Only success or failure matters here; the parsed path is dropped. For example, "a.b[1]"
    // parses and is recorded as that text, while "$..a" ends the call.
    auto parsed = value::parse_json_path(path);
    if (!parsed) {
      return std::unexpected(raise_traverser_error(error::box_value_error(error::ValueOpError(
          error::ValueOpError::InvalidJsonPath{std::string(path), std::move(parsed).error()}))));
    }
  }
  return append_step_record(call.receiver, records::json_path(value::ShortString(path)));
}

// Both options are absent, so glob_path("*") records the same as glob_path("*", #{}). The
// pattern's syntax is not checked here.
StepResult glob_path_call(const StepCallArgs& call) {
  const Dynamic pattern = adapter::typed_arg(call, 0);
  return append_step_record(call.receiver, records::glob_path(value::ShortString(pattern.as_string().view()),
                                                              std::nullopt, std::nullopt));
}

// The options in key order; the first that breaks a rule ends the call.
StepResult glob_path_options_call(const StepCallArgs& call) {
  // Fixed text, so refusals say glob_path even when the script called globPath.
  static constexpr std::string_view kStep = "glob_path";
  static constexpr std::string_view kKeys = "an options map with the keys max_depth, prune";
  const auto of_type = [](const Dynamic& v) {
    return "a value of type " + friendly_type_name_of(v) + " (`" + message_text(v) + "`)";
  };
  const Dynamic pattern = adapter::typed_arg(call, 0);
  const Dynamic options = adapter::typed_arg(call, 1);
  // Each option stays empty unless its key is in the map, which keeps "not given" distinct from a
  // given value such as -1.
  std::optional<std::int64_t> max_depth;
  std::optional<ScriptGraphTraversalSource> prune;
  for (const auto& [key, v] : options.as_map()) {
    const std::string_view name = key.view();
    const SharedView view(v);
    if (name == "max_depth") {
      // Only the integer tag passes, so 2.5 is refused rather than rounded. The range is not
      // checked: -1 is recorded as -1.
      if (!view.is(engine::DynamicTag::Int)) {
        return std::unexpected(
            argument_mismatch(kStep, "max_depth as an integer, for example #{max_depth: 3}", of_type(v)));
      }
      max_depth = view.get()->as_int();
    } else if (name == "prune") {
      const ScriptGraphTraversalSource* t = view.custom<ScriptGraphTraversalSource>();
      if (t == nullptr) {
        return std::unexpected(argument_mismatch(
            kStep, "prune as an anonymous traversal, for example #{prune: __.has(\"name\", \"target\")}", of_type(v)));
      }
      // A copy, since t points at a value that the options map still holds; the copy is then moved
      // into the record.
      prune = *t;
    } else if (name == "path" || name == "edges" || name == "case_insensitive") {
      // These keys are refused whatever their value, with a text of their own that sets them apart
      // from misspelt ones.
      return std::unexpected(argument_mismatch(
          kStep, kKeys, "the reserved key `" + std::string(name) + "`, which is not implemented yet"));
    } else {
      return std::unexpected(argument_mismatch(kStep, kKeys, "the unknown key `" + std::string(name) + "`"));
    }
  }
  return append_step_record(call.receiver, records::glob_path(value::ShortString(pattern.as_string().view()),
                                                              max_depth, std::move(prune)));
}

// Rows may share a name if their shapes differ: glob_path is split by parameter types, value_map
// by argument count. A builder that returns an error of its own has fallible set, and the one that
// reads call.name has holds_name set.
constexpr StepForm kProjectionForms[] = {
    {.name = "label", .build = bare_step<K::kLabel>},
    {.name = "labels", .build = bare_step<K::kLabels>},
    {.name = "id", .build = bare_step<K::kId>},
    {.name = "values", .build = keyed_projection<K::kValues>, .shape = FormShape::kList},
    {.name = "project", .build = project_call, .shape = FormShape::kList, .min_arguments = 1},
    {.name = "element_map", .build = keyed_projection<K::kElementMap>, .shape = FormShape::kList},
    {.name = "properties", .build = keyed_projection<K::kProperties>, .shape = FormShape::kList},
    {.name = "value", .build = bare_step<K::kValue>},
    {.name = "key", .build = bare_step<K::kKey>},
    {.name = "value_map", .build = value_map_all_call},
    {.name = "json_path", .params = {engine::kStringType}, .build = json_path_call, .fallible = true},
    {.name = "glob_path", .params = {engine::kStringType}, .build = glob_path_call},
    {.name = "glob_path", .params = {engine::kStringType, engine::kMapType}, .build = glob_path_options_call,
     .fallible = true},
    {.name = "value_map", .build = value_map_call, .shape = FormShape::kList, .min_arguments = 1,
     .holds_name = true,
     .fallible = true},
};

}  // namespace

// The span points at a constant array with static storage, so callers may keep it for the whole
// run.
std::span<const StepForm> projection_step_forms() { return kProjectionForms; }

}  // namespace knotwarden::script::internal
