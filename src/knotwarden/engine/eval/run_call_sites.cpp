// The evaluator's Run: plain call sites, function resolution and the calls
// native functions and function pointers make.

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

// Gathers up to three type words on the stack and answers through the memo; more arguments go to
// types_hash with mask 0, which gives each argument its own type. Both roads hash the same words,
// so the key does not depend on which one made it.
inline std::uint64_t RunLookups::exact_types_hash(std::span<Dynamic* const> args) {
  if (args.size() > 3) return types_hash(args, 0);
  std::array<TypeWord, 3> words{};
  for (std::size_t i = 0; i < args.size(); ++i) words[i] = type_word_of(*args[i]);
  return exact_types_hash_of(std::span<const TypeWord>(words.data(), args.size()));
}

// One room for each thread, so tables parked by one run reach the next run on that thread without
// a lock.
inline SpareRoom& RunLookups::thread_spare_room() {
  thread_local SpareRoom room;
  return room;
}

// Kept answers hold only while the run starts from the same front library and neither of the
// engine's module tables has changed its stamp. The front library is compared with modules[0]
// because borrow_host_tables puts it there first; the emptiness test guards that index.
inline bool RunLookups::reaches_kept_modules(const HostTables& kept) const {
  return !kept.modules.empty() && kept.modules[0] == state_.fn_libraries.front() &&
         kept.global_stamp == engine_.global_modules.stamp() &&
         kept.static_stamp == engine_.static_module_table.stamp();
}

// Not inline: run_texts.cpp calls it too, and a build that batches the two
// files apart would find no body for it there.
CallOut NativeCalls::invoke_native(const ResolvedFn& found, std::string_view name, std::span<Dynamic*> args, bool first_is_ref,
                           Position pos) {
  if (!found.callable.is_native()) return std::unexpected(system_error("entered unreachable code: non-native function"));
  return invoke_shaped(found, native_shape(found.callable, name), name, args, first_is_ref, pos);
}

// Runs a native function that wants a context, with this run set as the maker of its texts.
inline EvalResult NativeCalls::checked_call_in_context(const Callable& callable, std::string_view name,
                                               const std::optional<ImmutableString>& source, std::span<Dynamic*> args,
                                               Position pos) {
  CallContext ctx = context(name, source_of(source), pos);
  // The texts the function asks for, made by this run where it can.
  ctx.made_text = &Run::made_text;
  ctx.text_run = this;
  // Taken and cleared in one step, so that a call made from inside the function does not find the
  // mark meant for this one. It counts only if args[0] is still that very value: where
  // invoke_shaped has put a copy there, the addresses differ and first_consumable is false.
  Dynamic* const consumable = std::exchange(consumable_first_, nullptr);
  ctx.first_consumable = consumable != nullptr && !args.empty() && args[0] == consumable;
  return checked_native_call(callable, &ctx, args, pos);
}

// Moves the arguments into a fresh frame, so the caller's values are spent afterwards. Arguments
// beyond the parameters are ignored; with fewer arguments than parameters the frame is simply
// shorter, so callers must have matched the count.
inline EvalResult RunCalls::script_fn_body(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env,
                                      std::span<Dynamic*> args, Dynamic* this_ptr, Position pos,
                                      EnvEntry entry) {
  PooledScope pooled(*this);
  VariableScope& scope = *pooled.scope;
  // Captured variables arrive as shared cells and stay shared. (The move
  // leaves the argument unit.)
  for (std::size_t i = 0; i < def.params.size() && i < args.size(); ++i) scope.push_unnamed(std::move(*args[i]));
  return script_fn_in_frame(def, env, scope, this_ptr, pos, entry);
}

// Runs the body over a frame whose values are already in place but still unnamed: the parameter
// names are lent to them here, by position. Both script_fn_body and call_script_fn_copies end in
// this step.
inline EvalResult RunCalls::script_fn_in_frame(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env,
                                          VariableScope& scope, Dynamic* this_ptr, Position pos, EnvEntry entry) {
  // The definition outlives the call, and so the frame's naming.
  scope.lend_names(std::span<const ImmutableString>(def.params.data(), def.params.size()));
  // Without an environ, or with InForce, nothing is entered. Enter enters without asking, and any
  // other value of `entry` first asks in_force_already, which spares pushing the same libraries
  // and imports again.
  const bool enter = env && entry != EnvEntry::InForce && (entry == EnvEntry::Enter || !in_force_already(*env));
  // The body the compile kept for the function, wherever the call came
  // from (a native function's callback too); the tree's where it has none.
  if (const internal::Program* program = register_program_ ? fn_program(def) : nullptr) {
    return enter ? fn_block_in_environ(def, *env, scope, this_ptr, program, pos)
                 : run().run_function_body(def, env.get(), scope, this_ptr, pos, *program);
  }
  EvalResult r = enter ? fn_block_in_environ(def, *env, scope, this_ptr) : fn_block(def, scope, this_ptr);
  // A script's `return` arrives here as an error of kind Return, so this step serves ordinary
  // calls too: script_fn_failed turns it into the returned value. Only the tree's road needs it
  // here; the program's road above gets the position and environ itself.
  if (!r) [[unlikely]] r = script_fn_failed(def, env.get(), std::move(r.error()), pos);
  return r;
}

// Measuring a value can mean walking all of it, so an engine without data limits skips it.
inline Status NativeCalls::check_changed_variable(const Dynamic& variable, Position pos) {
  if (!any_data_limit(engine_)) return {};
  return checked_value_size(variable, pos);
}

// call_callable asks this before it goes straight to a function that takes no shared cells.
inline bool no_shared_cell(std::span<Dynamic* const> args) {
  return std::none_of(args.begin(), args.end(), [](const Dynamic* a) { return a->tag() == DynamicTag::Shared; });
}

// Writes the arguments' tags, or answers false for more than four arguments or for a Custom or
// Shared value, whose tag alone does not tell the type inside. Callers pass a zeroed array, so
// unused places compare equal; after false the array may be partly filled.
bool site_tags(std::span<Dynamic* const> args, std::array<DynamicTag, 4>& tags) {
  if (args.size() > tags.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const DynamicTag t = args[i]->tag();
    if (t == DynamicTag::Custom || t == DynamicTag::Shared) return false;
    tags[i] = t;
  }
  return true;
}

// Finds the site that remembers this call's native function, or fills it from the answers the top
// cache already has. It does no search of its own: until the general road has resolved the call
// once, it answers null and the call goes that way. The call must carry a script hash, which is
// read unchecked below.
[[gnu::noinline]] const MethodSite* RunCalls::call_site(const FnCallExpr& call, std::span<Dynamic* const> args) {
  std::array<DynamicTag, 4> tags{};
  if (!site_tags(args, tags)) return nullptr;
  if (call_sites_.empty()) call_sites_.resize(kMethodSites);
  // Two calls may share an index. The site then belongs to whichever filled it last, and the other
  // call fails the test below and fills it anew.
  MethodSite& site = call_sites_[site_index(call)];
  if (site_answers(site, call, args.size()) && site.tags == tags) return &site;
  ResolutionCache& cache = top_cache();
  // The cache must already know that no script function answers this name, since a script function
  // goes before a native one. No entry means the question is still open, so that ends the attempt
  // as well.
  const auto script = cache.map.find(*call.hash.script);
  if (script == cache.map.end() || (script->second && script->second->callable.kind == CallableKind::Script)) {
    return nullptr;
  }
  // This must be the key resolve_fn stores under: the native hash combined with the hash of the
  // exact argument types.
  const auto native = cache.map.find(call.hash.native ^ exact_types_hash(args));
  if (native == cache.map.end() || !native->second || !native->second->callable.is_native()) return nullptr;
  std::array<TypeWord, 4> words{};
  for (std::size_t i = 0; i < args.size(); ++i) words[i] = type_word_of(*args[i]);
  const std::span<const TypeWord> site_words(words.data(), args.size());
  // The site points at the cache's own entry instead of copying it, so the cache's answers_id is
  // stored beside the pointer to tell which answers it came from.
  site = MethodSite{&call, call.hash.native, cache.answers_id, {}, tags, args.size(), &*native->second,
                    site_shape(native->second->callable, call.name.view(), site_words)};
  return &site;
}

