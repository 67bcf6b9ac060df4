/*
 * Cuts a batch of traversers by position for the four global range steps. Each process() reduces
 * its bounds to a start and a count and hands the batch to take(), which picks the counting unit
 * from the run's bulk flag: whole traversers go through window(), units of bulk through
 * slice_bulk_range(). Only RangeStep can reject its bounds, and does so before it touches the
 * batch. records_taken() runs nothing; it reads the bound off a pipeline entry.
 */
#include "knotwarden/traversal/step/flatbarrier_steps/range_steps.hpp"

#include <limits>
#include <string>

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {
namespace {

// Doubles as the "no upper bound" count and as the ceiling for the bulk total in TailStep.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// Positions [low, low + count) of a batch whose traversers count one each.
TraverserBatch window(TraverserBatch batch, std::uint64_t low, std::uint64_t count) {
  if (low >= batch.size()) return {};
  // Comparing with the room left after low avoids computing low + count when it could overflow, as
  // with kAll. The early return above keeps the subtraction from going below zero.
  const std::uint64_t end = count >= batch.size() - low ? batch.size() : low + count;
  if (low == 0 && end == batch.size()) return batch;
  // The back goes first, because erasing the front would shift the position end refers to. With 3
  // traversers, low 1 and count 1, end is 2: position 2 is dropped, then position 0.
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(end), batch.end());
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(low));
  return batch;
}

TraverserBatch take(const TraversalContext& ctx, TraverserBatch batch, std::uint64_t low,
                    std::uint64_t count) {
  if (ctx.bulk_above_one) return slice_bulk_range(std::move(batch), low, count);
  return window(std::move(batch), low, count);
}

Error invalid_range(std::int64_t low, std::int64_t high, std::string_view message) {
  return error::make_error(error::TraverserError::InvalidRange{low, high, std::string(message)});
}

}  // namespace

void LimitStep::display(std::string& out) const {
  out += "limit(" + std::to_string(count_) + ")";
  if (display_) out += " [display]";
}

Result<TraverserBatch> LimitStep::process(TraversalContext& ctx, TraverserBatch input) const {
  return take(ctx, std::move(input), 0, count_);
}

void SkipStep::display(std::string& out) const { out += "skip(" + std::to_string(count_) + ")"; }

Result<TraverserBatch> SkipStep::process(TraversalContext& ctx, TraverserBatch input) const {
  return take(ctx, std::move(input), count_, kAll);
}

void TailStep::display(std::string& out) const { out += "tail(" + std::to_string(count_) + ")"; }

Result<TraverserBatch> TailStep::process(TraversalContext& ctx, TraverserBatch input) const {
  std::uint64_t total = 0;
  if (ctx.bulk_above_one) {
    for (const Traverser& t : input) {
      // The sum stops at kAll instead of wrapping round to a small number.
      total = t.bulk > kAll - total ? kAll : total + t.bulk;
    }
  } else {
    total = input.size();
  }
  // Bulks 3, 2, 4 total 9, so tail(5) starts at unit 4. A count at or above the total starts at 0
  // and keeps everything.
  const std::uint64_t start = total > count_ ? total - count_ : 0;
  return take(ctx, std::move(input), start, count_);
}

void RangeStep::display(std::string& out) const {
  out += "range(" + std::to_string(low_) + ", " + std::to_string(high_) + ")";
}

Result<TraverserBatch> RangeStep::process(TraversalContext& ctx, TraverserBatch input) const {
  if (low_ < 0) return fail(invalid_range(low_, high_, "low must be zero or a positive integer"));
  if (high_ < -1) {
    return fail(invalid_range(low_, high_,
                              "high must be -1 (unbounded) or zero or a positive integer"));
  }
  // -1 is exempt because it means unbounded, although it is below every valid low.
  if (high_ != -1 && high_ < low_) {
    return fail(invalid_range(low_, high_, "high must be at least low"));
  }
  const auto low = static_cast<std::uint64_t>(low_);
  // range(2, 6) becomes start 2, count 4; equal bounds give count 0, hence an empty batch.
  const std::uint64_t count = high_ == -1 ? kAll : static_cast<std::uint64_t>(high_) - low;
  return take(ctx, std::move(input), low, count);
}

std::optional<std::uint64_t> records_taken(const PipelineEntry& entry) {
  const auto* barrier = entry.as<FlatBarrierStep>();
  if (barrier == nullptr) return std::nullopt;
  if (entry.id() == StepId::kLimit) {
    if (const auto* limit = dynamic_cast<const LimitStep*>(barrier)) return limit->count();
  }
  if (entry.id() == StepId::kRange) {
    const auto* range = dynamic_cast<const RangeStep*>(barrier);
    // Also turns away a high of -1, since low is at least 0 here; an unbounded range therefore
    // yields no figure. range(1, 2) gives 2, not 1, because the skipped record has to be read too.
    if (range != nullptr && range->low() >= 0 && range->high() >= range->low()) {
      return static_cast<std::uint64_t>(range->high());
    }
  }
  return std::nullopt;
}

}  // namespace knotwarden::traversal::step
