#include "knotwarden/engine/eval/internal/emitter.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "knotwarden/engine/eval/internal/binder.hpp"
#include "knotwarden/engine/eval/internal/spilled_values.hpp"
#include "knotwarden/engine/ops/builtin_ops.hpp"

namespace knotwarden::engine::internal::emitting {

namespace {

bool is_scalar_literal(ExprKind k) { return (k >= ExprKind::BoolConstant && k <= ExprKind::StringConstant) || k == ExprKind::Unit; }

// The operator an instruction typed by its operands computes straight
// from integers: arithmetic for a value, a comparison for a value (a
// bool) or a test.
bool typed_token(RegOp op, TokenKind tok) {
  const bool arithmetic = tok == TokenKind::Plus || tok == TokenKind::Minus || tok == TokenKind::Multiply ||
                          tok == TokenKind::Divide || tok == TokenKind::Modulo;
  return is_comparison(tok) || (arithmetic && op == RegOp::Binary);
}

}  // namespace

// A Binary or TestBinary of such an operator whose operands sit where one
// of the typed instructions reads them becomes that instruction, so the
// dispatch loop neither asks where to read nor which of the two it is.
// (Done as the operator is emitted, and again when it becomes a test.)
void type_operator(Insn& in) {
  using K = OperandKind;
  if ((in.op != RegOp::Binary && in.op != RegOp::TestBinary) || !typed_token(in.op, in.tok)) return;
  // (The places in the order the typed rows list them, values and tests
  // alike.)
  constexpr std::pair<K, K> kTyped[] = {{K::Slot, K::Integer},     {K::Register, K::Register}, {K::Slot, K::Slot},
                                        {K::Register, K::Integer}, {K::Slot, K::Float},        {K::Register, K::Float}};
  const auto* typed = std::ranges::find(kTyped, std::pair(in.ka, in.kb));
  if (typed == std::end(kTyped)) return;
  const auto first = static_cast<int>(in.op == RegOp::TestBinary ? RegOp::TestSI : RegOp::BinarySI);
  in.op = static_cast<RegOp>(first + (typed - std::begin(kTyped)));
}

void Emitter::expr(const Expr& e, Reg r) {
  bound_pending();
  if (!go_on()) {
    window(&e, r, 0, false);
    return;
  }
  if (is_scalar_literal(e.kind())) {
    count(e.pos());
    if (e.kind() == ExprKind::IntegerConstant) {
      Insn& in = emit(RegOp::Const, nullptr);
      in.dst = r;
      in.imm = e.int_value();
    } else if (e.kind() == ExprKind::FloatConstant) {
      // (Its number in imm, b set: no lookup of the literal at run time.)
      Insn& in = emit(RegOp::Const, &e);
      in.dst = r;
      in.b = 1;
      in.imm = std::bit_cast<std::int64_t>(e.float_value());
    } else {
      emit(RegOp::Const, &e).dst = r;
    }
    return;
  }
  if (e.kind() == ExprKind::Variable && e.as<VariableNode>().ns.empty()) {
    // A name with no slot is looked up by the instruction itself.
    count(e.pos());
    Insn& in = emit(RegOp::Local, &e);
    in.dst = r;
    in.target = slot_of(e);
    return;
  }
  if (e.kind() == ExprKind::Variable) {
    count(e.pos());
    const Namespace& ns = e.as<VariableNode>().ns;
    if (ns.path.size() == 1 && ns.path.front().name.view() == "global") {
      // A constant of the script's: its site keeps the answer.
      Insn& in = emit(RegOp::GlobalRead, &e);
      in.dst = r;
      in.target = p_.site_count++;
      return;
    }
    // Any other namespaced name: Local's search by name finds it as the
    // tree does.
    Insn& in = emit(RegOp::Local, &e);
    in.dst = r;
    in.target = 0;
    return;
  }
  if (e.kind() == ExprKind::ThisPtr) {
    count(e.pos());
    emit(RegOp::This, &e).dst = r;
    return;
  }
  if (e.kind() == ExprKind::Coalesce) {
    // Each operand in turn until one is not unit, which is the value
    // (as it was read, shared cell and all); unit where none is.
    count(e.pos());
    std::vector<std::size_t> found;
    for (const Expr& item : e.as<ExprListNode>().items) {
      expr(item, r);
      found.push_back(here());
      emit(RegOp::JumpIfValue, nullptr).a = r;
    }
    emit(RegOp::Drop, nullptr).a = r;
    flush();
    land(found);
    return;
  }
  if (e.kind() == ExprKind::FnCall && call_taken(e.as<FnCallExpr>(), e.pos(), r)) return;
  if ((e.kind() == ExprKind::And || e.kind() == ExprKind::Or) && !e.as<ExprListNode>().items.empty() &&
      value_conditions_ < kMaxConditionDepth) {
    // `&&` and `||` as a value: the condition's jumps, then the bool of
    // where they land (the counts and errors of the condition's).
    ++value_conditions_;
    std::vector<std::size_t> fails;
    condition(e, r, fails);
    flush();
    Insn& yes = emit(RegOp::Const, nullptr);
    yes.dst = r;
    yes.b = 2;
    yes.imm = 1;
    const std::size_t skip = here();
    emit(RegOp::Jump, nullptr);
    land(fails);
    Insn& no = emit(RegOp::Const, nullptr);
    no.dst = r;
    no.b = 2;
    flush();
    p_.code[skip].target = here();
    --value_conditions_;
    return;
  }
  if (const RegOp push = o_.names_by_name ? RegOp::End : push_of_local(e); push != RegOp::End) {
    Insn& in = emit(push, &e);
    in.dst = r;
    in.local = static_cast<Reg>(slot_of(e.as<BinaryExpr>().lhs));
    place_operand(pushed_item(e), in.ka, in.a, in.imm);
    // An array part's index, where it is a local: its slot.
    if (const Expr* link = push_index(e); link != nullptr && link->kind() == ExprKind::Variable) {
      in.b = static_cast<Reg>(slot_of(*link));
    }
    return;
  }
  if (local_method(e, r)) {
    count(e.pos());
    method_call(e, r);
    return;
  }
  if (built_value(e, r) || chain_read(e, r)) return;
  if (e.kind() == ExprKind::Custom) {
    emit(RegOp::Custom, &e).dst = r;
    return;
  }
  if (spilled_method(e, r)) return;
  if (this_property(e)) {
    emit(RegOp::ThisProp, &e).dst = r;
  } else {
    window(&e, r, 0,
           window_node_ != &e && (r > 0 || blocks_ >= kMaxBlocks || value_conditions_ >= kMaxConditionDepth));
  }
}

// A piece that has no room where it starts (too near the window's end
// for its registers, or nested deeper than the frame keeps blocks or
// conditions): made on a frame of its own, by code past the program's
// (window_code), where it starts again from the first register with
// nothing open. (A piece not taken where it has all the room, which
// only an emitter that takes no calls leaves, is Untaken.) Its
// failures, and the `break`, `continue` and `return` it raises, leave it as they leave a call of the machine's, so a loop
// of the program around it takes a raised one in its record (see
// nested_for). (kind: see Window.) A piece that not even a window's
// room takes (not `room`) is Untaken.
void Emitter::window(const void* node, Reg r, Reg kind, bool room) {
  Insn& in = emit(room ? RegOp::Window : RegOp::Untaken, node);
  in.dst = r;
  in.b = kind;
}

// The code of the Window at k, from here: the piece into a fresh
// frame's first register, then End. The emitter's place in the
// program's own code is done with, so nothing of it need be kept.
void Emitter::window_code(std::size_t k) {
  const Insn at = p_.code[k];
  p_.code[k].target = here();
  base_ = 0;
  blocks_ = 0;
  opens_.clear();
  loop_ = nullptr;
  value_conditions_ = 0;
  pass_level_ = false;
  in_window_ = true;
  window_node_ = at.node;
  if (at.b == 0) {
    expr(*static_cast<const Expr*>(at.node), 0);
  } else if (at.b == 1) {
    statement(*static_cast<const Stmt*>(at.node));
    emit(RegOp::Drop, nullptr).a = 0;
  } else {
    statement(*static_cast<const Stmt*>(at.node), 0);
  }
  // (End, not Ret: the frame is left to the Window's step, which takes
  // the value from it, and what the piece changed of the run's search
  // stays changed, as it would were the piece made in place.)
  emit(RegOp::End, nullptr);
  window_node_ = nullptr;
}

// Where each entry of a map literal stands among its keys in order (the
// map's node has them so, see OrderedMap::entry_in_order_if_one_node),
// for a literal whose keys fit one node; else none, and each entry is
// found by its key. (At most that many keys: the match is bounded.)
std::vector<std::uint32_t> Emitter::map_entry_places(const MapNode& node) {
  std::vector<std::uint32_t> places;
  if (node.templ.size() > Map::one_node_most()) return places;
  places.reserve(node.entries.size());
  for (const auto& [key, value] : node.entries) {
    std::uint32_t at = 0;
    for (const auto& [known, unit] : node.templ) {
      if (known.view() == key.name.view()) break;
      ++at;
    }
    places.push_back(at);
  }
  return places;
}

// A closure as the parser makes it (its captures shared, then its
// pointer constant with each captured variable curried), where each
// variable stands where the binder and the parser both place it: made
// by one instruction carrying the counts the block and the sharing make,
// and those of the curry as a second charge once the cells are shared,
// so that a limit among them falls where it falls for them. False,
// having emitted nothing, for any other block.
bool Emitter::closure(const Expr& e, Reg r) {
  // (Its counts stay within the width of Insn::counts.)
  constexpr std::size_t kMaxClosureCaptures = 255;
  // (A block the program would open, under a variable filter, stays one.)
  if (!o_.skip_plain_blocks || o_.special_call_name == nullptr || !o_.special_call_name("curry")) return false;
  const auto& stmts = e.as<BlockNode>().block.statements;
  if (stmts.size() != 2 || stmts[0].kind() != StmtKind::Share || stmts[1].kind() != StmtKind::FnCall) return false;
  const auto& entries = stmts[0].as<ShareNode>().entries;
  const auto& c = stmts[1].as<FnCallExpr>();
  if (c.op_token || !c.ns.empty() || c.name.view() != "curry" || c.args.size() != entries.size() + 1 ||
      entries.size() > kMaxClosureCaptures) {
    return false;
  }
  const Expr& fn = c.args[0];
  if (fn.kind() != ExprKind::DynamicConstant) return false;
  const Dynamic& made = fn.as<ConstantNode>().value;
  if (made.tag() != DynamicTag::FnPtr || !made.as_fn_ptr().curry.empty()) return false;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Expr& v = c.args[k + 1];
    if (v.kind() != ExprKind::Variable || !v.as<VariableNode>().ns.empty() ||
        v.as<VariableNode>().name.view() != entries[k].name.view() || entries[k].index == 0 ||
        slot_of(v) != entries[k].index) {
      return false;
    }
  }
  bound_pending();
  count(e.pos());
  count(stmts[0].own_pos());
  Insn& in = emit(RegOp::Closure, &e);
  in.dst = r;
  in.pos = stmts[1].own_pos();
  // The curry's counts come after the sharing, as the instruction's
  // second charge: kept after its own, outside what dispatch charges.
  count(stmts[1].own_pos());
  for (const Expr& arg : c.args) count(arg.pos());
  in.imm = static_cast<std::int64_t>(pending());
  pending_at_ = p_.positions.size();
  return true;
}

