// The evaluator's Run: expressions, dot and index chains, and pushes answered
// in place.

#include "knotwarden/engine/eval/internal/run.hpp"

namespace knotwarden::engine::internal {

// A shared cell counts only while nothing borrows it. A borrowed cell answers false without its
// value being looked at, so constant_value then copies the constant as it is. The look goes one
// cell deep.
bool RunChains::holds_fn_ptr(const Dynamic& v) {
  if (v.tag() == DynamicTag::FnPtr) return true;
  if (v.tag() != DynamicTag::Shared) return false;
  const SharedCell& cell = v.as_shared();
  return cell.borrow == 0 && cell.value.tag() == DynamicTag::FnPtr;
}

// The caller must have had holds_fn_ptr answer true for v: whatever is not a pointer is opened
// below as a shared cell that holds one. The result carries the environment in force when the
// constant is evaluated, not the one stored in the tree.
Dynamic RunChains::fn_ptr_constant(const Dynamic& v) const {
  if (v.tag() == DynamicTag::FnPtr && v.as_fn_ptr().curry.empty()) {
    // A closure's pointer before its captures are curried: made with the
    // environment in place of the one it holds, as a copy of it would be
    // (writable, its script tag kept), without copying what it replaces.
    const FnPtr& from = v.as_fn_ptr();
    Dynamic made = Dynamic::from_fn_ptr(from.with_environ(capture_environ()));
    made.set_user_tag(v.user_tag());
    return made;
  }
  // A pointer with curried values, or one inside a cell, is copied whole first, and only the
  // copy's environment is then replaced.
  Dynamic copy = v;
  FnPtr& f = copy.tag() == DynamicTag::FnPtr ? copy.as_fn_ptr_mut() : copy.as_shared_mut().value.as_fn_ptr_mut();
  f.environ = capture_environ();
  return copy;
}

// An error from `to_string`, or an answer that is not a string, is dropped and the value's display
// text used instead, so interpolation does not fail for want of a usable `to_string`.
std::string RunChains::interpolated_text(Dynamic& value, Position pos) {
  Dynamic* args[1] = {&value};
  const EvalResult r = from_native("to_string", args, true, true, false, pos);
  if (r && content(*r).tag() == DynamicTag::Str) return std::string(content(*r).as_string().view());
  return display_dynamic(value);
}

inline std::string encode_chars(std::span<const char32_t> cs) {
  std::string out;
  for (char32_t c : cs) internal::append_utf8(out, c);
  return out;
}

// The index is looked at through a shared cell and handed back as a copy of its content, so
// callers may use as_int() on the result without another check.
inline EvalResult int_index(const Dynamic& index, Position pos) {
  const Dynamic& c = content(index);
  if (c.tag() != DynamicTag::Int) return fail(mismatch("i64", c.type_name(), pos));
  return c;
}

// Finds the call node that a push instruction ends in. For `a.push(x)` the call is the chain's
// right side; for `m.items.push(x)` the right side is itself a chain of `items` and the call, so
// one more step right is needed.
inline const Expr& RunChains::pushing_call(const internal::Insn& in) {
  const Expr& rhs = static_cast<const Expr*>(in.node)->as<BinaryExpr>().rhs;
  return in.op == internal::RegOp::Push ? rhs : rhs.as<BinaryExpr>().rhs;
}

// The machine's twins of the three above, a step an instruction.
Dynamic RunChains::constant_value(const Expr& e) const {
  const Dynamic& v = e.as<ConstantNode>().value;
  // A function pointer can't be copied straight from the tree, since it has to take the
  // environment of the run that evaluates it. Other constants are plain copies.
  if (holds_fn_ptr(v)) return fn_ptr_constant(v);
  return v;
}

namespace {

// A literal's sizes so far, kept in the three registers after its own
// while a data limit holds.
DataSizes literal_sizes(const Dynamic* at) {
  // The order arrays, maps, strings must match the one keep_literal_sizes writes. The counts
  // travel as signed integers because a register holds a Dynamic, and the casts bring the same
  // bits back.
  return DataSizes{static_cast<std::uint64_t>(at[0].as_int()), static_cast<std::uint64_t>(at[1].as_int()),
                   static_cast<std::uint64_t>(at[2].as_int())};
}
void keep_literal_sizes(Dynamic* at, const DataSizes& s) {
  at[0] = Dynamic::from_int(static_cast<std::int64_t>(s.arrays));
  at[1] = Dynamic::from_int(static_cast<std::int64_t>(s.maps));
  at[2] = Dynamic::from_int(static_cast<std::int64_t>(s.strings));
}

}  // namespace

// A map literal starts as a copy of the node's template, which has its keys already, so that later
// items can be put at a known place. An array starts empty, with room for in.imm items.
void RunChains::literal_opened(const internal::Insn& in, Dynamic* regs) {
  const Expr& e = *static_cast<const Expr*>(in.node);
  if (in.op == internal::RegOp::NewMap) {
    regs[in.dst] = Dynamic::from_map(Map(e.as<MapNode>().templ));
  } else {
    Array out;
    out.reserve(static_cast<std::size_t>(in.imm));
    regs[in.dst] = Dynamic::from_array(std::move(out));
  }
  // The three registers after the literal's own belong to its counters until it is finished. They
  // are set only under a data limit, and literal_item_added reads them under the same condition.
  if (any_data_limit(engine_)) keep_literal_sizes(regs + in.dst + 1, DataSizes{});
}

// Adds one made value to the literal in regs[in.dst]. The value is flattened first, so the literal
// holds content rather than a variable's cell, and the limits are checked before it is stored: a
// refused item is not added.
Status RunChains::literal_item_added(const internal::Insn& in, Dynamic* regs) {
  Dynamic flat = flatten(std::move(regs[in.a]));
  regs[in.a] = Dynamic();
  const bool map = in.op == internal::RegOp::MapItem;
  if (any_data_limit(engine_)) {
    // Keeping a running total means that each item is measured once as it arrives, instead of the
    // whole literal being measured again for every item.
    DataSizes total = literal_sizes(regs + in.dst + 1);
    add_entry_sizes(map ? DynamicTag::Map : DynamicTag::Array, flat.tag(), total);
    measure_data_size(flat, total);
    KW_TRY(check_data_size(engine_, total, in.pos));
    keep_literal_sizes(regs + in.dst + 1, total);
  }
  if (map) {
    // The map is the literal's copy of its keys: the entry stands at its
    // place among them, unless the keys take more than one node.
    Map& built = regs[in.dst].as_map_mut();
    if (auto* entry = in.target != internal::kNoEntryPlace ? built.entry_in_order_if_one_node(in.target) : nullptr) {
      entry->second = std::move(flat);
      return {};
    }
    // Two numbers are in play: in.target is the entry's place among the map's keys, in.imm its
    // index among the entries as the node lists them. Without a usable place, the key's text is
    // looked up instead.
    const auto& entries = static_cast<const Expr*>(in.node)->as<MapNode>().entries;
    built[entries[static_cast<std::size_t>(in.imm)].first.name.str()] = std::move(flat);
  } else {
    regs[in.dst].as_array_mut().push_back(std::move(flat));
  }
  return {};
}

// Turns one part of an interpolated string into text in its own register and adds its length in
// bytes to the count in regs[in.dst], which must already hold an integer. With a count of 2, a
// part whose text is `10` makes it 4. The limit is thus met before any joined string is built.
Status RunChains::text_part_made(const internal::Insn& in, Dynamic* regs) {
  Dynamic flat = flatten(std::move(regs[in.a]));
  if (flat.tag() != DynamicTag::Str) flat = Dynamic::from_string(ImmutableString(interpolated_text(flat, in.pos)));
  const std::uint64_t length = static_cast<std::uint64_t>(regs[in.dst].as_int()) + flat.as_string().view().size();
  regs[in.a] = std::move(flat);
  regs[in.dst] = Dynamic::from_int(static_cast<std::int64_t>(length));
  return check_data_size(engine_, DataSizes{0, 0, length}, in.pos);
}

void RunChains::text_joined(const internal::Insn& in, Dynamic* regs) {
  std::string text;
  text.reserve(static_cast<std::size_t>(regs[in.dst].as_int()));
  for (std::size_t k = 0; k < in.b; ++k) {
    text += regs[in.a + k].as_string().view();
    regs[in.a + k] = Dynamic();
  }
  regs[in.dst] = Dynamic::from_string(ImmutableString(std::move(text)));
}

// Moves the values to the end of the pointer's curried list, leaving empty registers behind. When
// the size check fails, the pointer is cleared too, so neither it nor the values can be used after
// an error.
Status RunChains::curry_values(Dynamic& held, std::span<Dynamic> values, Position pos) {
  FnPtr& ptr = held.as_fn_ptr_mut();
  ptr.curry.reserve(ptr.curry.size() + values.size());
  for (Dynamic& v : values) ptr.curry.push_back(std::exchange(v, Dynamic()));
  // The pointer came from a constant, whose script tag fn_ptr_constant keeps. The curried pointer
  // counts as a new value, so it is made writable and its tag goes back to 0.
  held.set_access_mode(ValueAccess::Writable);
  held.set_user_tag(0);
  Status st = check_curried_size(engine_, ptr, pos);
  if (!st) held = Dynamic();
  return st;
}

Status RunChains::curried(const internal::Insn& in, Dynamic* regs) {
  // The register holds the pointer Constant just made, the run's own: its
  // values are curried into it where it stands, as a fresh pointer.
  Dynamic& held = regs[in.a];
  Status st = curry_values(held, std::span<Dynamic>(regs + in.a + 1, in.b), in.pos);
  // With the same register for source and result the pointer already stands where it belongs;
  // moving it and then clearing the source would lose it.
  if (st && in.dst != in.a) {
    regs[in.dst] = std::move(held);
    held = Dynamic();
  }
  return st;
}

// Compares by name alone, whatever the number of parameters, and answers with the first match in
// library order. The pointer leads into the library's own table, so it is good only while that
// library and its entry stay.
const FnEntry* RunChains::script_fn_named(std::string_view name) const {
  for (const auto& lib : state_.fn_libraries) {
    for (const auto& [hash, entry] : lib->functions) {
      if (entry.callable.kind == CallableKind::Script && entry.callable.script->name.view() == name) return &entry;
    }
  }
  return nullptr;
}

// Gathers the imports, function libraries and constants in force, for a pointer to carry along.
// Pointers made while in_force_already accepts the last snapshot share that one object, so an
// environment must not be changed once it has been handed out.
std::shared_ptr<const CapturedEnviron> RunLookups::capture_environ() const {
  if (environ_snapshot_ != nullptr && run().in_force_already(*environ_snapshot_)) return environ_snapshot_;
  auto env = std::make_shared<CapturedEnviron>();
  // The names and the modules are two lists kept in step: entry i of one belongs to entry i of the
  // other.
  for (std::size_t i = 0; i < state_.import_modules.size(); ++i) {
    env->imports.emplace_back(state_.import_names[i], state_.import_modules[i]);
  }
  for (const auto& lib : state_.fn_libraries) env->libraries.push_back(lib);
  env->constants = state_.global_constants;
  environ_snapshot_ = env;
  return env;
}

Dynamic RunChains::fn_ptr_to(const FnEntry& entry) const {
  const ScriptFnDef& def = *entry.callable.script;
  const std::size_t arity = def.params.size();
  FnPtr f = FnPtr::script_ref(def.name, arity, call_hash({}, def.name.view(), arity));
  f.closure = def.closure;
  // A function that brings an environment of its own keeps it, so that it finds the same modules
  // and constants wherever the pointer is called. Only one without takes the environment in force
  // here.
  f.environ = entry.callable.environ ? entry.callable.environ : capture_environ();
  return Dynamic::from_fn_ptr(std::move(f));
}

// Asks the host's resolver for a name. An empty optional means that it has no answer and the usual
// lookup goes on; an error without a position gets that of the variable.
EngineResult<std::optional<Dynamic>> RunLookups::resolver_value(VariableScope& scope, std::string_view name,
                                                                std::uint64_t index, Position pos) {
  const std::size_t before = scope.len();
  auto r = engine_.variable_resolver(name, index, callback_context(scope));
  // The callback can reach the scope. If its length has changed, positions counted from the
  // scope's end may no longer fit, so lookups go by name from here on. This stands before the
  // error test, so it holds for a failed resolver too.
  if (scope.len() != before) state_.force_search = true;
  if (!r) {
    fill_error_position(*r.error(), pos);
    return std::unexpected(std::move(r.error()));
  }
  if (*r) (*r)->set_access_mode(ValueAccess::Constant);
  return r;
}

// The order decides who wins when a name means several things: a script function first (only for a
// node with no index), then the resolver, then a variable in scope, and last the engine's global
// modules. A variable is handed back as a copy of its slot.
EvalResult RunChains::variable(VariableScope& scope, const Expr& e) {
  const auto& v = e.as<VariableNode>();
  if (!v.ns.empty()) return qualified_variable(v);
  if (e.byte1() == 0 && v.index == 0) {
    if (const FnEntry* f = script_fn_named(v.name.view())) return fn_ptr_to(*f);
  }
  KW_ASSIGN_OR_RETURN(auto answer, resolved_by_callback(scope, e));
  if (answer) return std::move(*answer);
  if (Dynamic* slot = variable_slot(scope, e)) return *slot;
  return global_module_variable(v.name, e.pos());
}

EvalResult RunChains::global_module_variable(const ImmutableString& name, Position pos) const {
  for (const auto& m : engine_.global_modules) {
    if (const Dynamic* value = m->get_var(name.view())) return *value;
  }
  return fail(eval_error_with(K::ErrorVariableNotFound, name.str(), {}, pos));
}

const Module* RunLookups::find_module(const Namespace& ns) const {
  const std::string_view root = ns.path.front().name.view();
  // The index counts back from the newest import: with three modules, index 1 is element 2 and
  // index 3 is element 0. It is passed over when force_search is set or when it reaches past the
  // list.
  if (!state_.force_search && ns.index != 0 && ns.index <= state_.import_modules.size()) {
    return state_.import_modules[state_.import_modules.size() - ns.index].get();
  }
  // Searching from the end lets a later import hide an earlier one of the same name. The engine's
  // static modules come after all imports.
  for (std::size_t i = state_.import_names.size(); i-- > 0;) {
    if (state_.import_names[i].view() == root) return state_.import_modules[i].get();
  }
  if (auto it = engine_.static_module_table.find(root); it != engine_.static_module_table.end()) {
    return it->second.get();
  }
  return nullptr;
}

EvalResult RunChains::qualified_variable(const VariableNode& v) {
  const Position at = v.ns.path.front().pos;
  // (An answer kept for the same cells of `global` and the name needs
  // no text compared.)
  const bool plain = engine_.fast_roads && v.ns.path.size() == 1 && state_.import_names.empty() &&
                     state_.import_modules.empty() && state_.global_constants;
  std::array<NameReads::GlobalRead, 4>* reads = plain ? &name_reads().global_reads : nullptr;
  // Four answers are kept, and bits 4 and 5 of the node's address choose among them: an address
  // ending in 0x30 uses entry 3, one ending in 0x40 entry 0. Nodes that share an entry replace
  // each other's answer, which the comparison below notices.
  NameReads::GlobalRead* kept = reads != nullptr ? &(*reads)[(reinterpret_cast<std::uintptr_t>(&v) >> 4) & 3] : nullptr;
  // An answer holds only for the same name cells, the same constants table and an unchanged static
  // module table. The last matters because a module named `global` is preferred to the script's
  // constants.
  if (kept != nullptr && kept->value != nullptr && kept->root->same_cell(v.ns.path.front().name) &&
      kept->name->same_cell(v.name) && kept->constants == state_.global_constants &&
      kept->static_stamp == engine_.static_module_table.stamp()) {
    return *kept->value;
  }
  const bool global_path = v.ns.path.size() == 1 && v.ns.path.front().name.view() == "global";
  // Only a read through `global` may be stored below; any other path goes through find_module each
  // time.
  if (!global_path) kept = nullptr;
  const Module* m = find_module(v.ns);
  if (m == nullptr && global_path) {
    if (state_.global_constants) {
      if (auto it = state_.global_constants->find(v.name.view()); it != state_.global_constants->end()) {
        if (kept != nullptr) {
          *kept = NameReads::GlobalRead{v.ns.path.front().name, v.name, state_.global_constants,
                                        engine_.static_module_table.stamp(), &it->second};
        }
        return it->second;
      }
    }
    return fail(eval_error_with(K::ErrorVariableNotFound, "global::" + v.name.str(), {}, at));
  }
  if (m == nullptr) return fail(eval_error_with(K::ErrorModuleNotFound, v.ns.text(), {}, at));
  if (const Dynamic* value = m->get_flat_var(v.hash)) {
    // The module's variable is handed out as a read-only copy, so the module's own value keeps its
    // access mode and a script can't write through what it gets.
    Dynamic copy = *value;
    copy.set_access_mode(ValueAccess::Constant);
    return copy;
  }
  return fail(eval_error_with(K::ErrorVariableNotFound, v.ns.text() + "::" + v.name.str(), {}, at));
}

// Reads a `global::` constant through the instruction's call site. The first read goes the full
// road and may fill the site; later ones copy the value straight from the table while the table's
// address and the static modules' stamp are the same.
Status RunChains::global_read(const ProgramFrame& frame, const internal::Insn& in, Dynamic& out) {
  internal::CallSite& site = site_at(frame, in);
  // (The table is never changed in place: a new constant makes a new one.)
  const bool in_force = state_.import_modules.empty() && state_.global_constants != nullptr;
  if (in_force && site.found != nullptr &&
      site.fn_hash == reinterpret_cast<std::uintptr_t>(state_.global_constants.get()) &&
      site.level == engine_.static_module_table.stamp()) [[likely]] {
    out = *static_cast<const Dynamic*>(site.found);
    return {};
  }
  const auto& v = static_cast<const Expr*>(in.node)->as<VariableNode>();
  KW_ASSIGN_OR_RETURN(auto value, qualified_variable(v));
  out = std::move(value);
  // Only an answer that came from the constants table may be kept. If a module answers to the
  // name, the site stays as it was and the next read takes the full road again.
  if (in_force && find_module(v.ns) == nullptr) {
    if (const auto it = state_.global_constants->find(v.name.view()); it != state_.global_constants->end()) {
      // This shared_ptr points at nothing but shares ownership of the constants table. It keeps
      // the table alive while the site refers to it, so its address can't be taken by another
      // table and pass the comparison above, and site.found stays valid.
      site.library = std::shared_ptr<const Module>(state_.global_constants, nullptr);
      site.fn_hash = reinterpret_cast<std::uintptr_t>(state_.global_constants.get());
      site.level = engine_.static_module_table.stamp();
      site.found = &it->second;
    }
  }
  return {};
}

std::vector<char32_t> decode_chars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto step = internal::decode_utf8(s, i);
    out.push_back(step.c);
    // A step of length 0 still moves on by one byte, otherwise the loop would not end on bytes
    // that can't be decoded.
    i += step.len == 0 ? 1 : step.len;
  }
  return out;
}

