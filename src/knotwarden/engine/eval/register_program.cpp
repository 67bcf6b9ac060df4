#include "knotwarden/engine/eval/internal/register_program.hpp"

#include <array>
#include <string>

#include "knotwarden/engine/ast/ast.hpp"

namespace knotwarden::engine::internal {

namespace {

constexpr std::array kRows{
#define KW_REGISTER_OP_ROW(name, cost) RegOpRow{#name, cost},
    KW_REGISTER_OPS(KW_REGISTER_OP_ROW)
#undef KW_REGISTER_OP_ROW
};

// A block holding an import gives itself a fresh resolution cache level:
// the tree's to make.
bool holds_import(std::span<const Stmt> stmts) {
  for (const Stmt& s : stmts) {
    if (s.kind() == StmtKind::Import) return true;
  }
  return false;
}

bool is_scalar_literal(ExprKind k) { return (k >= ExprKind::BoolConstant && k <= ExprKind::StringConstant) || k == ExprKind::Unit; }

// Walks the body once, in the order the tree evaluates it, collecting the
// positions the tree counts at until the instruction that acts after them.
class Emitter {
 public:
  Emitter(Program& p, const EmitOptions& o) : p_(p), o_(o) {}

  // False for a body the program should not take.
  bool body(std::span<const Stmt> stmts) {
    if (holds_import(stmts)) return false;
    for (const Stmt& s : stmts) statement(s);
    flush();
    emit(RegOp::End, nullptr);
    return taken_ > 0;
  }

 private:
  void count(Position pos) { pending_.push_back(pos); }

  Insn& emit(RegOp op, const void* node) {
    Insn in;
    in.op = op;
    in.node = node;
    in.counts = static_cast<std::uint16_t>(pending_.size());
    in.count_at = static_cast<std::uint32_t>(p_.positions.size());
    p_.positions.insert(p_.positions.end(), pending_.begin(), pending_.end());
    pending_.clear();
    p_.code.push_back(in);
    return p_.code.back();
  }
  // The counts so far on every path that reaches here, before a jump or
  // a label.
  void flush() {
    if (!pending_.empty()) emit(RegOp::Count, nullptr);
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(p_.code.size()); }

  // (A count over the width of Insn::counts goes out on its own.)
  void bound_pending() {
    if (pending_.size() >= 0xff00) flush();
  }

  void expr(const Expr& e, std::uint8_t r) {
    bound_pending();
    if (is_scalar_literal(e.kind())) {
      count(e.pos());
      emit(RegOp::Const, &e).dst = r;
      return;
    }
    if (e.kind() == ExprKind::Variable && e.byte1() != 0 && e.as<VariableNode>().ns.empty()) {
      count(e.pos());
      Insn& in = emit(RegOp::Local, &e);
      in.dst = r;
      in.target = e.byte1();
      return;
    }
    if (e.kind() == ExprKind::FnCall && o_.operators) {
      const auto& call = e.as<FnCallExpr>();
      if (call.op_token && call.ns.empty()) {
        if (call.args.size() == 2 && r + 1u < kMaxRegisters) {
          count(e.pos());
          expr(call.args[0], r);
          expr(call.args[1], static_cast<std::uint8_t>(r + 1));
          Insn& in = emit(RegOp::Binary, &e);
          in.dst = r;
          in.a = r;
          in.b = static_cast<std::uint8_t>(r + 1);
          return;
        }
        if (call.args.size() == 1) {
          count(e.pos());
          expr(call.args[0], r);
          Insn& in = emit(RegOp::Unary, &e);
          in.dst = r;
          in.a = r;
          return;
        }
      }
    }
    emit(RegOp::Tree, &e).dst = r;
  }

