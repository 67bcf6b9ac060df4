// The merge-control flat barriers:
//
//  - MergeBarrierStep (entry "barrier"): barrier(), barrier(n) and
//    barrier(Barrier.normSack). Merges equal traversers (same value, path and
//    sack) into one with the summed bulk; the normSack form then rescales the
//    numeric sacks so that they, weighted by bulk, sum to 1. The size of
//    barrier(n) is shown but bounds nothing.
//  - DiscardStep (entry "discard"): drops every traverser.
//  - LazyBarrierStep (entry "barrier", script form "lazy_barrier()"): put by
//    the optimizer in front of a navigation step, with a copy of it; merges a
//    batch only when merging promises to save that step work: a large batch
//    of vertices judged by counting its repeated vertices, any other batch
//    from its first 4096 traversers.
//
// Plain values; none keeps state between runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"

namespace knotwarden::traversal::step {

class MergeBarrierStep final : public FlatBarrierStep {
 public:
  static MergeBarrierStep plain() { return MergeBarrierStep(std::nullopt, false); }
  static MergeBarrierStep sized(std::uint32_t size) { return MergeBarrierStep(size, false); }
  static MergeBarrierStep norm_sack() { return MergeBarrierStep(std::nullopt, true); }

  void display(std::string& out) const override;
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<MergeBarrierStep>(*this);
  }

  std::optional<std::uint32_t> size() const { return size_; }
  // Merges what it is given and passes it on.
  bool needs_whole_input() const override { return false; }

 private:
  MergeBarrierStep(std::optional<std::uint32_t> size, bool norm_sack)
      : size_(size), norm_sack_(norm_sack) {}

  std::optional<std::uint32_t> size_;
  bool norm_sack_;
};

class DiscardStep final : public FlatBarrierStep {
 public:
  void display(std::string& out) const override { out += "discard()"; }
  bool needs_whole_input() const override { return false; }
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<DiscardStep>();
  }
};

class LazyBarrierStep final : public FlatBarrierStep {
 public:
  // Traversers examined before deciding, and the saved expansions among them
  // that make merging worth it.
  static constexpr std::size_t kSampleSize = 4096;
  static constexpr std::uint64_t kWorthwhileSaving = 2048;
  static constexpr std::size_t kRepeatShare = 8;

  explicit LazyBarrierStep(std::unique_ptr<FlatMapStep> held_step)
      : held_step_(std::move(held_step)) {}
  LazyBarrierStep(const LazyBarrierStep& other) : held_step_(other.held_step_->clone()) {}

  void display(std::string& out) const override { out += "lazy_barrier()"; }
  // Merges what it is given, as barrier() does, around the step it holds.
  bool needs_whole_input() const override { return false; }
  Result<TraverserBatch> process(TraversalContext& ctx, TraverserBatch input) const override;
  std::unique_ptr<FlatBarrierStep> clone() const override {
    return std::make_unique<LazyBarrierStep>(*this);
  }

  const FlatMapStep& held_step() const { return *held_step_; }

 private:
  // Whether merging the batch would spare the held step at least
  // kWorthwhileSaving expansions among its first kSampleSize traversers.
  bool merging_pays(TraversalContext& ctx, const TraverserBatch& batch) const;
  // For a large batch of vertices only: whether at least one traverser in
  // kRepeatShare stands at a vertex an earlier one stands at (counted over
  // the whole batch, a bit per vertex slot); none for any other batch.
  std::optional<bool> vertices_repeat(TraversalContext& ctx, const TraverserBatch& batch) const;

  std::unique_ptr<FlatMapStep> held_step_;
};

}  // namespace knotwarden::traversal::step
