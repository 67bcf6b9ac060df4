// The register machine of the evaluator's Run: making loop bodies, whole
// loops and script functions into programs (register_program.hpp), their
// frames, and the dispatch loop that runs them.

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

inline const Dynamic* Run::in_place_operand(internal::OperandKind kind, internal::Reg place, std::int64_t imm,
                                            VariableScope& scope, Dynamic* regs, Dynamic& scratch) {
  switch (kind) {
    case internal::OperandKind::Register: return &regs[place];
    case internal::OperandKind::Slot: return state_.force_search ? nullptr : scope.from_end(place);
    case internal::OperandKind::Integer: scratch = Dynamic::from_int(imm); return &scratch;
    case internal::OperandKind::Float: scratch = Dynamic::from_float(std::bit_cast<double>(imm)); return &scratch;
  }
  return nullptr;
}

inline bool Run::int_operand(internal::OperandKind kind, internal::Reg place, std::int64_t imm,
                             VariableScope& scope, const Dynamic* regs, std::int64_t& out) const {
  const Dynamic* d = nullptr;
  switch (kind) {
    case internal::OperandKind::Integer: out = imm; return true;
    case internal::OperandKind::Float: return false;
    case internal::OperandKind::Register: d = &regs[place]; break;
    case internal::OperandKind::Slot:
      if (state_.force_search) return false;
      d = scope.from_end(place);
      if (d == nullptr) return false;
      // A closure's capture: the integer in its free cell, as the
      // operator's road would read it out.
      if (d->tag() == DynamicTag::Shared) [[unlikely]] {
        const SharedCell& cell = d->as_shared();
        if (cell.borrow != 0 || cell.value.tag() != DynamicTag::Int) return false;
        out = cell.value.as_int();
        return true;
      }
      break;
  }
  if (d->tag() != DynamicTag::Int) return false;
  out = d->as_int();
  return true;
}

// `!` of a bool and `-` of a number, as the built-in operator makes them
// (a negation that overflows is its to report): false, having done
// nothing, for anything else.
[[gnu::always_inline]] inline bool unary_into(TokenKind tok, const Dynamic& x, Dynamic& out) {
  if (tok == TokenKind::Bang && x.tag() == DynamicTag::Bool) {
    const bool b = !x.as_bool();
    move_into(out, Dynamic::from_bool(b));
    return true;
  }
  if (tok != TokenKind::Minus && tok != TokenKind::UnaryMinus) return false;
  if (x.tag() == DynamicTag::Int && x.as_int() != std::numeric_limits<std::int64_t>::min()) {
    put_int(out, -x.as_int());
    return true;
  }
  if (x.tag() != DynamicTag::Float) return false;
  put_float(out, -x.as_float());
  return true;
}

inline bool Run::int_assigned(VariableScope& scope, const internal::Insn& in, TokenKind tok, std::int64_t v) {
  return int_assigned_at(scope.from_end(in.target), tok, v);
}

inline bool Run::int_assigned_at(Dynamic* slot, TokenKind tok, std::int64_t v) {
  std::int64_t r = v;
  // (A plain `=` drops a script tag the integer had, which the general
  // road does.)
  if (slot == nullptr || slot->tag() != DynamicTag::Int || slot->access() != ValueAccess::Writable ||
      (tok == TokenKind::Equals ? slot->user_tag() != 0 : !int_op_assign(tok, slot->as_int(), v, r))) [[unlikely]] {
    return false;
  }
  slot->set_int_in_place(r);
  return true;
}

// The operator of a typed op-assignment's token (Equals for none).
constexpr TokenKind operator_of_assignment(TokenKind tok) {
  switch (tok) {
    case TokenKind::PlusAssign: return TokenKind::Plus;
    case TokenKind::MinusAssign: return TokenKind::Minus;
    case TokenKind::MultiplyAssign: return TokenKind::Multiply;
    case TokenKind::DivideAssign: return TokenKind::Divide;
    case TokenKind::ModuloAssign: return TokenKind::Modulo;
    default: return TokenKind::Equals;
  }
}

inline bool Run::float_assigned(VariableScope& scope, const internal::Insn& in, TokenKind tok, const Dynamic& v) {
  if (!fast_operators_ || (v.tag() != DynamicTag::Float && v.tag() != DynamicTag::Int)) return false;
  return float_assigned_at(scope.from_end(in.target), tok, v);
}

inline bool Run::float_assigned_at(Dynamic* slot, TokenKind tok, const Dynamic& v) {
  double r = 0;
  if (slot == nullptr || slot->tag() != DynamicTag::Float || slot->access() != ValueAccess::Writable ||
      !float_arithmetic(operator_of_assignment(tok), slot->as_float(), number_of(v), r)) {
    return false;
  }
  slot->set_float_in_place(r);
  return true;
}

inline Dynamic* Run::typed_slot(VariableScope& scope, internal::Reg place) const {
  return state_.force_search ? nullptr : scope.from_end(place);
}

inline void Run::leave_block_of_call(const BlockMark& mark) {
  --state_.block_depth;
  if (caches_.size() > mark.caches) [[unlikely]] caches_.resize(mark.caches);
  if (state_.import_modules.size() > mark.imports) [[unlikely]] {
    state_.import_names.resize(mark.imports);
    state_.import_modules.resize(mark.imports);
  }
  state_.force_search = mark.force_search;
}

inline void Run::end_call(ProgramFrame& f) {
  this_ = f.saved_this;
  state_.force_search = f.saved_force;
  if (f.entry) return;
  if (f.lent_cells != 0) [[unlikely]] f.scope->forget_lent_cells(f.lent_cells);
  if (f.scope->clear_seeing_containers()) forget_array_sizes();
  --frames_in_use_;
  --state_.call_depth;
}

inline const internal::CallSite* Run::program_callee(const ProgramFrame& f, const internal::Insn& in) {
  internal::CallSite& site = f.sites[in.target];
  const ResolutionCache& level = top_cache();
  if (site.level == level.id && site.callee != nullptr &&
      same_source(*static_cast<const ResolvedFn*>(site.found))) [[likely]] {
    return &site;
  }
  return fill_site(site, *static_cast<const FnCallExpr*>(in.node));
}

inline Dynamic* Run::placed_first_arg(VariableScope& scope, std::uint32_t place) {
  if (place != 0 && !state_.force_search) [[likely]] {
    Dynamic* slot = scope.from_end(place);
    if (slot != nullptr && slot->tag() != DynamicTag::Shared && slot->access() != ValueAccess::Constant) [[likely]] {
      return slot;
    }
  }
  return nullptr;
}

inline bool Run::pointer_callee(VariableScope& scope, const ProgramFrame& frame, const internal::Insn& in,
                                std::size_t place, const Dynamic* values, std::size_t n, bool cells_pass,
                                PointerCallee& out) {
  if (engine_.variable_resolver || state_.force_search) return false;
  const Dynamic* slot = scope.from_end(place);
  if (slot == nullptr || slot->tag() != DynamicTag::FnPtr) return false;
  const FnPtr& ptr = slot->as_fn_ptr();
  if ((!cells_pass || ptr.kind != FnPtrKind::ScriptRef) && any_shared(values, n)) return false;
  if (ptr.kind == FnPtrKind::ScriptRef) {
    // (A closure's captures count among its parameters: its pointer's
    // curried cells go first.)
    if (ptr.arity != n + ptr.curry.size()) return false;
    if (!ptr.curry.empty() && !curried_cells_only(ptr)) [[unlikely]] return false;
    const internal::CallSite* found = linked_site(frame, in, ptr);
    if (found == nullptr || (ptr.environ && !in_force_already(*ptr.environ))) return false;
    out = PointerCallee{static_cast<const ScriptFnDef*>(found->found), found->callee, ptr.environ.get(), false,
                        ptr.curry.empty() ? nullptr : &ptr};
    return true;
  }
  if (ptr.kind != FnPtrKind::ByName || !ptr.curry.empty()) return false;
  const internal::CallSite* found = pointer_site(frame, in, ptr, n);
  if (found == nullptr) return false;
  out = PointerCallee{static_cast<const ResolvedFn*>(found->found)->callable.script.get(), found->callee, nullptr, true};
  return true;
}

// Chains of fixed links (`g[i][j] += v`, `m.rows[k].v`, `x = a.b[i]`,
// `a[k] = v`) stepped by reference from the root's slot through the links
// the emitter recorded, without the chain's walk over its syntax. Whatever
// a guard does not know (a getter, a blob, a shared cell, a missing entry,
// a data limit to keep) is left to that walk, which then gives the same
// value, error and counts as it would have from the start.
inline Dynamic* RunChains::path_element(VariableScope& scope, const internal::Program& program,
                                        const internal::Insn& in, const Dynamic* regs, bool writes,
                                        Dynamic* text_char) {
  // Sizes no limit needs, the slot the binder gave, and room for the
  // frames the walk would take, so that neither its depth check nor a
  // limit could have failed where the path went on: at each link the
  // local's own array and an integer index within it, or its map and an
  // entry that exists (by the property, or a string index).
  if (data_limits_ || state_.force_search || !fast_operators_ || stack_mark() < stack_floor_ + kElementRoadStack) {
    return nullptr;
  }
  Dynamic* at = scope.from_end(in.target);
  // (A captured root is a shared cell, which the walk opens under its
  // writer mark; a constant one refuses the change there.)
  if (at == nullptr || (writes && at->access() != ValueAccess::Writable)) return nullptr;
  const auto links = std::span<const internal::ChainLink>(program.chain_links).subspan(
      internal::chain_links_at(in), in.dst);
  for (std::size_t k = 0; k < links.size(); ++k) {
    const internal::ChainLink& link = links[k];
    if (at->tag() == DynamicTag::Array && !link.property) {
      const Dynamic& key = regs[link.index];
      if (key.tag() != DynamicTag::Int) return nullptr;
      Array& items = at->as_array_mut();
      const std::int64_t i = key.as_int();
      const std::int64_t n = static_cast<std::int64_t>(items.size());
      if (i >= n || i < -n) return nullptr;
      at = &items[static_cast<std::size_t>(i >= 0 ? i : n + i)];
      continue;
    }
    if (text_char != nullptr && at->tag() == DynamicTag::Str && !link.property && k + 1 == links.size()) {
      // A read's last link, a character of a text by an integer: made as
      // the walk makes it, from the kept character count.
      const Dynamic& key = regs[link.index];
      if (key.tag() != DynamicTag::Int) return nullptr;
      const ImmutableString& str = at->as_string();
      const auto c = static_cast<std::int64_t>(str.char_count());
      const std::int64_t i = key.as_int();
      const std::int64_t place = i >= 0 ? i : c + i;
      if (i >= c || place < 0) return nullptr;
      *text_char = Dynamic::from_char(
          base::decode_utf8(str.view(), str.byte_of_char(static_cast<std::size_t>(place))).cp);
      return text_char;
    }
    if (at->tag() != DynamicTag::Map) return nullptr;
    std::string_view name = link.key;
    if (!link.property) {
      const Dynamic& key = regs[link.index];
      if (key.tag() != DynamicTag::Str) return nullptr;
      name = key.as_string().view();
    }
    Map& map = at->as_map_mut();
    const auto it = map.find(name);
    // (An absent entry is made by an assignment, and read as unit.)
    if (it == map.end()) return nullptr;
    at = &it->second;
  }
  if (at->tag() == DynamicTag::Shared) return nullptr;
  return at;
}

// A string grown by a string as the built-in append grows it: in its own
// text where nothing else holds it. For a run with no data limit to ask.
inline bool text_grown(Dynamic& target, const Dynamic& value) {
  if (target.tag() != DynamicTag::Str || value.tag() != DynamicTag::Str) return false;
  const ImmutableString& more = value.as_string();
  if (target.as_string().empty()) {
    target.as_string_mut() = more;
  } else if (!more.empty()) {
    target.as_string_mut().append(more);
  }
  return true;
}

inline bool Run::element_updated(const internal::Insn& in, Dynamic& element, Dynamic& value) const {
  if (element.access() == ValueAccess::Constant) return false;
  if (in.tok == TokenKind::Equals) {
    // The walk's assignment of a value out of any cell, to an element that
    // is no cell: it replaces the element, and the sizes no limit keeps
    // need no news.
    if (value.tag() == DynamicTag::Shared || element.tag() == DynamicTag::Shared) return false;
    forget_array_growth();
    element = std::move(value);
    return true;
  }
  if (element.tag() == DynamicTag::Int) {
    std::int64_t r = 0;
    if (value.tag() != DynamicTag::Int || !int_op_assign(in.tok, element.as_int(), value.as_int(), r)) return false;
    element.set_int_in_place(r);
    return true;
  }
  if (element.tag() == DynamicTag::Str) return in.tok == TokenKind::PlusAssign && text_grown(element, value);
  double r = 0;
  if (element.tag() != DynamicTag::Float || (value.tag() != DynamicTag::Float && value.tag() != DynamicTag::Int) ||
      !float_arithmetic(static_cast<const Stmt*>(in.node)->as<AssignmentNode>().op.op, element.as_float(),
                        number_of(value), r)) {
    return false;
  }
  element.set_float_in_place(r);
  return true;
}

inline bool Run::path_read(VariableScope& scope, const internal::Program& program, const internal::Insn& in,
                           Dynamic* regs) {
  Dynamic character;
  const Dynamic* element = path_element(scope, program, in, regs, false, &character);
  if (element == nullptr) return false;
  Dynamic v(*element);
  for (std::size_t k = 0; k < in.b; ++k) regs[in.a + k] = Dynamic();
  move_into(regs[in.a], std::move(v));
  return true;
}

// (Beside element_updated, whose change of the element it makes.)
inline bool Run::path_assigned(VariableScope& scope, const internal::Program& program, const internal::Insn& in,
                               Dynamic* regs) {
  Dynamic* element = path_element(scope, program, in, regs, true);
  if (element == nullptr || !element_updated(in, *element, regs[in.a])) return false;
  ++object_changes_;
  for (std::size_t k = 0; k <= in.b; ++k) regs[in.a + k] = Dynamic();
  return true;
}

inline Run::MethodStep Run::method_on_machine(VariableScope& scope, const internal::Insn& in, Dynamic* regs,
                                              ProgramFrame*& f, EvalError& failure) {
  if (data_limits_ || method_sites_.empty()) return MethodStep::Elsewhere;
  const auto& call = static_cast<const Expr*>(in.node)->as<BinaryExpr>().rhs.as<FnCallExpr>();
  const MethodSite& site = method_sites_[site_index(call)];
  if (site.script == nullptr || site.call != &call) return MethodStep::Elsewhere;
  return map_method_on_machine(scope, in, regs, f, failure);
}

