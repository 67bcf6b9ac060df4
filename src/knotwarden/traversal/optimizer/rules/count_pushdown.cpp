#include "knotwarden/traversal/optimizer/rules/count_pushdown.hpp"

#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"
#include "knotwarden/traversal/step/start_step.hpp"

namespace knotwarden::traversal::optimizer {

bool count_pushdown(step::Pipeline& pipeline) {
  step::StartStep* start = plain_graph_start(pipeline);
  if (start == nullptr || start->group_count_by_label() || start->count_only()) return false;
  if (!start->property_filters().empty()) return false;
  if (pipeline[1].family() != step::StepFamily::kCount) return false;
  start->set_count_only(true);
  pipeline.erase(pipeline.begin() + 1);
  return true;
}

}  // namespace knotwarden::traversal::optimizer
