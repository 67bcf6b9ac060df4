// subgraph(key): collects the edges that reach it (an edge, or the edge that
// owns an edge property) under a side-effect name, each once, and passes
// every traverser on. cap/select of the name build a graph of them; when the
// source declared with_side_effect(key, graph), each run of the step copies
// the new edges with their endpoints into that target instead, taking the
// target's lock only if it is free at once (the target may be the graph the
// run itself holds). A schema value puts its document under the name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "knotwarden/traversal/step/side_effect_step.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

class SubgraphStep final : public SideEffectStep {
 public:
  explicit SubgraphStep(value::ShortString key) : key_(std::move(key)) {}

  // subgraph("sg")
  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  Status finish(TraversalContext& ctx) const override;
  std::optional<std::string_view> side_effect_key() const override { return key_.view(); }
  void register_side_effect(SideEffectTable& table) const override;
  std::unique_ptr<SideEffectStep> clone() const override {
    return std::make_unique<SubgraphStep>(key_);
  }

 private:
  value::ShortString key_;
};

}  // namespace knotwarden::traversal::step
