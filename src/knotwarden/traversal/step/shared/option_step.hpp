// UnattachedOptionStep (entry "option"): an option() that no step before it
// takes (no choose(traversal)/branch(traversal), no merge_v()/merge_e(), or
// the closed if-then-else choose). It keeps the option's script text and
// fails the run when a traverser reaches it, so a traversal that never feeds
// it runs without error.
#pragma once

#include <memory>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"

namespace knotwarden::traversal::step {

class UnattachedOptionStep final : public FlatMapStep {
 public:
  static constexpr std::string_view kEntryName = "option";

  explicit UnattachedOptionStep(std::string text) : text_(std::move(text)) {}

  void display(std::string& out) const override { out += text_; }
  Status expand(TraversalContext&, Traverser, TraverserBatch&) const override {
    return fail(error::make_error(error::TraverserError::OptionWithoutBranch{text_}));
  }
  bool extends_path() const override { return false; }
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<UnattachedOptionStep>(text_);
  }

 private:
  std::string text_;
};

}  // namespace knotwarden::traversal::step
