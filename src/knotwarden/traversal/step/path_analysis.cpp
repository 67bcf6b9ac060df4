#include "knotwarden/traversal/step/path_analysis.hpp"

#include <algorithm>
#include <array>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/error/value_op_error.hpp"
#include "knotwarden/traversal/step/as_step.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"
#include "knotwarden/traversal/step/side_effect_step.hpp"
#include "knotwarden/traversal/step/step_frame.hpp"

namespace knotwarden::traversal {

using step::PipelineEntry;
using step::StepFamily;

namespace {

// Steps that may build maps whose keys a select() reads: with one of them in
// the traversal a selected name need not be a declared label.
constexpr std::array<step::StepId, 11> kMapProducingSteps = {
    step::StepId::kGroup,      step::StepId::kValues,      step::StepId::kUnfold,
    step::StepId::kInject,     step::StepId::kProject,     step::StepId::kConstant,
    step::StepId::kValueMap,   step::StepId::kJsonPath,    step::StepId::kProperties,
    step::StepId::kElementMap, step::StepId::kPropertyJson};

std::optional<std::string_view> side_effect_key(const PipelineEntry& e) {
  if (const auto* s = e.as<step::SideEffectStep>()) return s->side_effect_key();
  if (const auto* s = e.as<step::FlatBarrierStep>()) return s->side_effect_key();
  return std::nullopt;
}

PathRequirement restrict_to_known_labels(PathAnalysisState& state, PathRequirement req) {
  if (req.mode != PathMode::kLabels) return req;
  state.labels_requested = true;
  if (!state.known_labels) return req;
  std::vector<value::ShortString> kept;
  for (const value::ShortString& l : req.label_list()) {
    if (sorted_names_contains(**state.known_labels, l.view())) kept.push_back(l);
  }
  return PathRequirement::of_labels(std::move(kept));
}

// Steps whose outputs are vertices.
bool yields_vertices(step::StepId id) { return id == step::StepId::kV || step::moves_to_vertices(id); }

// A filter that reads no path and runs no child: the value and the path a
// traverser leaves with are the ones it came with.
bool passes_path_through(const PipelineEntry& e) {
  if (e.is_modulator() || e.family() != StepFamily::kFilter) return false;
  for (const step::ChildTraversal* c : e.step().child_traversals()) {
    if (c != nullptr) return false;
  }
  return e.step().path_requirement().mode == PathMode::kNone;
}

// The edge step whose origin the other_v() at `at` reads, where that origin
// is the vertex the edge step left from: between the two only filters that
// pass the path through, and before the edge step (past such filters and
// barriers) a step that yields vertices. other_v() looks for the newest vertex of the
// path, which is then that vertex: the edge step can hand it on as the
// path's first position, and the steps before it keep no path at all.
step::FlatMapStep* edge_step_of_origin(std::span<PipelineEntry> entries, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && passes_path_through(entries[i - 1])) --i;
  if (i == 0) return nullptr;
  auto* a = entries[--i].as<step::FlatMapStep>();
  if (a == nullptr || !a->reaches_edges()) return nullptr;
  // A barrier() or a lazy barrier hands on the values it takes, merged.
  while (i > 0 && (passes_path_through(entries[i - 1]) ||
                   (!entries[i - 1].is_modulator() && entries[i - 1].id() == step::StepId::kBarrier))) {
    --i;
  }
  if (i == 0 || entries[i - 1].is_modulator() || !yields_vertices(entries[i - 1].id())) return nullptr;
  return a;
}

}  // namespace

bool entry_mutates(const PipelineEntry& entry) {
  return entry.family() == StepFamily::kMutation ||
         (entry.family() == StepFamily::kFilter && entry.id() == step::StepId::kDrop);
}

bool pipeline_has(std::span<const PipelineEntry> entries, bool (*test)(const PipelineEntry&)) {
  // An explicit stack: children nest as deep as the script wrote them. Only
  // children wait on it, so a pipeline without any allocates none.
  std::vector<std::span<const PipelineEntry>> pending;
  for (std::span<const PipelineEntry> level = entries;;) {
    for (const PipelineEntry& e : level) {
      if (test(e)) return true;
      for (const step::ChildTraversal* c : e.step().child_traversals()) {
        if (c != nullptr) pending.emplace_back(c->steps);
      }
    }
    if (pending.empty()) return false;
    level = pending.back();
    pending.pop_back();
  }
}

bool pipeline_mutates(std::span<const PipelineEntry> entries) {
  return pipeline_has(entries, entry_mutates);
}

bool entry_writes(const PipelineEntry& e) {
  return entry_mutates(e) || e.family() == StepFamily::kSideEffect || side_effect_key(e);
}

