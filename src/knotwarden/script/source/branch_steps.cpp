// Branching and repetition: union, coalesce, choose, branch, option, the
// local and mapped children, and repeat with its modulators.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/source/internal/typed_args.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script::internal {

namespace {

using engine::Dynamic;
using traversal::step::Pick;

// The step a refusal names: as the script called it where the call says.
template <K kKind>
std::string_view step_name(const StepCallArgs& call) {
  // A step can have more than one spelling in scripts, so the name used in the call wins, and the
  // name belonging to the kind serves only when the call carries none.
  return call.name.empty() ? traversal::compiler::step_call_name(kKind) : call.name;
}

// Serves union and coalesce, which differ here only in the kind recorded. An empty list is left to
// the table: coalesce sets min_arguments to 1 there, and union sets no minimum.
template <K kKind>
StepResult branch_children_call(const StepCallArgs& call) {
  // The append comes after every conversion, here and in the builders below, so a refused argument
  // returns early and no step is recorded.
  KW_ASSIGN_OR_RETURN(std::vector<ChildTraversal> children,
                      traversal_list_arg(call.context, adapter::take_list(call), step_name<kKind>(call)));
  return append_step_record(call.receiver, records::children(kKind, std::move(children)));
}

// The builder for steps holding exactly one child, until included: it is recorded as a step of its
// own and is not folded into the repeat beside it. The argument is moved out of the call, so it
// can be read only once.
template <K kKind>
StepResult branch_child_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ChildTraversal child, traversal_arg(call.context, std::move(call.args[0]), step_name<kKind>(call)));
  return append_step_record(call.receiver, records::children(kKind, {std::move(child)}));
}

// Without a third argument the false branch is recorded as nullopt, which keeps "no else branch"
// distinct from an else branch that was given.
StepResult choose_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ChildTraversal condition, choose_condition_arg(std::move(call.args[0])));
  KW_ASSIGN_OR_RETURN(ChildTraversal on_true, traversal_arg(call.context, std::move(call.args[1])));
  return append_step_record(call.receiver, records::choose(std::move(condition), std::move(on_true), std::nullopt));
}

// Arguments are converted from left to right, so when several are bad the script hears about the
// first one.
StepResult choose_if_else_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ChildTraversal condition, choose_condition_arg(std::move(call.args[0])));
  KW_ASSIGN_OR_RETURN(ChildTraversal on_true, traversal_arg(call.context, std::move(call.args[1])));
  KW_ASSIGN_OR_RETURN(ChildTraversal on_false, traversal_arg(call.context, std::move(call.args[2])));
  return append_step_record(call.receiver,
                            records::choose(std::move(condition), std::move(on_true), std::move(on_false)));
}

// Handles choose and branch with a lone selector. Any kind other than kBranch is called "choose"
// in a refusal, so using this template for a further step means extending that test as well.
template <K kKind>
StepResult selector_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ChildTraversal selector, selector_arg(kKind == K::kBranch ? "branch" : "choose",
                                                            std::move(call.args[0])));
  return append_step_record(call.receiver, records::children(kKind, {std::move(selector)}));
}

// option(key, x): a Merge key makes x the map of merge_v()/merge_e();
// any other key takes x as the branch, read before the key.
StepResult option_call(const StepCallArgs& call) {
  const std::uint64_t limit = max_value_depth_of(call.context);
  Dynamic& key = call.args[0];
  // The token is copied out inside a short block, so the view on the key has ended before the
  // other argument is converted.
  std::optional<Merge> merge;
  {
    const SharedView view(key);
    if (const Merge* m = view.custom<Merge>()) merge = *m;
  }
  // No cardinality was passed in this form, hence nullopt; the three-argument form supplies one.
  if (merge) {
    KW_ASSIGN_OR_RETURN(traversal::compiler::MergeArgs argument, merge_map_arg(std::move(call.args[1]), limit));
    return append_step_record(call.receiver, records::merge_option(std::move(argument), *merge, std::nullopt));
  }
  // Converting the branch first decides which message appears when both arguments are bad: the
  // branch's refusal is the one reported.
  KW_ASSIGN_OR_RETURN(ChildTraversal branch, traversal_arg(call.context, std::move(call.args[1])));
  std::optional<ArgP> predicate;
  std::optional<Pick> pick;
  {
    // The kinds of key are told apart by the type held inside: a traversal returns from within the
    // block, while a predicate or Pick is copied out and handled after it. The view must be closed
    // by then, because the last case moves the key away.
    const SharedView view(key);
    if (view.custom<ChildTraversal>() != nullptr) {
      ChildTraversal key_traversal = *view.custom<ChildTraversal>();
      return append_step_record(call.receiver, records::option(std::move(key_traversal), std::move(branch)));
    }
    if (const ArgP* p = view.custom<ArgP>()) predicate = *p;
    if (const Pick* p = view.custom<Pick>()) pick = *p;
  }
  if (predicate) {
    // The predicate is compiled while the step is being recorded, so one that does not compile is
    // refused at the option() call itself.
    Result<value::Predicate> compiled = traversal::compiler::compile_predicate(*predicate);
    if (!compiled.has_value()) return std::unexpected(raise_traverser_error(std::move(compiled.error())));
    return append_step_record(call.receiver, records::option(std::move(*compiled), std::move(branch)));
  }
  if (pick) return append_step_record(call.receiver, records::option(*pick, std::move(branch)));
  // What is left is treated as a plain value. For option(1, x) the key is not a Merge, x is
  // converted, none of the types above match, and 1 is recorded as the key. An empty result here
  // is reported as nesting beyond the depth limit.
  std::optional<value::Value> v = dynamic_to_value(std::move(key), limit);
  if (!v) return std::unexpected(value_depth_error(limit));
  return append_step_record(call.receiver, records::option(std::move(*v), std::move(branch)));
}

