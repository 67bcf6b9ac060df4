// The evaluator's Run: its limits, blocks and statements, loops on the
// tree, loop bodies' passes, declarations, assignments, imports and
// try/catch.

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

// Must run while the old value is still in place, since the test reads it. Remembered array sizes
// go only when the drop may free a container; other drops leave them standing.
inline void RunLookups::forget_arrays_in(const Dynamic& dropped) {
  if (drop_may_free_container(dropped)) forget_array_sizes();
}

// The result is remembered under the address of the body's first statement, so the statements must
// stay where they are while the run lasts. An empty body has no such address and gets null, as
// does a run without register programs; callers then walk the tree.
const internal::Program* Run::body_program(std::span<const Stmt> body) {
  if (!register_program_ || body.empty()) return nullptr;
  // One lookup serves both cases: a new key starts out null and is filled below, and a body known
  // to have no program is remembered as null too, so it is not searched for again on the next
  // loop.
  auto [it, fresh] = programs_.try_emplace(body.data());
  if (fresh) {
    if (program_keys_ != nullptr) [[unlikely]] program_keys_->push_back(body.data());
    it->second = known_nested(&internal::ScriptPrograms::loop_body, body).program;
  }
  return it->second;
}

template <class Node>
internal::ScriptPrograms::Found Run::known_nested(internal::ScriptPrograms::Found (internal::ScriptPrograms::*find)(
                                                      Node) const,
                                                  Node node) {
  // The program now running may come from another script's table than the run's own, as when a
  // function of a different script is called. Its table is asked first because the node most
  // likely stands in it.
  const internal::ScriptPrograms* running =
      program_frames_.size() != 0 ? program_frames_.back().program->table : nullptr;
  if (running != nullptr && running != script_programs_.get()) {
    // `known` tells a table that has the node without a program from one that does not have it.
    // The first answer is final even with a null program; only the second goes on to the run's own
    // table.
    if (const internal::ScriptPrograms::Found found = (running->*find)(node); found.known) return found;
  }
  return script_programs_ != nullptr ? (script_programs_.get()->*find)(node) : internal::ScriptPrograms::Found{};
}

// An input's program is found by the same lookup in run_custom_syntax.cpp,
// which links to this copy wherever the two files are compiled apart.
template internal::ScriptPrograms::Found Run::known_nested<const Expr&>(
    internal::ScriptPrograms::Found (internal::ScriptPrograms::*)(const Expr&) const, const Expr&);

// Answers whether a scope entry hides what the node's name would otherwise mean. The parser's
// verdict saves the search by name where it can be relied on.
bool Run::shadows_in(const VariableScope& scope, const VarNode& node) const {
  const std::string_view name = node.name.name.view();
  // Three cases need the full search: the fast roads are off, the parser could not decide, or
  // variables were added behind its back.
  if (!fast_roads_ || node.shadowing == Shadowing::Unknown || state_.force_search) return scope.contains(name);
  if (node.shadowing == Shadowing::Yes) return true;
  // The parser's "no" covers just the entries it knew of. In the scope the run started from, those
  // below `unseen_len_` were there without its knowledge, so they alone are searched by name.
  return &scope == unseen_scope_ && scope.contains_below(unseen_len_, name);
}

EvalResult Run::top_level(VariableScope& scope, const Ast& ast) {
  const std::span<const Stmt> body = ast.body;
  // Held as a local to the end of the call, because the shadowing answers given during the whole
  // body depend on it.
  const UnseenEntries unseen = parser_sees_from(scope);
  // Room at once for the entries the script's own declarations push,
  // beyond the scope's first growth. Not under a bound on the run's
  // memory, which sees the room taken as the entries come.
  if (engine_.max_run_memory == 0) {
    const auto declared =
        static_cast<std::size_t>(std::ranges::count_if(body, [](const Stmt& s) { return s.kind() == StmtKind::Var; }));
    // Clamped at zero, as the subtraction is unsigned and a host's scope may already exceed the
    // limit. With a limit of 20, 15 entries in the scope and 9 declarations, room is taken for
    // min(9, 5) = 5.
    const std::size_t allowed = engine_.max_variables > scope.len() ? engine_.max_variables - scope.len() : 0;
    if (declared > 8) scope.reserve_more(std::min(declared, allowed));
  }
  // Its value, or what a `return` or `exit` gave.
  EvalResult r = top_program_ != nullptr ? top_level_run(scope, *top_program_) : block(scope, body, false);
  // `return` and `exit` travel up as errors so that they unwind every block on the way; here they
  // become the script's ordinary value.
  if (!r && (r.error()->kind == K::Return || r.error()->kind == K::Exit)) return std::move(r.error()->value);
  if (!r && r.error()->kind == K::LoopBreak) {
    return fail(system_error("entered unreachable code: no outer loop scope to break out of"));
  }
  return r;
}

