// as(label, ...): the step that names the current position of every
// traverser's path, so that select(), where(), path() and the others can find
// the value that stood there. It records no more than the run's path mode
// asks for (see apply_labels).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/traversal/step/as_step.hpp"

namespace knotwarden::traversal::step {

// Entry name "as". The label list is shared by every copy of the step and
// every path position it labels; it is never changed after the step is built.
class AsLabelsStep final : public AsStep {
 public:
  // No labels (as() without arguments) gives a step that labels nothing.
  explicit AsLabelsStep(std::optional<std::vector<value::ShortString>> labels);

  void display(std::string& out) const override;
  // Paths off: the traverser's path becomes none. Some labels: a labelled
  // position is added only when one of the step's labels is needed. Whole
  // paths: the newest position is replaced in the traverser's chain by a copy
  // carrying its labels and the step's new ones (the shared original stays
  // for other traversers).
  Status apply_labels(TraversalContext& ctx, Traverser& t) const override;
  LabelList path_labels() const override { return labels_; }
  std::unique_ptr<AsStep> clone() const override { return std::make_unique<AsLabelsStep>(*this); }

 private:
  LabelList labels_;  // null without labels
};

}  // namespace knotwarden::traversal::step
