// The step-form tables of this folder, one per step family; the traversal
// API registers them in this order.
#pragma once

#include <span>

#include "knotwarden/script/adapter/step_form.hpp"

namespace knotwarden::script::internal {

// v, e, inject and the source options (with_sack, with_bulk, with_path,
// with_side_effect).
std::span<const adapter::StepForm> source_step_forms();
// out, in, both, out_e, in_e, both_e, out_v, in_v, both_v, other_v.
std::span<const adapter::StepForm> navigation_step_forms();
// The steps the first scripts need beyond those (values, count), until
// their families register them.
std::span<const adapter::StepForm> main_road_step_forms();

}  // namespace knotwarden::script::internal
