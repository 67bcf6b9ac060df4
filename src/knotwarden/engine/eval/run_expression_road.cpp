// The register machine's steps for expressions whose work stays the
// run's own (call syntax answered by the run): the program makes their
// operands, the run does the rest as the tree's road does it once it has
// made them, with the same counts and errors.
#include <string>
#include <utility>

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

EvalResult Run::text_call(VariableScope& scope, const Insn& in, Dynamic* regs) {
  const auto& call = *static_cast<const FnCallExpr*>(in.node);
  const Position at = expr_start_position(call.args[0]);
  std::string text;
  {
    // (Dropped before the text runs, as string_arg drops it: a captured
    // variable's cell is then held no longer than on the tree.)
    const Dynamic made = std::exchange(regs[in.a], Dynamic());
    const Dynamic& c = content(made);
    if (c.tag() != DynamicTag::Str) return fail(mismatch("string", c.type_name(), at));
    text = c.as_string().str();
  }
  if (in.op == RegOp::FnOfText) return fn_ptr_of_text(text, at);
  return eval_of_text(scope, text, at, scope.len(), state_.import_modules.size());
}

Status Run::fn_ptr_operand(const Insn& in, Dynamic* regs) {
  Dynamic& v = regs[in.a];
  v = flatten(std::move(v));
  if (v.tag() != DynamicTag::FnPtr) {
    return std::unexpected(mismatch("Fn", v.type_name(), expr_start_position(*static_cast<const Expr*>(in.node))));
  }
  return {};
}

}  // namespace knotwarden::engine::internal
