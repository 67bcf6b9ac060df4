#include "knotwarden/engine/eval/internal/binder.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/name_places.hpp"

namespace knotwarden::engine::internal {

// One body at a time: the scope as the run builds it, by names.
class Binder {
 public:
  explicit Binder(Binding& out) : out_(out) {}

  void top_level(std::span<const Stmt> body) {
    reset();
    // (Most of a long script's statements are declarations.)
    places_.reserve(body.size());
    statements(body);
  }

  void function(const ScriptFnDef& def) {
    reset();
    for (const ImmutableString& p : def.params) push(p);
    block(def.body.statements);
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Entry {
    std::uint32_t record = 0;
    // The place the name's newest entry had before this one, or
    // NamePlaces::kNoPlace.
    std::uint32_t shadowed = NamePlaces::kNoPlace;
    bool captured = false;
  };

  void reset() {
    rewind(0);
    depth_ = 0;
    unknown_from_ = kNone;
  }

  void push(const ImmutableString& name) {
    const std::uint32_t record = places_.record_of(name);
    const auto at = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{record, places_.set_newest(record, at), false});
  }
  void rewind(std::size_t n) {
    while (entries_.size() > n) {
      places_.set_newest(entries_.back().record, entries_.back().shadowed);
      entries_.pop_back();
    }
  }
  // The position of the name's newest entry.
  std::optional<std::size_t> newest(std::string_view name) const {
    const std::uint32_t at = places_.newest(name);
    if (at == NamePlaces::kNoPlace) return std::nullopt;
    return at;
  }
  bool known() const { return unknown_from_ == kNone; }
  // From here to the end of the innermost open block, entries the tree
  // does not show may stand in the scope (the run searches by name once
  // they do, and forgets it as that block ends).
  void scope_may_change() {
    if (unknown_from_ == kNone) unknown_from_ = depth_;
  }

  void block(std::span<const Stmt> stmts) {
    const std::size_t mark = entries_.size();
    ++depth_;
    statements(stmts);
    rewind(mark);
    if (unknown_from_ == depth_) unknown_from_ = kNone;
    --depth_;
  }
  void statements(std::span<const Stmt> stmts) {
    for (const Stmt& s : stmts) statement(s);
  }

  // (The tree is only as deep as the parser's limits allow.)
  void statement(const Stmt& s) {
    switch (s.kind()) {
      case StmtKind::Noop:
      case StmtKind::Export: return;
      case StmtKind::Share:
        for (const ShareEntry& entry : s.as<ShareNode>().entries) {
          if (const auto at = newest(entry.name.view()); at && known()) entries_[*at].captured = true;
        }
        return;
      case StmtKind::If: {
        const auto& f = s.as<FlowControl>();
        expr(f.expr);
        block(f.body.statements);
        block(f.branch.statements);
        return;
      }
      case StmtKind::TryCatch: {
        const auto& f = s.as<FlowControl>();
        block(f.body.statements);
        // The caught error's variable, outside the `catch` block's own.
        const std::size_t mark = entries_.size();
        if (f.expr.kind() == ExprKind::Variable) push(f.expr.as<VariableNode>().name);
        block(f.branch.statements);
        rewind(mark);
        return;
      }
      case StmtKind::While: {
        const auto& f = s.as<FlowControl>();
        expr(f.expr);
        block(f.body.statements);
        return;
      }
      case StmtKind::Do: {
        const auto& f = s.as<FlowControl>();
        block(f.body.statements);
        expr(f.expr);
        return;
      }
      case StmtKind::For: {
        const auto& node = s.as<ForNode>();
        expr(node.flow.expr);
        const std::size_t mark = entries_.size();
        if (node.counter) push(node.counter->name);
        push(node.var.name);
        block(node.flow.body.statements);
        rewind(mark);
        return;
      }
      case StmtKind::Switch: {
        const auto& node = s.as<SwitchNode>();
        expr(node.item);
        for (const GuardedExpr& g : node.cases.expressions) {
          expr(g.condition);
          expr(g.expr);
        }
        return;
      }
      case StmtKind::Var: declaration(s.as<VarNode>()); return;
      case StmtKind::Assignment: {
        const auto& node = s.as<AssignmentNode>();
        expr(node.rhs);
        expr(node.lhs);
        return;
      }
      case StmtKind::FnCall: call(s.as<FnCallExpr>()); return;
      case StmtKind::Block: block(s.as<BlockNode>().block.statements); return;
      case StmtKind::Expr:
      case StmtKind::BreakLoop:
      case StmtKind::Return:
        if (const auto& value = s.as<ExprStmtNode>().expr) expr(*value);
        return;
      case StmtKind::Import: expr(s.as<ImportNode>().path); return;
    }
  }

