#include "knotwarden/traversal/optimizer/rules/barrier_pushdown.hpp"

#include "knotwarden/traversal/optimizer/rules/has_id_pushdown.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

bool is_edge_step(const step::PipelineEntry& e) {
  const std::string_view n = e.name();
  return e.family() == step::StepFamily::kFlatMap && (n == "out_e" || n == "in_e" || n == "both_e");
}

// The labels of a has_label with a list, or none.
std::optional<std::vector<value::ShortString>> label_filter(const step::PipelineEntry& e) {
  if (e.family() != step::StepFamily::kFilter || e.name() != "has_label") return std::nullopt;
  return e.as<step::FilterStep>()->filter_labels();
}

}  // namespace

bool barrier_pushdown(step::Pipeline& pipeline) {
  if (pipeline.size() < 2) return false;
  bool changed = false;
  for (std::size_t c = 0; c < pipeline.size(); ++c) {
    if (!is_edge_step(pipeline[c])) continue;
    auto* edge = pipeline[c].as<step::FlatMapStep>();
    while (c + 1 < pipeline.size()) {
      std::optional<std::vector<value::ShortString>> labels = label_filter(pipeline[c + 1]);
      if (!labels) break;
      edge->set_edge_labels(narrowed_names(edge->edge_labels(), *labels, false));
      pipeline.erase(pipeline.begin() + static_cast<std::ptrdiff_t>(c + 1));
      changed = true;
    }
  }
  return changed;
}

}  // namespace knotwarden::traversal::optimizer
