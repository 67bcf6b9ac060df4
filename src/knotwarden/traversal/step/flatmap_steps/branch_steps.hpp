// The one-to-many steps over collections and child traversals:
//
//  - unfold() (UnfoldStep): a list, map, path, record, object or array
//    becomes one traverser per member (map members as entries), one level
//    deep; anything else passes unchanged;
//  - element() (ElementStep): a property or a value read from a vertex leads
//    back to its element; a value without one is dropped;
//  - local(t), flat_map(t), optional(t) (ChildRunStep): one child run per
//    traverser; flat_map keeps the input's path and sack, optional passes the
//    input on when the child yields nothing;
//  - union(t...) and coalesce(t...) (ChildListStep): every child in order,
//    or the first child that yields.
//
// Children run through the executor's child runners (exec/child_runner.hpp):
// a bulked input runs once and its results' bulks multiply, unless the child
// writes side effects, when it runs once per walker. Output traversers keep
// the input's path and sack unless the child changed them; none of these
// steps records a path position of its own except flat_map.
//
// Immutable once built and analysed; run on the traversal's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/step_id.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"

namespace knotwarden::traversal::step {

// Whether a pipeline needs whole batches to mean what it says: a barrier,
// the global count(), a start that answers a folded count() or group_count(),
// a flat barrier other than barrier, discard and repeat, or a repeat whose
// body dedups. A union or choose whose child needs them routes whole batches.
bool needs_whole_batch(const Pipeline& steps);

class UnfoldStep final : public FlatMapStep {
 public:
  static constexpr StepId kId = StepId::kUnfold;

  void display(std::string& out) const override { out += "unfold()"; }
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  bool extends_path() const override { return false; }
  std::unique_ptr<FlatMapStep> clone() const override { return std::make_unique<UnfoldStep>(); }
};

class ElementStep final : public FlatMapStep {
 public:
  static constexpr StepId kId = StepId::kElement;

  void display(std::string& out) const override { out += "element()"; }
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  bool extends_path() const override { return false; }
  std::unique_ptr<FlatMapStep> clone() const override { return std::make_unique<ElementStep>(); }
};

class ChildRunStep final : public FlatMapStep {
 public:
  enum class Mode : std::uint8_t { kLocal, kFlatMap, kOptional };

  ChildRunStep(Mode mode, ChildTraversal child) : child_(std::move(child)), mode_(mode) {}

  // "local", "flat_map", "optional": the entry names.
  static StepId step_id(Mode mode);
  static std::string_view entry_name(Mode mode) { return step_id_name(step_id(mode)); }

  void display(std::string& out) const override;
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  // flat_map records its outputs on the input's path.
  bool extends_path() const override { return mode_ == Mode::kFlatMap; }
  std::vector<const ChildTraversal*> child_traversals() const override { return {&child_}; }
  std::vector<ChildTraversal*> mutable_child_traversals() override { return {&child_}; }
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<ChildRunStep>(*this);
  }

 private:
  ChildTraversal child_;
  Mode mode_;
};

class ChildListStep final : public FlatMapStep {
 public:
  enum class Mode : std::uint8_t { kUnion, kCoalesce };

  // starts: a union that opens the traversal (g.union(..)); its children
  // that begin with inject() run on no traverser and give their own values,
  // the others run once on the run's seed traverser.
  ChildListStep(Mode mode, std::vector<ChildTraversal> children, bool starts = false)
      : children_(std::move(children)), mode_(mode), starts_(starts && mode == Mode::kUnion) {}

  StepId step_id() const { return mode_ == Mode::kUnion ? StepId::kUnion : StepId::kCoalesce; }
  std::string_view entry_name() const { return step_id_name(step_id()); }

  void display(std::string& out) const override;
  // union: every child's results, child by child; coalesce: the results of
  // the first child that yields, later children not run.
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  // coalesce() in a pulled run: the first part runs the yielding child as
  // far as `most` units; a part after it runs the child whole and hands on
  // what the first part did not.
  Result<std::optional<std::uint64_t>> expand_part(TraversalContext& ctx, const Traverser& t, std::uint64_t resume,
                                                   std::size_t most, TraverserBatch& out) const override;
  // union whose child needs whole batches: each child once over the batch,
  // the output grouped by child.
  Status expand_batch(TraversalContext& ctx, TraverserBatch input,
                      TraverserBatch& out) const override;
  bool expands_batch() const override;
  bool extends_path() const override { return false; }
  bool can_start_traversal() const override { return starts_; }
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<ChildListStep>(*this);
  }

 private:
  // The results of one child for `input` (one traverser or the batch).
  Result<TraverserBatch> child_results(TraversalContext& ctx, const ChildTraversal& child,
                                       const TraverserBatch& input) const;

  std::vector<ChildTraversal> children_;
  Mode mode_;
  bool starts_;
};

}  // namespace knotwarden::traversal::step