void Run::top_level_program(const Ast& ast) {
  if (!register_program_) return;
  script_programs_ = internal::ScriptPrograms::of(ast, engine_);
  state_.programs = script_programs_;
  if (script_programs_ == nullptr) return;
  take_sites_of(*script_programs_);
  top_program_ = script_programs_->top_level();
}

void RunLookups::take_sites_of(const internal::ScriptPrograms& programs) {
  script_site_count_ = programs.site_count();
  script_sites_ = std::make_unique<internal::CallSite[]>(script_site_count_);
  script_numbering_ = programs.numbering();
  program_sites_.clear();
}

void RunLookups::forget_sites_of(const internal::ScriptPrograms& programs) {
  std::erase_if(program_sites_, [&](const auto& held) { return held.second.table == &programs; });
}

internal::CallSite* RunLookups::other_sites(const internal::Program& p) {
  // A run that took the script's programs without their sites (one nested
  // in the script's run) makes the script's block at its first program of
  // that numbering, as far as the numbering then goes.
  if (script_sites_ == nullptr && script_programs_ != nullptr && p.numbering == script_programs_->numbering()) {
    script_site_count_ = script_programs_->site_count();
    script_sites_ = std::make_unique<internal::CallSite[]>(script_site_count_);
    script_numbering_ = p.numbering;
    if (std::size_t{p.site_base} + p.site_count <= script_site_count_) return script_sites_.get() + p.site_base;
  }
  ProgramSites& held = program_sites_[&p];
  if (held.sites == nullptr) held = {p.table, std::make_unique<internal::CallSite[]>(p.site_count)};
  return held.sites.get();
}

void Run::nested_programs() {
  const std::shared_ptr<const internal::ScriptPrograms>& held = state_.programs;
  if (!register_program_ || held == nullptr) return;
  // (The same engine runs them, unless it was changed since.)
  const std::optional<internal::ProgramRoad> road = internal::program_road(engine_);
  if (!road || road->key != held->key()) return;
  script_programs_ = held;
}

EvalResult Run::top_level_run(VariableScope& scope, const internal::Program& program) {
  const BlockMark mark = enter_block(scope, false);
  EvalResult r = entry_run(scope, program);
  leave_block(scope, mark, false);
  return r;
}

EvalResult Run::entry_run(VariableScope& scope, const internal::Program& program) {
  const std::size_t frames = program_frames_.size();
  ProgramFrame& f = program_frames_.push(&program, sites_for(program));
  f.scope = &scope;
  f.saved_this = this_;
  f.saved_force = state_.force_search;
  EvalResult r = run_frames();
  // (A failure leaves the entry frame for its owner to pop.)
  if (program_frames_.size() > frames) program_frames_.pop();
  return r;
}

[[gnu::noinline]] const internal::Program* Run::fn_program_made(const ScriptFnDef& def, RecentProgram& recent) {
  auto [it, fresh] = fn_programs_.try_emplace(&def);
  if (fresh) it->second = known_function(def).program;
  recent = RecentProgram{&def, it->second};
  return recent.program;
}

internal::ScriptPrograms::Found Run::known_function(const ScriptFnDef& def) {
  if (script_programs_ != nullptr) {
    if (const internal::ScriptPrograms::Found found = script_programs_->function(def); found.known) return found;
  }
  // Another script's function (a module's, a pointer's from elsewhere):
  // the table made for its script on this road, else the function's own.
  const internal::ProgramRoad road = *internal::program_road(engine_);
  std::shared_ptr<const internal::ScriptPrograms> table = def.programs.script();
  internal::ScriptPrograms::Found found;
  if (table != nullptr && table->key() == road.key) found = table->function(def);
  if (!found.known) {
    table = def.programs.alone();
    if (table == nullptr || table->key() != road.key) {
      table = internal::ScriptPrograms::make(def, road);
      def.programs.set_alone(table);
    }
    found = table->function(def);
  }
  if (other_tables_.empty() || other_tables_.back() != table) other_tables_.push_back(std::move(table));
  return found;
}

Status Run::counted_one_by_one(const internal::Program& program, const internal::Insn& in) {
  for (std::size_t k = 0; k < in.counts; ++k) {
    if (!within_budget()) KW_TRY(track_slow(program.positions[in.count_at + k]));
  }
  return {};
}

Status Run::operand_one_by_one(internal::OperandKind kind, internal::Reg place, std::int64_t imm, const Expr& e,
                               Position counted, VariableScope& scope, Dynamic* regs, Dynamic& out) {
  if (kind == internal::OperandKind::Register) {
    out = std::move(regs[place]);
    return {};
  }
  if (!within_budget()) KW_TRY(track_slow(counted));
  if (kind == internal::OperandKind::Integer) {
    out = Dynamic::from_int(imm);
    return {};
  }
  if (kind == internal::OperandKind::Float) {
    out = Dynamic::from_float(std::bit_cast<double>(imm));
    return {};
  }
  if (!state_.force_search) {
    if (const Dynamic* slot = scope.from_end(place)) {
      out = *slot;
      return {};
    }
  }
  KW_ASSIGN_OR_RETURN(out, variable(scope, e));
  return {};
}

Status Run::operands_one_by_one(const internal::Program& program, const internal::Insn& in, VariableScope& scope,
                                Dynamic* regs, Dynamic& x, Dynamic& y) {
  const auto& call = *static_cast<const FnCallExpr*>(in.node);
  std::size_t at = in.count_at + in.counts;
  const bool first_in_place = in.ka != internal::OperandKind::Register;
  KW_TRY(operand_one_by_one(in.ka, in.a, in.imm, call.args[0], program.positions[at], scope, regs, x));
  if (first_in_place) ++at;
  return operand_one_by_one(in.kb, in.b, in.imm, call.args[1], program.positions[at], scope, regs, y);
}

Status Run::assigned_one_by_one(const internal::Program& program, const internal::Insn& in, VariableScope& scope,
                                Dynamic& v) {
  const auto& node = static_cast<const Stmt*>(in.node)->as<AssignmentNode>();
  const std::size_t at = in.count_at + in.counts;
  KW_TRY(operand_one_by_one(in.ka, in.a, in.imm, node.rhs, program.positions[at], scope, nullptr, v));
  if (!within_budget()) KW_TRY(track_slow(program.positions[at + 1]));
  return {};
}

[[gnu::noinline]] const internal::CallSite* Run::fill_site(internal::CallSite& site, const FnCallExpr& call) {
  return site_of_recent(site, *call.hash.script, std::nullopt, 0);
}

const internal::CallSite* Run::site_of_recent(internal::CallSite& site, std::uint64_t hash,
                                              std::optional<ImmutableString> name, std::size_t arity) {
  const ResolutionCache& level = top_cache();
  const ResolutionCache::Recent& recent = level.recent[hash & 15];
  // The level's map where the recent slot holds another hash: which hashes
  // share a slot changes with the hashes' seed from one process to the
  // next, and the road a call takes must not.
  const std::optional<ResolvedFn>* answer = recent.hash == hash ? recent.answer : nullptr;
  if (answer == nullptr) {
    const auto it = level.map.find(hash);
    if (it != level.map.end()) answer = &it->second;
  }
  if (answer == nullptr || !*answer) return nullptr;
  const ResolvedFn& found = **answer;
  if (found.callable.kind != CallableKind::Script || found.callable.environ || !same_source(found)) return nullptr;
  const ScriptFnDef& def = *found.callable.script;
  if (def.body.statements.empty()) return nullptr;
  const internal::Program* callee = fn_program(def);
  if (callee == nullptr) return nullptr;
  site = internal::CallSite{level.id, &found, callee, std::move(name), arity, nullptr, 0};
  return &site;
}

[[gnu::noinline]] EvalResult Run::call_on_tree(const internal::Insn& in, Dynamic* args, Dynamic* by_ref) {
  PooledScope pooled(*this);
  VariableScope& frame = *pooled.scope;
  for (std::size_t k = 0; k < in.b; ++k) frame.push_unnamed(flatten(std::move(args[k])));
  return framed_call_rest(*static_cast<const FnCallExpr*>(in.node), frame, by_ref, in.pos);
}

bool Run::caught_on_machine(ProgramFrame& f, EvalError& failure) {
  while (f.try_count != 0) {
    ProgramFrame::Try& t = f.try_at(f.try_count - 1);
    while (f.open > t.open) leave_block(*f.scope, f.mark(--f.open), true);
    // (A `try`'s record keeps what an earlier record in its place left in
    // `controls`: EnterTry sets only what a `try` reads.)
    if ((t.loop && t.controls) || (!t.loop && t.node == nullptr)) {
      if (raised_control(f, t, failure)) return true;
      if (!t.loop) {
        --f.try_count;
        continue;
      }
    }
    if (t.loop) {
      end_for(*f.scope, t);
      --f.try_count;
      continue;
    }
    if (t.caught) {
      f.scope->rewind(t.scope_len);
      failure = catch_failed(std::move(t.caught), std::move(failure));
      t.caught = nullptr;
      --f.try_count;
      continue;
    }
    if (!catches(*failure)) {
      --f.try_count;
      continue;
    }
    if (Status st = begin_catch(*f.scope, *t.node, *failure, t.scope_len); !st) {
      failure = std::move(st.error());
      --f.try_count;
      continue;
    }
    t.caught = std::move(failure);
    return true;
  }
  return false;
}

void Run::drop_tries(ProgramFrame& f) {
  while (f.try_count != 0) {
    ProgramFrame::Try& t = f.try_at(--f.try_count);
    t.caught = nullptr;
    if (!t.loop) continue;
    if (f.entry) {
      while (f.open > t.open) leave_block(*f.scope, f.mark(--f.open), true);
      end_for(*f.scope, t);
    } else {
      // (The call's frame goes whole just after, entries and all.)
      while (f.open > t.open) leave_block_of_call(f.mark(--f.open));
      leave_block_of_call(t.mark);
      if (t.items) loop_items_.pop_back();
    }
  }
}

void Run::end_for(VariableScope& scope, const ProgramFrame::Try& t) {
  restore_block(scope, t.mark);
  --state_.block_depth;
  scope.rewind(t.scope_len);
  if (t.items) loop_items_.pop_back();
}

// The general road of a binary operator or test (binary_uncharged's, past
// its integer case): its operands read in place (one by one where their
// counts do not fit), integers, then floats, then the operator's built-in
// function; a test's value as JumpIfFalse takes it.
Run::OffLoop Run::binary_off_loop(const internal::Program& program, const internal::Insn& in, VariableScope& scope,
                                  Dynamic* regs, EvalError& failure) {
  const bool test = internal::is_test_binary(in.op);
  const auto to = [&](bool holds) { return holds ? OffLoop::Next : OffLoop::Target; };
  Dynamic scratch_a;
  Dynamic scratch_b;
  const Dynamic* px = &regs[in.a];
  const Dynamic* py = &regs[in.b];
  if (in.tail != 0) {
    px = in_place_operand(in.ka, in.a, in.imm, scope, regs, scratch_a);
    py = in_place_operand(in.kb, in.b, in.imm, scope, regs, scratch_b);
    if (px != nullptr && py != nullptr && state_.op_count + in.tail <= op_budget_) [[likely]] {
      state_.op_count += in.tail;
    } else {
      if (Status st = operands_one_by_one(program, in, scope, regs, scratch_a, scratch_b); !st) [[unlikely]] {
        failure = std::move(st.error());
        return OffLoop::Failed;
      }
      px = &scratch_a;
      py = &scratch_b;
    }
  }
  if (in.local != 0) {
    // A range made for the loop right after (see Emitter::nested_for):
    // of two integers, its bounds handed to the loop's ForPrep instead.
    loop_bounds_.at = nullptr;
    const bool range = in.tok == TokenKind::ExclusiveRange || in.tok == TokenKind::InclusiveRange;
    if (range && px->tag() == DynamicTag::Int && py->tag() == DynamicTag::Int) {
      loop_bounds_ = {&in + 1, IntRangeBounds{px->as_int(), py->as_int(), in.tok == TokenKind::InclusiveRange, false}};
      regs[in.dst] = Dynamic();
      return OffLoop::Next;
    }
  }
  if (px->tag() == DynamicTag::Int && py->tag() == DynamicTag::Int) [[likely]] {
    if (test) {
      if (std::optional<bool> c = int_comparison(in.tok, px->as_int(), py->as_int())) [[likely]] return to(*c);
    } else if (int_binary_into(in.tok, px->as_int(), py->as_int(), regs[in.dst])) [[likely]] {
      return OffLoop::Next;
    }
  }
  // Then floats (either side may be an integer), as the operator's
  // built-in function computes them; nothing else reaches it first.
  if (double x = 0, y = 0; float_pair(*px, *py, x, y)) {
    if (test) {
      if (is_comparison(in.tok)) return to(tolerant_float_compare(in.tok, x, y));
    } else if (double r = 0; float_arithmetic(in.tok, x, y, r)) {
      put_float(regs[in.dst], r);
      return OffLoop::Next;
    }
  }
  // Registers give their values up; locals are copied.
  Dynamic x = in.ka == internal::OperandKind::Register && px == &regs[in.a] ? std::move(regs[in.a]) : *px;
  Dynamic y = in.kb == internal::OperandKind::Register && py == &regs[in.b] ? std::move(regs[in.b]) : *py;
  EvalResult v =
      binary_fast(*static_cast<const FnCallExpr*>(in.node), flatten(std::move(x)), flatten(std::move(y)), in.pos);
  if (!v) [[unlikely]] {
    failure = std::move(v.error());
    return OffLoop::Failed;
  }
  move_into(regs[in.dst], std::move(*v));
  if (!test) return OffLoop::Next;
  // The test's value, as JumpIfFalse takes it.
  const Dynamic& flat = content(regs[in.dst]);
  if (flat.tag() != DynamicTag::Bool) [[unlikely]] {
    failure = mismatch("bool", flat.type_name(), in.pos);
    return OffLoop::Failed;
  }
  const bool c = flat.as_bool();
  regs[in.dst] = Dynamic();
  return to(c);
}

