// DedupStep (entry "dedup"): dedup() in its global form. Keeps the first
// traverser of every distinct key, with bulk 1, in batch order. The key is
// the traverser's value, or its first by() projection, or, with step labels
// (dedup("a", "b")), the values its path carries under those labels (the
// newest entry of each), each projected by the first by() when there is one.
// A traverser without a key (no projection result, a label its path lacks) is
// dropped. Keys compare as DistinctKey does.
//
// Inside the body of a running repeat() the seen keys live in the loop's
// frame, so a key met at one level drops the traverser at every later level
// of that repeat() run; elsewhere they live for one call.
//
// by() modulators arrive through accept_by; the first one it cannot use is
// reported when the step runs. Owned by its PipelineEntry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/traversal/distinct_key.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/shared/order_clauses.hpp"

namespace knotwarden::traversal::step {

class DedupStep final : public FlatBarrierStep {
 public:
  explicit DedupStep(std::vector<value::ShortString> labels = {}) : labels_(std::move(labels)) {}

  void display(std::string& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  PathRequirement path_requirement() const override;
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<DedupStep>(*this);
  }

  // Whether the key is the traverser's value itself (no by(), no labels,
  // nothing refused): what a run without traversers can answer.
  bool keys_by_value() const { return bys_.empty() && labels_.empty() && !refusal_; }

  // The key of one traverser, or none when it has none.
  Result<std::optional<DistinctKey>> key_of(TraversalContext& ctx, const Traverser& t) const;

 private:
  std::vector<ByProjection> bys_;
  std::vector<value::ShortString> labels_;
  std::uint64_t by_count_ = 0;
  std::optional<ByRefusal> refusal_;
};

}  // namespace knotwarden::traversal::step
