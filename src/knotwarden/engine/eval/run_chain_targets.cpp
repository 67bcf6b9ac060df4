// The evaluator's Run: the statements the register machine hands to the
// general road only once their values are made (an assignment to a chain)
// or once they are counted (a closure's sharing of its captures, an
// import into a block, an assignment to `this` itself, an export).

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

Status RunChains::statement_road_step(VariableScope& scope, const internal::Insn& in, Dynamic* regs, ProgramFrame& f) {
  switch (in.op) {
    case RegOp::ChainAssign:
    case RegOp::PathAssign: return chain_assigned(scope, *f.program, in, regs);
    case RegOp::ShareCells: KW_TRY(run().share_stmt(scope, *static_cast<const Stmt*>(in.node))); return {};
    case RegOp::ThisBound:
      if (this_ == nullptr)
        return std::unexpected(
            make_eval_error(K::ErrorUnboundThis, static_cast<const Stmt*>(in.node)->as<AssignmentNode>().lhs.pos()));
      return {};
    case RegOp::AssignValue: {
      Dynamic v = flatten(std::move(regs[in.a]));
      regs[in.a] = Dynamic();
      return run().assign_value(scope, static_cast<const Stmt*>(in.node)->as<AssignmentNode>(), std::move(v));
    }
    case RegOp::Closure: return closure_made(scope, in, regs);
    case RegOp::ImportModule:
      // (b 2: a `for` loop's pass, the loop's record at target; b 3: the
      // pass of the loop that runs the frame, which that loop opened.)
      if (in.b == 2) return module_imported(scope, in, &f.try_at(in.target).mark);
      if (in.b == 3) return module_imported(scope, in, f.pass_mark);
      return module_imported(scope, in, in.b != 0 || f.open == 0 ? nullptr : &f.mark(f.open - 1));
    case RegOp::ExportName: return name_exported(scope, in);
    case RegOp::LoopOpen: run().loop_record_opened(f, in); return {};
    case RegOp::LoopClose: --f.try_count; return {};
    case RegOp::GlobalRead: return global_read(f, in, regs[in.dst]);
    default: return std::unexpected(system_error("an instruction the statement road does not run"));
  }
}

Status RunChains::chain_assigned(VariableScope& scope, const internal::Program& program, const internal::Insn& in,
                           Dynamic* regs) {
  const auto& node = static_cast<const Stmt*>(in.node)->as<AssignmentNode>();
  NewValue nv{flatten(std::move(regs[in.a])), &node.op};
  regs[in.a] = Dynamic();
  // (The tree forgets before it makes the links' values; forgotten after
  // them, a push among them is measured again instead of summed.)
  forget_array_growth();
  PooledStack pooled_stack(*this);
  std::vector<Dynamic>& stack = pooled_stack.values;
  stack_chain_values(program, in, regs + in.a + 1, in.b, stack);
  KW_TRY(chain_from_root(scope, node.lhs, &nv, stack));
  return {};
}

Status RunChains::module_imported(VariableScope& scope, const internal::Insn& in, const BlockMark* block) {
  // (The emitter makes ImportModule only inside a block or a `for` loop's
  // pass it opens, or on the top-level list's own level, b 1.)
  if (block == nullptr && in.b == 0) return std::unexpected(system_error("an import outside any block of its program"));
  KW_TRY(run().import_stmt(scope, *static_cast<const Stmt*>(in.node)));
  // The list's level is the innermost the run has open: its cache level
  // is made anew in place, as the tree's list makes it.
  run().imported_into_block(block != nullptr ? block->caches : caches_.size(), block != nullptr);
  return {};
}

Status RunChains::name_exported(VariableScope& scope, const internal::Insn& in) {
  KW_TRY(run().export_stmt(scope, *static_cast<const Stmt*>(in.node)));
  return {};
}

}  // namespace knotwarden::engine::internal