// Makes a native call straight from the machine's values when a site already knows the function.
// Elsewhere sends the caller to the general road; up to that answer neither the arguments nor the
// variable have been touched, so the call can start over there.
[[KW_NO_PAIRED_MOVES]] Run::MethodStep NativeCalls::native_call_on_machine(const internal::Insn& in, Dynamic* args,
                                                                           Dynamic* by_ref, Dynamic& dst,
                                                                           EvalError& failure) {
  // Under force_search a remembered answer may no longer be the right one, an empty table has no
  // site to index, and `refs` has room for four arguments only.
  if (state_.force_search || call_sites_.empty() || in.b > 4) return MethodStep::Elsewhere;
  const auto& call = *static_cast<const FnCallExpr*>(in.node);
  std::array<Dynamic*, 4> refs{};
  for (std::size_t k = 0; k < in.b; ++k) refs[k] = &args[k];
  // The variable itself stands in for the first value, so a method can change it in place.
  if (by_ref != nullptr) refs[0] = by_ref;
  const std::span<Dynamic*> all(refs.data(), in.b);
  std::array<DynamicTag, 4> tags{};
  if (!site_tags(all, tags)) return MethodStep::Elsewhere;
  // Sites are only read here; call_site is what fills them. Tags, count and call must all agree,
  // since the same call may meet other types on its next turn.
  const MethodSite& site = call_sites_[site_index(call)];
  if (!site_answers(site, call, in.b) || site.tags != tags || !site.shape.plain) {
    return MethodStep::Elsewhere;
  }
  // A function that is no method works on a copy of the variable it takes
  // by reference, as the general road hands it one (unless it only reads
  // it).
  Dynamic copy;
  if (by_ref != nullptr && !site.shape.method_style && !site.native->callable.first_read_only) [[unlikely]] {
    copy = *by_ref;
    refs[0] = &copy;
  }
  // `all` views `refs`, so where a copy was made above, this check and the call below see the
  // copy.
  if (!plain_values(site.native->callable, all)) return MethodStep::Elsewhere;
  ++cache_hits_;
  return plain_native_call(*site.native, call.name.view(), all, args, in.b, dst, in.pos, failure);
}

// Calls the direct function without choosing a road, so the caller must know that it is of the
// context form. The result is neither measured nor given a position here.
EvalResult NativeCalls::plain_call_in_context(const ResolvedFn& found, std::string_view name, std::span<Dynamic*> refs,
                                      Position pos) {
  CallContext ctx = context(name, source_of(found.source), pos);
  ctx.made_text = &Run::made_text;
  ctx.text_run = this;
  return found.callable.direct.fn.context_call()(&ctx, refs);
}

// Answers the variable's own slot when a method may work on it in place. Otherwise the answer is
// null and `value` holds what to pass instead: the resolver's value, a function name's value, the
// content of a shared cell or a copy of a constant.
EngineResult<Dynamic*> RunCalls::first_variable_arg(VariableScope& scope, const Expr& var, Dynamic& value) {
  // A host resolver answers the name before the scope does, as the
  // general road's call asks it.
  if (engine_.variable_resolver) [[unlikely]] {
    KW_ASSIGN_OR_RETURN(std::optional<Dynamic> supplied, resolved_by_callback(scope, var));
    if (supplied) {
      value = std::move(*supplied);
      return nullptr;
    }
  }
  Dynamic* slot = variable_slot(scope, var);
  if (slot == nullptr) {
    KW_ASSIGN_OR_RETURN(auto v, run().variable(scope, var));  // a function name as a value, or the not-found error
    value = std::move(v);
  } else if (slot->tag() == DynamicTag::Shared) {
    value = flatten(*slot);
  } else if (slot->access() == ValueAccess::Constant) {
    value = *slot;
    // The copy is marked constant again, so that check_purity still refuses a method that would
    // change it, as it would on the constant itself.
    value.set_access_mode(ValueAccess::Constant);
  } else {
    return slot;
  }
  return nullptr;
}

// Reads the flag that read_cell_only leaves in its first place; a value that is not a bool counts
// as no.
bool RunCalls::first_read_from_cell(const Dynamic& found) {
  return found.tag() == DynamicTag::Bool && found.as_bool();
}

// Fills two places: out[0] tells whether the variable is a shared cell, and out[1] holds the
// cell's content, or unit. With a variable resolver the slot is not looked at and the flag is
// false, because the resolver must be asked first.
void RunCalls::read_cell_only(VariableScope& scope, const internal::Insn& in, Dynamic* out) {
  const Dynamic* slot = engine_.variable_resolver ? nullptr : variable_slot(scope, *static_cast<const Expr*>(in.node));
  const bool cell = slot != nullptr && slot->tag() == DynamicTag::Shared;
  out[0] = Dynamic::from_bool(cell);
  out[1] = cell ? flatten(*slot) : Dynamic();
}

// Makes a function pointer from a name known only at run time. Reserved words and symbols give a
// parse error, other text that is no identifier gives a not-found error. Whether a function of
// that name exists is not looked up, so a pointer to a missing one is still made.
EvalResult RunCalls::fn_ptr_of_text(const std::string& text, Position at) {
  if (reserved_word_flags(text).reserved || lookup_symbol(text)) {
    ParseError pe = parse_error_with(ParseError::Kind::Reserved, text);
    return fail(box_parse_error(ParseFailure(std::move(pe), at)));
  }
  if (!is_identifier_text(text)) return fail(eval_error_with(K::ErrorFunctionNotFound, text, {}, at));
  // What the folded constant of Fn("name") would carry when read here,
  // so that a tree runs alike whether the optimizer folded the call.
  FnPtr f;
  f.name = engine_.intern(text);
  f.environ = capture_environ();
  return Dynamic::from_fn_ptr(std::move(f));
}

// Runs an `eval` text one call level deeper and dresses its error. `scope_len` and `imports` are
// the counts from before the call, which show whether the text left anything behind.
EvalResult RunCalls::eval_of_text(VariableScope& scope, std::string_view text, Position at, std::size_t scope_len,
                             std::size_t imports) {
  ++state_.call_depth;
  // The lambda bounds Lower's life, so the depth is settled before the error is handled below.
  EvalResult r = [&] {
    Lower lower{state_.call_depth};
    return eval_script_text(scope, text, at);
  }();
  // A variable or import left by the text can change what later names mean. From here on
  // search_memo and native_call_on_machine stand aside, and calls take the general road.
  if (scope.len() != scope_len || state_.import_modules.size() != imports) state_.force_search = true;
  if (r) return r;
  EvalError e = std::move(r.error());
  // Exit and system errors pass through as they are, so that they end the run. A parse error is
  // the exception: it is wrapped like a script's own error and so names `eval` as its place.
  if (e->kind == K::Exit || (is_system_error(*e) && e->kind != K::ErrorParsing)) return fail(std::move(e));
  return fail(in_function_call("eval", state_.source_name ? state_.source_name->str() : std::string(), std::move(e), at));
}

