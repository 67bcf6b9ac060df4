// The string steps and math().
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/internal/typed_args.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script::internal {

namespace {

using engine::Dynamic;
using records::TextFn;

// Reads argument i as a string with no way to fail, so a row that uses it must declare kStringType
// at that position, as math, conjoin and format do.
value::ShortString string_text_param(const StepCallArgs& call, std::size_t i) {
  return value::ShortString(adapter::typed_arg(call, i).as_string().view());
}

// The step kind is a template argument, so each instantiation is a plain function that fits a
// row's build field. The text is recorded without being interpreted: math("_ * ") is accepted
// here, and conjoin("") keeps its empty text.
template <K kKind>
StepResult string_text_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::text(kKind, string_text_param(call, 0)));
}

template <TextFn kFn>
StepResult string_fn_call(const StepCallArgs& call) {
  // With no scope written the record gets nullopt, whereas the short forms of replace and split
  // fill in Scope::kGlobal.
  return append_step_record(call.receiver, records::text_fn(kFn, std::nullopt));
}

template <TextFn kFn>
StepResult string_fn_scope_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::text_fn(kFn, token_param<Scope>(call, 0)));
}

// replace(search, replacement) and replace(Scope, search, replacement): the
// texts after the scope, search first.
StepResult string_replace_in(const StepCallArgs& call, Scope scope, std::size_t first) {
  // `first` is the position after any scope: replace(local, "a", ()) comes with first = 1, so the
  // search is args[1] and the replacement args[2]. string_arg turns () into nullopt, and an error
  // from it ends the call before a record is appended. The arguments are moved from, so each
  // position may be read only once.
  KW_ASSIGN_OR_RETURN(std::optional<value::ShortString> search, string_arg("replace", std::move(call.args[first])));
  KW_ASSIGN_OR_RETURN(std::optional<value::ShortString> replacement,
                      string_arg("replace", std::move(call.args[first + 1])));
  return append_step_record(call.receiver, records::replace(std::move(search), std::move(replacement), scope));
}

StepResult replace_call(const StepCallArgs& call) { return string_replace_in(call, Scope::kGlobal, 0); }
StepResult replace_scope_call(const StepCallArgs& call) {
  return string_replace_in(call, token_param<Scope>(call, 0), 1);
}

StepResult string_split_in(const StepCallArgs& call, Scope scope, std::size_t at) {
  // `at` is 0 for split(separator) and 1 when a scope comes first. A () separator becomes nullopt,
  // which stays distinct from the empty string of split(local, "").
  KW_ASSIGN_OR_RETURN(std::optional<value::ShortString> separator, string_arg("split", std::move(call.args[at])));
  return append_step_record(call.receiver, records::split(std::move(separator), scope));
}

StepResult split_call(const StepCallArgs& call) { return string_split_in(call, Scope::kGlobal, 0); }
StepResult split_scope_call(const StepCallArgs& call) { return string_split_in(call, token_param<Scope>(call, 0), 1); }

StepResult concat_empty_call(const StepCallArgs& call) {
  // The explicit vector type selects the value form of records::concat, since the function also
  // takes a vector of child traversals.
  return append_step_record(call.receiver, records::concat(std::vector<value::Value>{}));
}

// concat(..): texts (any values: the step decides what it joins) or child
// traversals, never both.
StepResult concat_call(const StepCallArgs& call) {
  // A list argument stays one item: concat(["a", "b"]) yields a single value that is a list of
  // two, while concat("a", "b") yields two values.
  std::vector<Dynamic> items = adapter::take_list(call);
  std::size_t traversals = 0;
  for (const Dynamic& item : items) traversals += holds_custom<ChildTraversal>(item) ? 1 : 0;
  // This check must come before the mixture check: concat("-", "x") counts 0 traversals among 2
  // items, which the comparison below would refuse.
  if (traversals == 0) {
    KW_ASSIGN_OR_RETURN(std::vector<value::Value> values, value_list_arg(call.context, std::move(items)));
    return append_step_record(call.receiver, records::concat(std::move(values)));
  }
  // concat("-", __.values("age")) counts 1 traversal among 2 items and is refused here, before an
  // item is converted or a record appended.
  if (traversals != items.size()) {
    return std::unexpected(
        argument_mismatch("concat", "only strings or only traversals", "strings mixed with traversals"));
  }
  KW_ASSIGN_OR_RETURN(std::vector<ChildTraversal> children, traversal_list_arg(call.context, std::move(items)));
  return append_step_record(call.receiver, records::concat(std::move(children)));
}

