// The evaluator's run: the state of one evaluation (its counts and limits,
// lookup levels, call sites and register programs) and the members that
// the dispatch loop inlines, in six classes by concern, each built on the
// one below: RunLimits (the state and its limits; run_statements.cpp),
// RunLookups (what is in force, function search; run_call_sites.cpp),
// NativeCalls (native functions; run_call_sites.cpp, run_texts.cpp,
// run_methods.cpp), RunCalls (frames and calls; run_call_sites.cpp,
// run_native_calls.cpp, run_name_pointers.cpp, pointer_call_roads.cpp,
// run_expression_road.cpp), RunChains (expressions, chains and method
// sites; run_expressions.cpp, run_methods.cpp, run_chain_*.cpp) and Run
// (statements, programs and the register machine; run_statements.cpp,
// run_programs.cpp). A part reaches a member of one above it through
// run(), the whole run. The general walk of the tree, the oracle the
// machine is held equal to, is defined in walk/ and reached through one
// seam (tree_walk.hpp; see RunLookups::block).
// What the run holds and calls beside its members has headers by concern:
// chain_target.hpp (a chain walk's targets), method_site.hpp (call sites),
// inline_values.hpp (a call's values in place), native_call_checks.hpp
// (around a native call), kept_tables.hpp (what a run hands on) and
// register_values.hpp (the machine's operators on registers); the guards
// that change the run's own state are nested classes of the part that
// owns that state, defined below them.
// Private to eval/; relies on run_support.hpp and register_program.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>

#include "knotwarden/engine/eval/internal/chain_target.hpp"
#include "knotwarden/engine/eval/internal/inline_values.hpp"
#include "knotwarden/engine/eval/internal/kept_tables.hpp"
#include "knotwarden/engine/eval/internal/method_site.hpp"
#include "knotwarden/engine/eval/internal/native_call_checks.hpp"
#include "knotwarden/engine/eval/internal/program_frames.hpp"
#include "knotwarden/engine/eval/internal/register_values.hpp"
#include "knotwarden/engine/eval/internal/run_support.hpp"
#include "knotwarden/engine/eval/internal/tree_walk.hpp"

// Values moved as two words, not paired into one wide move: a value a
// callee has just stored word by word (a native's result) read back by one
// wide load waits for those stores to retire first. For the dispatch loop
// and the machine's native calls. (GCC's name for the pairing; clang keeps
// its own.)
#if defined(__clang__)
#define KW_NO_PAIRED_MOVES
#else
#define KW_NO_PAIRED_MOVES gnu::optimize("no-tree-slp-vectorize")
#endif

namespace knotwarden::engine::internal {

class Run;

// Whether any of a call's n values is a shared cell, one test a value: a
// call has a few, where the library's search, unrolled for long ranges,
// spends more on its set-up than on the values.
[[gnu::always_inline]] inline bool any_shared(const Dynamic* values, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (values[k].tag() == DynamicTag::Shared) [[unlikely]] return true;
  }
  return false;
}

// The run's own state (its counts, lookup levels, frames, sites and programs,
// held here so that the parts above share one layout) and its limits: the
// operation count and budget every road asks (track, within_budget), the
// native stack's bound, the data-size check, the run's memory.
class RunLimits {
 protected:
  RunLimits(Engine& engine, bool hands_back_tag) : engine_(engine), hands_back_tag_(hands_back_tag) {}
  RunLimits(Engine& engine, const RunState& caller) : engine_(engine), state_(caller) {}
  RunLimits(const RunLimits&) = delete;
  RunLimits& operator=(const RunLimits&) = delete;
  // The whole run, for a part that asks one above it.
  Run& run();
  const Run& run() const;
 public:
  std::uint64_t op_count() const { return state_.op_count; }
 protected:
  // The lowest native stack address an evaluation may reach: the budget
  // below the base, made once for the run's every check (none for a base
  // within the budget of address zero).
  static std::uintptr_t stack_floor_of(std::uintptr_t base) {
    return base > kNativeStackBudget ? base - kNativeStackBudget : 0;
  }

  // Bounds the native recursion of one evaluator entry.
  class DepthGuard;
  // Whether the frame it is inlined into lies beyond the native stack a
  // run may use. Without a guard object, which the sanitizers keep in a
  // poisoned frame of its own where the call has no other local.
  [[gnu::always_inline]] bool stack_too_deep() const { return stack_mark() < stack_floor_; }

  // Lowers a raised counter on every way out.
  struct Lower {
    std::uint64_t& d;
    ~Lower() { --d; }
  };

  // Counted at every statement, expression and call: the common case is
  // one increment and one compare, the limit and the callback are off the
  // hot path.
  [[gnu::always_inline]] Status track(Position pos);

  // track() where a Status made and dropped on every count shows: the
  // count and its compare; track_slow(pos) when this answers false.
  [[gnu::always_inline]] bool within_budget();

  // Measures a value against the data-size limits (the walk counts
  // against the run's value work, as copies do).
  Status checked_value_size(const Dynamic& v, Position pos);

  KW_COLD Status track_slow(Position pos);

  std::uint64_t progress_every() const { return engine_.progress_interval > 1 ? engine_.progress_interval : 1; }
  // Which of the callback's turns the count is in: it is asked once per
  // turn, when the count reaches (or, after a nested run, passes) it.
  std::uint64_t progress_turn() const { return state_.op_count / progress_every(); }

  // The count up to which track() needs no look at the limit, the memory
  // bound or the callback: the limit itself, the operation before the
  // callback's next turn, none with a memory bound (one operation can
  // allocate as much as a value may hold).
  std::uint64_t next_op_budget() const;

  // The last functions fn_program answered for, by their definition's
  // address: a call from the tree then finds its program without hashing.
  struct RecentProgram {
    const ScriptFnDef* def = nullptr;
    const internal::Program* program = nullptr;
  };

  Engine& engine_;
  RunState state_;
  // Copies and measures count apart (value_work_limit_for).
  // Held while the run evaluates: a kept nested run puts its own away
  // between its calls (pause_nested), as the caller copies on meanwhile.
  std::uint64_t value_work_limit() const { return value_work_limit_for(engine_.max_operations); }
  std::optional<ValueWorkBudget> value_work_{std::in_place, &state_.op_count, value_work_limit(),
                                             engine_.max_operations};
  // Whether value work counted now can matter: not where the run's own
  // budget, the thread's while it evaluates, bounds nothing (its limit is
  // value_work_limit(), 0 without an operation limit). Without one, the
  // work goes to whichever budget the thread holds.
  bool value_work_bounded() const { return !value_work_ || engine_.max_operations != 0; }
  // Never empty: the run's own level is made up front, so a block that
  // ends cannot take it with it.
  std::vector<ResolutionCache> caches_;
  // See next_op_budget; moved on by track_slow. A count that a nested run
  // handed back past it only sends the next operation to track_slow.
  std::uint64_t asked_turn_ = progress_turn();
  std::uint64_t op_budget_ = next_op_budget();
  Dynamic* this_ = nullptr;
  // See stack_floor_of.
  std::uintptr_t stack_floor_ = 0;
  // An assignment inside the chain being evaluated grew its container.
  ChainSizes chain_sizes_;
  // Calls that may have changed the value they got by reference, counted,
  // so that a chain can tell whether a method changed part of its root.
  std::uint64_t object_changes_ = 0;
  // The last push onto an array: the data-size epochs around its check and
  // the sizes it added.
  struct PushGrowth {
    std::uint64_t epoch_before = 0;
    std::uint64_t epoch_after = 0;
    ArrayGrowth grown;
  };
  PushGrowth last_push_;
  // See entry_environ.
  std::shared_ptr<const CapturedEnviron> entry_env_in_force_;
  // See capture_environ (filled by a const read: a cache of what is in force).
  mutable std::shared_ptr<const CapturedEnviron> environ_snapshot_;
  std::uint64_t cache_hits_ = 0;
  mutable std::uint64_t module_searches_ = 0;
  // registered_iterator's last answer where no import was in force, known
  // by the stamps of the engine's module tables (whose modules cannot
  // change): a loop entered pass after pass asks again for one type.
  struct KnownIterator {
    bool known = false;
    TypeWord type = 0;
    std::uint64_t global_stamp = 0;
    std::uint64_t static_stamp = 0;
    const IteratorFactory* factory = nullptr;
  };
  mutable KnownIterator known_iterator_;
  // See from_native.
  std::array<char, 24> native_name_;
  std::size_t native_name_size_ = 0;
  std::size_t native_name_arity_ = ~std::size_t{0};
  std::uint64_t native_name_hash_ = 0;
  std::vector<std::unique_ptr<VariableScope>> frames_;
  std::size_t frames_in_use_ = 0;
  std::vector<HashMemo> hash_memo_;
  std::vector<MethodSite> method_sites_;
  // The texts' sites, then the op-assignments' and operators' (see
  // NativeCalls::answer_site), kept with the method sites.
  std::vector<AnswerSite> answer_sites_;
  // See the plain call sites.
  std::vector<MethodSite> call_sites_;
  // The search memo bound to the run's libraries (their count and the
  // innermost), rebound when those change.
  std::shared_ptr<SearchMemo> memo_;
  std::size_t memo_libraries_ = 0;
  const Module* memo_library_ = nullptr;
  // The memo that lent this run its top level and hash memo, and the id
  // the level had then.
  std::shared_ptr<SearchMemo> lender_;
  std::uint64_t lent_level_ = 0;
  // A top-level run: its tag came from the engine's (or its spare) and goes
  // back to the spare.
  const bool hands_back_tag_ = false;
  // Emptied chain value stacks, kept with their room.
  std::vector<std::vector<Dynamic>> spare_stacks_;
  // See UnseenEntries.
  const VariableScope* unseen_scope_ = nullptr;
  std::size_t unseen_len_ = 0;
  // The engine is only read during a run.
  // Off, every statement, expression and call takes the general road. The
  // frames that a call or an `if` branch saves stay saved either way (they
  // make the same checks and counts as the frames they save): without them
  // a recursion would run out of native stack before the call-level limit
  // under the sanitizers. On, the machine runs the script, and the roads
  // it shares with the general one (native callbacks, operator and text
  // sites, the chain walk's method sites) keep their answers.
  const bool fast_roads_ = engine_.fast_roads;
  // Placed locals may be read and changed through their slots: nothing
  // answers for a variable before the scope does.
  const bool direct_slots_ = fast_roads_ && !engine_.variable_resolver;
  const bool data_limits_ = any_data_limit(engine_);
  const bool fast_operators_ = engine_.fast_operators;
  // Loop bodies, functions and the top level run as register programs
  // (under a resolver, programs that find every name by name).
  const bool register_program_ = fast_roads_;
  // The programs of the loops and functions the run met, by their nodes,
  // as their tables hold them (see ScriptPrograms).
  std::unordered_map<const Stmt*, const internal::Program*> programs_;
  std::unordered_map<const ScriptFnDef*, const internal::Program*> fn_programs_;
  // See fn_program.
  std::array<RecentProgram, 16> recent_programs_{};
  // The script's programs for the run's road and its top-level program.
  std::shared_ptr<const internal::ScriptPrograms> script_programs_;
  const internal::Program* top_program_ = nullptr;
  // The call sites of the programs the run shares with other runs, which
  // are this run's (see sites_for): one block for the script's numbering
  // as far as it went when the run began, and one of its own for each
  // program beyond it (a loop body's made later, another table's). None
  // moves once made, so a frame holds its program's.
  std::unique_ptr<internal::CallSite[]> script_sites_;
  const void* script_numbering_ = nullptr;
  std::uint32_t script_site_count_ = 0;
  struct ProgramSites {
    const internal::ScriptPrograms* table = nullptr;
    std::unique_ptr<internal::CallSite[]> sites;
  };
  std::unordered_map<const internal::Program*, ProgramSites> program_sites_;
  // The tables of other scripts whose programs the run took (a module's
  // functions'), held while it may run them.
  std::vector<std::shared_ptr<const internal::ScriptPrograms>> other_tables_;
  FrameStack program_frames_;
  // Where the nodes of the programs made from now on are noted, while a
  // tree that goes before the run ends is evaluated (else null).
  std::vector<const void*>* program_keys_ = nullptr;

  // Calls the machine makes without a native frame; past them a call
  // fails as a stack overflow, as a native recursion does past its budget.
  static constexpr std::size_t kMaxProgramFrames = 1u << 13;

  // The caller's counters, limits' bases and depths, one call level
  // deeper, and the turns and budget read from them: what a kept run
  // takes from its caller before any call it makes for it.
  void take_caller_counters(const RunState& caller);

  // Of those, what a host call's run takes too: the counters, depths and
  // limits' bases (not the name search, turns or budget).
  void take_caller_depths(const RunState& caller);
};

// What is in force where the run is: blocks' marks, the lookup levels and
// the search for a function over the modules a call can reach, the memos a
// run borrows from its thread or its host call, and the seam to the
// general walk.
class RunLookups : public RunLimits {
  friend class RunLimits;
 protected:
  using RunLimits::RunLimits;

  // ---- Blocks ----

  // A block's mark, a frame of the machine and the stack of them
  // (program_frames.hpp).
  using ProgramFrame = internal::ProgramFrame;

  // A value about to be dropped may free an array whose sizes the growth
  // check remembers (a new array could then take its place).
  [[gnu::always_inline]] static void forget_arrays_in(const Dynamic& dropped);

  [[gnu::always_inline]] BlockMark enter_block(const VariableScope& scope, bool rewind);

  [[gnu::always_inline]] void leave_block(VariableScope& scope, const BlockMark& mark, bool rewind);

  // What a rewinding block puts back at its end, but its depth.
  [[gnu::always_inline]] void restore_block(VariableScope& scope, const BlockMark& mark);
  // (An empty list, which no program is made of, has unit for its value
  // on every road.)
  EvalResult block(VariableScope& scope, std::span<const Stmt> stmts, bool rewind) {
    if (stmts.empty()) return Dynamic();
    return walk_.block(run(), scope, stmts, rewind);
  }
  EvalResult tree_expr(VariableScope& scope, const Expr& e) { return walk_.expression(run(), scope, e); }
  // An argument's value and the position it starts at; constants count one
  // operation at their own position.
  EvalResult tree_operand(VariableScope& scope, const Expr& e) { return walk_.operand(run(), scope, e); }

  // ---- What calls are given ----

  CallContext context(std::string_view name, const ImmutableString* source, Position pos) {
    return CallContext{engine_, name, source, &state_, pos};
  }

  // types_hash(args, 0) of a call of up to three arguments, remembered by
  // the arguments' type words: the types of a call site rarely change, and
  // hashing them again is most of a native method call's lookup.
  std::uint64_t exact_types_hash(std::span<Dynamic* const> args);
  std::uint64_t exact_types_hash_of(std::span<const TypeWord> types);

  // The hash of a method typed for its `this`, remembered by the call's
  // script hash and the type word of `this`.
  std::uint64_t typed_method_hash(std::uint64_t script_hash, const Dynamic& self);
  // The same when it was made already (the type's name is not at hand).
  std::optional<std::uint64_t> remembered_typed_method_hash(std::uint64_t script_hash, TypeWord word);
  // The memo slot of a typed hash, emptied for this key when it held
  // another.
  HashMemo& typed_hash_slot(std::uint64_t script_hash, TypeWord word);
  // The run's hash memo, its slots taken (emptied) from the thread's spare
  // room or made at the first use.
  std::vector<HashMemo>& hash_memo_slots();

  [[gnu::always_inline]] ResolutionCache& top_cache();

  // One walk over the modules a call can reach, in their order of
  // precedence; each answers its function under `h`, else its variadic
  // function under `variadic` (when given).
  std::optional<ResolvedFn> search(std::uint64_t h, std::optional<std::uint64_t> variadic = std::nullopt) const;

  // The variadic key of a native call's name, when some module the call
  // can reach may hold a variadic function of that name.
  std::optional<std::uint64_t> variadic_key(std::string_view name) const;

  // The "any value" forms that the reachable modules registered under a
  // name-and-arity hash.
  std::vector<std::uint64_t> dynamic_masks(std::uint64_t base, std::size_t arity) const;

  bool dynamic_params_possible(std::uint64_t base) const;

  // The function a call hash (plus, for native lookups, the argument
  // types) names; remembered in the top cache from its second resolution.
  // A native lookup (with `args`) also finds a variadic function of `name`
  // in the same walk, then the registered "any value" forms.
  const ResolvedFn* resolve_fn(std::optional<ResolvedFn>& local, std::optional<TokenKind> op, std::uint64_t base,
                               std::optional<std::span<Dynamic*>> args, bool allow_dynamic,
                               std::string_view name = {});

