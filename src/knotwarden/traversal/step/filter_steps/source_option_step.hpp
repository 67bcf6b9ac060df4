// The step that a source option (with_sack, with_side_effect, with_path)
// becomes inside a child traversal. A source option configures `g` before
// the first step and the run applies it from the record; inside a child it
// has nothing to configure, so the step fails the run when a traverser
// reaches it (and only then).
#pragma once

#include <memory>
#include <string_view>

#include "knotwarden/traversal/step/filter_step.hpp"

namespace knotwarden::traversal::step {

// Entry names "with_sack", "with_side_effect", "with_path"; `name` is that
// static text.
class SourceOptionInChildStep final : public FilterStep {
 public:
  explicit SourceOptionInChildStep(std::string_view name) : name_(name) {}

  void display(std::string& out) const override;
  // Always SourceStepInChild naming the option.
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  std::unique_ptr<FilterStep> clone() const override {
    return std::make_unique<SourceOptionInChildStep>(*this);
  }


 private:
  std::string_view name_;
};

}  // namespace knotwarden::traversal::step
