// The evaluator's Run: the calls native functions make back into the
// script (function pointers, their callbacks' arguments, `from_native`),
// a host's call of another script's function, and the nested run a
// native function's callbacks are kept on.

#include <algorithm>
#include <memory>
#include <vector>

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

namespace {

// Whether two runs' import names are the very same strings, cell for
// cell: what holds where a kept run took its caller's names, tested
// without reading a text.
bool same_cells(const std::vector<ImmutableString>& a, const std::vector<ImmutableString>& b) {
  return std::ranges::equal(a, b, [](const ImmutableString& x, const ImmutableString& y) { return x.same_cell(y); });
}

}  // namespace

EvalResult RunCalls::fn_ptr_call(const FnPtr& f, Dynamic* this_ptr, std::vector<Dynamic> own, Position pos) {
  ArgBuf list(f.curry.size() + own.size());
  for (const Dynamic& c : f.curry) list.add(c);
  for (Dynamic& v : own) list.add(std::move(v));
  if (const ScriptFnDef* def = linked_script_fn(f, list.size())) {
    return call_script_fn(*def, f.environ, list.refs(), this_ptr, pos, entry_environ(f));
  }
  if (f.kind == FnPtrKind::NativeClosure) {
    Dynamic this_copy;
    ArgBuf args(list.size() + 1);
    const std::size_t curried = f.curry.size();
    for (std::size_t i = 0; i < curried; ++i) args.add_ref(list.refs()[i]);
    if (this_ptr != nullptr && curried == 0) {
      args.add_ref(this_ptr);
    } else if (this_ptr != nullptr) {
      // Behind curried values the callee gets a copy: it cannot change
      // the caller's `this` then.
      this_copy = *this_ptr;
      args.add_ref(&this_copy);
    }
    for (std::size_t i = curried; i < list.size(); ++i) args.add_ref(list.refs()[i]);
    return call_closure_fn(f, f.name.view(), args.refs(), pos);
  }
  if (this_ptr != nullptr && !f.curry.empty()) {
    if (!has_function_hash(call_hash({}, f.name.view(), list.size()))) {
      Dynamic this_copy = *this_ptr;
      ArgBuf args(list.size() + 1);
      for (std::size_t i = 0; i < f.curry.size(); ++i) args.add_ref(list.refs()[i]);
      args.add_ref(&this_copy);
      for (std::size_t i = f.curry.size(); i < list.size(); ++i) args.add_ref(list.refs()[i]);
      return from_native(f.name.view(), args.refs(), true, false, false, pos);
    }
  }
  ArgBuf args(list.size() + 1);
  if (this_ptr != nullptr) args.add_ref(this_ptr);
  for (Dynamic* v : list.refs()) args.add_ref(v);
  return from_native_pointer(f, args.refs(), this_ptr != nullptr, this_ptr != nullptr, pos);
}

EvalResult RunCalls::fn_ptr_call_parts(const FnPtr& f, Dynamic* this_ptr, std::span<const Dynamic> fixed, const Dynamic* element,
                                  std::span<const Dynamic> extras, Position pos) {
  const std::size_t own = fixed.size() + (element != nullptr ? 1 : 0) + extras.size();
  if (const ScriptFnDef* def = linked_script_fn(f, f.curry.size() + own)) {
    return call_linked_parts(*def, f, this_ptr, fixed, element, extras, pos);
  }
  if (f.kind == FnPtrKind::ByName && f.curry.empty() && this_ptr == nullptr) {
    // fn_ptr_call's way for a pointer by name, without the list between.
    ArgBuf args(own);
    for (const Dynamic& v : fixed) args.add_copy(v);
    if (element != nullptr) args.add_copy(*element);
    for (const Dynamic& v : extras) args.add_copy(v);
    return from_native_pointer(f, args.refs(), false, false, pos);
  }
  std::vector<Dynamic> values(fixed.begin(), fixed.end());
  if (element != nullptr) values.push_back(*element);
  values.insert(values.end(), extras.begin(), extras.end());
  return fn_ptr_call(f, this_ptr, std::move(values), pos);
}

EnvEntry RunCalls::entry_environ(const FnPtr& f) {
  if (!f.environ || f.environ == entry_env_in_force_) return EnvEntry::InForce;
  if (!in_force_already(*f.environ)) return EnvEntry::Enter;
  // Held, so that no other record takes its address.
  entry_env_in_force_ = f.environ;
  return EnvEntry::InForce;
}

