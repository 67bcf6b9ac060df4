#include "knotwarden/engine/eval/evaluator.hpp"

#include "knotwarden/engine/eval/compile.hpp"
#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine {

using internal::Run;

namespace {

// An exception out of a run (memory exhausted, a library invariant) ends
// the run with a system error; the process is the host's and goes on.
template <typename Body>
auto with_system_errors(Body body) -> decltype(body()) {
  using Out = decltype(body());
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Out(std::unexpected(internal::system_error("out of memory")));
  } catch (const std::exception& e) {
    return Out(std::unexpected(internal::system_error(e.what())));
  }
}

}  // namespace

EvalResult run_ast(Engine& engine, const Ast& ast, RunStats& stats) {
  // (The counts of a run an exception ended are none.)
  stats = RunStats{};
  EvalResult result = with_system_errors([&]() -> EvalResult {
    Run run(engine, ast);
    VariableScope scope;
    EvalResult r = run.top_level(scope, ast);
    stats = RunStats{run.op_count(), run.cache_hits(), run.module_searches(), run.tree_statements(),
                     run.tree_expressions()};
    return r;
  });
  // Closures stored in the variables they capture keep their cells alive
  // by counting alone; what the run left only to such cycles goes now.
  collect_shared_cycles();
  return result;
}

EvalResult run_ast_with_scope(Engine& engine, const Ast& ast, VariableScope& scope) {
  return with_system_errors([&]() -> EvalResult {
    Run run(engine, ast);
    return run.top_level(scope, ast);
  });
}

namespace {

// The block of a thread's last session, kept for its next: a session is
// opened per native call that calls back, and its run is many kilobytes
// that the heap (and the sanitizers, filling and poisoning them) would
// otherwise take and give back at each such call. Trivially destroyed, so
// that a session that ends while the thread exits still finds it.
struct SpareSessionBlock {
  void* block = nullptr;
  bool armed = false;
  bool exited = false;
};
thread_local SpareSessionBlock spare_session_block;

struct SpareSessionBlockAtExit {
  SpareSessionBlockAtExit() = default;
  SpareSessionBlockAtExit(const SpareSessionBlockAtExit&) = delete;
  SpareSessionBlockAtExit& operator=(const SpareSessionBlockAtExit&) = delete;
  ~SpareSessionBlockAtExit();
  void arm() {}
};
thread_local SpareSessionBlockAtExit spare_session_block_at_exit;

struct SessionEvaluation final : NestedEvaluation {
  SessionEvaluation(Engine& engine, const RunState& caller) : run(engine, caller) {}
  Run run;