[[gnu::noinline]] Dynamic* map_entry(Map& map, std::string_view key, bool add_missing) {
  // A new key gets an empty value, and a key already there keeps the value it has. What comes back
  // is the entry in the map itself, so writing through it changes the map.
  if (add_missing) return &map.try_emplace(key).first->second;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Resolves one index link to a Target of one of three kinds. A slot is storage that can be written
// directly; a part is a copy of something with no Dynamic of its own (a byte, bit or character)
// plus what sync_target_source needs to write it back; a temporary belongs to no container.
EngineResult<Run::Target> RunChains::get_indexed_mut(Dynamic& target, const Dynamic& index, Position idx_pos,
                                                 Position link_pos, bool add_missing, bool use_indexer,
                                                 bool target_stored) {
  KW_TRY(track(Position::none()));
  Dynamic& value = open_cell(target);
  const Dynamic& idx = content(index);
  switch (value.tag()) {
    case DynamicTag::Array:
    case DynamicTag::Blob: {
      KW_ASSIGN_OR_RETURN(auto i, int_index(idx, idx_pos));
      const std::int64_t n = static_cast<std::int64_t>(value.tag() == DynamicTag::Array ? value.as_array().size()
                                                                                         : value.as_blob().size());
      // Negative indexes count from the end. With three items, -1 gives 2, while -4 gives -1 and
      // is refused, as is 3. An empty container refuses every index.
      const std::int64_t at = i.as_int() >= 0 ? i.as_int() : n + i.as_int();
      if (i.as_int() >= n || at < 0) return std::unexpected(array_bounds(static_cast<std::uint64_t>(n), i.as_int(), idx_pos));
      const auto k = static_cast<std::size_t>(at);
      if (value.tag() == DynamicTag::Array) return Target::slot(&value.as_array_mut()[k]);
      return Target::part(Target::Kind::BlobByte, &value, k, Dynamic::from_int(value.as_blob()[k]));
    }
    case DynamicTag::Map: {
      if (idx.tag() != DynamicTag::Str) return std::unexpected(mismatch("string", idx.type_name(), idx_pos));
      // A constant map takes no new entry: an assignment finds a constant
      // in its place and is refused as a change of an entry it has is.
      const bool constant = value.access() == ValueAccess::Constant;
      Dynamic* entry = map_entry(value.as_map_mut(), idx.as_string().view(), add_missing && !constant);
      // Reading a key that isn't there is no error and gives an empty value. For a constant map
      // that value is marked constant, which is what makes assign_to_target refuse it.
      if (entry == nullptr) {
        Dynamic missing;
        if (constant) missing.set_access_mode(ValueAccess::Constant);
        return Target::temporary(std::move(missing));
      }
      return Target::slot(entry);
    }
    case DynamicTag::Int: {
      const std::int64_t x = value.as_int();
      if (const auto bounds = int_range_bounds(idx)) {
        const IntRangeBounds& r = *bounds;
        constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
        std::int64_t s = r.start;
        // The largest integer stands for an open end, which becomes the last bit when inclusive or
        // one past it when exclusive. After the checks, e is exclusive in both cases.
        std::int64_t e = r.end == kMax ? (r.inclusive ? 63 : 64) : r.end;
        if (s < 0 || s > 63) return std::unexpected(bit_field_bounds(64, s, idx_pos));
        if (e < 0 || e > (r.inclusive ? 63 : 64)) return std::unexpected(bit_field_bounds(64, e, idx_pos));
        if (r.inclusive) e += 1;
        std::uint64_t mask = 0;
        std::uint8_t shift = 0;
        if (s < e) {
          const std::int64_t width = e - s;
          // For bits 4..8 the width is 4 and the mask 0xF0, so 0xAB reads as 0xA. A width of 64
          // needs its own case, because shifting a 64-bit value by 64 is undefined. An empty range
          // keeps the mask at 0: it reads 0, and a write through it changes nothing.
          mask = width >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width) - 1) << s;
          shift = static_cast<std::uint8_t>(s);
        }
        Target t = Target::part(Target::Kind::Bits, &value, 0,
                                Dynamic::from_int((x & static_cast<std::int64_t>(mask)) >> shift));
        t.mask = static_cast<std::int64_t>(mask);
        t.shift = shift;
        return t;
      }
      KW_ASSIGN_OR_RETURN(auto i, int_index(idx, idx_pos));
      const std::int64_t b = i.as_int();
      if (b >= 64 || b < -64) return std::unexpected(bit_field_bounds(64, b, idx_pos));
      // Bit -1 is bit 63 and bit -64 is bit 0.
      const auto bit = static_cast<std::size_t>(b >= 0 ? b : 64 + b);
      return Target::part(Target::Kind::Bit, &value, bit,
                          Dynamic::from_bool(((static_cast<std::uint64_t>(x) >> bit) & 1u) != 0));
    }
    case DynamicTag::Str: {
      // The kept count: indexing an all-ASCII string by character is
      // indexing it by byte.
      const ImmutableString& str = value.as_string();
      const std::string_view text = str.view();
      const std::int64_t c = static_cast<std::int64_t>(str.char_count());
      if (const auto bounds = int_range_bounds(idx)) {
        const IntRangeBounds& r = *bounds;
        std::int64_t s = r.start;
        std::int64_t e = r.end;
        // Compared against -c, never negated: a bound may be the smallest integer.
        if (s < 0) {
          if (s < -c) return std::unexpected(string_bounds(static_cast<std::uint64_t>(c), s, idx_pos));
          s += c;
        }
        // The two bounds differ here: a start before the first character is an error, while an end
        // before it becomes 0. With five characters, an end of -2 becomes 3 and an end of -9
        // becomes 0.
        if (e < 0) e = e >= -c ? e + c : 0;
        Target t = Target::part(Target::Kind::Range, &value, static_cast<std::size_t>(s), Dynamic());
        t.end = static_cast<std::size_t>(e);
        t.exclusive = !r.inclusive;
        // An inclusive end at or past the last character stops there (no +1
        // past the largest integer).
        const std::int64_t stop = r.inclusive ? (e < c ? e + 1 : c) : e;
        // A range over the whole text takes the string as it is, with no cutting. Otherwise, for
        // `hello` and 1..=3, stop is 4 and the characters from 1 up to 4 give `ell`. A start at or
        // past the end gives an empty text, not an error.
        if (s == 0 && stop >= c) {
          t.temp = Dynamic::from_string(value.as_string());
        } else {
          const std::int64_t hi = std::min(stop, c);
          const auto [from, to] = hi > s ? str.bytes_of_chars(static_cast<std::size_t>(s), static_cast<std::size_t>(hi))
                                         : std::pair<std::size_t, std::size_t>{0, 0};
          t.temp = Dynamic::from_string(ImmutableString(text.substr(from, to - from)));
        }
        return t;
      }
      if (idx.tag() != DynamicTag::Int) return std::unexpected(mismatch("i64", idx.type_name(), idx_pos));
      const std::int64_t i = idx.as_int();
      const std::int64_t at = i >= 0 ? i : c + i;
      if (i >= c || at < 0) return std::unexpected(string_bounds(static_cast<std::uint64_t>(c), i, idx_pos));
      const auto k = static_cast<std::size_t>(at);
      return Target::part(Target::Kind::Char, &value, k,
                          Dynamic::from_char(base::decode_utf8(text, str.byte_of_char(k)).cp));
    }
    default: break;
  }
  // No built-in kind matched. Without leave to use an indexer this is a type error; with it, the
  // getter's answer is a temporary, so changing it does not by itself change the target.
  if (!use_indexer) {
    return std::unexpected(eval_error_with(
        K::ErrorIndexingType, std::string(value.type_name()) + " [" + std::string(idx.type_name()) + "]", {}, link_pos));
  }
  KW_ASSIGN_OR_RETURN(auto got, call_indexer(target, index, nullptr, target_stored, link_pos));
  return Target::temporary(std::move(got));
}

