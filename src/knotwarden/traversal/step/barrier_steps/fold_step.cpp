/*
 * Folds a batch into one value, either an array of the stream's values or an accumulator combined
 * with each value in turn. Both forms first expand the bulks, so the loops after that see one
 * walker per unit and need no bulk arithmetic.
 */
#include "knotwarden/traversal/step/barrier_steps/fold_step.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/apply_operator.hpp"
#include "knotwarden/traversal/step/shared/bulk_expansion.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"
#include "knotwarden/value/forms/script_form.hpp"
#include "knotwarden/value/value_conversion.hpp"

namespace knotwarden::traversal::step {
namespace {

// A computed value is already plain and is copied out; elements and properties are resolved
// through the run's graph.
Result<value::Value> plain_of(const TraversalContext& ctx, const value::TraverserValue& v) {
  if (const value::Value* c = v.computed_value()) return *c;
  return graph::resolve_plain_value(run_graph(ctx), v);
}

}  // namespace

void FoldStep::display(std::string& out) const {
  if (!seed_and_operator_) {
    out += "fold()";
    return;
  }
  out += "fold(";
  value::write_value_json(out, seed_and_operator_->first);
  out += ", Operator.";
  out += operator_name(seed_and_operator_->second);
  out += ')';
}

Result<TraverserBatch> FoldStep::process(TraversalContext& ctx, TraverserBatch input) const {
  KW_ASSIGN_OR_RETURN(TraverserBatch walkers, expand_bulk(std::move(input), ExpansionLimits::of(ctx),
                                                          ctx.interrupt_state(), "fold"));
  value::TraverserValue result;
  if (!seed_and_operator_) {
    value::TraverserValueList items;
    items.reserve(walkers.size());
    // The walkers are not read again, so their values can be moved out.
    for (Traverser& t : walkers) items.push_back(std::move(t.value));
    result = value::TraverserValue::array(std::move(items));
  } else {
    const Operator op = seed_and_operator_->second;
    value::Value acc = seed_and_operator_->first;
    for (const Traverser& t : walkers) {
      KW_TRY(ctx.tick());
      KW_ASSIGN_OR_RETURN(value::Value v, plain_of(ctx, t.value));
      // The accumulator is the left operand, so stream order matters to an operator that does not
      // commute. It is moved in and refilled only on success; a failure returns before the emptied
      // value could be read.
      auto next = apply_operator(op, std::move(acc), std::move(v));
      if (!next) return fail(error::box_value_error(std::move(next.error())));
      acc = std::move(*next);
    }
    KW_ASSIGN_OR_RETURN(result, value::traverser_value_from_value(std::move(acc)));
  }
  TraverserBatch out;
  out.push_back(Traverser{std::move(result), kNoPath, 1, ctx.initial_sack});
  return out;
}

}  // namespace knotwarden::traversal::step