// The checks too costly for each operation, made in a fixed order: operation limit, memory, then
// the host's progress callback. A new budget is set only when all of them pass.
Status RunLimits::track_slow(Position pos) {
  // Zero means no limit, and the limit itself is still allowed: with 100, operation 100 passes and
  // 101 fails.
  if (engine_.max_operations != 0 && state_.op_count > engine_.max_operations) {
    return std::unexpected(make_eval_error(K::ErrorTooManyOperations, pos));
  }
  if (engine_.max_run_memory != 0 && base::thread_bytes_held_since(state_.memory_base) > engine_.max_run_memory) {
    return std::unexpected(eval_error_with(K::ErrorDataTooLarge, std::string(kRunMemoryText), {}, pos));
  }
  // The budget may bring the run here more than once within one turn, for example under a memory
  // bound. `asked_turn_` keeps the callback to one question per turn.
  if (engine_.progress_callback && progress_turn() != asked_turn_) {
    asked_turn_ = progress_turn();
    // Cycles of closures and the cells they capture (let f = 0; f = || f
    // in a loop) go as the run goes, not only at its end.
    collect_grown_shared_cycles();
    // A value from the callback stops the run and is carried in the error for the host to read;
    // nullopt lets the run go on.
    if (std::optional<Dynamic> stop = engine_.progress_callback(state_.op_count)) {
      EvalError e = make_eval_error(K::ErrorTerminated, pos);
      e->value = std::move(*stop);
      return std::unexpected(std::move(e));
    }
  }
  op_budget_ = next_op_budget();
  return {};
}

// The operation count up to which no check is due: the nearest of the points at which some limit
// or callback needs a look.
std::uint64_t RunLimits::next_op_budget() const {
  std::uint64_t budget =
      engine_.max_operations != 0 ? engine_.max_operations : std::numeric_limits<std::uint64_t>::max();
  // The budget is the present count, so the next operation is already past it and memory is looked
  // at again. This makes a memory bound cost a check per operation.
  if (engine_.max_run_memory != 0) return std::min(budget, state_.op_count);
  // Ends just before the next turn begins: with `progress_turn()` at 2 and `progress_every()` at
  // 1000 the budget is 3 * 1000 - 1 = 2999.
  if (engine_.progress_callback) budget = std::min(budget, (progress_turn() + 1) * progress_every() - 1);
  return budget;
}

// Runs a loop body once in a block of its own. The same `program` frame is handed in for each
// pass, so what a pass depends on is set anew here.
Status Run::body_block(VariableScope& scope, std::span<const Stmt> stmts, ProgramFrame* program) {
  if (stmts.empty()) return {};
  const BlockMark mark = enter_block(scope, true);
  Status st;
  if (program != nullptr) {
    // One pass of the body's program: what the walk's passes make of the
    // body, with the same values, counts and errors in the same order.
    // (An import on the pass's own level makes its cache level against
    // this block's.)
    program->pass_mark = &mark;
    // The last pass left the counter where it stopped; without this the next one would not begin
    // at the body's first instruction.
    program->pc = 0;
    if (EvalResult r = run_frames(); !r) [[unlikely]] st = std::unexpected(std::move(r.error()));
  } else {
    st = walk_.passes(*this, scope, stmts, mark.caches);
  }
  // Reached on failure as well, since errors are kept in `st` and not returned early. The pass's
  // variables are therefore gone before the next pass or a catch sees the scope.
  leave_block(scope, mark, true);
  return st;
}

// An import that brings global functions can change what an unqualified call means, so answers
// cached before it may no longer hold. Only the newest import is looked at, so this is called
// after each one.
void Run::imported_into_block(std::size_t caches, bool rewind) {
  if (state_.import_modules.empty() || !state_.import_modules.back()->has_global_functions()) return;
  // Where the block already has a cache level, that level is emptied. A rewinding block without
  // one gets a fresh level, which leaves the outer answers intact for afterwards. Otherwise the
  // level in use is emptied.
  if (caches_.size() > caches) {
    caches_.back() = ResolutionCache{};
  } else if (rewind) {
    caches_.emplace_back();
  } else {
    top_cache() = ResolutionCache{};
  }
}

