/*
 * Turns a traverser's bulk, the number of walkers it stands for, into separate values, and weighs
 * such copies before memory is spent on them. The expansion and the checks share one pattern: sum
 * an estimate with saturating arithmetic, compare it with the byte limit, then hand it to
 * check_budget for the memory budget. unbulk_traverser and unbulk_value do no weighing of their
 * own, so a caller that needs limits must run a check such as check_value_expansion first.
 * slice_bulk_range and has_bulk_sensitive_step work on bulk counts and step kinds without copying
 * values.
 */
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"

#include <limits>
#include <new>
#include <utility>

#include "knotwarden/base/allocation_total.hpp"
#include "knotwarden/base/own_memory_mark.hpp"
#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/traversal/internal/saturating.hpp"
#include "knotwarden/traversal/step/flat_barrier_step.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/traversal/traversal_options.hpp"
#include "knotwarden/value/path_arena.hpp"

namespace knotwarden::traversal {
namespace {

using internal::sat_add;
using internal::sat_mul;

// Charged once per copy by check_value_expansion, so even a value without heap storage has a cost:
// 1000 copies weigh at least 64000 bytes.
constexpr std::uint64_t kCopyBytes = 64;

// The base a budget check adds to: what the run holds when counting, or the
// budget's fixed bytes when estimating.
std::optional<Error> check_budget(const MemoryBudget& b, std::uint64_t bytes) {
  if (b.mode == BudgetMode::kOff) return std::nullopt;
  const std::uint64_t base = b.mode == BudgetMode::kCounting
                                 ? base::OwnMemoryMark{b.base_bytes, b.base_allocated}.in_use()
                                 : b.base_bytes;
  // Saturation keeps a huge estimate from wrapping to a small sum that would pass. The limit
  // itself is allowed: with a base of 900 and a limit of 1000, 100 bytes pass and 101 are refused.
  const std::uint64_t observed = sat_add(base, bytes);
  if (observed > b.limit) return error::resource_limit_error(kMemoryLimitKey, b.limit, observed);
  return std::nullopt;
}

Status tick(InterruptState* interrupt) { return tick_interrupt(interrupt); }

// Depth of a traverser value against `limit`: containers count one level
// each; plain values inside are measured by the value area.
bool traverser_depth_exceeds(const value::TraverserValue& root, std::uint64_t limit) {
  using value::TraverserKind;
  // A pending value and the number of containers around it. The pointers reach into the tree under
  // `root`, which must stay unchanged during the walk.
  struct Item {
    const value::TraverserValue* v;
    std::uint64_t depth;
  };
  std::vector<Item> stack{{&root, 0}};
  while (!stack.empty()) {
    // Copied out, because pop_back ends the element's life and a later push may reallocate the
    // stack.
    const Item it = stack.back();
    stack.pop_back();
    const value::TraverserValue& v = *it.v;
    // Levels still free below this value. Children are pushed only when their depth is within the
    // limit, so it.depth never passes it and room is 0 exactly at the edge.
    const std::uint64_t room = limit > it.depth ? limit - it.depth : 0;
    auto push_children = [&](auto&& each) {
      // A container costs a level even when it is empty. With limit 2, containers at depths 0 and
      // 1 pass, while one at depth 2 is refused because 3 > 2.
      if (it.depth + 1 > limit) return false;
      each([&](const value::TraverserValue& c) { stack.push_back({&c, it.depth + 1}); });
      return true;
    };
    switch (v.kind()) {
      case TraverserKind::kComputed:
        if (value::value_depth_exceeds(*v.computed_value(), room)) return true;
        break;
      case TraverserKind::kPathProperty:
        if (it.depth + 1 > limit) return true;
        // The property takes one level, so its value gets one less. The test above guarantees that
        // room is at least 1; without it, room - 1 could wrap to a huge allowance.
        if (value::value_depth_exceeds(v.as_path_property()->value, room - 1)) return true;
        break;
      case TraverserKind::kPath:
        if (!push_children([&](auto push) {
              for (const auto& s : v.as_path()->steps) push(s.value);
            }))
          return true;
        break;
      case TraverserKind::kRecord:
        if (!push_children([&](auto push) {
              for (const auto& x : v.as_record()->values) push(x);
            }))
          return true;
        break;
      case TraverserKind::kObject:
        if (!push_children([&](auto push) {
              for (const auto& e : *v.as_object()) {
                push(e.key);
                push(e.value);
              }
            }))
          return true;
        break;
      case TraverserKind::kEntry:
        if (!push_children([&](auto push) {
              push(v.as_entry()->key);
              push(v.as_entry()->value);
            }))
          return true;
        break;
      case TraverserKind::kArray:
        if (!push_children([&](auto push) {
              for (const auto& x : *v.as_array()) push(x);
            }))
          return true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

std::optional<Error> memory_budget_refusal(const MemoryBudget& budget, std::uint64_t bytes) {
  return check_budget(budget, bytes);
}

ExpansionLimits ExpansionLimits::of(const TraversalContext& ctx) {
  // Filled by position: the first two fields are both std::uint64_t, so swapping them would still
  // compile and exchange the two limits.
  return {ctx.options.bulk_max_expansion, ctx.options.max_materialized_bytes,
          ctx.options.memory_budget};
}

Result<TraverserBatch> expand_bulk(TraverserBatch batch, const ExpansionLimits& limits,
                                   InterruptState* interrupt, std::string_view operation) {
  bool all_one = true;
  for (const Traverser& t : batch) all_one = all_one && t.bulk == 1;
  // An empty batch also leaves here, since the flag starts true.
  if (all_one) return batch;
  std::uint64_t total = 0;
  for (const Traverser& t : batch) {
    // Checked rather than saturated, because total must be exact: it is compared with the limit
    // and then used as the reserve size.
    if (__builtin_add_overflow(total, t.bulk, &total)) {
      return fail(error::bulk_overflow_error(operation));
    }
  }
  if (total > limits.bulk_max_expansion) {
    return fail(error::bulk_expansion_limit_error(limits.bulk_max_expansion, total, operation));
  }
  std::uint64_t bytes = 0;
  for (const Traverser& t : batch) {
    // Charges each walker for the value's heap bytes and one traverser record: 100 heap bytes with
    // bulk 3 add 300 bytes and three records. A bulk of 0 adds nothing.
    bytes = sat_add(bytes, sat_mul(sat_add(value::value_heap_size(t.value), kTraverserRecordBytes),
                                   t.bulk));
    if (bytes > limits.max_materialized_bytes) {
      return fail(materialized_bytes_limit_error(limits.max_materialized_bytes, bytes));
    }
  }
  if (std::optional<Error> e = check_budget(limits.memory_budget, bytes)) return fail(std::move(*e));
  TraverserBatch out;
  try {
    // Room for the full count is taken up front, so the pushes below never reallocate and a
    // failure to get it comes back as an error instead of an exception.
    out.reserve(total);
  } catch (const std::bad_alloc&) {
    return fail(error::bulk_expansion_limit_error(limits.bulk_max_expansion, total, operation));
  } catch (const std::length_error&) {
    return fail(error::bulk_expansion_limit_error(limits.bulk_max_expansion, total, operation));
  }
  for (Traverser& t : batch) {
    const std::uint64_t n = t.bulk;
    // Written as i + 1 < n so that n = 0 does not underflow. Bulks 2, 0, 3 yield one copy and the
    // original, nothing, then two copies and the original; the move comes last because the copies
    // read t.
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
      KW_TRY(tick(interrupt));
      out.push_back(copy_with_bulk(t, 1));
    }
    if (n == 0) continue;
    KW_TRY(tick(interrupt));
    t.bulk = 1;
    out.push_back(std::move(t));
  }
  return out;
}

Status check_materialized_traverser(const TraversalContext& ctx, const Traverser& t) {
  const std::uint64_t depth = ctx.options.max_value_depth;
  const bool has_sack = t.sack != kNoSack;
  // The arena is asked only for a real sack reference; null stands for no sack in both checks
  // below.
  const value::Value* sack = has_sack ? &ctx.sack_arena.get(t.sack) : nullptr;
  if (traverser_depth_exceeds(t.value, depth) ||
      (sack != nullptr && value::value_depth_exceeds(*sack, depth))) {
    return fail(value_depth_limit_error(depth));
  }
  // Counts the whole path arena, not just this traverser's path, so the same value can pass early
  // in a run and be refused once more positions are recorded.
  std::uint64_t bytes = sat_add(value::value_heap_size(t.value), ctx.path_arena.bytes());
  if (sack != nullptr) bytes = sat_add(bytes, value::value_heap_bytes(*sack));
  if (bytes > ctx.options.max_materialized_bytes) {
    return fail(materialized_bytes_limit_error(ctx.options.max_materialized_bytes, bytes));
  }
  if (std::optional<Error> e = check_budget(ctx.options.memory_budget, bytes)) {
    return fail(std::move(*e));
  }
  return {};
}

Status check_path_copy(const TraversalContext& ctx, value::PathRef path) {
  // A step's own bytes, as the value area's estimate counts them.
  constexpr std::uint64_t kPathStepBytes = 96;
  const std::uint64_t limit = ctx.options.max_materialized_bytes;
  const value::PathArena& arena = ctx.path_arena;
  std::uint64_t bytes = 0;
  // Follows the previous links until a reference the arena does not contain, which ends the path.
  // Leaving at the first excess keeps the walk short on long paths.
  for (value::PathRef at = path; arena.contains(at); at = arena.entry(at).previous) {
    bytes = sat_add(bytes, sat_add(kPathStepBytes, value::value_heap_size(arena.entry(at).value)));
    if (bytes > limit) return fail(materialized_bytes_limit_error(limit, bytes));
  }
  // Also reached with 0 bytes for an empty path, so a run already above its budget is refused even
  // then.
  if (std::optional<Error> e = check_budget(ctx.options.memory_budget, bytes)) return fail(std::move(*e));
  return {};
}

namespace {

// Shared loop for both value types; `clone` supplies the copy. Ticks come before the copies, not
// before the final move, so n = 3 ticks twice and n = 1 not at all. If a tick fails, the copies
// already appended stay in `out`.
template <typename V, typename Clone>
Status unbulk(std::vector<V>& out, V v, std::uint64_t n, InterruptState* interrupt, Clone clone) {
  if (n == 0) return {};
  for (std::uint64_t i = 0; i + 1 < n; ++i) {
    KW_TRY(tick(interrupt));
    out.push_back(clone(v));
  }
  out.push_back(std::move(v));
  return {};
}

}  // namespace

Status unbulk_traverser(std::vector<value::TraverserValue>& out, value::TraverserValue v,
                        std::uint64_t n, InterruptState* interrupt) {
  return unbulk(out, std::move(v), n, interrupt,
                [](const value::TraverserValue& x) { return value::clone_traverser_value(x); });
}

Status unbulk_value(std::vector<value::Value>& out, value::Value v, std::uint64_t n,
                    InterruptState* interrupt) {
  return unbulk(out, std::move(v), n, interrupt,
                [](const value::Value& x) { return value::clone_value(x); });
}

TraverserBatch slice_bulk_range(TraverserBatch batch, std::uint64_t low, std::uint64_t count) {
  const std::uint64_t high = sat_add(low, count);
  TraverserBatch out;
  std::uint64_t p = 0;
  for (Traverser& t : batch) {
    if (p >= high) break;
    const std::uint64_t end = sat_add(p, t.bulk);
    const std::uint64_t from = std::max(p, low);
    const std::uint64_t to = std::min(end, high);
    // Empty overlaps, bulk-0 traversers included, are dropped. With bulks 3, 4, 2, low 2 and count
    // 4, the window is [2, 6): the first keeps 1, the second 3, and the loop stops at the third
    // because p is 7.
    if (from < to) {
      t.bulk = to - from;
      out.push_back(std::move(t));
    }
    p = end;
  }
  return out;
}

bool has_bulk_sensitive_step(std::span<const step::PipelineEntry> pipeline, BulkUse use) {
  for (const step::PipelineEntry& e : pipeline) {
    switch (e.family()) {
      case step::StepFamily::kBarrier:
      case step::StepFamily::kCount:
        return true;
      case step::StepFamily::kFlatBarrier: {
        const step::StepId id = e.id();
        // These answer true for either use; the remaining flat barriers matter only for
        // kPerWalkerRun.
        if (id == step::StepId::kSkip || id == step::StepId::kTail || id == step::StepId::kDedup ||
            id == step::StepId::kOrder || id == step::StepId::kRange ||
            id == step::StepId::kLimit) {
          return true;
        }
        if (use == BulkUse::kPerWalkerRun) {
          // Draws (sample) and keyed gathering see each walker too; a
          // step that only passes its input on or loops over it, only
          // through what its body holds.
          if (e.as<step::FlatBarrierStep>()->needs_whole_input()) return true;
        }
        break;
      }
      default:
        break;
    }
  }
  return false;
}

std::optional<Error> check_value_expansion(const ExpansionLimits& limits,
                                           const value::TraverserValue& v, std::uint64_t copies,
                                           std::string_view step) {
  if (copies > limits.bulk_max_expansion) {
    return error::bulk_expansion_limit_error(limits.bulk_max_expansion, copies, step);
  }
  // With the default limits, 10000000 copies of a 43-byte value weigh 1070000000 bytes and pass,
  // while 44 bytes give 1080000000 and are refused, although the copy count is within bounds.
  const std::uint64_t bytes = sat_mul(sat_add(value::value_heap_size(v), kCopyBytes), copies);
  if (bytes > limits.max_materialized_bytes) {
    return materialized_bytes_limit_error(limits.max_materialized_bytes, bytes);
  }
  return check_budget(limits.memory_budget, bytes);
}

}  // namespace knotwarden::traversal
