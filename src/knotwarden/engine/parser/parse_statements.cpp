// The vesk parser's statements: names and declarations, blocks, the
// control-flow statements, function definitions and switch.

#include "knotwarden/engine/parser/internal/parse_state.hpp"

namespace knotwarden::engine::internal::parsing {

// ---- variables ----

std::uint32_t Parser::new_name_record(ParserState& st, std::string_view text, std::uint64_t hash) {
  // Only the script's own body: a function's names say little of the rest.
  if (st.arena != nullptr && forecast_point(st.stack.names())) st.stack.reserve(forecast(st.input, st.stack.names()));
  // This makes the name's record, not an entry in scope; push_entry adds that. The hash has to be
  // the one base::word_hash gives for the text, since later look-ups use it.
  return st.stack.add(intern_hashed(text, hash), hash);
}

VarAccess Parser::resolve_var_access(ParserState& st, std::string_view name, std::optional<std::uint32_t> record,
                                     Position pos) {
  // A record may exist while no entry of the name is in scope, so the newest entry is asked for
  // separately and may be missing.
  const Lookup l = lookup_place(st, record ? st.stack.newest_of(*record) : std::nullopt, name);
  VarAccess r;
  r.is_function_name = st.lib.has_name(name);
  // A cleared capture_enabled holds for one look-up: the name is not captured this time, and the
  // flag is set again for the next. Otherwise a name found neither on the stack nor among the
  // functions is captured, once however often it is used.
  if (!st.capture_enabled) {
    st.capture_enabled = true;
  } else if (l.index == 0 && !r.is_function_name &&
             std::ranges::none_of(st.captured_names, [&](const Ident& i) { return i.name == name; })) {
    st.captured_names.push_back(Ident{intern(name), pos});
  }
  // Beyond a barrier the number of variables at run time is unknown, so a place counted from the
  // top cannot be relied on. Such a name gets 0 like an unknown one, but it was not captured
  // above.
  r.index = (l.crossed || l.index == 0) ? 0 : l.index;
  return r;
}

PResult<Ident> Parser::read_var_name(ParserState& st) {
  const auto& [t, p] = st.input.peek();
  if (t.kind != T::Identifier) return not_a_var_name(st);
  // Consumed, the token stays in its slot until the next one is read.
  st.skip();
  return Ident{intern(t.text), p};
}

// Each path here fails; the function only picks the error that fits the token: a reserved word, a
// lexer error, or something that is no name. It consumes the token, so a caller must not carry on
// parsing after it.
PResult<Ident> Parser::not_a_var_name(ParserState& st) {
  auto [t, p] = st.next();
  if (t.kind == T::Reserved && is_identifier_text(t.text)) {
    return fail(parse_error_with(PK::Reserved, t.text.str()), p);
  }
  if (t.kind == T::LexError) return fail_lex_token(t, p);
  return fail(PK::VariableExpected, p);
}

// Called right after a condition is read. Besides the type check it looks at the next token, so
// that if x = 1 gets a hint about '==' instead of an error about a missing block.
PStatus Parser::check_condition(ParserState& st, const Expr& cond) {
  KW_TRY(ensure_bool_expr(cond));
  if (st.peek_token().kind == T::Equals) {
    return fail_lex(improper_symbol("=", "Possibly a typo of '=='?"), st.peek_pos());
  }
  return {};
}

// ---- statements ----

// A declaration, the commonest statement, is handed on with no frame of
// this function's own.
PResult<Stmt> Parser::parse_stmt(ParserState& st, ParserSettings& s) {
  // This is a peek, so parse_let and parse_stmt_general both find the keyword still unread.
  const auto& [tok, tok_pos] = st.input.peek();
  if (tok.kind == T::Let || tok.kind == T::Const) {
    s.pos = tok_pos;
    return parse_let(st, s, tok.kind == T::Const, false);
  }
  return parse_stmt_general(st, s);
}

PResult<Stmt> Parser::parse_stmt_general(ParserState& st, ParserSettings& s) {
  std::vector<std::string> comments;
  if (st.peek_token().kind == T::Comment) {
    const Position first = st.peek_pos();
    // Comments that arrive as tokens are accepted at global level alone, and further down only in
    // front of a function. The error points at the first comment of the run.
    if ((s.flags & flags::kAtGlobal) == 0) return fail(PK::WrongDocComment, first);
    // Consecutive comments without a line break gather here and become one entry, joined by
    // newlines. One that contains a line break is an entry of its own, so what has gathered is
    // stored before it to keep the order.
    std::string pending;
    while (st.peek_token().kind == T::Comment) {
      auto [t, p] = st.next();
      if (t.text.find('\n') != std::string::npos) {
        if (!pending.empty()) comments.push_back(std::exchange(pending, {}));
        // Dedent a block comment by the column it starts at.
        const std::size_t col = p.pos();
        std::string text = t.text.str();
        if (col > 1) {
          std::vector<std::string> lines;
          std::size_t start = 0;
          while (start <= text.size()) {
            const auto nl = text.find('\n', start);
            std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(std::move(line));
            if (nl == std::string::npos) break;
            start = nl + 1;
            // A line break at the very end of the text adds no empty last line.
            if (start == text.size()) break;
          }
          // m becomes the smallest indent of the lines after the first. The first line is left out
          // because its text begins at the comment itself, whatever the indent before it.
          std::size_t m = col - 1;
          bool any = false;
          for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::size_t lead = lines[i].find_first_not_of(' ');
            const std::size_t n = lead == std::string::npos ? lines[i].size() : lead;
            m = any ? std::min(m, n) : n;
            any = true;
          }
          // Neither more than the comment's own indent nor more than the least indented line is
          // removed. For a comment at column 5 with later lines indented by 6 and 5, the cut is
          // min(4, 5) = 4, leaving 2 and 1.
          const std::size_t cut = std::min(col - 1, m);
          if (cut > 0) {
            std::string out = lines[0];
            for (std::size_t i = 1; i < lines.size(); ++i) {
              out += "\n";
              out += lines[i].substr(std::min(cut, lines[i].size()));
            }
            text = std::move(out);
          }
        }
        comments.push_back(std::move(text));
      } else {
        if (!pending.empty()) pending += "\n";
        pending += t.text;
      }
    }
    if (!pending.empty()) comments.push_back(std::move(pending));
    const TokenKind next = st.peek_token().kind;
    if (next != T::Fn && next != T::Private) return fail(PK::WrongDocComment, first);
  }