EvalResult Run::import_stmt(VariableScope& scope, const Stmt& s) {
  const auto& node = s.as<ImportNode>();
  // Tested before the path is evaluated, so an import over the limit has no side effects from its
  // path expression.
  if (state_.module_count >= engine_.max_modules) return fail(K::ErrorTooManyModules, s.own_pos());
  KW_ASSIGN_OR_RETURN(auto raw, input_on_machine(scope, node.path));
  const Dynamic path = flatten(std::move(raw));
  const Position at = expr_start_position(node.path);
  if (path.tag() != DynamicTag::Str) return fail(mismatch("string", path.type_name(), at));
  std::shared_ptr<const Module> found;
  // An embedded module of the same path wins, and the engine's resolver is then not asked at all.
  if (state_.embedded_resolver) {
    const auto it = state_.embedded_resolver->find(path.as_string().view());
    if (it != state_.embedded_resolver->end()) found = it->second;
  }
  if (!found && engine_.module_resolver) {
    auto r = engine_.module_resolver->resolve_raw(engine_, state_, scope, path.as_string().view(), at);
    if (r) {
      found = std::move(*r);
    } else if (r.error()->kind != K::ErrorModuleNotFound) {
      return fail(std::move(r.error()));
    }
  }
  if (!found) return fail(eval_error_with(K::ErrorModuleNotFound, path.as_string().str(), {}, at));
  // The module is held as const and may be shared, so the index is built on an owned value and the
  // result is wrapped again. Imports without an alias skip this work.
  if (!node.alias.name.view().empty() && !found->is_indexed()) {
    Module copy = Module::take_owned(std::move(found));
    copy.build_index();
    found = std::make_shared<const Module>(std::move(copy));
  }
  // Names and modules are parallel vectors: entry i of one belongs to entry i of the other, so
  // they must be pushed and cut back together.
  state_.import_names.push_back(node.alias.name);
  state_.import_modules.push_back(std::move(found));
  ++state_.module_count;
  return Dynamic();
}

// Exporting only marks the scope entry with an alias; the value is read when the module is built.
// Later assignments to the variable therefore still show in the export.
EvalResult Run::export_stmt(VariableScope& scope, const Stmt& s) {
  const auto& node = s.as<ExportNode>();
  const auto at = scope.position_of(node.name.name.view());
  if (!at) return fail(eval_error_with(K::ErrorVariableNotFound, node.name.name.str(), {}, node.name.pos));
  scope.add_alias(*at, node.alias.name.view().empty() ? node.name.name : node.alias.name);
  return Dynamic();
}

// Runs the script as a module inside the current state: the importer's surroundings are set aside,
// the body runs, they are put back, and the exports are then gathered from the scope. Nothing may
// return between setting aside and putting back, or the importer would go on with the module's
// libraries and source name.
EngineResult<Module> Run::module_from_ast(VariableScope& scope, const Ast& ast) {
  // These three lengths mark where the importer's entries end; all beyond them belongs to the
  // module and is cut off afterwards.
  const std::size_t scope_len = scope.len();
  const std::size_t imports = state_.import_modules.size();
  const std::size_t libraries = state_.fn_libraries.size();
  std::optional<ImmutableString> saved_source = std::exchange(state_.source_name, ast.source);
  std::shared_ptr<const EmbeddedModules> saved_resolver = state_.embedded_resolver;
  if (ast.resolver) state_.embedded_resolver = ast.resolver;
  std::shared_ptr<const Map> saved_constants = std::exchange(state_.global_constants, nullptr);
  const std::shared_ptr<const Module> lib = script_library(ast);
  state_.fn_libraries.push_back(lib);
  // The importer's cached resolutions were made against other libraries and imports, so the module
  // starts with one empty level of its own.
  std::vector<ResolutionCache> saved_caches = std::exchange(caches_, std::vector<ResolutionCache>(1));
  EvalResult r = module_body(scope, ast);
  caches_ = std::move(saved_caches);
  // A `return` or `exit` at the module's top level ends the module early without failing it; what
  // it exported until then counts, and the value is dropped.
  if (!r && (r.error()->kind == K::Return || r.error()->kind == K::Exit)) r = Dynamic();
  if (!r && r.error()->kind == K::LoopBreak) {
    r = fail(system_error("entered unreachable code: no outer loop scope to break out of"));
  }
  Module m;
  auto env = std::make_shared<CapturedEnviron>();
  if (r) {
    // Starts at the old length, so the importer's own imports do not become sub-modules. If two
    // imports share a name, the later one stays in `sub_modules`, while `env` keeps both.
    for (std::size_t i = imports; i < state_.import_modules.size(); ++i) {
      env->imports.emplace_back(state_.import_names[i], state_.import_modules[i]);
      m.sub_modules[state_.import_names[i].str()] = state_.import_modules[i];
    }
  }
  // One exchange does two things: the constants the module declared go to its environment, and the
  // importer's map comes back.
  env->constants = std::exchange(state_.global_constants, std::move(saved_constants));
  state_.import_names.resize(std::min(imports, state_.import_names.size()));
  state_.import_modules.resize(std::min(imports, state_.import_modules.size()));
  state_.fn_libraries.resize(std::min(libraries, state_.fn_libraries.size()));
  state_.embedded_resolver = std::move(saved_resolver);
  state_.source_name = std::move(saved_source);
  if (!r) {
    scope.rewind(scope_len);
    return std::unexpected(std::move(r.error()));
  }
  // The whole library goes in, private functions included, so an exported function can still call
  // the private ones it relies on.
  env->libraries.push_back(lib);
  env->programs = script_programs_;
  // Walked from the newest entry down, and a name already set is not set again below. If two
  // entries carry the alias `a`, the later declaration is what importers see.
  for (std::size_t i = scope.len(); i-- > 0;) {
    const std::span<const ImmutableString> aliases = scope.aliases_at(i);
    if (aliases.empty()) continue;
    // The module's own entries are about to be rewound and can be moved from; those below
    // `scope_len` belong to the caller and are copied.
    Dynamic value = i >= scope_len ? std::move(scope.value_at(i)) : scope.value_at(i);
    attach_environ(value, env);
    for (const ImmutableString& alias : aliases) {
      if (m.variables.find(alias.view()) == m.variables.end()) m.set_var(alias.str(), value);
    }
  }
  scope.rewind(scope_len);
  for (const auto& [hash, entry] : lib->functions) {
    // Private functions stay out of the module's table, as do entries that are not script
    // functions.
    if (entry.callable.kind != CallableKind::Script || entry.meta.access != AccessKind::Public) continue;
    const std::uint64_t h = m.set_script_fn(entry.callable.script);
    m.functions.at(h).callable.environ = env;
  }
  m.module_id = ast.source;
  // The flags are cleared so that the index is built for the table as it now stands, functions and
  // sub-modules included.
  m.flags &= static_cast<std::uint8_t>(~(module_flags::kIndexed | module_flags::kIndexedGlobalFunctions));
  m.build_index();
  return m;
}

