#include "knotwarden/engine/eval/internal/emitter.hpp"

#include <utility>
#include <vector>

#include "knotwarden/engine/eval/internal/chain_links.hpp"
#include "knotwarden/engine/eval/internal/spilled_values.hpp"

namespace knotwarden::engine::internal::emitting {

// The road of each push that does not push (a method that does not
// append, other values, the limit within it): the expression made as
// any other like it (a local's method called, a chain read), then on
// after the push, which jumps there instead of handing its node to the
// tree. Made past the program's own code once that is final, so that
// nothing folded or taken out moves what a push jumps to or back to.
//
// A `this.name` read that finds no map (or meets the native stack's
// bound) goes the same way: to the chain's read from `this`, which makes
// the general road's counts, values and errors.
//
// Each Window's piece goes the same way, after them: its code made
// from a fresh frame's first register (see window()). The code made for
// roads and pieces may hold pushes and pieces of its own, which are
// made after it in turn.
//
// Which frame runs each instruction made here is known as it is made: a
// piece's code runs on its Window's frame, and a road on the frame of
// the instruction it is the road of. Returned from the first one made
// here on, so that each Window's frame takes the registers its own code
// uses (see set_registers).
Roads Emitter::push_roads() {
  flush();
  const std::size_t start = p_.code.size();
  std::vector<std::uint32_t> frame_of;
  const auto frame_at = [&](std::size_t k) { return k < start ? kOwnFrame : frame_of[k - start]; };
  for (std::size_t from = 0, n = p_.code.size(); from < n; from = n, n = p_.code.size()) {
    for (std::size_t k = from; k < n; ++k) {
      const RegOp op = p_.code[k].op;
      if (op == RegOp::Window) {
        window_code(k);
        frame_of.resize(p_.code.size() - start, static_cast<std::uint32_t>(k));
        continue;
      }
      if (op != RegOp::Push && op != RegOp::PushEntry && op != RegOp::PushItem && op != RegOp::ThisProp) continue;
      const Expr& e = *static_cast<const Expr*>(p_.code[k].node);
      const Reg r = p_.code[k].dst;
      const std::uint32_t frame = frame_at(k);
      p_.code[k].target = here();
      if (op == RegOp::Push) {
        count(e.pos());
        method_call(e, r);
      } else if (!chain_read(e, r, op == RegOp::ThisProp)) {
        // (At the first register its read has all the room there is.)
        window(&e, r, 0, r > 0);
      }
      emit(RegOp::Jump, nullptr).target = static_cast<std::uint32_t>(k + 1);
      frame_of.resize(p_.code.size() - start, frame);
    }
  }
  return {start, std::move(frame_of)};
}

// A chain read from a local or `this` (not one the tree reads by a
// road of its own: a local's method with its arguments, `this.name`):
// the values its links take, each link counted, made into the
// registers from r as the chain's walk makes them (see
// collect_chain_values), then ChainRead. False, having emitted
// nothing, for any other.
// (A `this.name` is ThisProp's, unless it is that instruction's own
// road: `this_road`.)
bool Emitter::chain_read(const Expr& e, Reg r, bool this_road) {
  if ((e.kind() != ExprKind::Dot && e.kind() != ExprKind::Index) || (this_property(e) && !this_road)) return false;
  const auto& node = e.as<BinaryExpr>();
  const bool dot = e.kind() == ExprKind::Dot;
  const bool root_local = node.lhs.kind() == ExprKind::Variable && node.lhs.as<VariableNode>().ns.empty();
  // Any other root is a value the program makes itself, after the
  // links' values, as the walk makes it (RootChainRead).
  const bool root_value = !root_local && node.lhs.kind() != ExprKind::ThisPtr;
  if (root_value && (node.lhs.kind() == ExprKind::Property || node.lhs.kind() == ExprKind::MethodCall)) return false;
  // (A local's `?.` method is a chain like any other: local_method
  // takes the plain one.)
  if (dot && root_local && node.rhs.kind() == ExprKind::MethodCall && (e.byte1() & node_flags::kNegated) == 0) {
    return false;
  }
  ChainSteps steps;
  if (!chain_steps(e, steps)) return false;
  const std::size_t values = steps.values;
  if (r + values + (root_value ? 1 : 0) >= kMaxRegisters) {
    if (!can_spill(r)) return false;
    spilled_chain_read(e, steps, r, root_value);
    return true;
  }
  std::uint32_t path_at = 0;
  std::uint32_t links = 0;
  const bool path = root_local && values < 0xff && chain_path(e, r, path_at, links);
  count(e.pos());
  Reg at = r;
  chain_values(steps, at, path);
  // (`Fn("name").call(...)` whose pointer the optimizer made a constant:
  // the call reads it from the node, ka Integer, as `call(Fn("name"), ...)`
  // does; made into its register only where the chain's walk takes it.)
  const bool pointer_link = root_value && pointer_call_link(e);
  const bool named_root = pointer_link && named_pointer_constant(node.lhs);
  if (named_root) {
    count(node.lhs.pos());
  } else if (root_value) {
    expr(node.lhs, at);
  }
  Insn& in = emit(path ? RegOp::PathRead : root_value ? RegOp::RootChainRead : RegOp::ChainRead, &e);
  in.dst = r;
  in.a = r;
  in.b = static_cast<Reg>(values);
  // (Its value goes to a, as ChainRead's dst: dst counts its links.)
  if (path) path_of(in, node.lhs, path_at, links);
  stack_order(in, steps);
  // (`value.call(...)`'s site: the function a pointer by name called.)
  if (pointer_link) {
    in.target = p_.site_count++;
    // (local 1: its values stand in the registers from a in their order,
    // as a call's frame takes them; see Run::pointer_link_step.)
    bool in_order = true;
    for (std::size_t k = 0; k < steps.order.size(); ++k) in_order = in_order && steps.order[k] == k;
    in.local = in_order ? 1 : 0;
    if (named_root) in.ka = OperandKind::Integer;
  }
  return true;
}

// The same of a chain whose values do not fit in the registers from r:
// each made in its turn among the links' counts, out of any shared cell
// as the walk keeps it, and spilled (spilled_values.hpp); the root the
// program makes after them into the first chunk's register, which the
// spill has emptied (a root made into r would have the registers past it,
// the vector's among them, for its own); then the Spilled read, which
// stacks them in the walk's order.
void Emitter::spilled_chain_read(const Expr& e, const ChainSteps& steps, Reg r, bool root_value) {
  count(e.pos());
  std::size_t step = 0;
  Lent lent(*this);
  emit_spilled_made(lent, steps.values, r, [&](std::size_t, Reg at) {
    for (; steps.steps[step].second == nullptr; ++step) count(steps.steps[step].first);
    const Expr& value = *steps.steps[step++].second;
    expr(value, at);
    flat_value(value, at);
  });
  for (; step < steps.steps.size(); ++step) count(steps.steps[step].first);
  if (root_value) expr(e.as<BinaryExpr>().lhs, static_cast<Reg>(r + kSpillAt + 1));
  Insn& in = emit(RegOp::Spilled, &e);
  in.dst = r;
  in.a = r;
  in.b = static_cast<Reg>(root_value ? RegOp::RootChainRead : RegOp::ChainRead);
  stack_order(in, steps);
}

// The steps of a chain of Dot and Index links; false for a shape the
// walk does not take.
bool Emitter::chain_steps(const Expr& e, ChainSteps& out) {
  const auto& node = e.as<BinaryExpr>();
  const bool dot = e.kind() == ExprKind::Dot;
  if (!dot && node.rhs.kind() == ExprKind::Property) return false;
  const bool collects = !(dot && node.rhs.kind() == ExprKind::Property) &&
                        !(dot && node.rhs.kind() == ExprKind::MethodCall && node.rhs.as<FnCallExpr>().args.empty());
  if (!collects) return true;
  // The links as the walk takes them (see collect_chain_values): a
  // count at each, then its values, where each link's start.
  struct Steps {
    struct Ok {
      bool ok = true;
      explicit operator bool() const { return ok; }
    };
    ChainSteps& out;
    std::vector<std::size_t> heads;
    std::size_t made = 0;
    std::size_t last_start = 0;
    Ok link(const Expr& l) {
      out.steps.emplace_back(l.pos(), nullptr);
      return {};
    }
    Ok head() {
      heads.push_back(made);
      return {};
    }
    Ok last() {
      last_start = made;
      return {};
    }
    Ok property(const PropertyNode&) { return {}; }
    Ok value(const Expr& v, bool) {
      out.steps.emplace_back(Position::none(), &v);
      ++made;
      return {};
    }
    Ok unknown(const Expr&) { return Ok{false}; }
  } walk{out, {}, 0, 0};
  if (!walk_chain_links<Steps::Ok>(e, walk)) return false;
  const std::vector<std::size_t>& heads = walk.heads;
  const std::size_t made = walk.made;
  const std::size_t last_start = walk.last_start;
  out.values = made;
  // The last link's values on top of the stack's end first, then each
  // link's before it, from the innermost out (see collect_chain_values).
  out.order.reserve(made);
  for (std::size_t i = last_start; i < made; ++i) out.order.push_back(static_cast<std::uint32_t>(i));
  std::size_t end = last_start;
  for (std::size_t h = heads.size(); h-- > 0;) {
    for (std::size_t i = heads[h]; i < end; ++i) out.order.push_back(static_cast<std::uint32_t>(i));
    end = heads[h];
  }
  return true;
}

// The links of a chain of properties and indexes from a placed local
// (no method, getter's `?.` or root the program makes), as the walk
// takes them, each index's value in the registers from `first` on in
// the order chain_steps makes them; false for any other chain, having
// kept nothing. The links go into the program's table, at `at`.
bool Emitter::chain_path(const Expr& e, Reg first, std::uint32_t& at, std::uint32_t& links) {
  const Expr& root = e.as<BinaryExpr>().lhs;
  if (!bound_in_place(root) || root.kind() != ExprKind::Variable) return false;
  std::vector<ChainLink> path;
  // The walk's links, each a property's key or an index's register;
  // a method, a getter's `?.` or any link the walk does not take ends
  // the path.
  struct Links {
    struct Ok {
      bool ok = true;
      explicit operator bool() const { return ok; }
    };
    std::vector<ChainLink>& path;
    Reg next;
    const Expr* parent;
    Ok link(const Expr& l) {
      const Expr& p = *std::exchange(parent, &l);
      if ((p.byte1() & node_flags::kNegated) != 0) return Ok{false};
      if (p.kind() != ExprKind::Dot) return {};
      const bool method = l.kind() == ExprKind::MethodCall ||
                          ((l.kind() == ExprKind::Dot || l.kind() == ExprKind::Index) &&
                           l.as<BinaryExpr>().lhs.kind() == ExprKind::MethodCall);
      return Ok{!method};
    }
    Ok head() { return {}; }
    Ok last() { return {}; }
    Ok property(const PropertyNode& p) {
      path.push_back(ChainLink{p.name.view(), 0, true});
      return {};
    }
    Ok value(const Expr&, bool) {
      path.push_back(ChainLink{{}, next++, false});
      return {};
    }
    Ok unknown(const Expr&) { return Ok{false}; }
  } walk{path, first, &e};
  if (!walk_chain_links<Links::Ok>(e, walk)) return false;
  // (Its links are counted in dst and charged with its counts: a longer
  // chain keeps the walk.)
  if (path.size() > kMaxPathLinks) return false;
  at = static_cast<std::uint32_t>(p_.chain_links.size());
  links = static_cast<std::uint32_t>(path.size());
  p_.chain_links.insert(p_.chain_links.end(), path.begin(), path.end());
  return true;
}

// A PathAssign's or PathRead's links and its root's slot; its charge
// then takes its links' counts (own_cost).
void Emitter::path_of(Insn& in, const Expr& root, std::uint32_t at, std::uint32_t links) {
  in.target = slot_of(root);
  in.imm = at;
  in.dst = static_cast<Reg>(links);
  in.charge = static_cast<std::uint16_t>(in.counts + own_cost(in));
}

// A chain instruction's order of its values for the walk's stack, kept
// in the program (where in the high half of imm), so that no run walks
// the chain's syntax for it again.
void Emitter::stack_order(Insn& in, const ChainSteps& steps) {
  const auto at = static_cast<std::uint64_t>(p_.chain_stack.size());
  p_.chain_stack.insert(p_.chain_stack.end(), steps.order.begin(), steps.order.end());
  in.imm = static_cast<std::int64_t>((static_cast<std::uint64_t>(in.imm) & 0xffffffffu) | (at << 32));
}

// The steps' counts and values, the values into the registers from `at`
// on, which it moves past them. Each is out of any shared cell as soon as
// it is made, as the walk keeps it; the last one, with nothing made after
// it, by the instruction that reads them where `last_by_reader` (a
// path's, which takes no shared key and flattens what it hands the walk).
void Emitter::chain_values(const ChainSteps& steps, Reg& at, bool last_by_reader) {
  std::size_t left = steps.values;
  for (const auto& [pos, value] : steps.steps) {
    if (value == nullptr) {
      count(pos);
      continue;
    }
    expr(*value, at);
    if (--left != 0 || !last_by_reader) flat_value(*value, at);
    ++at;
  }
}

// The value `value` made into r taken out of any shared cell where it
// stands: a literal is in none; a variable's one Local takes it out as it
// reads it; anything else by an Unshare.
void Emitter::flat_value(const Expr& value, Reg r) {
  if (value.kind() >= ExprKind::BoolConstant && value.kind() <= ExprKind::StringConstant) return;
  if (value.kind() == ExprKind::Variable && !p_.code.empty() && p_.code.back().op == RegOp::Local &&
      p_.code.back().dst == r) {
    p_.code.back().b = 1;
    return;
  }
  emit(RegOp::Unshare, nullptr).a = r;
}

// `variable.m(x)` on a placed local, `variable.name.m(x)` and
// `variable[i].m(x)`, x (and i) a placed local or an integer literal:
// Push, PushEntry or PushItem, which the run makes in place where the call's site
// holds a method that appends (counting the expression and its chain),
// else End. The site's function decides at the run; a
// `call` is a pointer's (PtrCall), never an append.
RegOp Emitter::push_of_local(const Expr& e) const {
  constexpr std::uint8_t kLinkFlags = node_flags::kNegated | node_flags::kBreak;
  if ((e.kind() != ExprKind::Dot && e.kind() != ExprKind::Index) || (e.byte1() & kLinkFlags) != 0) return RegOp::End;
  const auto& node = e.as<BinaryExpr>();
  if (!bound_in_place(node.lhs) || node.lhs.kind() != ExprKind::Variable) return RegOp::End;
  const Expr* call = &node.rhs;
  if (call->kind() == ExprKind::Dot && (call->byte1() & kLinkFlags) == 0) {
    // A part's link: a map's property, an array's index.
    const Expr& link = call->as<BinaryExpr>().lhs;
    const bool through_map = e.kind() == ExprKind::Dot;
    if (through_map ? link.kind() != ExprKind::Property : !bound_in_place(link)) return RegOp::End;
    call = &call->as<BinaryExpr>().rhs;
  } else if (e.kind() != ExprKind::Dot) {
    return RegOp::End;
  }
  if (call->kind() != ExprKind::MethodCall) return RegOp::End;
  const auto& c = call->as<FnCallExpr>();
  if (pointer_call(c) || c.args.size() != 1 || !bound_in_place(c.args[0])) return RegOp::End;
  if (call == &node.rhs) return RegOp::Push;
  return e.kind() == ExprKind::Dot ? RegOp::PushEntry : RegOp::PushItem;
}

// A PushItem's index (`variable[i].m(x)`), else null.
const Expr* Emitter::push_index(const Expr& e) {
  if (e.kind() != ExprKind::Index) return nullptr;
  const Expr& rhs = e.as<BinaryExpr>().rhs;
  return rhs.kind() == ExprKind::Dot ? &rhs.as<BinaryExpr>().lhs : nullptr;
}

// A push's item.
const Expr& Emitter::pushed_item(const Expr& e) {
  const Expr& rhs = e.as<BinaryExpr>().rhs;
  const Expr& call = rhs.kind() == ExprKind::MethodCall ? rhs : rhs.as<BinaryExpr>().rhs;
  return call.as<FnCallExpr>().args[0];
}

// An assignment to a chain of a local, a namespaced name or `this` that no instruction
// above takes (links past an element's, a method's value on the way):
// the statement's count, the right side's, then the links' counts and
// values as the walk makes them, and ChainAssign walks from the root.
bool Emitter::chain_assignment(const AssignmentNode& node, const Stmt& s) {
  const Expr& lhs = node.lhs;
  if (lhs.kind() != ExprKind::Dot && lhs.kind() != ExprKind::Index) return false;
  const Expr& root = lhs.as<BinaryExpr>().lhs;
  const bool root_local = root.kind() == ExprKind::Variable && root.as<VariableNode>().ns.empty();
  // (A namespaced root is the walk's to refuse, as on the general road.)
  if (root.kind() != ExprKind::Variable && root.kind() != ExprKind::ThisPtr) return false;
  ChainSteps steps;
  if (!chain_steps(lhs, steps) || base_ + 1 + steps.values >= kMaxRegisters) return false;
  std::uint32_t path_at = 0;
  std::uint32_t links = 0;
  const bool path = root_local && steps.values < 0xff && chain_path(lhs, static_cast<Reg>(base_ + 1), path_at, links);
  count(s.own_pos());
  expr(node.rhs, base_);
  Reg at = static_cast<Reg>(base_ + 1);
  chain_values(steps, at, path);
  Insn& in = emit(path ? RegOp::PathAssign : RegOp::ChainAssign, &s);
  if (path) {
    path_of(in, root, path_at, links);
    in.tok = node.op.op_assign;
  }
  in.a = base_;
  in.b = static_cast<Reg>(steps.values);
  stack_order(in, steps);
  return true;
}

}  // namespace knotwarden::engine::internal::emitting