  const auto& [tok, tok_pos] = st.input.peek();
  // The position is copied because tok_pos refers to the token slot, which changes as soon as the
  // statement reads on.
  const Position at = tok_pos;
  if (tok.kind == T::EOF_) return Stmt(StmtKind::Noop, at);
  s.pos = at;
  const bool loops = (engine_.options & lang_options::kLoopsAllowed) != 0;
  const auto check_level = [&]() -> PStatus {
    if (s.too_deep()) return fail(PK::ExprTooDeep, at);
    return {};
  };

  switch (tok.kind) {
    case T::SemiColon:
      st.skip();
      return Stmt(StmtKind::Noop, at);
    case T::LeftBrace:
      KW_TRY(check_level());
      return parse_block(st, s.deeper(at), false);
    case T::Let:
    case T::Const:
      return parse_let(st, s, tok.kind == T::Const, false);
    case T::If:
      KW_TRY(check_level());
      return parse_if(st, s.deeper(at));
    case T::Switch:
      KW_TRY(check_level());
      return parse_switch(st, s.deeper(at));
    case T::While:
    case T::Loop:
      // With loops switched off the keyword gets no statement of its own: the break leaves the
      // switch, and the token is tried as the start of an expression below.
      if (!loops) break;
      KW_TRY(check_level());
      return parse_while(st, s.deeper(at));
    case T::Do:
      if (!loops) break;
      KW_TRY(check_level());
      return parse_do(st, s.deeper(at));
    case T::For:
      if (!loops) break;
      KW_TRY(check_level());
      return parse_for(st, s.deeper(at));
    case T::Continue:
    case T::Break: {
      if (!loops) break;
      if ((s.flags & flags::kInLoop) == 0) return fail(PK::LoopBreak, at);
      const bool is_break = tok.kind == T::Break;
      st.skip();
      // Continue and break share the BreakLoop kind. Continue has flags of 0 and an empty
      // expression; break sets kBreak and may carry a value.
      if (!is_break) return Stmt(StmtKind::BreakLoop, at, std::make_unique<ExprStmtNode>(), 0);
      KW_TRY(check_level());
      // The value is optional, and this position tells a missing one from a faulty one. In
      // "break;" the expression fails without moving, so the error is dropped; in "break 1 +;"
      // tokens were consumed, and the error is returned.
      const Position q = st.peek_pos();
      auto value = parse_expression(st, s.deeper(at));
      auto node = std::make_unique<ExprStmtNode>();
      if (value) {
        node->expr = std::move(*value);
      } else if (st.peek_pos() != q) {
        return std::unexpected(std::move(value.error()));
      }
      return Stmt(StmtKind::BreakLoop, at, std::move(node), node_flags::kBreak);
    }
    case T::Return:
    case T::Throw: {
      // Throw is a Return statement with kBreak set. Its value is optional in the same way as that
      // of break: an error counts only if the input has moved.
      const std::uint8_t f = tok.kind == T::Throw ? node_flags::kBreak : 0;
      st.skip();
      const Position q = st.peek_pos();
      KW_TRY(check_level());
      auto value = parse_expression(st, s.deeper(at));
      auto node = std::make_unique<ExprStmtNode>();
      if (value) {
        node->expr = std::move(*value);
      } else if (st.peek_pos() != q) {
        return std::unexpected(std::move(value.error()));
      }
      return Stmt(StmtKind::Return, at, std::move(node), f);
    }
    case T::Try: {
      KW_TRY(check_level());
      st.skip();
      ParserSettings c1 = s.deeper(at);
      if (c1.too_deep()) return fail(PK::ExprTooDeep, at);
      // The two blocks sit two levels below the statement, which is why the level between is
      // checked separately.
      const ParserSettings c2 = c1.deeper(at);
      KW_ASSIGN_OR_RETURN(Stmt body, parse_block(st, c2, false));
      if (!st.take_if(T::Catch).first) {
        return fail(missing_token("catch", "for the 'try' statement"), st.peek_pos());
      }
      Expr var = Expr::unit(Position::none());
      bool has_var = false;
      if (st.take_if(T::LeftParen).first) {
        KW_ASSIGN_OR_RETURN(Ident name, read_var_name(st));
        if (!st.take_if(T::RightParen).first) {
          return fail(missing_token(")", "to enclose the catch variable"), st.peek_pos());
        }
        // The variable is pushed before the catch block is read, so it lies below that block's
        // start and the block does not remove it itself. It is popped below, before the block's
        // error is looked at, so a failure leaves no stray entry.
        st.stack.push_back(name.name);
        var = make_variable(name.name, 0, Namespace{}, name.pos);
        var.set_byte1(0);
        has_var = true;
      }
      auto branch = parse_block(st, c2, false);
      if (has_var && !st.stack.empty()) st.stack.pop_back();
      if (!branch) return std::unexpected(std::move(branch.error()));
      auto flow = std::make_unique<FlowControl>();
      flow->expr = std::move(var);
      flow->body = stmt_into_block(std::move(body));
      flow->branch = stmt_into_block(std::move(*branch));
      return Stmt(StmtKind::TryCatch, at, std::move(flow));
    }
    case T::Fn:
    case T::Private:
      return parse_fn(st, s, std::move(comments));
    case T::Import: {
      KW_TRY(check_level());
      st.skip();
      ParserSettings c1 = s.deeper(at);
      if (c1.too_deep()) return fail(PK::ExprTooDeep, at);
      KW_ASSIGN_OR_RETURN(Expr path, parse_expression(st, c1.deeper(at)));
      // An empty name with no position stands for an import without an alias.
      Ident alias{intern(""), Position::none()};
      if (st.take_if(T::As).first) {
        KW_ASSIGN_OR_RETURN(alias, read_var_name(st));
      }
      // The entry is added with or without an alias. parse_block cuts the list back at its end, so
      // an import inside a block is forgotten after it.
      st.imports.push_back(alias.name);
      auto node = std::make_unique<ImportNode>();
      node->path = std::move(path);
      node->alias = std::move(alias);
      return Stmt(StmtKind::Import, at, std::move(node));
    }
    case T::Export: {
      if ((s.flags & flags::kAtGlobal) == 0) return fail(PK::WrongExport, at);
      KW_TRY(check_level());
      st.skip();
      const auto& [nt, np] = st.input.peek();
      if (nt.kind == T::Let || nt.kind == T::Const) {
        // Both values are copied before parse_let reads on and changes the token slot that nt and
        // np refer to.
        const bool constant = nt.kind == T::Const;
        const Position kw = np;
        ParserSettings c1 = s.deeper(at);
        if (c1.too_deep()) return fail(PK::ExprTooDeep, at);
        KW_ASSIGN_OR_RETURN(Stmt let, parse_let(st, c1, constant, true));
        let.set_own_pos(kw);
        return let;
      }
      KW_ASSIGN_OR_RETURN(Ident name, read_var_name(st));
      Ident alias{intern(""), Position::none()};
      if (st.take_if(T::As).first) {
        KW_ASSIGN_OR_RETURN(alias, read_var_name(st));
      }
      const Lookup l = lookup_var(st, name.name.view());
      if (l.index != 0 && !l.crossed) {
        // Marking the entry also affects later declarations: declare does not reuse an exported
        // entry, so a second let of the name gets a new one. A name that is not found passes
        // without an error here.
        st.stack[st.stack.size() - l.index].exported = true;
      }
      auto node = std::make_unique<ExportNode>();
      node->name = std::move(name);
      node->alias = std::move(alias);
      return Stmt(StmtKind::Export, at, std::move(node));
    }
    default:
      break;
  }
  KW_TRY(check_level());
  ParserSettings c = s.deeper(at);
  return parse_expression_statement(st, c);
}