// A constant node, or a container literal whose items fit in the
// registers after r: its own count, then each item made and added in
// turn, as the tree makes and checks them. False where it is none.
bool Emitter::built_value(const Expr& e, Reg r) {
  // (The literal's register, its three sizes, its item's.)
  constexpr std::size_t kItemRegister = 4;
  switch (e.kind()) {
    case ExprKind::DynamicConstant:
      count(e.pos());
      emit(RegOp::Constant, &e).dst = r;
      return true;
    case ExprKind::Stmt: {
      // A block's value, as a block statement's (the tree's road for
      // both). Its `break`s and `continue`s are the program's as any
      // statement's are: jumps of a loop the program runs (which counts
      // them among its own), else raised for the loop that runs the
      // program. One the count cannot see (an `eval`, a custom syntax)
      // is raised all the same: a loop of the program whose body may
      // raise one keeps a record that takes it (see LoopOpen), and the
      // names the block reads after the scope changed go by name.
      if (closure(e, r)) return true;
      const auto& stmts = e.as<BlockNode>().block.statements;
      if (blocks_ + 1 > kMaxBlocks) return false;
      // Its statements make their values from r on, so that those below,
      // live where the block is an operand, stay as they are. (Room for
      // what a statement puts after its value: an element's index, a
      // chain's links, which check their own.)
      if (std::size_t{r} + 2 >= kMaxRegisters) return false;
      count(e.pos());
      const Reg outer = std::exchange(base_, std::max(base_, r));
      branch(stmts, r);
      base_ = outer;
      return true;
    }
    case ExprKind::Array: {
      if (r + kItemRegister >= kMaxRegisters) return false;
      count(e.pos());
      Insn& in = emit(RegOp::NewArray, &e);
      in.dst = r;
      in.imm = static_cast<std::int64_t>(e.items().size());
      for (const Expr& item : e.items()) {
        const Reg at = static_cast<Reg>(r + kItemRegister);
        expr(item, at);
        Insn& add = emit(RegOp::ArrayItem, &item);
        add.dst = r;
        add.a = at;
        add.pos = item.pos();
      }
      return true;
    }
    case ExprKind::Map: {
      if (r + kItemRegister >= kMaxRegisters) return false;
      count(e.pos());
      emit(RegOp::NewMap, &e).dst = r;
      const auto& entries = e.as<MapNode>().entries;
      const std::vector<std::uint32_t> places = map_entry_places(e.as<MapNode>());
      for (std::size_t k = 0; k < entries.size(); ++k) {
        const Reg at = static_cast<Reg>(r + kItemRegister);
        expr(entries[k].second, at);
        Insn& add = emit(RegOp::MapItem, &e);
        add.dst = r;
        add.a = at;
        add.imm = static_cast<std::int64_t>(k);
        add.target = places.empty() ? kNoEntryPlace : places[k];
        add.pos = entries[k].second.pos();
      }
      return true;
    }
    case ExprKind::InterpolatedString: {
      // Each part in a register of its own, its text made before the
      // next part is: a part's to_string may be a script's.
      const auto& parts = e.items();
      if (r + 1 + parts.size() > kMaxRegisters) {
        if (!can_spill(r)) return false;
        Lent lent(*this);
        emit_spilled_text(lent, e, r);
        return true;
      }
      count(e.pos());
      emit(RegOp::Const, nullptr).dst = r;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const Reg at = static_cast<Reg>(r + 1 + k);
        expr(parts[k], at);
        Insn& made = emit(RegOp::TextPart, &parts[k]);
        made.dst = r;
        made.a = at;
        made.pos = parts[k].pos();
      }
      Insn& join = emit(RegOp::Interpolate, &e);
      join.dst = r;
      join.a = static_cast<Reg>(r + 1);
      join.b = static_cast<Reg>(parts.size());
      return true;
    }
    default: return false;
  }
}

