// choose() and branch() (ChooseStep, entries "choose" and "branch"): a
// condition child traversal runs for each traverser and its first result
// (or, for choose(c, t[, e]), whether it yields) selects among the options;
// each taken option's body runs for the traverser and its results are the
// output. choose takes at most one option and passes the traverser on
// unchanged when none applies; branch takes every matching option, then
// every Pick.any one. Options are attached by the compiler from option()
// calls that follow; the if-then-else form is closed to them.
//
// A choose() option keyed by a traversal or by Pick.any is refused when the
// first traverser reaches the step. Immutable once built and analysed; run
// on the traversal's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "knotwarden/traversal/step/step_id.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/value/predicate/predicate.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::traversal::step {

enum class Pick : std::uint8_t { kAny, kNone, kUnproductive };

struct ChooseOption {
  enum class Key : std::uint8_t { kValue, kPredicate, kTraversal, kPick };
  Key key = Key::kValue;
  value::Value value;  // kValue
  // kPredicate; for a kValue key holding a scalar, its P.eq test.
  std::optional<value::Predicate> predicate;
  std::optional<ChildTraversal> key_traversal;  // kTraversal
  Pick pick = Pick::kAny;                       // kPick
  ChildTraversal body;
};

class ChooseStep final : public FlatMapStep {
 public:
  // choose(x) / branch(x): options come later.
  ChooseStep(bool is_branch, ChildTraversal condition);
  // choose(c, t, e): routes by whether c yields; closed to options.
  ChooseStep(ChildTraversal condition, ChildTraversal on_true, ChildTraversal on_false);

  StepId step_id() const { return is_branch_ ? StepId::kBranch : StepId::kChoose; }
  std::string_view entry_name() const { return step_id_name(step_id()); }
  // Whether option() calls may still attach.
  bool takes_options() const { return !closed_; }
  void add_option(ChooseOption option) { options_.push_back(std::move(option)); }

  void display(std::string& out) const override;
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  // Whole batches when an option body needs them: bodies run once per
  // batch, outputs grouped by option, passed-through traversers last.
  Status expand_batch(TraversalContext& ctx, TraverserBatch input,
                      TraverserBatch& out) const override;
  bool expands_batch() const override;
  bool extends_path() const override { return false; }
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<ChooseStep>(*this);
  }

 private:
  // The options taken for `t` in order, or none for a pass-through.
  Result<std::optional<std::vector<std::size_t>>> select(TraversalContext& ctx,
                                                         const Traverser& t) const;
  Result<bool> matches(TraversalContext& ctx, const ChooseOption& o, const Traverser& input,
                       const Traverser& selector) const;
  std::optional<Error> option_key_error() const;

  ChildTraversal condition_;
  std::vector<ChooseOption> options_;
  bool is_branch_ = false;
  bool test_condition_ = false;
  bool closed_ = false;
};

// The text of an option() call: "option(<key>, <body>)".
void write_choose_option(std::string& out, const ChooseOption& o);

}  // namespace knotwarden::traversal::step
