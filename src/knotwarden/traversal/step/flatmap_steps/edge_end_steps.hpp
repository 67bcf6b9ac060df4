// The steps that move from an edge to its end vertices: out_v() to the edge's
// source, in_v() to its target, both_v() to both (source first; a self-loop
// twice) and other_v() to the end other than the vertex the traverser came
// from, which it finds as the newest vertex position of the traverser's
// path (so it asks path analysis for the whole path).
//
// A traverser stands at an edge when it carries an Edge or an EdgeProperty
// (its owner); any other kind is a cast error. Outputs keep the input's bulk,
// path and sack. A removed edge yields nothing; for other_v() the origin is
// looked for first, so a missing one is reported even then.
//
// One stateless step type serves all four.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "knotwarden/traversal/step/flat_map_step.hpp"

namespace knotwarden::traversal::step {

enum class EdgeEnd : std::uint8_t { kOut, kIn, kBoth, kOther };

class EdgeEndStep final : public FlatMapStep {
 public:
  explicit EdgeEndStep(EdgeEnd which) : which_(which) {}

  // "out_v", "in_v", "both_v", "other_v": the entry names.
  static StepId step_id(EdgeEnd which);
  std::string_view entry_name() const { return step_id_name(step_id(which_)); }
  EdgeEnd which() const { return which_; }

  void display(std::string& out) const override;
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  bool is_navigation() const override { return true; }
  bool extends_path() const override { return true; }
  PathRequirement path_requirement() const override;
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<EdgeEndStep>(which_);
  }

 private:
  EdgeEnd which_;
};

}  // namespace knotwarden::traversal::step
