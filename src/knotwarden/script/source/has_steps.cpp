// The has filters: by id, label, key, value and predicate, has and its
// forms, is, and where with a predicate or a traversal.
//
// The list steps have a list row from one argument on (an array given alone
// is the list itself); what a call with no argument, or with one value
// rather than a list, means is a fixed row of its own: has_label() keeps
// every labelled element where has_label([]) keeps none, and has_value(1)
// matches one value where has_value([1]) matches any of a list.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "knotwarden/base/json_string.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/tokens/by_tokens.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::script::internal {

namespace {

using engine::Dynamic;
using engine::DynamicTag;

// has(T.id, x) reads ids under the default depth limit, whatever the run's.
constexpr std::uint64_t kTokenIdDepth = 128;

bool holds_array(const Dynamic& v) { return SharedView(v).is(DynamicTag::Array); }

// ---- has_id, has_label, has_key ----

StepResult has_id_of(const ScriptGraphTraversalSource& receiver, std::vector<Dynamic> args, std::uint64_t limit) {
  KW_ASSIGN_OR_RETURN(HasArgs read, has_label_or_key_args("has_id", std::move(args)));
  if (ArgP* p = std::get_if<ArgP>(&read)) return append_step_record(receiver, records::predicate(K::kHasIdP, *p));
  KW_ASSIGN_OR_RETURN(records::NameList ids,
                      id_list_arg("has_id", std::move(std::get<std::vector<Dynamic>>(read)), limit));
  return append_step_record(receiver, records::names(K::kHasId, std::move(ids)));
}

// has_label and has_key: names, or one predicate.
StepResult names_or_predicate(const ScriptGraphTraversalSource& receiver, std::string_view step, K names_kind,
                              K predicate_kind, std::vector<Dynamic> args) {
  KW_ASSIGN_OR_RETURN(HasArgs read, has_label_or_key_args(step, std::move(args)));
  if (ArgP* p = std::get_if<ArgP>(&read)) return append_step_record(receiver, records::predicate(predicate_kind, *p));
  return append_step_record(receiver,
                            records::names(names_kind, name_list_arg(std::move(std::get<std::vector<Dynamic>>(read)))));
}

StepResult has_id_call(const StepCallArgs& call) {
  return has_id_of(call.receiver, adapter::take_list(call), max_value_depth_of(call.context));
}

StepResult has_key_call(const StepCallArgs& call) {
  return names_or_predicate(call.receiver, "has_key", K::kHasKey, K::kHasKeyP, adapter::take_list(call));
}

StepResult has_any_label_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::bare(K::kHasAnyLabel));
}

StepResult has_label_call(const StepCallArgs& call) {
  return names_or_predicate(call.receiver, "has_label", K::kHasLabel, K::kHasLabelP, adapter::take_list(call));
}

// ---- has_value ----

// Lists are read as lists of values, never of predicates.
StepResult has_value_list(const StepCallArgs& call, std::vector<Dynamic> args) {
  KW_ASSIGN_OR_RETURN(std::vector<value::Value> values, value_list_arg(call.context, std::move(args)));
  return append_step_record(call.receiver, records::values(K::kHasValueList, std::move(values)));
}

// has_value([..]) and has_value_any([..]): the array is the list.
StepResult has_value_array_call(const StepCallArgs& call) {
  return has_value_list(call, std::move(adapter::typed_arg(call, 0).as_array_mut()));
}

StepResult has_value_arguments_call(const StepCallArgs& call) { return has_value_list(call, adapter::take_list(call)); }

// has_value(x): a predicate as it is, P.eq included; any other value one
// value to match.
StepResult has_value_call(const StepCallArgs& call) {
  if (const ArgP* p = SharedView(call.args[0]).custom<ArgP>()) {
    return append_step_record(call.receiver, records::predicate(K::kHasValueP, *p));
  }
  const std::uint64_t limit = max_value_depth_of(call.context);
  std::optional<value::Value> v = dynamic_to_value(std::move(call.args[0]), limit);
  if (!v) return std::unexpected(value_depth_error(limit));
  std::vector<value::Value> one;
  one.push_back(std::move(*v));
  return append_step_record(call.receiver, records::values(K::kHasValue, std::move(one)));
}