  // A top-level run starts from what the last run of the thread's memo
  // for its modules left: the answers of its top level and its typed
  // hashes; and with the room earlier runs left: method-site tables (whose
  // entries name levels of earlier runs, so none is read again), empty
  // chain value stacks and the register machine's frames (none standing).
  void borrow_thread_tables();
  // The top level goes back only when it is the one lent (no import made
  // it anew) and the run imported nothing; a run ended by an exception
  // gives back nothing but the memo's claim.
  void give_back_thread_tables();
  void take_spare_libraries();
  static SpareRoom& thread_spare_room();

  // Whether the memory's answers were found in the modules this host call
  // reaches (its one library and the engine's global and static modules):
  // tables of the stamps it was filled under hold the modules it holds.
  bool reaches_kept_modules(const HostTables& kept) const;

  // A host call starts from what the last call with this memory left, when
  // that call reached the same modules on this thread; otherwise the memory
  // starts over with this call's modules.
  void borrow_host_tables(HostTables& kept);
  // As give_back_thread_tables: the level goes back only when it is the
  // one the call began with and the call loaded no module; the sites always
  // (a site naming a level that did not go back is never read again).
  void give_back_host_tables(HostTables& kept, std::uint64_t modules_before);
  static constexpr std::size_t kMaxKeptAnswers = 4096;

  // The thread's memo of searches when the run reaches only the modules
  // it started with (no import, no environment's library, no variable an
  // `eval` added), else null.
  SearchMemo* search_memo();

  bool has_function_hash(std::uint64_t hash);
  // The general walk where the engine's road switch carries it (a test's
  // general road), else the production side, whose entries fail (see
  // production_walk). Last: only the seam's entries read it.
  const internal::TreeWalk& walk_ =
      engine_.fast_roads.general_walk() != nullptr ? *engine_.fast_roads.general_walk() : internal::production_walk();

  // The entries of a scope that the parser of the running statements did
  // not see: the host's variables beneath a script or a function the host
  // calls, and what was in scope before an `eval`. While it lives, a
  // declaration in that scope takes the parser's word on whether its name
  // is in scope and looks among those entries only.
  class UnseenEntries;
  UnseenEntries parser_sees_from(const VariableScope& scope);

  // The parser's slot indexes name the variables, and nothing may answer
  // for a variable before the scope does.
  bool local_slots_hold() const { return !state_.force_search && direct_slots_; }

  // The stored slot a variable names, or nullptr.
  Dynamic* variable_slot(VariableScope& scope, const Expr& e);

  // The engine's variable resolver, asked before the scope: its value is
  // read-only.
  EngineResult<std::optional<Dynamic>> resolved_by_callback(VariableScope& scope, const Expr& e);

  // Its answer for a name and the slot the parser gave it (a variable's,
  // a captured one's), its errors at `pos`.
  KW_COLD EngineResult<std::optional<Dynamic>> resolver_value(VariableScope& scope, std::string_view name,
                                                              std::uint64_t index, Position pos);

  // The module a namespace names: the newest import of that name, else the
  // static module.
  const Module* find_module(const Namespace& ns) const;

  // What the run can see here, for a function that will run elsewhere:
  // the run's last snapshot while it equals what is in force (the same
  // libraries, imports and constants, compared by identity), else a new
  // one that becomes the last. Making a closure then allocates no
  // environment of its own.
  std::shared_ptr<const CapturedEnviron> capture_environ() const;

  // ---- The programs the run finds ----

  // The run's sites of a program: in the block of the script's numbering,
  // else a block of the program's own (made at its first asking).
  [[gnu::always_inline]] internal::CallSite* sites_for(const internal::Program& p) {
    if (p.numbering == script_numbering_ && std::size_t{p.site_base} + p.site_count <= script_site_count_) [[likely]] {
      return script_sites_.get() + p.site_base;
    }
    return other_sites(p);
  }
  [[gnu::noinline]] internal::CallSite* other_sites(const internal::Program& p);
  // The sites of the script's numbering (the table's as made so far)
  // anew, the others' forgotten: a run of another table's programs.
  void take_sites_of(const internal::ScriptPrograms& programs);
  // Forgets the sites of a table's programs, which go now.
  void forget_sites_of(const internal::ScriptPrograms& programs);

  EvalCallbackContext callback_context(VariableScope& scope) {
    return EvalCallbackContext{engine_, state_, scope, this_};
  }

  // A script function's program, found at its first call (by
  // Run::fn_program_made) and then in recent_programs_.
  [[gnu::always_inline]] const internal::Program* fn_program(const ScriptFnDef& def);
};

// Native functions called: resolved, checked, invoked through their plain
// pointer or their wrapper, their values measured; the machine's plain
// roads of a native method or call; texts and operators made for them.
class NativeCalls : public RunLookups {
  friend class RunLimits;
  friend class RunLookups;
 protected:
  using RunLookups::RunLookups;
 public:
  // A call by name on behalf of a native function (from_native with
  // native_only) made on the paused kept run without its restart, where
  // the function found is a native one that takes no context and changes
  // none of its arguments: such a function reads nothing of the run but
  // its arguments, so only the counters the call checks are taken from
  // the caller (with the operation counted as from_native counts it).
  // Nullopt, having counted nothing, leaves the call to the restarted
  // run: another function, a keyword's name, other imports, or a cache
  // level the restart would drop. The caller checked that the kept run
  // reaches the caller's modules.
  std::optional<EvalResult> plain_native_call(const RunState& caller, std::string_view name, std::span<Dynamic*> args,
                                              bool first_is_ref, Position pos);
 protected:

  // A Method instruction of the machine whose call map_method_call would
  // make on a program: made here instead on a frame of the machine, as a
  // Call's is, with its counts and checks in map_method_call's order.
  // Without a data limit only, since the chain's sizes are not put back
  // around a frame. Elsewhere leaves everything as it was.
  // (In line, what turns away a site that never called a script function
  // on a map: a native method's, a push's.)
  enum class MethodStep { Elsewhere, Entered, Failed };

  // A Method instruction of a placed local whose site answers a native
  // method of a plain function pointer that leaves its receiver as it is
  // (no context, no output, no append): called here on the local's value
  // and the registers' own (Entered: its value in dst, measured against
  // the data limits where it is no scalar), the counts of the call's road
  // (the root's and the call's) those the instruction charged. Where a
  // value is a shared cell or of another type than the site's, Elsewhere
  // leaves everything as it was.
  // A Method's own site (`own`, its instruction's in its frame's block)
  // keeps such a call's native, where it is a function of its arguments
  // alone (total or not), for the values' tags (and a map receiver's
  // keys).
  MethodStep native_method_on_machine(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                      internal::CallSite* own, EvalError& failure);
  // The call of the native a Method's own site keeps, where the values'
  // tags are the site's and the cache level that answered it is in force:
  // its pointer called, a total one's value taken as it is (every value
  // measured against the data limits where it is no scalar), as
  // native_method_on_machine calls it. Elsewhere, having done nothing,
  // for any other.
  [[gnu::always_inline]] MethodStep own_site_method(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                                    const internal::CallSite& own, EvalError& failure);
  // The same of a RootChainRead of one method link on the value the
  // program made (`(i % 10).to_float()`), its arguments the link's values:
  // the count the chain's walk makes at the call, then the plain call,
  // the value into the instruction's a and every value register emptied.
  // Elsewhere, having done nothing, leaves it to the chain's walk.
  MethodStep native_method_of_value(const internal::Program& program, const internal::Insn& in, Dynamic* regs,
                                    EvalError& failure);
  // What those two ask of a method call on `object` with n values
  // (value(k) the k-th): the site that answers it for their tags with a
  // native the machine may call itself on them, the values' references
  // in refs; null, having done nothing, for any other.
  template <class Value>
  const MethodSite* plain_method_site(const FnCallExpr& call, Dynamic* object, std::size_t n, Value value,
                                      std::array<Dynamic*, 4>& refs);
  // The same of a Call whose name's site (call_site's) answers such a
  // native function, its arguments from `args` (the first the variable at
  // `by_ref` where it goes by reference), the count the instruction
  // charged its call's (framed_call_rest's).
  MethodStep native_call_on_machine(const internal::Insn& in, Dynamic* args, Dynamic* by_ref, Dynamic& dst,
                                    EvalError& failure);
  static bool plain_values(const Callable& callable, std::span<Dynamic* const> values);
  // The plain call itself of the native `found` answers for `name`, the
  // `n` argument registers from `args` emptied after it as the general
  // road's moves leave them, the value into dst. (The caller counts the
  // cache's answer where its general road does.)
  [[gnu::always_inline]] MethodStep plain_native_call(const ResolvedFn& found, std::string_view name,
                                                      std::span<Dynamic*> refs, Dynamic* args, std::size_t n,
                                                      Dynamic& dst, Position pos, EvalError& failure);
  // Its call of a native that wants the engine's context, with the
  // context checked_call_in_context makes (out of line: the context's
  // making would weigh on every plain call it sits in).
  [[gnu::noinline]] EvalResult plain_call_in_context(const ResolvedFn& found, std::string_view name,
                                                     std::span<Dynamic*> refs, Position pos);

  // ---- Texts made for native functions (run_texts.cpp) ----

  // The text of a value by `fn_name` as a native function's call back into
  // the run makes it (from_native, native only, the value by reference),
  // made here without that call: where the function found for the value
  // is native, cannot change the value and reads nothing of the run, and
  // the call's one operation fits the budget. The common scalar kinds
  // only; nullopt for the general call.
  std::optional<EvalResult> plain_text(std::string_view fn_name, Dynamic& value, Position pos);
  EvalResult plain_text_by(const ResolvedFn& found, std::string_view fn_name, Dynamic& value, Position pos);
  static std::optional<EvalResult> made_text(void* run, std::string_view fn_name, Dynamic& value, Position pos);

  // An op-assignment's "op=" call as call_found_native_fn makes it, the
  // function taken from the assignment's site where the site resolved it
  // for operands of the same tags at the cache level in force.
  std::optional<CallOut> op_assign_call(const OpAssignment& op, std::span<Dynamic*> args);
  // A binary operator's call as call_resolved_fn makes it (no built-in
  // answered: a string joined with a number), with a site as above.
  CallOut operator_call(const FnCallExpr& call, std::span<Dynamic*> args, Position pos);
  // Those two calls where their site answers the standard join of a
  // string and a value's text (`+`, or `+=` when `appended`), the value is
  // a number and the text site answers the standard `to_string` for it:
  // the number's text joined here as the two calls would join it, with
  // their two counts, where both fit the budget with no look at it and no
  // data limit is set. Nullopt, nothing done, for the calls themselves.
  std::optional<CallOut> number_joined(const ResolvedFn& join, bool appended, Dynamic& text, const Dynamic& number);
  // An assigned local's `text += number` as op_assign_call makes it where
  // its site answers (the caller checked what assign_to_slot checks of the
  // local); false, nothing done, for the general road.
  bool number_appended(const OpAssignment& op, Dynamic& text, const Dynamic& number);
  bool op_site_answers(const AnswerSite& site, const OpAssignment& op, DynamicTag tx, DynamicTag ty) {
    return site.key == &op && site.hash == op.hash_op_assign && site.x == tx && site.y == ty &&
           site.level == answer_level();
  }

  std::uint64_t answer_level() {
    return caches_.empty() ? top_cache().id : caches_.back().id;
  }
  // The slot of a method call's temporary object while the call resolves
  // (see CallContext::first_consumable): only the native call whose first
  // argument is that very slot is told, and no call made inside it.
  class ConsumableFirst;
  Dynamic* consumable_first_ = nullptr;
  static const ImmutableString* source_of(const std::optional<ImmutableString>& id);

  // What call_native_fn does once the site has answered.
  CallOut native_site_call(const MethodSite& site, const FnCallExpr& call, std::span<Dynamic*> args, bool first_is_ref,
                           Position pos);

  // type_of, is_shared and is_def_fn are answered without a lookup; the
  // names that only exist as call syntax are refused as functions.
  [[gnu::always_inline]] std::optional<EvalResult> call_keyword_fn(std::string_view name, std::span<Dynamic*> args,
                                                                   Position pos);

  KW_COLD std::optional<EvalResult> keyword_fn(std::string_view name, std::span<Dynamic*> args, Position pos);

  CallOut call_native_fn(std::string_view name, std::optional<TokenKind> op, std::uint64_t hash,
                         std::span<Dynamic*> args, bool first_is_ref, Position pos);
  // call_native_fn where a function answers the call; none, the call
  // counted, where none does (a caller with another way to go has no
  // use for the not-found error).
  std::optional<CallOut> call_found_native_fn(std::string_view name, std::optional<TokenKind> op, std::uint64_t hash,
                                              std::span<Dynamic*> args, bool first_is_ref, Position pos);

  // The native function a call resolved to, called.
  CallOut invoke_native(const ResolvedFn& found, std::string_view name, std::span<Dynamic*> args, bool first_is_ref,
                        Position pos);

  CallOut invoke_shaped(const ResolvedFn& found, const NativeShape& shape, std::string_view name,
                        std::span<Dynamic*> args, bool first_is_ref, Position pos);

  EvalResult checked_call_in_context(const Callable& callable, std::string_view name,
                                     const std::optional<ImmutableString>& source, std::span<Dynamic*> args,
                                     Position pos);

  // print and debug: their text goes to the engine's callback, if any.
  KW_COLD CallOut output_call(std::string_view name, const Dynamic& text, Position pos);

  KW_COLD EvalError not_found_error(std::string_view name, std::span<Dynamic*> args, Position pos) const;

  // A variable a native function got by reference may have grown in the
  // call: the data limits hold for it as for the call's value.
  Status check_changed_variable(const Dynamic& variable, Position pos);

  // A native function's call: its value measured against the data-size
  // limits, an error given the call's position when it has none.
  EvalResult checked_native_call(const NativeFn& fn, const CallContext* ctx, std::span<Dynamic*> args, Position pos) {
    return checked_native_result(fn(ctx, args), pos);
  }
  EvalResult checked_native_call(const Callable& callable, const CallContext* ctx, std::span<Dynamic*> args,
                                 Position pos);

  EvalResult checked_native_result(EvalResult r, Position pos);

  // The native function a NativeClosure pointer holds, called with the
  // pointer's own name unless a call form names it.
  EvalResult call_closure_fn(const FnPtr& f, std::string_view name, std::span<Dynamic*> args, Position pos);

  CallOut call_native_closure(const FnPtr& f, std::string_view name, std::span<Dynamic*> args, Position pos);
  // The site of a text (its function name's entry in the names plain_text
  // makes, and the value's tag), or of an op-assignment or operator (the
  // number the parser gave it, for operands of tags x and y): each in a
  // slot of its own, which no other site of the script shares, wherever
  // the nodes lie. (A site keyed by its node's address shared its slot
  // with another in some heap layouts, and both then took the general road
  // in turn at every pass.) An operator has two, so that one whose operand
  // goes from an integer to a float and back, or from a string to a
  // character, keeps both answers.
  static constexpr std::size_t kTags = static_cast<std::size_t>(DynamicTag::Shared) + 1;
  static constexpr std::size_t kTextSites = 2 * kTags;  // two names
  AnswerSite& text_site(std::size_t name, DynamicTag t) {
    return answer_site(name * kTags + static_cast<std::size_t>(t));
  }
  AnswerSite& op_site(std::uint32_t number, DynamicTag x, DynamicTag y) {
    const auto way = (static_cast<std::size_t>(x) ^ static_cast<std::size_t>(y)) & 1;
    return answer_site(kTextSites + 2 * std::size_t{number} + way);
  }
  [[gnu::always_inline]] AnswerSite& answer_site(std::size_t slot) {
    if (slot >= answer_sites_.size()) [[unlikely]] grow_answer_sites(slot);
    return answer_sites_[slot];
  }
  [[gnu::noinline]] void grow_answer_sites(std::size_t slot) {
    answer_sites_.resize(std::max(slot + 1, 2 * answer_sites_.size()));
  }

  static constexpr std::size_t kMethodSites = 256;

  static std::size_t site_index(const FnCallExpr& call) {
    return (reinterpret_cast<std::uintptr_t>(&call) >> 4) % kMethodSites;
  }

  // Whether the site's answer was made for this call with n values, and
  // the cache level that answered it is the one in force. Indexed rather
  // than asked with empty() and back(): under the sanitizers every
  // iterator those make is a poisoned slot in the caller's frame.
  [[gnu::always_inline]] bool site_answers(const MethodSite& site, const FnCallExpr& call, std::size_t n);
  // The answers' level in force, which a site's answer must have been
  // made at.
  [[gnu::always_inline]] std::uint64_t answers_level();

  // The call hash of a name a native function asks for with n arguments,
  // kept for the next ask of the same name.
  std::uint64_t kept_native_name_hash(std::string_view name, std::size_t n);
};

// Frames and calls: script functions called in pooled frames, call sites
// of plain calls, call syntax (`call`, `Fn`, `eval`), pointers called by
// native functions and by the host, and the expression road's calls.
class RunCalls : public NativeCalls {
  friend class RunLimits;
  friend class RunLookups;
  friend class NativeCalls;
 protected:
  using NativeCalls::NativeCalls;
 public:
  // ---- Calls made by native functions ----