// Gives the function pointers inside an exported value the module's surroundings, since they will
// be called from scripts with other libraries. An explicit stack replaces recursion, so deeply
// nested values do not use up the native stack.
void Run::attach_environ(Dynamic& root, const std::shared_ptr<const CapturedEnviron>& env) {
  std::vector<Dynamic*> pending{&root};
  while (!pending.empty()) {
    Dynamic* v = pending.back();
    pending.pop_back();
    switch (v->tag()) {
      case DynamicTag::Array:
        for (Dynamic& item : v->as_array_mut()) pending.push_back(&item);
        break;
      case DynamicTag::Map:
        for (auto& [key, item] : v->as_map_mut()) pending.push_back(&item);
        break;
      case DynamicTag::FnPtr: {
        FnPtr& f = v->as_fn_ptr_mut();
        f.environ = env;
        // Curried arguments may themselves be function pointers or hold some, so they are walked
        // too.
        for (Dynamic& item : f.curry) pending.push_back(&item);
        break;
      }
      default: break;
    }
  }
}

EvalResult Run::share_stmt(VariableScope& scope, const Stmt& s) {
  for (const ShareEntry& entry : s.as<ShareNode>().entries) {
    if (engine_.variable_resolver) {
      KW_ASSIGN_OR_RETURN(auto supplied, resolver_value(scope, entry.name.view(), entry.index, entry.pos));
      // A value the host's resolver supplies has no slot in the scope, so there is nothing to turn
      // into a shared cell.
      if (supplied) continue;
    }
    // Index 0 means the parser placed no entry; then, or when its indexes no longer hold, the name
    // decides.
    Dynamic* slot = entry.index != 0 && !state_.force_search ? scope.from_end(entry.index) : scope.find(entry.name.view());
    if (slot == nullptr) return fail(eval_error_with(K::ErrorVariableNotFound, entry.name.str(), {}, entry.pos));
    share_in_place(*slot);
  }
  return Dynamic();
}

// Remembers the last answer, a null one included, so that a loop nested in another does not search
// every module on each start.
const IteratorFactory* Run::registered_iterator(TypeWord type) const {
  // Only without imports: the two stamps notice changes to the engine's own modules but say
  // nothing about the run's import list.
  const bool kept = state_.import_modules.empty();
  KnownIterator& known = known_iterator_;
  if (kept && known.known && known.type == type && known.global_stamp == engine_.global_modules.stamp() &&
      known.static_stamp == engine_.static_module_table.stamp()) {
    return known.factory;
  }
  const IteratorFactory* found = searched_iterator(type);
  if (kept) known = {true, type, engine_.global_modules.stamp(), engine_.static_module_table.stamp(), found};
  return found;
}