// One function serves both directions: a null value calls the getter with two arguments, any other
// the setter with three. The key is copied because arguments are passed by changeable pointers and
// the caller's index must stay as it was.
EvalResult RunChains::call_indexer(Dynamic& target, const Dynamic& index, Dynamic* value, bool target_stored,
                                   Position pos) {
  static const std::uint64_t get_hash = call_hash({}, "index$get$", 2);
  static const std::uint64_t set_hash = call_hash({}, "index$set$", 3);
  Dynamic key = index;
  std::array<Dynamic*, 3> args{&target, &key, value};
  ++state_.call_depth;
  Lower lower{state_.call_depth};
  const bool set = value != nullptr;
  return drop_flag(call_native_fn(set ? "index$set$" : "index$get$", std::nullopt, set ? set_hash : get_hash,
                                  std::span<Dynamic*>(args).first(set ? 3 : 2), target_stored, pos));
}

// Writes a part's changed copy back into the value it was taken from. Slots and temporaries need
// nothing. The source is opened through its cell, so a captured variable is changed for all who
// share it.
Status RunChains::sync_target_source(Target& t, Position pos) {
  if (!t.is_part()) return {};
  Dynamic& source = open_cell(*t.ref);
  const Dynamic& v = content(t.temp);
  switch (t.kind) {
    case Target::Kind::Bit: {
      if (v.tag() != DynamicTag::Bool) return std::unexpected(mismatch("bool", v.type_name(), pos));
      const std::uint64_t bit = std::uint64_t{1} << (t.index % 64);
      const std::uint64_t x = static_cast<std::uint64_t>(source.as_int());
      source = Dynamic::from_int(static_cast<std::int64_t>(v.as_bool() ? x | bit : x & ~bit));
      return {};
    }
    case Target::Kind::Bits: {
      if (v.tag() != DynamicTag::Int) return std::unexpected(mismatch("integer", v.type_name(), pos));
      const std::uint64_t mask = static_cast<std::uint64_t>(t.mask);
      const std::uint64_t x = static_cast<std::uint64_t>(source.as_int());
      // Bits of the new value beyond the range are cut off, and those of the source outside it are
      // kept. Writing 0x1F to bits 4..8 of 0 gives 0xF0.
      const std::uint64_t in = (static_cast<std::uint64_t>(v.as_int()) << t.shift) & mask;
      source = Dynamic::from_int(static_cast<std::int64_t>(in | (x & ~mask)));
      return {};
    }
    case Target::Kind::BlobByte: {
      if (v.tag() != DynamicTag::Int) return std::unexpected(mismatch("INT", v.type_name(), pos));
      Blob bytes = source.as_blob();
      // Only the low eight bits are stored, so 300 becomes 44 and -1 becomes 255. An index past
      // the end leaves the bytes as they were.
      if (t.index < bytes.size()) bytes[t.index] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v.as_int()) & 0xff);
      source = Dynamic::from_blob(std::move(bytes));
      return {};
    }
    case Target::Kind::Char: {
      if (v.tag() != DynamicTag::Char) return std::unexpected(mismatch("char", v.type_name(), pos));
      // Characters differ in encoded length, so the text is decoded whole, changed and encoded
      // again; the cost grows with the whole string, not with the one character.
      std::vector<char32_t> cs = decode_chars(source.as_string().view());
      if (t.index < cs.size()) {
        cs[t.index] = v.as_char();
        source = Dynamic::from_string(ImmutableString(encode_chars(cs)));
      }
      return {};
    }
    case Target::Kind::Range: {
      const std::vector<char32_t> cs = decode_chars(source.as_string().view());
      const std::size_t n = cs.size();
      const std::size_t start = std::min(t.index, n);
      // The replacement may be longer or shorter than what it replaces. For `hello`, 1..=3 and
      // `u`, start is 1 and after is 4, giving `h`, `u` and `o`. Unlike the other parts, a range
      // takes a value of any type, by its display text.
      const std::size_t after = t.exclusive ? std::min(t.end, n) : std::min(t.end + 1, n);
      std::string out = encode_chars(std::span<const char32_t>(cs.data(), start));
      out += display_dynamic(v);
      if (after > start || !t.exclusive || after == std::min(t.end, n)) {
        if (after < n) out += encode_chars(std::span<const char32_t>(cs.data() + after, n - after));
      }
      source = Dynamic::from_string(ImmutableString(std::move(out)));
      return {};
    }
    default: return {};
  }
}

