// property_json(value): writes every member of a JSON object as a property of
// each vertex that reaches it, members in ascending key order (the order the
// script wrote them in does not matter), and passes the vertex on. Checks
// come before any write: no traverser, a value that is not a vertex, a
// document that is not an object. Immutable once built.
#pragma once

#include <memory>
#include <string>

#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

class PropertyJsonStep final : public MutationStep {
 public:
  // An object's members are put in key order here, once.
  explicit PropertyJsonStep(value::Value document);

  // property_json("{\"a\":1}"): the compact JSON text as one quoted string.
  void display(std::string& out) const override;
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  bool extends_path() const override { return false; }
  std::unique_ptr<MutationStep> clone() const override {
    return std::make_unique<PropertyJsonStep>(*this);
  }

 private:
  value::Value document_;
};

}  // namespace knotwarden::traversal::step
