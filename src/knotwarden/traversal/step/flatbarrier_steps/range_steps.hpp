// The global positional steps limit(n), skip(n), tail(n) and range(low, high):
// flat barriers that keep a stretch of the stream by position and never look
// at the values. Before any bulking they count traversers; once the run has
// merged traversers (its bulked flag) they count units of bulk, and the
// traverser that straddles a boundary keeps its share as bulk. Kept
// traversers keep their value, path and sack, in input order.
//
// Plain values; the steps keep no state between runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/pipeline.hpp"

namespace knotwarden::traversal::step {

// Entry name "limit": the first `count`. `display` marks the limit a display
// terminal appends; it only changes the script form.
class LimitStep final : public FlatBarrierStep {
 public:
  explicit LimitStep(std::uint64_t count, bool display = false)
      : count_(count), display_(display) {}
  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<LimitStep>(*this);
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_;
  bool display_;
};

// Entry name "skip": all but the first `count`.
class SkipStep final : public FlatBarrierStep {
 public:
  explicit SkipStep(std::uint64_t count) : count_(count) {}
  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<SkipStep>(*this);
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_;
};

// Entry name "tail": the last `count`.
class TailStep final : public FlatBarrierStep {
 public:
  explicit TailStep(std::uint64_t count) : count_(count) {}
  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<TailStep>(*this);
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_;
};

// Entry name "range": positions low up to, not including, high (-1: to the
// end). The bounds are kept as given and checked on every run: a negative low,
// a high below -1 or a high below low fails with InvalidRange.
class RangeStep final : public FlatBarrierStep {
 public:
  RangeStep(std::int64_t low, std::int64_t high) : low_(low), high_(high) {}
  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<RangeStep>(*this);
  }
  std::int64_t low() const { return low_; }
  std::int64_t high() const { return high_; }

 private:
  std::int64_t low_;
  std::int64_t high_;
};

// The most records the step of `entry` takes of its input, where it takes
// a first stretch: a limit's count, a valid range's high bound (every
// record stands for one walker at least, a bulked one for more); none for
// any other step.
std::optional<std::uint64_t> records_taken(const PipelineEntry& entry);

}  // namespace knotwarden::traversal::step
