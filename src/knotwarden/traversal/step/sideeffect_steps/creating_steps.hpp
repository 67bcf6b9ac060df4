// The steps that create elements: add_v with literal labels, add_v with a
// label traversal, and add_e with its from()/to() ends. Each creates one
// element per call of mutate (the executor calls it once per unit of bulk,
// or once with no traverser when the step starts a top-level run) and hands
// out a PropertySink through which property(T.id, ..), property(T.label, ..)
// and folded constant property() calls reach the element it creates.
//
// Steps are fixed once the pipeline is built and optimized; mutate never
// changes them. Run on the traversal's thread, under the write lock the run
// holds; under read access every creation fails with "Cannot mutate
// immutable graph reference" after the step's own checks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/shared/property_sink.hpp"
#include "knotwarden/value/property_map.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

// Shared by the three: the properties and the id the sink fills.
struct CreatedElementSpec {
  value::PropertyMap properties;
  std::optional<value::ShortString> id;
};

// add_v(), add_v("person"), add_v(["a", "b"]).
class AddVStep final : public MutationStep, public PropertySink {
 public:
  explicit AddVStep(std::optional<std::vector<value::ShortString>> labels)
      : labels_(std::move(labels)) {}

  void display(std::string& out) const override;
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  PropertySink* property_sink() override { return this; }
  std::vector<value::ShortString> created_labels() const override {
    return labels_.value_or(std::vector<value::ShortString>{});
  }
  std::unique_ptr<MutationStep> clone() const override { return std::make_unique<AddVStep>(*this); }

  void set_id(value::ShortString id) override { spec_.id = std::move(id); }
  bool set_label(value::ShortString label) override;
  void add_property(value::ShortString key, value::Value v) override;

  const std::optional<std::vector<value::ShortString>>& labels() const { return labels_; }
  const CreatedElementSpec& spec() const { return spec_; }

 private:
  std::optional<std::vector<value::ShortString>> labels_;
  CreatedElementSpec spec_;
};

// add_v(__...): the one label is the first result of the child, a string.
class AddVTraversalStep final : public MutationStep, public PropertySink {
 public:
  explicit AddVTraversalStep(ChildTraversal label) : label_(std::move(label)) {}

  void display(std::string& out) const override;
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  std::vector<const ChildTraversal*> child_traversals() const override { return {&label_}; }
  std::vector<ChildTraversal*> mutable_child_traversals() override { return {&label_}; }
  PropertySink* property_sink() override { return this; }
  std::unique_ptr<MutationStep> clone() const override {
    return std::make_unique<AddVTraversalStep>(*this);
  }

  void set_id(value::ShortString id) override { spec_.id = std::move(id); }
  bool set_label(value::ShortString) override { return false; }
  void add_property(value::ShortString key, value::Value v) override;

 private:
  ChildTraversal label_;
  CreatedElementSpec spec_;
};

// One end of add_e: a text (a path label, a side-effect name or a vertex id,
// looked up in that order) or a child traversal whose first result is the
// vertex.
struct EdgeEndpoint {
  std::optional<value::ShortString> label;
  std::shared_ptr<const ChildTraversal> traversal;  // copied deeply with the step
};

// add_e(), add_e("knows"), add_e(__...); add_e(["a", "b"]) keeps `invalid`.
class AddEStep final : public MutationStep, public PropertySink {
 public:
  enum class LabelForm : std::uint8_t { kNone, kText, kTraversal, kArray };

  static AddEStep none() { return AddEStep(LabelForm::kNone); }
  static AddEStep text(value::ShortString label);
  static AddEStep traversal(ChildTraversal label);
  static AddEStep array();
  AddEStep(const AddEStep& other);
  AddEStep(AddEStep&&) noexcept = default;
  AddEStep& operator=(const AddEStep&) = delete;
  AddEStep& operator=(AddEStep&&) = delete;

  void display(std::string& out) const override;
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  ModulatorAnswer accept_from_to(FromToPayload payload, StepId modulator) override;
  ModulatorAnswer accept_endpoint(EndpointPayload payload, StepId modulator) override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  PropertySink* property_sink() override { return this; }
  std::vector<value::ShortString> created_labels() const override;
  std::unique_ptr<MutationStep> clone() const override { return std::make_unique<AddEStep>(*this); }

  void set_id(value::ShortString id) override { spec_.id = std::move(id); }
  bool set_label(value::ShortString) override { return false; }
  void add_property(value::ShortString key, value::Value v) override;

  // The step labels named by from()/to(), sorted without repeats.
  std::vector<value::ShortString> path_labels() const;
  // Those labels: an end named by one is read from the path.
  PathRequirement path_requirement() const override;

 private:
  explicit AddEStep(LabelForm form) : form_(form) {}

  LabelForm form_;
  std::optional<value::ShortString> label_text_;
  std::unique_ptr<ChildTraversal> label_traversal_;
  std::optional<std::vector<EdgeEndpoint>> from_;
  std::optional<std::vector<EdgeEndpoint>> to_;
  CreatedElementSpec spec_;
};

}  // namespace knotwarden::traversal::step
