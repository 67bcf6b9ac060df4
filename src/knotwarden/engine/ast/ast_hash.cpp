// Structural hashing of syntax trees: every node is fed into the engine's
// keyed hasher field by field (variant index, payload, then the position
// where the node has one of its own), so that two trees hash alike exactly
// when they have the same shape, texts, values and positions. Closures are
// named by it. Trees are only as deep as the parser's depth limits allow,
// so the recursion here is bounded.
#include <bit>
#include <cstring>

#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/types/parse_error.hpp"

namespace knotwarden::engine {

namespace {

void word(EngineHasher& h, std::uint64_t v) { h.write_u64(v); }
void text(EngineHasher& h, std::string_view s) { h.write_str(s); }
// Fed as two bare words with no presence marker, so the count of words is the same for any
// position.
void position(EngineHasher& h, Position p) {
  word(h, p.line());
  word(h, p.pos());
}
// A float as the 8-byte run of its bits: length, then the bytes.
void float_bits(EngineHasher& h, double x) {
  // The bits are hashed, not the value: 0.0 and -0.0 compare equal but differ in the sign bit, so
  // they hash apart.
  const auto bits = std::bit_cast<std::uint64_t>(x);
  word(h, 8);
  h.write_bytes(&bits, 8);
}
void optional_word(EngineHasher& h, std::optional<std::uint64_t> v) {
  // The presence word keeps a missing value (the single word 0) apart from a present zero (1, then
  // 0).
  word(h, v ? 1 : 0);
  if (v) word(h, *v);
}
// An index where 0 means "none".
void optional_index(EngineHasher& h, std::uint64_t index) {
  // Index 3 is fed as 1, 3 and index 0 as the single word 0.
  optional_word(h, index == 0 ? std::nullopt : std::optional<std::uint64_t>(index));
}
void ident(EngineHasher& h, const Ident& i) {
  text(h, i.name.view());
  position(h, i.pos);
}
void span(EngineHasher& h, const Span& s) {
  position(h, s.start);
  position(h, s.end);
}
void block(EngineHasher& h, const StmtBlock& b) {
  // The count marks where the block ends. Without it, the last statement of a loop's body and the
  // first of the branch after it would be parted by the spans alone.
  word(h, b.statements.size());
  for (const Stmt& s : b.statements) hash_stmt(s, h);
  span(h, b.span);
}
// Statements with a condition, a body and a branch share this. An empty branch is still fed, as a
// count of 0 and its span, so a body cannot be taken for a branch.
void flow(EngineHasher& h, const FlowControl& f) {
  hash_expr(f.expr, h);
  block(h, f.body);
  block(h, f.branch);
}
// A constant of the tree: values that cannot be hashed (a pointer with an
// environment) are fed by their type name, which keeps hashing total.
void constant(EngineHasher& h, const Dynamic& v) {
  if (is_hashable(v)) {
    hash_dynamic(v, h);
  } else {
    text(h, v.type_name());
  }
}
// Serves function calls, method calls and call statements alike. The caller has already fed its
// kind word, which is what tells the three apart, and feeds the position afterwards.
void call(EngineHasher& h, const FnCallExpr& c) {
  hash_namespace(c.ns, h);
  text(h, c.name.view());
  optional_word(h, c.hash.script);
  word(h, c.hash.native);
  word(h, c.args.size());
  for (const Expr& a : c.args) hash_expr(a, h);
  word(h, c.capture_parent_scope ? 1 : 0);
  // The flag is needed because operator_token gives an EOF_ token for a call without an operator;
  // the token is hashed only when there is one.
  word(h, c.op_token ? 1 : 0);
  if (c.op_token) hash_token(operator_token(c), h);
}
// The position fed last stands in for the statement's own: hash_stmt returns after an assignment
// without feeding another.
void op_assignment(EngineHasher& h, const OpAssignment& op) {
  word(h, op.hash_op_assign);
  word(h, op.hash_op);
  word(h, static_cast<std::uint64_t>(op.op_assign));
  text(h, op.op_assign_syntax);
  word(h, static_cast<std::uint64_t>(op.op));
  text(h, op.op_syntax);
  position(h, op.pos);
}
// The guarded expressions are walked once, here at the front. What follows feeds only keys,
// bounds, flags and index numbers, so no arm's tree is hashed twice.
void cases(EngineHasher& h, const SwitchCasesCollection& c) {
  word(h, c.expressions.size());
  for (const GuardedExpr& g : c.expressions) {
    hash_expr(g.condition, h);
    hash_expr(g.expr, h);
  }
  word(h, c.cases.size());
  for (const auto& [key, keys] : c.cases) {
    word(h, key);
    // A key may carry several indexes, and the count parts them from the next key: key 5 with
    // indexes 0 and 1 is fed as 5, 2, 0, 1.
    word(h, keys.size());
    for (const CaseKey& k : keys) word(h, k.index);
  }
  word(h, c.ranges.size());
  for (const CaseRange& r : c.ranges) {
    word(h, r.inclusive ? 1 : 0);
    // A negative bound converts modulo 2^64, so -1 becomes the largest word and stays distinct
    // from 1.
    word(h, static_cast<std::uint64_t>(r.start));
    word(h, static_cast<std::uint64_t>(r.end));
    word(h, r.index);
  }
  // Not optional_index, since 0 is a real value here: a default of 0 is fed as 1, 0 and a missing
  // default as the single word 0.
  optional_word(h, c.def_case ? std::optional<std::uint64_t>(*c.def_case) : std::nullopt);
}

}  // namespace

// An empty path without an index still feeds two zero words, so a plain name and a qualified one
// part at the first word.
void hash_namespace(const Namespace& ns, EngineHasher& h) {
  word(h, ns.path.size());
  for (const Ident& i : ns.path) ident(h, i);
  optional_index(h, ns.index);
}

// Feeds the kind, then the payload that kind uses. No position is included, so a caller that needs
// one feeds it itself.
void hash_token(const Token& t, EngineHasher& h) {
  word(h, static_cast<std::uint64_t>(t.kind));
  switch (t.kind) {
    case TokenKind::IntegerConstant: word(h, static_cast<std::uint64_t>(t.int_value)); break;
    case TokenKind::FloatConstant:
      // The text goes in beside the bits, so two constants of equal value hash apart when their
      // texts differ.
      float_bits(h, t.float_value);
      text(h, t.text);
      break;
    case TokenKind::DecimalConstant:
      hash_decimal(t.decimal, h);
      text(h, t.text);
      break;
    // An identifier and a string constant with the same text differ only by the kind word fed
    // above.
    case TokenKind::Identifier:
    case TokenKind::StringConstant:
    case TokenKind::InterpolatedString:
    case TokenKind::Reserved:
    case TokenKind::Custom:
    case TokenKind::Comment:
      text(h, t.text);
      break;
    case TokenKind::CharConstant:
    case TokenKind::UnprocessedRawChar:
      word(h, t.ch);
      break;
    case TokenKind::LexError:
      // An error token without details is hashed by its kind alone.
      if (t.error) {
        word(h, static_cast<std::uint64_t>(t.error->kind));
        text(h, t.error->text);
        text(h, t.error->description);
        word(h, t.error->limit);
      }
      break;
    // A new token kind with a payload needs a case above, or its tokens would be hashed by kind
    // only.
    default: break;  // symbols and keywords carry nothing
  }
}

void hash_expr(const Expr& e, EngineHasher& h) {
  // The kind goes first because payloads can coincide: 'a' and 97 both feed the word 97.
  word(h, static_cast<std::uint64_t>(e.kind()));
  switch (e.kind()) {
    case ExprKind::DynamicConstant: constant(h, e.as<ConstantNode>().value); break;
    case ExprKind::BoolConstant: word(h, e.bool_value() ? 1 : 0); break;
    case ExprKind::IntegerConstant: word(h, static_cast<std::uint64_t>(e.int_value())); break;
    case ExprKind::FloatConstant: float_bits(h, e.float_value()); break;
    case ExprKind::CharConstant: word(h, e.char_value()); break;
    case ExprKind::StringConstant: text(h, e.string_value().view()); break;
    // These kinds are read through elements(), which hides whether the items sit in the record or
    // in a box. Their order counts.
    case ExprKind::InterpolatedString:
    case ExprKind::Array:
    case ExprKind::And:
    case ExprKind::Or:
    case ExprKind::Coalesce: {
      const auto items = e.elements();
      word(h, items.size());
      for (const Expr& item : items) hash_expr(item, h);
      break;
    }
    case ExprKind::Map: {
      const MapNode& m = e.as<MapNode>();
      // Entries are fed in stored order, keys with their positions; the keys of templ have only a
      // text.
      word(h, m.entries.size());
      for (const auto& [key, value] : m.entries) {
        ident(h, key);
        hash_expr(value, h);
      }
      word(h, m.templ.size());
      for (const auto& [key, value] : m.templ) {
        text(h, key.view());
        constant(h, value);
      }
      break;
    }
    case ExprKind::Unit:
    case ExprKind::ThisPtr:
      break;
    case ExprKind::Custom: {
      const CustomExpr& c = e.as<CustomExpr>();
      word(h, c.inputs.size());
      for (const Expr& input : c.inputs) hash_expr(input, h);
      word(h, c.tokens.size());
      for (const ImmutableString& t : c.tokens) text(h, t.view());
      constant(h, c.state);
      word(h, c.scope_may_be_changed ? 1 : 0);
      word(h, c.self_terminated ? 1 : 0);
      break;
    }
    case ExprKind::Variable: {
      const VariableNode& v = e.as<VariableNode>();
      // The node's index and the record's byte are fed separately, so a 3 in one is not mistaken
      // for a 3 in the other: 1, 3 comes here and 0 at the end, or the reverse.
      optional_index(h, v.index);
      text(h, v.name.view());
      hash_namespace(v.ns, h);
      word(h, v.hash);
      optional_index(h, e.byte1());
      break;
    }
    case ExprKind::Property: {
      const PropertyNode& p = e.as<PropertyNode>();
      text(h, p.getter.view());
      word(h, p.getter_hash);
      text(h, p.setter.view());
      word(h, p.setter_hash);
      text(h, p.name.view());
      break;
    }
    case ExprKind::MethodCall:
    case ExprKind::FnCall:
      call(h, e.as<FnCallExpr>());
      break;
    case ExprKind::Stmt:
      // A block expression has no position of its own: its span serves.
      block(h, e.as<BlockNode>().block);
      return;
    case ExprKind::Dot:
    case ExprKind::Index: {
      const BinaryExpr& b = e.as<BinaryExpr>();
      hash_expr(b.lhs, h);
      hash_expr(b.rhs, h);
      // Fed as it is, 0 included, unlike a variable's byte, where 0 means none.
      word(h, e.byte1());
      break;
    }
  }
  // Reached by every kind above except Stmt, which returns early.
  position(h, e.pos());
}

// Kinds that break out of the switch get their flags and own position fed at the end; those that
// return skip both. A kind told apart by its flags must therefore break.
void hash_stmt(const Stmt& s, EngineHasher& h) {
  word(h, static_cast<std::uint64_t>(s.kind()));
  switch (s.kind()) {
    case StmtKind::Noop: break;
    case StmtKind::If:
    case StmtKind::While:
    case StmtKind::Do:
    case StmtKind::TryCatch:
      flow(h, s.as<FlowControl>());
      break;
    case StmtKind::Switch: {
      const SwitchNode& sw = s.as<SwitchNode>();
      hash_expr(sw.item, h);
      cases(h, sw.cases);
      break;
    }
    case StmtKind::For: {
      const ForNode& f = s.as<ForNode>();
      ident(h, f.var);
      word(h, f.counter ? 1 : 0);
      if (f.counter) ident(h, *f.counter);
      flow(h, f.flow);
      break;
    }
    case StmtKind::Var: {
      const VarNode& v = s.as<VarNode>();
      ident(h, v.name);
      hash_expr(v.init, h);
      word(h, v.index);
      break;
    }
    case StmtKind::Assignment: {
      const AssignmentNode& a = s.as<AssignmentNode>();
      op_assignment(h, a.op);
      hash_expr(a.lhs, h);
      hash_expr(a.rhs, h);
      return;  // the operator's position serves
    }
    case StmtKind::FnCall: call(h, s.as<FnCallExpr>()); break;
    case StmtKind::Block: block(h, s.as<BlockNode>().block); return;
    // The expression must be present, as it is dereferenced unchecked. It feeds its own position.
    case StmtKind::Expr: hash_expr(*s.as<ExprStmtNode>().expr, h); return;
    case StmtKind::BreakLoop:
    case StmtKind::Return: {
      const auto& value = s.as<ExprStmtNode>().expr;
      // Here the expression may be null, so a presence word parts a bare return from one with a
      // value.
      word(h, value ? 1 : 0);
      if (value) hash_expr(*value, h);
      break;
    }
    case StmtKind::Import: {
      const ImportNode& i = s.as<ImportNode>();
      hash_expr(i.path, h);
      ident(h, i.alias);
      break;
    }
    case StmtKind::Export: {
      const ExportNode& x = s.as<ExportNode>();
      ident(h, x.name);
      ident(h, x.alias);
      break;
    }
    case StmtKind::Share: {
      const auto& entries = s.as<ShareNode>().entries;
      word(h, entries.size());
      for (const ShareEntry& entry : entries) {
        text(h, entry.name.view());
        position(h, entry.pos);
        word(h, entry.index);
      }
      return;  // the first entry's position serves
    }
  }
  // The flags separate statements that share a kind and payload: a bare return and a bare throw at
  // one place feed the same words up to here.
  word(h, s.flags());
  position(h, s.own_pos());
}

}  // namespace knotwarden::engine
