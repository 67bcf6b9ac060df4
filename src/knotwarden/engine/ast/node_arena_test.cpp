#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/ast/node_arena.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/parser/parser.hpp"

namespace knotwarden::engine {
namespace {

// A node that counts its destructions and carries a payload the sanitizers
// watch (a text past the inline size, so its buffer is an allocation).
struct CountedNode : AstNode {
  CountedNode(int* c, std::string t) : count(c), text(std::move(t)) {}
  ~CountedNode() override { ++*count; }
  int* count;
  std::string text;
};

// Every node is destroyed exactly once, when the arena goes: across chunk
// boundaries, after the arena moved, and whether or not a statement still
// holds it. A statement's own box is freed by the statement as before.
TEST(NodeArenaTest, DestroysEachNodeOnceWhenItGoes) {
  for (const int nodes : {0, 1, 17, 3000}) {
    int destroyed = 0;
    {
      NodeArena moved;
      std::vector<Stmt> held;
      {
        NodeArena arena;
        for (int i = 0; i < nodes; ++i) {
          auto* n = arena.make<CountedNode>(&destroyed, "node " + std::to_string(i) + " of a long enough text");
          held.emplace_back(StmtKind::Expr, Position(1, 1), n, 0);
        }
        moved = std::move(arena);
      }
      EXPECT_EQ(destroyed, 0) << nodes;
      // Dropping and moving statements leaves their nodes to the arena.
      if (!held.empty()) {
        Stmt taken = std::move(held.front());
        EXPECT_EQ(static_cast<const CountedNode&>(taken.as<CountedNode>()).text.substr(0, 6), "node 0");
        held.erase(held.begin());
      }
      EXPECT_EQ(destroyed, 0) << nodes;
      for (int i = 0; i < nodes - 1; ++i) {
        EXPECT_EQ(held[static_cast<std::size_t>(i)].as<CountedNode>().text.rfind("node " + std::to_string(i + 1), 0), 0U);
      }
    }
    EXPECT_EQ(destroyed, nodes);
  }
  int owned = 0;
  { Stmt s(StmtKind::Expr, Position(1, 1), std::make_unique<CountedNode>(&owned, "own")); }
  EXPECT_EQ(owned, 1);
}

// A parsed tree places its top-level declarations in its arena; the tree
// moves whole, and its statements stay readable in the new place. A script
// function's body is no part of it: the function outlives the tree.
TEST(NodeArenaTest, ParsedTreeMovesWithItsNodesAndFunctionsOutliveIt) {
  Engine engine = Engine::for_scripts();
  std::string text;
  for (int i = 0; i < 200; ++i) text += "let v" + std::to_string(i) + " = " + std::to_string(i) + "; ";
  auto parsed = parse_script(engine, text + "fn f() { let inner = 1; inner } v7");
  ASSERT_TRUE(parsed.has_value());
  Ast ast = std::move(*parsed);
  EXPECT_FALSE(ast.nodes.empty());
  ASSERT_EQ(ast.body.size(), 201U);
  const auto& last = ast.body[199].as<VarNode>();
  EXPECT_EQ(last.name.name.view(), "v199");
  EXPECT_EQ(last.init.int_value(), 199);

  const std::shared_ptr<Module> lib = ast.lib;
  { Ast gone = std::move(ast); }
  const ScriptFnDef* f = lib->get_script_fn("f", 0);
  ASSERT_NE(f, nullptr);
  ASSERT_FALSE(f->body.statements.empty());
  EXPECT_EQ(f->body.statements[0].as<VarNode>().name.name.view(), "inner");
}

}  // namespace
}  // namespace knotwarden::engine
