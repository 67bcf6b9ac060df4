// SampleStep (entry "sample"): sample(n) in its global form. Keeps n units
// of bulk drawn at random without replacement from the batch (a traverser of
// bulk b is b units); with a by() weight each unit is drawn with a
// probability proportional to its traverser's weight. A batch of at most n
// units passes unchanged; otherwise each traverser that drew units leaves, in
// batch order, with the number it drew as its bulk.
//
// Draws come from the run's generator (seeded by `random.seed`). Memory is
// proportional to the batch, never to n, and so is time, up to a logarithm
// (see sample_distinct_units and sample_weighted_units); interruption is
// checked as they go.
//
// Owned by its PipelineEntry; immutable while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/shared/order_clauses.hpp"

namespace knotwarden::traversal::step {

class SampleStep final : public FlatBarrierStep {
 public:
  explicit SampleStep(std::uint64_t amount) : amount_(amount) {}

  void display(std::string& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<SampleStep>(*this);
  }

  std::uint64_t amount() const { return amount_; }

 private:
  std::optional<ByProjection> weight_;
  std::uint64_t amount_;
  std::uint64_t by_count_ = 0;
  std::optional<ByRefusal> refusal_;
};

// Draws `count` distinct units out of items holding `units[i]` units each
// (count at most their sum): answers how many units each item drew. Each set
// of `count` units is equally likely. When no more units are to be drawn (or
// left out, when more than half are kept) than there are items, draws one
// unit at a time by a uniform position among the units not drawn yet;
// otherwise draws each item's share in turn from a hypergeometric law over
// the units it and the items after it hold, in time proportional to the
// items. Ticks the run's interruption counter per draw or item.
Result<std::vector<std::uint64_t>> sample_distinct_units(TraversalContext& ctx,
                                                          const std::vector<std::uint64_t>& units,
                                                          std::uint64_t count);

// Draws `count` units out of items holding `units[i]` units of weight
// `weights[i]` each, every draw taking a unit in proportion to its weight
// among the units not drawn yet (a unit of weight 0 is never drawn), and
// answers how many units each item drew: fewer than `count` in all when the
// weighted units run out. Up to one draw per item, one unit at a time (a
// target below the remaining mass, found in a tree of the items' masses);
// beyond, the same law from waiting times per unit, in a few binomial draws
// per item, so the time follows the items and not the units. Ticks the
// run's interruption counter per draw or item.
Result<std::vector<std::uint64_t>> sample_weighted_units(TraversalContext& ctx,
                                                          const std::vector<std::uint64_t>& units,
                                                          const std::vector<double>& weights,
                                                          std::uint64_t count);

}  // namespace knotwarden::traversal::step