StepResult has_value_p_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ArgP p, dynamic_to_source_argument(call.args[0]));
  return append_step_record(call.receiver, records::predicate(K::kHasValueP, std::move(p)));
}

// ---- has ----

// A traversal is no value to compare with: the comparison would be with
// its text and match nothing. The same refusal for has(key, x) and for
// has(T.id, x) / has(T.label, x).
std::optional<engine::EvalError> traversal_compared(const Dynamic& x) {
  if (traversal_of(x) == nullptr && SharedView(x).custom<ChildTraversal>() == nullptr) return std::nullopt;
  return has_argument_mismatch("a value or a predicate, has(key, P), as the second argument; "
                               "a traversal's result is compared with where()",
                               "a traversal");
}

// has(key, x): a predicate as it is; any other value compared for equality.
StepResult has_key_value(const ScriptGraphTraversalSource& receiver, const engine::CallContext* context, Dynamic key,
                         Dynamic x) {
  if (std::optional<engine::EvalError> refused = traversal_compared(x)) return std::unexpected(std::move(*refused));
  KeyOrPath k = key_arg(std::move(key));
  if (const ArgP* p = SharedView(x).custom<ArgP>()) {
    return append_step_record(receiver, records::has_predicate(std::move(k), *p));
  }
  const std::uint64_t limit = max_value_depth_of(context);
  std::optional<value::Value> v = dynamic_to_value(std::move(x), limit);
  if (!v) return std::unexpected(value_depth_error(limit));
  return append_step_record(receiver, records::has_value_at(std::move(k), std::move(*v)));
}

StepResult has_key_value_call(const StepCallArgs& call) {
  return has_key_value(call.receiver, call.context, std::move(call.args[0]), std::move(call.args[1]));
}

// has_p(key, x): the value first, and only a predicate or a plain scalar.
StepResult has_p_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ArgP p, dynamic_to_source_argument(call.args[1]));
  return append_step_record(call.receiver, records::has_predicate(key_arg(std::move(call.args[0])), std::move(p)));
}

// What a has(By, x) refusal calls the By value: the token as a script
// writes it, a key as its quoted text and a path as its own text.
std::string has_by_text(const ArgBy& by) {
  switch (by.form) {
    case ArgBy::Form::kProperty: return quote_json_string(by.key.view());
    case ArgBy::Form::kTraversal: return "a traversal";
    case ArgBy::Form::kCount: return "Count";
    case ArgBy::Form::kJsonPath: return value::fmt_json_path(*by.path);
    default: return tokens::by_arg_text(by);
  }
}

// has(T.id, x) and has(T.label, x): x as the one argument of has_id or
// has_label. A list asks for P.within, where several values were meant.
StepResult has_token_call(const StepCallArgs& call) {
  ArgBy by;
  {
    const SharedView view(call.args[0]);
    by = *view.custom<ArgBy>();  // the engine matched the parameter's type
  }
  if (by.form != ArgBy::Form::kId && by.form != ArgBy::Form::kLabel) {
    return std::unexpected(has_argument_mismatch("a property key, T.id or T.label as the first argument", has_by_text(by)));
  }
  if (std::optional<engine::EvalError> refused = traversal_compared(call.args[1])) {
    return std::unexpected(std::move(*refused));
  }
  if (holds_array(call.args[1])) {
    return std::unexpected(has_argument_mismatch("a value or a predicate with T.id/T.label",
                                                 "an array (use P.within([..]) to match any of several values)"));
  }
  std::vector<Dynamic> one;
  one.push_back(std::move(call.args[1]));
  if (by.form == ArgBy::Form::kId) return has_id_of(call.receiver, std::move(one), kTokenIdDepth);
  return names_or_predicate(call.receiver, "has_label", K::kHasLabel, K::kHasLabelP, std::move(one));
}

StepResult has_property_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::key(K::kHasProperty, key_arg(std::move(call.args[0]))));
}

// has(label, key, x): the label test, then has(key, x) on that; a refused x
// leaves neither.
StepResult has_label_key_value_call(const StepCallArgs& call) {
  const value::ShortString label(adapter::typed_arg(call, 0).as_string().view());
  const ScriptGraphTraversalSource labelled =
      append_step_record(call.receiver, records::names(K::kHasLabel, {label}));
  return has_key_value(labelled, call.context, std::move(call.args[1]), std::move(call.args[2]));
}

