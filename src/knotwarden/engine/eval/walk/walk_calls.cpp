// The general walk's calls: operators, plain calls with their arguments
// evaluated one by one (a variable or `this` first by reference), the call
// syntax (`Fn`, `call`, `curry`, `eval`, `is_def_fn` and the rest) and
// qualified calls.

#include "knotwarden/engine/eval/walk/walk_blocks.hpp"

namespace knotwarden::engine::internal {

// Fills `args` from argument `first` on, in one of three ways: a leading unqualified variable, a
// leading `this`, or plain left-to-right values. In the first two the later arguments run before
// the leading one goes in, so they wait in `rest` to keep the callee's order. For `f(x, g())`, `x`
// is counted, `g()` runs, then `x` is added and g's value after it. On a failure `args` may be
// partly filled.
inline Status RunCalls::call_arguments(VariableScope& scope, const FnCallExpr& call, std::size_t first, bool nothing_curried,
                      bool copy_read_only, ArgBuf& args, bool& first_is_ref) {
  const std::size_t total = call.args.size();
  first_is_ref = false;
  if (nothing_curried && first < total && call.args[first].kind() == ExprKind::Variable &&
      call.args[first].as<VariableNode>().ns.empty()) {
    const Expr& var = call.args[first];
    // Counted here because the variable does not pass through expr(); a failure from the count
    // comes before the later arguments run.
    KW_TRY(track(var.pos()));
    // A shared cell goes by its value, read where it stands: a later
    // argument that assigns to the variable does not change it.
    Dynamic early;
    // With one argument left there is no later one that could assign to the variable, so no early
    // read is needed; with a resolver set, the callback below is asked instead.
    const Dynamic* cell = engine_.variable_resolver || total - first < 2 ? nullptr : variable_slot(scope, var);
    if (cell != nullptr && cell->tag() == DynamicTag::Shared) [[unlikely]] {
      early = flatten(*cell);
    } else {
      // From here a non-null `cell` means that the value was read early; an unshared variable
      // takes the by-reference road below.
      cell = nullptr;
    }
    std::vector<Dynamic> rest;
    rest.reserve(total - first - 1);
    for (std::size_t i = first + 1; i < total; ++i) {
      KW_ASSIGN_OR_RETURN(auto v, run().expr_or_call(scope, call.args[i]));
      rest.push_back(flatten(std::move(v)));
    }
    std::optional<Dynamic> supplied;
    if (cell == nullptr) {
      // Asked after the later arguments have run, and not at all when the shared value is already
      // in hand.
      KW_ASSIGN_OR_RETURN(supplied, resolved_by_callback(scope, var));
    }
    if (cell != nullptr) [[unlikely]] {
      args.add(std::move(early));
    } else {
      KW_TRY(add_first_variable(scope, var, std::move(supplied), copy_read_only, args, first_is_ref));
    }
    for (Dynamic& v : rest) args.add(std::move(v));
  } else if (first < total && call.args[first].kind() == ExprKind::ThisPtr && nothing_curried && this_ != nullptr &&
             this_->tag() != DynamicTag::Shared) {
    KW_TRY(track(call.args[first].pos()));
    std::vector<Dynamic> rest;
    for (std::size_t i = first + 1; i < total; ++i) {
      KW_ASSIGN_OR_RETURN(auto v, run().expr_or_call(scope, call.args[i]));
      rest.push_back(flatten(std::move(v)));
    }
    // The buffer gets the pointer to `this` itself, not a copy, and `first_is_ref` tells the
    // callee's side so.
    args.add_ref(this_);
    first_is_ref = true;
    for (Dynamic& v : rest) args.add(std::move(v));
  } else {
    // Also the road where curried values precede the expressions: argument `first` is then not the
    // callee's first parameter, so it goes by value even if it is a variable.
    for (std::size_t i = first; i < total; ++i) {
      EvalResult v = run().expr_or_call(scope, call.args[i]);
      if (!v) [[unlikely]] return std::unexpected(std::move(v.error()));
      args.add_flat(*v);
    }
  }
  return {};
}

inline EvalResult RunCalls::call_plain_fn(const ImmutableString& name, const CallHashes& hashes, std::span<Dynamic*> args,
                         bool first_is_ref, Position pos) {
  // Comes before the depth is raised, so a failure here leaves the depth as it was.
  KW_TRY(check_data_race(name.view(), args, first_is_ref));
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  if (hashes.script) [[likely]] {
    // The answer of the last call of this hash at this level, while it
    // is the recent one; the general lookup (and the room for an answer
    // it does not keep) stays out of this frame.
    const ResolutionCache::Recent& recent = top_cache().recent[*hashes.script & 15];
    // The low four bits of the hash pick one of 16 slots, so hashes 0x13 and 0x23 share slot 3;
    // the full hash must match before the answer is used.
    if (recent.answer == nullptr || recent.hash != *hashes.script) [[unlikely]] {
      return call_plain_resolving(name, hashes, args, first_is_ref, pos);
    }
    ++cache_hits_;
    // A remembered answer may be empty (the lookup found nothing) or not a script function; both
    // count as hits and go on to the native call below.
    if (*recent.answer && (*recent.answer)->callable.kind == CallableKind::Script) [[likely]] {
      return call_found_script_fn(**recent.answer, args, first_is_ref, false, pos);
    }
  }
  return drop_flag(call_native_fn(name.view(), std::nullopt, hashes.native, args, first_is_ref, pos));
}

EvalResult RunCalls::fn_call(VariableScope& scope, const FnCallExpr& call, Position pos) {
  // Operators reach plain_call() below, token and all, when the fast operators are off or there
  // are neither one nor two operands.
  if (call.op_token && fast_operators_) {
    // Operands are evaluated here and applied in a separate frame, so the
    // operator's argument list is not on the stack while they recurse.
    if (call.args.size() == 2) {
      EvalResult x = run().expr_or_call(scope, call.args[0]);
      if (!x) [[unlikely]] return x;
      // (The left operand out of any shared cell before the right one
      // runs, which may assign to the variable.)
      Dynamic left = flatten(std::move(*x));
      EvalResult y = run().expr_or_call(scope, call.args[1]);
      if (!y) [[unlikely]] return y;
      return run().binary_fast(call, std::move(left), flatten(std::move(*y)), pos);
    }
    if (call.args.size() == 1) {
      KW_ASSIGN_OR_RETURN(auto x, run().expr(scope, call.args[0]));
      return run().unary_fast(call, flatten(std::move(x)), pos);
    }
  }
  if (!call.ns.empty()) return qualified_call(scope, call, pos);
  return plain_call(scope, call, pos);
}

// The text goes out through `out`; the returned unit value only marks success. On failure `out` is
// left unchanged, and a wrong kind is reported at the start of the argument.
EvalResult RunCalls::string_arg(VariableScope& scope, const Expr& e, std::string& out) {
  KW_ASSIGN_OR_RETURN(auto v, run().expr(scope, e));
  const Dynamic& c = content(v);
  if (c.tag() != DynamicTag::Str) return fail(mismatch("string", c.type_name(), expr_start_position(e)));
  out = c.as_string().str();
  return Dynamic();
}

[[gnu::noinline]] EvalResult RunCalls::plain_call(VariableScope& scope, const FnCallExpr& call, Position pos) {
  const std::size_t total = call.args.size();
  // The usual call: no copy of the name or hashes is made, since nothing can rewrite them here.
  if (!call.op_token && !maybe_keyword_name(call.name.view())) [[likely]] {
    ArgBuf args(total);
    bool first_is_ref = false;
    KW_TRY(call_arguments(scope, call, 0, true, true, args, first_is_ref));
    return call_plain_fn(call.name, call.hash, args.refs(), first_is_ref, pos);
  }
  // Copies, because special_call() may put a pointer's target in place of the name and hashes
  // written in the script.
  ImmutableString called = call.name;
  CallHashes hashes = call.hash;
  std::size_t first = 0;  // index of the first argument expression still to evaluate
  std::vector<Dynamic> curried;
  if (!call.op_token && maybe_keyword_name(call.name.view())) {
    // A value here, result or error, ends the call. None means an ordinary call, or a `call` whose
    // target, curried values and first argument were just filled in.
    if (auto r = special_call(scope, call, called, hashes, first, curried, pos)) return std::move(*r);
  }
  // For `call(p, a)` with two values curried in `p`, `first` is 1 and the count is 2 + (2 - 1) =
  // 3.
  const std::size_t count = curried.size() + (total - first);
  ArgBuf args(count);
  for (Dynamic& c : curried) args.add(std::move(c));
  bool first_is_ref = false;
  // With nothing curried, `call(p, x)` can still hand `x` over by reference, as argument `first`
  // is then the target's first.
  KW_TRY(call_arguments(scope, call, first, curried.empty(), true, args, first_is_ref));
  const std::optional<TokenKind> op =
      call.op_token ? std::optional<TokenKind>(call.op_token->kind) : std::nullopt;
  return drop_flag(call_resolved_fn(called, op, hashes, args.refs(), first_is_ref, false, pos));
}

// Needs `hashes.script` to be set, and runs under the depth its caller has raised. `found` may
// point into `local`, which therefore has to live until the call returns.
[[gnu::noinline]] EvalResult RunCalls::call_plain_resolving(const ImmutableString& name, const CallHashes& hashes,
                                                       std::span<Dynamic*> args, bool first_is_ref, Position pos) {
  std::optional<ResolvedFn> local;
  if (const ResolvedFn* found = script_fn_for(*hashes.script, args, false, local)) {
    return call_found_script_fn(*found, args, first_is_ref, false, pos);
  }
  return drop_flag(call_native_fn(name.view(), std::nullopt, hashes.native, args, first_is_ref, pos));
}

EvalResult RunCalls::eval_call(VariableScope& scope, const Expr& arg) {
  // Both lengths are taken before the argument runs, so whatever evaluating it adds lies past
  // these marks.
  const std::size_t scope_len = scope.len();
  const std::size_t imports = state_.import_modules.size();
  std::string text;
  KW_TRY(string_arg(scope, arg, text));
  return eval_of_text(scope, text, expr_start_position(arg), scope_len, imports);
}

EvalResult RunCalls::make_fn_ptr(VariableScope& scope, const Expr& arg) {
  std::string text;
  KW_TRY(string_arg(scope, arg, text));
  return fn_ptr_of_text(text, expr_start_position(arg));
}

std::optional<EvalResult> RunCalls::special_call(VariableScope& scope, const FnCallExpr& call, ImmutableString& called,
                                            CallHashes& hashes, std::size_t& first, std::vector<Dynamic>& curried,
                                            Position call_pos) {
  // A name counts as special only with a fitting number of arguments; `is_shared(a, b)` matches
  // none of these and falls through to an ordinary call.
  const std::string_view name = call.name.view();
  const std::size_t total = call.args.size();
  if (name == "Fn" && total == 1) return make_fn_ptr(scope, call.args[0]);
  if (name == "is_shared" && total == 1) {
    KW_ASSIGN_OR_RETURN(auto v, run().expr(scope, call.args[0]));
    // The tag is read without flattening, which would take the value out of its cell and lose the
    // answer.
    return Dynamic::from_bool(v.tag() == DynamicTag::Shared);
  }
  if (name == "is_def_var" && total == 1) {
    std::string var;
    KW_TRY(string_arg(scope, call.args[0], var));
    return Dynamic::from_bool(scope.contains(var));
  }
  if (name == "eval" && total == 1) return eval_call(scope, call.args[0]);
  if (name == "curry" && total >= 2) {
    KW_ASSIGN_OR_RETURN(auto raw, run().expr(scope, call.args[0]));
    Dynamic fp = flatten(std::move(raw));
    if (fp.tag() != DynamicTag::FnPtr) return fail(mismatch("Fn", fp.type_name(), expr_start_position(call.args[0])));
    // Works on a copy of the pointer. New values go after those already curried: a pointer holding
    // 1, curried with 2 and 3, holds 1, 2, 3.
    FnPtr ptr = fp.as_fn_ptr();
    for (std::size_t i = 1; i < total; ++i) {
      KW_ASSIGN_OR_RETURN(auto v, run().expr(scope, call.args[i]));
      ptr.curry.push_back(std::move(v));
    }
    KW_TRY(check_curried_size(engine_, ptr, call_pos));
    return Dynamic::from_fn_ptr(std::move(ptr));
  }
  if (name == "call" && total >= 1) {
    KW_ASSIGN_OR_RETURN(auto raw, run().expr(scope, call.args[0]));
    Dynamic fp = flatten(std::move(raw));
    if (fp.tag() != DynamicTag::FnPtr) return fail(mismatch("Fn", fp.type_name(), expr_start_position(call.args[0])));
    FnPtr ptr = fp.as_fn_ptr();
    // The callee's full argument count, less one for the pointer itself: one curried value and
    // `call(p, a, b)` give 1 + 3 - 1 = 3.
    const std::size_t n = ptr.curry.size() + total - 1;
    const ScriptFnDef* def = linked_script_fn(ptr, n);
    // A linked script function or a native closure is called right here, without a lookup by name;
    // its arguments run in order and go by value.
    if (def != nullptr || ptr.kind == FnPtrKind::NativeClosure) {
      ArgBuf args(n);
      for (Dynamic& c : ptr.curry) args.add(std::move(c));
      for (std::size_t i = 1; i < total; ++i) {
        KW_ASSIGN_OR_RETURN(auto v, run().expr_or_call(scope, call.args[i]));
        args.add(std::move(v));
      }
      if (def != nullptr) return drop_flag(call_linked(*def, ptr, args.refs(), nullptr, call_pos));
      return drop_flag(call_native_closure(ptr, "call", args.refs(), call_pos));
    }
    // Otherwise the target is found by name: the caller's variables are rewritten and plain_call()
    // evaluates the remaining arguments from index 1.
    curried.assign(std::make_move_iterator(ptr.curry.begin()), std::make_move_iterator(ptr.curry.end()));
    called = ptr.name;
    first = 1;
    const std::size_t count = curried.size() + total - 1;
    // The hash depends on name and argument count, curried values included, so the one made for
    // `call` itself cannot serve.
    const std::uint64_t h = call_hash({}, called.view(), count);
    hashes.native = h;
    // A name that valid_fn_name() turns down gets no script hash and keeps the native one alone.
    hashes.script = valid_fn_name(ptr) ? std::optional<std::uint64_t>(h) : std::nullopt;
  }
  return std::nullopt;
}

EvalResult RunCalls::qualified_call(VariableScope& scope, const FnCallExpr& call, Position pos) {
  ArgBuf args(call.args.size());
  bool first_is_ref = false;
  // Unlike plain_call(), passes false for `copy_read_only`.
  KW_TRY(call_arguments(scope, call, 0, true, false, args, first_is_ref));
  return qualified_call_with(call, args, first_is_ref, pos);
}

}  // namespace knotwarden::engine::internal
