// The links of a chain (`a.b[i].m(x)[j]`) after its root, in the order the
// chain's walk takes them: the one walk over a chain's syntax that the
// emitter (which makes each link's values into registers) and the tree
// (which makes them as it goes) both follow, so that the two cannot
// disagree on which values a chain makes or in what order it stacks them.
// Relies on the syntax tree alone.

#pragma once

#include "knotwarden/engine/ast/ast.hpp"

namespace knotwarden::engine::internal {

// Walks the links of `chain` (a Dot or an Index whose right side is not a
// bare property of an Index), calling on `v`:
//   v.link(const Expr& link)         each link, as the walk reaches it;
//   v.head()                         a link the walk goes on from begins
//                                    (its values follow);
//   v.last()                         the last link's values follow;
//   v.property(const PropertyNode& p) a link by a property's name, after
//                                    its head() or last();
//   v.value(const Expr& e, bool arg) a value to make: a method's argument
//                                    (arg) or an index;
//   v.unknown(const Expr& e)         a link the walk does not take.
// Each returns a Status-like value (tested with `!`, handed back as it
// is): the walk stops at the first that fails, and at unknown() always.
// A loop, not a recursion: a chain may have thousands of links.
template <class Result, class Visit>
Result walk_chain_links(const Expr& chain, Visit& v) {
  const Expr* parent = &chain;
  const Expr* link = &chain.as<BinaryExpr>().rhs;
  for (;;) {
    if (Result r = v.link(*link); !r) return r;
    const bool by_dot = parent->kind() == ExprKind::Dot;
    const bool whole_index = !by_dot && (parent->byte1() & node_flags::kBreak) != 0;
    if (by_dot && link->kind() == ExprKind::MethodCall) {
      if (Result r = v.last(); !r) return r;
      for (const Expr& a : link->as<FnCallExpr>().args) {
        if (Result r = v.value(a, true); !r) return r;
      }
      return Result{};
    }
    if (by_dot && link->kind() == ExprKind::Property) {
      if (Result r = v.last(); !r) return r;
      return v.property(link->as<PropertyNode>());
    }
    if ((link->kind() == ExprKind::Dot || link->kind() == ExprKind::Index) && !whole_index) {
      const auto& b = link->as<BinaryExpr>();
      if (Result r = v.head(); !r) return r;
      if (by_dot && b.lhs.kind() == ExprKind::MethodCall) {
        for (const Expr& a : b.lhs.as<FnCallExpr>().args) {
          if (Result r = v.value(a, true); !r) return r;
        }
      } else if (!by_dot) {
        if (Result r = v.value(b.lhs, false); !r) return r;
      } else if (b.lhs.kind() != ExprKind::Property) {
        return v.unknown(b.lhs);
      } else if (Result r = v.property(b.lhs.as<PropertyNode>()); !r) {
        return r;
      }
      parent = link;
      link = &b.rhs;
      continue;
    }
    if (by_dot) return v.unknown(*link);
    if (Result r = v.last(); !r) return r;
    return v.value(*link, false);
  }
}

}  // namespace knotwarden::engine::internal