// The first match wins: global modules, then imports from newest to oldest, then static modules. A
// later import thus overrides an earlier one, but not a global registration.
const IteratorFactory* Run::searched_iterator(TypeWord type) const {
  for (const auto& m : engine_.global_modules) {
    if (auto it = m->type_iterators.find(type); it != m->type_iterators.end()) return it->second.get();
  }
  for (auto m = state_.import_modules.rbegin(); m != state_.import_modules.rend(); ++m) {
    if (auto it = (*m)->flat_type_iterators.find(type); it != (*m)->flat_type_iterators.end()) return it->second.get();
  }
  for (const auto& [name, m] : engine_.static_module_table) {
    if (auto it = m->flat_type_iterators.find(type); it != m->flat_type_iterators.end()) return it->second.get();
  }
  return nullptr;
}

EvalResult Run::for_loop_over(VariableScope& scope, const ForNode& node, const Dynamic value) {
  const Position expr_pos = expr_start_position(node.flow.expr);
  ItemSource source;
  std::vector<Dynamic> items;  // the built-in iteration of arrays and strings
  std::optional<IntRangeBounds> range;
  // Asked first, so an iterator registered for a type replaces the built-in iteration of that
  // type.
  if (const IteratorFactory* factory = registered_iterator(type_word_of(value))) {
    source = (*factory)(value);
  } else {
    switch (value.tag()) {
      case DynamicTag::Custom:
        range = int_range_bounds(value);
        if (!range) return fail(K::ErrorFor, expr_pos);
        break;
      // The items are copied out before the first pass, so a body that grows or clears the array
      // does not change what is visited.
      case DynamicTag::Array: items.assign(value.as_array().begin(), value.as_array().end()); break;
      case DynamicTag::Str: {
        const std::string& text = value.as_string().str();
        for (std::size_t i = 0; i < text.size();) {
          const auto step = internal::decode_utf8(text, i);
          items.push_back(Dynamic::from_char(step.c));
          // A step of length zero still moves on by one byte; otherwise the loop would never end.
          i += step.len == 0 ? 1 : step.len;
        }
        break;
      }
      default: return fail(K::ErrorFor, expr_pos);
    }
  }
  const std::size_t scope_len = scope.len();
  // The counter goes in before the loop variable, so it sits at `var_slot - 1`, which the passes
  // rely on.
  if (node.counter) scope.push(node.counter->name, ValueAccess::Writable, Dynamic::from_int(0));
  scope.push(node.var.name, ValueAccess::Writable, Dynamic());
  const std::size_t var_slot = scope.len() - 1;
  const Position body_pos = node.flow.body.span.start;
  const bool empty_body = node.flow.body.statements.empty();
  // The passes' frame, where the body is a program.
  const LoopFrame visits(*this, scope, body_program(node.flow.body.statements));
  EvalResult result = Dynamic();
  std::int64_t k = 0;
  // nullopt to go on, else the loop's result.
  auto visit = [&](EvalResult item) -> std::optional<EvalResult> {
    if (empty_body) {
      // Nothing runs per item, but a failed item still ends the loop.
      if (!item) return EvalResult(std::move(item));
      auto t = track(body_pos);
      if (!t) return EvalResult(std::unexpected(std::move(t.error())));
      return std::nullopt;
    }
    if (k == std::numeric_limits<std::int64_t>::max()) {
      return EvalResult(fail(eval_error_with(K::ErrorArithmetic, "for-loop counter overflow: " + std::to_string(k),
                                             {}, node.var.pos)));
    }
    // Written before `k` grows, so the first item has counter 0. Both slots are set again on each
    // pass, whatever the body assigned to them.
    if (node.counter) scope.value_at(var_slot - 1) = Dynamic::from_int(k);
    ++k;
    if (!item) {
      fill_error_position(*item.error(), expr_pos);
      return EvalResult(std::move(item));
    }
    forget_arrays_in(scope.value_at(var_slot));  // the item replaces the last one
    scope.value_at(var_slot) = flatten(std::move(*item));
    return loop_outcome(body_block(scope, node.flow.body.statements, visits.frame()));
  };
  if (source) {
    while (std::optional<EvalResult> item = source()) {
      if (auto out = visit(std::move(*item))) {
        result = std::move(*out);
        break;
      }
    }
  } else if (range) {
    std::optional<EvalResult> out;
    if (!range->empty()) {
      // For 0..3 the last value is 2, for 0..=3 it is 3. The range is known not to be empty, so
      // `end - 1` cannot underflow.
      const std::int64_t last = range->inclusive ? range->end : range->end - 1;
      for (std::int64_t i = range->start;; ++i) {
        out = visit(Dynamic::from_int(i));
        // The end is tested before `++i`, so a range that ends at the largest integer stops there
        // instead of overflowing.
        if (out || i == last) break;
      }
    }
    if (out) result = std::move(*out);
  } else {
    for (Dynamic& item : items) {
      if (auto out = visit(std::move(item))) {
        result = std::move(*out);
        break;
      }
    }
  }
  scope.rewind(scope_len);
  return result;
}