const Expr& chain_root(const Expr& e) {
  const Expr* p = &e;
  for (int guard = 0; guard < 4096; ++guard) {
    if (p->kind() == ExprKind::Dot || p->kind() == ExprKind::Index) {
      p = &p->as<BinaryExpr>().lhs;
    } else if (p->kind() == ExprKind::And || p->kind() == ExprKind::Or || p->kind() == ExprKind::Coalesce) {
      if (p->elements().empty()) break;
      p = &p->elements().front();
    } else {
      break;
    }
  }
  return *p;
}

Status RunChains::assign_to_target(const OpAssignment& op, const Expr& lhs, Target& t, Dynamic v) {
  // For a part, the container decides whether the write is allowed, since the part itself is only
  // a fresh copy. Both the holder and the content of its cell are asked, as either may be
  // constant.
  const Dynamic& current = t.is_part() ? *t.ref : t.value();
  if (current.access() == ValueAccess::Constant || content(current).access() == ValueAccess::Constant) {
    const Expr& root = chain_root(lhs);
    std::string name;
    Position pos = root.pos();
    if (root.kind() == ExprKind::Variable) {
      const auto& var = root.as<VariableNode>();
      name = var.name.str();
      if (!var.ns.empty()) pos = var.ns.path.front().pos;
    }
    return std::unexpected(eval_error_with(K::ErrorAssignmentToConstant, name, {}, pos));
  }
  if (op.op_assign == TokenKind::Equals) {
    // The value goes into the cell, not over it, so closures that share the variable see the
    // change. For a part this only changes the copy; the last call of this method carries it to
    // the source.
    open_cell(t.value()) = std::move(v);
  } else {
    KW_TRY(op_assign(op, open_cell(t.value()), std::move(v), expr_start_position(lhs)));
  }
  return sync_target_source(t, op.pos);
}

