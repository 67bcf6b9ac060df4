// Runs a compiled vesk script: statements, expressions, variables, calls of
// the script's own functions and of native functions registered in the
// engine's modules (found by call hash through a per-run resolution
// cache), the built-in operators, `eval`, bounded by the engine's run-time
// limits. A run owns its state; the Engine is only read, except that `eval`
// compiles through its interner. Every failure, internal ones included,
// comes back as an EvalAltResult: a script can never stop the process.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"

namespace knotwarden::engine {

struct Ast;
class Expr;
struct CallContext;
struct EvalCallbackContext;
struct Engine;
struct FnPtr;
struct ScriptFnDef;
class Module;
class VariableScope;

// The script's value: the last statement's value, or what a top-level
// `return` gave.
EvalResult run_ast(Engine& engine, const Ast& ast);

// Compiles and runs; a parse failure comes back as ErrorParsing.
EvalResult eval_script(Engine& engine, std::string_view text);

// What a run counted; exposed for tests and measurements.
struct RunStats {
  std::uint64_t operations = 0;
  // Resolutions answered from the cache map without searching any module.
  std::uint64_t cache_hits = 0;
  // Walks over the reachable modules for a call key (cache misses).
  std::uint64_t module_searches = 0;
  // Statements the run handed to the tree's walk (a block's, a loop
  // pass's) on the machine's road, in the run and in the evaluations
  // nested in it (callbacks of native functions, the bodies of the modules
  // it imports). There the walk is no part of the engine and each entry
  // fails as unreachable code, a failure a script may catch where it came
  // from a call: the count tells what the outcome need not. Zero on the
  // general road, whose walk is the run itself.
  std::uint64_t tree_statements = 0;
  // Expressions handed to the walk whole (an operand, a custom syntax's
  // input), as tree_statements.
  std::uint64_t tree_expressions = 0;
};
EvalResult run_ast(Engine& engine, const Ast& ast, RunStats& stats);
// The same against variables the host pushed first (the script sees them
// as its own, older than anything it declares); the scope keeps what the
// top level left in it.
EvalResult run_ast_with_scope(Engine& engine, const Ast& ast, VariableScope& scope);

// Evaluates an input of a custom syntax from the syntax's evaluation
// function, in the scope and run the context was made for.
EvalResult eval_expression_tree(const EvalCallbackContext& ctx, const Expr& e);

// Calls made by native functions (array and map callbacks, the program's
// adapters) through their CallContext. Each runs one call level deeper than
// the calling run and counts its operations against it.
//
// A function pointer with an optional `this` (by reference) and arguments
// that follow its curried values.
EvalResult call_fn_ptr(const CallContext& ctx, const FnPtr& f, Dynamic* this_ptr, std::vector<Dynamic> args);
// A callback of an array function that may take the element as `this` or
// as an argument: the element follows the fixed arguments and the extra
// arguments (such as the element's index) come last when the callback
// takes them. A pointer to a script function is matched by its arity;
// any other pointer is tried with the element as `this`, then as an
// argument, then with the extras, each next form only when the last found
// no function of the pointer's name. Every error comes wrapped as an error
// in the call of `caller`.
EvalResult call_fn_ptr_with_extras(const CallContext& ctx, const FnPtr& f, std::string_view caller, Dynamic& element,
                                   std::span<const Dynamic> fixed, std::span<const Dynamic> extras);
// What the element calls of one pointer by name (`Fn("name")`) keep from
// element to element. Which form answers is the same for every call made
// through one context but for the arguments' types: a native method may
// take one element type as `this` and not another, so a `this` form found
// missing is kept with the types it was missing for.
struct NameCallMemo {
  enum class State : std::uint8_t { Unknown, Taken, NotTaken };
  State state = State::Unknown;
  std::size_t fixed = 0;             // the fixed arguments the hashes were made for
  std::uint64_t this_hash = 0;       // the name's script function with the element as `this`
  std::uint64_t argument_hash = 0;   // ... and with it as the last argument (a native's either way)
  bool this_missed = false;
  // The argument types the `this` form found nothing for: their words
  // themselves where they fit (compared as they are, no hash made per
  // element), else their hash.
  std::array<std::uint64_t, 3> missed_words{};
  std::uint64_t missed_types = 0;
  // The script function the argument form reaches, where its call is
  // that function's call and nothing more (no environment or source of
  // its own); looked up once.
  bool argument_known = false;
  const ScriptFnDef* argument_fn = nullptr;
};

// The callbacks of one native call hold their own copy of the pointer for
// all their calls: no script the calls run can reach a native's copy, so
// nothing can drop or replace it while a call runs, and each call lends the
// callee's frame the closure's cells the copy holds (counted among their
// holders by it, through every collection of cycles made meanwhile) instead
// of copying them in and dropping them after. The innermost callback
// session is the same at every call (a session lives as long as the native
// call that opened it), so it is looked up once too.
class CallbackSession;

// call_fn_ptr_with_extras for the elements of one array (or the values of
// one map), one after another, with the element's index as the extra
// argument where `with_index`: the script function a pointer is linked to is
// found at the first call (every call made through one context finds the
// same) and each call then goes straight to it. The context must outlive
// the calls.
class ElementCalls {
 public:
  ElementCalls(const CallContext& ctx, FnPtr f, std::string_view caller, bool with_index = true);
  EvalResult operator()(Dynamic& element, std::size_t index, std::span<const Dynamic> fixed = {});