  EvalResult fn_ptr_call(const FnPtr& f, Dynamic* this_ptr, std::vector<Dynamic> own, Position pos);

  // fn_ptr_call with the arguments in parts (the fixed ones, an element,
  // extras), copied straight into the callee's list when the pointer is
  // linked to a script function: an array function's callback.
  EvalResult fn_ptr_call_parts(const FnPtr& f, Dynamic* this_ptr, std::span<const Dynamic> fixed, const Dynamic* element,
                               std::span<const Dynamic> extras, Position pos);

  // An element's call of a pointer by name as call_fn_ptr_with_extras
  // makes it (the element as `this`, else as the last argument, else
  // followed by the extras), each form that finds nothing counted as its
  // call counts but without the error that call would make; nullopt
  // before anything is counted where this road leaves the pointer or the
  // element to the one that tries each form in full.
  std::optional<EvalResult> by_name_element_call(const FnPtr& f, NameCallMemo& memo, Dynamic& element,
                                                 std::span<const Dynamic> fixed, std::span<const Dynamic> extras,
                                                 Position pos);

  // Whether calls of a pointer by name through one context may keep the
  // script function their first call found (the pointer's name is one
  // only a function can have, and nothing is curried into it).
  bool links_by_name(const FnPtr& f) const;
  // The script function of the run's own source (and no environment of
  // its own) that a call by name of that hash finds for `args`, whose
  // call is then that function's call and nothing more; null for any
  // other answer.
  const ScriptFnDef* script_fn_by_name(std::uint64_t hash, std::span<Dynamic*> args);
  // Its call as call_resolved_fn makes it, `args` read where they are and
  // the callee given copies of `fixed`, then of `last` (the same values).
  EvalResult call_by_name(const ScriptFnDef& def, std::string_view name, std::span<Dynamic* const> args,
                          std::span<const Dynamic> fixed, const Dynamic& last, Position pos);
  // The same for a pointer by name called without `this` with `fixed`,
  // then `last` (a sort's comparer): null where links_by_name does not
  // hold or no such function answers.
  const ScriptFnDef* pointer_fn_by_name(const FnPtr& f, std::span<const Dynamic> fixed, const Dynamic& last);
  EvalResult call_pointer_by_name(const ScriptFnDef& def, const FnPtr& f, std::span<const Dynamic> fixed,
                                  const Dynamic& last, Position pos);

  // The linked script function of fn_ptr_call_parts, called. With
  // CurriedCells::Lent, `f` is a copy its caller holds for the whole call
  // where nothing the callee runs can reach it (ElementCalls' and
  // PointerCalls' own): the cells its curried values begin with are lent
  // to the callee's frame (VariableScope::push_lent_cell) on the machine's
  // roads, instead of copied in and dropped after.
  enum class CurriedCells : std::uint8_t { Copied, Lent };
  EvalResult call_linked_parts(const ScriptFnDef& def, const FnPtr& f, Dynamic* this_ptr, std::span<const Dynamic> fixed,
                               const Dynamic* element, std::span<const Dynamic> extras, Position pos,
                               CurriedCells cells = CurriedCells::Copied);

  // Whether a pointer called from a native function (the entries above)
  // enters its environment. Its state there is always the one it was
  // copied from (each call leaves it as found), so an environment found
  // in force once stays so for this evaluation (a native call's callbacks
  // run in an evaluation of their own): a callback's pointer, met
  // again for each element, compares one address.
  EnvEntry entry_environ(const FnPtr& f);

  EvalResult from_native(std::string_view name, std::span<Dynamic*> args, bool native_only, bool first_is_ref,
                         bool is_method_call, Position pos);
  // from_native for a pointer by name: its name is already interned, and
  // the hashes of the name last called so are kept (a sort's comparer is
  // called by the same name at every comparison).
  EvalResult from_native_pointer(const FnPtr& f, std::span<Dynamic*> args, bool first_is_ref, bool is_method_call,
                                 Position pos);

  // A function of another compiled script, called as its host would call
  // it: the caller's counters, depth and stack budget, but none of the
  // caller's functions, imports or constants, the host's tag in place of
  // the run's, and `scope` (the host's variables) beneath the function's
  // own parameters, cut back to its length afterwards. `exit` ends only
  // this call, with its value.
  EvalResult host_call(std::shared_ptr<const Module> library, const ScriptFnDef& def, VariableScope& scope,
                       std::span<Dynamic> args, Dynamic tag, Position pos, HostCallMemory* memory = nullptr);

  EvalResult host_call_body(const ScriptFnDef& def, VariableScope& scope, std::span<Dynamic> args, Position pos);

  const RunState& state() const { return state_; }

  // A nested run kept by its caller's state (KeptNestedEvaluation), set up
  // again for its next call as the constructor sets up a new one: the
  // caller's state one call level deeper, the counters' turns read from
  // it, nothing left of the last call. Its answers of function searches
  // stay when `same_modules` (the call reaches the modules they came from).
  void restart_nested(const RunState& caller, bool same_modules);
  // Between its calls the kept run counts none of the caller's copies and
  // holds none of the caller's values but its modules and its tag.
  void pause_nested();

  // The run's tag, for a host call that lent it (nothing changes a run's
  // tag while it runs); the run keeps none.
  Dynamic take_user_tag() { return std::move(state_.user_tag); }
  // linked_script_fn, for the callers of element callbacks.
  const ScriptFnDef* linked_fn(const FnPtr& f, std::size_t n) const { return linked_script_fn(f, n); }
  std::uint64_t cache_hits() const { return cache_hits_; }
  std::uint64_t module_searches() const { return module_searches_; }
  std::uint64_t tree_statements() const { return state_.tree_statements; }
  std::uint64_t tree_expressions() const { return state_.tree_expressions; }
 protected:
  // CellRead: whether the variable is a shared cell where it stands, in
  // out[0], and then its value in out[1] (a missing variable fails at the
  // call, after the later arguments).
  [[gnu::noinline]] void read_cell_only(VariableScope& scope, const internal::Insn& in, Dynamic* out);
  // Whether CellRead found the Call's first variable a shared cell (its
  // out[0]), whose value the call then takes. (Out of line: the dispatch
  // loop's code is laid out for the instructions that run most.)
  [[gnu::noinline]] static bool first_read_from_cell(const Dynamic& found);
  // A call the run answers with `this` first, as call_arguments takes it
  // (run_this_arguments.cpp): This b 1's test before the other arguments
  // are made (at out[0] whether it goes by its value, at out[1] that
  // value), and the argument added once they are.
  Status this_first_argument(const internal::Insn& in, Dynamic* out);
  void add_this_first(Dynamic* made, ArgBuf& args, bool& first_is_ref);
  // A KeywordCall of a plain name with `this` first (local 2): the call
  // made as the tree's plain_call makes it once its arguments are.
  EvalResult this_call_on_machine(const internal::Insn& in, Dynamic* regs);
  // The callee's frame of either: the arguments flattened (none is then a
  // shared cell whose borrow the call would check), one call level
  // deeper, the depth and the parameters checked, then the frame with
  // `curry` before the arguments and `self` as its `this`. `hits` are the
  // cache answers the site stood for. Failed with the depth as it was
  // where a count or a check fails.
  MethodStep enter_method_frame(const internal::Insn& in, Dynamic* regs, ProgramFrame*& f, EvalError& failure,
                                const ScriptFnDef& def, const internal::Program& program,
                                std::span<const Dynamic> curry, Dynamic* self, const CapturedEnviron* environ,
                                std::size_t hits);
  // The frame of a call the machine enters from `caller` at `in` (its
  // value to go to in.dst), the arguments already in `frame` and named
  // by the parameters (lend_names): the callee's `this` is `this_ptr`, its search mode
  // fresh, its environment none until its caller sets one.
  [[gnu::always_inline]] ProgramFrame& push_call_frame(ProgramFrame* caller, const internal::Insn& in,
                                                       const internal::Program& program, VariableScope* frame,
                                                       const ScriptFnDef& def, Dynamic* this_ptr, Position pos);
  // The site of a pointer to a script function that linked_script_fn finds
  // in the run's own library, with a body and a program: null for any
  // other.
  [[gnu::noinline]] const internal::CallSite* fill_linked_site(internal::CallSite& site, const FnPtr& ptr);
  // The site at `in` (a PtrCall's, a `call`'s) for a pointer linked to a
  // script function of the run's own library: what it kept for the
  // pointer's hash while that library stands, else filled anew.
  [[gnu::always_inline]] const internal::CallSite* linked_site(const ProgramFrame& frame,
                                                               const internal::Insn& in, const FnPtr& ptr);
  // The site at `in` of the frame's program, as the frame holds them.
  [[gnu::always_inline]] static internal::CallSite& site_at(const ProgramFrame& frame, const internal::Insn& in) {
    return frame.sites[in.target];
  }

  // A PtrCall's site for a pointer by name called with n arguments, as
  // program_callee's for a Call: the answer the cache level holds for the
  // name's hash (read from the level's recent answers, as call_resolved_fn
  // reads it), remembered with the name while the level lives.
  [[gnu::always_inline]] const internal::CallSite* pointer_site(const ProgramFrame& frame,
                                                                 const internal::Insn& in, const FnPtr& ptr,
                                                                 std::size_t n);
  [[gnu::noinline]] const internal::CallSite* fill_pointer_site(internal::CallSite& site, const FnPtr& ptr,
                                                                std::size_t n);

  EvalResult fn_call(VariableScope& scope, const FnCallExpr& call, Position pos);

  EvalResult string_arg(VariableScope& scope, const Expr& e, std::string& out);

  [[gnu::noinline]] EvalResult plain_call(VariableScope& scope, const FnCallExpr& call, Position pos);

  // A plain call once its arguments are in the frame of the call's
  // level (the machine puts them there): a script function of the running
  // source (the usual callee) then runs on that frame, its arguments never
  // moved. Values, counts and errors, and their order, are the general
  // path's (call_arguments, then call_plain_fn), which any other callee
  // takes with the frame's values as its arguments.
  [[gnu::always_inline]] EvalResult framed_call_rest(const FnCallExpr& call, VariableScope& frame, Dynamic* by_ref,
                                                     Position pos);

  // framed_call_rest's callee when it is no script function of the running
  // source without an environment, or not the recent answer: the frame's
  // values are its arguments.
  [[gnu::noinline]] EvalResult framed_call_elsewhere(const FnCallExpr& call, VariableScope& frame, Dynamic* by_ref,
                                                     Position pos);

  // ---- Plain call sites ----
  //
  // A plain call `name(args)` whose lookups the cache level answers with a
  // native function keeps the answer in a site, as `variable.name(args)`
  // does (see MethodSite): while that level lives, and the arguments have
  // the tags the site was filled for (of no custom type, none shared), the
  // answers its script and native lookups would read are the ones the site
  // holds, and the call goes straight to the function.

  // The call's site when it holds for these arguments, filled from the
  // answers the call's own lookups left in the cache level (read without
  // moving the level's recent answers) when they make a native call; else
  // null.
  [[gnu::noinline]] const MethodSite* call_site(const FnCallExpr& call, std::span<Dynamic* const> args);

  // A call's first argument that is a variable, read after the others: the
  // variable's slot when it goes by reference, else null with its value
  // put in `value`.
  KW_COLD EngineResult<Dynamic*> first_variable_arg(VariableScope& scope, const Expr& var, Dynamic& value);

  // The argument values of a call from its expression `first` on. A
  // variable or `this` as the first argument (with nothing curried before
  // it) goes by reference, evaluated after the others, so that a
  // method-style native function can change it; a read-only variable is
  // copied instead when `copy_read_only` says so.
  [[gnu::always_inline]] Status call_arguments(VariableScope& scope, const FnCallExpr& call, std::size_t first, bool nothing_curried,
                        bool copy_read_only, ArgBuf& args, bool& first_is_ref);

  // The names that are call syntax rather than functions: answered here,
  // or (for `call`) turned into the call of the pointer's function.
  KW_COLD std::optional<EvalResult> special_call(VariableScope& scope, const FnCallExpr& call, ImmutableString& called,
                                                 CallHashes& hashes, std::size_t& first, std::vector<Dynamic>& curried,
                                                 Position call_pos);

  KW_COLD EvalResult make_fn_ptr(VariableScope& scope, const Expr& arg);
  // Its pointer once the argument's text is made (`at`: the argument's).
  KW_COLD EvalResult fn_ptr_of_text(const std::string& text, Position at);

  // eval(text): the text runs in the caller's scope. Declarations it makes
  // shift the slots the parser counted, so variables are then found by
  // name. Limit errors pass up unwrapped, as from any script call.
  KW_COLD EvalResult eval_call(VariableScope& scope, const Expr& arg);
  // Its run once the argument's text is made, the scope's length and
  // imports as they were before it.
  KW_COLD EvalResult eval_of_text(VariableScope& scope, std::string_view text, Position at, std::size_t scope_len,
                                  std::size_t imports);
  // The expression road's calls of call syntax (FnOfText, EvalOfText; see
  // run_expression_road.cpp): the text in the register a, made by the
  // program, which must be a string, as string_arg takes it. A FnOfText
  // with imm 1 is `is_def_var`'s.
  EvalResult text_call(VariableScope& scope, const internal::Insn& in, Dynamic* regs);
  // A KeywordCall of `call` (local 3): the pointer FnPtrOnly made in the
  // register a, the arguments after it, called as the call syntax calls
  // them; `total` values with the pointer (b, but for a spilled call's).
  EvalResult pointer_call_of_values(VariableScope& scope, const internal::Insn& in, Dynamic* regs, std::size_t total);
  // The steps of that call's roads (pointer_call_roads.cpp): the road of
  // the pointer ptr (FnPtrOnly imm: the call's arity) into the register
  // dst; and a function the pointer names taking the value after it as
  // it was taken ahead (kb Slot), then the later values one register on.
  [[gnu::noinline]] void pointer_road(const FnPtr& ptr, const internal::Insn& in, Dynamic* regs) const;
  [[gnu::noinline]] Status values_after_one_ahead(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                                  std::size_t total, ArgBuf& args, bool& first_is_ref);
  // That call entered on a frame of the machine, as a Call enters its
  // callee, where the pointer links a script function of the run's own
  // library with a program and an environment already in force (the
  // call's site keeps the function and its program for the pointer's
  // hash): the general road's count and checks one call level deeper, the
  // curried values and then the call's own moved into the callee's frame,
  // the pointer left in its register for the call (it holds the
  // environment the frame names); likewise where a pointer by name with
  // nothing curried names a script function its name's cache level
  // answered. False, having done nothing, for any other pointer.
  [[gnu::noinline]] EngineResult<bool> pointer_call_entered(const internal::Insn& in, Dynamic* regs);
  // call_script_fn's count and checks one call level deeper (that level
  // given back where they fail).
  Status call_level_entered(const ScriptFnDef& def, Position pos);
  // The check of that call's pointer read in place (a PtrCall, kb Slot;
  // see pointer_call_roads.cpp).
  [[gnu::noinline]] Status pointer_checked_in_place(VariableScope& scope, const internal::Insn& in, Dynamic* regs);
  // The same check for the roads of `call(f, ...)` (FnPtrOnly ka Slot),
  // with the road the pointer takes.
  Status pointer_road_in_place(VariableScope& scope, const internal::Insn& in, Dynamic* regs);
  // A closure's pointer: whether each of its curried values is a captured
  // cell, which a call may lend; and those cells lent to the callee's
  // frame (VariableScope::push_lent_cell), how many.
  [[gnu::always_inline]] static bool curried_cells_only(const FnPtr& ptr) {
    for (const Dynamic& c : ptr.curry) {
      if (c.tag() != DynamicTag::Shared) return false;
    }
    return true;
  }
  // Whether `call(f, ...)`'s check leaves the pointer at `slot` where it
  // stands (PtrCall kb Slot): a pointer whose curried values are cells,
  // which the call lends; any other value it reads into the register.
  [[gnu::always_inline]] static bool left_by_check(const Dynamic* slot) {
    return slot != nullptr && slot->tag() == DynamicTag::FnPtr &&
           (slot->as_fn_ptr().curry.empty() || curried_cells_only(slot->as_fn_ptr()));
  }
  [[gnu::always_inline]] static std::uint32_t cells_lent(VariableScope& frame, const FnPtr& ptr) {
    for (const Dynamic& cell : ptr.curry) frame.push_lent_cell(cell);
    return static_cast<std::uint32_t>(ptr.curry.size());
  }
  // A FnPtrOnly: the register's value flat, failing as `curry` fails
  // where it is no function pointer, then the road its values take where
  // it asks (imm).
  Status fn_ptr_operand(const internal::Insn& in, Dynamic* regs);
  // A This: `this` copied into the register, or the failure of none bound.
  Status this_value(const internal::Insn& in, Dynamic* regs);
  // The expression road's instructions (RootChainRead, This, FnOfText,
  // EvalOfText, FnPtrOnly, JumpIfValue, QualifiedCall, KeywordCall,
  // SpillValues, Spilled), their values put
  // in their registers: whether the program goes on at the instruction's
  // target.
  // (Entered: the step pushed a call's frame, which the machine runs next.)
  enum class RoadNext : std::uint8_t { Next, Target, Entered };
  [[gnu::noinline]] EngineResult<RoadNext> expression_road_step(VariableScope& scope, const internal::Insn& in,
                                                            Dynamic* regs);

