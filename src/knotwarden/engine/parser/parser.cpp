// The vesk parser: recursive descent over the token stream, with every
// nested construct checked against the depth limit before it descends, so
// the recursion depth is bounded by the (always finite) limits.
#include "knotwarden/engine/parser/parser.hpp"

#include "knotwarden/engine/parser/internal/parse_state.hpp"

namespace knotwarden::engine {

bool expr_is_constant(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::DynamicConstant: case ExprKind::BoolConstant: case ExprKind::IntegerConstant:
    case ExprKind::FloatConstant: case ExprKind::CharConstant: case ExprKind::StringConstant:
    case ExprKind::Unit:
      return true;
    case ExprKind::Array:
    case ExprKind::InterpolatedString:
      return std::ranges::all_of(e.items(), expr_is_constant);
    case ExprKind::Map:
      return std::ranges::all_of(e.as<MapNode>().entries,
                                 [](const auto& p) { return expr_is_constant(p.second); });
    default:
      return false;
  }
}

std::optional<Dynamic> expr_literal_value(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::DynamicConstant:
    case ExprKind::BoolConstant:
    case ExprKind::IntegerConstant:
    case ExprKind::FloatConstant:
    case ExprKind::CharConstant:
    case ExprKind::StringConstant:
    case ExprKind::Unit:
      return literal_constant_value(e);
    case ExprKind::InterpolatedString: {
      std::string text;
      for (const Expr& part : e.items()) {
        auto v = expr_literal_value(part);
        if (!v) return std::nullopt;
        text += display_dynamic(*v);
      }
      return Dynamic::from_string(std::string_view(text));
    }
    case ExprKind::Array: {
      Array a;
      for (const Expr& item : e.items()) {
        auto v = expr_literal_value(item);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Dynamic::from_array(std::move(a));
    }
    case ExprKind::Map: {
      const MapNode& m = e.as<MapNode>();
      Map out = m.templ;
      for (const auto& [key, value] : m.entries) {
        auto v = expr_literal_value(value);
        if (!v) return std::nullopt;
        out[key.name.str()] = std::move(*v);
      }
      return Dynamic::from_map(std::move(out));
    }
    case ExprKind::FnCall: {
      const FnCallExpr& call = e.as<FnCallExpr>();
      if (!call.ns.empty()) return std::nullopt;
      if (call.name == "Fn" && call.args.size() == 1 &&
          call.args[0].kind() == ExprKind::StringConstant) {
        const std::string_view name = call.args[0].string_value().view();
        if (is_identifier_text(name) && !reserved_word_flags(name).reserved && !lookup_symbol(name)) {
          FnPtr f;
          f.name = ImmutableString(name);
          return Dynamic::from_fn_ptr(std::move(f));
        }
        return std::nullopt;
      }
      if ((call.name == ".." || call.name == "..=") && call.args.size() == 2) {
        const Expr& a = call.args[0];
        const Expr& b = call.args[1];
        std::int64_t start = 0;
        std::int64_t end = 0;
        if (a.kind() == ExprKind::IntegerConstant && b.kind() == ExprKind::IntegerConstant) {
          start = a.int_value();
          end = b.int_value();
        } else if (a.kind() == ExprKind::IntegerConstant && b.kind() == ExprKind::Unit) {
          start = a.int_value();
          end = std::numeric_limits<std::int64_t>::max();
        } else if (a.kind() == ExprKind::Unit && b.kind() == ExprKind::IntegerConstant) {
          end = b.int_value();
        } else {
          return std::nullopt;
        }
        return call.name == "..=" ? make_inclusive_range(start, end) : make_exclusive_range(start, end);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// ---- services and the compile entry ----

Position expr_start_position(const Expr& e) {
  const Expr* cur = &e;
  for (;;) {
    switch (cur->kind()) {
      case ExprKind::Variable: {
        const VariableNode& v = cur->as<VariableNode>();
        return v.ns.empty() ? cur->pos() : v.ns.path.front().pos;
      }
      case ExprKind::Stmt: return cur->as<BlockNode>().block.span.start;
      case ExprKind::Dot:
      case ExprKind::Index: cur = &cur->as<BinaryExpr>().lhs; continue;
      case ExprKind::And:
      case ExprKind::Or:
      case ExprKind::Coalesce: cur = &cur->as<ExprListNode>().items.front(); continue;
      default: return cur->pos();
    }
  }
}

Position stmt_position(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Assignment: return s.as<AssignmentNode>().op.pos;
    case StmtKind::Block: return s.as<BlockNode>().block.span.start;
    case StmtKind::Expr: return expr_start_position(*s.as<ExprStmtNode>().expr);
    case StmtKind::Share: return s.as<ShareNode>().entries.front().pos;
    default: return s.own_pos();
  }
}

StmtBlock stmt_into_block(Stmt s) {
  if (s.kind() == StmtKind::Block) return std::move(s.as<BlockNode>().block);
  StmtBlock b;
  if (s.kind() == StmtKind::Noop) {
    b.span = Span{s.own_pos(), s.own_pos()};
    return b;
  }
  b.span = Span{stmt_position(s), Position::none()};
  b.statements.push_back(std::move(s));
  return b;
}

OpAssignment make_op_assignment(TokenKind compound, Position pos) {
  using T = TokenKind;
  TokenKind op;
  switch (compound) {
    case T::PlusAssign: op = T::Plus; break;
    case T::MinusAssign: op = T::Minus; break;
    case T::MultiplyAssign: op = T::Multiply; break;
    case T::DivideAssign: op = T::Divide; break;
    case T::LeftShiftAssign: op = T::LeftShift; break;
    case T::RightShiftAssign: op = T::RightShift; break;
    case T::AndAssign: op = T::Ampersand; break;
    case T::OrAssign: op = T::Pipe; break;
    case T::XOrAssign: op = T::XOr; break;
    case T::ModuloAssign: op = T::Modulo; break;
    case T::PowerOfAssign: op = T::PowerOf; break;
    default: engine_invariant_failed("token is not an op-assignment operator");
  }
  OpAssignment a;
  a.op_assign = compound;
  a.op = op;
  a.op_assign_syntax = token_symbol_text(compound);
  a.op_syntax = token_symbol_text(op);
  a.hash_op_assign = hash_fn_name_arity(a.op_assign_syntax, 2);
  a.hash_op = hash_fn_name_arity(a.op_syntax, 2);
  a.pos = pos;
  return a;
}

EngineResult<Ast, ParseFailure> parse_script(Engine& engine, std::string_view text,
                                              const CallerConstants* constants, const FnBodyPass* body_pass) {
  using namespace internal::parsing;
  auto link = std::make_shared<TokenizerLink>();
  Input input{TokenStream(text, engine.tokens, link), {}, false, engine.compile_watch};
  FnLib lib;
  ParserState st(input, link, lib);
  st.caller_constants = constants;
  Parser parser(engine);
  Ast ast;
  st.arena = &ast.nodes;
  ParserSettings top;
  top.level = 0;
  top.depth_limit = effective_limit(engine.depth_limit);
  top.pos = Position(1, 0);
  top.options = engine.options;
  top.flags = flags::kAtGlobal;
  ParserSettings s;
  for (;;) {
    if (st.peek_token().kind == T::EOF_) break;
    s = top;
    auto stmt = parser.parse_stmt(st, s);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (stmt->kind() == StmtKind::Noop) continue;
    const bool self_term = is_self_terminated(*stmt);
    add_statement(ast, input, std::move(*stmt));
    const auto& [t, tp] = st.input.peek();
    if (t.kind == T::SemiColon) {
      if (!self_term) st.skip();
      continue;
    }
    if (t.kind == T::EOF_) break;
    if (self_term) continue;
    if (t.kind == T::LexError) return std::unexpected(make_parse_error_from_lex_error(*t.error, tp));
    return std::unexpected(make_parse_error(missing_token(";", "to terminate this statement"), tp));
  }
  ast.lib = std::make_shared<Module>();
  // Room for all of them at once: a table grown by doubling would keep up
  // to half again its entries' room empty.
  ast.lib->functions.reserve(lib.order.size());
  for (const std::uint64_t key : lib.order) {
    std::shared_ptr<ScriptFnDef>& def = lib.map.at(key);
    if (body_pass != nullptr) (*body_pass)(*def);
    ast.lib->set_script_fn(std::move(def));
  }
  ast.doc = link->module_doc;
  return ast;
}

}  // namespace knotwarden::engine
