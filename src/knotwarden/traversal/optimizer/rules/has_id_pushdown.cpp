#include "knotwarden/traversal/optimizer/rules/has_id_pushdown.hpp"

#include <string>
#include <unordered_set>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/start_step.hpp"

namespace knotwarden::traversal::optimizer {

std::vector<value::ShortString> narrowed_names(
    const std::optional<std::vector<value::ShortString>>& current,
    const std::vector<value::ShortString>& filter, bool dedup_first) {
  std::vector<value::ShortString> out;
  if (!current) {
    if (!dedup_first) return filter;
    std::unordered_set<std::string_view> seen;
    for (const value::ShortString& n : filter) {
      if (seen.insert(n.view()).second) out.push_back(n);
    }
    return out;
  }
  std::unordered_set<std::string_view> in_filter;
  for (const value::ShortString& n : filter) in_filter.insert(n.view());
  for (const value::ShortString& n : *current) {
    if (in_filter.contains(n.view())) out.push_back(n);
  }
  return out;
}

bool has_id_pushdown(step::Pipeline& pipeline) {
  if (pipeline.empty()) return false;
  const std::string_view name = pipeline.front().name();
  if (name != "v" && name != "e") return false;
  step::StartStep* start = pipeline.front().as<step::StartStep>();
  if (start == nullptr) return false;
  bool changed = false;
  std::size_t i = 1;
  while (i < pipeline.size() && pipeline[i].family() == step::StepFamily::kFilter) {
    if (pipeline[i].name() == "has_label") {
      ++i;
      continue;
    }
    if (pipeline[i].name() != "has_id") break;
    const std::optional<std::vector<value::ShortString>> ids =
        pipeline[i].as<step::FilterStep>()->filter_ids();
    if (!ids) break;
    start->set_ids(narrowed_names(start->ids(), *ids, true));
    pipeline.erase(pipeline.begin() + static_cast<std::ptrdiff_t>(i));
    changed = true;
  }
  return changed;
}

}  // namespace knotwarden::traversal::optimizer