  KW_COLD EvalResult eval_script_text(VariableScope& scope, std::string_view text, Position pos);
  // Whether the tree of a fresh `eval`'d text is kept for the run: not
  // under a bound on the run's memory (which the kept trees would count
  // against), and only so many.
  bool keeps_eval_tree(std::string_view text) const;
  // Forgets the programs the run made of a tree that goes now, by the
  // nodes they were found by.
  void forget_programs_of(std::span<const void* const> keys);

  KW_COLD EvalResult qualified_call(VariableScope& scope, const FnCallExpr& call, Position pos);
  // Its function found and called once its arguments are made (the first
  // a variable's place where first_is_ref).
  KW_COLD EvalResult qualified_call_with(const FnCallExpr& call, ArgBuf& args, bool first_is_ref, Position pos);
  // A QualifiedCall: the arguments the program made in the registers from
  // a (b of them; ka Slot: the first a variable the call reads by
  // reference now, kb Slot: one CellRead read where it stood), then the
  // call as qualified_call makes it.
  EvalResult qualified_call_on_machine(VariableScope& scope, const internal::Insn& in, Dynamic* regs);
  // A KeywordCall likewise: the name answered as the tree's plain call
  // answers it once its arguments are made.
  EvalResult keyword_call_on_machine(VariableScope& scope, const internal::Insn& in, Dynamic* regs);
  // A piece wider than the window (spilled_values.cpp): SpillValues's
  // chunk moved onto its vector, or the Spilled instruction's value made
  // from the vector as its instruction makes it from its registers.
  [[gnu::noinline]] Status spilled_step(VariableScope& scope, const internal::Insn& in, Dynamic* regs);
  // A Window's piece made on a frame of its own (spilled_values.hpp).
  [[gnu::noinline]] EvalResult window_value(VariableScope& scope, const internal::Insn& in);
  EvalResult spilled_call(VariableScope& scope, const internal::Insn& in, Dynamic* regs, Array& made);
  // The arguments of a call the program made (see QualifiedCall) as
  // call_arguments takes them.
  // A call's first variable, taken once its later arguments are made:
  // what the host supplied for it, a function name's value, a shared
  // cell's value, a constant (where the call wants one read-only) as a
  // read-only copy, else the variable itself by reference.
  Status add_first_variable(VariableScope& scope, const Expr& var, std::optional<Dynamic> supplied,
                            bool copy_read_only, ArgBuf& args, bool& first_is_ref);
  Status made_call_arguments(VariableScope& scope, const internal::Insn& in, Dynamic* regs, bool copy_read_only,
                             ArgBuf& args, bool& first_is_ref);

  CallOut call_resolved_fn(const ImmutableString& name, std::optional<TokenKind> op, const CallHashes& hashes,
                           std::span<Dynamic*> args, bool first_is_ref, bool is_method_call, Position pos);

  // call_resolved_fn for a plain call by name that is no operator and no
  // call syntax: the value alone, with no flag to carry back.
  [[gnu::always_inline]] EvalResult call_plain_fn(const ImmutableString& name, const CallHashes& hashes, std::span<Dynamic*> args,
                           bool first_is_ref, Position pos);

  [[gnu::noinline]] EvalResult call_plain_resolving(const ImmutableString& name, const CallHashes& hashes,
                                                    std::span<Dynamic*> args, bool first_is_ref, Position pos);

  // The script function a call's script hash names (for a method call,
  // first the form typed for its `this`), or null when the answer is
  // none or is no script function.
  [[gnu::always_inline]] const ResolvedFn* script_fn_for(std::uint64_t script_hash, std::span<Dynamic*> args, bool is_method_call,
                                  std::optional<ResolvedFn>& local);

  [[gnu::always_inline]] EvalResult call_found_script_fn(const ResolvedFn& found, std::span<Dynamic*> args, bool first_is_ref,
                                  bool is_method_call, Position pos);

  // A call into the module that is running already (a recursion, a
  // script's own functions) keeps its source name as it is.
  [[gnu::always_inline]] bool same_source(const ResolvedFn& found) const;

  // A call's scope, empty, from the run's frames: one scope per call
  // level, kept with its room, so a call allocates nothing for its
  // variables and takes its scope without moving any handle.
  struct PooledScope;

  // A chain's value stack from the run's spares, so that a method call
  // allocates none; chains nest through their arguments.
  struct PooledStack;

  // Runs a script function in a fresh scope; the arguments are consumed.
  EvalResult call_script_fn(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env,
                            std::span<Dynamic*> args, Dynamic* this_ptr, Position pos,
                            EnvEntry entry = EnvEntry::Check);

  // The call in its own frame, whose one named result is built where the
  // caller takes it (no move of the value on the way out).
  [[gnu::always_inline]] EvalResult script_fn_body(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env,
                                                   std::span<Dynamic*> args, Dynamic* this_ptr, Position pos,
                                                   EnvEntry entry);
  // The same on a frame that holds the arguments' values, not yet named.
  [[gnu::always_inline]] EvalResult script_fn_in_frame(const ScriptFnDef& def,
                                                       const std::shared_ptr<const CapturedEnviron>& env,
                                                       VariableScope& scope, Dynamic* this_ptr, Position pos,
                                                       EnvEntry entry);

  // A script function's arguments as a native function's callback has
  // them: copies of values that stay where they are, in this order.
  struct CopiedArguments {
    std::span<const Dynamic> curry;
    std::span<const Dynamic> fixed;
    const Dynamic* element = nullptr;
    std::span<const Dynamic> extras;
    // The curry's leading cells lent rather than copied (see
    // call_linked_parts).
    CurriedCells cells = CurriedCells::Copied;
  };
  // call_script_fn with those copies, made straight in the callee's frame.
  EvalResult call_script_fn_copies(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env,
                                   const CopiedArguments& args, Dynamic* this_ptr, Position pos, EnvEntry entry);

  // A function's body with its `this`; the body's own block puts back the
  // imports and answers it adds.
  [[gnu::always_inline]] EvalResult fn_block(const ScriptFnDef& def, VariableScope& scope, Dynamic* this_ptr);

  // A function's body as a block.
  EvalResult fn_body(VariableScope& scope, std::span<const Stmt> stmts) { return block(scope, stmts, true); }

  // fn_block where the function was made: that place's functions, imports
  // and constants, and answers resolved there, put back when it ends.
  // With a program, the body runs as that program (run_function_body),
  // whose value is the call's, its failure already the caller's.
  [[gnu::noinline]] EvalResult fn_block_in_environ(const ScriptFnDef& def, const CapturedEnviron& env,
                                                   VariableScope& scope, Dynamic* this_ptr,
                                                   const internal::Program* program = nullptr,
                                                   Position pos = Position::none());

  // An environment that holds just what is in force here (a closure called
  // where it was made: an array function's callback) would add only
  // copies of what the run sees already, and answers resolved here hold
  // in it: entering it is skipped.
  [[gnu::always_inline]] bool in_force_already(const CapturedEnviron& env) const;

  // script_fn_body for a function without environment or `this`, on its
  // frame filled with its parameters.
  [[gnu::always_inline]] EvalResult script_fn_frame(const ScriptFnDef& def, VariableScope& frame, Position pos);

  // A call's body ended by `return`, or failed: the error as the caller
  // sees it.
  KW_COLD EvalResult script_fn_failed(const ScriptFnDef& def, const CapturedEnviron* env, EvalError e,
                                      Position pos);

  // The script function a pointer is linked to for a call of n arguments:
  // a script reference whose hash names a script function of the run's own
  // library or, for a pointer made elsewhere, of the library it came from.
  const ScriptFnDef* linked_script_fn(const FnPtr& f, std::size_t n) const;

  // `f` must outlive the call: it keeps the definition alive.
  CallOut call_linked(const ScriptFnDef& def, const FnPtr& f, std::span<Dynamic*> args, Dynamic* this_ptr,
                      Position pos);
  // The scopes of the script-function calls in progress (the first
  // frames_in_use_) and spare ones above them.
  [[gnu::always_inline]] inline VariableScope* take_call_frame();
  // The trees of the `eval`'d texts the run keeps, by their text: a text
  // evaluated again is not parsed again, and the programs made of its
  // loops, found by its nodes' addresses, stay with nodes that stay.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Ast>, TextHash, std::equal_to<>> eval_trees_;
  std::size_t eval_tree_bytes_ = 0;
  static constexpr std::size_t kKeptEvalTrees = 64;
  static constexpr std::size_t kKeptEvalTextBytes = std::size_t{64} << 10;
  // Past them as well, and made at their first use: what calls by name
  // and `global::` reads keep, read at no instruction of the machine's
  // own (a run is made for every callback session, most of which make
  // no such call).
  struct NameReads;
  std::unique_ptr<NameReads> name_reads_;
  NameReads& name_reads();
};

// Expressions, dot and index chains, method call sites, pushes answered in
// place and element assignments, on the tree's roads and the machine's.
class RunChains : public RunCalls {
  friend class RunLimits;
  friend class RunLookups;
  friend class NativeCalls;
  friend class RunCalls;
 protected:
  using RunCalls::RunCalls;
  // ---- Expressions ----

  EvalResult expr(VariableScope& scope, const Expr& e);

  // expr() where calls and operators are the usual case (operands,
  // arguments, conditions, expression statements): a call is made from
  // here after the depth check and the count that expr() makes for it,
  // one frame fewer per call.
  [[gnu::always_inline]] EvalResult expr_or_call(VariableScope& scope, const Expr& e);

  // A function pointer the tree holds as a constant (a closure, a folded
  // Fn("name")), or a free shared cell holding one.
  static bool holds_fn_ptr(const Dynamic& v);

  // Such a constant, read, carries what is in force where it is read (the
  // run's libraries, imports and constants) in place of what it carried,
  // so a closure made inside a block or a module function still finds
  // them when it is called after they are gone. The environment is a
  // snapshot: one made earlier is shared while it still holds what is in
  // force (see capture_environ), and the ones handed out before a change
  // stay as they were. A shared cell is the constant's own: the pointer
  // inside it gets the environment.
  Dynamic fn_ptr_constant(const Dynamic& v) const;

  KW_COLD EvalResult interpolated(VariableScope& scope, const Expr& e);

  // A value's text in an interpolated string, as `print` shows it: the
  // native to_string of its type (the standard text forms, or the
  // program's own for its types); without one, or when that call fails,
  // its display text.
  std::string interpolated_text(Dynamic& value, Position pos);

  KW_COLD EvalResult array_literal(VariableScope& scope, const Expr& e);

  KW_COLD EvalResult map_literal(VariableScope& scope, const Expr& e);

  // The script function of that name among the run's libraries.
  const FnEntry* script_fn_named(std::string_view name) const;

  KW_COLD Dynamic fn_ptr_to(const FnEntry& entry) const;

  EvalResult variable(VariableScope& scope, const Expr& e);

  KW_COLD EvalResult global_module_variable(const ImmutableString& name, Position pos) const;

  KW_COLD EvalResult qualified_variable(const VariableNode& v);
  // A GlobalRead into `out`: the answer its site keeps while the constants
  // it was found in are in force, no import is and the static modules are
  // as they were (none of them then named `global`), else
  // qualified_variable's, kept for the next read where it came from the
  // constants.
  Status global_read(const ProgramFrame& frame, const internal::Insn& in, Dynamic& out);

  // ---- Dot and index chains ----

  using Target = internal::ChainTarget;

  EngineResult<Target> get_indexed_mut(Dynamic& target, const Dynamic& index, Position idx_pos,
                                                   Position link_pos, bool add_missing, bool use_indexer,
                                                   bool target_stored);

  // The type's registered indexer on a copy of the index: its getter, or
  // where `value` is given its setter of that value.
  EvalResult call_indexer(Dynamic& target, const Dynamic& index, Dynamic* value, bool target_stored, Position pos);

  // Writes a part's value back into its source.
  Status sync_target_source(Target& t, Position pos);

  Status assign_to_target(const OpAssignment& op, const Expr& lhs, Target& t, Dynamic v);

  // A thin entry: the general chain's frame is large (under the address
  // sanitizer every call of it poisons and clears its whole shadow), and
  // `variable.name(args)` in a loop should not pay for it.
  EvalResult eval_chain(VariableScope& scope, const Expr& e, NewValue* nv);

  [[gnu::noinline]] EvalResult eval_chain_general(VariableScope& scope, const Expr& e, NewValue* nv);

  // eval_chain once the chain's indexes and arguments are on the stack;
  // `made_root`, where a program made the value of a root that is no
  // local or `this`, stands for that root's evaluation.
  EvalResult chain_from_root(VariableScope& scope, const Expr& e, NewValue* nv, std::vector<Dynamic>& stack,
                             Dynamic* made_root = nullptr);

  // After a method changed a part of the root: a push alone, with nothing
  // else changed since the root's sizes were taken, moves them on by what it
  // added; anything else measures the root again.
  Status check_changed_root(const Dynamic& root, const std::optional<ContainerSizes>& known, const Expr& chain);

  // ---- Pushes answered in place ----

  // A register program's Push, PushEntry or PushItem (see
  // register_program.hpp), its operations charged by the dispatch loop:
  // where the call's site holds a method that appends, for these values,
  // the item goes onto the array, counted and checked as expr_or_call and
  // the general chain count and check it, without the chain's walk (the
  // value stack, the targets, the lookups of the links). Elsewhere, having
  // done nothing, leaves anything else to the expression's own road in
  // the program (a local's method, a chain read): other values, a
  // constant or shared array or root, a site that does not hold, a slot
  // that may not hold, or the depth bound (that road makes their errors;
  // an operation limit reached within the push never gets here, as the
  // dispatch loop sends such a push on to that road). push_back
  // copies the item before the buffer moves, so an item that holds the
  // array (the root map) is copied as it was.
  enum class PushStep : std::uint8_t { Done, Failed, Elsewhere };
  [[gnu::noinline]] PushStep program_push(VariableScope& scope, const internal::Insn& in, EvalError& failure);

  // A push's call node.
  static const Expr& pushing_call(const internal::Insn& in);

  // A push program_push made, under data limits: the array's growth
  // checked and remembered as the native call does it; for a part, then
  // the root's sizes moved on by it, as check_changed_root moves them
  // after the native push (which no other change can follow here), or
  // measured whole by it.
  KW_COLD Status push_checked(VariableScope& scope, const internal::Insn& in, const Array& items,
                              std::size_t old_length);

  // The stored part `root.name` or `root[i]` (i a literal, or the local
  // in index_slot), or null when the general chain must find it.
  [[gnu::noinline]] Dynamic* push_part(VariableScope& scope, Dynamic& root, const Expr& link, std::uint32_t index_slot);

  // site_call of a method that appends onto a writable array, in place: the
  // call's count, the push, and what the native call does after it.
  EvalResult site_push(Dynamic& array, Dynamic& item, Position pos);
  Status growth_checked(const Array& items, std::size_t old_length, Position pos);

  // The site entry of a call with these values, or null when the call is
  // no candidate; `words` are the values' type words.
  MethodSite* site_entry(const FnCallExpr& call, const Dynamic& object, std::span<const Dynamic> args,
                         std::array<TypeWord, 4>& words);

  // The site of a call whose answer holds for values of these tags, found
  // without their type words; null when it holds none for them, or when
  // the words must decide (a custom value).
  const MethodSite* site_by_tags(const FnCallExpr& call, const Dynamic& object, std::span<const Dynamic> args);

  bool site_holds(const MethodSite& site, const FnCallExpr& call, const std::array<TypeWord, 4>& words,
                  std::size_t n);

  // The site's entry when its answer holds for this call (native set), or
  // the entry to fill from the general dispatch (native null), or null when
  // the call is no candidate.
  MethodSite* method_site(const FnCallExpr& call, const Dynamic& object, std::span<const Dynamic> args);

  // After a general dispatch of the site's call: the answers its lookups
  // left in the cache, if they make a native method call.
  void remember_method_site(MethodSite& site, const FnCallExpr& call);

  // `variable.name(args)` once its argument values are made (a register
  // program makes them in its registers): eval_chain with the values in
  // place of the chain's value stack, and the call straight from the site
  // when the site's answer holds; anything else goes on where eval_chain
  // would, with the values made. Counts and errors are eval_chain's. The
  // local is at `place` where a program's binder placed it (0: where
  // the scope finds it).
  [[gnu::noinline]] EvalResult local_method_call(VariableScope& scope, const Expr& chain, InlineValues& values,
                                                 std::uint32_t place);