PResult<Stmt> Parser::parse_block(ParserState& st, const ParserSettings& s, bool brace_consumed) {
  // With brace_consumed the position of the brace is no longer at hand, so the block starts at
  // s.pos.
  Position open = s.pos;
  if (!brace_consumed) {
    auto [t, p] = st.next();
    if (t.kind == T::LexError) return fail_lex_token(t, p);
    if (t.kind != T::LeftBrace) return fail(missing_token("{", "to start a statement block"), p);
    open = p;
  }
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  auto node = std::make_unique<BlockNode>();
  StmtBlock& block = node->block;
  Position close;
  // In this mode the block holds exactly one expression or assignment with no separator, and an
  // empty block is an error. No declaration can be read at this level, so there is no scope to set
  // up or undo.
  if ((s.flags & flags::kSingleExpr) != 0) {
    ParserSettings c = s.deeper(open);
    KW_ASSIGN_OR_RETURN(Stmt one, parse_expression_statement(st, c));
    block.statements.push_back(std::move(one));
    auto [t, p] = st.next();
    if (t.kind == T::LexError) return fail_lex_token(t, p);
    if (t.kind != T::RightBrace) return fail(missing_token("}", "to terminate this block"), p);
    close = p;
  } else {
    const std::size_t saved_block_start = st.block_start;
    const std::size_t saved_imports = st.imports.size();
    // Entries from here up belong to this block. declare uses the mark to tell declaring a name
    // again in the same block from shadowing one outside, so it has to be put back when the block
    // ends.
    st.block_start = st.stack.size();
    for (;;) {
      const auto& [t, p] = st.input.peek();
      if (t.kind == T::RightBrace) {
        close = p;
        st.skip();
        break;
      }
      if (t.kind == T::EOF_) return fail(missing_token("}", "to terminate this block"), p);
      ParserSettings c = s.deeper(open);
      c.flags = static_cast<std::uint8_t>(s.flags & 0xee);
      KW_ASSIGN_OR_RETURN(Stmt stmt, parse_stmt(st, c));
      // Empty statements and function definitions come back as Noop. They are dropped and need no
      // semicolon after them.
      if (stmt.kind() == StmtKind::Noop) continue;
      // Asked before the statement is moved into the block, since stmt holds nothing usable
      // afterwards.
      const bool self_term = is_self_terminated(stmt);
      block.statements.push_back(std::move(stmt));
      const auto& [n, np] = st.input.peek();
      // The last statement may end at the brace without a semicolon. Its value is the same kind of
      // entry either way; the block does not record whether a semicolon was there.
      if (n.kind == T::RightBrace) {
        close = np;
        st.skip();
        break;
      }
      if (n.kind == T::SemiColon) {
        st.skip();
        continue;
      }
      if (self_term) continue;
      if (n.kind == T::LexError) return fail_lex_token(n, np);
      return fail(missing_token(";", "to terminate this statement"), np);
    }
    // The block's own variables go out of scope here. The minimum keeps resize from growing the
    // stack if it is already shorter than the mark.
    st.stack.resize(std::min(st.stack.size(), st.block_start));
    st.block_start = saved_block_start;
    st.imports.resize(std::min(st.imports.size(), saved_imports));
  }
  block.span = Span{open, close};
  return Stmt(StmtKind::Block, open, std::move(node));
}