 private:
  // The call, its failure not yet wrapped.
  EvalResult call(Dynamic& element, std::size_t index, std::span<const Dynamic> fixed);
  enum class Link : std::uint8_t { Unknown, Linked, None };
  const CallContext& ctx_;
  const FnPtr f_;
  CallbackSession* const session_;
  std::string_view caller_;
  const bool with_index_;
  const ScriptFnDef* def_ = nullptr;
  Link link_ = Link::Unknown;
  NameCallMemo by_name_;
};
// call_fn_ptr for one pointer called again and again through one context
// (a sort's comparer, a walk's callback): the script function the pointer
// is linked to, or that a pointer by name reaches, is found at the first
// call (every call made through one context with as many arguments finds
// the same), and each call's arguments are copied straight into that
// function's frame. The context must outlive the calls.
class PointerCalls {
 public:
  PointerCalls(const CallContext& ctx, FnPtr f);
  // The pointer called with copies of `leading`, then of `last`.
  EvalResult operator()(std::span<const Dynamic> leading, const Dynamic& last) {
    return call(nullptr, leading, &last);
  }
  // The same with `this` (by reference) and copies of `args`.
  EvalResult operator()(Dynamic* this_ptr, std::span<const Dynamic> args) {
    if (args.empty()) return call(this_ptr, {}, nullptr);
    return call(this_ptr, args.first(args.size() - 1), &args.back());
  }
  // The pointer's copy the calls are made through.
  const FnPtr& pointer() const { return f_; }

 private:
  EvalResult call(Dynamic* this_ptr, std::span<const Dynamic> leading, const Dynamic* last);
  const CallContext& ctx_;
  const FnPtr f_;
  CallbackSession* const session_;
  const ScriptFnDef* def_ = nullptr;
  // def_ is the function a pointer by name reached (not one it is linked to).
  bool by_name_ = false;
  // The number of arguments def_ was looked up for (none yet: ~0), and
  // whether with `this` (a pointer by name reaches no function so).
  std::size_t linked_for_ = ~std::size_t{0};
  bool linked_with_this_ = false;
};
// Any function by name; operator names ("==", "+") reach the built-in
// operators. `native_only` skips script functions; with `is_method_call`
// the first argument is a script function's `this`.
EvalResult call_fn_from_native(const CallContext& ctx, std::string_view name, std::span<Dynamic*> args,
                               bool native_only, bool first_is_ref, bool is_method_call);

// A function of another compiled script (`def`, found in `library`, which
// the caller keeps alive for the call), called from a native function as
// the host calls it: one call level deeper than the calling run, counting
// its operations against it, with `scope` beneath the function's
// parameters (the variables the function sees by name; cut back to its
// length when the call ends) and `tag` as the run's user tag for the
// call's length. The caller's script functions, imports and constants are
// not in reach. `exit(v)` ends the call with v; a failure comes wrapped as
// the error in the call of the function, as from any script call.
EvalResult call_script_fn_as_host(const CallContext& ctx, std::shared_ptr<const Module> library,
                                  const ScriptFnDef& def, VariableScope& scope, std::span<Dynamic> args,
                                  Dynamic tag);

// What the host calls of one compiled function keep from call to call: the
// answers of its function lookups and its call sites, which a fresh call
// would otherwise find again one by one. They hold only while the call
// reaches the very modules they were found in (the function's library, the
// engine's global and static modules), which each call checks; a call
// that finds them elsewhere starts them over. Belongs to the compiled
// function (its sites are its syntax tree's nodes), which must outlive it,
// and to one thread; a call that finds it in use (a recursion through the
// host) runs without it.
class HostCallMemory {
 public:
  virtual ~HostCallMemory() = default;
};
std::unique_ptr<HostCallMemory> make_host_call_memory();

// Lets go what this thread kept from its runs for later ones of scripts
// that are gone: a compile calls it before it builds its tree, which would
// otherwise be made around what is let go later, a hole a node.
void forget_gone_scripts_on_thread();
// call_script_fn_as_host with the function's memory (from
// make_host_call_memory, kept with `def`), and `tag` lent to the call: it
// comes back as it was when the call ends (nothing changes a run's tag),
// so a caller that keeps one tag for its calls makes no copy of it.
EvalResult call_script_fn_as_host(const CallContext& ctx, std::shared_ptr<const Module> library,
                                  const ScriptFnDef& def, VariableScope& scope, std::span<Dynamic> args,
                                  Dynamic& tag, HostCallMemory& memory);

// ---- Callback sessions (the standard packages' callbacks) ----

// A nested evaluation held between the calls of one session.
class NestedEvaluation {
 public:
  virtual ~NestedEvaluation() = default;
};

// While it lives, the calls above made through `ctx` (an array function
// calling its callback once per element) share one nested evaluation, set
// up at the first of them, instead of setting one up per call; it counts
// their operations against the calling run as each call ends. Sessions nest
// with the native calls that open them; calls through any other context,
// or a call made while one of the session's is running, set up their own.
class CallbackSession {
 public:
  explicit CallbackSession(const CallContext& ctx);
  ~CallbackSession();
  CallbackSession(const CallbackSession&) = delete;
  CallbackSession& operator=(const CallbackSession&) = delete;

  // For the evaluator: the innermost open session of the thread, and what
  // it holds.
  static CallbackSession* innermost();
  const CallContext& context() const { return ctx_; }
  std::unique_ptr<NestedEvaluation>& evaluation() { return evaluation_; }
  bool& busy() { return busy_; }

 private:
  const CallContext& ctx_;
  CallbackSession* outer_;
  std::unique_ptr<NestedEvaluation> evaluation_;
  bool busy_ = false;
};

}  // namespace knotwarden::engine