  static void* operator new(std::size_t bytes) {
    SpareSessionBlock& s = spare_session_block;
    if (s.block != nullptr && bytes == sizeof(SessionEvaluation)) {
      internal::note_parked_block(s.block, false);
      return std::exchange(s.block, nullptr);
    }
    return ::operator new(bytes);
  }
  static void operator delete(void* p, std::size_t bytes) noexcept {
    SpareSessionBlock& s = spare_session_block;
    if (s.block == nullptr && !s.exited && bytes == sizeof(SessionEvaluation)) {
      if (!s.armed) [[unlikely]] {
        s.armed = true;
        spare_session_block_at_exit.arm();  // its first use registers its destructor
      }
      internal::note_parked_block(p, true);
      s.block = p;
      return;
    }
    ::operator delete(p, bytes);
  }
};

SpareSessionBlockAtExit::~SpareSessionBlockAtExit() {
  SpareSessionBlock& s = spare_session_block;
  s.exited = true;
  if (s.block != nullptr) {
    internal::note_parked_block(s.block, false);
    ::operator delete(std::exchange(s.block, nullptr), sizeof(SessionEvaluation));
  }
}

thread_local CallbackSession* innermost_session = nullptr;

// The session's evaluation, copied from the caller's state at its first
// call: the caller waits in its native function meanwhile, so its state
// stays as copied, and each call leaves the evaluation as it found it but
// for the operations counted. One that ends in an exception is dropped.
template <typename Body>
EvalResult in_session(CallbackSession& session, Engine& engine, RunState& caller, Body& body) {
  struct Busy {
    CallbackSession& session;
    bool completed = false;
    ~Busy() {
      session.busy() = false;
      if (!completed) session.evaluation().reset();
    }
  };
  session.busy() = true;
  Busy busy{session};
  return with_system_errors([&]() -> EvalResult {
    std::unique_ptr<NestedEvaluation>& held = session.evaluation();
    if (!held) held = std::make_unique<SessionEvaluation>(engine, caller);
    Run& run = static_cast<SessionEvaluation&>(*held).run;
    EvalResult r = body(run);
    hand_back(caller, run.state());
    busy.completed = true;
    return r;
  });
}

// The nested run a run's state keeps for the calls its native functions
// make by name (a text conversion, an equality test per element): setting
// up a run and learning again where each function is costs many times the
// call of a small function. The engine's module tables are known by their
// stamps, the run's own libraries and imports by the modules they hold.
struct KeptEvaluation final : NestedEvaluation {
  KeptEvaluation(Engine& engine, const RunState& caller)
      : run(engine, caller),
        engine(&engine),
        global_stamp(engine.global_modules.stamp()),
        static_stamp(engine.static_module_table.stamp()) {}
  bool reaches_same_modules(const Engine& e, const RunState& caller) const {
    return global_stamp == e.global_modules.stamp() && static_stamp == e.static_module_table.stamp() &&
           run.state().fn_libraries == caller.fn_libraries && run.state().import_modules == caller.import_modules;
  }
  Run run;
  const Engine* engine;
  std::uint64_t global_stamp;
  std::uint64_t static_stamp;
};

// A call on the nested run a run's state keeps: the run is busy till it
// ends, and one that ends by an exception (not completed) drops it; a
// run the call restarted is paused again.
struct KeptBusy {
  KeptNestedEvaluation& kept;
  Run* run = nullptr;
  bool completed = false;
  explicit KeptBusy(KeptNestedEvaluation& k) : kept(k) { kept.busy = true; }
  ~KeptBusy() {
    if (run != nullptr) run->pause_nested();
    kept.busy = false;
    if (!completed) kept.held.reset();
  }
};

// Runs `body` on the nested run `caller` keeps, made at the first call;
// a call that fails by an exception drops it.
template <typename Body>
EvalResult in_kept_run(Engine& engine, RunState& caller, Body& body) {
  KeptNestedEvaluation& kept = caller.nested;
  KeptBusy busy(kept);
  return with_system_errors([&]() -> EvalResult {
    auto* held = static_cast<KeptEvaluation*>(kept.held.get());
    if (held != nullptr && held->engine == &engine) {
      held->run.restart_nested(caller, held->reaches_same_modules(engine, caller));
      held->global_stamp = engine.global_modules.stamp();
      held->static_stamp = engine.static_module_table.stamp();
    } else {
      kept.held.reset();
      kept.held = std::make_unique<KeptEvaluation>(engine, caller);
      held = static_cast<KeptEvaluation*>(kept.held.get());
    }
    busy.run = &held->run;
    EvalResult r = body(held->run);
    hand_back(caller, held->run.state());
    busy.completed = true;
    return r;
  });
}

// Runs `body` on a nested evaluation of the context's run and hands the
// operations it counted back to that run. With `keep`, a run that called
// through a context of its own keeps that evaluation for its later calls.
// (`body` by reference: a callback made per element would otherwise copy
// its captures at each call, stores that the call's loads then wait on.)
// (`session`: the thread's innermost, where the caller knows it already.)
template <typename Body>
EvalResult on_behalf_of_native_in(CallbackSession* session, const CallContext& ctx, Body&& body, bool keep = false) {
  // The context's engine is the engine of the run that called the native
  // function, which holds it mutably; it is only read here, except by the
  // interner of `eval`.
  Engine& engine = const_cast<Engine&>(ctx.engine);
  if (session != nullptr && ctx.run_state != nullptr && &session->context() == &ctx && !session->busy()) {
    return in_session(*session, engine, *ctx.run_state, body);
  }
  if (keep && ctx.run_state != nullptr && !ctx.run_state->nested.busy) return in_kept_run(engine, *ctx.run_state, body);
  RunState fallback;
  if (ctx.run_state == nullptr) {
    fallback.fn_libraries.push_back(std::make_shared<const Module>());
    fallback.stack_base = internal::stack_mark();
    fallback.memory_base = base::thread_allocation_counters().current_bytes;
  }
  RunState& caller = ctx.run_state != nullptr ? *ctx.run_state : fallback;
  return with_system_errors([&]() -> EvalResult {
    Run run(engine, caller);
    EvalResult r = body(run);
    hand_back(caller, run.state());
    return r;
  });
}

template <typename Body>
EvalResult on_behalf_of_native(const CallContext& ctx, Body&& body, bool keep = false) {
  return on_behalf_of_native_in(CallbackSession::innermost(), ctx, body, keep);
}

}  // namespace

