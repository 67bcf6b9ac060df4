#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>

#include "knotwarden/engine/ast/ast.hpp"

namespace knotwarden::engine {
namespace {

// Every payload form of the compact record survives a move, and the source
// is left an empty unit that destroys cleanly (ASan shows a double free or
// a leak of the text cell, the list block or the box).
TEST(ExprTest, EachPayloadFormMovesAndLeavesAUnit) {
  const Position at(2, 7);
  ExprList items;
  items.push_back(Expr::integer(1, at));
  items.push_back(Expr::string(ImmutableString("a text longer than twenty-three bytes"), at));
  auto call = std::make_unique<FnCallExpr>();
  call->name = ImmutableString("f");
  call->args.push_back(Expr::floating(0.5, at));

  Expr forms[] = {
      Expr::integer(-5, at),
      Expr::floating(-0.0, at),
      Expr::character(U'\U0001F600', at),
      Expr::boolean(true, at),
      Expr::string(ImmutableString("s"), at),
      Expr::list(ExprKind::Array, std::move(items), at),
      Expr(ExprKind::FnCall, at, std::move(call)),
      Expr(ExprKind::StringConstant, at),
  };
  for (Expr& e : forms) {
    const ExprKind kind = e.kind();
    Expr moved(std::move(e));
    EXPECT_EQ(moved.kind(), kind);
    EXPECT_EQ(moved.pos(), at);
    EXPECT_EQ(e.kind(), ExprKind::Unit);  // NOLINT(bugprone-use-after-move): moved-from is a unit
    Expr assigned = Expr::integer(0, at);
    assigned = std::move(moved);
    EXPECT_EQ(assigned.kind(), kind);
    e = std::move(assigned);
  }
  EXPECT_EQ(forms[0].int_value(), -5);
  EXPECT_TRUE(std::signbit(forms[1].float_value()));
  EXPECT_EQ(forms[2].char_value(), U'\U0001F600');
  EXPECT_TRUE(forms[3].bool_value());
  EXPECT_EQ(forms[4].string_value().view(), "s");
  ASSERT_EQ(forms[5].elements().size(), 2U);
  EXPECT_EQ(forms[5].elements()[1].string_value().view(), "a text longer than twenty-three bytes");
  EXPECT_EQ(forms[6].as<FnCallExpr>().args[0].float_value(), 0.5);
  EXPECT_TRUE(forms[7].string_value().empty());
}

}  // namespace
}  // namespace knotwarden::engine