// A native function calling back asks for the same name call after call
// (the text of each item it appends); the name's hash is kept. Names too
// long for the room are hashed each time.
std::uint64_t NativeCalls::kept_native_name_hash(std::string_view name, std::size_t n) {
  if (n != native_name_arity_ || name != std::string_view(native_name_.data(), native_name_size_)) {
    native_name_arity_ = n;
    native_name_size_ = name.size() <= native_name_.size() ? name.size() : 0;
    std::copy_n(name.data(), native_name_size_, native_name_.data());
    native_name_hash_ = call_hash({}, name, n);
    if (native_name_size_ != name.size()) native_name_arity_ = ~std::size_t{0};
  }
  return native_name_hash_;
}

EvalResult RunCalls::from_native(std::string_view name, std::span<Dynamic*> args, bool native_only, bool first_is_ref,
                            bool is_method_call, Position pos) {
  // Operator names reach the built-in operators.
  std::optional<TokenKind> op;
  if (!name.empty() && name.size() <= 8) op = lookup_symbol(name);
  const std::size_t n = args.size();
  if (native_only) {
    return drop_flag(call_native_fn(name, op, kept_native_name_hash(name, n), args, first_is_ref, pos));
  }
  CallHashes hashes;
  hashes.native = call_hash({}, name, n);
  hashes.script = is_method_call && n > 0 ? call_hash({}, name, n - 1) : hashes.native;
  return drop_flag(call_resolved_fn(engine_.intern(name), op, hashes, args, first_is_ref, is_method_call, pos));
}

std::optional<EvalResult> NativeCalls::plain_native_call(const RunState& caller, std::string_view name,
                                                 std::span<Dynamic*> args, bool first_is_ref, Position pos) {
  if (caches_.size() != 1 || maybe_keyword_name(name)) return std::nullopt;
  if (!same_cells(state_.import_names, caller.import_names)) {
    return std::nullopt;
  }
  std::optional<TokenKind> op;
  if (!name.empty() && name.size() <= 8) op = lookup_symbol(name);
  const std::size_t n = args.size();
  kept_native_name_hash(name, n);
  // The counters first, as restart_nested takes them: a search may count
  // the modules it meets.
  take_caller_counters(caller);
  std::optional<ResolvedFn> local;
  const ResolvedFn* found = resolve_fn(local, op, native_name_hash_, args, true, name);
  if (found == nullptr || !found->callable.is_native() ||
      (found->callable.wants_context && !found->callable.engine_context_only)) {
    return std::nullopt;
  }
  const NativeShape shape = native_shape(found->callable, name);
  if (shape.output || (first_is_ref && shape.method_style && !found->callable.pure)) return std::nullopt;
  // Held for the call alone, as pause_nested drops the restart's.
  value_work_.emplace(&state_.op_count, value_work_limit(), engine_.max_operations);
  struct Drop {
    std::optional<ValueWorkBudget>& work;
    ~Drop() { work.reset(); }
  } drop{value_work_};
  if (Status counted = track(pos); !counted) return EvalResult(std::unexpected(std::move(counted.error())));
  return drop_flag(invoke_shaped(*found, shape, name, args, first_is_ref, pos));
}

EvalResult RunCalls::host_call(std::shared_ptr<const Module> library, const ScriptFnDef& def, VariableScope& scope,
                          std::span<Dynamic> args, Dynamic tag, Position pos, HostCallMemory* memory) {
  state_.user_tag = std::move(tag);
  auto* kept = static_cast<HostTables*>(memory);
  if (kept != nullptr && kept->busy) kept = nullptr;
  // The list of libraries the last call left, so that a call allocates
  // none of its own.
  if (kept != nullptr) state_.fn_libraries = std::move(kept->libraries);
  state_.fn_libraries.assign(1, std::move(library));
  state_.import_names.clear();
  state_.import_modules.clear();
  state_.global_constants = nullptr;
  state_.embedded_resolver = nullptr;
  state_.force_search = false;
  if (kept == nullptr) {
    if (caches_.empty()) caches_.emplace_back();
    return host_call_body(def, scope, args, pos);
  }
  const std::uint64_t modules_before = state_.module_count;
  borrow_host_tables(*kept);
  struct GiveBack {
    Run& run;
    HostTables& kept;
    std::uint64_t modules_before;
    ~GiveBack() { run.give_back_host_tables(kept, modules_before); }
  } give_back{run(), *kept, modules_before};
  return host_call_body(def, scope, args, pos);
}