// An index the program makes of literals, placed locals and built-in
// operators alone: nothing in it can change the element's container or
// what the run knows of its sizes.
bool Emitter::plain_operand(const Expr& e, std::size_t depth) const {
  if (depth > kMaxRegisters) return false;
  if (is_scalar_literal(e.kind()) || bound_in_place(e)) return true;
  if (e.kind() != ExprKind::FnCall) return false;
  const auto& c = e.as<FnCallExpr>();
  if (!o_.operators || !c.op_token || !c.ns.empty()) return false;
  return std::ranges::all_of(c.args, [&](const Expr& a) { return plain_operand(a, depth + 1); });
}

// `this.name` with no `?.`: the run reads a map's entry itself, the
// chain's read anything else (see push_roads).
bool Emitter::this_property(const Expr& e) {
  if (e.kind() != ExprKind::Dot || e.byte1() != 0) return false;
  const auto& node = e.as<BinaryExpr>();
  return node.lhs.kind() == ExprKind::ThisPtr && node.rhs.kind() == ExprKind::Property;
}

// An operand the instruction reads in place: an integer literal, or a
// local the binder placed (by the parser's place where the program was
// made without it) in a slot a register number can hold, whose read
// cannot change what any other operand reads.
bool Emitter::bound_in_place(const Expr& e) const {
  if (e.kind() == ExprKind::IntegerConstant) return true;
  if (e.kind() != ExprKind::Variable || !e.as<VariableNode>().ns.empty() || o_.names_by_name) return false;
  const std::uint32_t slot = slot_of(e);
  return slot != 0 && slot <= std::numeric_limits<Reg>::max();
}

