// Lowering of the navigation calls (out, in, both and their edge forms, the
// edge-end steps) and of values() and properties().
#include <memory>
#include <string>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/flatmap_steps/edge_end_steps.hpp"
#include "knotwarden/traversal/step/flatmap_steps/navigation_steps.hpp"
#include "knotwarden/traversal/step/flatmap_steps/values_step.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::Adjacency;
using step::PipelineEntry;

// No label means every edge (an absent list, never an empty one).
template <Adjacency kWhich>
Status lower_adjacent(Lowering& l, const StepCall& call) {
  // The id and the step come from the same template argument, so they cannot drift apart. The
  // recorded names pass through optional_names, which makes the absent list when there are none.
  l.append(PipelineEntry::make<step::FlatMapStep>(
      step::AdjacencyStep::step_id(kWhich),
      std::make_unique<step::AdjacencyStep>(kWhich, optional_names(call.args<NameArgs>().names))));
  return {};
}

// These calls take no arguments, so the record is not read and the end is fixed by the template
// argument alone.
template <step::EdgeEnd kWhich>
Status lower_edge_end(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::FlatMapStep>(step::EdgeEndStep::step_id(kWhich),
                                                  std::make_unique<step::EdgeEndStep>(kWhich)));
  return {};
}

// The read mode and the step id are separate parameters, so nothing here checks that they match.
// The table rows have to pair them.
template <step::PropertyRead kRead, step::StepId kId>
Status lower_property_read(Lowering& l, const StepCall& call) {
  std::vector<step::PropertyKeyArg> keys;
  // Keys keep their order. A path is passed on as a path, while a name is copied into a string of
  // its own.
  for (const KeyOrPath& k : call.args<KeyArgs>().keys) {
    if (k.is_path()) {
      keys.emplace_back(k.path);
    } else {
      keys.emplace_back(std::string(std::string_view(k.key)));
    }
  }
  // No keys gives an empty vector here, not an absent list as for edge labels. The key_list field
  // of the record goes along unchanged.
  l.append(PipelineEntry::make<step::FlatMapStep>(
      kId, step::make_property_read_step(kRead, std::move(keys), call.args<KeyArgs>().key_list)));
  return {};
}

// The variant is chosen at compile time in each row, and no function here looks at call.kind(). A
// row with the wrong template argument would compile and quietly build a different step.
constexpr LoweringRow kNavigationRows[] = {
    {StepCallKind::kOut, lower_adjacent<Adjacency::kOut>},
    {StepCallKind::kIn, lower_adjacent<Adjacency::kIn>},
    {StepCallKind::kBoth, lower_adjacent<Adjacency::kBoth>},
    {StepCallKind::kOutE, lower_adjacent<Adjacency::kOutE>},
    {StepCallKind::kInE, lower_adjacent<Adjacency::kInE>},
    {StepCallKind::kBothE, lower_adjacent<Adjacency::kBothE>},
    {StepCallKind::kOutV, lower_edge_end<step::EdgeEnd::kOut>},
    {StepCallKind::kInV, lower_edge_end<step::EdgeEnd::kIn>},
    {StepCallKind::kBothV, lower_edge_end<step::EdgeEnd::kBoth>},
    {StepCallKind::kOtherV, lower_edge_end<step::EdgeEnd::kOther>},
    {StepCallKind::kValues,
     lower_property_read<step::PropertyRead::kValues, step::StepId::kValues>},
    {StepCallKind::kProperties,
     lower_property_read<step::PropertyRead::kProperties, step::StepId::kProperties>},
};

}  // namespace

// Exposes the table from the unnamed namespace without copying it.
std::span<const LoweringRow> navigation_lowerings() { return kNavigationRows; }

}  // namespace knotwarden::traversal::compiler::internal