// `outer` are the settings of the statement's own level; the keyword is
// peeked.
PResult<Stmt> Parser::parse_let(ParserState& st, const ParserSettings& outer, bool constant, bool exported) {
  const Position kw_pos = st.peek_pos();
  if (outer.too_deep()) return fail(PK::ExprTooDeep, kw_pos);
  const ParserSettings s = outer.deeper(kw_pos);
  st.skip();
  const auto& [t, name_pos] = st.input.peek();
  if (t.kind != T::Identifier) return std::unexpected(std::move(not_a_var_name(st).error()));
  const Position at = name_pos;
  // A name read from the text is a view of it, kept past the tokens of the
  // value; one a mapper made is the token's own, and is taken from it.
  std::string owned;
  // name has to outlive the token slot. It views either the script's text or owned, and the owned
  // text is taken before the skip below, while the slot still holds this token.
  std::string_view name = t.text.view();
  if (!t.text.borrowed()) {
    owned = st.input.slot.first.text.take();
    name = owned;
  }
  // The name is looked up once the value is read: its place in the index,
  // asked for now, is in the cache by then.
  const std::uint64_t hash = base::word_hash(name);
  st.stack.prefetch(hash);
  st.skip();
  // With shadowing forbidden the name is refused before its value is read, so this error comes
  // ahead of one in the value.
  if ((engine_.options & lang_options::kShadowingAllowed) == 0) KW_TRY(check_not_declared(st, name, hash, at));
  if (st.peek_token().kind != T::Equals) {
    return declare_name(st, name, hash, at, Expr(), constant, exported, kw_pos);  // unit, no position
  }
  st.skip();
  if (s.too_deep()) return fail(PK::ExprTooDeep, kw_pos);
  // The value is read before the name is declared, so in let x = x + 1 the x on the right is the
  // earlier one. Declaring first would make the new variable refer to itself.
  PResult<Expr> init = parse_expression(st, s.deeper(kw_pos));
  if (!init) return std::unexpected(std::move(init.error()));
  return declare_name(st, name, hash, at, std::move(*init), constant, exported, kw_pos);
}

// A name with no record yet has no entry either: it shadows nothing, unless
// a barrier hides what lies beyond it.
PResult<Stmt> Parser::declare_name(ParserState& st, std::string_view name, std::uint64_t hash, Position name_pos,
                                   Expr&& init, bool constant, bool exported, Position at) {
  if (const auto r = st.stack.find(name, hash)) return declare(st, *r, name_pos, std::move(init), constant, exported, at);
  const std::uint32_t record = new_name_record(st, name, hash);
  const Shadowing shadowing = st.stack.has_barrier() ? Shadowing::Unknown : Shadowing::No;
  return declare_new(st, record, name_pos, std::move(init), constant, exported, at, shadowing);
}

// With shadowing forbidden an entry anywhere on the stack counts, not just one of the current
// block. The record alone proves nothing, since it says the name was seen, not that it is in
// scope.
PStatus Parser::check_not_declared(ParserState& st, std::string_view name, std::uint64_t hash, Position pos) {
  if (const auto r = st.stack.find(name, hash); r && st.stack.newest_of(*r)) {
    return fail(parse_error_with(PK::VariableExists, std::string(name)), pos);
  }
  return {};
}

