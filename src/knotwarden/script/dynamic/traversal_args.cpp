/*
 * Turns script values into the child traversals, by() arguments and merge arguments that step
 * records carry. Each reader tests the value through a SharedView, copies out what it recognises
 * and otherwise returns a refusal as an engine error. Short forms are rewritten by
 * one_step_traversal, so selector_arg and choose_condition_arg hand on the same type as
 * traversal_arg. Views are scoped so that their borrows end before a value is moved on.
 */
#include "knotwarden/script/dynamic/traversal_args.hpp"

#include <utility>

#include "knotwarden/graph/shared_graph.hpp"
#include "knotwarden/script/access.hpp"
#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/json_values.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/source/script_traversal.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;
using traversal::compiler::StepCall;
using traversal::compiler::StepCallKind;

constexpr std::string_view kByExpected =
    "a property key string, a list of label strings, a By token, a Column, an Order or a traversal";

// The traversal a value holds (through cells no writer holds), or null.
const ChildTraversal* held_traversal(const SharedView& view) { return view.custom<ChildTraversal>(); }

// What empty() gives inside the running script: a traversal over a new
// empty graph of its own, checked against the run's authorizer.
ChildTraversal empty_graph_source(const engine::CallContext* ctx) {
  return fresh_graph_source(access_of_call(ctx));
}

}  // namespace

ChildTraversal one_step_traversal(StepCall call) {
  ChildTraversal t;
  // Both flags are set before append, because its result is what the caller receives.
  t.detached = true;
  t.anonymous = true;
  return t.append(std::move(call));
}

engine::EngineResult<ChildTraversal> traversal_arg(const engine::CallContext* ctx, Dynamic v, std::string_view step) {
  {
    const SharedView view(v);
    if (const ChildTraversal* t = held_traversal(view)) return *t;
  }
  if (is_schema_document(v)) {
    return empty_graph_source(ctx).append(StepCall(StepCallKind::kInferSchema));
  }
  // A closure where a child traversal goes (map(|v| ...)) is the dialect's
  // refusal, with its help, and raised as the dialect's errors are, so a
  // loop that catches it meets the run's operation limit as any other.
  if (v.tag() == DynamicTag::FnPtr) {
    // The name in the message is the given step, else the called function's name, else "a step"
    // when there is no context or its name is empty. Pointing the view at ctx->fn_name is enough,
    // as argument_mismatch copies the text.
    if (step.empty() && ctx != nullptr) step = ctx->fn_name;
    return std::unexpected(argument_mismatch(step.empty() ? std::string_view("a step") : step,
                                             "a traversal (__.out(), ...); steps take no closures", "a closure"));
  }
  return std::unexpected(data_type_mismatch("a traversal (__.out(), ...)", v));
}

engine::EngineResult<std::vector<ChildTraversal>> traversal_list_arg(const engine::CallContext* ctx,
                                                                    std::vector<Dynamic> values,
                                                                    std::string_view step) {
  std::vector<ChildTraversal> out;
  out.reserve(values.size());
  for (Dynamic& v : values) {
    // Returns from the whole function on the first refusal, dropping the traversals already read;
    // later values are not looked at.
    KW_ASSIGN_OR_RETURN(ChildTraversal t, traversal_arg(ctx, std::move(v), step));
    out.push_back(std::move(t));
  }
  return out;
}

engine::EngineResult<ChildTraversal> selector_arg(std::string_view step, Dynamic v) {
  {
    const SharedView view(v);
    if (const ChildTraversal* t = held_traversal(view)) return *t;
    // T.label and T.id arrive as ArgBy tokens. Tokens of other forms match neither test and fall
    // through to the refusal below.
    if (const ArgBy* by = view.custom<ArgBy>()) {
      if (by->form == ArgBy::Form::kLabel) return one_step_traversal(StepCall(StepCallKind::kLabel));
      if (by->form == ArgBy::Form::kId) return one_step_traversal(StepCall(StepCallKind::kId));
    }
  }
  return std::unexpected(argument_mismatch_of_value(step, "a traversal, T.label or T.id", v));
}

