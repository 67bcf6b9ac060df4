// One walk of a body's syntax tree, in the order the run evaluates it, for
// the passes that read a compiled script's tree before any run: the binder
// (binder.cpp), which places names, and the table of a script's programs
// (script_programs.cpp), which makes a program of every loop. Each pass
// says what it does at the places that matter to it; the walk knows the
// shape of every statement and expression once.
//
// A pass is any class with these members (SyntaxPass has them all doing
// nothing, for a pass to take the ones it needs from):
//   std::size_t enter_block();  void leave_block(std::size_t mark);
//       around a rewinding block's statements (the mark is the pass's own)
//   std::size_t scope_mark();  void rewind(std::size_t mark);
//       around what a variable of a loop or a `catch` is declared for
//   void declare(const ImmutableString& name);  a loop's or a `catch`'s variable
//   void declared(const VarNode& node);  a declaration, its value walked
//   void loop(const Stmt& s);  a `while`, `do` or `for` loop, before its parts
//   void loop_body(bool entering);  around a loop's body (its test is outside)
//   void control(const Stmt& s);  a `break` or `continue`, before its value
//   void shared(const ShareNode& node);
//   void called(const FnCallExpr& c);  a call, its arguments walked
//   void custom(const CustomExpr& e);  custom syntax, before its inputs
//   void variable(const Expr& e);  a name read or assigned
// The walk goes no deeper than the parser's limits let the tree nest. Made
// for a compile, it asks the compile's watch at every statement and
// expression and, once stopped, walks no further (the pass then knows part
// of the tree, and the compile fails).
#pragma once

#include <cstddef>
#include <span>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/parser/compile_watch.hpp"

namespace knotwarden::engine::internal {

struct SyntaxPass {
  std::size_t enter_block() { return 0; }
  void leave_block(std::size_t) {}
  std::size_t scope_mark() { return 0; }
  void rewind(std::size_t) {}
  void declare(const ImmutableString&) {}
  void declared(const VarNode&) {}
  void loop(const Stmt&) {}
  void loop_body(bool) {}
  void control(const Stmt&) {}
  void shared(const ShareNode&) {}
  void called(const FnCallExpr&) {}
  void custom(const CustomExpr&) {}
  void imported(const ImportNode&) {}
  void variable(const Expr&) {}
};

template <class Pass>
class SyntaxWalk {
 public:
  explicit SyntaxWalk(Pass& pass, CompileWatch* watch = nullptr) : pass_(pass), watch_(watch) {}

  void statements(std::span<const Stmt> stmts) {
    for (const Stmt& s : stmts) statement(s);
  }

  // A rewinding block's statements.
  void block(std::span<const Stmt> stmts) {
    const std::size_t mark = pass_.enter_block();
    statements(stmts);
    pass_.leave_block(mark);
  }

  void statement(const Stmt& s) {
    if (!go_on()) return;
    switch (s.kind()) {
      case StmtKind::Noop:
      case StmtKind::Export: return;
      case StmtKind::Share: pass_.shared(s.as<ShareNode>()); return;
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
        const std::size_t mark = pass_.scope_mark();
        if (f.expr.kind() == ExprKind::Variable) pass_.declare(f.expr.as<VariableNode>().name);
        block(f.branch.statements);
        pass_.rewind(mark);
        return;
      }
      case StmtKind::While: {
        const auto& f = s.as<FlowControl>();
        pass_.loop(s);
        expr(f.expr);
        loop_body(f.body.statements);
        return;
      }
      case StmtKind::Do: {
        const auto& f = s.as<FlowControl>();
        pass_.loop(s);
        loop_body(f.body.statements);
        expr(f.expr);
        return;
      }
      case StmtKind::For: {
        const auto& node = s.as<ForNode>();
        pass_.loop(s);
        expr(node.flow.expr);
        const std::size_t mark = pass_.scope_mark();
        if (node.counter) pass_.declare(node.counter->name);
        pass_.declare(node.var.name);
        loop_body(node.flow.body.statements);
        pass_.rewind(mark);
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
      case StmtKind::Var: {
        const auto& node = s.as<VarNode>();
        expr(node.init);
        pass_.declared(node);
        return;
      }
      case StmtKind::Assignment: {
        const auto& node = s.as<AssignmentNode>();
        expr(node.rhs);
        expr(node.lhs);
        return;
      }
      case StmtKind::FnCall: call(s.as<FnCallExpr>()); return;
      case StmtKind::Block: block(s.as<BlockNode>().block.statements); return;
      case StmtKind::BreakLoop: pass_.control(s); [[fallthrough]];
      case StmtKind::Expr:
      case StmtKind::Return:
        if (const auto& value = s.as<ExprStmtNode>().expr) expr(*value);
        return;
      case StmtKind::Import:
        pass_.imported(s.as<ImportNode>());
        expr(s.as<ImportNode>().path);
        return;
    }
  }

  void expr(const Expr& e) {
    if (!go_on()) return;
    switch (e.kind()) {
      case ExprKind::Variable: pass_.variable(e); return;
      case ExprKind::InterpolatedString:
      case ExprKind::Array:
      case ExprKind::And:
      case ExprKind::Or:
      case ExprKind::Coalesce:
        for (const Expr& item : e.elements()) expr(item);
        return;
      case ExprKind::Map:
        for (const auto& entry : e.as<MapNode>().entries) expr(entry.second);
        return;
      case ExprKind::Custom: {
        const auto& node = e.as<CustomExpr>();
        pass_.custom(node);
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

 private:
  void loop_body(std::span<const Stmt> stmts) {
    pass_.loop_body(true);
    block(stmts);
    pass_.loop_body(false);
  }

  void call(const FnCallExpr& c) {
    for (const Expr& a : c.args) expr(a);
    pass_.called(c);
  }

  bool go_on() { return watch_ == nullptr || watch_->tick(); }

  Pass& pass_;
  CompileWatch* watch_;
};

}  // namespace knotwarden::engine::internal
