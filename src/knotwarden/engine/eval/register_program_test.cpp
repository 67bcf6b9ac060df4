#include "knotwarden/engine/eval/internal/register_program.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/engine.hpp"
#include "knotwarden/engine/parser/parser.hpp"

namespace knotwarden::engine::internal {
namespace {

// The listing of the program of the script's first `for` loop's body, as the
// optimizer leaves it, or "none" where the body stays on the tree.
std::string loop_listing(std::string_view script, EmitOptions options = {true, true},
                         OptLevel level = OptLevel::Basic) {
  Engine engine = Engine::for_scripts();
  engine.optimization_level = level;
  auto ast = compile(engine, script);
  if (!ast) return "parse: " + ast.error()->debug();
  for (const Stmt& s : ast->body) {
    if (s.kind() != StmtKind::For) continue;
    auto p = emit_loop_body(s.as<ForNode>().flow.body.statements, options);
    return p ? dump_program(*p) : "none";
  }
  return "no loop";
}

TEST(RegisterProgramTest, LoopBodiesOfLocalsAndOperatorsCompileWhole) {
  // Each operand counts where the tree counts it; the statement's count
  // and the operator's ride on the first operand read.
  EXPECT_EQ(loop_listing("let s = 0; for i in 0..10 { s += i * 2; } s"),
            "0 Local r0 slot 1 +3\n"
            "1 Const r1 +1\n"
            "2 Binary r0 r0 r1\n"
            "3 Assign r0 slot 2 +1\n"
            "4 End\n");
  EXPECT_EQ(loop_listing("let s = 0; for i in 0..10 { if i % 3 == 0 { s += i; } else { s -= 1; } } s"),
            "0 Local r0 slot 1 +4\n"
            "1 Const r1 +1\n"
            "2 Binary r0 r0 r1\n"
            "3 Const r1 +1\n"
            "4 Binary r0 r0 r1\n"
            "5 JumpIfFalse r0 11\n"
            "6 EnterBlock\n"
            "7 Local r0 slot 1 +2\n"
            "8 Assign r0 slot 2 +1\n"
            "9 LeaveBlock\n"
            "10 Jump 15\n"
            "11 EnterBlock\n"
            "12 Const r0 +2\n"
            "13 Assign r0 slot 2 +1\n"
            "14 LeaveBlock\n"
            "15 End\n");
}

TEST(RegisterProgramTest, PiecesItCannotTakeStayOnTheTree) {
  // A call, a method and a loop inside are the tree's; the declaration
  // around them is the program's.
  EXPECT_EQ(loop_listing("fn f(x) { x } let a = []; for i in 0..3 { let y = f(i); a.push(y); for j in 0..y {} }"),
            "0 VarRoom +1\n"
            "1 Tree r0\n"
            "2 Declare r0\n"
            "3 Tree r0 +1\n"
            "4 Drop r0\n"
            "5 Exec\n"
            "6 End\n");
  // Operators that are looked up first are the tree's, and a branch that
  // imports (its block gets a fresh resolution cache) too (the optimizer
  // drops an import nothing uses).
  EXPECT_EQ(loop_listing("let s = 0; for i in 0..3 { s = i + 1; }", {false, true}),
            "0 Tree r0 +1\n1 Assign r0 slot 2 +1\n2 End\n");
  EXPECT_EQ(loop_listing("let s = 0; for i in 0..3 { if s > 0 { import \"m\" as m; } s = 1; }", {true, true},
                         OptLevel::Off),
            "0 Exec\n1 Const r0 +2\n2 Assign r0 slot 2 +1\n3 End\n");
  // Nothing of its own, or a declaration a filter must see: no program.
  EXPECT_EQ(loop_listing("for i in 0..3 { print(i); }"), "none");
  EXPECT_EQ(loop_listing("for i in 0..3 { let y = i + 1; }", {true, false}), "none");
}

}  // namespace
}  // namespace knotwarden::engine::internal