StepResult has_not_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::key(K::kHasNot, key_arg(std::move(call.args[0]))));
}

// ---- is, where ----

StepResult is_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ArgP p, dynamic_to_source_argument(call.args[0]));
  return append_step_record(call.receiver, records::predicate(K::kIs, std::move(p)));
}

StepResult where_t_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ChildTraversal child, traversal_arg(call.context, std::move(call.args[0])));
  std::vector<ChildTraversal> children;
  children.push_back(std::move(child));
  return append_step_record(call.receiver, records::children(K::kWhereT, std::move(children)));
}

StepResult where_p_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ArgP p, dynamic_to_source_argument(call.args[0]));
  return append_step_record(call.receiver, records::predicate(K::kWhereP, std::move(p)));
}

// where(x): a traversal as where_t, anything else as where_p.
StepResult where_call(const StepCallArgs& call) {
  if (traversal_of(call.args[0]) != nullptr) return where_t_call(call);
  return where_p_call(call);
}

// where(label, x): the predicate is read first, then the label.
StepResult where_label_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ArgP p, dynamic_to_source_argument(call.args[1]));
  const value::ShortString label(adapter::typed_arg(call, 0).as_string().view());
  return append_step_record(call.receiver, records::where_label(label, std::move(p)));
}

using engine::kArrayType;
using engine::kDynamicType;
using engine::kStringType;
constexpr FormShape kHasList = FormShape::kList;
constexpr engine::TypeWord kHasByType = engine::custom_type_word<ArgBy>();

constexpr StepForm kHasForms[] = {
    {.name = "has_id", .build = has_id_call, .wants_context = true, .shape = kHasList, .min_arguments = 1,
     .fallible = true},
    {.name = "has_key", .build = has_key_call, .shape = kHasList, .min_arguments = 1, .fallible = true},
    {.name = "has_label", .build = has_any_label_call},
    {.name = "has_label", .build = has_label_call, .shape = kHasList, .min_arguments = 1, .fallible = true},
    {.name = "has_value", .params = {kDynamicType}, .build = has_value_call, .wants_context = true, .fallible = true},
    {.name = "has_value",
     .params = {kArrayType},
     .build = has_value_array_call,
     .wants_context = true,
     .extra_name = "has_value_any",
     .fallible = true},
    {.name = "has_value",
     .build = has_value_arguments_call,
     .wants_context = true,
     .shape = kHasList,
     .extra_name = "has_value_any",
     .min_arguments = 2,
     .fallible = true},
    {.name = "has_value_p", .params = {kDynamicType}, .build = has_value_p_call, .camel_alias = false,
     .fallible = true},
    {.name = "has_p", .params = {kDynamicType, kDynamicType}, .build = has_p_call, .camel_alias = false,
     .fallible = true},
    {.name = "has", .params = {kDynamicType, kDynamicType}, .build = has_key_value_call, .wants_context = true,
     .fallible = true},
    {.name = "has", .params = {kHasByType, kDynamicType}, .build = has_token_call, .fallible = true},
    {.name = "has", .params = {kDynamicType}, .build = has_property_call},
    {.name = "has",
     .params = {kStringType, kDynamicType, kDynamicType},
     .build = has_label_key_value_call,
     .wants_context = true,
     .fallible = true},
    {.name = "has_not", .params = {kDynamicType}, .build = has_not_call},
    {.name = "is", .params = {kDynamicType}, .build = is_call, .extra_name = "is_", .fallible = true},
    {.name = "where", .params = {kDynamicType}, .build = where_call, .fallible = true},
    {.name = "where", .params = {kStringType, kDynamicType}, .build = where_label_call, .fallible = true},
    {.name = "where_p", .params = {kDynamicType}, .build = where_p_call, .camel_alias = false, .fallible = true},
    {.name = "where_t", .params = {kDynamicType}, .build = where_t_call, .camel_alias = false, .fallible = true},
};

}  // namespace

std::span<const StepForm> has_step_forms() { return kHasForms; }

}  // namespace knotwarden::script::internal
