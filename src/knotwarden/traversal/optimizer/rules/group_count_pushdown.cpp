#include "knotwarden/traversal/optimizer/rules/group_count_pushdown.hpp"

#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"
#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

// The grouping barrier's group_hint() for a map that counts per label.
constexpr std::uint8_t kCountsPerLabelHint = 1;

}  // namespace

bool group_count_pushdown(step::Pipeline& pipeline) {
  step::StartStep* start = plain_graph_start(pipeline);
  if (start == nullptr || start->count_only() || start->group_count_by_label()) return false;
  if (!start->property_filters().empty()) return false;
  const auto* grouping = pipeline[1].as<step::BarrierStep>();
  if (grouping == nullptr || grouping->group_hint() != kCountsPerLabelHint) return false;
  start->set_group_count_by_label(true);
  // The grouping step and the by() entries that belonged to it.
  std::size_t end = 2;
  while (end < pipeline.size() && pipeline[end].is_modulator()) ++end;
  pipeline.erase(pipeline.begin() + 1, pipeline.begin() + static_cast<std::ptrdiff_t>(end));
  return true;
}

}  // namespace knotwarden::traversal::optimizer
