// The register machine's steps for expressions whose work stays the
// run's own (call syntax answered by the run): the program makes their
// operands, the run does the rest as the tree's road does it once it has
// made them, with the same counts and errors.
#include <optional>
#include <string>
#include <utility>

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

EngineResult<Run::RoadNext> RunCalls::expression_road_step(VariableScope& scope, const Insn& in, Dynamic* regs) {
  EvalResult v = Dynamic();
  switch (in.op) {
    case RegOp::JumpIfValue:
      return content(regs[in.a]).tag() != DynamicTag::Unit ? RoadNext::Target : RoadNext::Next;
    case RegOp::This: KW_TRY(this_value(in, regs)); return RoadNext::Next;
    case RegOp::FnPtrOnly:
      KW_TRY(in.ka == OperandKind::Slot ? pointer_road_in_place(scope, in, regs) : fn_ptr_operand(in, regs));
      return RoadNext::Next;
    // (The KeywordCall of `call(f, ...)` of a placed local that the
    // dispatch loop did not enter: see its PtrCall.)
    case RegOp::PtrCall: v = keyword_call_on_machine(scope, in, regs); break;
    case RegOp::FnOfText:
    case RegOp::EvalOfText: v = text_call(scope, in, regs); break;
    case RegOp::QualifiedCall: v = qualified_call_on_machine(scope, in, regs); break;
    case RegOp::KeywordCall:
      if (in.local == 3) {
        KW_ASSIGN_OR_RETURN(const bool entered, pointer_call_entered(in, regs));
        if (entered) return RoadNext::Entered;
        // (A pointer the call reads from its node, made as its Constant
        // would have made it, for the general road.)
        if (in.ka == OperandKind::Integer) {
          regs[in.a] = run().constant_value(static_cast<const FnCallExpr*>(in.node)->args[0]);
        }
      }
      v = keyword_call_on_machine(scope, in, regs);
      break;
    case RegOp::RootChainRead: {
      // (A root the call reads from its node, made as its Constant would
      // have made it, for the chain's walk; see pointer_link_step for
      // the call the dispatch loop enters.)
      if (in.ka == OperandKind::Integer) {
        regs[in.a + in.b] = run().constant_value(static_cast<const Expr*>(in.node)->as<BinaryExpr>().lhs);
      }
      v = run().chain_read(scope, *program_frames_.back().program, in, regs);
      break;
    }
    case RegOp::Custom: v = run().custom_on_machine(scope, in); break;
    case RegOp::Window: v = window_value(scope, in); break;
    case RegOp::Untaken: return std::unexpected(system_error("entered unreachable code: a piece no instruction takes"));
    case RegOp::SpillValues:
    case RegOp::Spilled: KW_TRY(spilled_step(scope, in, regs)); return RoadNext::Next;
    default: return std::unexpected(system_error("entered unreachable code: no step of the expression road"));
  }
  if (!v) return std::unexpected(std::move(v.error()));
  move_into(regs[in.dst], std::move(*v));
  return RoadNext::Next;
}

EvalResult RunCalls::text_call(VariableScope& scope, const Insn& in, Dynamic* regs) {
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
  if (in.op == RegOp::FnOfText) {
    if (in.imm != 0) return Dynamic::from_bool(scope.contains(text));
    return fn_ptr_of_text(text, at);
  }
  return eval_of_text(scope, text, at, scope.len(), state_.import_modules.size());
}

EvalResult RunCalls::qualified_call_on_machine(VariableScope& scope, const Insn& in, Dynamic* regs) {
  const auto& call = *static_cast<const FnCallExpr*>(in.node);
  ArgBuf args(in.b);
  bool first_is_ref = false;
  KW_TRY(made_call_arguments(scope, in, regs, false, args, first_is_ref));
  return qualified_call_with(call, args, first_is_ref, in.pos);
}

EvalResult RunCalls::keyword_call_on_machine(VariableScope& scope, const Insn& in, Dynamic* regs) {
  if (in.local == 2) return this_call_on_machine(in, regs);
  if (in.local == 3) return pointer_call_of_values(scope, in, regs, in.b);
  const auto& call = *static_cast<const FnCallExpr*>(in.node);
  ArgBuf args(in.b);
  bool first_is_ref = false;
  KW_TRY(made_call_arguments(scope, in, regs, true, args, first_is_ref));
  const std::optional<TokenKind> op = call.op_token ? std::optional<TokenKind>(call.op_token->kind) : std::nullopt;
  return drop_flag(call_resolved_fn(call.name, op, call.hash, args.refs(), first_is_ref, false, in.pos));
}

