// RepeatStep: repeat(body) with its times/until/emit modulators and the
// optional loop name of repeat("name", body). A flat barrier: it takes the
// whole batch, runs the body over it again and again, and answers the
// traversers that left the loop (until/times) or were emitted along the way,
// in the order in which they did so.
//
// Where a modulator stands decides when it is tested: one attached while the
// body was still absent (until(c).repeat(b), emit().repeat(b)) is tested
// before every run of the body, one attached after it after every run. A
// loop runs breadth first, one level over all traversers (merging equal
// traversers between levels while merging pays), or depth first, one
// traverser at a time (`repeat.order` "dfs"). Without a times condition a
// loop is bounded by `repeat.max_loops`.
//
// While it runs the step keeps a LoopFrame on the context's loop stack
// (loops() reads its count, the body's dedup() steps their seen-sets) and
// sets the context's in_repeat_body flag; both are put back however the call
// ends. The step itself never changes while it runs.
//
// Built by the compiler (the repeat, times, until and emit calls find it
// through repeat_view()); owned by its PipelineEntry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"

namespace knotwarden::traversal::step {

// What a modulator puts into a slot of the step.
class LoopCondition {
 public:
  enum class Kind : std::uint8_t { kAlways, kTimes, kTraversal };

  static LoopCondition always() { return LoopCondition(Kind::kAlways); }
  static LoopCondition times(std::uint32_t n) {
    LoopCondition c(Kind::kTimes);
    c.times_ = n;
    return c;
  }
  static LoopCondition traversal(ChildTraversal child) {
    LoopCondition c(Kind::kTraversal);
    c.child_ = std::move(child);
    return c;
  }

  Kind kind() const { return kind_; }
  std::uint32_t count() const { return times_; }  // kTimes
  const ChildTraversal& child() const { return child_; }  // kTraversal
  ChildTraversal& child() { return child_; }

 private:
  explicit LoopCondition(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint32_t times_ = 0;
  ChildTraversal child_;
};

class RepeatStep final : public FlatBarrierStep {
 public:
  RepeatStep() = default;

  // The construction contract of the compiler.
  bool has_body() const { return body_.has_value(); }
  // Moves the body in, with the loop name of the two-argument form (null for
  // the one-argument form; a name the step had is dropped).
  void set_body(ChildTraversal body, std::shared_ptr<const std::string> name);
  // until() and times(): fills the until slot, replacing what it held.
  void set_until(LoopCondition condition);
  // emit(): fills the emit slot, replacing what it held.
  void set_emit(LoopCondition condition);

  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  // The until and emit tests are walked with nothing needed after them; the
  // body with what follows the loop and what the tests need, again and again
  // (at most eight passes) with its own input need added, since what leaves
  // one run of the body enters the next. Answers the body's and the tests'
  // needs of the traversers that enter the loop.
  PathRequirement analyze_child_paths(PathAnalysisState& state) override;
  // Bulk-sensitive when a dedup (directly, or inside a nested repeat's body)
  // stands at the top level of the body.
  bool body_has_dedup() const override;
  // A loop needs the whole batch only where its body remembers what it saw.
  bool needs_whole_input() const override { return body_has_dedup(); }
  const FlatBarrierStep* repeat_view() const override { return this; }
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<RepeatStep>(*this);
  }

  const std::optional<ChildTraversal>& body() const { return body_; }
  const std::optional<LoopCondition>& until() const { return until_; }
  const std::optional<LoopCondition>& emit() const { return emit_; }
  const std::shared_ptr<const std::string>& name() const { return name_; }
  bool until_before() const { return until_before_; }
  bool emit_before() const { return emit_before_; }
  // Whether the loop, handed only edges (`edges`) or only vertices, runs
  // its body and tests on each alone with no write, side effect or
  // failure, and the body hands on the same kind: a loop may then stop at
  // a limit before it has run on every walker. A body or test that would
  // refuse what it is handed (in() on an edge) does not qualify.
  bool walks_each_alone(bool edges) const;

 private:
  class Run;

  std::optional<ChildTraversal> body_;
  std::optional<LoopCondition> until_;
  std::optional<LoopCondition> emit_;
  std::shared_ptr<const std::string> name_;
  bool until_before_ = false;
  bool emit_before_ = false;
  bool emit_declared_first_ = false;
};

}  // namespace knotwarden::traversal::step
