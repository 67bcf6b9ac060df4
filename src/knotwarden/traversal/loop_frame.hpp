// LoopFrame: what a running repeat() keeps on the run's loop stack (the
// context's `loop_stack`, innermost last): its loop name, the loop count of
// the traverser or level now being tested or run through the body, and the
// seen-sets of the dedup() steps of its body, so that they filter across all
// levels of one repeat() run. The frame exists from the start to the end of
// one repeat() call; nested repeats push frames above it and remove them
// before they return.
//
// Readers: loops() (current_loops / named_loops below) and dedup().
// Owned by the run's TraversalContext; used on the run's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knotwarden/error/result.hpp"

namespace knotwarden::traversal {

class TraversalContext;

class DistinctKeySet;  // distinct_key.hpp

class LoopFrame {
 public:
  explicit LoopFrame(std::shared_ptr<const std::string> name = nullptr);
  ~LoopFrame();
  LoopFrame(LoopFrame&&) noexcept;
  LoopFrame& operator=(LoopFrame&&) noexcept;
  LoopFrame(const LoopFrame&) = delete;
  LoopFrame& operator=(const LoopFrame&) = delete;

  // The loop name shared with the repeat step; null for an unnamed loop.
  const std::shared_ptr<const std::string>& name() const { return name_; }

  // The seen-set of the dedup step `step` (its identity within this run),
  // created empty on first use.
  DistinctKeySet& dedup_seen(const void* step);

  // The loop count of the traverser (depth first) or level (breadth first)
  // now being tested or run through the body.
  std::uint32_t loops = 0;

 private:
  std::shared_ptr<const std::string> name_;
  // A body holds few dedup steps: a short list beats a hash map.
  std::vector<std::pair<const void*, std::unique_ptr<DistinctKeySet>>> dedup_seen_;
};

// loops(): the count of the innermost running loop, 0 when none runs.
std::uint32_t current_loops(const TraversalContext& ctx);
// loops(name): the count of the innermost frame named exactly `name`, or
// UnknownLoopName listing the named frames, innermost first.
Result<std::uint32_t> named_loops(const TraversalContext& ctx, std::string_view name);

}  // namespace knotwarden::traversal
