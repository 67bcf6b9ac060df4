// MutationStep: graph-writing steps (add_v, add_e, merge_v, property, ...),
// run inside the run's unit of change.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/traversal/step/step.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

class PropertySink;  // add_v/add_e as receivers of folded property() steps

class MutationStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kMutation;

  // Called by the executor with one traverser of bulk 1 per walker, or with
  // an empty batch once for a mutation that starts a top-level run. Writes go
  // through ctx.graph_mut(), which refuses them under read access.
  virtual Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const = 0;
  // Whether the outputs stand at a new path position (false: they keep the
  // input's path).
  virtual bool extends_path() const { return true; }
  // Offers an endpoint traversal (from()/to() with a traversal); `modulator`
  // is StepId::kFrom or kTo. Refused unless the step overrides it.
  virtual ModulatorAnswer accept_endpoint(EndpointPayload payload, StepId modulator);
  // The labels the step gives what it creates when they are known before it
  // runs (a constant label); the access checks ask for each.
  virtual std::vector<value::ShortString> created_labels() const { return {}; }
  virtual PropertySink* property_sink() { return nullptr; }
  virtual std::optional<std::pair<const value::ShortString*, const value::Value*>>
  simple_property() const {
    return std::nullopt;
  }
  // An error found while the step was built (a merge map that does not
  // resolve): reported before the run, and raised whenever the step runs.
  virtual std::optional<Error> pending_error() const { return std::nullopt; }

  KW_STEP_FAMILY_CLONE(MutationStep)
};

}  // namespace knotwarden::traversal::step
