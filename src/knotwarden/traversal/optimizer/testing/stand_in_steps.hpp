// Stand-in steps for rule tests. The rules see only an entry's family, its
// entry name and the few questions they ask its step, so a plan can hold
// steps the compiler does not build: a filter known only by its name (has_key,
// has_not, is, has_label and has_id with a predicate, a has_id without an id
// list), a flat-map step that is no navigation (unfold), and one that holds a
// child traversal (local).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::optimizer::testing {

// A filter that answers no label, id or key list and no property filter.
class NamedFilterStandIn final : public step::FilterStep {
 public:
  explicit NamedFilterStandIn(const char* form) : form_(form) {}
  void display(std::string& out) const override { out += form_; }
  Result<bool> test(TraversalContext&, const Traverser&) const override { return true; }
  std::unique_ptr<step::FilterStep> clone() const override {
    return std::make_unique<NamedFilterStandIn>(form_);
  }

 private:
  const char* form_;
};

inline step::PipelineEntry named_filter(step::StepId id, const char* form) {
  return step::PipelineEntry::make<step::FilterStep>(id,
                                                     std::make_unique<NamedFilterStandIn>(form));
}

// A flat-map step, no navigation, shown as `form`; with a child traversal
// it shows as `form(__...)`.
class FlatMapStandIn final : public step::FlatMapStep {
 public:
  explicit FlatMapStandIn(const char* form, std::optional<step::ChildTraversal> child = std::nullopt)
      : form_(form), child_(std::move(child)) {}
  void display(std::string& out) const override {
    out += form_;
    if (!child_) return;
    out += '(';
    step::write_child_traversal(out, child_->steps);
    out += ')';
  }
  Status expand(TraversalContext&, Traverser t, TraverserBatch& out) const override {
    out.push_back(std::move(t));
    return {};
  }
  bool extends_path() const override { return false; }
  std::vector<const step::ChildTraversal*> child_traversals() const override {
    if (!child_) return {};
    return {&*child_};
  }
  std::vector<step::ChildTraversal*> mutable_child_traversals() override {
    if (!child_) return {};
    return {&*child_};
  }
  std::unique_ptr<step::FlatMapStep> clone() const override {
    return std::make_unique<FlatMapStandIn>(form_, child_);
  }

 private:
  const char* form_;
  std::optional<step::ChildTraversal> child_;
};

// unfold(): a flat-map step that answers false to is_navigation.
inline step::PipelineEntry unfold_stand_in() {
  return step::PipelineEntry::make<step::FlatMapStep>(step::StepId::kUnfold,
                                                      std::make_unique<FlatMapStandIn>("unfold()"));
}

// local(child): a flat-map step holding `child` as its child traversal.
inline step::PipelineEntry local_stand_in(step::Pipeline child) {
  step::ChildTraversal c;
  c.steps = std::move(child);
  return step::PipelineEntry::make<step::FlatMapStep>(
      step::StepId::kLocal, std::make_unique<FlatMapStandIn>("local", std::move(c)));
}

}  // namespace knotwarden::traversal::optimizer::testing