  // The script function a method call on a map may be made with straight
  // from its site: the site's answer, read while its cache level lives,
  // for an object of the same type word that holds no function under the
  // method's name (a function stored there is called instead), and a
  // native stack with room for the walk's own frame; null otherwise.
  [[gnu::always_inline]] const ResolvedFn* map_method_site(const FnCallExpr& call, const Dynamic& object);

  // After the walk made a method call on a map: the answers its lookups
  // left in the cache level, when they name a script function (the form
  // typed for the map's type word being none or no script function).
  void remember_map_method(const FnCallExpr& call, TypeWord word);

  // A method call on a map from its site: what the walk does for it
  // (chain_from_root, the link, dispatch_fn_call, call_resolved_fn), its
  // counts and errors in the same order. A body that is a program runs
  // on the machine with `this` bound to the map.
  [[gnu::noinline]] EvalResult map_method_call(const Expr& chain, const ResolvedFn& found, Dynamic& object,
                                               std::span<Dynamic> values);
  [[gnu::noinline]] MethodStep map_method_on_machine(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                                     ProgramFrame*& f, EvalError& failure);

  // A PtrCall (`local.call(args)`) whose pointer names a script function
  // of the running source, by its link (a closure) or by its name (`Fn`),
  // whose body is a program: made on a frame of the machine with the
  // counts, checks and frame of dispatch_fn_call's call (the chain's root,
  // then call_linked's or call_resolved_fn's), the curried values first
  // and as they are (a captured variable's cell stays shared). Under the
  // data limits too: the chain saves and restores only the sizes its own
  // links leave, and every road that sets them inside the callee does the
  // same around itself, so the callee's frame leaves the caller's as they
  // were, as a Call's does. Elsewhere, having done
  // nothing, leaves the call to the chain: a resolver that may supply the
  // local, a slot that may not hold or holds no plain pointer, a
  // pointer's environment that is not the one in force, a native closure.
  [[gnu::noinline]] MethodStep pointer_call_on_machine(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                                       ProgramFrame*& f, EvalError& failure);
  // A PtrCall's first argument that the call reads itself (ka Slot, the
  // local's slot in imm): into `out` as a Local would read it, false with
  // its failure where the local is not there to read.
  [[gnu::noinline]] bool pointer_first_arg(VariableScope& scope, const internal::Insn& in, Dynamic& out,
                                           EvalError& failure);

  // A PtrCall that the dispatch loop makes itself, as it makes a Call:
  // where pointer_call_on_machine would enter the pointer's script function
  // on a frame of the machine with no shared cell among the arguments and
  // no curried value but a closure's cells (which the call then lends the
  // callee: see VariableScope::push_lent_cell), what it would enter (the
  // definition, its program, the environment in force, whether a cache
  // level answered by name, the pointer with its cells), read from the
  // call's site. False, having done nothing, leaves the call
  // to pointer_call_on_machine.

  // The call once its level is raised: call_found_script_fn's, the
  // program's frame made as framed_call_rest makes it.
  EvalResult map_method_body(const ResolvedFn& found, std::span<Dynamic*> args, Position pos);

  // The dispatch of a call whose site holds its native function; the
  // argument values are the callee's to consume.
  EvalResult site_method_call(const MethodSite& site, const FnCallExpr& call, Position pos, Dynamic& object,
                              std::span<Dynamic> values);

  // site_method_call with the flag of a change that a part's holder may
  // have to write back.
  // `stored`: the object is a variable's value (not a temporary), as the
  // general dispatch's first_is_ref.
  CallOut site_call(const MethodSite& site, const FnCallExpr& call, Position pos, Dynamic& object,
                    std::span<Dynamic> values, bool stored = true);

  // The limits hold for the whole value the chain starts at: an element
  // within them can still take its container past them. When its sizes
  // are known from the last check and nothing but the one element changed
  // since, the element's change is enough; otherwise it is measured whole.
  Status check_chain_root(const Dynamic& root, const std::optional<ContainerSizes>& known, const ChainSizes& sizes,
                          Position pos);

  // What the chain walk does for such an assignment once its right side
  // is made, with the element found from the local's slot in one lookup:
  // the index is evaluated and counted as the chain's values are, then,
  // when the local holds a map (an array for an index) and no operation
  // limit falls on the links, the root's and the links' counts are taken
  // at once and the element is assigned and checked as the walk assigns
  // and checks it. Anything else (another value, a missing `x`, a limit
  // on the links) goes on into the walk with the values evaluated.
  Status element_assignment_of(VariableScope& scope, const AssignmentNode& node, const ElementAssignment& shape,
                               Dynamic raw);
  // A register program's ElementAssign: its value and its index (unit for
  // a property) made and counted by the program as element_assignment_of
  // makes them, then what it does with them; where the slots may not hold
  // (the tree's assignment then walks the chain), the chain's walk from
  // its root.
  [[gnu::noinline]] Status element_assigned(VariableScope& scope, const internal::Insn& in, Dynamic& value,
                                            Dynamic& key);
  // Room enough below the machine's frame for the element road's frames.
  static constexpr std::uintptr_t kElementRoadStack = 16 * 1024;
  // The element a path leads to, the root's write allowed or not; null
  // where a guard fails. A read may end in a text's character, made into
  // `text_char` (and then that is what it points to).
  [[gnu::always_inline]] Dynamic* path_element(VariableScope& scope, const internal::Program& program,
                                               const internal::Insn& in, const Dynamic* regs, bool writes,
                                               Dynamic* text_char = nullptr);
  // element_assignment_of once the value and the index are made, the
  // root local at `place` (the binder's for a program, the parser's for
  // the tree).
  Status element_assigned_with(VariableScope& scope, const AssignmentNode& node, const ElementAssignment& shape,
                               NewValue& nv, Dynamic index, std::uint32_t place);

  // A register program's `this.name` read (ThisProp): what expr_or_call
  // makes of it, where `this` is a map and the native stack's bound does
  // not fall inside (its operations, its own count and the lookup's, are
  // the instruction's cost, which the dispatch loop charges); false,
  // having done nothing, leaves it to the tree.
  [[gnu::noinline]] bool this_property_read(const internal::Insn& in, Dynamic& dst);

  // A register program's `this.name op= v` (ThisAssign), its statement
  // counted and v evaluated by the program: what exec and assign_general
  // go on to do once they have (the quick roads of a local take no such
  // target), with the same counts and errors.
  [[gnu::noinline]] Status this_property_assigned(VariableScope& scope, const internal::Insn& in, Dynamic& value);

  [[gnu::noinline]] bool int_op_assigned(const OpAssignment& op, Dynamic& element, const Dynamic& value) const;

  // The register machine's constants and container literals (Constant to
  // Interpolate): what expr, array_literal, map_literal and interpolated
  // do at each step, on the literal's registers (see register_program.hpp).
  [[gnu::noinline]] Dynamic constant_value(const Expr& e) const;
  [[gnu::noinline]] void literal_opened(const internal::Insn& in, Dynamic* regs);
  [[gnu::noinline]] Status literal_item_added(const internal::Insn& in, Dynamic* regs);
  [[gnu::noinline]] Status text_part_made(const internal::Insn& in, Dynamic* regs);
  [[gnu::noinline]] void text_joined(const internal::Insn& in, Dynamic* regs);
  [[gnu::noinline]] Status curried(const internal::Insn& in, Dynamic* regs);
  // `values` moved onto the curry of the pointer `held`, the run's own
  // just made, which becomes a fresh writable pointer: unit where the
  // curry passes the data limits (Curry's step, and a spilled curry's).
  Status curry_values(Dynamic& held, std::span<Dynamic> values, Position pos);
  // A Closure: the captures shared and the pointer made with them (see
  // run_with_captures.cpp).
  [[gnu::noinline]] Status closure_made(VariableScope& scope, const internal::Insn& in, Dynamic* regs);
  // A ChainRead: its links' values, made by the program in the order
  // collect_chain_values makes them, stacked as it stacks them, then the
  // walk from the chain's root (a RootChainRead's: the one it made).
  [[gnu::noinline]] EvalResult chain_read(VariableScope& scope, const internal::Program& program,
                                          const internal::Insn& in, Dynamic* regs);
  // The same of a Spilled one, whose values the program moved onto
  // `made` in their making order (see spilled_values.hpp), and a
  // RootChainRead's root into the register past the vector's.
  EvalResult spilled_chain_read(VariableScope& scope, const internal::Program& program, const internal::Insn& in,
                                Dynamic* regs, Array& made);
  // Its count links' values stacked as collect_chain_values stacks them,
  // from `values`, in the order the emitter kept for it (chain_stack).
  static void stack_chain_values(const internal::Program& program, const internal::Insn& in, Dynamic* values,
                                 std::size_t count, std::vector<Dynamic>& stack);
  // The statements the machine hands to these on one label: ChainAssign,
  // PathAssign, ShareCells, ThisBound, AssignValue,
  // ImportModule and ExportName, by in.op; a Closure, which shares its captures as
  // ShareCells does; and a GlobalRead.
  [[gnu::noinline]] Status statement_road_step(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                               ProgramFrame& f);
  // A ChainAssign: the assignment's own road once its value and its
  // links' values are made (see run_chain_targets.cpp).
  Status chain_assigned(VariableScope& scope, const internal::Program& program, const internal::Insn& in,
                        Dynamic* regs);
  // An ImportModule: import_stmt once the statement is counted, then the
  // new cache level of the block whose mark is `block`, as the tree's
  // block makes it after an import.
  Status module_imported(VariableScope& scope, const internal::Insn& in, const BlockMark* block);
  // An ExportName: export_stmt once the statement is counted (out of the
  // step, which the closures' ShareCells goes through too).
  [[gnu::noinline]] Status name_exported(VariableScope& scope, const internal::Insn& in);

  // The element an assignment's key names straight: a map's entry by a
  // string key or the property's name (made where `make`), an array's
  // element within it; else null.
  // For a property (`m.x`) `index` is unit: the key is the node's name.
  static Dynamic* element_in(const ElementAssignment& shape, Dynamic& container, const Dynamic& index, bool make);

  // element_assignment_of once the counts of the root and the links are
  // taken: the element's lookup (get_indexed_mut's, its count included),
  // the assignment and the checks of the chain walk.
  [[gnu::noinline]] Status assign_local_element(const AssignmentNode& node, const ElementAssignment& shape,
                                                Dynamic& root, Dynamic& container, const Dynamic& index,
                                                NewValue& nv);

  [[gnu::noinline]] Status assign_found_element(const AssignmentNode& node, const ElementAssignment& shape,
                                                Dynamic& container, const Dynamic& index, std::size_t entries,
                                                NewValue& nv);

  // The assignment into an element that get_indexed_mut found (or made)
  // in `container`, its change measured for the check of the chain's root;
  // `entries` is the container's count of map entries before the lookup.
  Status assign_element(Dynamic& container, Target& element, std::size_t entries, NewValue& nv, const Expr& lhs);

  // Evaluates every index and argument of the chain, left to right; the
  // outermost link's values end on top of the stack.
  Status collect_chain_values(VariableScope& scope, const Expr& chain, std::vector<Dynamic>& stack);

  static Dynamic pop(std::vector<Dynamic>& stack);

  LinkOut method_link(const FnCallExpr& call, Position call_pos, Target& target, std::vector<Dynamic>& stack);

  LinkOut getter(const PropertyNode& prop, Position pos, Target& target);

  // The setter call; `write_back` treats a missing setter and indexer as a
  // read-only property that needs no write-back.
  LinkOut setter(const PropertyNode& prop, Position pos, Target& target, Dynamic value, bool write_back);

  LinkOut eval_chain_link(VariableScope& scope, const Expr& root, const Expr& first_parent, Target& first_target,
                          const Expr& first_rhs, std::vector<Dynamic>& stack, NewValue* nv);

  // target.name(args): the function-pointer methods, a function stored in
  // a map under the method's name, or a call with the target first (by
  // reference when it is stored).
  LinkOut dispatch_fn_call(const ImmutableString& name, CallHashes hashes, Target& target, std::span<Dynamic> a,
                           Position first_pos, Position pos);

  [[gnu::noinline]] EvalResult binary_fast(const FnCallExpr& call, Dynamic x, Dynamic y, Position pos);

  KW_COLD EvalResult unary_fast(const FnCallExpr& call, Dynamic x, Position pos);

  // x op= y on a stored value: built-in callbacks in place when the engine
  // allows it, else the registered "op=" function, else "op" and a store.
  Status op_assign(const OpAssignment& op, Dynamic& x, Dynamic y, Position lhs_pos);
};

// The run as its callers hold it: statements, register programs and the
// dispatch loop that runs them.
class Run : public RunChains {
  friend class RunLimits;
  friend class RunLookups;
  friend class NativeCalls;
  friend class RunCalls;
  friend class RunChains;
 public:
  Run(Engine& engine, const Ast& ast);
  // A nested evaluation on behalf of a native function: the caller's run
  // state one call level deeper.
  Run(Engine& engine, const RunState& caller);
  // The evaluation of a host call (host_call): of the caller's state only
  // its counters, depths and budgets, since the call sets its own tag and
  // library and reaches none of the caller's imports or constants. Its
  // first lookup level comes from the call's memory, or host_call makes it.
  struct ForHostCall {};
  Run(Engine& engine, const RunState& caller, ForHostCall);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  EvalResult top_level(VariableScope& scope, const Ast& ast);
 protected:
  // ---- The general walk (walk/, reached through walk_) ----
  //
  // The walk's members below (blocks, stmt, exec, expr, expr_or_call and
  // the statements, loops, literals and calls only they reach) are
  // defined in walk/, a library only the tests link; every other member
  // reaches them through the seam (tree_walk.hpp) by these: a block's
  // value (the last statement's; the others' dropped without being made),
  // an expression and an operand.
  friend struct WalkEntries;
  // (What a run hands to the walk on the machine's road, where each entry
  // fails: production_walk.cpp.)
  friend struct NoWalkEntries;

  // block() in its caller's frame: a function's body and an `if`'s
  // branches, one frame fewer on every call and every test.
  [[gnu::always_inline]] EvalResult block_here(VariableScope& scope, std::span<const Stmt> stmts, bool rewind);
  // (The helpers below each return one named value, which is built where
  // their caller takes it, instead of being moved out frame by frame.)
  [[gnu::always_inline]] EvalResult nonempty_block(VariableScope& scope, std::span<const Stmt> stmts, bool rewind);