StepResult reverse_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::bare(K::kReverse));
}

StepResult substring_call(const StepCallArgs& call) {
  // int_param saturates at the 32-bit limits, so substring(0, 4294967296) records the end
  // 2147483647. The scope stays nullopt in this form.
  return append_step_record(call.receiver, records::substring(std::nullopt, int_param(call, 0), int_param(call, 1)));
}
StepResult substring_start_call(const StepCallArgs& call) {
  // Unlike the form with two positions, this one records Scope::kGlobal: substring(-2) becomes
  // global, start -2 and no end.
  return append_step_record(call.receiver, records::substring(Scope::kGlobal, int_param(call, 0), std::nullopt));
}
StepResult substring_scope_call(const StepCallArgs& call) {
  return append_step_record(call.receiver,
                            records::substring(token_param<Scope>(call, 0), int_param(call, 1), std::nullopt));
}
// The scope shifts the positions by one: for substring(local, 1, 3) the start is args[1] and the
// end args[2].
StepResult substring_scope_end_call(const StepCallArgs& call) {
  return append_step_record(call.receiver,
                            records::substring(token_param<Scope>(call, 0), int_param(call, 1), int_param(call, 2)));
}

using engine::kDynamicType;
using engine::kIntType;
using engine::kStringType;

// Overloads of one name differ by argument count or by a leading kScopeParam, as in substring(1,
// 3) against substring(local, 1). replace and split declare kDynamicType so that () can reach
// string_arg as well as a string. In this table fallible marks the rows whose builders convert
// arguments with KW_ASSIGN_OR_RETURN, and only concat_call reads the context, hence its
// wants_context. A builder that gains such a conversion needs its row updated too.
constexpr StepForm kStringForms[] = {
    {.name = "math", .params = {kStringType}, .build = string_text_call<K::kMath>},
    {.name = "replace", .params = {kDynamicType, kDynamicType}, .build = replace_call, .fallible = true},
    {.name = "replace", .params = {kScopeParam, kDynamicType, kDynamicType}, .build = replace_scope_call,
     .fallible = true},
    {.name = "conjoin", .params = {kStringType}, .build = string_text_call<K::kConjoin>},
    {.name = "concat", .build = concat_empty_call},
    {.name = "concat", .build = concat_call, .wants_context = true, .shape = FormShape::kArguments, .min_arguments = 1,
     .fallible = true},
    {.name = "format", .params = {kStringType}, .build = string_text_call<K::kFormat>},
    {.name = "split", .params = {kDynamicType}, .build = split_call, .fallible = true},
    {.name = "split", .params = {kScopeParam, kDynamicType}, .build = split_scope_call, .fallible = true},
    {.name = "reverse", .build = reverse_call},
    {.name = "length", .build = string_fn_call<TextFn::kLength>},
    {.name = "length", .params = {kScopeParam}, .build = string_fn_scope_call<TextFn::kLength>},
    {.name = "trim", .build = string_fn_call<TextFn::kTrim>},
    {.name = "trim", .params = {kScopeParam}, .build = string_fn_scope_call<TextFn::kTrim>},
    {.name = "l_trim", .build = string_fn_call<TextFn::kLTrim>},
    {.name = "l_trim", .params = {kScopeParam}, .build = string_fn_scope_call<TextFn::kLTrim>},
    {.name = "r_trim", .build = string_fn_call<TextFn::kRTrim>},
    {.name = "r_trim", .params = {kScopeParam}, .build = string_fn_scope_call<TextFn::kRTrim>},
    {.name = "to_lower", .build = string_fn_call<TextFn::kToLower>},
    {.name = "to_lower", .params = {kScopeParam}, .build = string_fn_scope_call<TextFn::kToLower>},
    {.name = "to_upper", .build = string_fn_call<TextFn::kToUpper>},
    {.name = "to_upper", .params = {kScopeParam}, .build = string_fn_scope_call<TextFn::kToUpper>},
    {.name = "substring", .params = {kIntType, kIntType}, .build = substring_call},
    {.name = "substring", .params = {kIntType}, .build = substring_start_call},
    {.name = "substring", .params = {kScopeParam, kIntType}, .build = substring_scope_call},
    {.name = "substring", .params = {kScopeParam, kIntType, kIntType}, .build = substring_scope_end_call},
};

}  // namespace

// The span points at a constexpr array of static storage, so it stays valid for the whole program;
// step_form_tables() collects it with the other families for registration.
std::span<const StepForm> string_step_forms() { return kStringForms; }

}  // namespace knotwarden::script::internal
