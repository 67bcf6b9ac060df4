/*
 * Sorts a batch by keys made up front: each traverser's clause keys are appended to one flat list,
 * the clauses work out an order over them, and the traversers are moved out in that order. The
 * full sort and the top-k form share this path and differ only in how many positions they ask for.
 */
#include "knotwarden/traversal/step/flatbarrier_steps/order_step.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

void OrderStep::display(std::string& out) const {
  out += "order()";
  clauses_.display(out);
}

ModulatorAnswer OrderStep::accept_by(ByProjection projection, std::string_view) {
  clauses_.accept(std::move(projection));
  return kTaken;
}

Result<TraverserBatch> OrderStep::process(TraversalContext& ctx, TraverserBatch input) const {
  return sorted(ctx, std::move(input), std::nullopt);
}

Result<TraverserBatch> OrderStep::process_first(TraversalContext& ctx, TraverserBatch input,
                                                std::uint64_t wanted) const {
  // A traverser of bulk 0 stands for no walker, so the first `wanted`
  // records may hold fewer: those take the whole sort.
  for (const Traverser& t : input) {
    if (t.bulk == 0) return sorted(ctx, std::move(input), std::nullopt);
  }
  // Capped at the batch size, so a huge limit still fits the narrower type.
  return sorted(ctx, std::move(input), static_cast<std::size_t>(std::min<std::uint64_t>(wanted, input.size())));
}

Result<TraverserBatch> OrderStep::sorted(TraversalContext& ctx, TraverserBatch input,
                                         std::optional<std::size_t> first) const {
  if (clauses_.refusal()) return fail(by_refusal_error("order", *clauses_.refusal()));
  std::vector<value::Value> keys;
  keys.reserve(input.size() * clauses_.key_width());
  // Maps positions among the keyed traversers to input indices. If the second of three has no key,
  // kept is {0, 2}, and position 1 in the order means input[2].
  std::vector<std::size_t> kept;
  kept.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    KW_TRY(ctx.tick());
    KW_ASSIGN_OR_RETURN(const bool keyed, clauses_.append_keys(ctx, input[i], keys));
    if (keyed) kept.push_back(i);
  }
  const std::vector<std::size_t> order = clauses_.sorted_order(ctx, keys, first);
  KW_TRY(ctx.check_interrupt());
  TraverserBatch out;
  out.reserve(order.size());
  for (const std::size_t k : order) out.push_back(std::move(input[kept[k]]));
  return out;
}

}  // namespace knotwarden::traversal::step
