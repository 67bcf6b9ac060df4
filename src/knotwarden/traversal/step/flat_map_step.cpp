/*
 * Supplies the default batch, partial and counting forms of a one-to-many step, all built on
 * expand(), so a step overrides them only where it can do better.
 */
#include "knotwarden/traversal/step/flat_map_step.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/value/traverser_value.hpp"

namespace knotwarden::traversal::step {

Status FlatMapStep::expand_batch(TraversalContext& ctx, TraverserBatch input,
                                 TraverserBatch& out) const {
  // The first failure stops the loop; outputs already added stay in out.
  for (Traverser& t : input) KW_TRY(expand(ctx, std::move(t), out));
  return {};
}

Result<std::optional<std::uint64_t>> FlatMapStep::expand_part(TraversalContext& ctx, const Traverser& t,
                                                              std::uint64_t, std::size_t,
                                                              TraverserBatch& out) const {
  // expand() takes its traverser by value and t is const, so it gets a copy.
  KW_TRY(expand(ctx, Traverser{value::clone_traverser_value(t.value), t.path, t.bulk, t.sack}, out));
  return std::optional<std::uint64_t>();
}

Result<std::uint64_t> FlatMapStep::count_one(TraversalContext& ctx, const Traverser& t) const {
  TraverserBatch scratch;
  Traverser copy{value::clone_traverser_value(t.value), t.path, t.bulk, t.sack};
  KW_TRY(expand(ctx, std::move(copy), scratch));
  std::uint64_t n = 0;
  for (const Traverser& o : scratch) {
    // Sums bulks, not records: outputs with bulks 2 and 3 count as 5.
    if (__builtin_add_overflow(n, o.bulk, &n)) return fail(error::bulk_overflow_error("count"));
  }
  return n;
}

}  // namespace knotwarden::traversal::step