// Runs a text in the caller's scope. Its tree comes from the script's keeping, from the run's own,
// or from a fresh parse, and the statements run as a program where one was made, else over the
// tree.
EvalResult RunCalls::eval_script_text(VariableScope& scope, std::string_view text, Position pos) {
  KW_TRY(track(pos));
  text = trim_white_space(text);
  // Blank text gives unit, as does text that parses to no statements.
  if (text.empty()) return Dynamic();
  const Ast* tree = nullptr;
  // A tree the run does not keep goes when this returns.
  std::unique_ptr<Ast> passing;
  // The text as the script keeps it for all its runs, its programs made
  // once; the run's own keeping where the script keeps none.
  std::shared_ptr<const internal::ScriptPrograms::EvalText> shared;
  // With a memory bound neither keeping is used, as keeps_eval_tree refuses then too, and the text
  // is parsed afresh each time.
  if (script_programs_ != nullptr && engine_.max_run_memory == 0) shared = script_programs_->eval_text(text, engine_);
  if (shared != nullptr) {
    tree = shared->ast.get();
  } else if (const auto kept = eval_trees_.find(text); kept != eval_trees_.end()) {
    tree = kept->second.get();
  } else {
    auto compiled = parse_script(engine_, text);
    if (!compiled) return fail(box_parse_error(std::move(compiled.error())));
    // A text may not define functions: it would be refused here even if the rest of it parses.
    if (has_functions(*compiled)) {
      return fail(box_parse_error(make_parse_error(ParseError::Kind::WrongFnDefinition, Position::none())));
    }
    if (compiled->body.empty()) return Dynamic();
    auto made = std::make_unique<Ast>(std::move(*compiled));
    tree = made.get();
    if (keeps_eval_tree(text)) {
      eval_tree_bytes_ += text.size();
      // The map takes its own string because `text` is only a view of the caller's. The bytes are
      // added to the total that keeps_eval_tree holds against its limit.
      eval_trees_.emplace(std::string(text), std::move(made));
    } else {
      passing = std::move(made);
    }
  }
  const UnseenEntries unseen = parser_sees_from(scope);
  // The programs made of a passing tree's loops go with it: another tree
  // may come to stand where its nodes were.
  std::vector<const void*> made_keys;
  // While a passing tree runs, the keys of the programs made for it are gathered in `made_keys`.
  // For a kept tree the list already in force stays.
  std::vector<const void*>* const keys = std::exchange(program_keys_, passing ? &made_keys : program_keys_);
  EvalResult r;
  if (shared != nullptr) {
    // Its nodes' programs are the text's table's, which asks the
    // script's of the rest.
    std::shared_ptr<const internal::ScriptPrograms> outer = std::exchange(script_programs_, shared->programs);
    const internal::Program* top = shared->programs->top_level();
    r = top != nullptr ? run().top_level_run(scope, *top) : block(scope, tree->body, false);
    script_programs_ = std::move(outer);
  } else {
    // A text the script keeps none of has a table of its own, made as a
    // compile makes one: with the tree the run keeps, or with the passing
    // one, which the run's sites of its programs leave with.
    std::shared_ptr<const internal::ScriptPrograms> own =
        register_program_ ? internal::ScriptPrograms::of(*tree, engine_) : nullptr;
    const internal::Program* top = own != nullptr ? own->top_level() : nullptr;
    r = top != nullptr ? run().top_level_run(scope, *top) : block(scope, tree->body, false);
    // Must come before `own` ends with this block, or sites would go on pointing at programs that
    // are gone.
    if (passing && own != nullptr) forget_sites_of(*own);
  }
  program_keys_ = keys;
  // Done while `passing` still holds the tree, so the addresses being erased cannot have been
  // taken by another tree yet.
  if (passing) forget_programs_of(made_keys);
  if (r) return r;
  // A `return` in the text ends the text, not the function around it: `return 5` makes the eval's
  // value 5.
  if (r.error()->kind == K::Return) return std::move(r.error()->value);
  // A loop inside the text handles its own break, so one that gets this far had no loop to leave.
  if (r.error()->kind == K::LoopBreak) {
    return fail(system_error("entered unreachable code: no outer loop scope to break out of"));
  }
  return r;
}

// A text is kept only while the number of trees and the total of their text bytes stay within
// limits. A text that finds no room is not kept, and no older one makes way for it here.
bool RunCalls::keeps_eval_tree(std::string_view text) const {
  return engine_.max_run_memory == 0 && eval_trees_.size() < kKeptEvalTrees &&
         eval_tree_bytes_ + text.size() <= kKeptEvalTextBytes;
}

// One list holds both statement and expression keys without saying which is which, so each is
// erased from both maps; erasing a key that is not there does nothing.
void RunCalls::forget_programs_of(std::span<const void* const> keys) {
  for (const void* key : keys) {
    programs_.erase(static_cast<const Stmt*>(key));
    run().input_programs_.erase(static_cast<const Expr*>(key));
  }
}

// Calls a function named through a module path. The module's flat table is asked in order for the
// bare hash, the exact argument types, the forms with dynamic parameters and the variadic form, so
// the closest match wins.
EvalResult RunCalls::qualified_call_with(const FnCallExpr& call, ArgBuf& args, bool first_is_ref, Position pos) {
  const Module* m = find_module(call.ns);
  if (m == nullptr) return fail(eval_error_with(K::ErrorModuleNotFound, call.ns.text(), {}, call.ns.path.front().pos));
  const std::uint64_t base = call.hash.native;
  // The hash without types comes first; a match here needs no look at the arguments' types.
  const Callable* found = m->get_flat_fn(base);
  if (found == nullptr) found = m->get_flat_fn(base ^ types_hash(args.refs(), 0));
  if (found == nullptr && args.size() > 0) {
    for (const std::uint64_t mask : ordered_masks(m->flat_dynamic_masks_of(base), args.size())) {
      found = m->get_flat_fn(base ^ types_hash(args.refs(), mask));
      if (found != nullptr) break;
    }
  }
  if (found == nullptr) {
    std::vector<std::string_view> path;
    for (const Ident& i : call.ns.path) path.push_back(i.name.view());
    // A variadic function is stored under its path and name alone, with no argument count or
    // types.
    found = m->get_flat_fn(variadic_call_hash(path, call.name.view()));
  }
  if (found == nullptr) {
    return fail(eval_error_with(K::ErrorFunctionNotFound,
                                call.ns.text() + "::" + call_signature_text(call.name.view(), args.refs()), {}, pos));
  }
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  // Only a method-style native function may change the variable.
  Dynamic* const variable = first_is_ref ? args.refs()[0] : nullptr;
  // Declared outside the branch because args keeps pointing at it until the call has ended.
  Dynamic copy;
  if (variable != nullptr && !(found->is_native() && found->is_method())) {
    copy = *variable;
    args.refs()[0] = &copy;
  }
  if (found->kind == CallableKind::Script) {
    // The module's name stands as the source while its function runs, so errors and debug output
    // made inside name the module. It is put back whether the call succeeded or failed.
    auto saved = std::exchange(state_.source_name, m->module_id);
    auto r = call_script_fn(*found->script, found->environ, args.refs(), nullptr, pos);
    state_.source_name = std::move(saved);
    return r;
  }
  if (!found->is_native()) return fail(system_error("entered unreachable code: iterator functions should not occur here"));
  KW_TRY(check_purity(*found, found->is_method(), call.name.view(), args.refs(), pos));
  const CallContext ctx = context(call.name.view(), source_of(m->module_id), pos);
  // Errors of the function without a position of their own get the
  // call's, as on every other call path: the user sees where it failed.
  EvalResult r = checked_native_call(*found, found->wants_context ? &ctx : nullptr, args.refs(), pos);
  // Measured only after success, since a method may have made the variable grow past a data limit.
  if (r && variable != nullptr) KW_TRY(check_changed_variable(*variable, pos));
  return r;
}

// Hashes the argument types, with each argument whose bit is set in `mask` counted as the dynamic
// type. With two arguments and mask 2, the first keeps its own type and the second becomes
// dynamic. Up to eight words stay on the stack.
std::uint64_t types_hash(std::span<Dynamic* const> args, std::uint64_t mask) {
  std::array<TypeWord, 8> small{};
  std::vector<TypeWord> big;
  TypeWord* words = small.data();
  if (args.size() > small.size()) {
    big.resize(args.size());
    words = big.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The range test comes first because shifting a 64-bit mask by 64 or more is undefined;
    // arguments from the 65th on keep their own types.
    const bool any = i < 64 && (mask >> i & 1u) != 0;
    words[i] = any ? kDynamicType : type_word_of(*args[i]);
  }
  return param_types_hash(std::span<const TypeWord>(words, args.size()));
}

