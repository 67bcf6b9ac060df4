// add_label(label) and drop_label(label) on vertices, set_label(label) on
// edges: one label change per traverser inside the run's unit, the traverser
// passed on unchanged. A vertex keeps its labels in order (add_label appends,
// a label already there changes nothing); an edge carries at most one.
// Under read access a traverser of the right kind fails with "Cannot mutate
// immutable graph reference" even when nothing would change. Immutable once
// built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

class RelabelStep final : public MutationStep {
 public:
  enum class Op : std::uint8_t { kAdd, kDrop, kSet };

  RelabelStep(Op op, value::ShortString label) : op_(op), label_(std::move(label)) {}

  // "add_label", "drop_label" or "set_label": also the pipeline entry name.
  std::string_view step_name() const;
  // add_label("manager")
  void display(std::string& out) const override;
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  bool extends_path() const override { return false; }
  std::unique_ptr<MutationStep> clone() const override {
    return std::make_unique<RelabelStep>(op_, label_);
  }

 private:
  Op op_;
  value::ShortString label_;
};

}  // namespace knotwarden::traversal::step