  [[gnu::always_inline]] EvalResult block_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches,
                                                     bool rewind);

  // All of a block's statements but its last, whose values are dropped.
  [[gnu::always_inline]] Status leading_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches,
                                                   bool rewind);

  [[gnu::always_inline]] EvalResult last_statement(VariableScope& scope, const Stmt& s, std::size_t caches, bool rewind);

  // A rewinding block whose value nobody reads: loop bodies.
  Status body_block(VariableScope& scope, std::span<const Stmt> stmts, ProgramFrame* program = nullptr);

  Status body_statements(VariableScope& scope, std::span<const Stmt> stmts, std::size_t caches);

  // A statement whose value is dropped: stmt()'s, without it.
  Status exec(VariableScope& scope, const Stmt& s);

  // A module with global functions can answer calls that this block's
  // cache already resolved elsewhere: the block gets a fresh cache level.
  KW_COLD void imported_into_block(std::size_t caches, bool rewind);

  [[gnu::always_inline]] Status bool_condition(VariableScope& scope, const Expr& e, bool& out) {
    return bool_condition_evaluated(scope, e, out);
  }
  [[gnu::noinline]] Status bool_condition_evaluated(VariableScope& scope, const Expr& e, bool& out);

  // A loop body's outcome: nullopt to go on, else the loop's result.
  static std::optional<EvalResult> loop_outcome(Status r);

  EvalResult stmt(VariableScope& scope, const Stmt& s);

  // The kinds below are seldom a block's last statement (the optimizer
  // merges blocks): out of stmt(), whose
  // frame every statement pays for (under the sanitizers it is poisoned
  // and cleared on each call).
  KW_COLD EvalResult block_stmt(VariableScope& scope, const Stmt& s);
  KW_COLD EvalResult assignment_stmt(VariableScope& scope, const Stmt& s);

  // An `if` statement once stmt()'s checks and count are made.
  [[gnu::always_inline]] EvalResult if_counted(VariableScope& scope, const FlowControl& f);

  // An expression statement's value, unshared.
  [[gnu::always_inline]] EvalResult expr_statement(VariableScope& scope, const Expr& e);

  KW_COLD EvalResult import_stmt(VariableScope& scope, const Stmt& s);

  KW_COLD EvalResult export_stmt(VariableScope& scope, const Stmt& s);
 public:
  // Runs a script as a module in `scope` and collects what it exports:
  // variables with an alias, its public functions and the modules it
  // imported, all running in the script's own environment.
  EngineResult<Module> module_from_ast(VariableScope& scope, const Ast& ast);
  // A module's statements as the top-level list of its own script: its
  // programs (made at the module's compile) where the road runs any. The
  // run is the module's alone (module_from_ast's), so the programs it
  // finds and the sites they keep become the module's.
  EvalResult module_body(VariableScope& scope, const Ast& ast);
 protected:
  // Every function pointer in the value (inside arrays, maps and curried
  // values; not inside shared cells) gets the environment.
  static void attach_environ(Dynamic& root, const std::shared_ptr<const CapturedEnviron>& env);

  // Variables a closure captures move into shared cells, so the closure
  // and the block see one value. Once eval has added variables the parser
  // could not see, its slot indexes no longer hold: find them by name.
  KW_COLD EvalResult share_stmt(VariableScope& scope, const Stmt& s);

  // A `break`, `continue` or `return` (with its value, where it has one)
  // raised as its failure.
  KW_COLD EvalResult raising_stmt(VariableScope& scope, const Stmt& s);

  static bool is_unit_or_true(const Expr& e);

  KW_COLD EvalResult while_loop(VariableScope& scope, const FlowControl& f);

  KW_COLD EvalResult do_loop(VariableScope& scope, const FlowControl& f, bool until);

  // The iterator registered for a value's type: global modules first, then
  // imports newest first, then static modules.
  const IteratorFactory* registered_iterator(TypeWord type) const;
  const IteratorFactory* searched_iterator(TypeWord type) const;

  // Registered iterators first; ranges, arrays and strings fall back to a
  // built-in iteration until the packages register theirs.
  KW_COLD EvalResult for_loop(VariableScope& scope, const ForNode& node);
  // for_loop once its item is made.
  EvalResult for_loop_over(VariableScope& scope, const ForNode& node, Dynamic value);

  // The body put something else into the loop variable.
  KW_COLD static void reset_loop_variable(Dynamic& var, std::int64_t i);
  // The next pass of a loop over items (ProgramFrame::Try::items): its
  // number on, its item out of the loop's copy into its variable, as
  // for_loop_over gives it, and its counter.
  [[gnu::noinline]] void next_loop_item(VariableScope& scope, ProgramFrame::Try& t);
  [[gnu::always_inline]] bool item_taken_in_place(VariableScope& scope, ProgramFrame::Try& t);

  // ---- Register programs ----

  // What the programs hold for a loop's body or an input: the table of
  // the program it runs in (a module's function's), else the script's.
  template <class Node>
  internal::ScriptPrograms::Found known_nested(internal::ScriptPrograms::Found (internal::ScriptPrograms::*find)(Node)
                                                   const,
                                               Node node);

  // The body's program, found at its first run; null where the body stays
  // on the tree.
  const internal::Program* body_program(std::span<const Stmt> body);

  // The script's programs for the run's road: those its compile made, or
  // made now for a road it holds none for (and left with the script for
  // its next runs); the run keeps their call sites.
  void top_level_program(const Ast& ast);
  // A nested evaluation's: the outermost run's, which its state carries,
  // where they are for this road (its sites are this run's own).
  void nested_programs();

  // The top-level list run by its program, in the run's scope, with what
  // the tree's top-level block puts back at its end.
  EvalResult top_level_run(VariableScope& scope, const internal::Program& program);
  // A program run on an entry frame of its own, in the scope given.
  EvalResult entry_run(VariableScope& scope, const internal::Program& program);
  [[gnu::noinline]] const internal::Program* fn_program_made(const ScriptFnDef& def, RecentProgram& recent);
  // What the programs hold for a function: the script's table, else the
  // table of the script that made it.
  internal::ScriptPrograms::Found known_function(const ScriptFnDef& def);

  // A loop's body frame for the loop's length.
  class LoopFrame;

  [[gnu::always_inline]] static void set_loop_variable(Dynamic& var, std::int64_t i);

  // A call of a script function whose body is a program, entered from the
  // tree on the frame it filled (one a native function called back among
  // them): script_fn_frame's value, with its `this`, and the environment
  // it was made in for the failure's source (entered, where it must be, by
  // fn_block_in_environ around this).
  [[gnu::noinline]] EvalResult run_function_body(const ScriptFnDef& def, const CapturedEnviron* env, VariableScope& frame,
                                                 Dynamic* this_ptr, Position pos, const internal::Program& program);

  // The counts an instruction carries, one by one: the limit, the memory
  // bound or the callback's turn falls among them.
  KW_COLD Status counted_one_by_one(const internal::Program& program, const internal::Insn& in);

  // An operand read in place: its register, its local's slot (null where
  // the slot may not hold), or the integer, made in `scratch`.
  [[gnu::always_inline]] const Dynamic* in_place_operand(internal::OperandKind kind, internal::Reg place, std::int64_t imm,
                                                         VariableScope& scope, Dynamic* regs, Dynamic& scratch);

  // An operand's integer, where it holds one that may be read as the
  // fast road reads it: a register's, a local's whose slot holds, or the
  // literal. False, having done nothing, leaves it to in_place_operand.
  [[gnu::always_inline]] bool int_operand(internal::OperandKind kind, internal::Reg place, std::int64_t imm,
                                          VariableScope& scope, const Dynamic* regs, std::int64_t& out) const;

  // A typed op-assignment's integer local changed in place by `v` (its
  // value's and its target's counts made with its charge): false, having
  // done nothing, where Assign's general way must make it (the target no
  // writable integer, an overflow, a division by zero).
  [[gnu::always_inline]] bool int_assigned(VariableScope& scope, const internal::Insn& in, TokenKind tok,
                                           std::int64_t v);

  // A typed op-assignment's float local changed in place by a number `v`,
  // as the op-assignment's built-in function changes it (its charge as
  // int_assigned's): false, having done nothing, for anything else.
  [[gnu::always_inline]] bool float_assigned(VariableScope& scope, const internal::Insn& in, TokenKind tok,
                                             const Dynamic& v);

  // The same of the target's slot, found (null: none), the value's kind
  // and the float operators' setting checked by the caller.
  [[gnu::always_inline]] static bool int_assigned_at(Dynamic* slot, TokenKind tok, std::int64_t v);
  [[gnu::always_inline]] static bool float_assigned_at(Dynamic* slot, TokenKind tok, const Dynamic& v);

  // A loop's passes whose instructions are all typed ones: a counting
  // loop's (ForLoop's local), the loop's record at `record` and its
  // ForLoop at `pass`, or a `while`'s (its jump back's local; no record),
  // `pass` its jump back, from `from` on while each takes its typed way:
  // the loop's number, the count and the budget held in the function's
  // own locals, and each instruction's operands found once. Gives back the first
  // instruction not run (after the ForLoop once the loop is done, or one
  // whose operands its typed way does not take), uncharged, the loop's
  // number back in its record and the count in `ops`; `charged`: `from`'s
  // charge already counted (`from` is then the ForLoop or the jump
  // back; a `while` enters only so). Gives back
  // `from` at once for a pass longer than kTypedSteps, or null where
  // `from`'s charge was counted, having done nothing. `budget_met` (where
  // given) is set where a `while`'s next pass did not fit in the budget
  // (the dispatch loop's then, from its first instruction).
  const internal::Insn* typed_passes(ProgramFrame& f, std::size_t record, const internal::Insn* pass,
                                     const internal::Insn* from, std::uint64_t& ops, bool charged,
                                     bool* budget_met = nullptr);
  // The longest pass typed_passes takes (its steps are on the stack).
  static constexpr std::size_t kTypedSteps = 32;
  // The passes a `while` runs in the dispatch loop (since its jump back
  // last handed them on) before its jump back hands the rest to
  // typed_passes: a `while` has no record to say how many are left.
  static constexpr std::uint32_t kTypedWhilePasses = 16;
  // Whether the loop has passes enough left to pay for finding its steps'
  // operands (a few dozen instructions a step): a short inner loop, run
  // again at every pass of its outer one, keeps the dispatch loop.
  static bool typed_passes_pay(const ProgramFrame::Try& t) {
    return static_cast<std::uint64_t>(t.last) - static_cast<std::uint64_t>(t.number) >= 16;
  }

  // A typed operator's slot operand: null where the slot may not hold.
  [[gnu::always_inline]] Dynamic* typed_slot(VariableScope& scope, internal::Reg place) const;

  // An operand read in place, as the tree reads it where the limit, the
  // callback or a slot that may not hold needs each step: its count, then
  // its value (by name where the slot does not hold).
  KW_COLD Status operand_one_by_one(internal::OperandKind kind, internal::Reg place, std::int64_t imm, const Expr& e,
                                    Position counted, VariableScope& scope, Dynamic* regs, Dynamic& out);
  KW_COLD Status operands_one_by_one(const internal::Program& program, const internal::Insn& in, VariableScope& scope,
                                     Dynamic* regs, Dynamic& x, Dynamic& y);
  // An assignment's value read in place and its target's count.
  KW_COLD Status assigned_one_by_one(const internal::Program& program, const internal::Insn& in, VariableScope& scope,
                                     Dynamic& v);

  // Where the dispatch loop goes on after an instruction's road out of it:
  // the next instruction, the instruction's target, or its failure path.
  enum class OffLoop : std::uint8_t { Next, Target, Failed };
  // A binary operator's or test's road past its integer case, and an
  // assignment's (what the dispatch loop does not make in place).
  [[gnu::noinline]] OffLoop binary_off_loop(const internal::Program& program, const internal::Insn& in,
                                            VariableScope& scope, Dynamic* regs, EvalError& failure);
  [[gnu::noinline]] Status assign_off_loop(const internal::Program& program, const internal::Insn& in,
                                           VariableScope& scope, Dynamic* regs);
  // A Local's read past its scalar cases, a Method's or PtrCall's call
  // that the machine does not make, and a SwitchNext's jump.
  [[gnu::noinline]] Status local_read(VariableScope& scope, const internal::Insn& in, Dynamic* regs);
  [[gnu::noinline]] Status local_method_called(VariableScope& scope, const internal::Insn& in, Dynamic* regs);
  KW_COLD std::size_t switch_next(const internal::Insn& in, Dynamic* regs);
  // A script function's call entered on the machine, and `call(f, ...)`'s
  // check of a placed local's pointer: where the loop goes on, and from
  // which instruction (run_programs.cpp; in line, as the calls are hot).
  [[gnu::always_inline]] ProgramFrame* call_entered(ProgramFrame* caller, const internal::Insn& in,
                                                    const internal::Program& program, const ScriptFnDef& def,
                                                    std::span<Dynamic> args, bool unshare, const FnPtr* curried,
                                                    Position pos, EvalError& failure);

  // leave_block of a block of a call the machine made, at its Ret: all
  // but the entries, which end_call drops with the rest of the frame just
  // after (newest first, as the block would, and seeing the same
  // containers).
  [[gnu::always_inline]] void leave_block_of_call(const BlockMark& mark);

  // What fn_block and the call's frame put back when a call's program
  // ends, either way: the caller's `this`, its search mode and, for a
  // call the machine made, the frame and the call level. (In line: GCC's
  // growth limits call it out of line from the dispatch loop otherwise,
  // at every Ret.)
  [[gnu::always_inline]] void end_call(ProgramFrame& f);
  // A frame left as its program returns, through end_call.
  [[gnu::always_inline]] void frame_left(ProgramFrame& f);

  // The callee of a Call when the machine can run it: a script function of
  // the running source without an environment, the answer the cache
  // level holds for the call (as framed_call_rest finds it), whose body is a
  // program. Remembered in the call's site while the level lives.
  [[gnu::always_inline]] const internal::CallSite* program_callee(const ProgramFrame& f, const internal::Insn& in);
  [[gnu::noinline]] const internal::CallSite* fill_site(internal::CallSite& site, const FnCallExpr& call);
  // Either site filled from the answer the top cache level last gave for
  // `hash`, where that is a script function of the running source with no
  // environment of its own, a body and a program; else null.
  const internal::CallSite* site_of_recent(internal::CallSite& site, std::uint64_t hash,
                                           std::optional<ImmutableString> name, std::size_t arity);

  // The call of a Call that the machine does not make itself, as
  // framed_call_rest makes it.
  [[gnu::noinline]] EvalResult call_on_tree(const internal::Insn& in, Dynamic* args, Dynamic* by_ref);

  // A Call's first argument that goes by reference, read once the others
  // are made (as call_arguments reads it), where its slot (`place`, the
  // binder's, counted from the scope's end; 0 by name) holds it plainly:
  // else null, and first_variable_arg finds it by its name.
  [[gnu::always_inline]] Dynamic* placed_first_arg(VariableScope& scope, std::uint32_t place);

  // A failure inside the frame's `try`s, innermost first: a catch that
  // fails gives its own failure (or, for a bare `throw`, the one it
  // caught) to the `try` around it, after its blocks and its variable are
  // gone; a `try` that catches the failure leaves the blocks opened since
  // it began and begins its catch, as try_catch does, and the machine goes
  // on at the catch (true). False, with `failure` what is left to hand
  // on, where no `try` of the frame catches it.
  KW_COLD bool caught_on_machine(ProgramFrame& f, EvalError& failure);
  // The frame's `try`s and loops closed when it returns from inside them,
  // each after the blocks opened inside it.
  KW_COLD void drop_tries(ProgramFrame& f);
  // A loop's record (see ProgramFrame::Try::controls) and a failure that
  // reached it with the blocks opened inside the loop left: a raised
  // `break` or `continue` becomes the loop's own (true, the machine going
  // on at the record's catch_at), as the tree's loop takes it
  // (loop_outcome); anything else goes on past the loop (false).
  KW_COLD static bool raised_control(ProgramFrame& f, ProgramFrame::Try& t, EvalError& failure);
  // The record of a loop whose body may raise its controls: where they
  // go, from the instruction that opens it (run_loop_controls.cpp).
  static void loop_record_controls(ProgramFrame::Try& t, const internal::Insn& in, internal::Reg value, bool valued);
  KW_COLD static void loop_record_opened(ProgramFrame& f, const internal::Insn& in);
  // A `for` loop of the frame's program begun over `item` (ForPrep):
  // Entered for an integer range with passes, its first pass's number in
  // its variable; Done where the loop has no pass or the tree ran it over
  // anything else (its value then in the item's register where ForPrep's
  // `b` asks for it); Failed with the failure in `failure`.
  enum class ForStep : std::uint8_t { Entered, Done, Failed };
  KW_COLD ForStep for_on_machine(ProgramFrame& f, VariableScope& scope, const internal::Insn& prep, Dynamic& item,
                                 EvalError& failure);
  // A `for` loop's passes ended: what its passes and its variable left.
  void end_for(VariableScope& scope, const ProgramFrame::Try& t);

  // Runs the machine from the newest frame (its entry) until that frame's
  // program ends: a loop pass's unit, a call's value, or the error that
  // left the entry frame. Frames the calls pushed are gone by then; a loop
  // frame stays for its owner.
  // Without the pairing of neighbouring loads and stores into vector
  // moves (see its definition): a value is written as two words and often
  // read back by the very next instruction (a call's value by its Ret),
  // and one wide load of two narrow stores still in flight waits for both
  // to land, about a tenth of a one-argument call.
  [[gnu::noinline]] EvalResult run_frames();

  EvalResult guard_true(VariableScope& scope, const Expr& guard, bool& matched);

  KW_COLD EvalResult switch_stmt(VariableScope& scope, const SwitchNode& node);

  KW_COLD EvalResult var_stmt(VariableScope& scope, const Stmt& s);

  KW_COLD Status too_many_variables(const Stmt& s);

  KW_COLD Status declare_general(VariableScope& scope, const Stmt& s);
  // Whether the declaration may be made: its name against a scope without
  // shadowing and the variable filter, then room for its entry; judged
  // before its value is made, on either road (a ThisAssign's). Inlined
  // into both: out of line, declare_general shrank and the code laid out
  // after it moved (closures made at every pass 5-9% slower).
  [[gnu::always_inline]] Status declaration_allowed(VariableScope& scope, const Stmt& s);
  // The general declaration's entry made with its value, evaluated.
  Status declare_evaluated(VariableScope& scope, const Stmt& s, Dynamic v);

  // The statement road's instructions (run_statement_programs.cpp): a
  // DeclareGeneral's declaration of the value, a Raise's failure of the
  // statement with it (the value taken from its register either way).
  KW_COLD Status declared_on_machine(VariableScope& scope, const Stmt& s, Dynamic& value);
  KW_COLD EvalError raised_on_machine(const Stmt& s, Dynamic& value);
  // The failure a `throw`, `return`, `break` or `continue` raises with its
  // value, on either road.
  KW_COLD EvalError raised_failure(const Stmt& s, Dynamic v);

  // Whether a declaration's name is in scope already (the variable
  // filter's question): the parser's answer, and the entries it could not
  // see; a walk over the whole scope only where the parser could not tell
  // or something it did not see (eval, a custom syntax) added variables.
  bool shadows_in(const VariableScope& scope, const VarNode& node) const;

  KW_COLD EvalResult custom_expr(VariableScope& scope, const Expr& e);
  // A program's Custom: custom_expr within the depth bound the tree's
  // expr holds it to, its count made past the bound (the tree fails
  // before it counts).
  [[gnu::noinline]] EvalResult custom_on_machine(VariableScope& scope, const internal::Insn& in);
  // An input a custom syntax's evaluation function asks for, or an
  // import's path, in `scope`: where the run's programs are on, made by
  // the input's own program (made at the first ask in the run, kept for
  // the run) on a frame of the machine, as the tree's expr makes it; else
  // by the tree.
  EvalResult input_on_machine(VariableScope& scope, const Expr& input);

  Status assignment(VariableScope& scope, const AssignmentNode& node);

  // An assignment to a variable or `this` once its value is made and its
  // target counted.
  Status assign_value(VariableScope& scope, const AssignmentNode& node, Dynamic value);
  // assign_value once the variable's slot is found (`this`'s, a name's, or
  // the one the binder placed).
  Status assign_to_slot(Dynamic& found, const AssignmentNode& node, Dynamic value);

  KW_COLD EvalResult try_catch(VariableScope& scope, const FlowControl& f);
  // Whether a `try` catches the failure: no loop's or call's control, and
  // nothing a limit or the host ended the run with.
  static bool catches(const EvalAltResult& err) { return !is_control_flow(err) && is_catchable(err); }
  // A catch's start once its `try` caught `err`: the value work of the
  // caught value, the scope's length its end puts back, and the caught
  // value declared where the catch names a variable (a runtime error's
  // value, else a map of the failure's message, place and fields).
  KW_COLD Status begin_catch(VariableScope& scope, const FlowControl& f, EvalAltResult& err, std::size_t& scope_len);
  // What a failed catch hands on: a bare `throw` (a runtime error of
  // unit) throws the caught failure again at its own place; anything
  // else is the catch's own failure.
  static EvalError catch_failed(EvalError caught, EvalError failure);
  // A Call's and a register pointer's PtrCall's steps, with the dispatch
  // loop's count and budget (in line: the calls are hot).
  [[gnu::always_inline]] MethodStep call_step(ProgramFrame*& f, const internal::Insn& in, Dynamic* regs,
                                              VariableScope& scope, std::uint64_t& ops, std::uint64_t& budget,
                                              bool charged, EvalError& failure);
  [[gnu::always_inline]] MethodStep pointer_call_step(ProgramFrame*& f, const internal::Insn& in, Dynamic* regs,
                                                      VariableScope& scope, std::uint64_t& ops,
                                                      std::uint64_t& budget, EvalError& failure);
  [[gnu::always_inline]] MethodStep keyword_pointer_step(ProgramFrame*& f, const internal::Insn& in,
                                                         VariableScope& scope, Dynamic* regs, EvalError& failure);
  [[gnu::always_inline]] MethodStep pointer_link_step(ProgramFrame*& f, const internal::Insn& in, Dynamic* regs,
                                                      std::uint64_t& ops, std::uint64_t& budget, EvalError& failure);
  [[gnu::always_inline]] MethodStep method_on_machine(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                                      ProgramFrame*& f, EvalError& failure);
  // What a pointer call enters on the machine for the pointer in the
  // placed local at `place` and its n values at `values`, whichever call
  // form made it (a closure takes a shared cell among them as it stands
  // where `cells_pass`): false where the general road takes it.
  [[gnu::always_inline]] bool pointer_callee(VariableScope& scope, const ProgramFrame& frame,
                                             const internal::Insn& in, std::size_t place, const Dynamic* values,
                                             std::size_t n, bool cells_pass, PointerCallee& out);
  // The element changed in place by `value` as the assignment's walk
  // changes it: replaced by `=` (the value moved in, neither of them a
  // shared cell), an integer changed by an integer, a float by a number,
  // a string grown by a string (`+=`); false, having done nothing, for
  // anything else (an overflow, a constant, other types).
  [[gnu::always_inline]] bool element_updated(const internal::Insn& in, Dynamic& element, Dynamic& value) const;
  // A PathAssign or a PathRead, stepped by reference from its root: true
  // when every link's guard held and the instruction did what its chain's
  // walk would (the same value, no error; the counts are the ones it was
  // charged). False, having changed nothing, leaves it to that walk. The
  // guards are path_element's at each link.
  [[gnu::always_inline]] bool path_assigned(VariableScope& scope, const internal::Program& program,
                                            const internal::Insn& in, Dynamic* regs);
  [[gnu::always_inline]] bool path_read(VariableScope& scope, const internal::Program& program,
                                        const internal::Insn& in, Dynamic* regs);
  // See input_on_machine (null: the tree's); past them too, as the machine
  // reads it at no instruction.
  std::unordered_map<const Expr*, const internal::Program*> input_programs_;
  // The copies that the machine's running loops over items take their
  // items from, innermost last (see ProgramFrame::Try::items): every loop
  // ends through end_for or drop_tries, which let its copy go, in the
  // order they began.
  std::vector<Dynamic> loop_items_;
  // The bounds a `for` loop's range left for the loop's ForPrep right after
  // it (at) where the built-in operator made it of two integers: the loop
  // takes them as it takes that range's, and the range is never made.
  struct LoopBounds {
    const internal::Insn* at = nullptr;
    IntRangeBounds bounds;
  };
  LoopBounds loop_bounds_;
};

