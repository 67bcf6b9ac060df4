// The step-form tables of this folder, one per step family, each in a file
// of its own (<family>_steps.cpp); the traversal API registers them in the
// order listed here. The names a family file needs from the frame are
// brought in once below, so the family files hold only their builders and
// their rows.
#pragma once

#include <span>

#include "knotwarden/script/adapter/step_form.hpp"
#include "knotwarden/traversal/compiler/step_call_kind.hpp"
#include "knotwarden/traversal/compiler/step_records.hpp"

namespace knotwarden::script::internal {

namespace records = traversal::compiler::records;
using adapter::FormShape;
using adapter::StepCallArgs;
using adapter::StepForm;
using adapter::StepResult;
using traversal::compiler::append_step_record;
using K = traversal::compiler::StepCallKind;
using traversal::compiler::KeyArgs;
using traversal::compiler::StepCall;

// The builder of a form that takes nothing and records its kind alone.
template <K kKind>
StepResult bare_step(const StepCallArgs& call) {
  return append_step_record(call.receiver, records::bare(kKind));
}

// v, e, inject and the source options (with_sack, with_bulk, with_path,
// with, with_side_effect).
std::span<const StepForm> source_step_forms();
// add_v, add_e, property, drop, merge_v, merge_e, side effects and labels.
std::span<const StepForm> mutation_step_forms();
// has and its forms, has_id, has_label, has_key, has_value, has_not, is.
std::span<const StepForm> has_step_forms();
// and, or, not, filter, where, all, any, none, coin, simple/cyclic path.
std::span<const StepForm> logic_step_forms();
// union, coalesce, choose, branch, option, local, flat_map, optional,
// repeat, times, until, emit.
std::span<const StepForm> branch_step_forms();
// out, in, both, out_e, in_e, both_e, out_v, in_v, both_v, other_v.
std::span<const StepForm> navigation_step_forms();
// to, to_e, to_v by a Direction, and from/to naming the ends of a new edge.
std::span<const StepForm> directed_step_forms();
// as_string, as_bool, as_number, cast and the list functions.
std::span<const StepForm> cast_list_step_forms();
// values, properties, element_map, value_map, id, label, key, value,
// project, json and glob paths.
std::span<const StepForm> projection_step_forms();
// as, select, path, loops, sack, constant, cap and their kin.
std::span<const StepForm> selection_step_forms();
// concat, split, replace, trims, case, substring, format, math.
std::span<const StepForm> string_step_forms();
// count, fold, group, order, sum, limit, range, sample, dedup, by.
std::span<const StepForm> barrier_step_forms();

// Every family's table above, in registration order.
std::span<const std::span<const StepForm>> step_form_tables();

}  // namespace knotwarden::script::internal