KeptNestedEvaluation::KeptNestedEvaluation() noexcept = default;
KeptNestedEvaluation::KeptNestedEvaluation(const KeptNestedEvaluation&) noexcept {}
KeptNestedEvaluation::~KeptNestedEvaluation() = default;

CallbackSession::CallbackSession(const CallContext& ctx) : ctx_(ctx), outer_(innermost_session) {
  innermost_session = this;
}

CallbackSession::~CallbackSession() { innermost_session = outer_; }

CallbackSession* CallbackSession::innermost() { return innermost_session; }

void forget_gone_scripts_on_thread() { internal::SearchMemo::drop_orphans(); }

EngineResult<Module> module_from_ast(Engine& engine, RunState& state, VariableScope& scope,
                                                 const Ast& ast) {
  if (state.stack_base == 0) {
    state.stack_base = internal::stack_mark();
    state.memory_base = base::thread_allocation_counters().current_bytes;
  }
  return with_system_errors([&]() -> EngineResult<Module> {
    Run run(engine, state);
    auto m = run.module_from_ast(scope, ast);
    hand_back(state, run.state());
    return m;
  });
}

EvalResult eval_expression_tree(const EvalCallbackContext& ctx, const Expr& e) {
  if (ctx.eval_in_run == nullptr) {
    return std::unexpected(internal::system_error("an expression can be evaluated only from a custom syntax's evaluation"));
  }
  return ctx.eval_in_run(ctx.run, ctx.scope, e);
}

EvalResult call_fn_ptr(const CallContext& ctx, const FnPtr& f, Dynamic* this_ptr, std::vector<Dynamic> args) {
  return on_behalf_of_native(ctx, [&](Run& run) { return run.fn_ptr_call(f, this_ptr, std::move(args), ctx.position); });
}

namespace {

// A call by name to a native function that takes no context, on the kept
// nested run without restarting it (Run::plain_native_call); nullopt
// where the run is not there to take it so, or the function is another.
std::optional<EvalResult> plain_call_on_kept_run(const CallContext& ctx, std::string_view name, std::span<Dynamic*> args,
                                                 bool first_is_ref) {
  // (The general road restarts the kept run for every call.)
  if (ctx.run_state == nullptr || !ctx.engine.fast_roads) return std::nullopt;
  RunState& caller = *ctx.run_state;
  KeptNestedEvaluation& kept = caller.nested;
  auto* held = static_cast<KeptEvaluation*>(kept.held.get());
  if (kept.busy || held == nullptr || held->engine != &ctx.engine || !held->reaches_same_modules(ctx.engine, caller)) {
    return std::nullopt;
  }
  // A session's own context goes to the session, as on_behalf_of_native
  // sends it.
  if (CallbackSession* session = CallbackSession::innermost();
      session != nullptr && &session->context() == &ctx && !session->busy()) {
    return std::nullopt;
  }
  KeptBusy busy(kept);
  return with_system_errors([&]() -> std::optional<EvalResult> {
    std::optional<EvalResult> r = held->run.plain_native_call(caller, name, args, first_is_ref, ctx.position);
    busy.completed = true;
    if (r) hand_back(caller, held->run.state());
    return r;
  });
}

}  // namespace

EvalResult call_fn_from_native(const CallContext& ctx, std::string_view name, std::span<Dynamic*> args,
                               bool native_only, bool first_is_ref, bool is_method_call) {
  if (native_only) {
    if (std::optional<EvalResult> r = plain_call_on_kept_run(ctx, name, args, first_is_ref)) return std::move(*r);
  }
  return on_behalf_of_native(
      ctx, [&](Run& run) { return run.from_native(name, args, native_only, first_is_ref, is_method_call, ctx.position); },
      true);
}