// What calls by name and `global::` reads keep (see name_reads_).
struct RunCalls::NameReads {
  // from_native_pointer's kept name: the cell it was for, the arguments,
  // the call's form and what was worked out of them.
  struct PointerName {
    std::optional<ImmutableString> cell;
    std::size_t args = ~std::size_t{0};
    bool method = false;
    bool identifier = false;
    bool keyword = false;
    std::optional<TokenKind> op;
    CallHashes hashes;
  };
  PointerName pointer_name;
  // Reads of `global::NAME` answered from the constants in force: the
  // constants are never changed in place (a new constant makes a new
  // table), so an answer holds while the same table is in force, no
  // import is, and the engine's static modules (one of which may be named
  // `global`) are as they were. A read finds its entry by its node's
  // address but is answered only for the same name.
  struct GlobalRead {
    std::optional<ImmutableString> root;  // the `global` of the read's path
    std::optional<ImmutableString> name;
    std::shared_ptr<const Map> constants;
    std::uint64_t static_stamp = 0;
    const Dynamic* value = nullptr;
  };
  std::array<GlobalRead, 4> global_reads;
};

inline Run::NameReads& RunCalls::name_reads() {
  if (!name_reads_) [[unlikely]] name_reads_ = std::make_unique<NameReads>();
  return *name_reads_;
}

// Bounds the native recursion of one evaluator entry.
class RunLimits::DepthGuard {
 public:
  explicit DepthGuard(const RunLimits& run) : run_(run) {}
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  [[gnu::always_inline]] bool too_deep() const { return run_.stack_too_deep(); }

 private:
  const RunLimits& run_;
};

// A loop's body frame for the loop's length.
class Run::LoopFrame {
 public:
  LoopFrame(Run& run, VariableScope& scope, const internal::Program* program) : run_(run), held_(program != nullptr) {
    if (!held_) return;
    ProgramFrame& f = run.program_frames_.push(program, run.sites_for(*program));
    f.scope = &scope;
    index_ = run.program_frames_.size() - 1;
  }
  LoopFrame(const LoopFrame&) = delete;
  LoopFrame& operator=(const LoopFrame&) = delete;
  ~LoopFrame() {
    if (held_) run_.program_frames_.pop();
  }
  ProgramFrame* frame() const { return held_ ? &run_.program_frames_[index_] : nullptr; }

 private:
  Run& run_;
  bool held_;
  std::size_t index_ = 0;
};

// The entries of a scope that the parser of the running statements did
// not see: the host's variables beneath a script or a function the host
// calls, and what was in scope before an `eval`. While it lives, a
// declaration in that scope takes the parser's word on whether its name
// is in scope and looks among those entries only.
class RunLookups::UnseenEntries {
 public:
  UnseenEntries(RunLookups& run, const VariableScope& scope)
      : run_(run), scope_(std::exchange(run.unseen_scope_, &scope)), len_(std::exchange(run.unseen_len_, scope.len())) {}
  UnseenEntries(const UnseenEntries&) = delete;
  UnseenEntries& operator=(const UnseenEntries&) = delete;
  ~UnseenEntries() {
    run_.unseen_scope_ = scope_;
    run_.unseen_len_ = len_;
  }

 private:
  RunLookups& run_;
  const VariableScope* scope_;
  std::size_t len_;
};

inline std::optional<EvalResult> NativeCalls::made_text(void* run, std::string_view fn_name, Dynamic& value,
                                                       Position pos) {
  return static_cast<Run*>(run)->plain_text(fn_name, value, pos);
}

inline Run& RunLimits::run() { return static_cast<Run&>(*this); }
inline const Run& RunLimits::run() const { return static_cast<const Run&>(*this); }

inline Run::Run(Engine& engine, const Ast& ast) : RunChains(engine, true) {
  state_.user_tag = same_tag(engine.spare_run_tag, engine.default_tag) ? std::exchange(engine.spare_run_tag, Dynamic())
                                                                     : engine.default_tag;
  take_spare_libraries();
  state_.fn_libraries.push_back(script_library(ast));
  state_.source_name = ast.source;
  state_.embedded_resolver = ast.resolver;
  state_.stack_base = stack_mark();
  stack_floor_ = stack_floor_of(state_.stack_base);
  // Taken (or, for a road the compile did not take, made) before the
  // run's memory is counted from: the programs are the compiled
  // script's, as its tree is.
  top_level_program(ast);
  state_.memory_base = base::thread_allocation_counters().current_bytes;
  borrow_thread_tables();
}

inline Run::Run(Engine& engine, const RunState& caller) : RunChains(engine, caller) {
  stack_floor_ = stack_floor_of(state_.stack_base);
  ++state_.call_depth;
  caches_.emplace_back();
  nested_programs();
}

inline Run::Run(Engine& engine, const RunState& caller, ForHostCall) : RunChains(engine, false) {
  state_.source_name = caller.source_name;
  take_caller_depths(caller);
}

inline Run::~Run() {
  give_back_thread_tables();
  // A tag a native function changed, or one left by a run that failed
  // out, is not handed on.
  if (hands_back_tag_ && std::uncaught_exceptions() == 0 && same_tag(state_.user_tag, engine_.default_tag)) {
    engine_.spare_run_tag = std::move(state_.user_tag);
  }
}

inline Status Run::declaration_allowed(VariableScope& scope, const Stmt& s) {
  const auto& node = s.as<VarNode>();
  const bool constant = (s.flags() & node_flags::kConstant) != 0;
  if ((engine_.options & lang_options::kShadowingAllowed) == 0 && scope.find(node.name.name.view()) != nullptr) {
    return std::unexpected(eval_error_with(K::ErrorVariableExists, node.name.name.str(), {}, s.own_pos()));
  }
  if (engine_.var_def_filter) {
    const std::size_t before = scope.len();
    const bool shadows = shadows_in(scope, node);
    auto allowed = engine_.var_def_filter(true, node.name.name.view(), state_.block_depth, constant, shadows,
                                          callback_context(scope));
    if (scope.len() != before) state_.force_search = true;
    if (!allowed.has_value()) return std::unexpected(std::move(allowed.error()));
    if (!*allowed) {
      return std::unexpected(eval_error_with(K::ErrorForbiddenVariable, node.name.name.str(), {}, s.own_pos()));
    }
  }
  if (node.index == 0 && scope.len() >= engine_.max_variables) return too_many_variables(s);
  return {};
}

inline RunLookups::UnseenEntries RunLookups::parser_sees_from(const VariableScope& scope) { return UnseenEntries(*this, scope); }

// The slot of a method call's temporary object while the call resolves
// (see CallContext::first_consumable): only the native call whose first
// argument is that very slot is told, and no call made inside it.
class NativeCalls::ConsumableFirst {
 public:
  ConsumableFirst(NativeCalls& run, Dynamic* slot) : run_(run), saved_(std::exchange(run.consumable_first_, slot)) {}
  ~ConsumableFirst() { run_.consumable_first_ = saved_; }
  ConsumableFirst(const ConsumableFirst&) = delete;
  ConsumableFirst& operator=(const ConsumableFirst&) = delete;

 private:
  NativeCalls& run_;
  Dynamic* saved_;
};

// A call's scope, empty, from the run's frames: one scope per call
// level, kept with its room, so a call allocates nothing for its
// variables and takes its scope without moving any handle.
struct RunCalls::PooledScope {
  // (A deeper level than any before makes its scope out of line: a
  // callback's frame is taken at every element.)
  explicit PooledScope(RunCalls& r) : run(r), scope(r.take_call_frame()) {}
  [[gnu::noinline]] static void add_frame(RunCalls& run) { run.frames_.push_back(std::make_unique<VariableScope>()); }
  PooledScope(const PooledScope&) = delete;
  PooledScope& operator=(const PooledScope&) = delete;
  [[gnu::always_inline]] ~PooledScope() {
    if (lent != 0) [[unlikely]] scope->forget_lent_cells(lent);
    if (scope->clear_seeing_containers()) forget_array_sizes();
    --run.frames_in_use_;
  }
  RunCalls& run;
  VariableScope* scope;
  // How many of the scope's first values are cells lent to it
  // (VariableScope::push_lent_cell): let go before it is emptied, on every
  // way out of the call, an exception's too.
  std::uint32_t lent = 0;
};

// A call's pooled frame, taken where no guard gives it back (the
// machine's frames give theirs back as they pop).
[[gnu::always_inline]] inline VariableScope* RunCalls::take_call_frame() {
  if (frames_in_use_ == frames_.size()) [[unlikely]] PooledScope::add_frame(*this);
  return frames_[frames_in_use_++].get();
}

// A chain's value stack from the run's spares, so that a method call
// allocates none; chains nest through their arguments.
struct RunCalls::PooledStack {
  explicit PooledStack(RunCalls& r) : run(r) {
    if (!run.spare_stacks_.empty()) {
      values = std::move(run.spare_stacks_.back());
      run.spare_stacks_.pop_back();
    }
  }
  PooledStack(const PooledStack&) = delete;
  PooledStack& operator=(const PooledStack&) = delete;
  ~PooledStack() {
    values.clear();
    if (values.capacity() <= kSpareStackCapacity) run.spare_stacks_.push_back(std::move(values));
  }
  static constexpr std::size_t kSpareStackCapacity = 64;
  RunCalls& run;
  std::vector<Dynamic> values;
};

inline void RunCalls::pause_nested() {
  // It keeps the modules it reaches (the script's own among them), which
  // the next call most often finds the same, and of the values only its
  // copy of the caller's tag, which the next call most often finds the
  // same too (restart_nested).
  value_work_.reset();
  state_.global_constants.reset();
}

inline Status RunLimits::track(Position pos) {
  if (within_budget()) [[likely]] return {};
  return track_slow(pos);
}

inline bool RunLimits::within_budget() {
  ++state_.op_count;
  return state_.op_count <= op_budget_;
}

inline Status RunLimits::checked_value_size(const Dynamic& v, Position pos) {
  if (!any_data_limit(engine_)) return {};
  DataSizes s;
  measure_data_size(v, s);
  return check_data_size(engine_, s, pos);
}

inline BlockMark RunLookups::enter_block(const VariableScope& scope, bool rewind) {
  if (rewind) ++state_.block_depth;
  return BlockMark{scope.len(), state_.import_modules.size(), caches_.size(), state_.force_search};
}

inline void RunLookups::leave_block(VariableScope& scope, const BlockMark& mark, bool rewind) {
  if (rewind) {
    --state_.block_depth;
    restore_block(scope, mark);
  } else if (caches_.size() > mark.caches) [[unlikely]] {
    caches_.resize(mark.caches);
  }
}

inline void RunLookups::restore_block(VariableScope& scope, const BlockMark& mark) {
  if (caches_.size() > mark.caches) [[unlikely]] caches_.resize(mark.caches);
  if (scope.len() > mark.scope_len) {
    if (!scope.rewound_one_scalar(mark.scope_len) && scope.rewind_seeing_containers(mark.scope_len)) {
      forget_array_sizes();
    }
  }
  if (state_.import_modules.size() > mark.imports) [[unlikely]] {
    state_.import_names.resize(mark.imports);
    state_.import_modules.resize(mark.imports);
  }
  state_.force_search = mark.force_search;
}

inline std::optional<EvalResult> Run::loop_outcome(Status r) {
  if (r) [[likely]] return std::nullopt;
  if (r.error()->kind != K::LoopBreak) return EvalResult(std::unexpected(std::move(r.error())));
  if (!r.error()->flag) return std::nullopt;  // continue
  return EvalResult(std::move(r.error()->value));
}

