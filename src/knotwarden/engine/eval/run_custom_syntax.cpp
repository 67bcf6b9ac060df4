// Custom syntax on the register machine: the syntax's evaluation function
// called from a program's instruction, and the inputs it evaluates made by
// programs of their own, so that neither the syntax nor what it hands back
// to the run goes through the tree walker.
#include "knotwarden/engine/eval/internal/run.hpp"

#include "knotwarden/engine/eval/internal/register_program.hpp"

namespace knotwarden::engine::internal {

[[gnu::noinline]] EvalResult Run::custom_on_machine(VariableScope& scope, const internal::Insn& in) {
  const Expr& e = *static_cast<const Expr*>(in.node);
  DepthGuard guard(*this);
  // (The tree fails before it counts the expression.)
  if (guard.too_deep()) return fail(K::ErrorStackOverflow, e.pos());
  KW_TRY(track(e.pos()));
  return custom_expr(scope, e);
}

EvalResult Run::input_on_machine(VariableScope& scope, const Expr& input) {
  if (!register_program_) return tree_expr(scope, input);
  auto [it, fresh] = input_programs_.try_emplace(&input, nullptr);
  if (fresh) {
    // (An `eval`'d text's tree may go before the run: its inputs' programs
    // go with it, as its loops' do.)
    if (program_keys_ != nullptr) [[unlikely]] program_keys_->push_back(&input);
    it->second = known_nested<const Expr&>(&internal::ScriptPrograms::input, input).program;
  }
  const internal::Program* program = it->second;
  // The input's frame goes on the stack past the frames the machine's
  // calls may take too: it is no call (a call inside it fails there as a
  // call does), and the stack grows by chunks. Each such frame stands on a
  // native frame of its own, which the native stack a run may use holds
  // fewer of than kMaxProgramFrames: the bound past both is never met
  // (and would fail as the native stack's does).
  if (program == nullptr) return std::unexpected(system_error("entered unreachable code: an input with no program"));
  if (program_frames_.size() >= 2 * kMaxProgramFrames) return fail(K::ErrorStackOverflow, input.pos());
  // The depth the tree's expr holds while it makes the input, which fails
  // before it counts.
  DepthGuard guard(*this);
  if (guard.too_deep()) return fail(K::ErrorStackOverflow, input.pos());
  return entry_run(scope, *program);
}

}  // namespace knotwarden::engine::internal