// Gives the run's memo table, which is set up on first use, so a run that hashes no types pays
// nothing. A thread's parked table is taken over only when it has exactly the expected size.
inline std::vector<HashMemo>& RunLookups::hash_memo_slots() {
  if (!hash_memo_.empty()) [[likely]] return hash_memo_;
  // The typed slots hold names of the engine that ran: a spare's slots
  // are all emptied.
  std::vector<HashMemo>& spare = thread_spare_room().hash_memo;
  if (spare.size() == kHashMemoSlots) {
    // Undoes the note made when give_back_thread_tables parked the block, before the run takes it
    // over.
    note_parked_block(spare.data(), false);
    hash_memo_ = std::move(spare);
    std::ranges::fill(hash_memo_, HashMemo{});
  } else {
    hash_memo_.resize(kHashMemoSlots);
  }
  return hash_memo_;
}

// Remembers the hash of up to three types; longer lists are hashed each time.
std::uint64_t RunLookups::exact_types_hash_of(std::span<const TypeWord> types) {
  const std::size_t n = types.size();
  if (n > 3) return param_types_hash(types);
  std::array<TypeWord, 3> words{};
  // The count starts the key and is compared below too, because unused words are zero and could
  // otherwise match a longer list.
  std::uint64_t key = n;
  for (std::size_t i = 0; i < n; ++i) {
    words[i] = types[i];
    key = (key ^ words[i]) * 0x9E3779B97F4A7C15ULL;
  }
  // The top six bits choose one of slots 0 to 63, and typed_hash_slot uses those from 64 on. No
  // list gives key 0 and so slot 0. Two lists in the same slot only push each other out, since the
  // words are compared in full.
  HashMemo& slot = hash_memo_slots()[key >> 58];
  if (slot.used && slot.n == n && slot.words == words) return slot.hash;
  slot = HashMemo{words, param_types_hash(types), static_cast<std::uint8_t>(n), true};
  return slot.hash;
}

// Gives the hash of a script function bound to the type of its object, by mixing the registered
// type name into the plain script hash. The name lookup and mixing happen only when the slot is
// new.
std::uint64_t RunLookups::typed_method_hash(std::uint64_t script_hash, const Dynamic& self) {
  HashMemo& slot = typed_hash_slot(script_hash, type_word_of(self));
  if (!slot.used) {
    const std::string_view type = registered_type_name(engine_, self.type_name());
    slot.hash = mix_type_into_fn_hash(script_hash, type);
    slot.used = true;
  }
  return slot.hash;
}

// Finds the slot for this pair or claims it with `used` false; the caller must then fill in the
// hash and set the flag, as typed_method_hash does.
HashMemo& RunLookups::typed_hash_slot(std::uint64_t script_hash, TypeWord word) {
  const std::uint64_t key = (script_hash ^ word) * 0x9E3779B97F4A7C15ULL;
  // The top five bits give 0 to 31, hence slots 64 to 95, so kHashMemoSlots must be at least 96.
  HashMemo& slot = hash_memo_slots()[64 + (key >> 59)];
  const std::array<TypeWord, 3> words{script_hash, word, 0};
  // A count of 4 marks a typed entry, as type lists are stored with 3 at most.
  if (!(slot.used && slot.n == 4 && slot.words == words)) slot = HashMemo{words, 0, 4, false};
  return slot;
}

// Puts masks in the order to try them, without repeats or masks that reach past the arguments.
// Masks that keep the leading arguments exact come first: for two arguments, masks 1, 2 and 3 rank
// as 2, 1 and 3, so the order is 2, 1, 3.
std::vector<std::uint64_t> ordered_masks(std::span<const std::uint64_t> registered, std::size_t arity) {
  const std::size_t width = std::min<std::size_t>(arity, 64);
  const auto rank = [width](std::uint64_t mask) {
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < width; ++i) {
      // Mirrors the bits, so that a dynamic first argument weighs more than all later ones
      // together.
      if ((mask >> i & 1u) != 0) r |= std::uint64_t{1} << (width - 1 - i);
    }
    return r;
  };
  std::vector<std::uint64_t> masks;
  for (const std::uint64_t mask : registered) {
    // The width test avoids a shift by 64, which is undefined; at that width no bit can lie
    // outside.
    if ((width < 64 && (mask >> width) != 0) || std::find(masks.begin(), masks.end(), mask) != masks.end()) continue;
    masks.push_back(mask);
  }
  std::sort(masks.begin(), masks.end(), [&](std::uint64_t x, std::uint64_t y) { return rank(x) < rank(y); });
  return masks;
}

// Looks through the modules in order of nearness: the run's libraries from the newest back, the
// engine's global modules, the imports from the newest back, then the static modules. Each module
// is asked for both keys before the next, so a variadic function in a nearer module wins over an
// exact one farther off.
std::optional<ResolvedFn> RunLookups::search(std::uint64_t h, std::optional<std::uint64_t> variadic) const {
  ++module_searches_;
  const auto entry = [&](const Module& m) -> const FnEntry* {
    if (const FnEntry* f = m.get_fn(h)) return f;
    return variadic ? m.get_fn(*variadic) : nullptr;
  };
  const auto flat = [&](const Module& m) -> const Callable* {
    if (const Callable* c = m.get_flat_fn(h)) return c;
    return variadic ? m.get_flat_fn(*variadic) : nullptr;
  };
  for (auto lib = state_.fn_libraries.rbegin(); lib != state_.fn_libraries.rend(); ++lib) {
    if (const FnEntry* f = entry(**lib)) return ResolvedFn{f->callable, (*lib)->module_id};
  }
  for (const auto& m : engine_.global_modules) {
    if (const FnEntry* f = entry(*m)) return ResolvedFn{f->callable, m->module_id};
  }
  for (auto m = state_.import_modules.rbegin(); m != state_.import_modules.rend(); ++m) {
    // Functions of imported and static modules answer an unqualified call only if the module
    // offers some globally.
    if (!(*m)->has_global_functions()) continue;
    if (const Callable* c = flat(**m)) return ResolvedFn{*c, (*m)->module_id};
  }
  for (const auto& [name, m] : engine_.static_module_table) {
    if (!m->has_global_functions()) continue;
    if (const Callable* c = flat(*m)) return ResolvedFn{*c, m->module_id};
  }
  return std::nullopt;
}

// Gives the key of a variadic function of this name, or nothing when no module can have one. The
// filters of all modules are joined and the key's low six bits choose one bit: key 130 asks for
// bit 2. Another name may have set the same bit, so a key is a reason to look, not a find.
std::optional<std::uint64_t> RunLookups::variadic_key(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  std::uint64_t filter = 0;
  for (const auto& m : state_.fn_libraries) filter |= m->variadic_filter;
  for (const auto& m : engine_.global_modules) filter |= m->variadic_filter;
  for (const auto& m : state_.import_modules) filter |= m->variadic_filter;
  for (const auto& [n, m] : engine_.static_module_table) filter |= m->variadic_filter;
  // With no variadic function registered, the name is not even hashed.
  if (filter == 0) return std::nullopt;
  const std::uint64_t key = variadic_call_hash({}, name);
  if ((filter >> (key & 63) & 1u) == 0) return std::nullopt;
  return key;
}

// Pools the masks of all modules before sorting, so a mask that keeps more leading arguments exact
// is tried everywhere before a looser one, whichever module registered it.
std::vector<std::uint64_t> RunLookups::dynamic_masks(std::uint64_t base, std::size_t arity) const {
  std::vector<std::uint64_t> found;
  const auto add = [&](std::span<const std::uint64_t> masks) { found.insert(found.end(), masks.begin(), masks.end()); };
  for (const auto& m : state_.fn_libraries) add(m->dynamic_masks_of(base));
  for (const auto& m : engine_.global_modules) add(m->dynamic_masks_of(base));
  for (const auto& m : state_.import_modules) add(m->flat_dynamic_masks_of(base));
  for (const auto& [name, m] : engine_.static_module_table) add(m->flat_dynamic_masks_of(base));
  return ordered_masks(found, arity);
}