// A float literal as an operator's last operand where a typed
// instruction reads it in place: after a first operand that is no
// literal (two literals would share imm).
bool Emitter::float_in_place(const FnCallExpr& c) const {
  return c.args.size() == 2 && c.args[1].kind() == ExprKind::FloatConstant && !is_scalar_literal(c.args[0].kind()) &&
         typed_token(RegOp::Binary, c.op_token->kind);
}

// A plain name's slot from the scope's end, 0 for none: the binder's
// where it bound the node, else the parser's.
std::uint32_t Emitter::slot_of(const Expr& e) const {
  if (o_.names_by_name) return 0;
  if (o_.binding != nullptr) {
    if (const std::optional<BoundName> b = o_.binding->name(e)) return b->slot;
  }
  const std::uint64_t parsed = e.byte1() != 0 ? e.byte1() : e.as<VariableNode>().index;
  return parsed <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(parsed) : 0;
}

// Sets a bound_in_place operand's kind and place; its count goes to the
// tail.
void Emitter::read_in_place(const Expr& e, OperandKind& kind, Reg& place, std::int64_t& imm, Tail& tail) {
  place_operand(e, kind, place, imm);
  tail.push_back(e.pos());
}

void Emitter::place_operand(const Expr& e, OperandKind& kind, Reg& place, std::int64_t& imm) const {
  if (e.kind() == ExprKind::IntegerConstant) {
    kind = OperandKind::Integer;
    imm = e.int_value();
  } else if (e.kind() == ExprKind::FloatConstant) {
    kind = OperandKind::Float;
    imm = std::bit_cast<std::int64_t>(e.float_value());
  } else {
    kind = OperandKind::Slot;
    place = static_cast<Reg>(slot_of(e));
  }
}

