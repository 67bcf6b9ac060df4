// InferSchemaStep (entry "infer_schema"): a reducing barrier that infers a
// schema from the vertices and edges reaching it (vertex properties count for
// their vertex, edge properties for their edge, a computed value for the
// vertex it came from) and emits it as one Schema value. Every traverser
// counts once, whatever its bulk; elements that are gone and other values
// add nothing. An empty stream emits nothing.
//
// Holds nothing; owned by its PipelineEntry; runs on the traversal's thread.
#pragma once

#include <memory>

#include "knotwarden/traversal/step/barrier_step.hpp"

namespace knotwarden::traversal::step {

class InferSchemaStep final : public BarrierStep {
 public:
  void display(std::string& out) const override { out += "infer_schema()"; }
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<BarrierStep> clone() const override { return std::make_unique<InferSchemaStep>(); }
};

}  // namespace knotwarden::traversal::step
