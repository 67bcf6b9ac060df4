// where(P) and where(key, P) (WherePStep, entry "where_p"): compares the
// current object, or the object labelled `key`, with labelled ones: a text
// operand of the predicate names a path label or a side effect of the run
// before it stands for itself. by() modulators project the objects in turn:
// the first the compared object, each following one a label operand in
// textual order, cycling (value::test_where_predicate).
//
// A by() the step cannot use is recorded and fails each traverser that
// reaches the step. Immutable once built and analysed; run on the
// traversal's thread.
#pragma once

#include <memory>
#include <optional>

#include "knotwarden/traversal/step/filter_step.hpp"
#include "knotwarden/traversal/step/shared/projection_bys.hpp"
#include "knotwarden/value/predicate/predicate.hpp"

namespace knotwarden::traversal::step {

class WherePStep final : public FilterStep {
 public:
  static constexpr std::string_view kEntryName = "where_p";

  WherePStep(value::Predicate predicate, std::optional<value::ShortString> key)
      : predicate_(std::move(predicate)), key_(std::move(key)) {}

  // where(P...) or where("key", P...), then its by()s.
  void display(std::string& out) const override;
  Result<bool> test(TraversalContext& ctx, const Traverser& t) const override;
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  // The labels its text operands and its key may name.
  PathRequirement path_requirement() const override;
  // The by() traversals' needs stay inside: a projected value gets a path of
  // its own when one of them reads paths.
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;
  std::vector<const ChildTraversal*> child_traversals() const override { return bys_.children(); }
  std::vector<ChildTraversal*> mutable_child_traversals() override {
    return bys_.mutable_children();
  }
  std::unique_ptr<FilterStep> clone() const override { return std::make_unique<WherePStep>(*this); }

  const value::Predicate& predicate() const { return predicate_; }

 private:
  value::Predicate predicate_;
  std::optional<value::ShortString> key_;
  ProjectionBys bys_;
  bool by_reads_path_ = false;
};

}  // namespace knotwarden::traversal::step