inline const internal::Program* RunLookups::fn_program(const ScriptFnDef& def) {
  if (!register_program_) return nullptr;
  RecentProgram& recent = recent_programs_[(reinterpret_cast<std::uintptr_t>(&def) >> 4) % recent_programs_.size()];
  if (recent.def == &def) [[likely]] return recent.program;
  return run().fn_program_made(def, recent);
}

// Used by the dispatch loop and the method roads, in files of their own.
inline const internal::CallSite* RunCalls::pointer_site(const ProgramFrame& frame,
                                                  const internal::Insn& in, const FnPtr& ptr, std::size_t n) {
  const ImmutableString& name = ptr.name;
  internal::CallSite& site = site_at(frame, in);
  if (site.level == top_cache().id && site.callee != nullptr && site.arity == n && site.name &&
      site.name->same_cell(name) && same_source(*static_cast<const ResolvedFn*>(site.found))) [[likely]] {
    return &site;
  }
  return fill_pointer_site(site, ptr, n);
}

inline const internal::CallSite* RunCalls::linked_site(const ProgramFrame& frame, const internal::Insn& in,
                                                  const FnPtr& ptr) {
  internal::CallSite& site = site_at(frame, in);
  if (site.library != nullptr && site.fn_hash == ptr.fn_hash && site.library.get() == state_.fn_libraries.front().get()) {
    return &site;
  }
  return fill_linked_site(site, ptr);
}

inline Run::ProgramFrame& RunCalls::push_call_frame(ProgramFrame* caller, const internal::Insn& in,
                                               const internal::Program& program, VariableScope* frame,
                                               const ScriptFnDef& def, Dynamic* this_ptr, Position pos) {
  caller->call_at = &in;
  ProgramFrame& callee = program_frames_.push(&program, sites_for(program));
  callee.scope = frame;
  callee.def = &def;
  callee.saved_this = std::exchange(this_, this_ptr);
  callee.saved_force = std::exchange(state_.force_search, false);
  callee.call_pos = pos;
  callee.dst = in.dst;
  callee.entry = false;
  callee.lent_cells = 0;
  callee.caller = caller;
  return callee;
}

inline void Run::set_loop_variable(Dynamic& var, std::int64_t i) {
  if (var.tag() == DynamicTag::Int && var.user_tag() == 0) [[likely]] {
    var.set_int_in_place(i);
  } else {
    reset_loop_variable(var, i);
  }
}

inline EngineResult<std::optional<Dynamic>> RunLookups::resolved_by_callback(VariableScope& scope, const Expr& e) {
  if (!engine_.variable_resolver) return std::nullopt;
  const auto& v = e.as<VariableNode>();
  return resolver_value(scope, v.name.view(), state_.force_search ? 0 : (e.byte1() != 0 ? e.byte1() : v.index),
                        e.pos());
}

inline Dynamic& open_cell(Dynamic& v) {
  Dynamic* p = &v;
  while (p->tag() == DynamicTag::Shared) p = &p->as_shared_mut().value;
  return *p;
}

inline NativeShape native_shape(const Callable& callable, std::string_view name) {
  NativeShape shape{callable.is_method(), callable.appends, name == "print" || name == "debug"};
  using Form = NativePointer::Form;
  const Form form = callable.direct.fn.form();
  const bool by_pointer = callable.wants_context ? callable.engine_context_only && form == Form::Context
                                                 : form == Form::Args || form == Form::Total || form == Form::Context;
  shape.plain = by_pointer && callable.pure && !shape.output && !shape.push_like;
  return shape;
}

inline NativeShape site_shape(const Callable& callable, std::string_view name, std::span<const TypeWord> words) {
  NativeShape shape = native_shape(callable, name);
  const NativeDescriptor& d = callable.direct;
  bool takes = d.arity == words.size() && words.size() <= NativeDescriptor::kMaxKinds;
  for (std::size_t i = 0; takes && i < words.size(); ++i) takes = d.kinds[i] == kDynamicType || d.kinds[i] == words[i];
  shape.plain = shape.plain && takes;
  return shape;
}

inline bool NativeCalls::site_answers(const MethodSite& site, const FnCallExpr& call, std::size_t n) {
  return site.call == &call && site.hash == call.hash.native && site.n == n && site.native != nullptr &&
         site.level == answers_level();
}

inline std::uint64_t NativeCalls::answers_level() {
  const std::size_t levels = caches_.size();
  return levels != 0 ? caches_[levels - 1].answers_id : top_cache().answers_id;
}

inline EvalResult RunChains::site_method_call(const MethodSite& site, const FnCallExpr& call, Position pos, Dynamic& object,
                                        std::span<Dynamic> values) {
  // A stored root: its method's change needs no writing back.
  KW_ASSIGN_OR_RETURN(auto out, site_call(site, call, pos, object, values));
  return std::move(out.first);
}

inline Dynamic RunChains::pop(std::vector<Dynamic>& stack) {
  if (stack.empty()) return Dynamic();
  Dynamic v = std::move(stack.back());
  stack.pop_back();
  return v;
}

inline EvalResult drop_flag(CallOut r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->first);
}

inline EvalResult RunCalls::framed_call_rest(const FnCallExpr& call, VariableScope& frame, Dynamic* by_ref,
                                        Position pos) {
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  // The answer of the last call of this hash at this level, while it is
  // the recent one; any other way to the callee is the general one.
  const ResolutionCache::Recent& recent = top_cache().recent[*call.hash.script & 15];
  const bool hit = recent.answer != nullptr && recent.hash == *call.hash.script;
  const ResolvedFn* found = hit && *recent.answer ? &**recent.answer : nullptr;
  if (found != nullptr && found->callable.kind == CallableKind::Script && !found->callable.environ &&
      same_source(*found)) [[likely]] {
    ++cache_hits_;
    const ScriptFnDef& def = *found->callable.script;
    if (def.body.statements.empty()) return Dynamic();
    // The callee works on a copy of a variable passed by reference.
    if (by_ref != nullptr) [[unlikely]] frame.value_at(0) = *by_ref;
    if (!within_budget()) [[unlikely]] KW_TRY(track_slow(pos));
    if (state_.call_depth > engine_.max_call_levels) return fail(K::ErrorStackOverflow, pos);
    if (def.params.size() > engine_.max_variables) return fail(K::ErrorTooManyVariables, pos);
    // The definition outlives the call, and so the frame's naming.
    frame.lend_names(std::span<const ImmutableString>(def.params.data(), def.params.size()));
    if (register_program_) {
      if (const internal::Program* program = fn_program(def)) {
        return run().run_function_body(def, nullptr, frame, nullptr, pos, *program);
      }
    }
    return script_fn_frame(def, frame, pos);
  }
  return framed_call_elsewhere(call, frame, by_ref, pos);
}

inline ResolutionCache& RunLookups::top_cache() {
  if (caches_.empty()) [[unlikely]] caches_.emplace_back();
  return caches_.back();
}

inline Status check_data_race(std::string_view name, std::span<Dynamic* const> args,
                              bool first_is_ref) {
  for (std::size_t i = first_is_ref ? 1 : 0; i < args.size(); ++i) {
    if (args[i]->tag() == DynamicTag::Shared) [[unlikely]] return data_race_at(name, args, first_is_ref);
  }
  return {};
}

inline const ResolvedFn* RunCalls::script_fn_for(std::uint64_t script_hash, std::span<Dynamic*> args, bool is_method_call,
                                std::optional<ResolvedFn>& local) {
  const ResolvedFn* found = nullptr;
  if (is_method_call && !args.empty()) {
    found = resolve_fn(local, std::nullopt, typed_method_hash(script_hash, *args[0]), std::nullopt, false);
  }
  if (found == nullptr) {
    // The answer of the last call of this hash at this level, if it is
    // still the recent one: no call into the general lookup.
    const ResolutionCache::Recent& recent = top_cache().recent[script_hash & 15];
    if (recent.answer != nullptr && recent.hash == script_hash) [[likely]] {
      ++cache_hits_;
      found = *recent.answer ? &**recent.answer : nullptr;
    } else {
      found = resolve_fn(local, std::nullopt, script_hash, std::nullopt, false);
    }
  }
  if (found != nullptr && found->callable.kind == CallableKind::Script) return found;
  return nullptr;
}

inline EvalResult RunCalls::call_found_script_fn(const ResolvedFn& found, std::span<Dynamic*> args, bool first_is_ref,
                                bool is_method_call, Position pos) {
  // The module that answered holds the definition for the whole call
  // (modules a call can reach outlive it); only an environment, which
  // the answer alone may hold, is kept alive here.
  const ScriptFnDef& def = *found.callable.script;
  std::shared_ptr<const CapturedEnviron> held_env;
  if (found.callable.environ) [[unlikely]] held_env = found.callable.environ;
  if (def.body.statements.empty()) return Dynamic();
  const bool same = same_source(found);
  if (same && (args.empty() || (!is_method_call && !first_is_ref))) [[likely]] {
    return call_script_fn(def, held_env, args, nullptr, pos);
  }
  std::optional<ImmutableString> saved;
  if (!same) [[unlikely]] saved = std::exchange(state_.source_name, found.source);
  EvalResult r;
  if (is_method_call && !args.empty()) {
    r = call_script_fn(def, held_env, args.subspan(1), args[0], pos);
  } else if (first_is_ref && !args.empty()) {
    // The callee works on a copy: a script function never changes
    // the caller's variable through a parameter.
    Dynamic copy = *args[0];
    Dynamic* held = std::exchange(args[0], &copy);
    r = call_script_fn(def, held_env, args, nullptr, pos);
    args[0] = held;
  } else {
    r = call_script_fn(def, held_env, args, nullptr, pos);
  }
  if (!same) [[unlikely]] state_.source_name = std::move(saved);
  return r;
}

inline bool RunCalls::same_source(const ResolvedFn& found) const {
  return found.source.has_value() == state_.source_name.has_value() &&
         (!found.source || found.source->same_cell(*state_.source_name));
}

inline CallOut NativeCalls::call_native_fn(std::string_view name, std::optional<TokenKind> op, std::uint64_t hash,
                                   std::span<Dynamic*> args, bool first_is_ref, Position pos) {
  std::optional<CallOut> r = call_found_native_fn(name, op, hash, args, first_is_ref, pos);
  if (!r) return std::unexpected(not_found_error(name, args, pos));
  return std::move(*r);
}

inline EvalResult RunCalls::fn_block(const ScriptFnDef& def, VariableScope& scope, Dynamic* this_ptr) {
  Dynamic* saved_this = std::exchange(this_, this_ptr);
  const bool saved_force = std::exchange(state_.force_search, false);
  EvalResult r = fn_body(scope, def.body.statements);
  this_ = saved_this;
  state_.force_search = saved_force;
  return r;
}

inline bool RunCalls::in_force_already(const CapturedEnviron& env) const {
  const std::size_t n = env.libraries.size();
  const std::size_t m = env.imports.size();
  if (env.constants != state_.global_constants || n != state_.fn_libraries.size() ||
      m != state_.import_modules.size()) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (env.libraries[i] != state_.fn_libraries[i]) return false;
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (env.imports[i].second != state_.import_modules[i] || !env.imports[i].first.same_cell(state_.import_names[i])) {
      return false;
    }
  }
  return true;
}

inline EvalResult RunCalls::script_fn_frame(const ScriptFnDef& def, VariableScope& frame, Position pos) {
  EvalResult r = fn_block(def, frame, nullptr);
  if (!r) [[unlikely]] r = script_fn_failed(def, nullptr, std::move(r.error()), pos);
  return r;
}

inline EvalResult NativeCalls::checked_native_call(const Callable& callable, const CallContext* ctx, std::span<Dynamic*> args,
                                           Position pos) {
  return checked_native_result(call_callable(callable, ctx, args), pos);
}

inline EvalResult NativeCalls::call_closure_fn(const FnPtr& f, std::string_view name, std::span<Dynamic*> args, Position pos) {
  const auto* closure = dynamic_cast<const NativeFnClosure*>(f.native.get());
  if (closure == nullptr) return std::unexpected(system_error("a native closure pointer holds no function"));
  const CallContext ctx = context(name, nullptr, pos);
  return checked_native_call(closure->fn(), &ctx, args, pos);
}

inline bool NativeCalls::plain_values(const Callable& callable, std::span<Dynamic* const> values) {
  if (!callable.wants_context) [[likely]] return true;
  return std::ranges::all_of(values, [](const Dynamic* v) {
    switch (v->tag()) {
      case DynamicTag::Unit: case DynamicTag::Bool: case DynamicTag::Int: case DynamicTag::Float:
      case DynamicTag::Char: case DynamicTag::Str: return true;
      default: return false;
    }
  });
}

inline Run::MethodStep NativeCalls::plain_native_call(const ResolvedFn& found, std::string_view name, std::span<Dynamic*> refs,
                                              Dynamic* args, std::size_t n, Dynamic& dst, Position pos,
                                              EvalError& failure) {
  const Callable& callable = found.callable;
  const NativePointer& fn = callable.direct.fn;
  if (fn.form() == NativePointer::Form::Total) {
    // Its value is the result: nothing to check but the data limits.
    Dynamic v = fn.total_call()(refs);
    for (std::size_t k = 0; k < n; ++k) args[k] = Dynamic();
    if (data_limits_ && !v.is_scalar()) [[unlikely]] {
      if (Status st = checked_value_size(v, pos); !st) {
        fill_error_position(*st.error(), pos);
        failure = std::move(st.error());
        return MethodStep::Failed;
      }
    }
    move_into(dst, std::move(v));
    return MethodStep::Entered;
  }
  EvalResult r = callable.wants_context                 ? plain_call_in_context(found, name, refs, pos)
                 : fn.form() == NativePointer::Form::Args ? fn.args_call()(refs)
                                                        : fn.context_call()(nullptr, refs);
  for (std::size_t k = 0; k < n; ++k) args[k] = Dynamic();
  // Its value measured against the data limits, as every native call's.
  if (r && data_limits_ && !r->is_scalar()) [[unlikely]] {
    if (Status st = checked_value_size(*r, pos); !st) r = std::unexpected(std::move(st.error()));
  }
  if (!r) [[unlikely]] {
    fill_error_position(*r.error(), pos);
    failure = std::move(r.error());
    return MethodStep::Failed;
  }
  move_into(dst, std::move(*r));
  return MethodStep::Entered;
}

// A Method's own site: `found` the native (a plain function pointer of
// no context, total or of arguments alone), `level` the answers' level,
// `fn_hash` the values' tags a byte each from the receiver's on and, in
// bit kCopyBit, whether the call works on a copy of the receiver;
// `arity`, for a map receiver, the keys stamp of a map known to hold no
// function under the call's name (a map of other keys asks again).
namespace own_method_site {
inline constexpr unsigned kCopyBit = 32;
}

inline Run::MethodStep NativeCalls::own_site_method(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                                    const internal::CallSite& own, EvalError& failure) {
  if (own.found == nullptr || own.level != answers_level() || state_.force_search) return MethodStep::Elsewhere;
  const std::uint64_t tags = own.fn_hash;
  const auto tag_at = [tags](std::size_t k) { return static_cast<DynamicTag>((tags >> (8 * k)) & 0xff); };
  Dynamic* object = scope.from_end(in.local);
  if (object == nullptr || object->tag() != tag_at(0) ||
      (object->tag() == DynamicTag::Map && object->as_map().keys_stamp() != own.arity)) {
    return MethodStep::Elsewhere;
  }
  std::array<Dynamic*, 4> refs;
  for (std::size_t k = 0; k < in.b; ++k) {
    if (regs[in.a + k].tag() != tag_at(k + 1)) return MethodStep::Elsewhere;
    refs[k + 1] = &regs[in.a + k];
  }
  Dynamic copy;
  if ((tags >> own_method_site::kCopyBit) & 1) {
    copy = *object;
    object = &copy;
  }
  refs[0] = object;
  ++cache_hits_;
  // (The native takes no context: its name is never read.)
  const Expr& call = static_cast<const Expr*>(in.node)->as<BinaryExpr>().rhs;
  return plain_native_call(*static_cast<const ResolvedFn*>(own.found), {}, std::span<Dynamic*>(refs.data(), in.b + 1u),
                           regs + in.a, in.b, regs[in.dst], call.pos(), failure);
}

inline const ImmutableString* NativeCalls::source_of(const std::optional<ImmutableString>& id) { return id ? &*id : nullptr; }

inline std::optional<EvalResult> NativeCalls::call_keyword_fn(std::string_view name, std::span<Dynamic*> args,
                                                      Position pos) {
  if (!maybe_keyword_name(name)) [[likely]] return std::nullopt;
  return keyword_fn(name, args, pos);
}

}  // namespace knotwarden::engine::internal