// The general road of an assignment (assign_uncharged's, past its integer
// case): its value read in place (one by one where its counts do not fit),
// then the assignment made as the tree makes it.
Status Run::assign_off_loop(const internal::Program& program, const internal::Insn& in, VariableScope& scope,
                            Dynamic* regs) {
  const auto& node = static_cast<const Stmt*>(in.node)->as<AssignmentNode>();
  Dynamic scratch;
  const Dynamic* pv = &regs[in.a];
  if (in.tail != 0) {
    pv = in_place_operand(in.ka, in.a, in.imm, scope, regs, scratch);
    if (pv != nullptr && state_.op_count + in.tail <= op_budget_) [[likely]] {
      state_.op_count += in.tail;
    } else {
      KW_TRY(assigned_one_by_one(program, in, scope, scratch));
      pv = &scratch;
    }
  }
  // A placed local: a string grown in place, or the assignment made in the
  // slot the binder gave, its name not looked up again.
  Dynamic* slot = state_.force_search ? nullptr : scope.from_end(in.target);
  if (slot != nullptr && slot != pv && !data_limits_ && fast_operators_ && in.tok == TokenKind::PlusAssign &&
      slot->access() == ValueAccess::Writable && (text_grown(*slot, *pv) || number_appended(node.op, *slot, *pv))) {
    return {};
  }
  Dynamic v = in.ka == internal::OperandKind::Register && pv == &regs[in.a] ? std::move(regs[in.a]) : *pv;
  if (slot != nullptr) return assign_to_slot(*slot, node, flatten(std::move(v)));
  return assign_value(scope, node, flatten(std::move(v)));
}

// A script function's call entered on the machine, its call level already
// raised: the levels' bound (and the machine's frames'), then the
// variables', each failing at `pos` with the level given back; else the
// callee's frame from the pool with the cells `curried` lends first, then
// `args` moved in (`unshare`: each out of any shared cell, as the tree
// passes it), pushed above `caller`.
inline Run::ProgramFrame* Run::call_entered(ProgramFrame* caller, const internal::Insn& in,
                                            const internal::Program& program, const ScriptFnDef& def,
                                            std::span<Dynamic> args, bool unshare, const FnPtr* curried,
                                            Position pos, EvalError& failure) {
  if (state_.call_depth > engine_.max_call_levels || program_frames_.size() >= kMaxProgramFrames) [[unlikely]] {
    --state_.call_depth;
    failure = make_eval_error(K::ErrorStackOverflow, pos);
    return nullptr;
  }
  if (def.params.size() > engine_.max_variables) [[unlikely]] {
    --state_.call_depth;
    failure = make_eval_error(K::ErrorTooManyVariables, pos);
    return nullptr;
  }
  VariableScope* frame = take_call_frame();
  const std::uint32_t lent = curried == nullptr || curried->curry.empty() ? 0 : cells_lent(*frame, *curried);
  const std::span<const ImmutableString> names(def.params.data(), def.params.size());
  if (!unshare || !any_shared(args.data(), args.size())) [[likely]] {
    frame->push_moved_named(args.data(), args.size(), names);
  } else {
    for (Dynamic& arg : args) {
      frame->push_unnamed(arg.tag() == DynamicTag::Shared ? flatten_shared(std::move(arg)) : std::move(arg));
    }
    frame->lend_names(names);
  }
  ProgramFrame& callee = push_call_frame(caller, in, program, frame, def, nullptr, pos);
  callee.lent_cells = lent;
  return &callee;
}

// A Call (its row's), with the dispatch loop's count and budget: its first
// argument by reference where it goes so, then the script function its
// site answers entered on the machine (Entered, `f` the callee's frame); a
// native function the name's site answers called here with the count
// charged, or else the call made as framed_call_rest makes it (Elsewhere,
// its value in its register).
inline Run::MethodStep Run::call_step(ProgramFrame*& f, const internal::Insn& in, Dynamic* regs,
                                      VariableScope& scope, std::uint64_t& ops, std::uint64_t& budget, bool charged,
                                      EvalError& failure) {
  const auto spill = [&] { state_.op_count = ops; };
  const auto reload = [&] {
    ops = state_.op_count;
    budget = op_budget_;
  };
  const unsigned own = in.charge - in.counts - in.tail;
  Dynamic* by_ref = nullptr;
  // A first variable that CellRead found a shared cell where it stood
  // (kb Slot, its answer in dst) goes by the value it read.
  if (in.ka == internal::OperandKind::Slot &&
      (in.kb != internal::OperandKind::Slot || !first_read_from_cell(regs[in.dst]))) {
    by_ref = placed_first_arg(scope, static_cast<std::uint32_t>(in.imm));
    if (by_ref == nullptr) [[unlikely]] {
      spill();
      EngineResult<Dynamic*> slot =
          first_variable_arg(scope, static_cast<const FnCallExpr*>(in.node)->args[0], regs[in.a]);
      reload();
      if (!slot) [[unlikely]] {
        // (A failure before the call's count, which is then not made.)
        if (charged) ops -= own;
        failure = std::move(slot.error());
        return MethodStep::Failed;
      }
      by_ref = *slot;
    }
  }
  const internal::CallSite* site = program_callee(*f, in);
  if (site == nullptr) [[unlikely]] {
    if (charged) {
      if (const MethodStep step = native_call_on_machine(in, regs + in.a, by_ref, regs[in.dst], failure);
          step != MethodStep::Elsewhere) {
        return step == MethodStep::Failed ? MethodStep::Failed : MethodStep::Elsewhere;
      }
      ops -= own;
    }
    spill();
    EvalResult v = call_on_tree(in, regs + in.a, by_ref);
    reload();
    if (!v) [[unlikely]] {
      failure = std::move(v.error());
      return MethodStep::Failed;
    }
    move_into(regs[in.dst], std::move(*v));
    return MethodStep::Elsewhere;
  }
  ++cache_hits_;
  // The callee works on a copy of a variable passed by reference (only
  // a container's or a text's counts value work).
  if (by_ref != nullptr) {
    if (by_ref->is_scalar()) [[likely]] {
      regs[in.a] = *by_ref;
    } else {
      spill();
      regs[in.a] = *by_ref;
      reload();
    }
  }
  // framed_call_rest's count (charged, unless it did not fit) and checks, one
  // call level deeper. Only a copy before it can have passed the budget
  // since it was charged: its value work past its bound lifts the count
  // to just over the limit, wherever it stood, and the count then fails
  // here as framed_call_rest's does, after the copy.
  ++state_.call_depth;
  if (charged ? ops > budget && (++ops, true) : ++ops > budget) [[unlikely]] {
    spill();
    Status st = track_slow(in.pos);
    reload();
    if (!st) {
      --state_.call_depth;
      failure = std::move(st.error());
      return MethodStep::Failed;
    }
  }
  spill();
  ProgramFrame* const callee = call_entered(f, in, *site->callee,
                                            *static_cast<const ResolvedFn*>(site->found)->callable.script,
                                            {regs + in.a, in.b}, true, nullptr, in.pos, failure);
  reload();
  if (callee == nullptr) [[unlikely]] return MethodStep::Failed;
  f = callee;
  return MethodStep::Entered;
}

// A PtrCall of a register's pointer (its row's), with the dispatch loop's
// count and budget: a first argument the call reads itself read first as
// its Local would have been (that count made, not yet the call's own);
// then, charged the pointer's count and the call's as it dispatched, the
// call entered on the machine with pointer_call_on_machine's checks, one
// call level deeper (Entered, `f` the callee's frame), or Elsewhere for
// the road of any other method.
inline Run::MethodStep Run::pointer_call_step(ProgramFrame*& f, const internal::Insn& in, Dynamic* regs,
                                              VariableScope& scope, std::uint64_t& ops, std::uint64_t& budget,
                                              EvalError& failure) {
  if (in.ka == internal::OperandKind::Slot) {
    const Dynamic* slot = state_.force_search ? nullptr : scope.from_end(static_cast<std::uint64_t>(in.imm));
    if (slot != nullptr && slot->is_scalar()) [[likely]] {
      regs[in.a] = *slot;
    } else {
      state_.op_count = ops;
      const bool read = pointer_first_arg(scope, in, regs[in.a], failure);
      ops = state_.op_count;
      budget = op_budget_;
      if (!read) [[unlikely]] {
        ops -= in.charge - in.counts - in.tail;
        return MethodStep::Failed;
      }
    }
  }
  state_.op_count = ops;
  MethodStep step = MethodStep::Elsewhere;
  if (PointerCallee c; pointer_callee(scope, *f, in, in.local, regs + in.a, in.b, false, c)) [[likely]] {
    ++state_.call_depth;
    if (c.by_name) ++cache_hits_;
    // The pointer stays in the caller's local while the call runs, which
    // nothing the callee runs can reach: its cells are lent, not copied.
    ProgramFrame* const callee =
        call_entered(f, in, *c.program, *c.def, {regs + in.a, in.b}, false, c.curried,
                     static_cast<const Expr*>(in.node)->as<BinaryExpr>().rhs.pos(), failure);
    if (callee != nullptr) [[likely]] {
      f = callee;
      f->environ = c.environ;
      step = MethodStep::Entered;
    } else {
      step = MethodStep::Failed;
    }
  } else {
    step = pointer_call_on_machine(scope, in, regs, f, failure);
  }
  ops = state_.op_count;
  budget = op_budget_;
  return step;
}

// `call(f, ...)`'s call of the pointer its check left in the placed
// local (imm), entered on the machine one call level deeper (Entered,
// `f` the callee's frame) as `f.call(...)` enters it (pointer_callee):
// what the pointer calls is asked here, at the call, as the general
// road asks it once the values are made, and a closure takes a shared
// cell among them as that road passes it. Anything else is that road's
// (Elsewhere, as past the machine's frames).
inline Run::MethodStep Run::keyword_pointer_step(ProgramFrame*& f, const internal::Insn& in,
                                                 VariableScope& scope, Dynamic* regs, EvalError& failure) {
  PointerCallee c;
  if (program_frames_.size() >= kMaxProgramFrames ||
      !pointer_callee(scope, *f, in, static_cast<std::size_t>(in.imm), regs + in.a + 1, in.b - 1u, true, c)) [[unlikely]] {
    return MethodStep::Elsewhere;
  }
  cache_hits_ += c.by_name ? 1 : 0;
  ++state_.call_depth;
  ProgramFrame* const callee =
      call_entered(f, in, *c.program, *c.def, {regs + in.a + 1, in.b - 1u}, false, c.curried, in.pos, failure);
  if (callee == nullptr) [[unlikely]] return MethodStep::Failed;
  f = callee;
  f->environ = c.environ;
  return MethodStep::Entered;
}

// A RootChainRead of one `.call(...)` link on a pointer by name with
// nothing curried (local 1: `Fn("name").call(...)`), entered on the
// machine as the chain's call of it runs the script function its name's
// cache level answered: the call's count with the dispatch loop's count
// and budget, one call level deeper, the link's values into the callee's
// frame (none in a shared cell), the pointer dropped (Entered, `f` the
// callee's frame). Elsewhere, having done nothing, where the chain's
// walk takes it (as past the machine's frames).
inline Run::MethodStep Run::pointer_link_step(ProgramFrame*& f, const internal::Insn& in, Dynamic* regs,
                                              std::uint64_t& ops, std::uint64_t& budget, EvalError& failure) {
  if (state_.force_search || engine_.variable_resolver || data_limits_ ||
      program_frames_.size() >= kMaxProgramFrames) {
    return MethodStep::Elsewhere;
  }
  const auto& chain = static_cast<const Expr*>(in.node)->as<BinaryExpr>();
  // (ka Integer: the pointer is the chain's root, a constant read from
  // its node; see the emitter's chain_read.)
  Dynamic& root = regs[in.a + in.b];
  const Dynamic& held = in.ka == internal::OperandKind::Integer ? chain.lhs.as<ConstantNode>().value : root;
  if (held.tag() != DynamicTag::FnPtr || held.as_fn_ptr().kind != FnPtrKind::ByName ||
      !held.as_fn_ptr().curry.empty() ||
      any_shared(regs + in.a, in.b)) {
    return MethodStep::Elsewhere;
  }
  const internal::CallSite* site = pointer_site(*f, in, held.as_fn_ptr(), in.b);
  // (The chain's walk past the native stack a run may use fails there.)
  if (site == nullptr || stack_too_deep()) return MethodStep::Elsewhere;
  const Position pos = chain.rhs.pos();
  ++cache_hits_;
  ++state_.call_depth;
  if (++ops > budget) [[unlikely]] {
    state_.op_count = ops;
    Status st = track_slow(pos);
    ops = state_.op_count;
    budget = op_budget_;
    if (!st) {
      --state_.call_depth;
      failure = std::move(st.error());
      return MethodStep::Failed;
    }
  }
  state_.op_count = ops;
  ProgramFrame* const callee =
      call_entered(f, in, *site->callee, *static_cast<const ResolvedFn*>(site->found)->callable.script,
                   {regs + in.a, in.b}, false, nullptr, pos, failure);
  ops = state_.op_count;
  budget = op_budget_;
  if (callee == nullptr) [[unlikely]] return MethodStep::Failed;
  root = Dynamic();
  f = callee;
  return MethodStep::Entered;
}

// A Local's read past its scalar cases: a container's copy (which counts
// value work), a shared cell's value where `b` asks for it out of the
// cell, else the variable as the tree finds it by name.
Status Run::local_read(VariableScope& scope, const internal::Insn& in, Dynamic* regs) {
  if (const Dynamic* slot = state_.force_search ? nullptr : scope.from_end(in.target); slot != nullptr) {
    if (in.b != 0 && slot->tag() == DynamicTag::Shared) [[unlikely]] {
      regs[in.dst] = flatten_shared(Dynamic(*slot));
    } else {
      regs[in.dst] = *slot;
    }
    return {};
  }
  EvalResult v = variable(scope, *static_cast<const Expr*>(in.node));
  if (!v) [[unlikely]] return std::unexpected(std::move(v.error()));
  regs[in.dst] = in.b != 0 ? flatten(std::move(*v)) : std::move(*v);
  return {};
}

// A Method or PtrCall that the machine does not make: the chain's call of
// the local's method with the values made, which makes the call's counts.
Status Run::local_method_called(VariableScope& scope, const internal::Insn& in, Dynamic* regs) {
  InlineValues values;
  for (std::size_t k = 0; k < in.b; ++k) values.add(flatten(std::move(regs[in.a + k])));
  EvalResult v = local_method_call(scope, *static_cast<const Expr*>(in.node), values, in.local);
  if (!v) [[unlikely]] return std::unexpected(std::move(v.error()));
  move_into(regs[in.dst], std::move(*v));
  return {};
}

// A SwitchNext's jump: the item as the tree takes it, the first time (out
// of any shared cell); then the next case whose key takes it, its guard's
// test where it has one to evaluate.
std::size_t Run::switch_next(const internal::Insn& in, Dynamic* regs) {
  std::int64_t tried = regs[in.b].as_int();
  if (tried == 0 && regs[in.a].tag() == DynamicTag::Shared) [[unlikely]] {
    regs[in.a] = flatten_shared(std::move(regs[in.a]));
  }
  const SwitchCasesCollection& cases = static_cast<const SwitchNode*>(in.node)->cases;
  const std::size_t to = internal::next_switch_jump(cases, regs[in.a], tried);
  regs[in.b] = Dynamic::from_int(tried);
  if (to <= cases.expressions.size()) regs[in.a] = Dynamic();
  return to;
}