void Run::reset_loop_variable(Dynamic& var, std::int64_t i) {
  forget_arrays_in(var);
  var = Dynamic::from_int(i);
}

// The machine's counterpart of a tree loop's step to its next item, for the innermost entry of
// `loop_items_`. The caller must know that another item is left, as no bound is tested here.
void Run::next_loop_item(VariableScope& scope, ProgramFrame::Try& t) {
  // Raised first, so after pass 0 the number is 1 and item 1 is taken. Each item is moved out and
  // can be visited only once.
  ++t.number;
  Dynamic& var = scope.value_at(t.var_slot);
  forget_arrays_in(var);  // the item replaces the last one
  var = flatten(std::move(loop_items_.back().as_array_mut()[static_cast<std::size_t>(t.number)]));
  if (t.counted) scope.value_at(t.var_slot - 1) = Dynamic::from_int(t.number);
}

Status Run::too_many_variables(const Stmt& s) {
  return std::unexpected(make_eval_error(K::ErrorTooManyVariables, s.own_pos()));
}

// Expects a value that is already evaluated and out of any cell. It either reuses the entry the
// parser named or pushes a new one, and then marks an export.
Status Run::declare_evaluated(VariableScope& scope, const Stmt& s, Dynamic v) {
  const auto& node = s.as<VarNode>();
  const bool constant = (s.flags() & node_flags::kConstant) != 0;
  const ValueAccess mode = constant ? ValueAccess::Constant : ValueAccess::Writable;
  // Only functions read constants through the map, so a script whose libraries hold none skips the
  // copying.
  if (constant && state_.block_depth == 0 &&
      std::ranges::any_of(state_.fn_libraries, [](const auto& lib) { return !lib->functions.empty(); })) {
    // Copied, never changed in place: environments that captured the
    // earlier map keep what they saw.
    auto constants = state_.global_constants ? std::make_shared<Map>(*state_.global_constants) : std::make_shared<Map>();
    Dynamic copy = v;
    copy.set_access_mode(ValueAccess::Constant);
    (*constants)[node.name.name.str()] = std::move(copy);
    state_.global_constants = std::move(constants);
  }
  // A slot index names the entry this declaration reuses; once something
  // the parser could not see added variables (eval), the entry is found
  // by its name instead, or the declaration pushes a new one.
  Dynamic* slot = nullptr;
  if (node.index != 0) {
    slot = state_.force_search ? scope.find(node.name.name.view()) : scope.from_end(node.index);
  }
  if (slot != nullptr) {
    v.set_access_mode(mode);
    *slot = std::move(v);
  } else {
    // Reusing an entry leaves the scope's length alone, so the limit matters only here: with a
    // limit of 10 the eleventh entry is refused.
    if (scope.len() >= engine_.max_variables) return too_many_variables(s);
    scope.push(node.name.name, mode, std::move(v));
  }
  if ((s.flags() & node_flags::kExported) != 0) {
    if (state_.block_depth != 0) {
      return std::unexpected(system_error("entered unreachable code: exported variable not on global level"));
    }
    // Looked up after the entry is in place, so that the alias lands on this declaration.
    if (auto at = scope.position_of(node.name.name.view())) scope.add_alias(*at, node.name.name);
  }
  return {};
}

