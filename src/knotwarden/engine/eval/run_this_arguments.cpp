// The evaluator's Run: `this` as the first argument of a call, made on the
// machine as call_arguments makes it on the tree: bound and no shared cell,
// it goes by reference, read once the other arguments are made; else it is
// evaluated before them, as any other first argument, a failure where none
// is bound. A call the run answers itself (a namespaced function's, a name
// of the call syntax's) takes it with its other arguments; a plain name's
// call is framed as the machine's Call frames one it has no site for.
//
// Nothing here is inline in the dispatch loop, nor calls an inline helper
// the loop inlines too: what GCC inlines into the loop follows how many
// callers such a helper has in the unit, and the loop's hot handlers must
// keep their code and places when a rare road is added.

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

Status RunCalls::this_first_argument(const internal::Insn& in, Dynamic* out) {
  if (this_ == nullptr) {
    return std::unexpected(make_eval_error(K::ErrorUnboundThis, static_cast<const Expr*>(in.node)->pos()));
  }
  const bool by_value = this_->tag() == DynamicTag::Shared;
  out[0] = Dynamic::from_bool(by_value);
  // (The tree's value of `this`: a copy, which counts value work. By
  // reference, the frame's first place holds unit until the call reads
  // `this` itself.)
  out[1] = by_value ? *this_ : Dynamic();
  return {};
}

void RunCalls::add_this_first(Dynamic* made, ArgBuf& args, bool& first_is_ref) {
  if (made[0].as_bool()) {
    args.add_flat(made[1]);
    return;
  }
  args.add_ref(this_);
  first_is_ref = true;
}

EvalResult RunCalls::this_call_on_machine(const internal::Insn& in, Dynamic* regs) {
  return run().call_on_tree(in, regs + in.a, regs[in.dst].as_bool() ? nullptr : this_);
}

}  // namespace knotwarden::engine::internal