EvalResult RunCalls::host_call_body(const ScriptFnDef& def, VariableScope& scope, std::span<Dynamic> args, Position pos) {
  KW_TRY(track(pos));
  if (state_.call_depth > engine_.max_call_levels) return fail(K::ErrorStackOverflow, pos);
  if (def.params.size() > engine_.max_variables) return fail(K::ErrorTooManyVariables, pos);
  const std::size_t base = scope.len();
  const UnseenEntries unseen = parser_sees_from(scope);
  for (std::size_t i = 0; i < def.params.size(); ++i) {
    scope.push(def.params[i], ValueAccess::Writable, i < args.size() ? std::move(args[i]) : Dynamic());
  }
  // The body runs as its program, as any other call of a script function
  // does (a failure comes back already wrapped as the call's); the host's
  // variables beneath the parameters are names the program finds by name.
  const internal::Program* program =
      register_program_ && !def.body.statements.empty() ? fn_program(def) : nullptr;
  EvalResult r = program != nullptr              ? run().run_function_body(def, nullptr, scope, nullptr, pos, *program)
                 : def.body.statements.empty() ? EvalResult(Dynamic())
                                               : fn_block(def, scope, nullptr);
  if (scope.rewind_seeing_containers(base)) forget_array_sizes();
  if (r) return r;
  if (r.error()->kind == K::Exit) return std::move(r.error()->value);
  if (program != nullptr) return r;
  return script_fn_failed(def, nullptr, std::move(r.error()), pos);
}

namespace {

// The caller's holders, each copied only where it holds another module
// than the kept run's from its last call: a call on behalf of a native
// function most often finds the same libraries and imports, and copying
// a holder over an equal one is an atomic count up and one down apiece.
template <class T>
void copy_if_other(std::vector<std::shared_ptr<T>>& to, const std::vector<std::shared_ptr<T>>& from) {
  if (to != from) to = from;
}

template <class T>
void copy_if_other(std::shared_ptr<T>& to, const std::shared_ptr<T>& from) {
  if (to != from) to = from;
}

}  // namespace

void RunLimits::take_caller_depths(const RunState& caller) {
  state_.op_count = caller.op_count;
  state_.module_count = caller.module_count;
  state_.tree_statements = caller.tree_statements;
  state_.tree_expressions = caller.tree_expressions;
  state_.call_depth = caller.call_depth + 1;
  state_.block_depth = caller.block_depth;
  state_.stack_base = caller.stack_base;
  state_.memory_base = caller.memory_base;
  stack_floor_ = stack_floor_of(state_.stack_base);
}

void RunLimits::take_caller_counters(const RunState& caller) {
  take_caller_depths(caller);
  state_.force_search = caller.force_search;
  asked_turn_ = progress_turn();
  op_budget_ = next_op_budget();
}

void RunCalls::restart_nested(const RunState& caller, bool same_modules) {
  // The caller's state, as a copy of it would give (the kept run's own
  // nested evaluation stays its own either way).
  if (!same_tag(state_.user_tag, caller.user_tag)) state_.user_tag = caller.user_tag;
  if (!same_cells(state_.import_names, caller.import_names)) {
    state_.import_names = caller.import_names;
  }
  copy_if_other(state_.import_modules, caller.import_modules);
  copy_if_other(state_.fn_libraries, caller.fn_libraries);
  if (state_.source_name.has_value() != caller.source_name.has_value() ||
      (caller.source_name && !state_.source_name->same_cell(*caller.source_name))) {
    state_.source_name = caller.source_name;
  }
  copy_if_other(state_.embedded_resolver, caller.embedded_resolver);
  copy_if_other(state_.global_constants, caller.global_constants);
  take_caller_counters(caller);
  this_ = nullptr;
  chain_sizes_ = ChainSizes{};
  object_changes_ = 0;
  last_push_ = PushGrowth{};
  entry_env_in_force_.reset();
  unseen_scope_ = nullptr;
  unseen_len_ = 0;
  if (!same_modules || caches_.size() != 1) {
    caches_.clear();
    caches_.emplace_back();
  }
  value_work_.emplace(&state_.op_count, value_work_limit(), engine_.max_operations);
}

}  // namespace knotwarden::engine::internal
