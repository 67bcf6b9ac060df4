// The evaluator's Run: `this` as the first argument of a call the run
// answers itself (a namespaced function's, a name of the call syntax's)
// or makes as the tree makes it (a plain name's), made on the machine as call_arguments makes it on the tree: bound and
// no shared cell, it goes by reference, read once the other arguments are
// made; else it is evaluated before them, as any other first argument, a
// failure where none is bound.

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

Status Run::this_first_argument(const internal::Insn& in, Dynamic* out) {
  if (this_ == nullptr) {
    return std::unexpected(make_eval_error(K::ErrorUnboundThis, static_cast<const Expr*>(in.node)->pos()));
  }
  const bool by_value = this_->tag() == DynamicTag::Shared;
  out[0] = Dynamic::from_bool(by_value);
  // (The tree's value of `this`: a copy, which counts value work.)
  if (by_value) out[1] = *this_;
  return {};
}

void Run::add_this_first(Dynamic* made, ArgBuf& args, bool& first_is_ref) {
  if (made[0].as_bool()) {
    args.add_flat(made[1]);
    return;
  }
  args.add_ref(this_);
  first_is_ref = true;
}

EvalResult Run::this_call_on_machine(const internal::Insn& in, Dynamic* regs) {
  const auto& call = *static_cast<const FnCallExpr*>(in.node);
  Dynamic* const made = regs + in.dst;
  if (!direct_slots_) {
    // (As plain_call takes a call it does not frame.)
    ArgBuf args(in.b);
    bool first_is_ref = false;
    add_this_first(made, args, first_is_ref);
    for (std::size_t k = 1; k < in.b; ++k) args.add_flat(regs[in.a + k]);
    return call_plain_fn(call.name, call.hash, args.refs(), first_is_ref, in.pos);
  }
  // As framed_call frames it: `this` by reference read after the others,
  // or its value in its place.
  PooledScope pooled(*this);
  VariableScope& frame = *pooled.scope;
  Dynamic* by_ref = nullptr;
  if (made[0].as_bool()) {
    frame.push_unnamed(flatten(std::move(made[1])));
  } else {
    frame.push_unnamed(Dynamic());
    by_ref = this_;
  }
  for (std::size_t k = 1; k < in.b; ++k) frame.push_unnamed(flatten(std::move(regs[in.a + k])));
  return framed_call_rest(call, frame, by_ref, in.pos);
}

}  // namespace knotwarden::engine::internal