// The declaration's entry: a new one, or the entry of the same block it
// declares again. Whether it shadows a name in scope is decided here, from
// the one look-up of the name's newest entry, and carried on the node.
PResult<Stmt> Parser::declare(ParserState& st, std::uint32_t record, Position name_pos, Expr&& init, bool constant,
                              bool exported, Position at) {
  const Lookup l = lookup_place(st, st.stack.newest_of(record), st.stack.name_of(record).view());
  std::uint64_t index = 0;
  Shadowing shadowing = l.crossed ? Shadowing::Unknown : l.index != 0 ? Shadowing::Yes : Shadowing::No;
  // An entry is reused only if it is found on this side of a barrier, is not exported and belongs
  // to this block. With 5 entries and place 2 the slot is 3: a block starting at 3 reuses it, one
  // starting at 4 gets a new entry.
  if (l.index != 0 && !l.crossed && !st.stack[st.stack.size() - l.index].exported &&
      st.stack.size() - l.index >= st.block_start) {
    const std::size_t slot = st.stack.size() - l.index;
    // The new declaration decides whether the variable is constant, so a const followed by a let
    // of the same name in one block can be assigned to afterwards.
    st.stack[slot].constant = constant;
    if (exported) st.stack[slot].exported = true;
    // A place other than 0 on the node says that an existing entry is taken over; 0 goes with a
    // newly pushed one.
    index = l.index;
  } else {
    push_entry(st, record, constant, exported);
  }
  // One building of the node for either entry: it is inlined here, where
  // every declaration the general way passes.
  return var_stmt(st, st.stack.name_of(record), name_pos, std::move(init), index, constant, exported, at, shadowing);
}

void Parser::push_entry(ParserState& st, std::uint32_t record, bool constant, bool exported) {
  st.stack.push(constant, record);
  if (exported) st.stack[st.stack.size() - 1].exported = true;
}

// A declaration with an entry of its own, as that of a name with no entry
// in scope always is.
PResult<Stmt> Parser::declare_new(ParserState& st, std::uint32_t record, Position name_pos, Expr&& init,
                                  bool constant, bool exported, Position at, Shadowing shadowing) {
  push_entry(st, record, constant, exported);
  return var_stmt(st, st.stack.name_of(record), name_pos, std::move(init), 0, constant, exported, at, shadowing);
}

// The statement is built in the result its callers hand back as it is:
// the readers' chain moves it nowhere on its way out.
PResult<Stmt> Parser::var_stmt(ParserState& st, const ImmutableString& name, Position name_pos, Expr&& init,
                               std::uint64_t index, bool constant, bool exported, Position at, Shadowing shadowing) {
  std::uint8_t f = 0;
  if (constant) f |= node_flags::kConstant;
  if (exported) f |= node_flags::kExported;
  // Both branches build the same node and differ just in who provides its memory: the arena when
  // the state has one, the heap otherwise. A new constructor argument has to be added to both.
  if (st.arena != nullptr) {
    return PResult<Stmt>(std::in_place, StmtKind::Var, at,
                         st.arena->make<VarNode>(name, name_pos, std::move(init), index, shadowing), f);
  }
  return PResult<Stmt>(std::in_place, StmtKind::Var, at,
                       std::make_unique<VarNode>(name, name_pos, std::move(init), index, shadowing), f);
}

PResult<Stmt> Parser::parse_if(ParserState& st, const ParserSettings& s) {
  auto [kw, p] = st.next();
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  const ParserSettings c = s.deeper(p);
  // A brace right after the keyword is caught here, so a forgotten condition is reported as such
  // and the body is not taken for the condition.
  if (st.peek_token().kind == T::LeftBrace) {
    return fail(parse_error_with(PK::ExprExpected, "a boolean"), st.peek_pos());
  }
  KW_ASSIGN_OR_RETURN(Expr cond, parse_expression(st, c));
  KW_TRY(check_condition(st, cond));
  KW_ASSIGN_OR_RETURN(Stmt then, parse_block(st, c, false));
  // Without an else this stays an empty block.
  StmtBlock branch;
  if (st.take_if(T::Else).first) {
    if (st.peek_token().kind == T::If) {
      // An else-if is a whole if statement inside the else branch, parsed one level deeper. A long
      // chain therefore uses up depth: the third if of a chain stands two levels below the first.
      KW_ASSIGN_OR_RETURN(Stmt elif, parse_if(st, c));
      branch = stmt_into_block(std::move(elif));
    } else {
      KW_ASSIGN_OR_RETURN(Stmt b, parse_block(st, c, false));
      branch = stmt_into_block(std::move(b));
    }
  }
  auto flow = std::make_unique<FlowControl>();
  flow->expr = std::move(cond);
  flow->body = stmt_into_block(std::move(then));
  flow->branch = std::move(branch);
  return Stmt(StmtKind::If, p, std::move(flow));
}

// Reads both while and loop. For loop the condition keeps its initial unit value, which marks a
// loop that has no condition.
PResult<Stmt> Parser::parse_while(ParserState& st, const ParserSettings& s) {
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  auto [kw, p] = st.next();
  ParserSettings c = s.deeper(p);
  Expr cond = Expr::unit(Position::none());
  if (kw.kind == T::While) {
    if (st.peek_token().kind == T::LeftBrace) {
      return fail(parse_error_with(PK::ExprExpected, "a boolean"), st.peek_pos());
    }
    KW_ASSIGN_OR_RETURN(cond, parse_expression(st, c));
    KW_TRY(check_condition(st, cond));
  }
  // Set after the condition has been read, so a break is allowed by this loop in its body but not
  // in its condition.
  c.flags |= flags::kInLoop;
  KW_ASSIGN_OR_RETURN(Stmt body, parse_block(st, c, false));
  auto flow = std::make_unique<FlowControl>();
  flow->expr = std::move(cond);
  flow->body = stmt_into_block(std::move(body));
  return Stmt(StmtKind::While, p, std::move(flow));
}

