// project(key, ...): each traverser becomes a Record with one entry per key,
// in key order. The by() modulators that follow give the values, reused in
// turn (key i takes by() number i mod n); without by() every key holds the
// traverser's own value. A by() that yields nothing leaves its key out of
// that traverser's record only. Bulk, path and sack pass on unchanged.
//
// The key list is built once and shared by every full record; a record that
// leaves a key out gets a list of its own. Refusals (a by() the step cannot
// use, no keys at all) are reported when a traverser reaches the step.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"

namespace knotwarden::traversal::step {

class ProjectStep final : public MapStep {
 public:
  // `keys` none: the call carried no key list.
  explicit ProjectStep(std::optional<std::vector<value::ShortString>> keys);

  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  // Fails on an element only without keys, with a refused by(), or with a
  // by() that reads what elements lack (value, key, a column, a JSON path).
  bool may_fail_on_elements() const override;
  std::vector<const ChildTraversal*> child_traversals() const override { return bys_.children(); }
  std::vector<ChildTraversal*> mutable_child_traversals() override {
    return bys_.mutable_children();
  }
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<ProjectStep>(*this); }

 private:
  value::SharedRecordKeys record_keys_;  // null: no key list
  ProjectionBys bys_;
};

}  // namespace knotwarden::traversal::step