// A frame's `try`s and loops, then its blocks, left as its program
// returns (a call's, but for its entries, which end_call drops with the
// rest of the frame), then the call ended.
inline void Run::frame_left(ProgramFrame& f) {
  if (f.try_count != 0) [[unlikely]] drop_tries(f);
  if (f.entry) {
    while (f.open != 0) leave_block(*f.scope, f.mark(--f.open), true);
  } else {
    while (f.open != 0) leave_block_of_call(f.mark(--f.open));
  }
  end_call(f);
}

// next_loop_item where what it does needs no count and drops nothing:
// an item in no shared cell replacing a scalar (flatten would give the
// item as it is, and a scalar frees no container).
inline bool Run::item_taken_in_place(VariableScope& scope, ProgramFrame::Try& t) {
  Dynamic& item = loop_items_.back().as_array_mut()[static_cast<std::size_t>(t.number + 1)];
  Dynamic& var = scope.value_at(t.var_slot);
  if (item.tag() == DynamicTag::Shared || !var.is_scalar()) return false;
  ++t.number;
  var = std::move(item);
  if (t.counted) scope.value_at(t.var_slot - 1) = Dynamic::from_int(t.number);
  return true;
}

Run::ForStep Run::for_on_machine(ProgramFrame& f, VariableScope& scope, const internal::Insn& prep, Dynamic& item,
                                 EvalError& failure) {
  const ForNode& node = *static_cast<const ForNode*>(prep.node);
  Dynamic value = flatten(std::move(item));
  item = Dynamic();
  // As for_loop tells an integer range it steps itself from the rest. An
  // array's items, where the array's iterator is the standard one (or
  // there is none), are a range of indexes into the loop's own copy,
  // which the run holds while the loop runs.
  std::optional<IntRangeBounds> range;
  bool items = false;
  if (loop_bounds_.at == &prep && value.tag() == DynamicTag::Unit) {
    // The bounds of the range the Binary before did not make: taken as its
    // value's would be, which is made only for an iterator of its own.
    loop_bounds_.at = nullptr;
    const IntRangeBounds b = loop_bounds_.bounds;
    const IteratorFactory* factory = registered_iterator(b.inclusive ? kInclusiveRangeType : kExclusiveRangeType);
    if (factory == nullptr || (direct_slots_ && steps_int_range(*factory))) {
      range = b;
    } else {
      value = b.inclusive ? make_inclusive_range(b.start, b.end) : make_exclusive_range(b.start, b.end);
    }
  } else if (const IteratorFactory* factory = registered_iterator(type_word_of(value))) {
    if (direct_slots_ && steps_int_range(*factory)) range = int_range_bounds(value);
    items = direct_slots_ && value.tag() == DynamicTag::Array && steps_array_items(*factory);
  } else if (value.tag() == DynamicTag::Custom) {
    range = int_range_bounds(value);
  } else {
    items = value.tag() == DynamicTag::Array;
  }
  if (items) range = IntRangeBounds{0, static_cast<std::int64_t>(value.as_array().size()), false, false};
  if (!range) {
    EvalResult r = for_loop_over(scope, node, std::move(value));
    if (!r) {
      failure = std::move(r.error());
      return ForStep::Failed;
    }
    // Its value in the item's register where the loop's value is wanted.
    if (prep.b != 0) f.regs[prep.a] = std::move(*r);
    return ForStep::Done;
  }
  if (range->empty()) return ForStep::Done;
  ProgramFrame::Try& t = f.try_at(f.try_count++);
  t.node = nullptr;
  t.loop = true;
  t.open = f.open;
  loop_record_controls(t, prep, prep.a, prep.b != 0);
  t.scope_len = scope.len();
  // As for_loop_over: the counter first, then the variable.
  t.counted = node.counter.has_value();
  t.items = items;
  t.typed_misses = 0;
  if (t.counted) scope.push(node.counter->name, ValueAccess::Writable, Dynamic::from_int(0));
  scope.push(node.var.name, ValueAccess::Writable, Dynamic());
  t.var_slot = scope.len() - 1;
  t.mark = enter_block(scope, true);
  t.number = range->start;
  t.first = range->start;
  t.last = range->inclusive ? range->end : range->end - 1;
  if (items) {
    loop_items_.push_back(std::move(value));
    scope.value_at(t.var_slot) = flatten(std::move(loop_items_.back().as_array_mut().front()));
  } else {
    set_loop_variable(scope.value_at(t.var_slot), t.number);
  }
  return ForStep::Entered;
}

// A counting loop's passes of typed instructions, each as its handler's
// typed way makes it (the same helpers, the same charges), until one does
// not take that way: that one goes back to the dispatch loop uncharged,
// which makes it as it makes any. Nothing these instructions do changes
// the scope's length, the frame or the limits, so each instruction's
// operands are found once, as the loop begins here: a step for each, with
// its handler and its operands' places, and the loop's number, the count
// and the budget in this function's own locals.
namespace {
// (Nothing to make or drop: only the steps of a pass are filled, and a
// literal's value is a scalar.)
struct TypedStep {
  const void* run;
  // The operands' places (null: a slot the scope does not have), the
  // value's (a register, a slot), and a literal's value.
  const Dynamic* x;
  const Dynamic* y;
  Dynamic* out;
  const internal::Insn* in;
  const TypedStep* to;
  // Its charge, what the pass's steps from it on charge (a pass's are
  // charged as it begins), and for a jump what the steps it passes over
  // charge.
  std::uint32_t charge;
  std::uint64_t rest;
  std::uint64_t skipped;
  TokenKind tok;
  alignas(Dynamic) unsigned char literal[sizeof(Dynamic)];
  // A declaration's name.
  const ImmutableString* name;
  const Dynamic& imm() const { return *std::launder(reinterpret_cast<const Dynamic*>(literal)); }
  void set_imm(Dynamic v) { ::new (static_cast<void*>(literal)) Dynamic(v); }
};
static_assert(std::is_trivially_destructible_v<TypedStep>);
}  // namespace

