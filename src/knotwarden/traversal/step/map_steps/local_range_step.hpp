// LocalRangeStep: limit, skip, tail and range with Scope.local. Keeps a
// window of the collection inside each traverser (a list's elements, a map's
// or record's entries in order): the first n, all but the first n, the last n,
// or the positions low up to high (-1: to the end). A collection the
// traverser owns is cut in place; a list or map read from a stored property
// gives a new computed one and leaves the graph as it was. Single values
// pass unchanged; a path is refused.
//
// Counts are checked for every traverser that reaches the step, so a
// traversal that sends none does not fail. One-to-one: bulk, path and sack
// pass on. Plain value; owned by its PipelineEntry.
#pragma once

#include <cstdint>
#include <memory>

#include "knotwarden/traversal/step/map_step.hpp"

namespace knotwarden::traversal::step {

class LocalRangeStep final : public MapStep {
 public:
  enum class Kind : std::uint8_t { kLimit, kSkip, kTail, kRange };

  LocalRangeStep(Kind kind, std::int64_t first, std::int64_t second = -1)
      : kind_(kind), first_(first), second_(second) {}

  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::unique_ptr<MapStep> clone() const override {
    return std::make_unique<LocalRangeStep>(*this);
  }

 private:
  std::optional<Error> bounds_error() const;

  Kind kind_;
  std::int64_t first_;   // the count; range: low
  std::int64_t second_;  // range: high, -1 for the end
};

}  // namespace knotwarden::traversal::step
