/*
 * Combines a value into each traverser's sack with one operator. The operand is what by() projects
 * or, without by(), the traverser's own value; the current sack is the left side. accept_by()
 * never rejects a modulator on the spot but records the refusal, which expand() reports before
 * doing other work.
 */
#include "knotwarden/traversal/step/flatmap_steps/sack_operator_step.hpp"

#include "knotwarden/error/traverser_error.hpp"
#include "knotwarden/graph/value_resolution.hpp"
#include "knotwarden/traversal/apply_operator.hpp"
#include "knotwarden/traversal/step/child_traversal.hpp"
#include "knotwarden/traversal/step/shared/project_by.hpp"
#include "knotwarden/traversal/traversal_context.hpp"

namespace knotwarden::traversal::step {

void SackOperatorStep::display(std::string& out) const {
  out += "sack(Operator.";
  out += operator_name(op_);
  out += ')';
  if (by_) {
    out += ".by(";
    by_->display(out);
    out += ')';
  }
}

// The last by() offered is kept (for the script form); the first refusal is
// what the run reports.
ModulatorAnswer SackOperatorStep::accept_by(ByProjection projection, std::string_view) {
  // Refused modulators count too, so recorded positions start at 1 and match the order of the
  // calls.
  ++offered_;
  std::string_view reason = shared_by_refusal(projection);
  // A reason from the shared check wins over the one about a second by().
  if (reason.empty() && by_) reason = "Sack step can only have one by modulator";
  if (!reason.empty()) refused_.record(offered_, reason);
  by_ = std::move(projection);
  return kTaken;
}

Status SackOperatorStep::expand(TraversalContext& ctx, Traverser t, TraverserBatch& out) const {
  if (std::optional<Error> e = by_modulator_error(refused_, "sack")) return fail(std::move(*e));
  std::optional<value::TraverserValue> operand;
  if (by_) {
    KW_ASSIGN_OR_RETURN(operand, project_by(ctx, *by_, t));
    // A projection that finds nothing drops the traverser instead of combining with null.
    if (!operand) return {};
  }
  KW_ASSIGN_OR_RETURN(value::Value right,
                      graph::resolve_plain_value(run_graph(ctx), operand ? *operand : t.value));
  // A traverser without a sack starts from null, and the operator decides what that gives.
  value::Value left = t.sack != kNoSack && t.sack < ctx.sack_arena.size()
                          ? ctx.sack_arena.get(t.sack)
                          : value::Value::null();
  std::expected<value::Value, error::ValueOpError> next =
      apply_operator(op_, std::move(left), std::move(right));
  if (!next) return fail(error::box_value_error(std::move(next.error())));
  KW_ASSIGN_OR_RETURN(t.sack, ctx.sack_arena.physical_value_of(std::move(*next)));
  // The value stays as it came in; only the sack reference has changed.
  out.push_back(std::move(t));
  return {};
}

std::vector<const ChildTraversal*> SackOperatorStep::child_traversals() const {
  if (by_ && by_->child() != nullptr) return {by_->child()};
  return {};
}

std::vector<ChildTraversal*> SackOperatorStep::mutable_child_traversals() {
  if (by_ && by_->mutable_child() != nullptr) return {by_->mutable_child()};
  return {};
}

}  // namespace knotwarden::traversal::step