EvalResult Run::custom_expr(VariableScope& scope, const Expr& e) {
  const auto& node = e.as<CustomExpr>();
  const auto it = engine_.custom_syntax_map.find(node.tokens.front().view());
  if (it == engine_.custom_syntax_map.end() || !it->second.evaluate) {
    auto err = make_eval_error(K::ErrorCustomSyntax, e.pos());
    err->text = "Invalid custom syntax prefix: " + node.tokens.front().str();
    for (const ImmutableString& t : node.tokens) err->tokens.push_back(t.str());
    return fail(std::move(err));
  }
  EvalCallbackContext ctx = callback_context(scope);
  // The callback is a plain function pointer and can capture nothing, so the run travels beside it
  // as `void*` and is cast back here.
  ctx.eval_in_run = [](void* run, VariableScope& s, const Expr& input) {
    return static_cast<Run*>(run)->input_on_machine(s, input);
  };
  ctx.run = this;
  // Compared after the call: a different length means the parser's slot indexes are off and names
  // must be searched from then on.
  const std::size_t before = scope.len();
  // The evaluation function may copy `this` out; the syntax is not a call.
  auto r = it->second.evaluate(ctx, std::span<const Expr>(node.inputs.data(), node.inputs.size()), node.state);
  // Variables the syntax added are not where the parser placed names.
  if (scope.len() != before) state_.force_search = true;
  if (!r) return r;
  if (any_data_limit(engine_)) KW_TRY(checked_value_size(*r, expr_start_position(e)));
  return r;
}

Dynamic* RunLookups::variable_slot(VariableScope& scope, const Expr& e) {
  const auto& v = e.as<VariableNode>();
  if (!state_.force_search) {
    // A small index is kept in the expression itself and read without touching the node; 0 there
    // means the node's own index counts. With byte1 at 3 the slot is `from_end(3)`.
    const std::uint64_t index = e.byte1() != 0 ? e.byte1() : v.index;
    if (index != 0) {
      if (Dynamic* slot = scope.from_end(index)) return slot;
    } else {
      return scope.find_unplaced(v.name.view());
    }
  }
  return scope.find(v.name.view());
}

namespace {
// The name an assignment's errors give its target.
std::string assigned_name(const AssignmentNode& node) {
  return node.lhs.kind() == ExprKind::Variable ? node.lhs.as<VariableNode>().name.str() : std::string("this");
}
}  // namespace

Status Run::assign_value(VariableScope& scope, const AssignmentNode& node, Dynamic value) {
  // Stands for an assignment to `this`; a variable target replaces it below.
  Dynamic* slot = this_;
  const auto name = [&] { return assigned_name(node); };
  if (node.lhs.kind() == ExprKind::Variable) {
    const auto& var = node.lhs.as<VariableNode>();
    if (!var.ns.empty()) return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, name(), {}, node.lhs.pos()));
    KW_ASSIGN_OR_RETURN(auto supplied, resolved_by_callback(scope, node.lhs));
    // A value supplied by the host's callback has no storage in the script, so it is reported as
    // constant.
    if (supplied) return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, name(), {}, node.lhs.pos()));
    slot = variable_slot(scope, node.lhs);
    if (slot == nullptr) {
      // The name exists but is not a variable of the scope. Calling it constant tells the user
      // more than "not found" would.
      if (script_fn_named(var.name.view()) != nullptr || global_module_variable(var.name, node.lhs.pos())) {
        return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, name(), {}, node.lhs.pos()));
      }
      return std::unexpected(eval_error_with(K::ErrorVariableNotFound, name(), {}, node.lhs.pos()));
    }
  }
  return assign_to_slot(*slot, node, std::move(value));
}

Status Run::assign_to_slot(Dynamic& found, const AssignmentNode& node, Dynamic value) {
  Dynamic* slot = &found;
  // A captured variable that a running call holds (a method on it or on a
  // part of it, whose callback assigns to it) takes no assignment: the
  // call would go on in a value that is gone.
  KW_TRY(check_not_borrowed(*slot));
  Dynamic* target = slot;
  // A captured variable's value lives in its shared cell, so writing goes there and every closure
  // holding the cell sees it. Replacing the slot itself would cut that link.
  if (target->tag() == DynamicTag::Shared) target = &target->as_shared_mut().value;
  // Slot and cell each have an access mode, and a constant mark on either one forbids the
  // assignment.
  if (slot->access() == ValueAccess::Constant || target->access() == ValueAccess::Constant) {
    return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, assigned_name(node), {}, node.lhs.pos()));
  }
  if (node.op.op_assign == TokenKind::Equals) {
    // Comes before the overwrite, which may free the old value and arrays inside it.
    forget_array_sizes();
    *target = std::move(value);
    return {};
  }
  auto changed = op_assign(node.op, *target, std::move(value), node.lhs.pos());
  // A closure's capture can hold this variable inside other values whose
  // sizes are remembered; an array's append has just remembered its own.
  if (!target->is_scalar()) {
    if (target->tag() == DynamicTag::Array) {
      forget_container_sizes();
    } else {
      forget_array_sizes();
    }
  }
  return changed;
}