// An `if`'s or a `while` loop's condition, evaluated in r, which goes
// on to the next instruction where it holds and adds to `fails` the
// jumps to take where it does not (for the caller to send on). `&&`
// and `||` become jumps between their operands' tests, with no value
// made for them: the counts and errors are the tree's (the operator's
// count, then each operand's as the tree evaluates it, a non-bool
// operand failing at its own position), and an operand the tree skips
// is jumped over. (Nested deeper than a few, the rest is one operand.)
void Emitter::condition(const Expr& c, Reg r, std::vector<std::size_t>& fails, std::size_t depth) {
  const bool list = (c.kind() == ExprKind::And || c.kind() == ExprKind::Or) && !c.as<ExprListNode>().items.empty();
  if (!list || depth >= kMaxConditionDepth) {
    expr(c, r);
    fails.push_back(test_of(c, r));
    return;
  }
  bound_pending();
  count(c.pos());
  const auto& items = c.as<ExprListNode>().items;
  if (c.kind() == ExprKind::And) {
    for (const Expr& item : items) condition(item, r, fails, depth + 1);
    return;
  }
  // `||`: each operand but the last that holds goes to where the whole
  // holds; one that fails goes on to the next operand.
  std::vector<std::size_t> holds;
  for (std::size_t k = 0; k + 1 < items.size(); ++k) {
    std::vector<std::size_t> next;
    condition(items[k], r, next, depth + 1);
    flush();
    holds.push_back(here());
    emit(RegOp::Jump, nullptr);
    for (const std::size_t at : next) p_.code[at].target = here();
  }
  condition(items.back(), r, fails, depth + 1);
  flush();
  for (const std::size_t at : holds) p_.code[at].target = here();
}

// The jumps of a condition sent to where the program is now.
void Emitter::land(const std::vector<std::size_t>& jumps) {
  for (const std::size_t at : jumps) p_.code[at].target = here();
}

// The jump of an `if` whose test was just evaluated into r: the test's
// own operator when that was its last instruction, else a JumpIfFalse.
std::size_t Emitter::test_of(const Expr& condition, Reg r) {
  if (!p_.code.empty() && pending() == 0) {
    Insn& last = p_.code.back();
    if (is_binary(last.op) && !is_test_binary(last.op) && last.dst == r &&
        last.node == &condition.as<FnCallExpr>()) {
      last.op = RegOp::TestBinary;
      type_operator(last);
      return p_.code.size() - 1;
    }
  }
  emit(RegOp::JumpIfFalse, &condition).a = r;
  return p_.code.size() - 1;
}

}  // namespace knotwarden::engine::internal::emitting