namespace {

EvalResult host_call_from_native(const CallContext& ctx, std::shared_ptr<const Module> library, const ScriptFnDef& def,
                                 VariableScope& scope, std::span<Dynamic> args, Dynamic& tag, HostCallMemory* memory) {
  // The session of an array callback holds the caller's libraries; this
  // call must not see them, so it always sets up its own evaluation.
  Engine& engine = const_cast<Engine&>(ctx.engine);
  RunState fallback;
  if (ctx.run_state == nullptr) {
    fallback.stack_base = internal::stack_mark();
    fallback.memory_base = base::thread_allocation_counters().current_bytes;
  }
  RunState& caller = ctx.run_state != nullptr ? *ctx.run_state : fallback;
  return with_system_errors([&]() -> EvalResult {
    Run run(engine, caller, Run::ForHostCall{});
    // The tag goes back on every way out, a thrown one included.
    struct TagBack {
      Run& run;
      Dynamic& tag;
      ~TagBack() { tag = run.take_user_tag(); }
    } tag_back{run, tag};
    EvalResult r = run.host_call(std::move(library), def, scope, args, std::move(tag), ctx.position, memory);
    hand_back(caller, run.state());
    return r;
  });
}

}  // namespace

EvalResult call_script_fn_as_host(const CallContext& ctx, std::shared_ptr<const Module> library,
                                  const ScriptFnDef& def, VariableScope& scope, std::span<Dynamic> args,
                                  Dynamic tag) {
  return host_call_from_native(ctx, std::move(library), def, scope, args, tag, nullptr);
}

std::unique_ptr<HostCallMemory> make_host_call_memory() { return std::make_unique<internal::HostTables>(); }

EvalResult call_script_fn_as_host(const CallContext& ctx, std::shared_ptr<const Module> library,
                                  const ScriptFnDef& def, VariableScope& scope, std::span<Dynamic> args,
                                  Dynamic& tag, HostCallMemory& memory) {
  return host_call_from_native(ctx, std::move(library), def, scope, args, tag, &memory);
}

namespace {

bool function_of_pointer_not_found(const EvalResult& r, const FnPtr& f) {
  return !r && r.error()->kind == EvalErrorKind::ErrorFunctionNotFound && r.error()->text.starts_with(f.name.view());
}

// The call's arguments: the fixed ones, the element, then the extras if
// wanted.
EvalResult element_call(const CallContext& ctx, const FnPtr& f, Dynamic& element, std::span<const Dynamic> fixed,
                        std::span<const Dynamic> extras) {
  const auto as_this = [&] {
    return on_behalf_of_native(ctx, [&](Run& run) {
      return run.fn_ptr_call_parts(f, &element, fixed, nullptr, {}, ctx.position);
    });
  };
  const auto as_argument = [&](bool with_extras) {
    return on_behalf_of_native(ctx, [&](Run& run) {
      return run.fn_ptr_call_parts(f, nullptr, fixed, &element, with_extras ? extras : std::span<const Dynamic>(),
                                   ctx.position);
    });
  };
  if (f.kind == FnPtrKind::ScriptRef) {
    const std::size_t base = f.curry.size() + fixed.size();
    if (f.arity == base) return as_this();
    if (f.arity == base + 1) return as_argument(false);
    if (!extras.empty() && f.arity == base + 1 + extras.size()) return as_argument(true);
  }
  EvalResult r = as_this();
  if (!function_of_pointer_not_found(r, f)) return r;
  r = as_argument(false);
  if (extras.empty() || !function_of_pointer_not_found(r, f)) return r;
  return as_argument(true);
}

// A callback's failure as the error in the call of `caller`.
EvalResult failed_in(const CallContext& ctx, std::string_view caller, EvalError e) {
  std::string source = ctx.source != nullptr ? ctx.source->str() : std::string();
  return std::unexpected(in_function_call(std::string(caller), std::move(source), std::move(e), Position::none()));
}

// The result of the call `body` makes as the result of the native's: a
// failure wrapped as the error in the call of `caller`, a value left
// where the call made it (one result object on the way up: nothing moved
// or dropped on the way of a success).
template <typename Body>
EvalResult in_call_of(const CallContext& ctx, std::string_view caller, Body&& body) {
  EvalResult r = body();
  if (!r) [[unlikely]] r = failed_in(ctx, caller, std::move(r.error()));
  return r;
}

}  // namespace

EvalResult call_fn_ptr_with_extras(const CallContext& ctx, const FnPtr& f, std::string_view caller, Dynamic& element,
                                   std::span<const Dynamic> fixed, std::span<const Dynamic> extras) {
  return in_call_of(ctx, caller, [&] { return element_call(ctx, f, element, fixed, extras); });
}