// Tries the cheapest road first: integers in place, a built-in "op=", a registered "op=", and last
// the plain operator with its result stored back. `x` is the target itself, not a copy.
Status RunChains::op_assign(const OpAssignment& op, Dynamic& x, Dynamic y, Position lhs_pos) {
  if (engine_.fast_operators && x.tag() == DynamicTag::Int && y.tag() == DynamicTag::Int) {
    // The counting loops' case, in place; an overflow takes the general
    // path, which makes its error.
    std::int64_t r = 0;
    if (int_op_assign(op.op_assign, x.as_int(), y.as_int(), r)) {
      x.set_int_in_place(r);
      return {};
    }
  }
  std::array<Dynamic*, 2> args{&x, &y};
  if (engine_.fast_operators) {
    // A built-in match is final: its failure is returned and no registered function is tried after
    // it.
    if (auto choice = op_assign_builtin_for(op.op_assign, x.tag(), y.tag())) {
      const CallContext ctx{engine_, op.op_assign_syntax, nullptr, &state_, op.pos};
      auto r = choice->fn(choice->needs_context ? &ctx : nullptr, args);
      if (!r) {
        fill_error_position(*r.error(), op.pos);
        return std::unexpected(std::move(r.error()));
      }
      return {};
    }
  }
  // The "op=" lookup carries no operator token, so a registered "op"
  // still wins over the built-in op-assignment; the built-in binary
  // operator stays the last resort of the "op" call.
  std::optional<CallOut> r = op_assign_call(op, args);
  if (r && !*r) {
    const EvalAltResult& e = *r->error();
    // Only a missing "op=" itself is forgiven. If a registered `+=` exists but calls a missing
    // function `foo`, the error's text does not start with `+=`, and it is passed on.
    if (e.kind != K::ErrorFunctionNotFound || !e.text.starts_with(op.op_assign_syntax)) {
      return std::unexpected(std::move(r->error()));
    }
  }
  if (!r || !*r) {
    // Computes `x op y` and assigns it, so `x += y` works for a type that registers only `+`.
    auto plain = call_native_fn(op.op_syntax, op.op, op.hash_op, args, true, op.pos);
    if (!plain) return std::unexpected(std::move(plain.error()));
    x = flatten(std::move(plain->first));
  }
  if (!x.is_scalar() && any_data_limit(engine_)) KW_TRY(checked_value_size(x, lhs_pos));
  return {};
}

Status Run::begin_catch(VariableScope& scope, const FlowControl& f, EvalAltResult& err, std::size_t& scope_len) {
  // Catching is charged by the size of the texts along the whole chain: texts of 100 and 20 bytes
  // add 120 to the fixed part. A loop that catches long errors thus uses up its operation limit.
  std::uint64_t work = kCaughtErrorWork;
  for (const EvalAltResult* at = &err; at != nullptr; at = at->inner.get()) work += at->text.size() + at->text2.size();
  count_value_work(work);
  // Handed out before any early return, so the caller can rewind to it whether or not a variable
  // is pushed.
  scope_len = scope.len();
  if (f.expr.kind() != ExprKind::Variable) return {};
  Dynamic caught;
  // A value thrown by the script reaches the catch variable unchanged, even from inside nested
  // calls. Other errors are described by a map.
  if (innermost_error(err).kind == K::ErrorRuntime) {
    caught = innermost_error(err).value;
  } else {
    Map m;
    if (engine_.caught_error_texts) engine_.caught_error_texts(err);
    // Taken out of the error before its message is made; it goes into `line` and `position`
    // instead.
    const Position pos = take_error_position(err);
    m["message"] = Dynamic::from_string(err.message());
    if (!pos.is_none()) {
      m["line"] = Dynamic::from_int(pos.line());
      m["position"] = Dynamic::from_int(pos.pos());
    }
    if (state_.source_name) m["source"] = Dynamic::from_string(*state_.source_name);
    dump_error_fields(err, m);
    caught = Dynamic::from_map(std::move(m));
  }
  if (scope.len() >= engine_.max_variables) return std::unexpected(make_eval_error(K::ErrorTooManyVariables, f.expr.pos()));
  scope.push(f.expr.as<VariableNode>().name, ValueAccess::Writable, std::move(caught));
  return {};
}

// A `throw` without a value inside a catch block raises the caught error again, now at the
// position of that `throw`. Any other failure of the block replaces the caught error.
EvalError Run::catch_failed(EvalError caught, EvalError failure) {
  if (failure->kind == K::ErrorRuntime && flatten(failure->value).tag() == DynamicTag::Unit) {
    set_error_position(*caught, failure->pos);
    return caught;
  }
  return failure;
}

}  // namespace knotwarden::engine::internal