// The token and cardinality are read without a check because the form's parameter types already
// admit nothing else; only the map in the middle can be refused.
StepResult merge_option_call(const StepCallArgs& call) {
  const Merge token = token_param<Merge>(call, 0);
  const Cardinality cardinality = token_param<Cardinality>(call, 2);
  KW_ASSIGN_OR_RETURN(traversal::compiler::MergeArgs argument,
                      merge_map_arg(std::move(call.args[1]), max_value_depth_of(call.context)));
  return append_step_record(call.receiver, records::merge_option(std::move(argument), token, cardinality));
}

StepResult repeat_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ChildTraversal body, traversal_arg(call.context, std::move(call.args[0])));
  return append_step_record(call.receiver, records::repeat(std::nullopt, std::move(body)));
}

// The form's first parameter is a string type, so the name is read directly as one. Only the body
// can be refused, and an unnamed repeat records nullopt in the name's place.
StepResult named_repeat_call(const StepCallArgs& call) {
  value::ShortString name(adapter::typed_arg(call, 0).as_string().view());
  KW_ASSIGN_OR_RETURN(ChildTraversal body, traversal_arg(call.context, std::move(call.args[1])));
  return append_step_record(call.receiver, records::repeat(std::move(name), std::move(body)));
}

// The loop counts 32 bits of iterations; a count outside them is refused
// rather than wrapped.
StepResult times_call(const StepCallArgs& call) {
  // Held in 64 bits so that the comparison below happens at full width, before anything is
  // narrowed.
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::int64_t n = int_param(call, 0);
  // Both ends matter: a bare cast would turn -1 into 4294967295 iterations and 4294967296 into 0.
  // Zero itself is accepted.
  if (n < 0 || n > kMax) {
    return std::unexpected(engine::runtime_error_from_string("times() expects a number of iterations from 0 to " +
                                                      std::to_string(kMax) + ", got " + std::to_string(n)));
  }
  return append_step_record(call.receiver, records::times(static_cast<std::uint32_t>(n)));
}

// Nothing is converted here, so nothing can be refused, and this is the one row of the table not
// marked fallible.
StepResult emit_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::emit(std::nullopt));
}

StepResult emit_child_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ChildTraversal condition, traversal_arg(call.context, std::move(call.args[0])));
  return append_step_record(call.receiver, records::emit(std::move(condition)));
}

using engine::kDynamicType;

// Rows sharing a name are told apart by their parameters: choose takes a selector alone, a
// condition with one branch, or a condition with two. A builder reads its arguments by position,
// so a row's params and its build function have to change together. Both option rows set
// wants_context, and their builders take the value depth limit from that context.
constexpr StepForm kBranchForms[] = {
    {.name = "coalesce",
     .build = branch_children_call<K::kCoalesce>,
     .shape = FormShape::kList,
     .min_arguments = 1,
     .array_form = false,
     .fallible = true},
    {.name = "union", .build = branch_children_call<K::kUnion>, .shape = FormShape::kList, .array_form = false,
     .fallible = true},
    {.name = "optional", .params = {kDynamicType}, .build = branch_child_call<K::kOptional>, .fallible = true},
    {.name = "local", .params = {kDynamicType}, .build = branch_child_call<K::kLocal>, .fallible = true},
    {.name = "map", .params = {kDynamicType}, .build = branch_child_call<K::kMap>, .fallible = true},
    {.name = "flat_map", .params = {kDynamicType}, .build = branch_child_call<K::kFlatMap>, .fallible = true},
    {.name = "side_effect", .params = {kDynamicType}, .build = branch_child_call<K::kSideEffect>, .fallible = true},
    {.name = "choose", .params = {kDynamicType, kDynamicType, kDynamicType}, .build = choose_if_else_call,
     .fallible = true},
    {.name = "choose", .params = {kDynamicType, kDynamicType}, .build = choose_call, .fallible = true},
    {.name = "choose", .params = {kDynamicType}, .build = selector_call<K::kChoose>, .fallible = true},
    {.name = "branch", .params = {kDynamicType}, .build = selector_call<K::kBranch>, .fallible = true},
    {.name = "option", .params = {kDynamicType, kDynamicType}, .build = option_call, .wants_context = true,
     .fallible = true},
    {.name = "option",
     .params = {kMergeParam, kDynamicType, kCardinalityParam},
     .build = merge_option_call,
     .wants_context = true,
     .fallible = true},
    {.name = "repeat", .params = {kDynamicType}, .build = repeat_call, .fallible = true},
    {.name = "repeat", .params = {engine::kStringType, kDynamicType}, .build = named_repeat_call, .fallible = true},
    {.name = "times", .params = {engine::kIntType}, .build = times_call, .fallible = true},
    {.name = "until", .params = {kDynamicType}, .build = branch_child_call<K::kUntil>, .fallible = true},
    {.name = "emit", .build = emit_call},
    {.name = "emit", .params = {kDynamicType}, .build = emit_child_call, .fallible = true},
};

}  // namespace

// The span refers to a constant array with static storage, so callers may keep it for the life of
// the program.
std::span<const StepForm> branch_step_forms() { return kBranchForms; }

}  // namespace knotwarden::script::internal