// A quick test by the hash's low six bits. False spares a failed lookup the gathering of masks and
// the search for each; true may come from another function with the same bit.
bool RunLookups::dynamic_params_possible(std::uint64_t base) const {
  const std::uint64_t bit = std::uint64_t{1} << (base & 63);
  for (const auto& m : engine_.global_modules) {
    if ((m->dynamic_param_filter & bit) != 0) return true;
  }
  for (const auto& m : state_.fn_libraries) {
    if ((m->dynamic_param_filter & bit) != 0) return true;
  }
  for (const auto& m : state_.import_modules) {
    if ((m->dynamic_param_filter & bit) != 0) return true;
  }
  for (const auto& [name, m] : engine_.static_module_table) {
    if ((m->dynamic_param_filter & bit) != 0) return true;
  }
  return false;
}

// Resolves a call through the top cache, the shared memo and then a full search; null means no
// function. When the cache does not take the answer, it is placed in `local` and the pointer leads
// there, so `local` must outlive its use. Without `args` the base hash is looked up as it is.
const ResolvedFn* RunLookups::resolve_fn(std::optional<ResolvedFn>& local, std::optional<TokenKind> op, std::uint64_t base,
                                  std::optional<std::span<Dynamic*>> args, bool allow_dynamic,
                                  std::string_view name) {
  const std::uint64_t h0 = args ? base ^ exact_types_hash(*args) : base;
  ResolutionCache& cache = top_cache();
  if (const std::optional<ResolvedFn>* known = cache.find(h0)) {
    ++cache_hits_;
    return *known ? &**known : nullptr;
  }
  SearchMemo* memo = search_memo();
  if (memo != nullptr) {
    if (const std::optional<ResolvedFn>* known = memo->find(h0)) {
      ++cache_hits_;
      // Copied into this run's cache, so the next call is answered by the first lookup and the
      // returned pointer leads into the cache.
      const std::optional<ResolvedFn>& stored = *cache.store(h0, *known);
      return stored ? &*stored : nullptr;
    }
  }
  std::uint64_t h = h0;
  std::optional<ResolvedFn> answer = search(h, args ? variadic_key(name) : std::nullopt);
  // Dynamic forms are tried only after the exact types and the variadic form have failed, and only
  // where some module may have them.
  if (!answer && args && !args->empty() && allow_dynamic && dynamic_params_possible(base)) {
    for (const std::uint64_t mask : dynamic_masks(base, args->size())) {
      h = base ^ types_hash(*args, mask);
      answer = search(h);
      if (answer) break;
    }
  }
  // A miss is remembered as well: a method call looks for a script
  // function of its name before the native one at every call.
  if (!answer && args && args->size() == 2 && op) {
    const bool assign = is_op_assign_token(*op);
    const auto choice = assign ? op_assign_builtin_for(*op, (*args)[0]->tag(), (*args)[1]->tag())
                               : binary_op_builtin_for(*op, *(*args)[0], *(*args)[1]);
    if (choice) {
      Callable c;
      c.kind = CallableKind::NativeMethod;
      c.wants_context = choice->needs_context;
      // An assigning operator changes its left side, so it is not pure and check_purity refuses it
      // on a constant.
      c.pure = !assign;
      c.native = std::make_shared<const NativeFn>(choice->fn);
      answer = ResolvedFn{std::move(c), std::nullopt};
    }
  }
  // Stored before the move below empties `answer`.
  if (memo != nullptr) memo->store(h0, answer);
  if (cache.mark(h)) {
    // Stored under h0, the key the next call will ask with, even if the function was found under a
    // masked hash.
    const std::optional<ResolvedFn>& stored = *cache.store(h0, std::move(answer));
    return stored ? &*stored : nullptr;
  }
  local = std::move(answer);
  return local ? &*local : nullptr;
}

// Starts a run with tables that earlier runs on this thread left behind. Moving them out leaves
// the room empty, so another run that begins on the thread meanwhile starts with its own.
void RunLookups::borrow_thread_tables() {
  if (SearchMemo* memo = search_memo(); memo != nullptr && memo->lend(caches_, hash_memo_)) lender_ = memo_;
  if (caches_.empty()) caches_.emplace_back();
  // Remembered so that give_back_thread_tables can tell whether the bottom level is still the one
  // the run began with.
  lent_level_ = caches_.front().id;
  SpareRoom& room = thread_spare_room();
  method_sites_ = std::move(room.method_sites);
  answer_sites_ = std::move(room.answer_sites);
  call_sites_ = std::move(room.call_sites);
  spare_stacks_ = std::move(room.stacks);
  program_frames_ = std::move(room.frames);
}

// Takes over the list for its allocated room; give_back_thread_tables emptied it first. This
// replaces the run's list, so it must come before any library is added.
void RunLookups::take_spare_libraries() { state_.fn_libraries = std::move(thread_spare_room().libraries); }

// Returns the tables at the end of a run: cache level and hash memo to the memo that lent them,
// the rest to the thread's room. While an exception unwinds, answers, hashes and frames are left
// out, as their filling may have been cut short.
void RunLookups::give_back_thread_tables() {
  const bool unwinding = std::uncaught_exceptions() != 0;
  if (lender_ != nullptr) {
    std::vector<ResolutionCache> top;
    // The bottom level goes back only if the run counted no modules and still has the level it
    // began with, so its answers hold for other runs too. Levels above it are dropped.
    if (!unwinding && state_.module_count == 0 && !caches_.empty() && caches_.front().id == lent_level_) {
      caches_.resize(1);
      top = std::move(caches_);
    }
    lender_->take_back(std::move(top), unwinding ? std::vector<HashMemo>() : std::move(hash_memo_));
  }
  SpareRoom& room = thread_spare_room();
  // A room filled by another run in the meantime keeps what it has.
  if (room.method_sites.empty()) room.method_sites = std::move(method_sites_);
  if (room.answer_sites.empty()) room.answer_sites = std::move(answer_sites_);
  if (room.call_sites.empty()) room.call_sites = std::move(call_sites_);
  if (room.stacks.empty()) room.stacks = std::move(spare_stacks_);
  // If the lender has just taken the memo, hash_memo_ is empty and fails the size test, so it is
  // parked in one place only.
  if (!unwinding && room.hash_memo.empty() && hash_memo_.size() == kHashMemoSlots) {
    note_parked_block(hash_memo_.data(), true);
    room.hash_memo = std::move(hash_memo_);
  }
  if (!unwinding && program_frames_.idle()) {
    program_frames_.keep_first_chunks();
    room.frames = std::move(program_frames_);
  }
  // The run's libraries go now, as they would with the run; their list's
  // room stays for the thread's next run.
  state_.fn_libraries.clear();
  if (room.libraries.capacity() == 0) room.libraries = std::move(state_.fn_libraries);
}

// Takes over the tables kept between a host's calls. If the thread, the front library or the
// engine's modules have changed, the remembered answers, hashes and sites are thrown away first;
// the spare stacks stay, since they hold no answers.
void RunLookups::borrow_host_tables(HostTables& kept) {
  if (kept.thread != std::this_thread::get_id() || !reaches_kept_modules(kept)) {
    kept.thread = std::this_thread::get_id();
    kept.modules.clear();
    // The front library must be the first entry, because reaches_kept_modules compares it with
    // modules[0].
    kept.modules.push_back(state_.fn_libraries.front());
    for (const auto& m : engine_.global_modules) kept.modules.push_back(m);
    for (const auto& [name, m] : engine_.static_module_table) kept.modules.push_back(m);
    kept.global_stamp = engine_.global_modules.stamp();
    kept.static_stamp = engine_.static_module_table.stamp();
    kept.levels.clear();
    kept.hash_memo.clear();
    kept.method_sites.clear();
    kept.answer_sites.clear();
    kept.call_sites.clear();
  }
  kept.busy = true;
  // Only a single level is taken back; otherwise the run starts with an empty one.
  if (kept.levels.size() == 1) caches_ = std::move(kept.levels);
  kept.levels.clear();
  if (caches_.empty()) caches_.emplace_back();
  lent_level_ = caches_.front().id;
  hash_memo_ = std::move(kept.hash_memo);
  method_sites_ = std::move(kept.method_sites);
  answer_sites_ = std::move(kept.answer_sites);
  call_sites_ = std::move(kept.call_sites);
  spare_stacks_ = std::move(kept.stacks);
}

