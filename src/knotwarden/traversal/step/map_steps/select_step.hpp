// select(): values a traverser can reach by name. For each key, in this
// order, the first source that holds it decides: the traverser's own map
// (an Object keyed by the key string) or record, a side effect of the run,
// then the step labels on its path (Pop.last the newest, Pop.first the
// oldest, Pop.all every match in path order, Pop.mixed one match alone or
// several as a list). One key yields the value, several keys a Record with
// one entry per distinct key. A key found nowhere, or a by() that yields
// nothing, drops the traverser.
//
//   SelectStep           select(key, ...) and select(Pop, key, ...)
//   SelectTraversalStep  select(traversal): a child traversal computes the
//                        key per traverser
//   SelectColumnStep     select(Column.keys / Column.values): the keys or
//                        values of the map-like value a traverser carries
//
// The key list and key slots are built once, when the step is built. Run on
// the traversal's thread; bulk, path and sack pass on unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "knotwarden/base/tokens.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/map_step.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"
#include "knotwarden/traversal/step/shared/select_by_key.hpp"

namespace knotwarden::traversal::step {



class SelectStep final : public MapStep {
 public:
  SelectStep(std::optional<std::vector<value::ShortString>> keys, Pop pop);

  Pop pop() const { return pop_; }
  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  Result<std::optional<Traverser>> map_next(TraversalContext& ctx, Traverser t) const override;
  // Only a key that a traverser lacks drops it; without keys there is none.
  bool may_drop() const override { return keys_.has_value() && !keys_->empty(); }
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  std::optional<std::vector<value::ShortString>> selected_labels() const override { return keys_; }
  // Whether each key selects its value as found: no by(), none refused.
  bool selects_plain() const { return bys_.empty() && !bys_.refusal("select"); }
  const ProjectionBys& bys() const { return bys_; }
  // Plain keys select or drop, and never fail.
  bool may_fail_on_elements() const override {
    return !selects_plain() || !keys_ || keys_->empty() || (keys_->size() >= 2 && !record_keys_);
  }
  PathRequirement path_requirement() const override;
  std::vector<const ChildTraversal*> child_traversals() const override { return bys_.children(); }
  std::vector<ChildTraversal*> mutable_child_traversals() override {
    return bys_.mutable_children();
  }
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<SelectStep>(*this); }
  // Walks the by() children; a child that reads paths makes each selected
  // value a path of its own before the child runs. The by() children never
  // read the traverser's path, so the answer is none.
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;

 private:
  std::optional<std::vector<value::ShortString>> keys_;
  // Two or more keys: the distinct keys in order of first occurrence, and
  // for each given key its position among them.
  value::SharedRecordKeys record_keys_;
  std::vector<std::uint32_t> key_slots_;
  ProjectionBys bys_;
  bool by_needs_path_ = false;
  Pop pop_;
};

class SelectTraversalStep final : public MapStep {
 public:
  SelectTraversalStep(ChildTraversal key_traversal, Pop pop)
      : key_traversal_(std::move(key_traversal)), pop_(pop) {}

  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  Result<std::optional<Traverser>> map_next(TraversalContext& ctx, Traverser t) const override;
  bool may_drop() const override { return true; }
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  PathRequirement path_requirement() const override { return PathRequirement::whole(); }
  const ChildTraversal& key_traversal() const { return key_traversal_; }
  Pop pop() const { return pop_; }
  const ProjectionBys& bys() const { return bys_; }
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<SelectTraversalStep>(*this);
  }
  // The key traversal's needs (it runs on the traverser), and the by()
  // children as SelectStep walks them.
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;

 private:
  ChildTraversal key_traversal_;
  ProjectionBys bys_;
  bool by_needs_path_ = false;
  Pop pop_;
};

class SelectColumnStep final : public MapStep {
 public:
  explicit SelectColumnStep(Column column) : column_(column) {}

  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<SelectColumnStep>(column_);
  }

 private:
  Column column_;
};

}  // namespace knotwarden::traversal::step