PResult<Stmt> Parser::parse_do(ParserState& st, const ParserSettings& s) {
  auto [kw, p] = st.next();
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  ParserSettings c = s.deeper(p);
  // Two sets of settings are needed because the condition comes after the body: the body is read
  // as part of the loop, the condition with the settings from outside it.
  ParserSettings in_loop = c;
  in_loop.flags |= flags::kInLoop;
  KW_ASSIGN_OR_RETURN(Stmt body, parse_block(st, in_loop, false));
  auto [t, tp] = st.next();
  std::uint8_t f = 0;
  // Until gives the same Do statement with kNegated set; the condition itself is stored as
  // written.
  if (t.kind == T::Until) {
    f = node_flags::kNegated;
  } else if (t.kind != T::While) {
    return fail(missing_token("while", "for the do statement"), tp);
  }
  if (st.peek_token().kind == T::LeftBrace) {
    return fail(parse_error_with(PK::ExprExpected, "a boolean"), st.peek_pos());
  }
  KW_ASSIGN_OR_RETURN(Expr cond, parse_expression(st, c));
  KW_TRY(check_condition(st, cond));
  auto flow = std::make_unique<FlowControl>();
  flow->expr = std::move(cond);
  flow->body = stmt_into_block(std::move(body));
  return Stmt(StmtKind::Do, p, std::move(flow), f);
}

// Takes either for x in ... or for (x, i) in ..., where the second name is the counter. The names
// are read first but go on the stack only after the iterable, so for x in x iterates over an outer
// x.
PResult<Stmt> Parser::parse_for(ParserState& st, const ParserSettings& s) {
  auto [kw, p] = st.next();
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  Ident var;
  std::optional<Ident> counter;
  if (st.take_if(T::LeftParen).first) {
    KW_ASSIGN_OR_RETURN(var, read_var_name(st));
    if (!st.take_if(T::Comma).first) {
      return fail(missing_token(",", "after the iteration variable name"), st.peek_pos());
    }
    KW_ASSIGN_OR_RETURN(Ident c, read_var_name(st));
    if (c.name == var.name) return fail(parse_error_with(PK::DuplicatedVariable, c.name.str()), c.pos);
    counter = std::move(c);
    if (!st.take_if(T::RightParen).first) {
      return fail(missing_token(")", "to close the iteration variable"), st.peek_pos());
    }
  } else {
    KW_ASSIGN_OR_RETURN(var, read_var_name(st));
  }
  {
    auto [t, tp] = st.next();
    if (t.kind == T::LexError) return fail_lex_token(t, tp);
    if (t.kind != T::In) return fail(missing_token("in", "after the iteration variable"), tp);
  }
  if (st.peek_token().kind == T::LeftBrace) {
    return fail(parse_error_with(PK::ExprExpected, "an iterable value"), st.peek_pos());
  }
  ParserSettings c = s.deeper(p);
  KW_ASSIGN_OR_RETURN(Expr iter, parse_expression(st, c));
  {
    // Literals that are plainly no iterable are refused now. Other kinds, such as variables and
    // calls, pass, since their value is not known while parsing.
    std::optional<std::string> bad;
    switch (iter.kind()) {
      case ExprKind::BoolConstant: bad = "a boolean"; break;
      case ExprKind::IntegerConstant: bad = "a number"; break;
      case ExprKind::FloatConstant: bad = "a floating-point number"; break;
      case ExprKind::CharConstant: bad = "a character"; break;
      case ExprKind::Map: bad = "an object map"; break;
      case ExprKind::Unit: bad = "()"; break;
      default: break;
    }
    if (bad) return fail(parse_error_with(PK::MismatchedType, "an iterable value", *bad), iter.pos());
  }
  const std::size_t saved = st.stack.size();
  // The counter goes below the loop variable: at the start of the body the variable is at place 1
  // and the counter at place 2. Both lie under the body's block start, so a let of the same name
  // inside gets its own entry.
  if (counter) st.stack.push_back(counter->name);
  st.stack.push_back(var.name);
  c.flags |= flags::kInLoop;
  auto body = parse_block(st, c, false);
  // The stack is cut back before the body's error is returned, so the loop's names are gone on
  // both paths.
  st.stack.resize(std::min(st.stack.size(), saved));
  if (!body) return std::unexpected(std::move(body.error()));
  auto node = std::make_unique<ForNode>();
  node->var = std::move(var);
  node->counter = std::move(counter);
  node->flow.expr = std::move(iter);
  node->flow.body = stmt_into_block(std::move(*body));
  return Stmt(StmtKind::For, p, std::move(node));
}