// Hands the tables back to the host's keeping. The cache level returns only if no module was added
// since `modules_before` was read and its map has not outgrown kMaxKeptAnswers; otherwise `levels`
// stays empty, as borrowing left it, and the next call starts fresh.
void RunLookups::give_back_host_tables(HostTables& kept, std::uint64_t modules_before) {
  const bool unwinding = std::uncaught_exceptions() != 0;
  if (!unwinding && state_.module_count == modules_before && !caches_.empty() &&
      caches_.front().id == lent_level_ && caches_.front().map.size() <= kMaxKeptAnswers) {
    caches_.resize(1);
    kept.levels = std::move(caches_);
  }
  if (!unwinding) kept.hash_memo = std::move(hash_memo_);
  kept.method_sites = std::move(method_sites_);
  kept.answer_sites = std::move(answer_sites_);
  kept.call_sites = std::move(call_sites_);
  kept.stacks = std::move(spare_stacks_);
  // Unlike the thread's list, this one goes back with its libraries still in it.
  kept.libraries = std::move(state_.fn_libraries);
  kept.busy = false;
}

// Gives the memo of answers that hold beyond this run, or null once the run has imports or must
// search, since its answers may then be its own. The run must have at least one library.
SearchMemo* RunLookups::search_memo() {
  if (!state_.import_modules.empty() || state_.force_search) return nullptr;
  // Entering or leaving a captured environ changes the library count or the last library, and the
  // memo is then chosen again.
  if (memo_ == nullptr || memo_libraries_ != state_.fn_libraries.size() ||
      memo_library_ != state_.fn_libraries.back().get()) {
    memo_ = SearchMemo::for_run(engine_, state_);
    memo_libraries_ = state_.fn_libraries.size();
    memo_library_ = state_.fn_libraries.back().get();
  }
  return memo_.get();
}

// Tells whether a function of this hash exists anywhere, for is_def_fn.
bool RunLookups::has_function_hash(std::uint64_t hash) {
  ResolutionCache& cache = top_cache();
  if (const std::optional<ResolvedFn>* known = cache.find(hash)) return known->has_value();
  if (search(hash)) return true;
  // `search` passes over modules that offer nothing globally, so those are asked here. Such a
  // function counts as defined although a plain call does not reach it, which is why only a miss
  // is stored in the cache.
  for (const auto& m : state_.import_modules) {
    if (m->get_flat_fn(hash)) return true;
  }
  for (const auto& [name, m] : engine_.static_module_table) {
    if (m->get_flat_fn(hash)) return true;
  }
  if (cache.mark(hash)) cache.store(hash, std::nullopt);
  return false;
}

// Answers the functions that the engine provides by name. An empty optional means the name is none
// of them and the normal lookup goes on; an error inside the optional means the keyword itself
// failed.
std::optional<EvalResult> NativeCalls::keyword_fn(std::string_view name, std::span<Dynamic*> args, Position pos) {
  const std::size_t n = args.size();
  const auto not_found = [&] {
    return EvalResult(fail(eval_error_with(K::ErrorFunctionNotFound, call_signature_text(name, args), {}, pos)));
  };
  // Answered as not found at once, so that the callers do not go on to look for a registered
  // function of such a name.
  if (name == "Fn" || name == "call" || name == "curry" || name == "eval" || name == "is_def_var") return not_found();
  if (name == "type_of") {
    if (n != 1) return not_found();
    return EvalResult(Dynamic::from_string(engine_.intern(registered_type_name(engine_, args[0]->type_name()))));
  }
  if (name == "is_shared") {
    if (n != 1) return not_found();
    return EvalResult(Dynamic::from_bool(args[0]->tag() == DynamicTag::Shared));
  }
  if (name == "is_def_fn") {
    if (n != 2 && n != 3) return not_found();
    std::string texts[2];
    // Reads all arguments but the last, which is the arity: `is_def_fn("foo", 2)` gives texts[0]
    // as the name, while three arguments give the object's type and then the name.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const Dynamic& c = content(*args[i]);
      if (c.tag() != DynamicTag::Str) return EvalResult(fail(mismatch("string", c.type_name(), pos)));
      texts[i] = c.as_string().str();
    }
    const Dynamic& arity = content(*args[n - 1]);
    if (arity.tag() != DynamicTag::Int) return EvalResult(fail(mismatch("i64", arity.type_name(), pos)));
    // Answered before the cast below, which would turn -1 into a huge argument count.
    if (arity.as_int() < 0) return EvalResult(Dynamic::from_bool(false));
    const std::string& fn_name = n == 2 ? texts[0] : texts[1];
    std::uint64_t h = call_hash({}, fn_name, static_cast<std::size_t>(arity.as_int()));
    // Made the same way as in typed_method_hash, so it matches functions defined for one type of
    // object.
    if (n == 3) h = mix_type_into_fn_hash(h, texts[0]);
    return EvalResult(Dynamic::from_bool(has_function_hash(h)));
  }
  return std::nullopt;
}

// Refuses a shared cell that is being changed, marked by a negative borrow, before the function
// can read it. An object passed by reference is skipped and not counted: with one, args[1] is
// reported as argument #1, while without one args[0] is.
Status data_race_at(std::string_view name, std::span<Dynamic* const> args, bool first_is_ref) {
  for (std::size_t i = first_is_ref ? 1 : 0; i < args.size(); ++i) {
    if (args[i]->tag() == DynamicTag::Shared && args[i]->as_shared().borrow < 0) {
      const std::size_t number = first_is_ref ? i : i + 1;
      return std::unexpected(eval_error_with(
          K::ErrorDataRace, "argument #" + std::to_string(number) + " of function '" + std::string(name) + "'"));
    }
  }
  return {};
}

// Makes an unqualified call: keyword functions first, then a script function, then a native one.
// The bool in the answer tells whether the function worked as a method on its first argument, so
// it is false for the first two.
CallOut RunCalls::call_resolved_fn(const ImmutableString& name, std::optional<TokenKind> op, const CallHashes& hashes,
                              std::span<Dynamic*> args, bool first_is_ref, bool is_method_call, Position pos) {
  if (auto r = call_keyword_fn(name.view(), args, pos)) {
    if (!*r) return std::unexpected(std::move(r->error()));
    return std::pair<Dynamic, bool>(std::move(**r), false);
  }
  KW_TRY(check_data_race(name.view(), args, first_is_ref));
  // Raised only after the keyword functions, which therefore cost no call level here.
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  if (hashes.script) {
    // Must stay in scope through the call, as `found` may point into it.
    std::optional<ResolvedFn> local;
    if (const ResolvedFn* found = script_fn_for(*hashes.script, args, is_method_call, local)) {
      EvalResult r = call_found_script_fn(*found, args, first_is_ref, is_method_call, pos);
      if (!r) return std::unexpected(std::move(r.error()));
      return std::pair<Dynamic, bool>(std::move(*r), false);
    }
  }
  return call_native_fn(name.view(), op, hashes.native, args, first_is_ref, pos);
}

// Refuses a method that may change its object when that object is constant, also when the constant
// lies in a shared cell.
Status check_purity(const Callable& callable, bool method_style, std::string_view name,
                    std::span<Dynamic* const> args, Position pos) {
  if (!method_style || callable.pure || args.empty()) return {};
  const Dynamic& first = *args[0];
  const bool read_only = first.access() == ValueAccess::Constant ||
                         (first.tag() == DynamicTag::Shared && first.as_shared().borrow >= 0 &&
                          content(first).access() == ValueAccess::Constant);
  if (!read_only) return {};
  return std::unexpected(eval_error_with(K::ErrorNonPureMethodCallOnConstant, std::string(name), {}, pos));
}

