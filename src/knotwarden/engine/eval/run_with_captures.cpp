// The evaluator's Run: closures the register machine makes whole, with one
// instruction for what the tree makes of a closure's block (its captures
// shared, then its pointer curried with them).

#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

Status RunChains::closure_made(VariableScope& scope, const internal::Insn& in, Dynamic* regs) {
  const auto& stmts = static_cast<const Expr*>(in.node)->as<BlockNode>().block.statements;
  const Stmt& share = stmts[0];
  const Stmt& curry = stmts[1];
  const auto& entries = share.as<ShareNode>().entries;
  const auto curry_counts = static_cast<std::uint64_t>(in.imm);
  // Every captured variable in the slot the parser gave it, with nothing
  // that could have moved one: shared where it stands.
  bool placed = !state_.force_search && !engine_.variable_resolver;
  for (std::size_t k = 0; placed && k < entries.size(); ++k) placed = scope.from_end(entries[k].index) != nullptr;
  if (!placed) [[unlikely]] {
    // The sharing the statement makes, which finds each name.
    EvalResult shared = run().share_stmt(scope, share);
    if (!shared) return std::unexpected(std::move(shared.error()));
  } else {
    for (const ShareEntry& entry : entries) share_in_place(*scope.from_end(entry.index));
  }
  // The curry's counts once the cells are made, as its statement makes
  // them: at once where the cells are where the parser put them and the
  // counts fit the budget (the cells are shared already, as they are
  // there); else its statement and each of its values counted one by one,
  // as the call makes them, so that a limit, the memory bound or the
  // callback's turn falls among them, and a cell not where the parser put
  // it is found by name, as the call finds it. (The instruction runs in
  // the top frame, whose program holds the positions after its own
  // counts.)
  const bool at_once = placed && state_.op_count + curry_counts <= op_budget_;
  if (at_once) state_.op_count += curry_counts;
  // The pointer with the environment in force in place of the one its
  // constant holds (see fn_ptr_constant), and each cell curried after it.
  const auto& call = curry.as<FnCallExpr>();
  const FnPtr& from = call.args[0].as<ConstantNode>().value.as_fn_ptr();
  Dynamic made = Dynamic::from_fn_ptr(from.with_environ(capture_environ()));
  FnPtr& ptr = made.as_fn_ptr_mut();
  ptr.curry.reserve(entries.size());
  if (at_once) [[likely]] {
    for (const ShareEntry& entry : entries) ptr.curry.push_back(*scope.from_end(entry.index));
  } else {
    const internal::Program& program = *program_frames_[program_frames_.size() - 1].program;
    const Position* counted = program.positions.data() + in.count_at + in.counts;
    KW_TRY(track(counted[0]));
    for (std::size_t k = 0; k < call.args.size(); ++k) {
      const Expr& arg = call.args[k];
      KW_TRY(track(counted[k + 1]));
      if (k == 0) continue;
      const Dynamic* slot = local_slots_hold() && arg.byte1() != 0 ? scope.from_end(arg.byte1()) : nullptr;
      if (slot != nullptr) {
        ptr.curry.push_back(*slot);
      } else {
        KW_ASSIGN_OR_RETURN(auto v, variable(scope, arg));
        ptr.curry.push_back(std::move(v));
      }
    }
  }
  if (auto fits = check_curried_size(engine_, ptr, in.pos); !fits) return std::unexpected(std::move(fits.error()));
  made.set_access_mode(ValueAccess::Writable);
  made.set_user_tag(0);
  move_into(regs[in.dst], std::move(made));
  return {};
}

}  // namespace knotwarden::engine::internal
