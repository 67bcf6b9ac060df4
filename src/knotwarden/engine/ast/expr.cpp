// The compact Expr record: which payload word each variant holds, and the
// moves and destruction that follow from it.
#include <new>

#include "knotwarden/engine/ast/ast.hpp"

namespace knotwarden::engine {

// The check guards the destructor's path: release_owned picks what to destroy by kind alone, so a
// box under another kind would be read as a text, a list or a number.
Expr::Expr(ExprKind kind, Position pos, std::unique_ptr<AstNode> box) : kind_(kind), pos_(pos) {
  if (storage_of(kind) != Storage::Box) engine_invariant_failed("a boxed payload given to an unboxed Expr variant");
  payload_.box = box.release();
}

// The span borrows the list or the boxed node's items and must not outlive them.
std::span<const Expr> Expr::elements() const {
  if (storage_of(kind_) == Storage::List) return {payload_.list.begin(), payload_.list.end()};
  const auto& items = as<ExprListNode>().items;
  return {items.begin(), items.end()};
}

// Text and list need a live object before they can be moved or destroyed; a null box is fine to
// delete.
void Expr::init_empty() {
  switch (storage_of(kind_)) {
    case Storage::Text: ::new (&payload_.s) ImmutableString(); break;
    case Storage::List: ::new (&payload_.list) ExprList(); break;
    case Storage::Box: payload_.box = nullptr; break;
    case Storage::Scalar: payload_.i = 0; break;
  }
}

// Switches on this record's kind_, so that must already be the source's. The source's payload is
// destroyed here, and the caller must then give the source a kind that owns nothing, or it would
// be destroyed twice.
void Expr::take_owned(Expr& o) noexcept {
  switch (storage_of(kind_)) {
    case Storage::Text:
      ::new (&payload_.s) ImmutableString(std::move(o.payload_.s));
      o.payload_.s.~ImmutableString();
      break;
    case Storage::List:
      ::new (&payload_.list) ExprList(std::move(o.payload_.list));
      o.payload_.list.~ExprList();
      break;
    case Storage::Box:
    case Storage::Scalar:
      engine_invariant_failed("an unowned payload taken out of line");
  }
}

// Leaves kind_ as it was, so a second call without a new payload would free twice.
void Expr::release_owned() noexcept {
  switch (storage_of(kind_)) {
    case Storage::Text: payload_.s.~ImmutableString(); break;
    case Storage::List: payload_.list.~ExprList(); break;
    case Storage::Box: delete payload_.box; break;
    case Storage::Scalar: break;
  }
}

// Only a custom operator needs its text, taken from the call's name; for others the kind says it
// all.
Token operator_token(const FnCallExpr& call) {
  const TokenKind kind = call.op_token ? call.op_token->kind : TokenKind::EOF_;
  return kind == TokenKind::Custom ? Token::with_text(kind, std::string(call.name.view())) : Token(kind);
}

}  // namespace knotwarden::engine
