#include "knotwarden/traversal/step/flatbarrier_steps/order_step.hpp"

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
  if (clauses_.refusal()) return fail(by_refusal_error("order", *clauses_.refusal()));
  std::vector<value::Value> keys;
  keys.reserve(input.size() * clauses_.key_width());
  std::vector<std::size_t> kept;
  kept.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    KW_TRY(ctx.tick());
    KW_ASSIGN_OR_RETURN(const bool keyed, clauses_.append_keys(ctx, input[i], keys));
    if (keyed) kept.push_back(i);
  }
  const std::vector<std::size_t> order = clauses_.sorted_order(ctx, keys);
  KW_TRY(ctx.check_interrupt());
  TraverserBatch out;
  out.reserve(order.size());
  for (const std::size_t k : order) out.push_back(std::move(input[kept[k]]));
  return out;
}

}  // namespace knotwarden::traversal::step