PResult<Stmt> Parser::parse_fn(ParserState& st, ParserSettings& s, std::vector<std::string> comments) {
  const bool is_private = st.peek_token().kind == T::Private;
  Position p;
  if (is_private) {
    st.skip();
    auto [t, tp] = st.next();
    if (t.kind != T::Fn) return fail(missing_token("fn", "following 'private'"), tp);
    p = tp;
  } else {
    p = st.next().second;
  }
  if ((s.flags & flags::kAtGlobal) == 0) return fail(PK::WrongFnDefinition, s.pos);
  if (st.lib.map.size() >= engine_.function_limit) return fail(PK::TooManyFunctions, p);

  // The body is parsed with a fresh stack, so the script's variables are not visible in it. The
  // names of imports made so far are passed on, since they live outside the stack.
  ParserState body_state(st.input, st.link, st.lib);
  body_state.caller_constants = st.caller_constants;
  body_state.outer_imports = st.outer_imports;
  body_state.outer_imports.insert(body_state.outer_imports.end(), st.imports.begin(), st.imports.end());
  ParserSettings bs;
  // Depth starts again at 1 under the function limit, so it does not matter how deep the
  // definition stands.
  bs.level = 1;
  bs.depth_limit = effective_limit(engine_.function_depth_limit);
  bs.pos = p;
  bs.options = static_cast<std::uint16_t>(engine_.options | (s.options & lang_options::kStrictVariables));
  // kAtGlobal is left out, and that is what refuses a function definition or an export inside the
  // body.
  bs.flags = static_cast<std::uint8_t>(flags::kInFunction | (s.flags & flags::kQuotedMapKeys));

  auto [t1, p1] = st.next();
  std::optional<ImmutableString> this_type;
  Token name_tok;
  Position name_pos;
  // A period after the first token means it was a type for this and the name is still to come.
  // Only a bare int or float is rewritten, to i64 and f64; a type given as a string is taken as
  // written.
  if ((t1.kind == T::Identifier || t1.kind == T::StringConstant) && st.peek_token().kind == T::Period) {
    st.skip();
    std::string type = t1.text.str();
    if (t1.kind == T::Identifier) {
      if (type == "int") type = "i64";
      if (type == "float") type = "f64";
    }
    this_type = intern(type);
    auto [nt, np] = st.next();
    name_tok = std::move(nt);
    name_pos = np;
  } else if (t1.kind == T::StringConstant) {
    return fail(missing_token(".", "after the type name for 'this'"), st.peek_pos());
  } else {
    name_tok = std::move(t1);
    name_pos = p1;
  }
  if (name_tok.kind == T::Reserved) return fail(parse_error_with(PK::Reserved, name_tok.text.str()), name_pos);
  // A Custom token is allowed in if its text looks like an identifier; the other tests keep out
  // reserved words and the text of symbols.
  if ((name_tok.kind != T::Identifier && name_tok.kind != T::Custom) ||
      !is_identifier_text(name_tok.text) || reserved_word_flags(name_tok.text).reserved ||
      lookup_symbol(name_tok.text)) {
    return fail(PK::FnMissingName, name_pos);
  }
  const std::string name = name_tok.text.str();

  ParamNames params;
  {
    auto [t, tp] = st.next();
    // The empty list comes in two forms: "()" as the single Unit token, which needs no further
    // reading, and separate parentheses, handled by take_if. In a longer list a comma may stand
    // before the closing one.
    if (t.kind == T::LeftParen) {
      if (!st.take_if(T::RightParen).first) {
        for (;;) {
          auto [pt, pp] = st.next();
          if (pt.kind == T::RightParen) break;
          if (pt.kind == T::Identifier) {
            if (params.contains(pt.text)) {
              return fail(parse_error_with(PK::FnDuplicatedParam, name, pt.text.str()), pp);
            }
            ImmutableString pn = intern(pt.text);
            // Parameters are pushed on the body's own stack before the body is parsed. They lie
            // below its block start, so a let with a parameter's name makes a new variable and
            // leaves the parameter's entry as it is.
            body_state.stack.push_back(pn);
            params.push_back(std::move(pn));
            auto [sep, sp] = st.next();
            if (sep.kind == T::RightParen) break;
            if (sep.kind == T::Comma) continue;
            if (sep.kind == T::LexError) return fail_lex_token(sep, sp);
            return fail(missing_token(",", "to separate the parameters of function '" + name + "'"), sp);
          }
          if (is_param_keyword(pt.kind)) return fail(PK::VariableExpected, pp);
          if (pt.kind == T::Reserved) return fail(parse_error_with(PK::Reserved, pt.text.str()), pp);
          if (pt.kind == T::LexError) return fail_lex_token(pt, pp);
          return fail(missing_token(")", "to close the parameters list of function '" + name + "'"), pp);
        }
      }
    } else if (t.kind != T::Unit) {
      return fail(parse_error_with(PK::FnMissingParams, name), tp);
    }
  }
  if (st.peek_token().kind != T::LeftBrace) {
    return fail(parse_error_with(PK::FnMissingBody, name), st.peek_pos());
  }
  KW_ASSIGN_OR_RETURN(Stmt body, parse_block(body_state, bs, false));

  auto def = std::make_shared<ScriptFnDef>();
  def->name = intern(name);
  def->access = is_private ? FnVisibility::Private : FnVisibility::Public;
  def->this_type = this_type;
  def->params = std::move(params).take();
  def->body = stmt_into_block(std::move(body));
  def->comments = std::move(comments);
  std::uint64_t key = hash_fn_name_arity(name, def->params.size());
  // The type is part of the key, so functions with the same name and arity can exist side by side
  // for different types of this.
  if (this_type) key = mix_type_into_fn_hash(key, this_type->view());
  // The count is taken before def is moved into the library, because the error for a duplicate
  // needs it afterwards.
  const std::size_t count = def->params.size();
  // Unlike the closures' replace, this refuses a key that is already there. f(a) and f(a, b) have
  // different arities and so different keys; a second f(x) is a duplicate whatever its parameter
  // is called.
  if (!st.lib.insert_new(key, std::move(def))) {
    ParseError e = parse_error_with(PK::FnDuplicatedDefinition, name);
    e.number = count;
    return fail(std::move(e), p);
  }
  // The definition now lives in the library, so the script is left with a statement that does
  // nothing.
  return Stmt(StmtKind::Noop, p);
}

// ---- switch ----

