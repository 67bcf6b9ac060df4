// FlatMapStep: one-to-many steps (navigation, unfold, union, choose, ...).
// The executor calls expand per traverser, expand_batch once when the step
// asks for the whole batch, and count_one instead of expand when the next
// step is count().
#pragma once

#include <optional>
#include <vector>

#include "knotwarden/traversal/step/step.hpp"

namespace knotwarden::traversal::step {

class FlatMapStep : public StepBase {
 public:
  static constexpr StepFamily kFamily = StepFamily::kFlatMap;

  virtual Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const = 0;
  // Default: expand each traverser in order.
  virtual Status expand_batch(TraversalContext& ctx, TraverserBatch input,
                              TraverserBatch& out) const;
  virtual bool expands_batch() const { return false; }
  // How many traversers (bulk included) expand would produce. Default: expand
  // into a scratch batch and sum the bulks.
  virtual Result<std::uint64_t> count_one(TraversalContext& ctx, const Traverser& t) const;
  // How many records expand would add for the whole batch, when the step
  // can tell for much less than making them (the executor then reserves
  // the output once, checked against the memory limit); none otherwise.
  virtual std::optional<std::uint64_t> records_of(const TraversalContext&, const TraverserBatch&) const {
    return std::nullopt;
  }
  // One traverser's outputs a part at a time, for a run that pulls its
  // answers: the outputs from `resume` (0 at first) on, stopping once
  // about `most` are added; answers where the next part resumes, or none
  // once every output is made. The parts together are what expand makes,
  // in its order. Default: everything at once.
  virtual Result<std::optional<std::uint64_t>> expand_part(TraversalContext& ctx, const Traverser& t,
                                                           std::uint64_t resume, std::size_t most,
                                                           TraverserBatch& out) const;
  virtual bool is_navigation() const { return false; }
  virtual std::optional<std::vector<value::ShortString>> edge_labels() const {
    return std::nullopt;
  }
  virtual void set_edge_labels(std::optional<std::vector<value::ShortString>>) {}
  // Whether the step moves from vertices to their edges (out_e, in_e,
  // both_e).
  virtual bool reaches_edges() const { return false; }
  // Set by path analysis on an edge step whose edges an other_v() takes
  // with no other read of their paths, while the steps before keep none:
  // a traverser that reaches the step without a path gets its vertex as
  // its first position, so that each of its edges holds the vertex it came
  // from, and nothing before the step pays for whole paths.
  virtual void set_roots_origin(bool) {}
  virtual bool extends_path() const = 0;
  // The first step of a run that starts the traversal itself (g.union(..)):
  // the run seeds it with one traverser holding null.
  virtual bool can_start_traversal() const { return false; }

  KW_STEP_FAMILY_CLONE(FlatMapStep)
};

}  // namespace knotwarden::traversal::step