// (On a cache line of its own, as the dispatch loop is: where the batch
// it is built in laid it 16 bytes past one, the passes of the counting
// loops that run here whole, a nested sum or nested ifs, ran 9-10 %
// slower with the same instructions.)
[[gnu::aligned(64)]] const internal::Insn* Run::typed_passes(ProgramFrame& f, std::size_t record,
                                                             const internal::Insn* pass, const internal::Insn* from,
                                                             std::uint64_t& ops, bool charged, bool* budget_met) {
  using internal::RegOp;
  const internal::Insn* const code = f.program->code.data();
  const internal::Insn* const body = code + pass->target;
  const std::size_t steps = static_cast<std::size_t>(pass - body) + 1;
  // A counting loop's passes end at its ForLoop, a `while`'s at its jump
  // back. (A loop with a counter keeps the dispatch loop's road, which
  // counts.)
  const bool counting = pass->op == RegOp::ForLoop;
  if (steps > kTypedSteps || (counting && (pass->b != record || f.try_at(record).counted || f.try_at(record).items))) {
    return charged ? nullptr : from;
  }
  Dynamic* const regs = f.regs;
  VariableScope& scope = *f.scope;
  // The pass's declarations push onto the scope, and its blocks' ends and
  // the pass's own end rewind it: each step's slots are counted from the
  // length the scope has where the step stands, known from the steps
  // before it (a block's end, and each way a `break` leaves one early,
  // puts back the length it had; after the jump that ends a way out,
  // the length inside goes on). The room for the most they hold at once
  // is made first, so that no value moves while the steps point at it.
  // (Entered at a counting loop's end, the pass's block is put back
  // first, as ForLoop would.)
  if (counting && charged && pass->a == 0) restore_block(scope, f.try_at(record).mark);
  std::size_t most = 0;
  {
    std::size_t held = 0;
    for (std::size_t k = 0; k < steps; ++k) {
      held += body[k].op == RegOp::Declare ? 1 : 0;
      most = std::max(most, held);
    }
  }
  const std::uint64_t size = scope.len();
  if (size + most > engine_.max_variables) return charged ? nullptr : from;
  if (most != 0) scope.reserve_more(most);
  Dynamic* const values = scope.values();
  std::uint64_t here_len = size;
  const auto slot = [&here_len, values](std::uint64_t n) -> Dynamic* {
    return n - 1 < here_len ? values + here_len - n : nullptr;
  };
  std::array<std::uint64_t, kTypedSteps> opened{};
  std::size_t open = 0;
  std::size_t leaving = 0;
  std::uint64_t inside_len = 0;
  // One more step for each jump out of the pass (a `break`'s): back to
  // the dispatch loop there.
  std::array<TypedStep, kTypedSteps + 4> step;  // (Filled as made.)
  std::size_t exits = steps;
  const auto jump = [&](std::uint32_t target) -> const TypedStep* {
    if (target >= pass->target && target <= pass->target + steps - 1) return &step[target - pass->target];
    for (std::size_t k = steps; k < exits; ++k) {
      if (step[k].in == code + target) return &step[k];
    }
    if (exits == step.size()) return nullptr;
    step[exits].in = code + target;
    step[exits].charge = 0;
    step[exits].rest = 0;
    return &step[exits++];
  };
  for (std::size_t k = 0; k < steps; ++k) {
    const internal::Insn& in = body[k];
    TypedStep& s = step[k];
    s = TypedStep{&&not_taken, nullptr, nullptr, nullptr, &in, nullptr, in.charge, 0, 0, in.tok, {}, nullptr};
    switch (in.op) {
      case RegOp::Count: s.run = &&count_only; break;
      // (Its room is there: see `most`.)
      case RegOp::VarRoom: s.run = &&count_only; break;
      case RegOp::Declare:
        s.out = &regs[in.a];
        s.name = &static_cast<const Stmt*>(in.node)->as<VarNode>().name.name;
        s.run = in.b == 0 ? &&declare_lent : &&declare;
        ++here_len;
        break;
      case RegOp::EnterBlock:
        s.run = &&enter;
        opened[open++] = here_len;
        break;
      case RegOp::LeaveBlock:
        s.run = &&leave;
        if (in.imm == 0) {
          if (open == 0) return charged ? nullptr : from;
          here_len = opened[--open];
        } else {
          // (A way out: the j-th block it leaves is the j-th innermost.)
          if (leaving++ == 0) inside_len = here_len;
          if (leaving > open) return charged ? nullptr : from;
          here_len = opened[open - leaving];
        }
        break;
      case RegOp::Const:
        s.out = &regs[in.dst];
        if (in.node == nullptr) {
          s.set_imm(in.b == 0 ? Dynamic::from_int(in.imm) : Dynamic::from_bool(in.imm != 0));
          s.run = &&constant;
        } else if (in.b != 0) {
          s.set_imm(Dynamic::from_float(std::bit_cast<double>(in.imm)));
          s.run = &&float_constant;
        } else if (static_cast<const Expr*>(in.node)->kind() == ExprKind::StringConstant) {
          s.run = &&text_constant;
        }
        break;
      case RegOp::Local:
        s.x = slot(in.target);
        s.out = &regs[in.dst];
        s.run = &&local;
        break;
      case RegOp::BinarySI:
      case RegOp::BinarySS:
      case RegOp::BinaryRR:
      case RegOp::BinaryRI:
      case RegOp::BinarySF:
      case RegOp::BinaryRF:
      case RegOp::TestSI:
      case RegOp::TestSS:
      case RegOp::TestRR:
      case RegOp::TestRI:
      case RegOp::TestSF:
      case RegOp::TestRF: {
        s.x = in.ka == internal::OperandKind::Register ? &regs[in.a] : slot(in.a);
        s.set_imm(in.kb == internal::OperandKind::Float ? Dynamic::from_float(std::bit_cast<double>(in.imm))
                                                        : Dynamic::from_int(in.imm));
        s.y = in.op == RegOp::BinarySS || in.op == RegOp::TestSS   ? slot(in.b)
              : in.op == RegOp::BinaryRR || in.op == RegOp::TestRR ? &regs[in.b]
                                                                   : &s.imm();
        if (in.op >= RegOp::TestSI) {
          s.to = jump(in.target);
          s.run = &&test;
        } else {
          s.out = &regs[in.dst];
          s.run = &&binary;
        }
        break;
      }
      case RegOp::Unary:
        s.x = &regs[in.a];
        s.out = &regs[in.dst];
        s.run = &&unary;
        break;
      case RegOp::AssignS:
      case RegOp::AssignR:
      case RegOp::AssignI:
        s.set_imm(Dynamic::from_int(in.imm));
        s.y = in.op == RegOp::AssignS ? slot(in.a) : in.op == RegOp::AssignR ? &regs[in.a] : &s.imm();
        s.out = slot(in.target);
        s.run = in.tok == TokenKind::PlusAssign ? &&add : &&assign;
        break;
      case RegOp::Jump:
        if (leaving != 0) {
          here_len = inside_len;
          leaving = 0;
        }
        if (k + 1 == steps && !counting) {
          s.run = &&back;
          break;
        }
        s.to = jump(in.target);
        s.run = &&jump;
        break;
      case RegOp::JumpIfFalse:
        s.out = &regs[in.a];
        s.to = jump(in.target);
        s.run = &&jump_if_false;
        break;
      case RegOp::Drop:
        s.out = &regs[in.a];
        s.run = &&drop;
        break;
      case RegOp::ForLoop:
        if (k + 1 == steps) s.run = &&loop;
        break;
      default: break;
    }
    // (A jump that has no step, past the room for them, or an operand's
    // slot the scope does not have: the dispatch loop's from there.)
    // (A jump back, a loop's inside the pass, likewise: a pass here runs
    // each of its steps once at most.)
    if ((s.run == &&test || s.run == &&jump || s.run == &&jump_if_false) && (s.to == nullptr || s.to <= &s)) {
      s.run = &&not_taken;
    }
    // (A local's read has no second operand.)
    if ((s.run == &&local && s.x == nullptr) ||
        ((s.run == &&binary || s.run == &&test) && (s.x == nullptr || s.y == nullptr))) {
      s.run = &&not_taken;
    }
    if ((s.run == &&add || s.run == &&assign) && (s.y == nullptr || s.out == nullptr)) s.run = &&not_taken;
    // The commonest integer operators each a step of its own, which asks
    // no operator (anything else on to the operator's step).
    if (s.run == &&test) {
      switch (in.tok) {
        case TokenKind::LessThan: s.run = &&test_lt; break;
        case TokenKind::LessThanEqualsTo: s.run = &&test_le; break;
        case TokenKind::GreaterThan: s.run = &&test_gt; break;
        case TokenKind::GreaterThanEqualsTo: s.run = &&test_ge; break;
        case TokenKind::EqualsTo: s.run = &&test_eq; break;
        case TokenKind::NotEqualsTo: s.run = &&test_ne; break;
        default: break;
      }
    } else if (s.run == &&binary) {
      switch (in.tok) {
        case TokenKind::Plus: s.run = &&binary_add; break;
        case TokenKind::Minus: s.run = &&binary_sub; break;
        case TokenKind::Multiply: s.run = &&binary_mul; break;
        case TokenKind::Modulo: s.run = &&binary_mod; break;
        default: break;
      }
    }
  }
  const bool floats = fast_operators_;
  // A string local grown by a string in its own text, as the dispatch
  // loop grows it: where the run keeps no data limit.
  const bool texts = fast_operators_ && !data_limits_;
  for (std::size_t k = steps; k < exits; ++k) step[k].run = &&leave_at;
  // (Jumps go forward only, so a pass runs each of its steps once at
  // most: what a pass charges is all of them, less what its jumps pass.)
  for (std::size_t k = steps; k-- > 0;) step[k].rest = step[k].charge + (k + 1 < steps ? step[k + 1].rest : 0);
  for (std::size_t k = 0; k + 1 < steps; ++k) {
    if (const TypedStep* to = step[k].to; to != nullptr) step[k].skipped = step[k + 1].rest - to->rest;
  }
  const std::uint64_t passes = step[0].rest;
  // (A `while` has no record, no number and no variable.)
  ProgramFrame::Try* const t = counting ? &f.try_at(record) : nullptr;
  std::int64_t number = counting ? t->number : 0;
  const std::int64_t last = counting ? t->last : 0;
  std::int64_t stop = number;
  Dynamic* const var = counting ? &scope.value_at(t->var_slot) : nullptr;
  // Where no step writes the loop's variable and it holds a plain
  // integer, it keeps that kind: each pass only stores its number, and a
  // step that adds the variable reads the number here.
  bool plain_var = counting && var->tag() == DynamicTag::Int && var->user_tag() == 0;
  for (std::size_t k = 0; k < steps; ++k) {
    if ((step[k].run == &&add || step[k].run == &&assign) && step[k].out == var) plain_var = false;
  }
  // Up to two integer or float locals that the pass only changes by
  // op-assignments (no step reads their slots) are held here, in h0 and
  // h1 (d0 and d1 for floats), from the first pass here until a step
  // leaves: their slots are written back at every way out.
  std::array<Dynamic*, 2> hot{};
  std::array<bool, 2> real{};
  std::int64_t h0 = 0;
  std::int64_t h1 = 0;
  double d0 = 0;
  double d1 = 0;
  if (!state_.force_search) {
    for (std::size_t k = 0; k < steps; ++k) {
      TypedStep& s = step[k];
      if ((s.run != &&add && s.run != &&assign) || s.out == var) continue;
      std::size_t h = s.out == hot[0] ? 0 : s.out == hot[1] ? 1 : hot[0] == nullptr ? 0 : hot[1] == nullptr ? 1 : 2;
      if (h == 2) continue;
      if (hot[h] == nullptr) {
        Dynamic* const target = s.out;
        // (A plain `=` of it is made in its slot, which keeps the tag it
        // drops: held, every pass would leave here at that step.)
        const bool read = std::any_of(step.begin(), step.begin() + steps, [target](const TypedStep& o) {
          return o.x == target || o.y == target || (o.out == target && o.in->tok == TokenKind::Equals);
        });
        const bool floats = target->tag() == DynamicTag::Float && fast_operators_;
        // (A variable the pass declares is a new one every pass.)
        if (read || target >= values + size || (target->tag() != DynamicTag::Int && !floats) ||
            target->access() != ValueAccess::Writable) {
          continue;
        }
        hot[h] = target;
        real[h] = floats;
        if (floats) {
          (h == 0 ? d0 : d1) = target->as_float();
        } else {
          (h == 0 ? h0 : h1) = target->as_int();
        }
      }
      const bool adds = s.run == &&add;
      const bool by_var = plain_var && s.y == var;
      if (real[h]) {
        s.run = h == 0 ? (adds ? &&d0_add : &&d0_assign) : (adds ? &&d1_add : &&d1_assign);
      } else {
        s.run = h == 0 ? (adds ? (by_var ? &&h0_add_var : &&h0_add) : (by_var ? &&h0_assign_var : &&h0_assign))
                       : (adds ? (by_var ? &&h1_add_var : &&h1_add) : (by_var ? &&h1_assign_var : &&h1_assign));
      }
    }
  }
  const std::uint64_t budget = op_budget_;
  std::uint64_t count = ops;
  const TypedStep* u = &step[static_cast<std::size_t>(from - body)];
  // Each step's typed way. A pass runs here only where all it may charge
  // fits in the budget (else the dispatch loop's, which finds where among
  // its counts the limit falls); its charge is counted as it begins.
#define KW_TYPED_NEXT(to) \
  do {                    \
    u = (to);             \
    goto* u->run;         \
  } while (false)
#define KW_TYPED_JUMP()     \
  do {                      \
    count -= u->skipped;    \
    KW_TYPED_NEXT(u->to);   \
  } while (false)
  if (charged) {
    if (u->run != &&loop && u->run != &&back) return nullptr;
    goto* u->run;
  }

  if (count + u->rest > budget) goto left;
  count += u->rest;
  KW_TYPED_NEXT(u);
count_only:
  KW_TYPED_NEXT(u + 1);
constant:
  *u->out = u->imm();
  KW_TYPED_NEXT(u + 1);
float_constant:
  put_float(*u->out, u->imm().as_float());
  KW_TYPED_NEXT(u + 1);
text_constant:
  *u->out = Dynamic::from_string(static_cast<const Expr*>(u->in->node)->string_value());
  KW_TYPED_NEXT(u + 1);
local:
  if (!u->x->is_scalar()) goto not_taken;
  *u->out = *u->x;
  KW_TYPED_NEXT(u + 1);
binary:
  if (u->x->tag() == DynamicTag::Int && u->y->tag() == DynamicTag::Int) [[likely]] {
    if (!typed_value(*u->in, u->x->as_int(), u->y->as_int(), regs)) goto not_taken;
  } else if (!float_value(*u->in, *u->x, *u->y, regs)) {
    goto not_taken;
  }
  KW_TYPED_NEXT(u + 1);
test: {
  bool holds = false;
  if (u->x->tag() == DynamicTag::Int && u->y->tag() == DynamicTag::Int) [[likely]] {
    if (!typed_test(*u->in, u->x->as_int(), u->y->as_int(), holds)) goto not_taken;
  } else if (!float_test(*u->in, *u->x, *u->y, holds)) {
    goto not_taken;
  }
  if (holds) KW_TYPED_NEXT(u + 1);
  KW_TYPED_JUMP();
}
// An integer operator's own step: two integers, or the operator's step.
#define KW_TYPED_INTS (u->x->tag() == DynamicTag::Int && u->y->tag() == DynamicTag::Int)
#define KW_TYPED_TEST(op)                                \
  if (KW_TYPED_INTS) [[likely]] {                        \
    if (u->x->as_int() op u->y->as_int()) KW_TYPED_NEXT(u + 1); \
    KW_TYPED_JUMP();                                     \
  }                                                      \
  goto test
test_lt:
  KW_TYPED_TEST(<);
test_le:
  KW_TYPED_TEST(<=);
test_gt:
  KW_TYPED_TEST(>);
test_ge:
  KW_TYPED_TEST(>=);
test_eq:
  KW_TYPED_TEST(==);
test_ne:
  KW_TYPED_TEST(!=);
#undef KW_TYPED_TEST
#define KW_TYPED_ARITHMETIC(overflows)                                                    \
  if (std::int64_t r = 0; KW_TYPED_INTS && !overflows(u->x->as_int(), u->y->as_int(), &r)) [[likely]] { \
    put_int(*u->out, r);                                                                  \
    KW_TYPED_NEXT(u + 1);                                                                 \
  }                                                                                       \
  goto binary
binary_add:
  KW_TYPED_ARITHMETIC(__builtin_add_overflow);
binary_sub:
  KW_TYPED_ARITHMETIC(__builtin_sub_overflow);
binary_mul:
  KW_TYPED_ARITHMETIC(__builtin_mul_overflow);
#undef KW_TYPED_ARITHMETIC
binary_mod:
  // (A zero divisor, and the one quotient that overflows, on to the
  // operator's step, which leaves them to the dispatch loop's error.)
  if (KW_TYPED_INTS) [[likely]] {
    const std::int64_t a = u->x->as_int();
    const std::int64_t b = u->y->as_int();
    if (b != 0 && (b != -1 || a != std::numeric_limits<std::int64_t>::min())) [[likely]] {
      put_int(*u->out, a % b);
      KW_TYPED_NEXT(u + 1);
    }
  }
  goto binary;
#undef KW_TYPED_INTS
unary:
  if (!unary_into(u->tok, *u->x, *u->out)) goto not_taken;
  KW_TYPED_NEXT(u + 1);
// (A `+=` step, told by its token when the steps are made, adds without
// asking which operator.)
#define KW_TYPED_ASSIGN(tok)                                                                                \
  if (u->out == nullptr) __builtin_unreachable();                                                         \
  if (u->y->tag() == DynamicTag::Int && int_assigned_at(u->out, tok, u->y->as_int())) [[likely]] {       \
    KW_TYPED_NEXT(u + 1);                                                                                 \
  }                                                                                                       \
  if (floats && (u->y->tag() == DynamicTag::Float || u->y->tag() == DynamicTag::Int) &&                   \
      float_assigned_at(u->out, tok, *u->y)) {                                                            \
    KW_TYPED_NEXT(u + 1);                                                                                 \
  }                                                                                                       \
  if (!texts || tok != TokenKind::PlusAssign || u->y == u->out || u->out->access() != ValueAccess::Writable || \
      !text_grown(*u->out, *u->y)) {                                                                      \
    goto not_taken;                                                                                       \
  }                                                                                                       \
  KW_TYPED_NEXT(u + 1)
add:
  KW_TYPED_ASSIGN(TokenKind::PlusAssign);
assign:
  KW_TYPED_ASSIGN(u->tok);
#undef KW_TYPED_ASSIGN
jump:
  KW_TYPED_JUMP();
jump_if_false: {
  if (u->out->tag() != DynamicTag::Bool) goto not_taken;
  const bool holds = u->out->as_bool();
  *u->out = Dynamic();
  if (holds) KW_TYPED_NEXT(u + 1);
  KW_TYPED_JUMP();
}
drop:
  *u->out = Dynamic();
  KW_TYPED_NEXT(u + 1);
// A declaration, a block's start and its end, as the dispatch loop makes
// them.
declare_lent:
  // (A number made again from its value: the step before stored it in
  // halves, which a copy of the whole would wait on. The register keeps
  // it, which no step reads before it writes there again.)
  if (u->out->user_tag() == 0) [[likely]] {
    if (u->out->tag() == DynamicTag::Int) [[likely]] {
      scope.push_lent(*u->name, ValueAccess::Writable, Dynamic::from_int(u->out->as_int()));
      KW_TYPED_NEXT(u + 1);
    }
    if (u->out->tag() == DynamicTag::Float) {
      scope.push_lent(*u->name, ValueAccess::Writable, Dynamic::from_float(u->out->as_float()));
      KW_TYPED_NEXT(u + 1);
    }
  }
declare:
  if (u->out->tag() == DynamicTag::Shared) [[unlikely]] goto not_taken;
  if (u->in->b == 0) [[likely]] {
    scope.push_lent(*u->name, ValueAccess::Writable, std::move(*u->out));
  } else {
    scope.push(*u->name, ValueAccess::Writable, std::move(*u->out));
  }
  empty_moved(*u->out);
  KW_TYPED_NEXT(u + 1);
enter:
  f.mark(f.open++) = enter_block(scope, true);
  KW_TYPED_NEXT(u + 1);
leave:
  leave_block(scope, f.mark(--f.open), true);
  KW_TYPED_NEXT(u + 1);
// A held local changed by an integer (the loop's number, or a value in
// its place), as int_assigned changes it; anything else back to its
// slot and to the dispatch loop.
#define KW_TYPED_HOT(h, tok, value)                                                     \
  {                                                                                     \
    std::int64_t y = 0;                                                                 \
    if (!(value)) goto not_taken;                                                       \
    if (std::int64_t r = 0; int_op_assign(tok, h, y, r)) [[likely]] {                   \
      h = r;                                                                            \
      KW_TYPED_NEXT(u + 1);                                                             \
    }                                                                                   \
    goto not_taken;                                                                     \
  }
#define KW_TYPED_HOT_VALUE (u->y->tag() == DynamicTag::Int && (y = u->y->as_int(), true))
// (Each held local's four steps: by a value or by the loop's number, by
// `+=` or by the step's token.)
#define KW_TYPED_HELD(h)                                                  \
  h##_add : KW_TYPED_HOT(h, TokenKind::PlusAssign, KW_TYPED_HOT_VALUE)    \
  h##_assign : KW_TYPED_HOT(h, u->tok, KW_TYPED_HOT_VALUE)                \
  h##_add_var : KW_TYPED_HOT(h, TokenKind::PlusAssign, (y = number, true)) \
  h##_assign_var : KW_TYPED_HOT(h, u->tok, (y = number, true))
KW_TYPED_HELD(h0)
KW_TYPED_HELD(h1)
#undef KW_TYPED_HELD
// A held float local changed by a number, as float_assigned changes it.
#define KW_TYPED_HOT_FLOAT(d, tok)                                                          \
  {                                                                                         \
    const DynamicTag y = u->y->tag();                                                       \
    double r = 0;                                                                           \
    if ((y != DynamicTag::Float && y != DynamicTag::Int) ||                                 \
        !float_arithmetic(operator_of_assignment(tok), d, number_of(*u->y), r)) [[unlikely]] { \
      goto not_taken;                                                                       \
    }                                                                                       \
    d = r;                                                                                  \
    KW_TYPED_NEXT(u + 1);                                                                   \
  }
#define KW_TYPED_HELD_FLOAT(d) \
  d##_add : KW_TYPED_HOT_FLOAT(d, TokenKind::PlusAssign) d##_assign : KW_TYPED_HOT_FLOAT(d, u->tok)
KW_TYPED_HELD_FLOAT(d0)
KW_TYPED_HELD_FLOAT(d1)
#undef KW_TYPED_HELD_FLOAT
#undef KW_TYPED_HOT
#undef KW_TYPED_HOT_VALUE
#undef KW_TYPED_HOT_FLOAT
loop:
  // (A pass that declares puts its block back first, as ForLoop does.)
  if (pass->a == 0) restore_block(scope, t->mark);
  // Passes up to `stop` are known to fit in the budget; past it, as many
  // more as fit from the count here, or back to the dispatch loop.
  if (number == stop) [[unlikely]] {
    if (number == last) goto done;
    const std::uint64_t room = count < budget ? budget - count : 0;
    const std::uint64_t fit = passes == 0 ? std::numeric_limits<std::uint64_t>::max() : room / passes;
    if (fit == 0) {
      set_loop_variable(*var, ++number);
      u = &step[0];
      goto left;
    }
    const auto left_passes = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(number);
    stop = static_cast<std::int64_t>(static_cast<std::uint64_t>(number) + std::min(fit, left_passes));
  }
  if (plain_var) [[likely]] {
    var->set_int_in_place(++number);
  } else {
    set_loop_variable(*var, ++number);
  }
  count += passes;
  KW_TYPED_NEXT(&step[0]);
back:
  // A `while`'s next pass, where all it may charge fits (else the
  // dispatch loop's, from its first instruction).
  if (count + passes > budget) [[unlikely]] {
    if (budget_met != nullptr) *budget_met = true;
    u = &step[0];
    goto left;
  }
  count += passes;
  KW_TYPED_NEXT(&step[0]);
#undef KW_TYPED_NEXT
#undef KW_TYPED_JUMP
not_taken:
  // What the pass charged from it on back, for the dispatch loop makes it.
  count -= u->rest;
  if (counting) ++t->typed_misses;
  goto left;
leave_at:
left:
  from = u->in;
  goto out;
done:
  // (After the loop's last pass: on from its ForLoop.)
  from = pass + 1;
out:
  if (hot[0] != nullptr) real[0] ? hot[0]->set_float_in_place(d0) : hot[0]->set_int_in_place(h0);
  if (hot[1] != nullptr) real[1] ? hot[1]->set_float_in_place(d1) : hot[1]->set_int_in_place(h1);
  if (counting) t->number = number;
  ops = count;
  return from;
}