ElementCalls::ElementCalls(const CallContext& ctx, FnPtr f, std::string_view caller, bool with_index)
    : ctx_(ctx), f_(std::move(f)), session_(CallbackSession::innermost()), caller_(caller), with_index_(with_index) {}

EvalResult ElementCalls::operator()(Dynamic& element, std::size_t index, std::span<const Dynamic> fixed) {
  return in_call_of(ctx_, caller_, [&] { return call(element, index, fixed); });
}

EvalResult ElementCalls::call(Dynamic& element, std::size_t index, std::span<const Dynamic> fixed) {
  const std::array<Dynamic, 1> index_value{Dynamic::from_int(static_cast<std::int64_t>(index))};
  const std::span<const Dynamic> extras = with_index_ ? std::span<const Dynamic>(index_value) : std::span<const Dynamic>();
  if (f_.kind == FnPtrKind::ByName && by_name_.state != NameCallMemo::State::NotTaken) {
    bool left = false;
    EvalResult r = on_behalf_of_native_in(session_, ctx_, [&](Run& run) -> EvalResult {
      std::optional<EvalResult> made = run.by_name_element_call(f_, by_name_, element, fixed, extras, ctx_.position);
      if (made) return std::move(*made);
      left = true;
      return Dynamic();
    });
    if (!left) return r;
  }
  if (f_.kind != FnPtrKind::ScriptRef || link_ == Link::None) return element_call(ctx_, f_, element, fixed, extras);
  // element_call's choice for a script function: by arity alone.
  const std::size_t base = f_.curry.size() + fixed.size();
  Dynamic* this_ptr = nullptr;
  const Dynamic* argument = &element;
  std::span<const Dynamic> taken;
  if (f_.arity == base) {
    this_ptr = &element;
    argument = nullptr;
  } else if (!extras.empty() && f_.arity == base + 1 + extras.size()) {
    taken = extras;
  } else if (f_.arity != base + 1) {
    return element_call(ctx_, f_, element, fixed, extras);
  }
  return on_behalf_of_native_in(session_, ctx_, [&](Run& run) -> EvalResult {
    if (link_ == Link::Unknown) {
      def_ = run.linked_fn(f_, f_.arity);
      link_ = def_ != nullptr ? Link::Linked : Link::None;
    }
    if (def_ == nullptr) return run.fn_ptr_call_parts(f_, this_ptr, fixed, argument, taken, ctx_.position);
    return run.call_linked_parts(*def_, f_, this_ptr, fixed, argument, taken, ctx_.position, Run::CurriedCells::Lent);
  });
}

PointerCalls::PointerCalls(const CallContext& ctx, FnPtr f)
    : ctx_(ctx), f_(std::move(f)), session_(CallbackSession::innermost()) {}

EvalResult PointerCalls::call(Dynamic* this_ptr, std::span<const Dynamic> leading, const Dynamic* last) {
  return on_behalf_of_native_in(session_, ctx_, [&](Run& run) -> EvalResult {
    const std::size_t n = f_.curry.size() + leading.size() + (last != nullptr ? 1 : 0);
    const bool with_this = this_ptr != nullptr;
    if (linked_for_ != n || linked_with_this_ != with_this) {
      def_ = run.linked_fn(f_, n);
      by_name_ = def_ == nullptr && f_.kind == FnPtrKind::ByName && !with_this && last != nullptr;
      if (by_name_) def_ = run.pointer_fn_by_name(f_, leading, *last);
      linked_for_ = n;
      linked_with_this_ = with_this;
    }
    if (def_ == nullptr) return run.fn_ptr_call_parts(f_, this_ptr, leading, last, {}, ctx_.position);
    if (by_name_) return run.call_pointer_by_name(*def_, f_, leading, *last, ctx_.position);
    return run.call_linked_parts(*def_, f_, this_ptr, leading, last, {}, ctx_.position, Run::CurriedCells::Lent);
  });
}

EvalResult run_ast(Engine& engine, const Ast& ast) {
  RunStats stats;
  return run_ast(engine, ast, stats);
}

EvalResult eval_script(Engine& engine, std::string_view text) {
  auto ast = compile(engine, text);
  if (!ast) return std::unexpected(std::move(ast.error()));
  return run_ast(engine, *ast);
}

}  // namespace knotwarden::engine