EvalResult RunChains::eval_chain(VariableScope& scope, const Expr& e, NewValue* nv) {
  // chain_from_root doesn't do this itself. Whoever hands it a new value must forget the growth
  // beforehand, as chain_assigned does for the machine.
  if (nv != nullptr) forget_array_growth();
  return eval_chain_general(scope, e, nv);
}

[[gnu::noinline]] EvalResult RunChains::eval_chain_general(VariableScope& scope, const Expr& e, NewValue* nv) {
  const auto& node = e.as<BinaryExpr>();
  const bool dot = e.kind() == ExprKind::Dot;
  PooledStack pooled_stack(*this);
  std::vector<Dynamic>& stack = pooled_stack.values;
  const bool property = dot && node.rhs.kind() == ExprKind::Property;
  const bool no_arg_method = dot && node.rhs.kind() == ExprKind::MethodCall && node.rhs.as<FnCallExpr>().args.empty();
  if (!dot && node.rhs.kind() == ExprKind::Property) return fail(system_error("unexpected Expr::Property for indexing"));
  // All indexes and arguments are evaluated before the root is looked up, because they run script
  // code that may change the root. A lone property or a method without arguments has nothing to
  // collect.
  if (!property && !no_arg_method) KW_TRY(collect_chain_values(scope, e, stack));
  return chain_from_root(scope, e, nv, stack);
}