// The dispatch loop's layout. GCC gives a computed goto's targets even
// odds, so each label added to the table re-weights every handler, and the
// block order and placement that follow from those weights move: an
// instruction added for a rare shape used to move, and slow, loops that
// never run it. So the table's targets are the hot handlers only
// (arithmetic, compares, jumps, locals read and written, calls, loops),
// `hot` in the opcode list, and a fixed set: every other instruction's
// entry is one cold label, `rare`, which picks the handler with a switch
// of its own. An instruction is rare unless its row says `hot`; a rare
// one adds a case to that switch, whose odds are its own, and no target
// to the table. The column is read by the preprocessor, not as a
// constexpr list: taking a label's address at all makes it a target, even
// in a branch that folds away, so the table's entries must be chosen
// before the compiler sees them.
#define KW_IF_HOT_hot(hot, cold) hot
#define KW_IF_HOT_rare(hot, cold) cold
#define KW_IF_HOT(heat, hot, cold) KW_IF_HOT_##heat(hot, cold)
constexpr bool hot_handler(RegOp op) {
  switch (op) {
#define KW_REGISTER_OP_HOT(name, cost, heat, ...) \
  case RegOp::name:                          \
    return KW_IF_HOT(heat, true, false);
    KW_REGISTER_OPS(KW_REGISTER_OP_HOT)
#undef KW_REGISTER_OP_HOT
  }
  return false;
}
// The instructions whose own operations, where they do not fit in the
// budget, the dispatch loop hands to the road that makes them one by one
// (see over_budget): every row of a cost is one of them.
constexpr bool charged_on_their_roads(RegOp op) {
  switch (op) {
    case RegOp::Call:
    case RegOp::Method:
    case RegOp::PtrCall:
    case RegOp::Push:
    case RegOp::PushEntry:
    case RegOp::PushItem:
    case RegOp::ThisProp:
    case RegOp::PathAssign:
    case RegOp::PathRead: return true;
    default: return false;
  }
}
static_assert([] {
  for (std::size_t k = 0; k < std::size(internal::kRegOpCost); ++k) {
    if (internal::kRegOpCost[k] != 0 && !charged_on_their_roads(static_cast<RegOp>(k))) return false;
  }
  return true;
}());
// A handler's label, checked against the marks. A hot one's is the table's
// target; a rare one's is reached from `rare` only (or by a hot handler
// that hands its instruction on), so its address is never taken.
#if defined(__clang__)
#define KW_HOT_OP(name) op_##name: static_assert(hot_handler(RegOp::name));
#define KW_COLD_OP(name) op_##name: static_assert(!hot_handler(RegOp::name));
#else
#define KW_HOT_OP(name) \
  op_##name:            \
  __attribute__((hot)); \
  static_assert(hot_handler(RegOp::name));
#define KW_COLD_OP(name) \
  op_##name:             \
  __attribute__((cold)); \
  static_assert(!hot_handler(RegOp::name));
#endif

// The dispatch loop's steps (run_frames' locals: the count `ops` and its
// `budget`, the instruction `in`, the frame's `code` and `failure`).
// The count written back before anything else may count, and read again
// after it.
#define KW_SPILL() (state_.op_count = ops)
#define KW_RELOAD() (ops = state_.op_count, budget = op_budget_)
// The innermost running `for` loop's number back to its record, where the
// dispatch loop holds it (see ForLoop): before the frame changes (a call,
// a return, a failure, a step out of line that may enter a frame or reach
// the frame's records) and where the loop ends.
#define KW_LOOP_SPILL() \
  (loop_in != nullptr ? (void)(f->try_at(loop_in->b).number = loop_number, loop_in = nullptr) : (void)0)
// The frame's code, registers and scope read again where `f` changed (a
// callee entered, a return, a failure passed to a caller).
#define KW_FRAME() (code = f->program->code.data(), regs = f->regs, scope = f->scope)
// A register's value out of any shared cell, as flatten_shared takes it
// (a copy that counts value work).
#define KW_UNSHARE(v)                                 \
  if ((v).tag() == DynamicTag::Shared) [[unlikely]] { \
    KW_SPILL();                                       \
    (v) = flatten_shared(std::move(v));               \
    KW_RELOAD();                                      \
  }
// The row's cost of the instruction running, which its charge holds:
// given back where the general road makes those operations itself.
#define KW_OWN() (in->charge - in->counts - in->tail)
// A call out of the dispatch loop, which may count, run the tree or
// fail: the count handed to it and taken back after, and a failure on
// to the frame's failure path. `result` (of `type`) holds what it gave.
#define KW_OUT_OF_LINE(type, result, ...) \
  KW_SPILL();                               \
  type result = __VA_ARGS__;                \
  KW_RELOAD();                              \
  if (!result) [[unlikely]] {               \
    failure = std::move(result.error());    \
    goto failed;                            \
  }
