/*
 * Works out, for each pipeline entry, what has to be recorded of the paths, and rejects a plan
 * that selects a label nothing declares. The first walk gathers declared labels, label uses and
 * any deferred error in one state, which the label check then reads. If analysis is enabled and
 * labels were requested, a second walk replaces the per-entry verdicts, now knowing the full set
 * of declared labels.
 */
#include "knotwarden/traversal/plan/path_plan.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/traversal/plan/step_location.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"

namespace knotwarden::traversal {

using step::PipelineEntry;

namespace {

std::optional<Error> check_declared_labels(PathAnalysisState& state, step::Pipeline& pipeline,
                                          const PlanOrigin* origin) {
  // Either flag turns the check off for the whole plan, so an undeclared label passes here without
  // an error.
  if (state.map_producing_step_seen || state.side_effect_option_in_child_seen) return std::nullopt;
  // A set of the declared labels: a scan of them per use would cost
  // labels^2 for as(..).select(..) with thousands.
  std::unordered_set<std::string_view> declared;
  // The set holds views into state.declared_labels, which must stay unchanged while it is in use.
  declared.reserve(state.declared_labels.size());
  for (const value::ShortString& d : state.declared_labels) declared.insert(d.view());
  for (const auto& [label, name] : state.label_uses) {
    if (declared.contains(label.view())) continue;
    Error e = error::box_value_error(error::ValueOpError(error::ValueOpError::UndeclaredLabel{
        std::string(label.view())}));
    // Named at the first step, depth first, that selects the label.
    const StepTest selects = [&label](const PipelineEntry& entry) {
      const auto* map = entry.as<step::MapStep>();
      if (map == nullptr) return false;
      const std::optional<std::vector<value::ShortString>> sel = map->selected_labels();
      return sel && std::any_of(sel->begin(), sel->end(), [&](const value::ShortString& l) {
               return l.view() == label.view();
             });
    };
    // Returns at the first undeclared use in label_uses order, so one error is reported even when
    // several labels are undeclared.
    return attach_step_location(pipeline, origin, std::move(e), selects);
  }
  return std::nullopt;
}

}  // namespace

Result<PathPlan> run_path_analysis(step::Pipeline& pipeline,
                                   std::vector<value::ShortString> side_effect_keys,
                                   bool analysis_enabled, const PlanOrigin* origin) {
  PathAnalysisState first;
  first.walk_origin = origin;
  first.declared_labels = std::move(side_effect_keys);
  first.analysis_disabled = !analysis_enabled;
  PathAnalysis a = analyze_path_requirements(first, pipeline, PathRequirement::none());
  // The deferred error wins over an undeclared label when a plan has both.
  if (first.first_error) return fail(std::move(*first.first_error));
  if (std::optional<Error> e = check_declared_labels(first, pipeline, origin)) return fail(std::move(*e));
  PathPlan plan{std::move(a.per_entry), first.mutates};
  if (!analysis_enabled || !first.labels_requested) return plan;
  PathAnalysisState second;
  // The declared labels can be moved out because the check above has finished with them; `mutates`
  // keeps its value from the first walk.
  second.known_labels = known_label_set(std::move(first.declared_labels));
  plan.per_entry = analyze_path_requirements(second, pipeline, PathRequirement::none()).per_entry;
  return plan;
}

}  // namespace knotwarden::traversal