EvalResult RunCalls::pointer_call_of_values(VariableScope& scope, const Insn& in, Dynamic* regs, std::size_t total) {
  const auto& call = *static_cast<const FnCallExpr*>(in.node);
  // (Flat and a pointer: FnPtrOnly made it so.)
  FnPtr ptr = std::exchange(regs[in.a], Dynamic()).as_fn_ptr();
  const std::size_t n = ptr.curry.size() + total - 1;
  ArgBuf args(n);
  for (Dynamic& c : ptr.curry) args.add(std::move(c));
  const ScriptFnDef* def = linked_script_fn(ptr, n);
  if (def != nullptr || ptr.kind == FnPtrKind::NativeClosure) {
    for (std::size_t k = 1; k < total; ++k) args.add(std::exchange(regs[in.a + k], Dynamic()));
    if (def != nullptr) return drop_flag(call_linked(*def, ptr, args.refs(), nullptr, in.pos));
    return drop_flag(call_native_closure(ptr, "call", args.refs(), in.pos));
  }
  // Else the function the pointer names, as a call of that name with the
  // curried values first; with none, a variable or `this` after the
  // pointer by reference, as call_arguments takes it (nothing after it
  // runs code: see the emitter's pointer_call_by_values), or as its road
  // took it ahead (kb Slot: pointer_call_roads.hpp).
  std::size_t k = 1;
  bool first_is_ref = false;
  if (in.kb == OperandKind::Slot) {
    KW_TRY(values_after_one_ahead(scope, in, regs, total, args, first_is_ref));
    k = total;
  } else if (ptr.curry.empty() && total >= 2) {
    const Expr& second = call.args[1];
    if (second.kind() == ExprKind::Variable && second.as<VariableNode>().ns.empty()) {
      regs[in.a + 1] = Dynamic();
      KW_ASSIGN_OR_RETURN(std::optional<Dynamic> supplied, resolved_by_callback(scope, second));
      KW_TRY(add_first_variable(scope, second, std::move(supplied), true, args, first_is_ref));
      k = 2;
    } else if (second.kind() == ExprKind::ThisPtr && this_ != nullptr && this_->tag() != DynamicTag::Shared) {
      regs[in.a + 1] = Dynamic();
      args.add_ref(this_);
      first_is_ref = true;
      k = 2;
    }
  }
  for (; k < total; ++k) args.add_flat(regs[in.a + k]);
  const std::uint64_t h = call_hash({}, ptr.name.view(), n);
  CallHashes hashes = call.hash;
  hashes.native = h;
  hashes.script = valid_fn_name(ptr) ? std::optional<std::uint64_t>(h) : std::nullopt;
  return drop_flag(call_resolved_fn(ptr.name, std::nullopt, hashes, args.refs(), first_is_ref, false, in.pos));
}

Status RunCalls::add_first_variable(VariableScope& scope, const Expr& var, std::optional<Dynamic> supplied,
                               bool copy_read_only, ArgBuf& args, bool& first_is_ref) {
  if (supplied) {
    args.add(std::move(*supplied));
    return {};
  }
  Dynamic* const slot = variable_slot(scope, var);
  if (slot == nullptr) {
    KW_ASSIGN_OR_RETURN(auto v, run().variable(scope, var));  // a function name as a value, or the not-found error
    args.add(std::move(v));
  } else if (slot->tag() == DynamicTag::Shared) {
    args.add(flatten(*slot));
  } else if (copy_read_only && slot->access() == ValueAccess::Constant) {
    // The copy stays read-only, so that a method that would change its
    // first argument is refused on a constant as it is in place.
    args.add(*slot).set_access_mode(ValueAccess::Constant);
  } else {
    args.add_ref(slot);
    first_is_ref = true;
  }
  return {};
}

Status RunCalls::made_call_arguments(VariableScope& scope, const Insn& in, Dynamic* regs, bool copy_read_only,
                                ArgBuf& args, bool& first_is_ref) {
  const auto& call = *static_cast<const FnCallExpr*>(in.node);
  std::size_t k = 0;
  if (in.local != 0) {
    k = 1;
    add_this_first(regs + in.dst, args, first_is_ref);
  } else if (in.ka == OperandKind::Slot) {
    // The first variable as call_arguments takes it after the others are
    // made: a shared cell by its value, a constant (where the call wants
    // one read-only) by a read-only copy, else by reference.
    k = 1;
    if (in.kb == OperandKind::Slot && first_read_from_cell(regs[in.dst])) {
      args.add(std::exchange(regs[in.a], Dynamic()));
    } else {
      const Expr& var = call.args[0];
      KW_ASSIGN_OR_RETURN(std::optional<Dynamic> supplied, resolved_by_callback(scope, var));
      KW_TRY(add_first_variable(scope, var, std::move(supplied), copy_read_only, args, first_is_ref));
    }
  }
  for (; k < in.b; ++k) args.add_flat(regs[in.a + k]);
  return {};
}

Status RunCalls::this_value(const Insn& in, Dynamic* regs) {
  // (b 1: `this` first in a call, run_this_arguments.cpp.)
  if (in.b != 0) [[unlikely]] return this_first_argument(in, regs + in.dst);
  if (this_ == nullptr) return std::unexpected(make_eval_error(K::ErrorUnboundThis, static_cast<const Expr*>(in.node)->pos()));
  // (A container's copy counts value work.)
  regs[in.dst] = *this_;
  return {};
}

Status RunCalls::fn_ptr_operand(const Insn& in, Dynamic* regs) {
  Dynamic& v = regs[in.a];
  v = flatten(std::move(v));
  if (v.tag() != DynamicTag::FnPtr) {
    return std::unexpected(mismatch("Fn", v.type_name(), expr_start_position(*static_cast<const Expr*>(in.node))));
  }
  if (in.imm != 0) pointer_road(v.as_fn_ptr(), in, regs);
  return {};
}

}  // namespace knotwarden::engine::internal