// Calls a native function without looking for a script one. An empty optional means that none was
// found, which leaves the choice of error or another road to the caller.
std::optional<CallOut> NativeCalls::call_found_native_fn(std::string_view name, std::optional<TokenKind> op, std::uint64_t hash,
                                                 std::span<Dynamic*> args, bool first_is_ref, Position pos) {
  if (Status counted = track(pos); !counted) return CallOut(std::unexpected(std::move(counted.error())));
  if (auto r = call_keyword_fn(name, args, pos)) {
    if (!*r) return CallOut(std::unexpected(std::move(r->error())));
    return CallOut(std::pair<Dynamic, bool>(std::move(**r), false));
  }
  std::optional<ResolvedFn> local;
  const ResolvedFn* found = resolve_fn(local, op, hash, args, true, name);
  if (found == nullptr) return std::nullopt;
  return invoke_native(*found, name, args, first_is_ref, pos);
}

// Calls a native function whose shape is known and checks what it returned and what it changed.
CallOut NativeCalls::invoke_shaped(const ResolvedFn& found, const NativeShape& shape, std::string_view name,
                           std::span<Dynamic*> args, bool first_is_ref, Position pos) {
  const Callable& callable = found.callable;
  const bool method_style = shape.method_style;
  if (!method_style && first_is_ref && !args.empty()) {
    // A function that is no method works on a copy of the variable.
    Dynamic copy = *args[0];
    // The copy lives only in this block, so the caller's pointer must go back before it ends. The
    // inner call gets first_is_ref false, which keeps it from coming here again.
    Dynamic* const variable = std::exchange(args[0], &copy);
    CallOut out = invoke_shaped(found, shape, name, args, false, pos);
    args[0] = variable;
    return out;
  }
  KW_TRY(check_purity(callable, method_style, name, args, pos));
  // Pushing onto an array is checked in proportion to what it added;
  // anything else that may change its object measures it whole. A
  // function that is no method got a copy of it: nothing to check.
  const bool changes_first = first_is_ref && method_style && !args.empty() && !callable.pure;
  const Dynamic* pushed_onto = nullptr;
  std::size_t old_length = 0;
  if (changes_first) {
    const Dynamic& first = content(*args[0]);
    if (first.tag() == DynamicTag::Array && shape.push_like) {
      pushed_onto = &first;
      old_length = first.as_array().size();
    } else {
      // Done before the call, because after an arbitrary change remembered array sizes would be
      // out of date.
      forget_array_sizes();
    }
  }
  EvalResult r = callable.wants_context ? checked_call_in_context(callable, name, found.source, args, pos)
                                        : checked_native_call(callable, nullptr, args, pos);
  if (!r) return std::unexpected(std::move(r.error()));
  if (changes_first) ++object_changes_;
  // The short check holds only if the same array is still in place and has not shrunk; otherwise
  // the whole value is measured below. After a push onto 1000 elements, the check starts at
  // old_length 1000 and so looks at the new one only.
  if (pushed_onto != nullptr && &content(*args[0]) == pushed_onto && pushed_onto->tag() == DynamicTag::Array &&
      pushed_onto->as_array().size() >= old_length) {
    // Without limits there is nothing to check, nor growth to remember
    // for a later check.
    if (data_limits_) {
      const std::uint64_t before = data_size_epoch();
      ArrayGrowth grown;
      KW_TRY(check_array_growth(engine_, pushed_onto->as_array(), old_length, pos, &grown));
      // The epochs before and after the check are stored with the growth, so that a later check
      // can tell whether anything was measured in between.
      last_push_ = PushGrowth{before, data_size_epoch(), grown};
    }
  } else if (changes_first) {
    forget_array_sizes();
    KW_TRY(check_changed_variable(*args[0], pos));
  }
  // For an output function the result is the text to write, and the script gets unit in its place.
  if (shape.output) [[unlikely]] return output_call(name, content(*r), pos);
  return std::pair<Dynamic, bool>(std::move(*r), method_style);
}

// Hands the text to the host's print or debug callback. Without a callback nothing is written and
// a result that is no string passes unnoticed; with one it is a type error.
CallOut NativeCalls::output_call(std::string_view name, const Dynamic& text, Position pos) {
  if (text.tag() != DynamicTag::Str) {
    if ((name == "print" && engine_.print_callback) || (name == "debug" && engine_.debug_callback)) {
      return std::unexpected(eval_error_with(K::ErrorMismatchOutputType, "string", std::string(text.type_name()), pos));
    }
  } else if (name == "print" && engine_.print_callback) {
    engine_.print_callback(text.as_string().view());
  } else if (name == "debug" && engine_.debug_callback) {
    const std::optional<std::string_view> source =
        state_.source_name ? std::optional<std::string_view>(state_.source_name->view()) : std::nullopt;
    engine_.debug_callback(text.as_string().view(), source, pos);
  }
  return std::pair<Dynamic, bool>(Dynamic(), false);
}

// Chooses the error from the internal name, so that the user reads of a property or an index
// instead of a function: "get$width" with one argument reports an unknown property 'width'. Counts
// include the object, so a setter has two. A wrong count gives a malformed-index error.
EvalError NativeCalls::not_found_error(std::string_view name, std::span<Dynamic*> args, Position pos) const {
  const std::size_t n = args.size();
  const auto type_text = [&](std::size_t i) { return std::string(args[i]->type_name()); };
  const auto malformed = [&](std::string text) {
    return box_parse_error(ParseFailure(parse_error_with(ParseError::Kind::MalformedIndexExpr, std::move(text)), pos));
  };
  if (name == "index$get$") {
    if (n == 2) return eval_error_with(K::ErrorIndexingType, type_text(0) + " [" + type_text(1) + "]", {}, pos);
    return malformed("System error: " + std::to_string(n) + " argument(s) found for indexer (should be 2)");
  }
  if (name == "index$set$") {
    if (n == 3) {
      return eval_error_with(K::ErrorIndexingType, type_text(0) + " [" + type_text(1) + "] = " + type_text(2), {},
                             pos);
    }
    return malformed("System error: " + std::to_string(n) + " argument(s) found for index setter (should be 3)");
  }
  if (name.starts_with("get$")) {
    const std::string prop(name.substr(4));
    if (n == 1) {
      return eval_error_with(K::ErrorDotExpr,
                             "Unknown property '" + prop + "' - a getter is not registered for type '" + type_text(0) + "'",
                             {}, pos);
    }
    return malformed("System error: " + std::to_string(n) + " argument(s) found for property getter '" + prop +
                     "' (should be 1)");
  }
  if (name.starts_with("set$")) {
    const std::string prop(name.substr(4));
    if (n == 2) {
      return eval_error_with(K::ErrorDotExpr,
                             "No writable property '" + prop + "' - a setter is not registered for type '" +
                                 type_text(0) + "' to handle '" + type_text(1) + "'",
                             {}, pos);
    }
    return malformed("System error: " + std::to_string(n) + " argument(s) found for property setter '" + prop +
                     "' (should be 2)");
  }
  return eval_error_with(K::ErrorFunctionNotFound, call_signature_text(name, args), {}, pos);
}

// The checks made before a script function's body runs. The caller has already raised call_depth,
// and a depth equal to the limit still runs: with a limit of 64, depth 64 passes and 65 fails.
EvalResult RunCalls::call_script_fn(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env,
                               std::span<Dynamic*> args, Dynamic* this_ptr, Position pos,
                               EnvEntry entry) {
  KW_TRY(track(pos));
  if (state_.call_depth > engine_.max_call_levels) return fail(K::ErrorStackOverflow, pos);
  if (def.params.size() > engine_.max_variables) return fail(K::ErrorTooManyVariables, pos);
  // Comes after the checks, so an empty function still costs an operation and obeys the limits.
  if (def.body.statements.empty()) return Dynamic();
  return script_fn_body(def, env, args, this_ptr, pos, entry);
}

// Joins the parts of a callback's arguments without copying them first. It does not raise
// call_depth as call_linked does, so the caller must have done so.
EvalResult RunCalls::call_linked_parts(const ScriptFnDef& def, const FnPtr& f, Dynamic* this_ptr, std::span<const Dynamic> fixed,
                                  const Dynamic* element, std::span<const Dynamic> extras, Position pos,
                                  CurriedCells cells) {
  const CopiedArguments args{f.curry, fixed, element, extras, cells};
  return call_script_fn_copies(def, f.environ, args, this_ptr, pos, entry_environ(f));
}

