// merge_v() and merge_e(): get-or-create. Each call looks for the elements
// that fit the main map; every match goes on (after option(Merge.onMatch)'s
// writes), or, with none, one element is created from the main map completed
// by option(Merge.onCreate). merge_e names its end vertices under
// "Direction.OUT"/"Direction.IN", by id or by the placeholders whose vertex
// option(Merge.outV/inV, ..) supplies.
//
// Called once per unit of bulk, each call seeing the earlier calls' writes,
// so a traverser of bulk 2 creates once and then finds. A constant map that
// did not resolve is a pending error: reported before the run and raised by
// every call. Immutable once the compiler attached the options.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knotwarden/graph/element_ref.hpp"
#include "knotwarden/traversal/step/mutation_step.hpp"
#include "knotwarden/traversal/step/sideeffect_steps/merge_map.hpp"

namespace knotwarden::traversal::step {

class MergeStep final : public MutationStep {
 public:
  MergeStep(MergeKind kind, MergeArgument merge, bool starts_traversal)
      : kind_(kind), merge_(std::move(merge)), starts_traversal_(starts_traversal) {}

  MergeKind kind() const { return kind_; }
  // merge_v(#{"T.label": "person", name: "a"}).option(Merge.onCreate, #{age: 1}) [lookup: label]
  void display(std::string& out) const override;
  Result<TraverserBatch> mutate(TraversalContext& ctx, TraverserBatch input) const override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::vector<value::ShortString> created_labels() const override;
  std::optional<Error> pending_error() const override;
  std::unique_ptr<MutationStep> clone() const override {
    return std::make_unique<MergeStep>(*this);
  }

  // An option(Merge.x, map[, Cardinality]) that follows the step; a later
  // option of the same token replaces an earlier one.
  void accept_merge_option(Merge token, MergeMapSource source,
                           std::optional<Cardinality> cardinality);

 private:
  std::optional<MergeMapError> first_pending() const;
  // The lookup the main map selects, as the script form names it.
  std::string_view lookup_name(const MergeMap& map) const;
  // Each match goes on after the onMatch writes.
  Result<TraverserBatch> pass_matches(TraversalContext& ctx, const TraverserBatch& given,
                                      const std::vector<graph::ElementRef>& matches) const;
  // The main map completed by onCreate, after the override check.
  Result<MergeMap> creation_map(TraversalContext& ctx, const Traverser& t,
                                const MergeMap& map) const;
  Result<TraverserBatch> merge_vertex(TraversalContext& ctx, const Traverser& t,
                                      const TraverserBatch& given, const MergeMap& map) const;
  Result<TraverserBatch> merge_edge(TraversalContext& ctx, const Traverser& t,
                                    const TraverserBatch& given, const MergeMap& map) const;

  MergeKind kind_;
  MergeArgument merge_;
  std::optional<MergeArgument> on_create_;
  std::optional<MergeArgument> on_match_;
  std::optional<MergeArgument> out_v_;  // merge_e only
  std::optional<MergeArgument> in_v_;
  // merge_v: an option(Merge.outV/inV) it cannot take.
  std::optional<MergeMapError> option_error_;
  bool starts_traversal_;
};

// Appends merge_v/merge_e; `root` is the outermost traversal.
void push_merge_step(Pipeline& pipeline, MergeKind kind, MergeMapSource source, bool root);
// Gives the option to the merge step before it (past as() and modulators),
// or else appends an "option" step that fails when a traverser reaches it.
void attach_merge_option(Pipeline& pipeline, Merge token, MergeMapSource source,
                         std::optional<Cardinality> cardinality);

}  // namespace knotwarden::traversal::step