// Takes what follows the root. `a[0].retain(f)` answers true; `a.f()` and `a.f()[0]` answer false,
// because there the method works on the root itself.
bool calls_method_on_a_part(const Expr& rest) {
  if (rest.kind() != ExprKind::Dot && rest.kind() != ExprKind::Index) return false;
  if (rest.as<BinaryExpr>().lhs.kind() == ExprKind::MethodCall) return false;
  for (const Expr* r = &rest; r->kind() == ExprKind::Dot || r->kind() == ExprKind::Index;) {
    const auto& b = r->as<BinaryExpr>();
    if (b.rhs.kind() == ExprKind::MethodCall || b.lhs.kind() == ExprKind::MethodCall) return true;
    r = &b.rhs;
  }
  return false;
}

// Turns the chain's start into a Target, walks the links from it, then checks the limits on the
// root. The stack must already hold the links' values, and made_root, where given, is the root
// already evaluated. With a new value the chain is an assignment, else a read or a call.
EvalResult RunChains::chain_from_root(VariableScope& scope, const Expr& e, NewValue* nv, std::vector<Dynamic>& stack,
                                Dynamic* made_root) {
  const auto& node = e.as<BinaryExpr>();
  const bool dot = e.kind() == ExprKind::Dot;
  Target root;
  if (node.lhs.kind() == ExprKind::Variable && node.lhs.as<VariableNode>().ns.empty()) {
    KW_TRY(track(node.lhs.pos()));
    KW_ASSIGN_OR_RETURN(auto supplied, resolved_by_callback(scope, node.lhs));
    if (supplied) {
      root = Target::temporary(std::move(*supplied));
    } else if (Dynamic* slot = variable_slot(scope, node.lhs)) {
      root = Target::slot(slot);
    } else {
      // An assignment needs a variable that exists. A read may still find a function or a global
      // module's variable under the name.
      if (nv != nullptr) {
        return fail(eval_error_with(K::ErrorVariableNotFound, node.lhs.as<VariableNode>().name.str(), {},
                                    node.lhs.pos()));
      }
      KW_ASSIGN_OR_RETURN(auto v, variable(scope, node.lhs));
      root = Target::temporary(std::move(v));
    }
  } else if (node.lhs.kind() == ExprKind::ThisPtr) {
    KW_TRY(track(node.lhs.pos()));
    if (this_ == nullptr) return fail(K::ErrorUnboundThis, node.lhs.pos());
    root = Target::slot(this_);
  } else if (made_root != nullptr || node.lhs.kind() == ExprKind::Variable) {
    // A qualified name is stored where no script writes (a module, the
    // script's constants): the chain works on a read-only copy, so that a
    // write or a changing method through it is refused as on a constant,
    // never made on a copy that is then dropped.
    Dynamic v;
    if (made_root != nullptr) {
      v = flatten(std::move(*made_root));
    } else {
      KW_TRY(track(node.lhs.pos()));
      KW_ASSIGN_OR_RETURN(auto read, qualified_variable(node.lhs.as<VariableNode>()));
      v = flatten(std::move(read));
    }
    if (node.lhs.kind() == ExprKind::Variable) v.set_access_mode(ValueAccess::Constant);
    root = Target::temporary(std::move(v));
  } else {
    if (nv != nullptr) return fail(system_error("cannot assign to an expression"));
    KW_ASSIGN_OR_RETURN(auto v, tree_expr(scope, node.lhs));
    root = Target::temporary(flatten(std::move(v)));
  }
  if (nv != nullptr && root.stored()) KW_TRY(check_not_borrowed(root.value()));  // as for a plain variable
  // Taken after the indexes ran: they may have changed the root themselves.
  std::optional<ContainerSizes> known;
  if (nv != nullptr && root.stored()) known = take_container_sizes(root.value());
  MethodSite* site = nullptr;
  // A single method call on a stored root may be answered by its call site without the general
  // walk. Its k arguments are the last k values on the stack and are taken off after the call. A
  // site with no native function yet takes the walk, and a successful call is remembered for the
  // next time.
  if (nv == nullptr && dot && node.rhs.kind() == ExprKind::MethodCall && root.stored() &&
      (e.byte1() & node_flags::kNegated) == 0) {
    const auto& call = node.rhs.as<FnCallExpr>();
    const std::size_t k = call.args.size();
    if (stack.size() >= k) {
      const std::size_t base = stack.size() - k;
      site = method_site(call, root.value(), std::span<const Dynamic>(stack.data() + base, k));
      if (site != nullptr && site->native != nullptr) {
        EvalResult r = site_method_call(*site, call, node.rhs.pos(), root.value(),
                                        std::span<Dynamic>(stack.data() + base, k));
        stack.resize(base);
        return r;
      }
    }
  }
  // A method that changes a part of the root (m.a.push(x)) can take the
  // root past the limits while the part stays within them.
  const bool part_may_change = nv == nullptr && root.stored() && any_data_limit(engine_) &&
                               (node.rhs.kind() == ExprKind::Dot || node.rhs.kind() == ExprKind::Index) &&
                               (e.byte1() & node_flags::kBreak) == 0;
  if (part_may_change) known = peek_container_sizes(root.value());
  // A method called on a part of a captured variable (a[0].retain(f))
  // holds the variable's cell under its writer mark, as a method on the
  // variable itself does: a callback that reaches the variable meets it
  // borrowed instead of changing the container the part lives in.
  std::optional<WriteAccess> root_mark;
  if (nv == nullptr && root.stored() && root.value().tag() == DynamicTag::Shared && calls_method_on_a_part(node.rhs)) {
    auto access = write_access_value(root.value());
    if (!access) {
      const std::string name = node.lhs.kind() == ExprKind::Variable ? node.lhs.as<VariableNode>().name.str() : "";
      return fail(eval_error_with(K::ErrorDataRace, name, {}, node.lhs.pos()));
    }
    root_mark.emplace(std::move(*access));
  }
  // Compared after the walk: if no change was counted, the root need not be checked again.
  const std::uint64_t changes = object_changes_;
  // Sizes noted while walking this chain are kept apart from those of a chain around it, whose
  // method may have led here. The outer ones are put back before the error test, so a failure
  // restores them too.
  ChainSizes outer = std::exchange(chain_sizes_, ChainSizes{});
  auto out = eval_chain_link(scope, node.lhs, e, root, node.rhs, stack, nv);
  root_mark.reset();
  if (site != nullptr && out) remember_method_site(*site, node.rhs.as<FnCallExpr>());
  const ChainSizes sizes = std::exchange(chain_sizes_, std::move(outer));
  if (!out) return std::unexpected(std::move(out.error()));
  if (nv != nullptr) ++object_changes_;
  if (nv != nullptr && root.stored()) KW_TRY(check_chain_root(root.value(), known, sizes, nv->op->pos));
  if (part_may_change && object_changes_ != changes) KW_TRY(check_changed_root(root.value(), known, e));
  return std::move(out->first);
}