engine::EngineResult<ChildTraversal> choose_condition_arg(Dynamic v) {
  {
    const SharedView view(v);
    if (const ChildTraversal* t = held_traversal(view)) return *t;
    if (const ArgP* p = view.custom<ArgP>()) {
      // choose(P.gt(30), ..) thus gets the condition is(P.gt(30)), a child traversal like any
      // other. The two remaining members of PredicateArgs stay empty.
      return one_step_traversal(StepCall(StepCallKind::kIs, traversal::compiler::PredicateArgs{*p, {}, {}}));
    }
  }
  return std::unexpected(argument_mismatch_of_value("choose", "a traversal or a predicate (P.gt(1), ...)", v));
}

engine::EvalError label_list_error(std::string_view element_type) {
  return argument_mismatch("by", "a list of vertex-label strings",
                           "a list with an element of type " + std::string(element_type));
}

engine::EngineResult<ArgBy> by_arg(Dynamic v) {
  // The view may last for the whole function here because `v` is only read, never moved; results
  // are copies and hold no pointer into it.
  const SharedView view(v);
  // Column and Order are both stored as a bare number in `token`, so `form` must be set with it to
  // tell which enumeration the number belongs to.
  ArgBy by;
  // by() tokens: a Column or an Order as the sort key of order().
  if (const Column* column = view.custom<Column>()) {
    by.form = ArgBy::Form::kColumn;
    by.token = static_cast<std::uint8_t>(*column);
    return by;
  }
  if (const Order* order = view.custom<Order>()) {
    by.form = ArgBy::Form::kOrder;
    by.token = static_cast<std::uint8_t>(*order);
    return by;
  }
  if (const value::JsonPathRef* path = view.custom<value::JsonPathRef>()) {
    by.form = ArgBy::Form::kJsonPath;
    by.path = *path;
    return by;
  }
  // is() is true only for a readable value, so view.get() cannot be null in this branch.
  if (view.is(DynamicTag::Int) || view.is(DynamicTag::Float) || view.is(DynamicTag::Bool) ||
      view.is(DynamicTag::Str)) {
    by.form = ArgBy::Form::kProperty;
    by.key = name_of_value(*view.get());
    return by;
  }
  if (view.is(DynamicTag::Array)) {
    by.form = ArgBy::Form::kLabelList;
    // Elements may sit in cells of their own, hence a view for each. One element that is not a
    // string refuses the whole list, while an empty array passes as a label list without labels.
    for (const Dynamic& item : view.get()->as_array()) {
      const SharedView label(item);
      if (!label.is(DynamicTag::Str)) return std::unexpected(label_list_error(friendly_type_name_of(item)));
      by.labels.emplace_back(label.get()->as_string().view());
    }
    return by;
  }
  // A ready By token is copied whole, with the form it already carries, so the `by` built above is
  // not used.
  if (const ArgBy* token = view.custom<ArgBy>()) return *token;
  if (const ChildTraversal* t = held_traversal(view)) {
    by.form = ArgBy::Form::kTraversal;
    by.child.push_back(*t);
    return by;
  }
  return std::unexpected(data_type_mismatch(kByExpected, v));
}

engine::EngineResult<traversal::compiler::MergeArgs> merge_map_arg(Dynamic v, std::uint64_t limit) {
  using traversal::compiler::MergeArgs;
  MergeArgs merge;
  {
    const SharedView view(v);
    // Unit returns the default MergeArgs with no entries, in the same form as an object map, since
    // neither branch sets `form`.
    if (view.is(DynamicTag::Unit)) return merge;
    if (view.is(DynamicTag::Map)) {
      KW_ASSIGN_OR_RETURN(merge.entries, property_map_arg(view.get()->as_map(), limit));
      return merge;
    }
    // A traversal must be caught before the general conversion below, which would take it as a
    // plain value.
    if (held_traversal(view) != nullptr) {
      merge.form = MergeArgs::Form::kTraversal;
      merge.child.push_back(*held_traversal(view));
      return merge;
    }
  }
  // The conversion takes `v` by move, so the view had to end with the block above; a live one
  // would still hold borrows on its cells. An empty result is reported as the depth error for the
  // same `limit`.
  std::optional<value::Value> converted = dynamic_to_value(std::move(v), limit);
  if (!converted) return std::unexpected(value_depth_error(limit));
  merge.form = MergeArgs::Form::kValue;
  merge.value = std::move(*converted);
  return merge;
}

}  // namespace knotwarden::script