  void declaration(const VarNode& node) {
    expr(node.init);
    const std::string_view name = node.name.name.view();
    ++out_.counts_.declarations;
    const std::optional<std::size_t> at = newest(name);
    if (known() && node.shadowing != Shadowing::Unknown &&
        (node.shadowing == Shadowing::Yes) != at.has_value()) {
      ++out_.counts_.shadowing_disagreements;
    }
    // A declaration the parser gave the entry of the same block reuses
    // it, as the run does; any other pushes one.
    if (node.index == 0) push(node.name.name);
  }

  void call(const FnCallExpr& c) {
    for (const Expr& a : c.args) expr(a);
    // `eval` and a call in the caller's scope may leave entries there.
    if (c.capture_parent_scope || (c.ns.empty() && !c.op_token && c.name.view() == "eval")) scope_may_change();
  }

  void variable(const Expr& e) {
    const auto& v = e.as<VariableNode>();
    if (!v.ns.empty()) return;
    const std::uint64_t parsed = e.byte1() != 0 ? e.byte1() : v.index;
    BoundName b;
    Binding::Counts& n = out_.counts_;
    if (!known()) {
      // The parser's place, which the run leaves once something did
      // change the scope.
      ++n.dynamic;
      return;
    }
    if (const std::optional<std::size_t> at = newest(v.name.view())) {
      // (The parser leaves a closure's captured names to be found by name:
      // they join its parameters only once its body is read.)
      const std::size_t slot = entries_.size() - *at;
      if (slot == parsed || parsed == 0) {
        b.slot = static_cast<std::uint32_t>(slot);
        ++n.slots;
        if (parsed == 0) {
          ++n.placed_here;
        } else if (e.byte1() == 0) {
          ++n.far_slots;
        }
        if (entries_[*at].captured) ++n.captured;
      } else {
        ++n.disagreements;
      }
    } else if (parsed != 0) {
      ++n.disagreements;
    } else {
      ++n.by_name;
    }
    // Only where it places the name otherwise than the parser did: the
    // emitter takes the parser's place for any other.
    if (b.slot != parsed) out_.names_.emplace_back(&e, b);
  }

  void exprs(std::span<const Expr> list) {
    for (const Expr& e : list) expr(e);
  }

  void expr(const Expr& e) {
    switch (e.kind()) {
      case ExprKind::Variable: variable(e); return;
      case ExprKind::InterpolatedString:
      case ExprKind::Array:
      case ExprKind::And:
      case ExprKind::Or:
      case ExprKind::Coalesce: exprs(e.elements()); return;
      case ExprKind::Map:
        for (const auto& entry : e.as<MapNode>().entries) expr(entry.second);
        return;
      case ExprKind::Custom: {
        const auto& node = e.as<CustomExpr>();
        // Its evaluation may declare before it reads any of its inputs.
        if (node.scope_may_be_changed) scope_may_change();
        for (const Expr& input : node.inputs) expr(input);
        return;
      }
      case ExprKind::MethodCall:
      case ExprKind::FnCall: call(e.as<FnCallExpr>()); return;
      case ExprKind::Stmt: block(e.as<BlockNode>().block.statements); return;
      case ExprKind::Dot:
      case ExprKind::Index: {
        const auto& node = e.as<BinaryExpr>();
        expr(node.lhs);
        expr(node.rhs);
        return;
      }
      default: return;
    }
  }

  Binding& out_;
  std::vector<Entry> entries_;
  // Each name's newest entry.
  NamePlaces places_;
  std::size_t depth_ = 0;
  // The depth of the block from which the scope may hold entries the tree
  // does not show, or kNone.
  std::size_t unknown_from_ = kNone;
};

Binding Binding::of(const Ast& ast) {
  Binding b;
  Binder binder(b);
  binder.top_level(ast.body);
  if (ast.lib) {
    for (const std::shared_ptr<const ScriptFnDef>& def : ast.lib->script_functions()) binder.function(*def);
  }
  std::sort(b.names_.begin(), b.names_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return b;
}

}  // namespace knotwarden::engine::internal