  void statement(const Stmt& s) {
    bound_pending();
    switch (s.kind()) {
      case StmtKind::Noop:
        count(s.own_pos());
        ++taken_;
        return;
      case StmtKind::Expr: {
        const auto& node = s.as<ExprStmtNode>();
        count(s.own_pos());
        ++taken_;
        if (!node.expr) return;
        expr(*node.expr, 0);
        emit(RegOp::Drop, nullptr).a = 0;
        return;
      }
      case StmtKind::Var: {
        const auto& node = s.as<VarNode>();
        if (!o_.declarations || s.flags() != 0 || node.index != 0) break;
        count(s.own_pos());
        emit(RegOp::VarRoom, &s);
        expr(node.init, 0);
        emit(RegOp::Declare, &s).a = 0;
        ++taken_;
        return;
      }
      case StmtKind::Assignment: {
        const auto& node = s.as<AssignmentNode>();
        if (node.lhs.kind() != ExprKind::Variable || node.lhs.byte1() == 0 ||
            !node.lhs.as<VariableNode>().ns.empty()) {
          break;
        }
        count(s.own_pos());
        expr(node.rhs, 0);
        count(node.lhs.pos());
        Insn& in = emit(RegOp::Assign, &s);
        in.a = 0;
        in.target = node.lhs.byte1();
        ++taken_;
        return;
      }
      case StmtKind::If: {
        const auto& f = s.as<FlowControl>();
        if (blocks_ + 1 > kMaxBlocks || holds_import(f.body.statements) || holds_import(f.branch.statements)) break;
        count(s.own_pos());
        expr(f.expr, 0);
        const std::size_t test = p_.code.size();
        Insn& in = emit(RegOp::JumpIfFalse, &f.expr);
        in.a = 0;
        branch(f.body.statements);
        if (f.branch.statements.empty()) {
          flush();
          p_.code[test].target = here();
        } else {
          flush();
          const std::size_t skip = p_.code.size();
          emit(RegOp::Jump, nullptr);
          p_.code[test].target = here();
          branch(f.branch.statements);
          flush();
          p_.code[skip].target = here();
        }
        ++taken_;
        return;
      }
      case StmtKind::Block: {
        const auto& stmts = s.as<BlockNode>().block.statements;
        if (blocks_ + 1 > kMaxBlocks || holds_import(stmts)) break;
        count(s.own_pos());
        branch(stmts);
        ++taken_;
        return;
      }
      default: break;
    }
    emit(RegOp::Exec, &s);
  }

  // A rewinding block's statements (an `if`'s branch, a block statement);
  // an empty one opens no block, as on the tree.
  void branch(std::span<const Stmt> stmts) {
    if (stmts.empty()) return;
    ++blocks_;
    emit(RegOp::EnterBlock, nullptr);
    for (const Stmt& s : stmts) statement(s);
    emit(RegOp::LeaveBlock, nullptr);
    --blocks_;
  }

  Program& p_;
  const EmitOptions& o_;
  std::vector<Position> pending_;
  std::size_t blocks_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace

const RegOpRow& reg_op_row(RegOp op) { return kRows[static_cast<std::size_t>(op)]; }

std::unique_ptr<Program> emit_loop_body(std::span<const Stmt> body, const EmitOptions& options) {
  auto p = std::make_unique<Program>();
  Emitter emitter(*p, options);
  if (!emitter.body(body)) return nullptr;
  return p;
}

std::string dump_program(const Program& program) {
  std::string out;
  for (std::size_t i = 0; i < program.code.size(); ++i) {
    const Insn& in = program.code[i];
    out += std::to_string(i) + " " + reg_op_row(in.op).name;
    switch (in.op) {
      case RegOp::Const:
      case RegOp::Local:
      case RegOp::Tree: out += " r" + std::to_string(in.dst); break;
      case RegOp::Binary: out += " r" + std::to_string(in.dst) + " r" + std::to_string(in.a) + " r" + std::to_string(in.b); break;
      case RegOp::Unary: out += " r" + std::to_string(in.dst) + " r" + std::to_string(in.a); break;
      case RegOp::Drop:
      case RegOp::Declare:
      case RegOp::Assign: out += " r" + std::to_string(in.a); break;
      case RegOp::JumpIfFalse: out += " r" + std::to_string(in.a) + " " + std::to_string(in.target); break;
      case RegOp::Jump: out += " " + std::to_string(in.target); break;
      default: break;
    }
    if (in.op == RegOp::Local || in.op == RegOp::Assign) out += " slot " + std::to_string(in.target);
    if (in.counts != 0) out += " +" + std::to_string(in.counts);
    out += "\n";
  }
  return out;
}

}  // namespace knotwarden::engine::internal
