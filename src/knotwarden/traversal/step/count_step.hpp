// CountStep: the global count(). It has no state; the executor turns the batch
// into one traverser holding the count of its input.
#pragma once

#include "knotwarden/traversal/step/step.hpp"

namespace knotwarden::traversal::step {

class CountStep final : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kCount;

  void display(std::string& out) const override { out += "count()"; }
  std::unique_ptr<CountStep> clone() const { return std::make_unique<CountStep>(); }
  std::unique_ptr<StepBase> clone_base() const override { return clone(); }
};

}  // namespace knotwarden::traversal::step
