// Traversal, selector and by() arguments: the readers that turn a script
// value into a child traversal or a by() argument for a StepCall. Short
// forms (choose(T.label), choose(P.gt(30), ..)) become anonymous one-step
// traversals here, at recording time, so that the compiler only ever meets
// child traversals.
//
// A child traversal is a copy of the script's traversal value: its records
// and options are the value's own (records are shared, never changed), its
// binding (run context and graph) shared; appending to the copy leaves the
// value it came from unchanged. Script worker thread only; every reader
// releases its argument.
#pragma once

#include <string_view>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"

namespace knotwarden::script {

using ArgBy = traversal::compiler::ByArg;
using ChildTraversal = traversal::compiler::ScriptGraphTraversalSource;
inline constexpr std::string_view kArgByTypePath = "knotwarden::script::tokens::by::ArgBy";

// A traversal value (a copy of it), a schema document (a traversal over a
// new empty graph of its own that infers the document's schema), else the
// data-type mismatch naming "a traversal (__.out(), ...)". A closure is
// refused as an argument mismatch of `step` (the call context's function
// when empty).
engine::EngineResult<ChildTraversal> traversal_arg(const engine::CallContext* ctx, engine::Dynamic v,
                                                   std::string_view step = {});

// union(..), coalesce(..), and(..), or(..): each value through traversal_arg,
// in order; the first refusal fails the whole list.
engine::EngineResult<std::vector<ChildTraversal>> traversal_list_arg(const engine::CallContext* ctx,
                                                                    std::vector<engine::Dynamic> values,
                                                                    std::string_view step = {});

// A traversal of the one record, without a graph: detached and anonymous.
ChildTraversal one_step_traversal(traversal::compiler::StepCall call);

// choose(x) and branch(x): a traversal, or T.label / T.id as a one-step
// label() / id() traversal.
engine::EngineResult<ChildTraversal> selector_arg(std::string_view step, engine::Dynamic v);
// The condition of choose(c, t[, e]): a traversal, or a predicate as a
// one-step is(p) traversal.
engine::EngineResult<ChildTraversal> choose_condition_arg(engine::Dynamic v);

// by(x): a JSON path, a key given as a number, boolean or string, a list of
// vertex labels, a by() token or a traversal.
engine::EngineResult<ArgBy> by_arg(engine::Dynamic v);
// The refusal of a label list with an element of that type.
engine::EvalError label_list_error(std::string_view element_type);

// merge_v(x), merge_e(x), option(Merge..., x): unit and object maps as
// property entries, a traversal as a child, anything else as a value under
// `limit`.
engine::EngineResult<traversal::compiler::MergeArgs> merge_map_arg(engine::Dynamic v, std::uint64_t limit);

}  // namespace knotwarden::script

namespace knotwarden::engine {
template <>
struct CustomTypeName<script::ArgBy> {
  static constexpr std::string_view value = script::kArgByTypePath;
};
}  // namespace knotwarden::engine