PathAnalysis analyze_path_requirements(PathAnalysisState& state, std::span<PipelineEntry> entries,
                                       PathRequirement downstream) {
  const std::optional<std::uint64_t> child_index = state.walk_child_index;
  PathAnalysis out;
  out.per_entry.assign(entries.size(), PathRequirement::none());
  PathRequirement current = state.analysis_disabled ? PathRequirement::whole() : std::move(downstream);
  std::optional<Error> candidate;
  bool next_is_count = false;
  // The edge step that hands an other_v() further on its origin, once the
  // walk has passed that other_v() and not yet reached the edge step.
  step::FlatMapStep* origin_edge_step = nullptr;
  for (std::size_t i = entries.size(); i-- > 0;) {
    PipelineEntry& e = entries[i];
    step::FlatMapStep* flat_map = e.as<step::FlatMapStep>();
    if (flat_map != nullptr) flat_map->set_roots_origin(false);
    // The walk runs backwards, so a later find is an earlier entry and wins.
    if (std::optional<Error> err = entry_deferred_error(e)) {
      candidate = wrap_at_entry(std::move(*err), entries, i, child_index, state.walk_origin);
    }
    if (e.is_modulator()) continue;
    const StepFamily family = e.family();
    const bool mutates = entry_mutates(e);
    state.mutates = state.mutates || mutates;
    if (!mutates && entry_writes(e)) state.writes_side_effects = true;
    state.downstream = current;
    const bool had_error = state.first_error.has_value();
    PathRequirement own = e.step().analyze_child_paths(state);
    if (!had_error && state.first_error) {
      // A child's error reads as a failure of the step that holds it.
      state.first_error =
          wrap_at_entry(std::move(*state.first_error), entries, i, child_index, state.walk_origin);
    }
    if (const auto* as = e.as<step::AsStep>()) {
      if (const step::LabelList labels = as->path_labels()) {
        state.declared_labels.insert(state.declared_labels.end(), labels->begin(), labels->end());
      }
    } else if (const auto* map = e.as<step::MapStep>()) {
      if (std::optional<std::vector<value::ShortString>> sel = map->selected_labels()) {
        for (value::ShortString& l : *sel) state.label_uses.emplace_back(std::move(l), std::string(e.name()));
      }
    } else if (std::optional<std::string_view> key = side_effect_key(e)) {
      state.declared_labels.emplace_back(*key);
    }
    if (e.id() == step::StepId::kWithSideEffect) state.side_effect_option_in_child_seen = true;
    if (family != StepFamily::kAs && std::find(kMapProducingSteps.begin(), kMapProducingSteps.end(),
                                               e.id()) != kMapProducingSteps.end()) {
      state.map_producing_step_seen = true;
    }
    if (state.analysis_disabled) {
      out.per_entry[i] = PathRequirement::whole();
    } else {
      out.per_entry[i] = current;
      if (const auto* as = e.as<step::AsStep>()) {
        const step::LabelList labels = as->path_labels();
        PathRequirement rest = labels ? subtract_path_labels(std::move(current), *labels)
                                      : std::move(current);
        current = union_path_requirements(std::move(rest), own);
      } else if (family == StepFamily::kBarrier && next_is_count && !e.step().children_write()) {
        current = PathRequirement::none();
      } else if (family == StepFamily::kMap && next_is_count && !e.as<step::MapStep>()->may_drop() &&
                 !e.step().children_write()) {
        // Skipped before the count: nothing it would read matters.
      } else if (origin_edge_step != nullptr && flat_map == origin_edge_step) {
        // Its own outputs carry the origin: nothing before it keeps a path.
        flat_map->set_roots_origin(true);
        origin_edge_step = nullptr;
        current = PathRequirement::none();
      } else {
        PathRequirement need = union_path_requirements(
            restrict_to_known_labels(state, e.step().path_requirement()), own);
        if (e.id() == step::StepId::kOtherV && current.mode == PathMode::kNone && own.mode == PathMode::kNone) {
          origin_edge_step = edge_step_of_origin(entries, i);
        }
        if (family == StepFamily::kBarrier || family == StepFamily::kCount) {
          current = std::move(need);
        } else {
          current = union_path_requirements(std::move(current), need);
        }
      }
    }
    next_is_count = family == StepFamily::kCount;
  }
  if (candidate && !state.first_error) state.first_error = std::move(candidate);
  out.start = std::move(current);
  return out;
}

PathRequirement analyze_child_traversal(PathAnalysisState& state, step::ChildTraversal& child,
                                        const PathRequirement& downstream) {
  const bool saved_mutates = state.mutates;
  const bool saved_side_effects = state.writes_side_effects;
  state.mutates = false;
  state.writes_side_effects = false;
  const std::optional<std::uint64_t> saved_index = state.walk_child_index;
  const PlanOrigin* saved_origin = state.walk_origin;
  state.walk_child_index = child.child_index.value_or(0);
  state.walk_origin = child.origin.get();
  PathAnalysis a = analyze_path_requirements(state, child.steps, downstream);
  state.walk_child_index = saved_index;
  state.walk_origin = saved_origin;
  child.path_requirements = std::move(a.per_entry);
  // A child that writes runs once per walker of a bulked parent.
  child.per_unit = state.mutates || state.writes_side_effects;
  child.needs_paths = a.start.mode != PathMode::kNone;
  state.mutates = saved_mutates || state.mutates;
  state.writes_side_effects = saved_side_effects || state.writes_side_effects;
  return std::move(a.start);
}

PathRequirement union_child_requirements(PathAnalysisState& state,
                                         std::span<step::ChildTraversal* const> children,
                                         const PathRequirement& downstream) {
  PathRequirement out = PathRequirement::none();
  for (step::ChildTraversal* c : children) {
    if (c == nullptr) continue;
    out = union_path_requirements(std::move(out), analyze_child_traversal(state, *c, downstream));
  }
  return out;
}

}  // namespace knotwarden::traversal
