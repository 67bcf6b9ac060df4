// glob_path(pattern[, #{max_depth, prune}]).by(key)[.by([labels])]: walks
// down the outgoing edges from the vertex a traverser stands on, like a file
// tree, and yields every vertex below it whose chain of names (the match key
// of the first by(): a property, T.id or T.label) from the start matches the
// pattern (glob_pattern.hpp). The optional second by() keeps the walk to
// vertices carrying one of its labels; max_depth bounds the levels walked;
// below a vertex the prune child accepts, the walk stops.
//
// The walk is depth first over the pattern's position sets: a branch ends
// once no position survives, and a vertex is walked again only when it is
// reached at positions (or, with max_depth, at a depth) new to it, so a cycle
// ends the walk without a loop limit. Vertices are yielded once each, in the
// order they are first found through an edge; the start vertex never.
//
// The pattern is compiled when the step is built; a refused pattern, an
// unusable by() list, an out-of-range max_depth and a start that is no vertex
// fail each traverser that reaches the step, in that order. Immutable once
// built (the by() list grows only while the compiler attaches modulators);
// the walk's working storage is the run's (TraversalContext::glob_scratch).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/flat_map_step.hpp"
#include "knotwarden/traversal/step/flatmap_steps/glob_pattern.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::traversal::step {

class GlobPathStep final : public FlatMapStep {
 public:
  static constexpr StepId kId = StepId::kGlobPath;

  GlobPathStep(value::ShortString pattern, std::optional<std::int64_t> max_depth,
               std::optional<ChildTraversal> prune);

  // glob_path("**/*.rs", {max_depth: 3}).by("name").by(["dir","file"])
  void display(std::string& out) const override;
  Status expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const override;
  // The distinct vertices the walk yields times the input's bulk.
  Result<std::uint64_t> count_one(TraversalContext& ctx, const Traverser& t) const override;
  bool extends_path() const override { return true; }
  // Takes every by(); whether the list makes sense is judged per traverser.
  ModulatorAnswer accept_by(ByProjection projection, std::string_view modulator) override;
  std::vector<const ChildTraversal*> child_traversals() const override;
  std::vector<ChildTraversal*> mutable_child_traversals() override;
  std::unique_ptr<FlatMapStep> clone() const override {
    return std::make_unique<GlobPathStep>(*this);
  }

  // One by() as the step keeps it.
  struct By {
    enum class Kind : std::uint8_t { kKey, kId, kLabel, kLabelList, kUnusable };
    Kind kind = Kind::kUnusable;
    value::ShortString key;                   // kKey
    std::vector<value::ShortString> labels;   // kLabelList
    std::string_view shown;                   // kUnusable: "<traversal>", "Value", ...
  };
  // One traverser's walk, borrowed from the step (glob_path_step.cpp).
  struct Walk;

 private:
  Result<Walk> prepare(const Traverser& t) const;

  std::optional<std::int64_t> max_depth_;
  std::optional<ChildTraversal> prune_;
  std::vector<By> bys_;
  // Shared by clones: compiled once, read only.
  std::shared_ptr<const std::expected<GlobPattern, GlobRefusal>> compiled_;
  value::ShortString pattern_;
};

// The walk's reusable storage, held by the run between walks.
struct GlobWalkScratch;

}  // namespace knotwarden::traversal::step
