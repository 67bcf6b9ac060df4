/*
 * Rewrites edge steps in two passes over the plan. The first folds the has_label filters behind
 * each edge step into its label list; the second replaces an edge step and the other_v() right
 * after it by one vertex step, where far_end_step allows it. The passes must run in this order,
 * because a filter between the two hides the pair: out_e().has_label(x).other_v() becomes
 * out_e(x).other_v() and only then out(x).
 */
#include "knotwarden/traversal/optimizer/rules/barrier_pushdown.hpp"

#include "knotwarden/traversal/optimizer/optimizer_plan.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "knotwarden/traversal/optimizer/rules/has_id_pushdown.hpp"
#include "knotwarden/traversal/optimizer/rules/lazy_barrier.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"
#include "knotwarden/traversal/step/path_analysis.hpp"

namespace knotwarden::traversal::optimizer {
namespace {

bool is_edge_step(const step::PipelineEntry& e) {
  const step::StepId id = e.id();
  return e.family() == step::StepFamily::kFlatMap &&
         (id == step::StepId::kOutE || id == step::StepId::kInE || id == step::StepId::kBothE);
}

// The labels of a has_label with a list, or none.
std::optional<std::vector<value::ShortString>> label_filter(const step::PipelineEntry& e) {
  if (e.family() != step::StepFamily::kFilter || e.id() != step::StepId::kHasLabel)
    return std::nullopt;
  return e.as<step::FilterStep>()->filter_labels();
}

// Whether the traversers reaching entry `i` stand at vertices: after v()
// or a step that arrives at vertices, filters between.
bool reaches_vertices(const OptimizerPlan& plan, std::size_t i) {
  // Walks backwards from the entry before `i`; the nearest entry that is neither a modulator nor a
  // filter without child traversals decides. In v().has_label(x).out_e() the filter is passed over
  // and v() gives true, while e(), or a filter holding a child traversal, gives false.
  while (i > 0) {
    const step::PipelineEntry& e = plan[--i];
    if (e.is_modulator() || (e.family() == step::StepFamily::kFilter && e.step().child_traversals().empty())) {
      continue;
    }
    if (e.family() == step::StepFamily::kStart) return e.id() == step::StepId::kV;
    if (e.family() != step::StepFamily::kFlatMap) return false;
    switch (e.id()) {
      case step::StepId::kOut:
      case step::StepId::kIn:
      case step::StepId::kBoth:
      case step::StepId::kOutV:
      case step::StepId::kInV:
      case step::StepId::kBothV:
      case step::StepId::kOtherV:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// A whole path would show the edge that the pair walks through and the vertex step leaves out.
bool reads_whole_path(const step::PipelineEntry& e) { return e.step().path_requirement().mode == PathMode::kWhole; }

// The vertex step standing for the edge step at `c` and the other_v() after
// it, or none.
std::optional<step::Adjacency> far_end_step(const OptimizerPlan& plan, std::size_t c) {
  // The bounds test comes before plan[c] and plan[c + 1] are read, since the caller asks about the
  // last entry too.
  if (!plan.top_level() || c + 1 >= plan.size() || !is_edge_step(plan[c])) return std::nullopt;
  const step::PipelineEntry& next = plan[c + 1];
  if (next.family() != step::StepFamily::kFlatMap || next.id() != step::StepId::kOtherV) return std::nullopt;
  const auto* edge = dynamic_cast<const step::AdjacencyStep*>(plan[c].as<step::FlatMapStep>());
  if (edge == nullptr || !reaches_vertices(plan, c)) return std::nullopt;
  const std::span<const step::PipelineEntry> after(plan.steps().begin() + static_cast<std::ptrdiff_t>(c + 2),
                                                   plan.steps().end());
  if (pipeline_has(after, reads_whole_path)) return std::nullopt;
  switch (edge->adjacency()) {
    case step::Adjacency::kOutE: return step::Adjacency::kOut;
    case step::Adjacency::kInE: return step::Adjacency::kIn;
    case step::Adjacency::kBothE:
      // With nothing after the pair order_is_unseen_from answers false, so a closing
      // both_e().other_v() stays as written; with count() behind it, it becomes both().
      if (order_is_unseen_from(plan, c + 2)) return step::Adjacency::kBoth;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

bool barrier_pushdown(OptimizerPlan& plan) {
  if (plan.size() < 2) return false;
  bool changed = false;
  for (std::size_t c = 0; c < plan.size(); ++c) {
    if (!is_edge_step(plan[c])) continue;
    // Each removal brings the next entry to c + 1, so a run of filters folds one at a time:
    // out_e(a, b, c) with has_label(c, b) and then has_label(b, d) narrows to [b, c], then to [b].
    while (c + 1 < plan.size()) {
      std::optional<std::vector<value::ShortString>> labels = label_filter(plan[c + 1]);
      if (!labels) break;
      if (step::PipelineEntry* s = plan.step_mut(c)) {
        auto* edge = s->as<step::FlatMapStep>();
        edge->set_edge_labels(narrowed_names(edge->edge_labels(), *labels, false));
      }
      plan.remove_step_into(c + 1, c);
      changed = true;
    }
  }
  // From the last pair back: a pair's other_v() reads the path up to it,
  // which keeps an earlier pair as written until the later one is gone.
  for (std::size_t c = plan.size(); c-- > 0;) {
    const std::optional<step::Adjacency> vertex_step = far_end_step(plan, c);
    if (!vertex_step) continue;
    // Built before the entry is overwritten, because it takes its labels from the edge step still
    // there.
    auto replacement = std::make_unique<step::AdjacencyStep>(*vertex_step, plan[c].as<step::FlatMapStep>()->edge_labels());
    if (step::PipelineEntry* s = plan.step_mut(c)) {
      *s = step::PipelineEntry::make<step::FlatMapStep>(step::AdjacencyStep::step_id(*vertex_step),
                                                        std::move(replacement));
    }
    // Only the entry behind c goes, so the lower indexes still to be visited keep their meaning.
    plan.remove_step_into(c + 1, c);
    changed = true;
  }
  return changed;
}

bool barrier_pushdown(step::Pipeline& pipeline) {
  return apply_to_pipeline(pipeline, barrier_pushdown);
}

}  // namespace knotwarden::traversal::optimizer
