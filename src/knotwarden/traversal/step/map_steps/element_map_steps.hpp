// value_map() and element_map(): a vertex or an edge as one Record of its
// properties, in the element's own property order.
//
//   value_map   every property value wrapped in a one-element list; the id
//               and label first (plain strings) when tokens are asked for
//               (value_map(true, ...) or with(WithOptions.tokens, ...)); one
//               by() traversal may replace each property's list (the tokens
//               are left as they are);
//   element_map the id and label always first, property values unwrapped;
//               also narrows a Record or an Object map to the given keys.
//
// Keys given as plain strings select properties (the order given does not
// matter; a key given twice yields one entry); a JSON path adds one entry
// under its canonical text when it leads to a value. With plain keys only,
// the key list of every record that holds all of them is built once and
// shared.
//
// Immutable once the pipeline is built; run on the traversal's thread. Bulk,
// path and sack pass on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"
#include "knotwarden/value/json_path.hpp"

namespace knotwarden::traversal::step {

// One key argument as written: a plain key or a JSON path.
struct ElementMapKey {
  value::ShortString key;
  value::JsonPathRef path;  // set for a JSON path
  value::ShortString name;  // a path's canonical text
};

// The key arguments of value_map() / element_map(), sorted once into what
// the mapping reads.
class ElementMapKeys {
 public:
  ElementMapKeys() = default;
  // `arguments` none: no key argument was given.
  explicit ElementMapKeys(std::optional<std::vector<ElementMapKey>> arguments);

  // None: every property. Empty: none (only JSON paths were given).
  const std::optional<std::vector<value::ShortString>>& plain() const { return plain_; }
  const std::vector<ElementMapKey>& paths() const { return paths_; }
  bool has_paths() const { return !paths_.empty(); }
  bool admits(std::string_view key) const;
  // The arguments as a script writes them (no brackets).
  void display(std::string& out) const;

 private:
  std::optional<std::vector<ElementMapKey>> arguments_;
  std::optional<std::vector<value::ShortString>> plain_;
  // plain_ sorted, which admits() searches: a scan per property would cost
  // properties × keys.
  std::vector<value::ShortString> sorted_;
  std::vector<ElementMapKey> paths_;
};

class ValueMapStep final : public MapStep {
 public:
  // Which tokens precede the properties: bit 0 "id", bit 1 "label".
  enum Tokens : std::uint8_t { kNone = 0, kIds = 1, kLabels = 2, kAll = 3 };

  ValueMapStep(bool include_tokens, ElementMapKeys keys);

  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::optional<std::string> accept_with(WithTokens tokens) override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  // Only a refused or non-traversal by() or a JSON path key fails on an element.
  bool may_fail_on_elements() const override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<ValueMapStep>(*this); }

 private:
  void rebuild_key_header();

  ElementMapKeys keys_;
  std::vector<ByProjection> bys_;
  std::uint64_t by_count_ = 0;
  ModulatorProblem refused_;
  value::SharedRecordKeys key_header_;
  std::uint8_t tokens_;
};

class ElementMapStep final : public MapStep {
 public:
  explicit ElementMapStep(ElementMapKeys keys);

  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  bool may_fail_on_elements() const override { return keys_.has_paths(); }
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<ElementMapStep>(*this);
  }

 private:
  ElementMapKeys keys_;
  value::SharedRecordKeys key_header_;
};

}  // namespace knotwarden::traversal::step
