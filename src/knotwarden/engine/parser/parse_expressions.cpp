// The vesk parser's expressions: closures, the expression entry, unary and
// prefix operators, custom syntax, interpolated strings, array and map
// literals.

#include "knotwarden/engine/parser/internal/parse_state.hpp"

namespace knotwarden::engine::internal::parsing {

// ---- closures ----

PResult<Expr> Parser::parse_closure(ParserState& st, const ParserSettings& s, bool no_parameter_list) {
  // The body gets a state of its own over the same input, link and library. Its stack starts
  // empty, so a name of the enclosing code is not found there and lands in child.captured_names
  // through resolve_var_access; that is how captures are detected.
  ParserState child(st.input, st.link, st.lib);
  child.caller_constants = st.caller_constants;
  child.outer_imports = st.outer_imports;
  child.outer_imports.insert(child.outer_imports.end(), st.imports.begin(), st.imports.end());
  ParamNames params;
  // The order of these tests matters, since the later ones consume tokens. With no_parameter_list
  // nothing is read and the '{' stays for the body; otherwise "||" as one token, or a second '|'
  // right after the first, means an empty list.
  const bool no_params = no_parameter_list || st.next().first.kind == T::Or || st.take_if(T::Pipe).first;
  if (!no_params) {
    for (;;) {
      auto [t, tp] = st.next();
      if (t.kind == T::Pipe) break;
      if (t.kind == T::Identifier) {
        if (params.contains(t.text)) {
          return fail(parse_error_with(PK::FnDuplicatedParam, "", t.text.str()), tp);
        }
        ImmutableString pn = intern(t.text);
        // The parameter goes on the child's stack as soon as it is read, so the body finds it by
        // its place and does not capture it.
        child.stack.push_back(pn);
        params.push_back(std::move(pn));
      } else if (is_param_keyword(t.kind)) {
        return fail(PK::VariableExpected, tp);
      } else if (t.kind == T::Reserved) {
        return fail(parse_error_with(PK::Reserved, t.text.str()), tp);
      } else if (t.kind == T::LexError) {
        return fail_lex_token(t, tp);
      } else {
        return fail(missing_token("|", "to close the parameters list of anonymous function or closure"), tp);
      }
      auto [sep, sp] = st.next();
      if (sep.kind == T::Comma) continue;
      if (sep.kind == T::Pipe) break;
      if (sep.kind == T::LexError) return fail_lex_token(sep, sp);
      return fail(missing_token(",", "to separate the parameters of anonymous function"), sp);
    }
  }
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  ParserSettings bs = s;
  // The options come from the engine and the flags are rebuilt instead of being taken over whole.
  // kInClosure makes a closure nested in this body put off the strict check on undefined names
  // further down.
  ++bs.level;
  bs.options = static_cast<std::uint16_t>(engine_.options & 0x037F);
  bs.flags = static_cast<std::uint8_t>((s.flags & 0x30) | flags::kInFunction | flags::kInClosure);
  KW_ASSIGN_OR_RETURN(Stmt body, parse_stmt(child, bs));

  // Captured names come before the declared parameters because the curry call built below passes
  // the captures first. For |x| x + y with y outside, the list is [y, x] and the arity 2; currying
  // y leaves a function of x.
  base::SmallVector<ImmutableString, 5> all_params;
  for (const Ident& cap : child.captured_names) all_params.push_back(cap.name);
  for (const auto& prm : params.names()) all_params.push_back(prm);

  EngineHasher h;
  for (const auto& prm : all_params) h.write_str(prm.view());
  hash_stmt(body, h);
  // Made in place: the name is longer than a string keeps inline.
  char name[22];
  // "anon$" takes 5 characters and the zero-padded hash 16, so with the terminating zero the text
  // fills the 22 bytes exactly. A longer prefix needs a larger array, or snprintf cuts the hash
  // short.
  std::snprintf(name, sizeof name, "anon$%016llx", static_cast<unsigned long long>(h.finish()));
  const ImmutableString fn_name = intern(std::string_view(name, sizeof name - 1));

  const std::size_t arity = all_params.size();
  // The pointer and the library entry have to carry the same key, so it is computed once, with the
  // captures counted in the arity.
  const std::uint64_t key = hash_fn_name_arity(fn_name.view(), arity);
  FnPtr ptr = FnPtr::script_ref(fn_name, arity, key);
  ptr.closure = true;
  auto cnode = std::make_unique<ConstantNode>();
  cnode->value = Dynamic::from_fn_ptr(std::move(ptr));
  Expr fn_expr(ExprKind::DynamicConstant, s.pos, std::move(cnode));

  // Captures propagate outwards and, in strict mode, must be known.
  std::vector<std::pair<Ident, VarAccess>> captures;
  // A capture is looked up again in the enclosing state. If it is unknown there too,
  // resolve_var_access adds it to st.captured_names, so a closure around this one captures it in
  // turn.
  for (const Ident& cap : child.captured_names) {
    const std::string_view name = cap.name.view();
    const VarAccess a = resolve_var_access(st, name, st.stack.find(name, base::word_hash(name)), cap.pos);
    // The strict check waits while the enclosing code is itself a closure: a missing name is
    // passed outwards and judged once the outermost closure is built. Script functions and the
    // caller's constants count as known.
    if ((s.flags & flags::kInClosure) == 0 && a.index == 0 && !a.is_function_name &&
        (s.options & lang_options::kStrictVariables) != 0) {
      const bool known = st.caller_constants != nullptr &&
                         std::ranges::find(*st.caller_constants, cap.name.str()) != st.caller_constants->end();
      if (!known) return fail(parse_error_with(PK::VariableUndefined, cap.name.str()), cap.pos);
    }
    captures.emplace_back(cap, a);
  }

  auto def = std::make_shared<ScriptFnDef>();
  def->name = fn_name;
  def->closure = true;
  def->params = std::move(all_params);
  def->body = stmt_into_block(std::move(body));
  st.lib.replace(key, std::move(def));

  // With nothing to bind at run time the pointer constant is the whole expression. Past this line
  // there is at least one capture, which share->entries.front() below relies on.
  if (captures.empty()) return fn_expr;

  auto share = std::make_unique<ShareNode>();
  auto call = std::make_unique<FnCallExpr>(intern("curry"));
  // The arguments are the function pointer plus one for each capture, so one capture means the
  // two-argument curry. The count has to agree with the arguments pushed below.
  call->hash.native = hash_fn_name_arity("curry", captures.size() + 1);
  call->args.push_back(std::move(fn_expr));
  // captures keeps the order of child.captured_names, which is also the order of the leading
  // parameters in all_params. Reordering one of them alone would bind values to the wrong names.
  for (const auto& [cap, a] : captures) {
    share->entries.push_back(ShareEntry{cap.name, cap.pos, a.index});
    Expr v = make_variable(cap.name, a.index, Namespace{}, cap.pos);
    if (a.is_function_name) v.set_byte1(0);
    call->args.push_back(std::move(v));
  }
  const Position first = share->entries.front().pos;
  auto block = std::make_unique<BlockNode>();
  block->block.span = Span{s.pos, Position::none()};
  // The Share statement stands ahead of the curry call, so the variables are shared before they
  // are passed as arguments.
  block->block.statements.emplace_back(StmtKind::Share, first, std::move(share));
  auto call_stmt = std::make_unique<ExprStmtNode>();
  call_stmt->expr = Expr(ExprKind::FnCall, s.pos, std::move(call));
  block->block.statements.emplace_back(StmtKind::Expr, s.pos, std::move(call_stmt));
  return Expr(ExprKind::Stmt, s.pos, std::move(block));
}

// ---- expressions ----

PResult<Expr> Parser::parse_expression_after(ParserState& st, const ParserSettings& s, std::optional<Expr> head) {
  // head is a first operand the caller has already read. It still has to go through parse_postfix;
  // without it parse_unary reads the operand from the input. Both paths end in the same
  // parse_binary_op call.
  ParserSettings c = s.deeper(head ? head->pos() : st.peek_pos());
  if (head) {
    KW_ASSIGN_OR_RETURN(Expr lhs, parse_postfix(st, c, std::move(*head), 0));
    return parse_binary_op(st, c, 1, std::move(lhs));
  }
  KW_ASSIGN_OR_RETURN(Expr lhs, parse_unary(st, c));
  return parse_binary_op(st, c, 1, std::move(lhs));
}

// The expression is read first, and the token after it decides whether it was the whole statement
// or the target of an assignment. A target is therefore parsed like any other expression and has
// to be checked afterwards.
PResult<Stmt> Parser::parse_expression_statement(ParserState& st, ParserSettings& s) {
  s.pos = st.peek_pos();
  KW_ASSIGN_OR_RETURN(Expr lhs, parse_expression(st, s));
  const auto& [t, tp] = st.input.peek();
  const TokenKind k = t.kind;
  const bool plain = k == T::Equals;
  // This relies on the op-assignment tokens standing together in TokenKind; a new one is
  // recognised only if it is declared between these two bounds.
  const bool compound = static_cast<int>(k) >= static_cast<int>(T::PlusAssign) &&
                        static_cast<int>(k) <= static_cast<int>(T::PowerOfAssign);
  if (!plain && !compound) {
    const Position at = expr_start_position(lhs);
    auto node = std::make_unique<ExprStmtNode>();
    node->expr = std::move(lhs);
    return Stmt(StmtKind::Expr, at, std::move(node));
  }
  // The position is copied because tp refers to the token slot, which later reads overwrite.
  const Position op_pos = tp;
  st.skip();
  s.pos = op_pos;
  // The right-hand side is read in full before the target is checked, so an error in it is
  // reported ahead of an invalid target.
  KW_ASSIGN_OR_RETURN(Expr rhs, parse_expression(st, s));
  OpAssignment op;
  if (plain) {
    op.op_assign_syntax = "==";
    op.op_syntax = "==";
    op.pos = op_pos;
  } else {
    op = make_op_assignment(k, op_pos);
    op.site = new_site();
  }
  // Decide whether the target may be assigned to.
  const auto check_target = [&](auto&& self, const Expr& e, bool dot) -> std::optional<Position> {
    // Chains nest to the right. For a.b[i] = v the first call gets Index(b, i) with dot set: b is
    // a property, and i is then checked with dot clear, where it passes. For a.f() = v the call is
    // reached with dot set and its position comes back as the bad spot.
    if (e.kind() == ExprKind::Property) return std::nullopt;
    if (e.kind() == ExprKind::Dot || e.kind() == ExprKind::Index) {
      const BinaryExpr& b = e.as<BinaryExpr>();
      if (dot) {
        if (b.lhs.kind() == ExprKind::Stmt) return b.lhs.as<BlockNode>().block.span.start;
        if (b.lhs.kind() != ExprKind::Property) return b.lhs.pos();
      }
      if ((e.byte1() & node_flags::kBreak) != 0) return std::nullopt;
      return self(self, b.rhs, e.kind() == ExprKind::Dot);
    }
    if (dot) return e.kind() == ExprKind::Stmt ? e.as<BlockNode>().block.span.start : e.pos();
    return std::nullopt;
  };
  switch (lhs.kind()) {
    case ExprKind::ThisPtr:
      break;
    case ExprKind::Variable: {
      const VariableNode& v = lhs.as<VariableNode>();
      // The place is in byte1 when that is not zero, otherwise in v.index, and counts from the top
      // of the stack: with 5 entries, place 2 is stack[3]. Place 0 names no entry, so whether the
      // variable is constant is not judged here.
      const std::uint64_t i = lhs.byte1() != 0 ? lhs.byte1() : v.index;
      if (i != 0 && i <= st.stack.size() && st.stack[st.stack.size() - i].constant) {
        return fail(parse_error_with(PK::AssignmentToConstant, v.name.str()), lhs.pos());
      }
      break;
    }
    case ExprKind::Dot:
    case ExprKind::Index: {
      const BinaryExpr& b = lhs.as<BinaryExpr>();
      if ((lhs.byte1() & node_flags::kBreak) == 0) {
        if (auto bad = check_target(check_target, b.rhs, lhs.kind() == ExprKind::Dot)) {
          return fail(PK::AssignmentToInvalidLHS, *bad);
        }
      }
      // The chain has to start at a variable or at this; f().x = 1 is refused at the position of
      // f().
      if (b.lhs.kind() != ExprKind::Variable && b.lhs.kind() != ExprKind::ThisPtr) {
        return fail(PK::AssignmentToInvalidLHS, b.lhs.pos());
      }
      break;
    }
    default:
      if (expr_is_constant(lhs)) return fail(PK::AssignmentToConstant, lhs.pos());
      // In a && b = c the whole And expression is the left side, and the message suggests '=='. A
      // compound operator such as += goes on to the plain error.
      if (plain && (lhs.kind() == ExprKind::And || lhs.kind() == ExprKind::Or ||
                    lhs.kind() == ExprKind::Coalesce)) {
        return fail_lex(improper_symbol("=", "Possibly a typo of '=='?"), op_pos);
      }
      return fail(PK::AssignmentToInvalidLHS, lhs.pos());
  }
  auto node = std::make_unique<AssignmentNode>();
  node->op = std::move(op);
  node->lhs = std::move(lhs);
  node->rhs = std::move(rhs);
  return Stmt(StmtKind::Assignment, op_pos, std::move(node));
}

PResult<Expr> Parser::parse_unary(ParserState& st, ParserSettings& s) {
  const auto& [t, tp] = st.input.peek();
  const Position at = tp;
  if (!st.accepts(t)) return unexpected_token(t, at);
  s.pos = at;
  switch (t.kind) {
    case T::Plus: case T::UnaryPlus: case T::Minus: case T::UnaryMinus: case T::Bang:
      return parse_operator(st, s);
    case T::EOF_:
      return fail(PK::UnexpectedEOF, at);
    default:
      return parse_primary(st, s, 0);
  }
}

// A prefix operator and its operand.
PResult<Expr> Parser::parse_operator(ParserState& st, ParserSettings& s) {
  // The operand is read by parse_unary, which can come back here, so a run of signs recurses once
  // for each sign. The depth check bounds that recursion.
  const Position at = st.peek_pos();
  Token op = st.next().first;
  if (s.too_deep()) return fail(PK::ExprTooDeep, at);
  ParserSettings c = s.deeper(at);
  KW_ASSIGN_OR_RETURN(Expr operand, parse_unary(st, c));
  const bool plus = op.kind == T::Plus || op.kind == T::UnaryPlus;
  const bool minus = op.kind == T::Minus || op.kind == T::UnaryMinus;
  if (plus && (operand.kind() == ExprKind::IntegerConstant || operand.kind() == ExprKind::FloatConstant)) {
    return operand;
  }
  if (minus && operand.kind() == ExprKind::IntegerConstant) {
    const std::int64_t n = operand.int_value();
    // Negating the smallest 64-bit integer overflows, which is undefined for a signed type, so the
    // result becomes the float 2^63, exact in a double. Other integers fold in place: - -5 becomes
    // -5, then 5.
    if (n == std::numeric_limits<std::int64_t>::min()) return Expr::floating(9223372036854775808.0, at);
    return Expr::integer(-n, at);
  }
  if (minus && operand.kind() == ExprKind::FloatConstant) return Expr::floating(-operand.float_value(), at);
  const char* name = plus ? "+" : minus ? "-" : "!";
  auto call = std::make_unique<FnCallExpr>(intern(name));
  // An operand that was not folded makes a call of "+", "-" or "!". The arity of 1 in the hash
  // keeps the unary minus apart from the two-argument "-".
  call->hash.native = hash_fn_name_arity(name, 1);
  call->args.push_back(std::move(operand));
  call->op_token = OperatorToken{op.kind};
  return Expr(ExprKind::FnCall, at, std::move(call));
}

// ---- custom syntax ----

namespace {

// The operator, punctuation and op-assignment tokens, which "$symbol$"
// accepts.
bool is_standard_symbol(TokenKind k) {
  // The ranges depend on the order of TokenKind: a token declared between two bounds becomes
  // acceptable to "$symbol$" unless the next statement excludes it first.
  const auto in = [k](TokenKind from, TokenKind to) {
    return static_cast<int>(k) >= static_cast<int>(from) && static_cast<int>(k) <= static_cast<int>(to);
  };
  if (k == T::Unit || k == T::DoubleArrow || k == T::Underscore) return false;
  return in(T::LeftBrace, T::Equals) || in(T::LessThan, T::And) || in(T::PlusAssign, T::PowerOfAssign);
}

// A segment that names the kind of token the syntax expects next, with the
// text shown when another kind comes.
struct LiteralMarker {
  std::string_view segment;
  TokenKind first;
  TokenKind second;
  std::string_view expecting;
};
// "$bool$" needs two kinds because true and false are separate tokens; the other rows repeat
// theirs. A row with a new kind also needs a case in parse_custom_syntax, whose default branch
// treats the token as a string.
constexpr LiteralMarker kLiteralMarkers[] = {
    {"$bool$", T::True, T::False, "Expecting 'true' or 'false'"},
    {"$int$", T::IntegerConstant, T::IntegerConstant, "Expecting an integer number"},
    {"$float$", T::FloatConstant, T::FloatConstant, "Expecting a floating-point number"},
    {"$string$", T::StringConstant, T::StringConstant, "Expecting a string"},
};

}  // namespace

// The parse is led segment by segment by the syntax's callback; what the
// markers parse become the node's inputs. Every step is checked against the
// depth of the keyword, so a long syntax nests no deeper than a short one.
PResult<Expr> Parser::parse_custom_syntax(ParserState& st, const ParserSettings& entry, std::string_view key,
                                          const CustomSyntaxDef& def) {
  // The syntax may add or remove variables at run time: nothing below this
  // entry may be found by its place on the stack any more.
  if (def.scope_may_be_changed) st.stack.push_back(intern(kBarrier), true);
  auto node = std::make_unique<CustomExpr>();
  node->scope_may_be_changed = def.scope_may_be_changed;
  const ImmutableString keyword = intern(key);
  // segments is what the callback is shown, node->tokens what the node records. When "$int$" meets
  // 5, segments gains "5", tokens gains "$int$" and inputs the integer 5. For an expression or
  // block, segments too gets just the marker.
  base::SmallVector<ImmutableString, 5> segments;
  segments.push_back(keyword);
  node->tokens.push_back(keyword);
  std::string last(key);
  ParserSettings inner = entry;
  ++inner.level;
  const auto push_token = [&](std::string_view marker) { node->tokens.push_back(intern(marker)); };
  for (;;) {
    std::string look_ahead;
    Position look_pos = entry.pos;
    if (def.wants_look_ahead) {
      const auto& [t, p] = st.input.peek();
      look_ahead = token_text(t);
      look_pos = p;
    }
    if (entry.too_deep()) return fail(PK::ExprTooDeep, entry.pos);
    if (!def.next_segment) break;
    // The callback may answer with an error, reported at look_pos, with no segment, which ends the
    // syntax, or with the segment to read next. node->state is handed to it on every round, so it
    // can keep data there between calls.
    auto answer = def.next_segment(std::span<const ImmutableString>(segments.data(), segments.size()), look_ahead,
                                   node->state);
    if (!answer) return fail(ParseError(answer.error().error()), look_pos);
    if (!*answer) break;
    std::string required((*answer)->view());
    // A segment such as "$$one" reads nothing: it is stored as the last input and ends the parse.
    // A bare "$$" is too short for this and is matched against the script like an ordinary word.
    if (required.size() >= 3 && required.starts_with("$$")) {
      node->inputs.push_back(Expr::string(intern(required), entry.pos));
      break;
    }
    if (required == "$raw$" && (def.wants_look_ahead || st.input.peeked)) {
      // A token already read was read in normal mode: its raw characters
      // are gone. The end of the script still ends the syntax.
      if (!def.wants_look_ahead && st.peek_token().kind == T::EOF_) break;
      required = "$token$";
    }
    if (required == "$ident$") {
      KW_ASSIGN_OR_RETURN(Ident name, read_var_name(st));
      segments.push_back(name.name);
      // Index 0 records no place on the stack. The name is neither looked up nor captured, so one
      // that is not declared yet is accepted.
      node->inputs.push_back(make_variable(name.name, 0, Namespace{}, name.pos));
      push_token(required);
    } else if (required == "$symbol$") {
      auto [t, p] = st.next();
      std::string text;
      if (is_standard_symbol(t.kind)) {
        text = token_symbol_text(t.kind);
      } else if (t.kind == T::Reserved && !is_identifier_text(t.text)) {
        text = t.text;
      } else if (t.kind == T::LexError) {
        return fail_lex_token(t, p);
      } else {
        return fail(parse_error_with(PK::MissingSymbol, ""), p);
      }
      const ImmutableString sym = intern(text);
      segments.push_back(sym);
      node->inputs.push_back(Expr::string(sym, p));
      push_token(required);
    } else if (required == "$expr$" || required == "$block$" || required == "$inner$") {
      Expr piece;
      if (required == "$expr$") {
        KW_ASSIGN_OR_RETURN(piece, parse_expression(st, inner));
      } else {
        // For "$inner$" parse_block takes the opening brace as already read, as it is after a "{"
        // segment; for "$block$" it reads the brace itself.
        KW_ASSIGN_OR_RETURN(Stmt block, parse_block(st, inner, required == "$inner$"));
        piece = stmt_expr(std::move(block));
      }
      node->inputs.push_back(std::move(piece));
      segments.push_back(intern(required));
      push_token(required);
    } else if (required == "$func$") {
      const auto& [t, p] = st.input.peek();
      const Position at = p;
      if (t.kind != T::Pipe && t.kind != T::Or && t.kind != T::LeftBrace) {
        return fail(parse_error_with(PK::MissingSymbol, "Expecting '{' or '|'"), at);
      }
      // The engine's bound on functions holds for every anonymous function.
      if (st.lib.map.size() >= engine_.function_limit) return fail(PK::TooManyFunctions, at);
      ParserSettings fs = inner;
      fs.pos = at;
      // The peeked token is still unread. A '{' opens a body without a parameter list, and
      // parse_closure must not consume it as if it were a '|'.
      KW_ASSIGN_OR_RETURN(Expr fn, parse_closure(st, fs, t.kind == T::LeftBrace));
      node->inputs.push_back(std::move(fn));
      segments.push_back(intern(required));
      push_token(required);
    } else if (const auto m = std::ranges::find(kLiteralMarkers, required, &LiteralMarker::segment);
               m != std::end(kLiteralMarkers)) {
      auto [t, p] = st.next();
      if (t.kind != m->first && t.kind != m->second) return fail(parse_error_with(PK::MissingSymbol, std::string(m->expecting)), p);
      Expr value;
      ImmutableString seen;
      switch (t.kind) {
        case T::True:
        case T::False:
          value = Expr::boolean(t.kind == T::True, p);
          seen = intern(t.kind == T::True ? "true" : "false");
          break;
        case T::IntegerConstant:
          value = Expr::integer(t.int_value, p);
          seen = intern(std::to_string(t.int_value));
          break;
        case T::FloatConstant:
          value = Expr::floating(t.float_value, p);
          // A float is shown to the callback as the script wrote it, whereas an integer is printed
          // again from its value.
          seen = intern(t.text);
          break;
        default:
          seen = intern(t.text);
          value = Expr::string(seen, p);
          break;
      }
      segments.push_back(std::move(seen));
      node->inputs.push_back(std::move(value));
      push_token(required);
    } else if (required == "$token$") {
      auto [t, p] = st.next();
      if (t.kind == T::LexError) return fail_lex_token(t, p);
      const ImmutableString text = intern(token_text(t));
      segments.push_back(text);
      node->inputs.push_back(Expr::string(text, p));
      push_token(required);
    } else if (required == "$raw$") {
      // Raw mode covers exactly one read. It is switched off before the token is looked at, so
      // leaving the loop at the end of the script does not leave it on. Raw characters go into
      // segments but not into the node's inputs.
      st.link->next_raw_char = true;
      auto [t, p] = st.next();
      st.link->next_raw_char = false;
      if (t.kind == T::EOF_) break;
      segments.push_back(intern(token_text(t)));
      // A run of raw characters is one token of the node.
      if (node->tokens.back() != required) push_token(required);
    } else {
      auto [t, p] = st.next();
      if (t.kind == T::LexError) return fail_lex_token(t, p);
      // A word matches by its own text, a symbol by the text of its kind. A string constant with
      // the same characters does not match.
      const bool matches = ((t.kind == T::Identifier || t.kind == T::Reserved || t.kind == T::Custom) && t.text == required) ||
                           (is_symbol_kind(t.kind) && token_symbol_text(t.kind) == required);
      if (!matches) return fail(missing_token(required, "for '" + std::string(key) + "' expression"), p);
      const ImmutableString text = intern(required);
      segments.push_back(text);
      node->tokens.push_back(text);
    }
    last = std::move(required);
  }
  // A closing "$$" segment leaves the loop before last is updated, so a syntax whose last piece
  // was "$block$" counts as self-terminated even when the callback then ends it with "$$one".
  node->self_terminated = last == ";" || last == "}" || last == "$block$" || last == "$func$";
  return Expr(ExprKind::Custom, entry.pos, std::move(node));
}

PResult<Expr> Parser::parse_interpolated(ParserState& st, const ParserSettings& s) {
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  const ParserSettings c = s.deeper(s.pos);
  ExprList list;
  auto [t, tp] = st.next();
  // "a${x}b" arrives as the text "a", a block and the closing text "b", which makes a list of
  // three. Empty stretches of text are left out, so "${x}" gives the block alone.
  if (!t.text.empty()) list.push_back(Expr::string(intern(t.text), tp));
  for (;;) {
    KW_ASSIGN_OR_RETURN(Stmt block, parse_block(st, c, false));
    list.push_back(stmt_expr(std::move(block)));
    // This has to be set after the block's '}' and before the next read, so that scanning goes on
    // inside the string. It relies on parse_block not peeking past its closing brace.
    st.link->resume_in_text = true;
    auto [n, np] = st.next();
    if (n.kind == T::LexError) return fail_lex_token(n, np);
    if (n.kind != T::InterpolatedString && n.kind != T::StringConstant) {
      // Only reachable when the resumed scan met something else; the
      // string cannot continue.
      return fail_lex(lex_err(LexError::Kind::UnterminatedString, {}), np);
    }
    if (!n.text.empty()) list.push_back(Expr::string(intern(n.text), np));
    if (n.kind == T::StringConstant) break;
  }
  return Expr::list(ExprKind::InterpolatedString, std::move(list), s.pos);
}

PResult<Expr> Parser::parse_array(ParserState& st, const ParserSettings& s) {
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  const Position p = st.next().second;
  const ParserSettings item = s.deeper(p);
  ExprList list;
  for (;;) {
    const auto& [t, tp] = st.input.peek();
    // Tested at the head of the loop, the bracket also ends an empty literal and one with a
    // trailing comma, as in [1, 2,].
    if (t.kind == T::RightBracket) {
      st.skip();
      break;
    }
    if (t.kind == T::EOF_) return fail(missing_token("]", "to end this array literal"), tp);
    // Zero means no limit. The test precedes the item: with a limit of 3, the fourth item is
    // refused at its first token, while a trailing comma after the third is still fine.
    if (engine_.max_array_size != 0 && list.size() >= engine_.max_array_size) {
      ParseError e = parse_error_with(PK::LiteralTooLarge, "Size of array literal");
      e.number = engine_.max_array_size;
      return fail(std::move(e), tp);
    }
    if (item.too_deep()) return fail(PK::ExprTooDeep, p);
    KW_ASSIGN_OR_RETURN(Expr e, parse_expression(st, item));
    list.push_back(std::move(e));
    const auto& [n, np] = st.input.peek();
    if (n.kind == T::Comma) {
      st.skip();
    } else if (n.kind == T::RightBracket) {
    } else if (n.kind == T::EOF_) {
      return fail(missing_token("]", "to end this array literal"), np);
    } else if (n.kind == T::LexError) {
      return fail_lex_token(n, np);
    } else {
      return fail(missing_token(",", "to separate the items of this array literal"), np);
    }
  }
  return Expr::list(ExprKind::Array, std::move(list), p);
}

PResult<Expr> Parser::parse_map(ParserState& st, const ParserSettings& s) {
  const Position p = st.next().second;
  auto node = std::make_unique<MapNode>();
  for (;;) {
    {
      const auto& [t, tp] = st.input.peek();
      if (t.kind == T::RightBrace) {
        st.skip();
        break;
      }
      if (t.kind == T::EOF_) return fail(missing_token("}", "to end this object map literal"), tp);
    }
    auto [k, kp] = st.next();
    std::string name;
    switch (k.kind) {
      case T::Identifier:
        // Under kQuotedMapKeys a bare word is refused as a key and has to be written as a string.
        if ((s.flags & flags::kQuotedMapKeys) != 0) return fail(PK::PropertyExpected, kp);
        name = k.text;
        break;
      case T::StringConstant:
        name = k.text;
        break;
      case T::InterpolatedString:
        return fail(PK::PropertyExpected, kp);
      case T::LexError:
        return fail_lex_token(k, kp);
      case T::Reserved:
        if (is_identifier_text(k.text)) return fail(parse_error_with(PK::Reserved, k.text.str()), kp);
        [[fallthrough]];
      default:
        // The same stray token is reported as a missing '}' before the first entry and as a
        // missing property name after one.
        if (node->entries.empty()) return fail(missing_token("}", "to end this object map literal"), kp);
        return fail(PK::PropertyExpected, kp);
    }
    // The template holds every key read so far: a map literal may have up to
    // max_map_size keys, so a scan of the entries would make it quadratic.
    if (node->templ.contains(name)) {
      return fail(parse_error_with(PK::DuplicatedProperty, name), kp);
    }
    {
      auto [c, cp] = st.next();
      if (c.kind == T::LexError) return fail_lex_token(c, cp);
      if (c.kind != T::Colon) {
        return fail(missing_token(":", "to follow the property '" + name + "' in this object map literal"), cp);
      }
    }
    if (engine_.max_map_size != 0 && node->entries.size() >= engine_.max_map_size) {
      ParseError e = parse_error_with(PK::LiteralTooLarge, "Number of properties in object map literal");
      e.number = engine_.max_map_size;
      return fail(std::move(e), st.peek_pos());
    }
    if (s.too_deep()) return fail(PK::ExprTooDeep, p);
    KW_ASSIGN_OR_RETURN(Expr value, parse_expression(st, s.deeper(p)));
    // templ gets the key with a unit value while entries gets it with its expression. The two have
    // to grow together, or the duplicate check above misses keys.
    node->templ.emplace(name, Dynamic::unit());
    node->entries.emplace_back(Ident{intern(name), kp}, std::move(value));
    // The token after the value picks the message: a: 1 b: 2 reports a missing comma, a: 1 "b": 2
    // a missing closing brace. A '}' is left for the head of the loop to consume.
    const auto& [n, np] = st.input.peek();
    if (n.kind == T::Comma) {
      st.skip();
    } else if (n.kind == T::RightBrace) {
    } else if (n.kind == T::Identifier) {
      return fail(missing_token(",", "to separate the items of this object map literal"), np);
    } else if (n.kind == T::LexError) {
      return fail_lex_token(n, np);
    } else {
      return fail(missing_token("}", "to end this object map literal"), np);
    }
  }
  return Expr(ExprKind::Map, p, std::move(node));
}

}  // namespace knotwarden::engine::internal::parsing
