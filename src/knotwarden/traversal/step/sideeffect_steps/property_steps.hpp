// The steps that write or remove properties of existing elements, all named
// "property" but remove_property: property(key, value) in its forms (a key
// or a JSON path, or a key traversal; a constant or a value traversal; an
// optional cardinality), property(map), the token step that stands where
// property(T.id/T.label, v) found no creating step to take it, and
// remove_property.
//
// Each passes the traverser it is given on unchanged (none given: nothing)
// and writes through the run's graph access; under read access the first
// write fails with "Cannot mutate immutable graph reference", after the
// step's own checks. Fixed once built; run on the traversal's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/value/json_path.hpp"
#include "knotwarden/value/short_string.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

// A property named by its key or by a JSON path into a property.
using PropertyKeyRef = std::variant<value::ShortString, value::JsonPathRef>;

// property([Cardinality,] key | jpath | __key, value | __value).
class PropertyStep final : public MutationStep {
 public:
  struct Args {
    explicit Args(PropertyKeyRef k) : key(std::move(k)) {}
    PropertyKeyRef key;
    std::unique_ptr<ChildTraversal> key_traversal;
    std::optional<value::Value> value;  // set when the value is a constant
    std::unique_ptr<ChildTraversal> value_traversal;
    std::optional<Cardinality> cardinality;
  };
  explicit PropertyStep(Args args) : args_(std::move(args)) {}
  PropertyStep(const PropertyStep& other);

  void display(std::string& out) const override;
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  bool extends_path() const override { return false; }
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  // (key, value) of a constant write of a plain key without cardinality: what
  // the creating step before it may take instead.
  std::optional<std::pair<const value::ShortString*, const value::Value*>> simple_property()
      const override;
  std::unique_ptr<MutationStep> clone() const override {
    return std::make_unique<PropertyStep>(*this);
  }

 private:
  Args args_;
};

// property(T.id, v) / property(T.label, v) left in the pipeline: fails when a
// traverser reaches it. `rejected` holds a value of the wrong type; without
// one, the token found no add_v/add_e to take it.
class TokenPropertyStep final : public MutationStep {
 public:
  TokenPropertyStep(bool is_label, std::optional<value::Value> rejected, std::string text)
      : is_label_(is_label), rejected_(std::move(rejected)), text_(std::move(text)) {}

  void display(std::string& out) const override { out += text_; }
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  bool extends_path() const override { return false; }
  std::unique_ptr<MutationStep> clone() const override {
    return std::make_unique<TokenPropertyStep>(*this);
  }

 private:
  bool is_label_;
  std::optional<value::Value> rejected_;
  std::string text_;
};

// Applies property(T.id, v) or property(T.label, v) while the pipeline is
// built: to the add_v/add_e before it (passing over as(), modulators and
// other property() entries), or else appends a TokenPropertyStep.
void compile_token_property(Pipeline& pipeline, bool is_label, value::Value v);

// One entry of property(map) and of merge updates.
struct PropertyEntry {
  value::ShortString key;
  value::Value value;
  std::optional<Cardinality> cardinality;
};

// The refusal text for the first reserved ("T.", "Direction.") or hidden
// ("~") key of a property(map), or none.
std::optional<std::string> check_property_keys(const std::vector<PropertyEntry>& entries);

// Writes `entries` onto one element after checking every entry's
// cardinality (its own, else `default_cardinality`) against the element's
// kind; `step` names the step in cardinality messages.
Status apply_merge_updates(TraversalContext& ctx, const value::TraverserValue& element,
                           const std::vector<PropertyEntry>& entries,
                           std::optional<Cardinality> default_cardinality, std::string_view step);

// property(map) and property(Cardinality, map).
class PropertyMapStep final : public MutationStep {
 public:
  PropertyMapStep(std::vector<PropertyEntry> entries, std::optional<Cardinality> cardinality)
      : entries_(std::move(entries)),
        refusal_(check_property_keys(entries_)),
        cardinality_(cardinality) {}

  void display(std::string& out) const override;
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  bool extends_path() const override { return false; }
  std::unique_ptr<MutationStep> clone() const override {
    return std::make_unique<PropertyMapStep>(*this);
  }

 private:
  std::vector<PropertyEntry> entries_;
  std::optional<std::string> refusal_;
  std::optional<Cardinality> cardinality_;
};

// remove_property() (every property) and remove_property(keys).
class RemovePropertyStep final : public MutationStep {
 public:
  explicit RemovePropertyStep(std::optional<std::vector<PropertyKeyRef>> keys)
      : keys_(std::move(keys)) {}

  void display(std::string& out) const override;
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  bool extends_path() const override { return false; }
  std::unique_ptr<MutationStep> clone() const override {
    return std::make_unique<RemovePropertyStep>(*this);
  }

 private:
  std::optional<std::vector<PropertyKeyRef>> keys_;
};

}  // namespace knotwarden::traversal::step