// Counts carried by the instruction and its operands' (its charge),
// and on to its code; a limit, the memory bound or the callback's turn
// falling among them is counted one by one out of line. (No counts
// cannot pass the budget.) The
// empty asm differs at every site, so that the compiler's merging of
// identical tails cannot fold the sites' jumps back into a few shared
// ones.
#define KW_DISPATCH_STR2(n) #n
#define KW_DISPATCH_STR(n) KW_DISPATCH_STR2(n)
#define KW_DISPATCH()                                                                  \
do {                                                                                 \
  if (ops + in->charge > budget) [[unlikely]] goto over_budget;                      \
  ops += in->charge;                                                                 \
  asm volatile("# dispatch " KW_DISPATCH_STR(__COUNTER__));                          \
  goto* kCode[static_cast<std::size_t>(in->op)];                                     \
} while (false)
#define KW_NEXT() \
do {            \
  ++in;         \
  KW_DISPATCH(); \
} while (false)
// On to the instruction at `to` instead of the next one.
#define KW_JUMP(to)   \
do {                \
  in = code + (to); \
  KW_DISPATCH();    \
} while (false)
// Started on a cache line: otherwise where the loop lands moves with any
// change to the code before it in its batch, and the same machine code,
// started 32 bytes past a line, ran calls and float updates up to a
// quarter slower than it runs from the line's start.
[[gnu::noinline, gnu::aligned(64), KW_NO_PAIRED_MOVES]] EvalResult Run::run_frames() {
  using internal::RegOp;
  ProgramFrame* f = &program_frames_.back();
  const internal::Insn* code = f->program->code.data();
  Dynamic* regs = f->regs;
  VariableScope* scope = f->scope;
  EvalError failure;
  // The operation count and the budget live here while instructions run,
  // so that a store into a local (an integer, which may alias the count)
  // does not send them back to memory: written back before anything
  // else may count, read the count or move the budget (the tree, a call,
  // a copy that counts value work, a failure), and read again after it.
  std::uint64_t ops = state_.op_count;
  std::uint64_t budget = op_budget_;
  // The innermost running `for` loop of the frame, as Lua's FORLOOP keeps
  // its counter in a register: its ForLoop, its number, its last and its
  // variable's slot (null: the loop's record holds its number).
  const internal::Insn* loop_in = nullptr;
  std::int64_t loop_number = 0;
  std::int64_t loop_last = 0;
  std::size_t loop_slot = 0;
  // The last `while` whose jump back could hand its passes to
  // typed_passes, and the passes it has run here since.
  const internal::Insn* while_in = nullptr;
  std::uint32_t while_count = 0;
  // Set where a Call's own count did not fit in its charge: its road then
  // makes it as framed_call_rest makes it; cleared where a check of
  // `call(f, ...)`'s did not.
  bool call_uncharged = false;
  // Threaded dispatch: every instruction ends in its own jump to the
  // next one's code, so the branch predictor learns each site's likely
  // successor instead of sharing one jump for the whole program. A jump
  // made where a value that needs destroying is in scope goes through
  // `next` (an indirect jump may not leave such a scope).
  static const void* const kCode[] = {
#define KW_REGISTER_OP_LABEL(name, cost, heat, ...) KW_IF_HOT(heat, &&op_##name, &&rare),
      KW_REGISTER_OPS(KW_REGISTER_OP_LABEL)
#undef KW_REGISTER_OP_LABEL
  };
  // The instruction running, pointing into `code`.
  const internal::Insn* in = code + f->pc;
  KW_DISPATCH();
over_budget:
  if (in->counts != 0) {
    KW_OUT_OF_LINE(Status, st, counted_one_by_one(*f->program, *in));
  }
  // The operands' counts charged where they fit, else made one by one
  // as the general road reads the operands.
  if (in->tail != 0) {
    if (ops + in->tail > budget) {
      if (internal::is_assign(in->op)) goto assign_uncharged;
      goto binary_uncharged;
    }
    ops += in->tail;
  }
  // Its own operations likewise: where they do not fit, the road that
  // makes them as the general road does.
  if (const unsigned own = KW_OWN(); own != 0) {
    if (ops + own > budget) {
      if (in->op == RegOp::PtrCall && in->kb != internal::OperandKind::Register) goto keyword_pointer_uncharged;
      if (in->op == RegOp::PtrCall && in->ka == internal::OperandKind::Slot) goto pointer_first_uncharged;
      if (in->op == RegOp::Method || in->op == RegOp::PtrCall) goto method_general;
      // (A `this.name` read's road is the chain's read, as a push's.)
      if (in->op == RegOp::Push || in->op == RegOp::PushEntry || in->op == RegOp::PushItem ||
          in->op == RegOp::ThisProp) {
        goto push_elsewhere;
      }
      // (A chain of fixed links: its walk.)
      if (in->op == RegOp::PathRead) goto op_ChainRead;
      if (in->op == RegOp::PathAssign) goto op_ChainAssign;
      // (Every other row of a cost is a Call's: see charged_on_their_roads.)
      call_uncharged = true;
      goto op_Call;
    }
    ops += own;
  }
  goto* kCode[static_cast<std::size_t>(in->op)];
rare:
#if !defined(__clang__)
  __attribute__((cold));
#endif
  switch (in->op) {
#define KW_REGISTER_OP_RARE(name, cost, heat, ...) KW_IF_HOT(heat, , case RegOp::name : goto op_##name;)
    KW_REGISTER_OPS(KW_REGISTER_OP_RARE)
#undef KW_REGISTER_OP_RARE
    default:
      __builtin_unreachable();
  }
next:
  KW_NEXT();
KW_HOT_OP(Count) KW_NEXT();
KW_HOT_OP(End)
  KW_LOOP_SPILL();
  KW_SPILL();
  return Dynamic();
KW_HOT_OP(Const)
  if (in->node == nullptr) [[likely]] {
    move_into(regs[in->dst], in->b == 0 ? Dynamic::from_int(in->imm) : Dynamic::from_bool(in->imm != 0));
  } else if (in->b != 0) {
    put_float(regs[in->dst], std::bit_cast<double>(in->imm));
  } else {
    KW_SPILL();
    regs[in->dst] = *literal_constant_value(*static_cast<const Expr*>(in->node));
    KW_RELOAD();
  }
  KW_NEXT();
KW_HOT_OP(CellRead) {
  KW_SPILL();
  read_cell_only(*scope, *in, regs + in->dst);
  KW_RELOAD();
}
KW_NEXT();
KW_HOT_OP(Local) {
  // (b: the value out of any shared cell, as an Unshare after it.)
  if (!state_.force_search) [[likely]] {
    if (const Dynamic* slot = scope->from_end(in->target)) [[likely]] {
      if (slot->is_scalar()) [[likely]] {
        regs[in->dst] = *slot;
        KW_NEXT();
      }
      // A closure's capture wanted out of its cell: a number (or any
      // scalar) read where the cell holds it, as flatten_shared reads it.
      if (in->b != 0 && slot->tag() == DynamicTag::Shared && slot->as_shared().value.is_scalar()) {
        regs[in->dst] = slot->as_shared().value;
        KW_NEXT();
      }
    }
  }
  KW_OUT_OF_LINE(Status, st, local_read(*scope, *in, regs));
}
KW_NEXT();
KW_COLD_OP(ThisProp) {
  KW_SPILL();
  const bool read = this_property_read(*in, regs[in->dst]);
  KW_RELOAD();
  if (read) [[likely]] KW_NEXT();
  // Anything else: the chain's read from `this`, after the program's end,
  // which counts it all. (On through `next` as a push that does not push
  // goes, but not by its label: a jump to push_elsewhere from here made
  // the compiler re-order the blocks of the loop, and `&&` conditions ran
  // 10-13% slower.)
  ops -= KW_OWN();
  in = code + in->target - 1;
  goto next;
}
// Each typed operator of x (null where its slot may not hold) and y (a
// second slot's where y_ok, or a register's or a literal's, y_int its
// integer and y_value the value): integers, then floats (either side may
// be an integer, as the operator's built-in function computes them), then
// the operator's general road. A test goes on to target where it is false.
#define KW_TYPED_BINARY(x_at, y_ok, y_is_int, y_int, y_value)              \
  if (const Dynamic* x = (x_at); x != nullptr && (y_ok)) [[likely]] {       \
    if (x->tag() == DynamicTag::Int && (y_is_int)) [[likely]] {             \
      if (typed_value(*in, x->as_int(), (y_int), regs)) [[likely]] KW_NEXT(); \
    } else if (float_value(*in, *x, (y_value), regs)) {                     \
      KW_NEXT();                                                            \
    }                                                                       \
  }                                                                         \
  goto binary_general
#define KW_TYPED_TEST(x_at, y_ok, y_is_int, y_int, y_value)                        \
  if (const Dynamic* x = (x_at); x != nullptr && (y_ok)) [[likely]] {               \
    if (bool holds = false; x->tag() == DynamicTag::Int && (y_is_int)) [[likely]] { \
      if (typed_test(*in, x->as_int(), (y_int), holds)) [[likely]] {                \
        if (holds) KW_NEXT();                                                       \
        KW_JUMP(in->target);                                                        \
      }                                                                             \
    } else if (float_test(*in, *x, (y_value), holds)) {                             \
      if (holds) KW_NEXT();                                                         \
      KW_JUMP(in->target);                                                          \
    }                                                                               \
  }                                                                                 \
  goto binary_general
KW_HOT_OP(BinarySI) KW_TYPED_BINARY(typed_slot(*scope, in->a), true, true, in->imm, Dynamic::from_int(in->imm));
KW_HOT_OP(TestSI) KW_TYPED_TEST(typed_slot(*scope, in->a), true, true, in->imm, Dynamic::from_int(in->imm));
KW_HOT_OP(BinaryRR)
  KW_TYPED_BINARY(&regs[in->a], true, regs[in->b].tag() == DynamicTag::Int, regs[in->b].as_int(), regs[in->b]);
KW_HOT_OP(TestRR)
  KW_TYPED_TEST(&regs[in->a], true, regs[in->b].tag() == DynamicTag::Int, regs[in->b].as_int(), regs[in->b]);
KW_HOT_OP(BinarySS) {
  const Dynamic* y = typed_slot(*scope, in->b);
  KW_TYPED_BINARY(typed_slot(*scope, in->a), y != nullptr, y->tag() == DynamicTag::Int, y->as_int(), *y);
}
KW_HOT_OP(TestSS) {
  const Dynamic* y = typed_slot(*scope, in->b);
  KW_TYPED_TEST(typed_slot(*scope, in->a), y != nullptr, y->tag() == DynamicTag::Int, y->as_int(), *y);
}
KW_HOT_OP(BinaryRI) KW_TYPED_BINARY(&regs[in->a], true, true, in->imm, Dynamic::from_int(in->imm));
KW_HOT_OP(TestRI) KW_TYPED_TEST(&regs[in->a], true, true, in->imm, Dynamic::from_int(in->imm));
KW_HOT_OP(BinarySF) KW_TYPED_BINARY(typed_slot(*scope, in->a), true, false, 0, Dynamic::from_float(std::bit_cast<double>(in->imm)));
KW_HOT_OP(TestSF) KW_TYPED_TEST(typed_slot(*scope, in->a), true, false, 0, Dynamic::from_float(std::bit_cast<double>(in->imm)));
KW_HOT_OP(BinaryRF) KW_TYPED_BINARY(&regs[in->a], true, false, 0, Dynamic::from_float(std::bit_cast<double>(in->imm)));
KW_HOT_OP(TestRF) KW_TYPED_TEST(&regs[in->a], true, false, 0, Dynamic::from_float(std::bit_cast<double>(in->imm)));
#undef KW_TYPED_BINARY
#undef KW_TYPED_TEST
KW_HOT_OP(Binary)
KW_HOT_OP(TestBinary)
binary_general:
  // (The operands' counts given back: the general road makes them.)
  ops -= in->tail;
binary_uncharged: {
  std::int64_t xi = 0;
  std::int64_t yi = 0;
  if (int_operand(in->ka, in->a, in->imm, *scope, regs, xi) && int_operand(in->kb, in->b, in->imm, *scope, regs, yi) &&
      ops + in->tail <= budget) [[likely]] {
    if (internal::is_test_binary(in->op)) {
      if (std::optional<bool> c = int_comparison(in->tok, xi, yi)) [[likely]] {
        ops += in->tail;
        if (*c) KW_NEXT();
        KW_JUMP(in->target);
      }
    } else if (std::int64_t r = 0; int_arithmetic(in->tok, xi, yi, r)) [[likely]] {
      ops += in->tail;
      put_int(regs[in->dst], r);
      KW_NEXT();
    }
  }
  KW_SPILL();
  const OffLoop to = binary_off_loop(*f->program, *in, *scope, regs, failure);
  KW_RELOAD();
  if (to == OffLoop::Next) KW_NEXT();
  if (to == OffLoop::Target) goto jump;
  goto failed;
}
KW_HOT_OP(Unary) {
  if (unary_into(in->tok, regs[in->a], regs[in->dst])) [[likely]] KW_NEXT();
  KW_OUT_OF_LINE(EvalResult, v, unary_fast(*static_cast<const FnCallExpr*>(in->node), flatten(std::move(regs[in->a])), in->pos));
  move_into(regs[in->dst], std::move(*v));
}
KW_NEXT();
KW_HOT_OP(Call) {
  KW_LOOP_SPILL();
  const MethodStep step = call_step(f, *in, regs, *scope, ops, budget, !std::exchange(call_uncharged, false), failure);
  if (step == MethodStep::Failed) [[unlikely]] goto failed;
  if (step == MethodStep::Elsewhere) goto next;
  KW_FRAME();
  KW_JUMP(0);
}
KW_HOT_OP(Method) {
  KW_LOOP_SPILL();
  KW_SPILL();
  {
    // (A PtrCall that comes here has a site of its own kind.)
    internal::CallSite* const own = in->op == RegOp::Method ? &site_at(*f, *in) : nullptr;
    if (own != nullptr) {
      if (const MethodStep step = own_site_method(*scope, *in, regs, *own, failure); step != MethodStep::Elsewhere)
          [[likely]] {
        if (step == MethodStep::Failed) [[unlikely]] goto failed;
        KW_NEXT();
      }
    }
    if (const MethodStep step = method_on_machine(*scope, *in, regs, f, failure);
        step != MethodStep::Elsewhere) {
      KW_RELOAD();
      if (step == MethodStep::Failed) goto failed;
      KW_FRAME();
      KW_JUMP(0);
    }
    if (const MethodStep step = native_method_on_machine(*scope, *in, regs, own, failure);
        step != MethodStep::Elsewhere) [[likely]] {
      if (step == MethodStep::Failed) [[unlikely]] goto failed;
      KW_NEXT();
    }
  }
  // Anything else: the chain's call, which makes the call's counts itself.
  ops -= KW_OWN();
  goto method_general;
pointer_first_uncharged:
  // (A PtrCall whose own count did not fit: its first argument read
  // before the chain's call makes that count.)
  KW_SPILL();
  if (!pointer_first_arg(*scope, *in, regs[in->a], failure)) [[unlikely]] {
    KW_RELOAD();
    goto failed;
  }
  KW_RELOAD();
method_general:
  KW_OUT_OF_LINE(Status, st, local_method_called(*scope, *in, regs));
}
KW_NEXT();
KW_HOT_OP(PtrCall) {
  if (in->kb != internal::OperandKind::Register) [[unlikely]] goto keyword_pointer_call;
  KW_LOOP_SPILL();
  const MethodStep step = pointer_call_step(f, *in, regs, *scope, ops, budget, failure);
  if (step == MethodStep::Failed) goto failed;
  if (step == MethodStep::Entered) {
    KW_FRAME();
    KW_JUMP(0);
  }
}
// Anything else: as any other method.
goto op_Method;
KW_HOT_OP(Push)
KW_HOT_OP(PushEntry)
KW_HOT_OP(PushItem) {
  KW_SPILL();
  const PushStep step = program_push(*scope, *in, failure);
  KW_RELOAD();
  if (step == PushStep::Done) [[likely]] {
    move_into(regs[in->dst], Dynamic());
    KW_NEXT();
  }
  if (step == PushStep::Failed) goto failed;
  // Anything else: the expression's own road, which counts it all.
  ops -= KW_OWN();
}
push_elsewhere:
  // (On through `next`, the loop's own dispatch of the instruction after
  // `in`: a dispatch of its own here would change how the compiler lays
  // out the hot handlers.)
  in = code + in->target - 1;
  goto next;
KW_HOT_OP(Ret) {
  KW_LOOP_SPILL();
  if (in->b != 0 && regs[in->a].tag() == DynamicTag::Shared) [[unlikely]] {
    KW_SPILL();
    regs[in->a] = flatten_shared(std::move(regs[in->a]));
    KW_RELOAD();
  }
  if (!f->entry) [[likely]] {
    // The value straight into the caller's register (the callee's
    // registers are above the caller's), then the frame let go.
    ProgramFrame* const caller = f->caller;
    move_into(caller->regs[f->dst], std::move(regs[in->a]));
    frame_left(*f);
    program_frames_.pop_top(*f);
    f = caller;
    KW_FRAME();
    in = f->call_at;
    KW_NEXT();
  }
  Dynamic v = std::move(regs[in->a]);
  frame_left(*f);
  program_frames_.pop_top(*f);
  KW_SPILL();
  return v;
}
KW_HOT_OP(Drop)
  regs[in->a] = Dynamic();
  KW_NEXT();
KW_COLD_OP(Unshare)
  KW_UNSHARE(regs[in->a]);
  KW_NEXT();
KW_COLD_OP(ThisAssign) {
  KW_OUT_OF_LINE(Status, st, this_property_assigned(*scope, *in, regs[in->a]));
}
KW_NEXT();
KW_COLD_OP(ElementAssign) {
  KW_OUT_OF_LINE(Status, st, element_assigned(*scope, *in, regs[in->a], regs[in->b]));
}
KW_NEXT();
KW_HOT_OP(VarRoom)
KW_HOT_OP(Declare) {
  const Stmt& s = *static_cast<const Stmt*>(in->node);
  if (scope->len() >= engine_.max_variables) [[unlikely]] {
    failure = make_eval_error(K::ErrorTooManyVariables, s.own_pos());
    goto failed;
  }
  if (in->op == RegOp::Declare) {
    KW_UNSHARE(regs[in->a]);
    if (in->b == 0) [[likely]] {
      scope->push_lent(s.as<VarNode>().name.name, ValueAccess::Writable, std::move(regs[in->a]));
    } else {
      scope->push(s.as<VarNode>().name.name, ValueAccess::Writable, std::move(regs[in->a]));
    }
    empty_moved(regs[in->a]);
  }
  KW_NEXT();
}
// Each typed op-assignment of a value y (y_ok: its slot holds; y_is_int,
// y_int: whether it is an integer and which; y_value: the value): an
// integer local changed by an integer, then a float local by a number,
// then the assignment's general way. `+=`, the commonest, is made without
// asking which operator.
#define KW_ASSIGN_BY(tok, y_ok, y_is_int, y_int, y_value)                             \
  if ((y_ok) && (y_is_int) && int_assigned(*scope, *in, tok, (y_int))) [[likely]] KW_NEXT(); \
  if ((y_ok) && float_assigned(*scope, *in, tok, (y_value))) KW_NEXT();
#define KW_TYPED_ASSIGN(...)                                         \
  if (!state_.force_search) [[likely]] {                            \
    if (in->tok == TokenKind::PlusAssign) [[likely]] {              \
      KW_ASSIGN_BY(TokenKind::PlusAssign, __VA_ARGS__)              \
    } else {                                                        \
      KW_ASSIGN_BY(in->tok, __VA_ARGS__)                            \
    }                                                               \
  }                                                                 \
  goto assign_general
KW_HOT_OP(AssignS) {
  const Dynamic* y = scope->from_end(in->a);
  KW_TYPED_ASSIGN(y != nullptr, y->tag() == DynamicTag::Int, y->as_int(), *y);
}
KW_HOT_OP(AssignR) KW_TYPED_ASSIGN(true, regs[in->a].tag() == DynamicTag::Int, regs[in->a].as_int(), regs[in->a]);
KW_HOT_OP(AssignI) KW_TYPED_ASSIGN(true, true, in->imm, Dynamic::from_int(in->imm));
#undef KW_TYPED_ASSIGN
#undef KW_ASSIGN_BY
KW_HOT_OP(Assign)
assign_general:
  ops -= in->tail;
assign_uncharged: {
  // An integer local given an integer: its number changes in
  // place (an integer dropped frees no container).
  if (std::int64_t v = 0; fast_operators_ && !state_.force_search &&
                          int_operand(in->ka, in->a, in->imm, *scope, regs, v) &&
                          ops + in->tail <= budget) [[likely]] {
    Dynamic* slot = scope->from_end(in->target);
    std::int64_t r = v;
    if (slot != nullptr && slot->tag() == DynamicTag::Int && slot->access() == ValueAccess::Writable &&
        (in->tok == TokenKind::Equals ? slot->user_tag() == 0 : int_op_assign(in->tok, slot->as_int(), v, r)))
        [[likely]] {
      ops += in->tail;
      slot->set_int_in_place(r);
      KW_NEXT();
    }
  }
  KW_OUT_OF_LINE(Status, st, assign_off_loop(*f->program, *in, *scope, regs));
}
KW_NEXT();
KW_HOT_OP(JumpIfFalse) {
  const Dynamic& flat = content(regs[in->a]);
  if (flat.tag() != DynamicTag::Bool) [[unlikely]] {
    failure = mismatch("bool", flat.type_name(), static_cast<const Expr*>(in->node)->pos());
    goto failed;
  }
  const bool c = flat.as_bool();
  regs[in->a] = Dynamic();
  if (c) KW_NEXT();
}
KW_HOT_OP(Jump)
  // A `while`'s jump back whose passes are typed instructions alone
  // (local set) hands them to typed_passes once the loop has run a few
  // passes here in a row: finding their operands costs a few dozen
  // instructions a step, which a loop of a pass or two would pay each
  // time it is entered. (A pass that did not fit in the budget, the
  // limit's or the progress callback's turn, is made here, and the
  // passes after it go back there at once.)
  if (in->local != 0) [[unlikely]] {
    if (in != while_in) {
      while_in = in;
      while_count = 0;
    }
    if (++while_count == kTypedWhilePasses && !state_.force_search) {
      bool budget_met = false;
      if (const internal::Insn* at = typed_passes(*f, 0, in, in, ops, true, &budget_met)) {
        while_count = budget_met ? kTypedWhilePasses - 1 : 0;
        in = at;
        KW_DISPATCH();
      }
      while_count = 0;
    }
  }
jump:
  KW_JUMP(in->target);
KW_HOT_OP(Switch) {
  // The item as the tree takes it (out of any shared cell, a copy that
  // counts value work), then the case by its guards' constants.
  KW_UNSHARE(regs[in->a]);
  // An integer among the keys' span takes the table's choice, made by
  // the same rule at emit.
  const Dynamic& item = regs[in->a];
  if (in->b != 0 && item.tag() == DynamicTag::Int) [[likely]] {
    const internal::IntegerSwitchTable& t = f->program->switch_tables[in->target];
    const std::uint64_t k = static_cast<std::uint64_t>(item.as_int()) - static_cast<std::uint64_t>(t.first);
    if (k < t.choices.size()) [[likely]] {
      regs[in->a] = Dynamic();
      in += 1 + t.choices[k];
      KW_DISPATCH();
    }
  }
  const SwitchCasesCollection& cases = static_cast<const SwitchNode*>(in->node)->cases;
  const std::optional<std::size_t> chosen = internal::constant_switch_case(cases, regs[in->a]);
  regs[in->a] = Dynamic();
  in += 1 + chosen.value_or(cases.expressions.size());
  KW_DISPATCH();
}
KW_HOT_OP(EnterBlock) f->mark(f->open++) = enter_block(*scope, true); KW_NEXT();
KW_HOT_OP(LeaveBlock) leave_block(*scope, f->mark(--f->open), true); KW_NEXT();
KW_HOT_OP(EnterTry) {
  ProgramFrame::Try& t = f->try_at(f->try_count++);
  t.node = static_cast<const FlowControl*>(in->node);
  t.loop = false;
  t.catch_at = in->target;
  t.open = f->open;
}
KW_NEXT();
KW_HOT_OP(ForRoom)
  if (scope->len() + (static_cast<const ForNode*>(in->node)->counter ? 2 : 1) > engine_.max_variables) [[unlikely]] {
    failure = make_eval_error(K::ErrorTooManyVariables, static_cast<const ForNode*>(in->node)->var.pos);
    goto failed;
  }
  KW_NEXT();
KW_HOT_OP(ForPrep) {
  KW_SPILL();
  const ForStep step = for_on_machine(*f, *scope, *in, regs[in->a], failure);
  KW_RELOAD();
  if (step == ForStep::Failed) [[unlikely]] goto failed;
  if (step == ForStep::Done) KW_JUMP(in->target);
  // (The pass's end is the ForLoop before the loop's ForEnd, or before
  // the Drop of its value.)
  if (const internal::Insn* pass = code + in->target - 2 - (code[in->target - 2].op == RegOp::Drop ? 1 : 0);
      pass->op == RegOp::ForLoop && pass->local != 0 && !state_.force_search &&
      typed_passes_pay(f->try_at(f->try_count - 1))) {
    in = typed_passes(*f, f->try_count - 1, pass, in + 1, ops, false);
    KW_DISPATCH();
  }
}
KW_NEXT();
KW_HOT_OP(ForLoop) {
  // The loop's number kept in the dispatch loop's locals from its first
  // pass here until the frame changes or the loop ends (KW_LOOP_SPILL).
  if (loop_in != in) [[unlikely]] {
    KW_LOOP_SPILL();
    if (const ProgramFrame::Try& t = f->try_at(in->b); !t.counted && !t.items) [[likely]] {
      // A pass of typed instructions that left them once or twice for a
      // value of another kind takes them again from here.
      if (in->local != 0 && t.typed_misses < 3 && !state_.force_search && typed_passes_pay(t)) {
        if (const internal::Insn* at = typed_passes(*f, in->b, in, in, ops, true)) {
          in = at;
          KW_DISPATCH();
        }
      }
      loop_in = in;
      loop_number = t.number;
      loop_last = t.last;
      loop_slot = t.var_slot;
    } else {
      goto counted_pass;
    }
  }
  if (in->a == 0) restore_block(*scope, f->try_at(in->b).mark);
  if (loop_number == loop_last) KW_NEXT();
  set_loop_variable(scope->value_at(loop_slot), ++loop_number);
  KW_JUMP(in->target);
}
counted_pass: {
  ProgramFrame::Try& t = f->try_at(in->b);
  if (in->a == 0) restore_block(*scope, t.mark);
  if (t.number == t.last) KW_NEXT();
  if (t.items) {
    if (!item_taken_in_place(*scope, t)) [[unlikely]] {
      KW_SPILL();
      next_loop_item(*scope, t);
      KW_RELOAD();
    }
    KW_JUMP(in->target);
  }
  set_loop_variable(scope->value_at(t.var_slot), ++t.number);
  // The counter's count (a range has fewer passes than its limit).
  KW_SPILL();
  const std::uint64_t passes = static_cast<std::uint64_t>(t.number) - static_cast<std::uint64_t>(t.first);
  scope->value_at(t.var_slot - 1) = Dynamic::from_int(static_cast<std::int64_t>(passes));
  KW_RELOAD();
}
KW_JUMP(in->target);
KW_HOT_OP(ForEnd)
  KW_LOOP_SPILL();
  end_for(*scope, f->try_at(--f->try_count));
  KW_NEXT();
KW_HOT_OP(LeaveTry) --f->try_count; KW_NEXT();
KW_COLD_OP(EndCatch) {
  ProgramFrame::Try& t = f->try_at(--f->try_count);
  KW_SPILL();
  scope->rewind(t.scope_len);
  t.caught = nullptr;
  KW_RELOAD();
}
KW_NEXT();
// The statement road's instructions.
KW_COLD_OP(DeclareGeneral) {
  KW_OUT_OF_LINE(Status, st, declared_on_machine(*scope, *static_cast<const Stmt*>(in->node), regs[in->a]));
}
KW_NEXT();
KW_COLD_OP(Raise)
  KW_SPILL();
  failure = raised_on_machine(*static_cast<const Stmt*>(in->node), regs[in->a]);
  goto failed;
KW_COLD_OP(SwitchNext)
  KW_SPILL();
  in += 1 + switch_next(*in, regs);
  KW_RELOAD();
  KW_DISPATCH();
// Values built on the machine (the expression road's): constants and
// container literals.
KW_COLD_OP(Constant) {
  KW_SPILL();
  move_into(regs[in->dst], constant_value(*static_cast<const Expr*>(in->node)));
  KW_RELOAD();
}
KW_NEXT();
KW_COLD_OP(NewArray)
KW_COLD_OP(NewMap)
  KW_SPILL();
  literal_opened(*in, regs);
  KW_RELOAD();
  KW_NEXT();
KW_COLD_OP(ArrayItem)
KW_COLD_OP(MapItem) {
  KW_OUT_OF_LINE(Status, st, literal_item_added(*in, regs));
}
KW_NEXT();
KW_COLD_OP(TextPart) {
  KW_OUT_OF_LINE(Status, st, text_part_made(*in, regs));
}
KW_NEXT();
KW_COLD_OP(Interpolate)
  KW_SPILL();
  text_joined(*in, regs);
  KW_RELOAD();
  KW_NEXT();
KW_COLD_OP(Curry) {
  KW_OUT_OF_LINE(Status, st, curried(*in, regs));
}
KW_NEXT();
KW_COLD_OP(IsShared)
  move_into(regs[in->dst], Dynamic::from_bool(regs[in->a].tag() == DynamicTag::Shared));
  KW_NEXT();
// A chain of fixed links read by reference from its root, charged its
// links' counts as it dispatched; where a guard fails, the chain's walk,
// which makes those counts itself.
KW_HOT_OP(PathRead)
  if (path_read(*scope, *f->program, *in, regs)) [[likely]] KW_NEXT();
  ops -= KW_OWN();
// (A PathRead's value goes to a, as a ChainRead's, whose dst is a.)
KW_COLD_OP(ChainRead) {
  KW_OUT_OF_LINE(EvalResult, v, chain_read(*scope, *f->program, *in, regs));
  move_into(regs[in->a], std::move(*v));
}
KW_NEXT();
KW_COLD_OP(RootChainRead)
  if (in->local != 0) goto pointer_link_call;
KW_COLD_OP(This)
KW_COLD_OP(FnOfText)
KW_COLD_OP(EvalOfText)
KW_COLD_OP(FnPtrOnly)
KW_COLD_OP(JumpIfValue)
KW_COLD_OP(QualifiedCall)
KW_COLD_OP(KeywordCall)
KW_COLD_OP(SpillValues)
KW_COLD_OP(Spilled)
KW_COLD_OP(Window)
KW_COLD_OP(Untaken)
KW_COLD_OP(Custom) {
expression_road:
  KW_LOOP_SPILL();
  // The expression road's steps, one label and one call for them all:
  // a label of its own each would change how the compiler lays out the
  // loop's hot labels, which these rarely run beside.
  // (The jump leaves the answer's scope first: clang takes no indirect
  // jump out of the scope of a value with a destructor.)
  RoadNext to = RoadNext::Next;
  {
    KW_OUT_OF_LINE(EngineResult<RoadNext>, next, expression_road_step(*scope, *in, regs));
    to = *next;
  }
  if (to == RoadNext::Target) KW_JUMP(in->target);
  if (to == RoadNext::Entered) goto frame_entered;
}
KW_NEXT();
frame_entered:
  // (The frame's first instruction through the failure path's own
  // dispatch: one more site of the loop's would move its hot code.)
  f = &program_frames_.back();
  KW_FRAME();
  in = code;
  goto resume;
keyword_pointer_call:
  // `call(f, ...)` of a placed local: its pointer checked where it stands
  // (kb Slot; pointer_checked_in_place), then the call of a pointer the check left
  // there entered on the machine as `f.call` enters it; anything else
  // out of line, as the KeywordCall's road makes it. The call has its
  // count (the general road's at the call's entry) charged as it
  // dispatched.
  if (in->kb == internal::OperandKind::Slot) {
    // (pointer_checked_in_place's first road in line where the copy a
    // read would have made counts nothing: its type is the whole check.)
    if (const Dynamic* slot = state_.force_search ? nullptr : scope->from_end(in->local);
        left_by_check(slot) && (slot->as_fn_ptr().curry.empty() || !value_work_bounded())) [[likely]] {
      KW_NEXT();
    }
    KW_OUT_OF_LINE(Status, st, pointer_checked_in_place(*scope, *in, regs));
    // (Through `next`: a dispatch site of its own for this rare road
    // would move the loop's hot code.)
    goto next;
  }
  {
  KW_LOOP_SPILL();
  KW_SPILL();
  const MethodStep step = keyword_pointer_step(f, *in, *scope, regs, failure);
  KW_RELOAD();
  if (step == MethodStep::Failed) [[unlikely]] goto failed;
  if (step == MethodStep::Elsewhere) goto keyword_pointer_refused;
  KW_FRAME();
  // (The callee's first instruction through the failure path's own
  // dispatch: a site of its own here moved the loop's hot code, and
  // named calls and `.call` measured 10-20% slower with it.)
  in = code;
  goto resume;
}
pointer_link_call: {
  // `Fn("name").call(...)`: the call of the script function the name
  // answers entered here, as a Call enters its callee; anything else the
  // chain's walk on the expression road.
  KW_LOOP_SPILL();
  const MethodStep step = pointer_link_step(f, *in, regs, ops, budget, failure);
  if (step == MethodStep::Failed) [[unlikely]] goto failed;
  if (step == MethodStep::Elsewhere) goto expression_road;
  KW_FRAME();
  // (Through the failure path's own dispatch, as keyword_pointer_enter.)
  in = code;
  goto resume;
}
keyword_pointer_refused:
  ops -= KW_OWN();
keyword_pointer_uncharged:
  KW_LOOP_SPILL();
  KW_SPILL();
  if (EngineResult<bool> entered = pointer_call_entered(*in, regs); !entered.has_value() || !*entered) {
    KW_RELOAD();
    if (entered.has_value()) goto op_Custom;
    failure = std::move(entered.error());
    goto failed;
  }
  KW_RELOAD();
  goto frame_entered;
// The statements the tree ran that the machine runs itself share one
// label and one out-of-line step (run_chain_targets.cpp), and a closure
// made whole and a kept `global::` read with them: a label of its own for
// each would move the layout of the loop's hot code.
// An assignment to a chain of fixed links, as PathRead reads one.
KW_HOT_OP(PathAssign)
  if (path_assigned(*scope, *f->program, *in, regs)) [[likely]] KW_NEXT();
  ops -= KW_OWN();
KW_COLD_OP(ChainAssign)
KW_COLD_OP(GlobalRead)
KW_COLD_OP(ShareCells)
KW_COLD_OP(ThisBound)
KW_COLD_OP(AssignValue)
KW_COLD_OP(Closure)  // (run_with_captures.cpp)
KW_COLD_OP(ImportModule)
KW_COLD_OP(ExportName)
KW_COLD_OP(LoopOpen)  // (run_loop_controls.cpp)
KW_COLD_OP(LoopClose) {
  KW_LOOP_SPILL();
  KW_OUT_OF_LINE(Status, st, statement_road_step(*scope, *in, regs, *f));
}
KW_NEXT();
failed:
  KW_LOOP_SPILL();
  // The failure leaves the frames it passes through as the tree's
  // blocks and calls leave themselves, until a call's caller takes its
  // value (a `return` the tree ran) or the entry frame hands it on.
  KW_SPILL();
  for (;;) {
    if (f->try_count != 0 && caught_on_machine(*f, failure)) {
      in = code + f->try_at(f->try_count - 1).catch_at;
      KW_RELOAD();
      KW_DISPATCH();
    }
    while (f->open != 0) leave_block(*f->scope, f->mark(--f->open), true);
    if (f->def == nullptr) return std::unexpected(std::move(failure));
    end_call(*f);
    EvalResult r = script_fn_failed(*f->def, f->environ, std::move(failure), f->call_pos);
    const bool entry = f->entry;
    const internal::Reg dst = f->dst;
    program_frames_.pop();
    if (entry) return r;
    f = &program_frames_.back();
    KW_FRAME();
    if (r) {
      move_into(regs[dst], std::move(*r));
      in = f->call_at + 1;
      break;
    }
    failure = std::move(r.error());
  }
resume:
  KW_RELOAD();
  KW_DISPATCH();
#undef KW_NEXT
#undef KW_JUMP
#undef KW_DISPATCH
#undef KW_SPILL
#undef KW_LOOP_SPILL
#undef KW_RELOAD
#undef KW_UNSHARE
#undef KW_FRAME
#undef KW_OUT_OF_LINE
#undef KW_OWN
#undef KW_DISPATCH_STR
#undef KW_DISPATCH_STR2
}
#undef KW_HOT_OP
#undef KW_COLD_OP
#undef KW_IF_HOT
#undef KW_IF_HOT_hot
#undef KW_IF_HOT_rare

}  // namespace knotwarden::engine::internal
