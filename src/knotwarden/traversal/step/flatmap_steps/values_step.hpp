// values(..) and properties(..): the property references of an element, and
// the values inside property values, records and maps.
//
// On a vertex or an edge both steps emit references into the element
// (values() the value form, properties() the property form), never copies;
// a key the element lacks and a stale element yield nothing, and an edge
// that never had a property has none. values() also reads the value behind
// a property reference (an object value gives its members), a record's
// fields and a map's members. Outputs keep the input's bulk, path and sack.
//
// The key form holds plain names; once a key is a jpath(..) the path form
// holds one entry per key and emits per entry, in order. Immutable while a
// traversal runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::traversal::step {

// Which of the two steps: values() or properties().
enum class PropertyRead : std::uint8_t { kValues, kProperties };

// A key of the call: a property name or a parsed path.
using PropertyKeyArg = std::variant<std::string, value::JsonPathRef>;

// The step of values(keys...) or properties(keys...): the key form when no
// key is a path (no key: every property, unless the keys came as one empty
// list, values([]), which reads none), else the path form.
std::unique_ptr<FlatMapStep> make_property_read_step(PropertyRead read,
                                                     std::vector<PropertyKeyArg> keys,
                                                     bool key_list = false);
std::string_view property_read_entry_name(PropertyRead read);

// The key form: an absent list reads every property.
class PropertyKeysStep final : public FlatMapStep {
 public:
  PropertyKeysStep(PropertyRead read, std::optional<std::vector<std::string>> keys)
      : keys_(std::move(keys)), read_(read) {}

  // values("name", "age"): at most 16 keys shown.
  void display(std::string& out) const override;
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  bool extends_path() const override { return true; }
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<PropertyKeysStep>(read_, keys_);
  }

  const std::optional<std::vector<std::string>>& keys() const { return keys_; }

 private:
  std::optional<std::vector<std::string>> keys_;
  PropertyRead read_;
};

// The path form: one entry per key of the call, names and paths mixed.
class PropertyPathsStep final : public FlatMapStep {
 public:
  PropertyPathsStep(PropertyRead read, std::vector<PropertyKeyArg> keys)
      : keys_(std::move(keys)), read_(read) {}

  // values("a", jpath("$.b.c")): every key shown.
  void display(std::string& out) const override;
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  bool extends_path() const override { return true; }
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<PropertyPathsStep>(read_, keys_);
  }

 private:
  Status expand_path(TraversalContext& ctx, const Traverser& t, const value::JsonPath& path,
                     TraverserBatch& out) const;

  std::vector<PropertyKeyArg> keys_;
  PropertyRead read_;
};

}  // namespace knotwarden::traversal::step