// Checks the whole root after one of its parts has changed. If the last push is the only thing
// that moved the sizes, its growth is added to the known total: 10 array items and 1 pushed make
// 11, without walking the root. Otherwise the root is measured in full.
Status RunChains::check_changed_root(const Dynamic& root, const std::optional<ContainerSizes>& known, const Expr& chain) {
  DataSizes total;
  // The epochs must join up: the known sizes date from just before the push, and nothing has moved
  // the epoch since it. Any gap makes the sum unreliable.
  const bool summed = known && last_push_.grown.exact && known->epoch == last_push_.epoch_before &&
                      last_push_.epoch_after == data_size_epoch();
  if (summed) {
    total = known->sizes;
    add_sizes(total, last_push_.grown.added);
  } else {
    measure_data_size(root, total);
  }
  if (auto checked = check_data_size(engine_, total, Position::none()); !checked) {
    forget_array_sizes();
    // Placed at the chain's last link, the call that changed the part.
    const Expr* link = &chain;
    while ((link->kind() == ExprKind::Dot || link->kind() == ExprKind::Index) && (link->byte1() & node_flags::kBreak) == 0) {
      link = &link->as<BinaryExpr>().rhs;
    }
    fill_error_position(*checked.error(), link->pos());
    return checked;
  }
  remember_container_sizes(root, total);
  return {};
}

