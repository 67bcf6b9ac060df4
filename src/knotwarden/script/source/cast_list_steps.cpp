// Conversions of values and the functions that combine lists.
#include <optional>
#include <utility>

#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/internal/typed_args.hpp"

namespace knotwarden::script::internal {

namespace {

using traversal::step::ListFunction;
using value::CastPolicy;
using value::GType;

// combine(x) and its kin: a traversal argument is a child whose results
// are the list; anything else is the list (or map) itself, whatever it is:
// the step decides when it runs what it can combine.
template <ListFunction kFn>
StepResult list_function_call(const StepCallArgs& call) {
  // The type test comes before anything is moved, because each path then moves the argument out of
  // its slot and it can be used once only.
  if (holds_custom<ChildTraversal>(call.args[0])) {
    // A child that cannot be used returns its error here, before any record is appended to the
    // receiver.
    KW_ASSIGN_OR_RETURN(ChildTraversal child, traversal_arg(call.context, std::move(call.args[0])));
    return append_step_record(call.receiver, records::list_function(kFn, std::move(child)));
  }
  // The limit belongs to the running context, so these forms need the context passed in. The same
  // number is used for the conversion and for the error text.
  const std::uint64_t limit = max_value_depth_of(call.context);
  // No value means that the argument is nested deeper than the limit. An array nested 130 deep
  // under a limit of 128 ends in value_depth_error, and the receiver gets no step.
  std::optional<value::Value> v = dynamic_to_value(std::move(call.args[0]), limit);
  if (!v) return std::unexpected(value_depth_error(limit));
  return append_step_record(call.receiver, records::list_function(kFn, std::move(*v)));
}

// Without an argument the policy is CastPolicy::error(), so `as_string()` and `as_string(error)`
// give the same record. The bool, number and cast builders below use the same default.
StepResult as_string_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::as_string(CastPolicy::error()));
}
// The type given to token_param has to agree with the parameter that the table declares at that
// index, here kCastPolicyParam at 0.
StepResult as_string_policy_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::as_string(token_param<CastPolicy>(call, 0)));
}
// Shares its name and argument count with the policy form. The declared parameter type is what
// tells the two apart, so a scope and a policy cannot be given together.
StepResult as_string_scope_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::as_string(token_param<Scope>(call, 0)));
}
StepResult as_bool_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::as_bool(CastPolicy::error()));
}
StepResult as_bool_policy_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::as_bool(token_param<CastPolicy>(call, 0)));
}
// The missing target type is recorded as nullopt and not replaced by a default type, which keeps
// `as_number()` distinct from `as_number(type)`.
StepResult as_number_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::as_number(CastPolicy::error(), std::nullopt));
}
StepResult as_number_type_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::as_number(CastPolicy::error(), token_param<GType>(call, 0)));
}
// The script gives the type first and the policy second, while the record takes them the other way
// round, hence index 1 before index 0. cast_policy_call crosses them in the same way.
StepResult as_number_policy_call(const StepCallArgs& call) {
  return append_step_record(call.receiver,
                            records::as_number(token_param<CastPolicy>(call, 1), token_param<GType>(call, 0)));
}
// Unlike as_number, cast has no form without a type, so `cast()` finds no function.
StepResult cast_type_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::cast(CastPolicy::error(), token_param<GType>(call, 0)));
}
StepResult cast_policy_call(const StepCallArgs& call) {
  return append_step_record(call.receiver,
                            records::cast(token_param<CastPolicy>(call, 1), token_param<GType>(call, 0)));
}

using engine::kDynamicType;

// Several rows may share a name as long as their parameters differ. The six list functions take a
// dynamic parameter, so an argument of any type reaches list_function_call. That builder reads the
// context and can refuse a value, and its rows are the ones that set wants_context and fallible; a
// new builder that does either needs the same flags.
constexpr StepForm kCastListForms[] = {
    {.name = "combine",
     .params = {kDynamicType},
     .build = list_function_call<ListFunction::kCombine>,
     .wants_context = true,
     .fallible = true},
    {.name = "difference",
     .params = {kDynamicType},
     .build = list_function_call<ListFunction::kDifference>,
     .wants_context = true,
     .fallible = true},
    {.name = "disjunct",
     .params = {kDynamicType},
     .build = list_function_call<ListFunction::kDisjunct>,
     .wants_context = true,
     .fallible = true},
    {.name = "intersect",
     .params = {kDynamicType},
     .build = list_function_call<ListFunction::kIntersect>,
     .wants_context = true,
     .fallible = true},
    {.name = "merge",
     .params = {kDynamicType},
     .build = list_function_call<ListFunction::kMerge>,
     .wants_context = true,
     .fallible = true},
    {.name = "product",
     .params = {kDynamicType},
     .build = list_function_call<ListFunction::kProduct>,
     .wants_context = true,
     .fallible = true},
    {.name = "as_string", .build = as_string_call},
    {.name = "as_string", .params = {kCastPolicyParam}, .build = as_string_policy_call},
    {.name = "as_string", .params = {kScopeParam}, .build = as_string_scope_call},
    {.name = "as_bool", .build = as_bool_call},
    {.name = "as_bool", .params = {kCastPolicyParam}, .build = as_bool_policy_call},
    {.name = "as_number", .build = as_number_call},
    {.name = "as_number", .params = {kGTypeParam}, .build = as_number_type_call},
    {.name = "as_number", .params = {kGTypeParam, kCastPolicyParam}, .build = as_number_policy_call},
    {.name = "cast", .params = {kGTypeParam}, .build = cast_type_call},
    {.name = "cast", .params = {kGTypeParam, kCastPolicyParam}, .build = cast_policy_call},
};

}  // namespace

// The array has static storage, so the span stays valid for as long as the program runs.
std::span<const StepForm> cast_list_step_forms() { return kCastListForms; }

}  // namespace knotwarden::script::internal
