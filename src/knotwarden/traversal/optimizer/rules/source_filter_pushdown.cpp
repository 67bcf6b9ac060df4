#include "knotwarden/traversal/optimizer/rules/source_filter_pushdown.hpp"

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

// Offers the filter to the start step; answers whether the start took it.
bool fold(step::StartStep& start, const step::PipelineEntry& entry) {
  const step::FilterStep& filter = *entry.as<step::FilterStep>();
  if (start.count_only() || start.group_count_by_label()) return false;
  if (entry.name() == "has_id") {
    std::optional<std::vector<value::ShortString>> ids = filter.filter_ids();
    if (!ids || start.ids()) return false;
    start.set_ids(std::move(ids));
    return true;
  }
  if (entry.name() == "has_label") {
    std::optional<std::vector<value::ShortString>> labels = filter.filter_labels();
    if (!labels || start.labels()) return false;
    start.set_labels(std::move(labels));
    return true;
  }
  std::optional<std::pair<value::ShortString, value::Value>> pair = filter.filter_property_value();
  if (!pair) return false;
  return start.push_property_filter(step::PropertyFilter{std::move(pair->second),
                                                         std::move(pair->first)});
}

}  // namespace

step::StartStep* plain_graph_start(step::Pipeline& pipeline) {
  if (pipeline.size() < 2) return nullptr;
  const std::string_view name = pipeline.front().name();
  if (name != "v" && name != "e") return nullptr;
  return pipeline.front().as<step::StartStep>();
}

bool source_filter_pushdown(step::Pipeline& pipeline) {
  step::StartStep* start = plain_graph_start(pipeline);
  if (start == nullptr) return false;
  bool changed = false;
  while (pipeline.size() > 1 && pipeline[1].family() == step::StepFamily::kFilter) {
    if (!fold(*start, pipeline[1])) break;
    pipeline.erase(pipeline.begin() + 1);
    changed = true;
  }
  return changed;
}

}  // namespace knotwarden::traversal::optimizer