// Appends straight to a local array, or to an array one link inside a local. Each Elsewhere is
// returned before anything is changed, so another road can still do the whole push from the start;
// a new condition must keep to that. Failed comes after the append, with the item already in the
// array.
[[gnu::noinline]] Run::PushStep RunChains::program_push(VariableScope& scope, const internal::Insn& in, EvalError& failure) {
  if (!local_slots_hold()) return PushStep::Elsewhere;
  const auto& call = pushing_call(in).as<FnCallExpr>();
  // The site must hold a method that appends (its answer is read only
  // while the cache level that made it lives): the first question asked,
  // before the values are looked at.
  if (method_sites_.size() == 0) return PushStep::Elsewhere;
  const MethodSite& site = method_sites_[site_index(call)];
  if (!site_answers(site, call, 2) || !site.native->callable.appends) return PushStep::Elsewhere;
  Dynamic* root = scope.from_end(in.local);
  if (root == nullptr || root->access() != ValueAccess::Writable) return PushStep::Elsewhere;
  // The part's link of a PushEntry (a property of a map) or a PushItem (an
  // index of an array); none for a Push.
  const Expr* link = in.op == internal::RegOp::Push
                         ? nullptr
                         : &static_cast<const Expr*>(in.node)->as<BinaryExpr>().rhs.as<BinaryExpr>().lhs;
  // A captured variable has the tag of its cell, not of an array, so it fails the test below and
  // goes elsewhere.
  Dynamic* array = link == nullptr ? root : push_part(scope, *root, *link, in.b);
  if (array == nullptr || array->tag() != DynamicTag::Array || array->access() != ValueAccess::Writable) {
    return PushStep::Elsewhere;
  }
  // A local's content, or null for the integer literal.
  const Dynamic* item = nullptr;
  if (in.ka == internal::OperandKind::Slot) {
    const Dynamic* slot = scope.from_end(in.a);
    if (slot == nullptr) return PushStep::Elsewhere;
    item = &content(*slot);
  }
  // (The site made for an array and one item of this tag.)
  const DynamicTag tag = item != nullptr ? item->tag() : DynamicTag::Int;
  // Items that are arrays go elsewhere, which also covers pushing an array onto itself.
  if (site.tags[0] != DynamicTag::Array || site.tags[1] != tag || tag == DynamicTag::Custom ||
      tag == DynamicTag::Shared || tag == DynamicTag::Array) {
    return PushStep::Elsewhere;
  }
  if (stack_too_deep()) return PushStep::Elsewhere;
  Array& items = array->as_array_mut();
  const std::size_t old_length = items.size();
  // (Both copied in: a second caller of the moving push_back leaves it
  // out of line in push_item, which every other push goes through.)
  if (item != nullptr) {
    items.push_back(*item);
  } else {
    const Dynamic literal = Dynamic::from_int(in.imm);
    items.push_back(literal);
  }
  // chain_from_root compares this count to learn whether a part changed, so an append that didn't
  // raise it would escape the check of the root.
  ++object_changes_;
  if (!data_limits_) [[likely]] return PushStep::Done;
  Status checked = push_checked(scope, in, items, old_length);
  if (checked) return PushStep::Done;
  failure = std::move(checked.error());
  return PushStep::Failed;
}

Status RunChains::push_checked(VariableScope& scope, const internal::Insn& in, const Array& items,
                         std::size_t old_length) {
  const Position pos = pushing_call(in).pos();
  if (in.op == internal::RegOp::Push) return growth_checked(items, old_length, pos);
  const Dynamic& root = *scope.from_end(in.local);
  // A plain push has only its array to check. For a part, check_part_growth says through this flag
  // whether the root must be checked as well; no earlier sizes are passed on then, so the root is
  // measured in full.
  bool whole = false;
  KW_TRY(check_part_growth(engine_, root, items, old_length, pos, whole));
  if (whole) KW_TRY(check_changed_root(root, std::nullopt, *static_cast<const Expr*>(in.node)));
  return {};
}

// Finds the array to push to and makes no errors: a missing key, a wrong type or an index out of
// bounds all give null, and the road taken instead reports them. Unlike map_entry with
// add_missing, it adds no key.
[[gnu::noinline]] Dynamic* RunChains::push_part(VariableScope& scope, Dynamic& root, const Expr& link, std::uint32_t index_slot) {
  if (link.kind() == ExprKind::Property) {
    if (root.tag() != DynamicTag::Map) return nullptr;
    Map& map = root.as_map_mut();
    auto it = map.find(link.as<PropertyNode>().name.view());
    return it == map.end() ? nullptr : &it->second;
  }
  if (root.tag() != DynamicTag::Array) return nullptr;
  std::int64_t i = 0;
  if (link.kind() == ExprKind::IntegerConstant) {
    i = link.int_value();
  } else {
    const Dynamic* slot = scope.from_end(index_slot);
    if (slot == nullptr || content(*slot).tag() != DynamicTag::Int) return nullptr;
    i = content(*slot).as_int();
  }
  Array& items = root.as_array_mut();
  const std::int64_t n = static_cast<std::int64_t>(items.size());
  const std::int64_t at = i >= 0 ? i : n + i;
  if (i >= n || at < 0) return nullptr;
  return &items[static_cast<std::size_t>(at)];
}

// The operation is counted first, so a refusal there leaves the array untouched. A refusal by the
// growth check comes after the item was moved in.
EvalResult RunChains::site_push(Dynamic& array, Dynamic& item, Position pos) {
  KW_TRY(track(pos));
  Array& items = array.as_array_mut();
  const std::size_t old_length = items.size();
  push_item(items, std::move(item));
  // The change counted, and the growth check remembered as the native
  // call remembers it.
  ++object_changes_;
  if (data_limits_) KW_TRY(growth_checked(items, old_length, pos));
  return Dynamic();
}

Status RunChains::growth_checked(const Array& items, std::size_t old_length, Position pos) {
  // The epoch is read before the check, which may advance it. The two epochs around the check let
  // check_changed_root see whether this push is the latest change of sizes; a failed check leaves
  // the earlier record in place.
  const std::uint64_t before = data_size_epoch();
  ArrayGrowth grown;
  KW_TRY(check_array_growth(engine_, items, old_length, pos, &grown));
  last_push_ = PushGrowth{before, data_size_epoch(), grown};
  return {};
}

}  // namespace knotwarden::engine::internal
