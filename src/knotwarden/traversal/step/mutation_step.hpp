// MutationStep: graph-writing steps (add_v, add_e, merge_v, property, ...),
// run inside the run's unit of change.
#pragma once

#include <utility>
#include <vector>

#include "knotwarden/traversal/step/step.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

class PropertySink;  // add_v/add_e as receivers of folded property() steps

class MutationStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kMutation;

  virtual std::vector<const ChildTraversal*> value_traversals() const { return {}; }
  virtual Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const = 0;
  // Offers an endpoint traversal (from()/to() with a traversal); true = refused.
  virtual bool accept_endpoint(EndpointPayload payload);
  virtual bool uses_bulk() const { return false; }
  bool reserved_flag() const { return false; }
  virtual PropertySink* property_sink() { return nullptr; }
  virtual std::optional<std::pair<const value::ShortString*, const value::Value*>>
  simple_property() const {
    return std::nullopt;
  }
  virtual const MutationStep* merge_view() const { return nullptr; }
  virtual bool merge_static() const { return false; }

  KW_STEP_FAMILY_CLONE(MutationStep)
};

}  // namespace knotwarden::traversal::step
