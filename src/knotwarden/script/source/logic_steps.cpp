// The logic filters over child traversals (and, or, not, filter), over the
// elements of a list (all, any, none), by chance (coin) and by path
// (simple_path, cyclic_path).
//
// and() and or() without arguments are the infix markers, which the
// compiler folds into and(..) / or(..) over the runs of steps around them;
// and([]) is an and over no traversal at all.
#include <utility>
#include <vector>

#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/traversal_args.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"

namespace knotwarden::script::internal {

namespace {

using engine::Dynamic;

// and(..) / or(..): one array is the list of children; among several
// arguments an array is one (refused) child.
template <K kChildren>
StepResult connective_call(const StepCallArgs& call) {
  std::vector<ChildTraversal> children;
  for (Dynamic& v : adapter::take_list(call)) {
    KW_ASSIGN_OR_RETURN(ChildTraversal child, traversal_arg(call.context, std::move(v)));
    children.push_back(std::move(child));
  }
  return append_step_record(call.receiver, records::children(kChildren, std::move(children)));
}

template <K kKind>
StepResult child_filter_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ChildTraversal child, traversal_arg(call.context, std::move(call.args[0])));
  std::vector<ChildTraversal> children;
  children.push_back(std::move(child));
  return append_step_record(call.receiver, records::children(kKind, std::move(children)));
}

template <K kKind>
StepResult list_predicate_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(ArgP p, dynamic_to_source_argument(call.args[0]));
  return append_step_record(call.receiver, records::predicate(kKind, std::move(p)));
}

StepResult coin_float_call(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::coin(adapter::typed_arg(call, 0).as_float()));
}

StepResult coin_int_call(const StepCallArgs& call) {
  return append_step_record(call.receiver,
                            records::coin(static_cast<double>(adapter::typed_arg(call, 0).as_int())));
}

using engine::kDynamicType;

constexpr StepForm kLogicForms[] = {
    {.name = "coin", .params = {engine::kFloatType}, .build = coin_float_call},
    {.name = "coin", .params = {engine::kIntType}, .build = coin_int_call},
    {.name = "simple_path", .build = bare_step<K::kSimplePath>},
    {.name = "cyclic_path", .build = bare_step<K::kCyclicPath>},
    {.name = "and", .build = bare_step<K::kAndInfix>},
    {.name = "and",
     .build = connective_call<K::kAndTraversals>,
     .shape = FormShape::kList,
     .min_arguments = 1,
     .array_form = false,
     .fallible = true},
    {.name = "not", .params = {kDynamicType}, .build = child_filter_call<K::kNot>, .fallible = true},
    {.name = "filter", .params = {kDynamicType}, .build = child_filter_call<K::kFilter>, .fallible = true},
    {.name = "or", .build = bare_step<K::kOrInfix>},
    {.name = "or",
     .build = connective_call<K::kOrTraversals>,
     .shape = FormShape::kList,
     .min_arguments = 1,
     .array_form = false,
     .fallible = true},
    {.name = "all", .params = {kDynamicType}, .build = list_predicate_call<K::kAll>, .fallible = true},
    {.name = "any", .params = {kDynamicType}, .build = list_predicate_call<K::kAny>, .fallible = true},
    {.name = "none", .params = {kDynamicType}, .build = list_predicate_call<K::kNone>, .fallible = true},
};

}  // namespace

std::span<const StepForm> logic_step_forms() { return kLogicForms; }

}  // namespace knotwarden::script::internal
