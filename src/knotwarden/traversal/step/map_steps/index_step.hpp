// index(): pairs every element of the collection a traverser carries with
// its position: a list of [element, position] pairs, or, after
// with(WithOptions.indexer, WithOptions.map), a map from position to
// element. A list is indexed element by element, a map entry by entry (each
// element an entry), a path position by position (labels dropped), and any
// other value is a collection of one.
//
// Changed only while modulators attach; immutable during a run. Bulk, path
// and sack pass on unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "knotwarden/traversal/step/map_step.hpp"

namespace knotwarden::traversal::step {

class IndexStep final : public MapStep {
 public:
  explicit IndexStep(bool as_map = false) : as_map_(as_map) {}
  void display(std::string& out) const override;
  Result<Traverser> map_one(TraversalContext& ctx, Traverser t) const override;
  std::optional<std::string> accept_with(WithTokens tokens) override;
  std::unique_ptr<MapStep> clone() const override { return std::make_unique<IndexStep>(as_map_); }

 private:
  bool as_map_;
};

}  // namespace knotwarden::traversal::step
