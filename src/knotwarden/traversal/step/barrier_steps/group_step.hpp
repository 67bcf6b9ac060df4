// group() and group_count(): one barrier that emits exactly one traverser
// (bulk 1, no path, the run's starting sack) whose value is an
// insertion-ordered map, keys in the order their first traverser arrived.
// The first by() reads each traverser's key (default: the value itself; a
// property read as a value groups by what it holds, not by which element it
// belongs to); group() takes a second by() for what a key holds:
//
//   count    the sum of the bulks (group_count(), By.Count, __.count());
//   project  one projected value per unit of bulk (a property, a token,
//            the value itself, a JSON path);
//   reduce   a child traversal that gathers (fold(), sum(), limit(), ...),
//            run once per key over all of that key's traversers;
//   assign   any other child traversal: its first result for the last
//            traverser of the key that gave one.
//
// A by() the step cannot use (an order, a Column, a vertex-label list, a
// Count as group_count()'s key, a second by() of group_count()) is kept and reported when a traverser
// reaches the step, never when the traversal is built nor over an empty
// input. Owns its by() projections; run on the
// traversal's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/traversal/step/barrier_step.hpp"
#include "knotwarden/traversal/step/shared/by_projection.hpp"
#include "knotwarden/traversal/step/modulator_step.hpp"

namespace knotwarden::traversal::step {

// The group_hint() of a step whose map is a count per vertex label: what the
// optimizer may answer from the graph's label counts.
inline constexpr std::uint8_t kGroupHintCountsPerLabel = 1;

class GroupStep final : public BarrierStep {
 public:
  enum class ValueMode : std::uint8_t { kCount, kProject, kReduce, kAssign };

  explicit GroupStep(bool is_count) : is_count_(is_count) {}

  bool is_count() const { return is_count_; }
  std::string_view step_name() const { return is_count_ ? "group_count" : "group"; }
  // True when the map is a count per label: no refused by(), the key by() is
  // T.label, and the value is a count.
  bool counts_per_label() const;
  // The mode the stored by()s select.
  ValueMode value_mode() const;

  // The key by(), none when the key is the value itself.
  const ByProjection* key_by() const;
  // The value by() (group() only), or none.
  const ByProjection* value_by() const { return by_at(1); }
  // True when project mode keeps the traverser's own value.
  bool value_is_own() const;
  // The InvalidModulator error of a refused by(), reported on the first
  // traverser.
  std::optional<Error> refusal_error() const;
  // ".by(...)" for every stored by().
  void display_bys(std::string& out) const;

  void display(std::string& out) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::uint8_t group_hint() const override {
    return counts_per_label() ? kGroupHintCountsPerLabel : 0;
  }
  bool yields_one() const override { return true; }
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::unique_ptr<BarrierStep> clone() const override {
    return std::make_unique<GroupStep>(*this);
  }

 private:
  // The by() at `i`, or none.
  const ByProjection* by_at(std::size_t i) const {
    return i < bys_.size() ? &bys_[i] : nullptr;
  }

  std::vector<ByProjection> bys_;
  std::uint64_t by_count_ = 0;
  ModulatorProblem refused_;
  bool is_count_;
};

}  // namespace knotwarden::traversal::step