PResult<Stmt> Parser::parse_switch(ParserState& st, const ParserSettings& s) {
  auto [kw, p] = st.next();
  if (s.too_deep()) return fail(PK::ExprTooDeep, p);
  const ParserSettings c = s.deeper(p);
  KW_ASSIGN_OR_RETURN(Expr item, parse_expression(st, c));
  {
    auto [t, tp] = st.next();
    if (t.kind == T::LexError) return fail_lex_token(t, tp);
    if (t.kind != T::LeftBrace) return fail(missing_token("{", "to start a switch block"), tp);
  }
  SwitchCasesCollection coll;
  std::optional<Position> def_pos;
  for (;;) {
    const auto& [t, tp] = st.input.peek();
    const Position at = tp;
    if (t.kind == T::RightBrace) {
      st.skip();
      break;
    }
    if (t.kind == T::EOF_) return fail(missing_token("}", "to end this switch block"), at);
    // The default case has to be the last. Reaching another case after it is the error, reported
    // at the position of the '_'.
    if (def_pos) return fail(PK::WrongSwitchDefaultCase, *def_pos);
    std::vector<Expr> values;
    Expr condition = Expr::boolean(true, Position::none());
    if (t.kind == T::Underscore) {
      def_pos = at;
      st.skip();
      if (st.peek_token().kind == T::If) return fail(PK::WrongSwitchCaseCondition, st.peek_pos());
    } else {
      for (;;) {
        auto saved = st.token_filter;
        // The filter keeps '|' from being read as an operator, so 1 | 2 => gives two values for
        // one case. The earlier filter is restored before the result is checked, so the guard and
        // the body may use '|' again.
        st.token_filter = refuse_pipe;
        auto v = parse_expression(st, c);
        st.token_filter = saved;
        if (!v) return fail(parse_error_with(PK::ExprExpected, "literal"), v.error().position());
        values.push_back(std::move(*v));
        if (!st.take_if(T::Pipe).first) break;
      }
      if (st.take_if(T::If).first) {
        if (st.peek_token().kind == T::LeftBrace) {
          return fail(parse_error_with(PK::ExprExpected, "a boolean"), st.peek_pos());
        }
        KW_ASSIGN_OR_RETURN(condition, parse_expression(st, c));
        KW_TRY(check_condition(st, condition));
      }
    }
    {
      auto [a, ap] = st.next();
      if (a.kind == T::LexError) return fail_lex_token(a, ap);
      if (a.kind != T::DoubleArrow) return fail(missing_token("=>", "in this switch case"), ap);
    }
    Expr body;
    bool needs_comma = true;
    if ((c.flags & flags::kSingleExpr) != 0) {
      KW_ASSIGN_OR_RETURN(body, parse_expression(st, c));
    } else {
      ParserSettings cs = c;
      KW_ASSIGN_OR_RETURN(Stmt stmt, parse_stmt(st, cs));
      // Asked before the statement is moved into body. A case whose body ends itself, such as a
      // block, needs no comma after it.
      needs_comma = !is_self_terminated(stmt);
      body = stmt_expr(std::move(stmt));
    }
    // The guard and body are stored once and the values refer to them by index: 1 | 2 => x adds
    // one expression and two keys with the same index.
    coll.expressions.push_back(GuardedExpr{std::move(condition), std::move(body)});
    const std::size_t index = coll.expressions.size() - 1;
    if (values.empty()) {
      // values is empty only for '_', since the other branch reads at least one value before it
      // ends.
      coll.def_case = index;
    } else {
      for (const Expr& v : values) {
        auto value = expr_literal_value(v);
        if (!value) return fail(parse_error_with(PK::ExprExpected, "a literal"), expr_start_position(v));
        if (const auto r = int_range_bounds(*value)) {
          // An empty range such as 5..5 can match nothing and is not added to the ranges.
          if (!r->empty()) coll.ranges.push_back(CaseRange{r->inclusive, r->start, r->end, index});
        } else if (!coll.ranges.empty() &&
                   (value->tag() == DynamicTag::Int || value->tag() == DynamicTag::Float ||
                    value->tag() == DynamicTag::Decimal)) {
          // Once a range has been listed, a single number may no longer follow: 1..5 => a, 7 => b
          // is refused, while the 7 placed first is accepted.
          return fail(PK::WrongSwitchIntegerCase, v.pos());
        }
        if (!is_hashable(*value)) return fail(parse_error_with(PK::ExprExpected, "a literal"), v.pos());
        EngineHasher h;
        hash_dynamic(*value, h);
        // A bucket holds a list because different values may share a hash. The value is kept
        // beside its index so it can be compared, and cases with equal values stay in the order
        // they were written.
        coll.cases[h.finish()].push_back(CaseKey{std::move(*value), index});
      }
    }
    const auto& [n, np] = st.input.peek();
    if (n.kind == T::Comma) {
      st.skip();
    } else if (n.kind == T::RightBrace) {
    } else if (n.kind == T::EOF_) {
      return fail(missing_token("}", "to end this switch block"), np);
    } else if (n.kind == T::LexError) {
      return fail_lex_token(n, np);
    } else if (needs_comma) {
      return fail(missing_token(",", "to separate the items in this switch block"), np);
    }
  }
  auto node = std::make_unique<SwitchNode>();
  node->item = std::move(item);
  node->cases = std::move(coll);
  return Stmt(StmtKind::Switch, p, std::move(node));
}

}  // namespace knotwarden::engine::internal::parsing