// Copies the arguments straight into the frame in the order curried, fixed, element, extras, and
// stops when the parameters are filled. The spans only view the caller's values, which must last
// through the call.
EvalResult RunCalls::call_script_fn_copies(const ScriptFnDef& def, const std::shared_ptr<const CapturedEnviron>& env,
                                      const CopiedArguments& args, Dynamic* this_ptr, Position pos, EnvEntry entry) {
  // call_script_fn's count and checks, then the copies.
  KW_TRY(track(pos));
  if (state_.call_depth > engine_.max_call_levels) return fail(K::ErrorStackOverflow, pos);
  if (def.params.size() > engine_.max_variables) return fail(K::ErrorTooManyVariables, pos);
  if (def.body.statements.empty()) return Dynamic();
  PooledScope pooled(*this);
  VariableScope& frame = *pooled.scope;
  // As script_fn_body takes them: as many as the function has parameters.
  std::size_t room = def.params.size();
  const auto copy = [&](const Dynamic& v) {
    if (room == 0) return;
    --room;
    frame.push_unnamed_copy(v);
  };
  std::span<const Dynamic> curry = args.curry;
  // The general road copies every value, the oracle the lending is held to.
  if (args.cells == CurriedCells::Lent && fast_roads_) {
    // Only the cells at the front can be lent, as values go in by parameter order. With four
    // parameters, curried cell, cell and 5, one fixed value and an element, two cells are lent, 5
    // and the fixed value are copied, and the element finds no room.
    while (!curry.empty() && room != 0 && curry.front().tag() == DynamicTag::Shared) {
      frame.push_lent_cell(curry.front());
      ++pooled.lent;
      --room;
      curry = curry.subspan(1);
    }
  }
  for (const Dynamic& v : curry) copy(v);
  for (const Dynamic& v : args.fixed) copy(v);
  if (args.element != nullptr) copy(*args.element);
  for (const Dynamic& v : args.extras) copy(v);
  return script_fn_in_frame(def, env, frame, this_ptr, pos, entry);
}

// Runs the body with the function's captured imports, libraries and constants in force, then takes
// them away again. The counts taken first mark how far to cut back.
[[gnu::noinline]] EvalResult RunCalls::fn_block_in_environ(const ScriptFnDef& def, const CapturedEnviron& env,
                                                      VariableScope& scope, Dynamic* this_ptr,
                                                      const internal::Program* program, Position pos) {
  const std::size_t imports = state_.import_modules.size();
  const std::size_t libraries = state_.fn_libraries.size();
  const std::size_t caches = caches_.size();
  for (const auto& [name, m] : env.imports) {
    state_.import_names.push_back(name);
    state_.import_modules.push_back(m);
  }
  // Pushed at the end, where `search` looks first, so the function's own libraries go before the
  // caller's.
  for (const auto& lib : env.libraries) state_.fn_libraries.push_back(lib);
  std::shared_ptr<const Map> saved_constants = std::exchange(state_.global_constants, env.constants);
  // A new level keeps answers found among the captured libraries apart from the caller's, who may
  // get other answers for the same hashes.
  caches_.emplace_back();
  EvalResult r = program != nullptr ? run().run_function_body(def, &env, scope, this_ptr, pos, *program)
                                    : fn_block(def, scope, this_ptr);
  // Also removes imports the body added itself. The test matters because resize on a shorter list
  // would fill it up with empty entries.
  if (state_.import_modules.size() > imports) {
    state_.import_names.resize(imports);
    state_.import_modules.resize(imports);
  }
  if (state_.fn_libraries.size() > libraries) state_.fn_libraries.resize(libraries);
  if (caches_.size() > caches) caches_.resize(caches);
  state_.global_constants = std::move(saved_constants);
  return r;
}

// Turns the end of a body into the call's result: Return becomes its value, Exit and system errors
// go on unwrapped, and any other error is wrapped with the function's name so that the chain of
// calls can be read.
EvalResult RunCalls::script_fn_failed(const ScriptFnDef& def, const CapturedEnviron* env, EvalError e,
                                 Position pos) {
  if (e->kind == K::Return) return std::move(e->value);
  if (e->kind == K::Exit || is_system_error(*e)) {
    set_error_position(*e, pos);
    return fail(std::move(e));
  }
  std::string source = state_.source_name ? state_.source_name->str() : std::string();
  // The last captured library, if it has a name, goes before the run's source, since that is where
  // the function was defined.
  if (env && !env->libraries.empty() && env->libraries.back()->module_id) source = env->libraries.back()->module_id->str();
  return fail(in_function_call(def.name.str(), source, std::move(e), pos, def.closure));
}

// Finds the script function behind a pointer without the general lookup. It looks in the run's
// front library, then in the last library of the pointer's environ. Null means only that this
// short way does not fit, as with a different argument count, not that the function is missing.
const ScriptFnDef* RunCalls::linked_script_fn(const FnPtr& f, std::size_t n) const {
  if (f.kind != FnPtrKind::ScriptRef || f.arity != n) return nullptr;
  const auto lookup = [&](const Module& lib) -> const ScriptFnDef* {
    const FnEntry* e = lib.get_fn(f.fn_hash);
    return e != nullptr && e->callable.kind == CallableKind::Script ? e->callable.script.get() : nullptr;
  };
  if (const ScriptFnDef* d = lookup(*state_.fn_libraries.front())) return d;
  if (f.environ && !f.environ->libraries.empty()) return lookup(*f.environ->libraries.back());
  return nullptr;
}

// Calls a function found by linked_script_fn, one level deeper. The arguments are moved into its
// frame, unlike in call_linked_parts.
CallOut RunCalls::call_linked(const ScriptFnDef& def, const FnPtr& f, std::span<Dynamic*> args, Dynamic* this_ptr,
                         Position pos) {
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  auto r = call_script_fn(def, f.environ, args, this_ptr, pos);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::pair<Dynamic, bool>(std::move(*r), false);
}

// Goes straight to the plain function where its form and the arguments allow, and otherwise
// through the std::function. A function of the ContextRef form needs `ctx`, which is dereferenced
// there.
EvalResult call_callable(const Callable& callable, const CallContext* ctx, std::span<Dynamic*> args) {
  const NativePointer& fn = callable.direct.fn;
  using Form = NativePointer::Form;
  switch (fn.form()) {
    case Form::Args: return fn.args_call()(args);
    case Form::Total: if (callable.direct.takes_shared || no_shared_cell(args)) return fn.total_call()(args); break;
    // A table row's own function where no argument is a shared cell, as
    // the row's wrapper calls it then: no std::function between.
    case Form::Context: if (no_shared_cell(args)) return fn.context_call()(ctx, args); break;
    // Functions that call back do so through one nested evaluation per
    // call.
    case Form::ContextRef: {
      const CallbackSession callbacks(*ctx);
      return fn.context_ref_call()(*ctx, args);
    }
    case Form::None: break;
  }
  // Reached by the cases that break: a shared cell among the arguments, or no direct function.
  return (*callable.native)(ctx, args);
}

// Measures a successful result when data limits are set, so a value that is too large becomes an
// error. The position is filled in last, so that this error gets the call's position too.
EvalResult NativeCalls::checked_native_result(EvalResult r, Position pos) {
  if (r && data_limits_) {
    auto checked = checked_value_size(*r, pos);
    if (!checked) r = std::unexpected(std::move(checked.error()));
  }
  if (!r) fill_error_position(*r.error(), pos);
  return r;
}

// Calls a native closure one level deeper; the false says that it did not work as a method on its
// first argument.
CallOut NativeCalls::call_native_closure(const FnPtr& f, std::string_view name, std::span<Dynamic*> args, Position pos) {
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  EvalResult r = call_closure_fn(f, name, args, pos);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::pair<Dynamic, bool>(std::move(*r), false);
}

}  // namespace knotwarden::engine::internal
