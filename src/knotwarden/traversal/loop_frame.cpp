/*
 * Finds or creates the seen-set a dedup step keeps in a loop frame, and answers loop counts by
 * walking the context's stack from its innermost end.
 */
#include "knotwarden/traversal/loop_frame.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/distinct_key.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal {

LoopFrame::LoopFrame(std::shared_ptr<const std::string> name) : name_(std::move(name)) {}
// Defined here because destroying the owned sets needs the complete DistinctKeySet, which the
// header only declares.
LoopFrame::~LoopFrame() = default;
LoopFrame::LoopFrame(LoopFrame&&) noexcept = default;
LoopFrame& LoopFrame::operator=(LoopFrame&&) noexcept = default;

DistinctKeySet& LoopFrame::dedup_seen(const void* step) {
  for (auto& [owner, set] : dedup_seen_) {
    if (owner == step) return *set;
  }
  dedup_seen_.emplace_back(step, std::make_unique<DistinctKeySet>());
  // Each set has its own heap allocation, so a reference returned earlier stays valid when the
  // list grows.
  return *dedup_seen_.back().second;
}

std::uint32_t current_loops(const TraversalContext& ctx) {
  return ctx.loop_stack.empty() ? 0 : ctx.loop_stack.back().loops;
}

Result<std::uint32_t> named_loops(const TraversalContext& ctx, std::string_view name) {
  for (auto it = ctx.loop_stack.rbegin(); it != ctx.loop_stack.rend(); ++it) {
    if (it->name() && *it->name() == name) return it->loops;
  }
  // The names are gathered only after the search has failed, so a successful lookup builds no
  // list.
  std::vector<std::string> active;
  for (auto it = ctx.loop_stack.rbegin(); it != ctx.loop_stack.rend(); ++it) {
    if (it->name()) active.push_back(*it->name());
  }
  return fail(error::make_error(error::TraverserError::UnknownLoopName{std::string(name),
                                                                       std::move(active)}));
}

}  // namespace knotwarden::traversal
