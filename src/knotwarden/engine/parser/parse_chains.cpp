// The vesk parser's operands and chains: primaries, calls, method and index
// chains, and binary operators by precedence.

#include "knotwarden/engine/parser/internal/parse_state.hpp"

namespace knotwarden::engine::internal::parsing {

// A literal integer or a variable read, followed by no postfix.
PResult<Expr> Parser::parse_primary(ParserState& st, ParserSettings& s, std::uint8_t options) {
  const auto& [tok, tp] = st.input.peek();
  // This shortcut is taken only when no custom syntax is registered, because an identifier may
  // open a custom syntax, and that lookup is made in parse_primary_general. Any other kind of
  // token goes there too.
  if ((tok.kind == T::IntegerConstant || tok.kind == T::Identifier) && engine_.custom_syntax_map.empty() &&
      st.accepts(tok)) {
    // The position is copied because tp refers into the look-ahead, which moves on once the token
    // is consumed. Writing it to s.pos also hands it to the caller, as s is a reference.
    const Position at = tp;
    s.pos = at;
    Expr operand;
    if (tok.kind == T::IntegerConstant) {
      operand = Expr::integer(tok.int_value, at);
      st.skip();
    } else {
      // Taking the text consumes the token, so tok must not be read after this line; name_operand
      // then peeks at what follows the name.
      const std::string name = st.input.take_text();
      KW_ASSIGN_OR_RETURN(operand, name_operand(st, s, options, name, at));
    }
    if ((options & kNoPostfix) != 0 || !st.accepts(st.peek_token())) return operand;
    return parse_postfix(st, s, std::move(operand), options);
  }
  return parse_primary_general(st, s, options);
}

// The operand a name (its token consumed) stands for: a function's name
// when a call follows, the root of a qualified name, or a variable.
PResult<Expr> Parser::name_operand(ParserState& st, const ParserSettings& s, std::uint8_t options,
                                   const std::string& name, Position at) {
  // What follows the name decides its meaning. Before `(`, `()` or `!` it names a function, so it
  // gets index 0 without a search of the variable stack, and strict mode does not report it as
  // undefined.
  const TokenKind next = st.peek_token().kind;
  if (next == T::LeftParen || next == T::Unit || next == T::Bang) {
    // Capture is switched on again here because parse_postfix_chain switches it off before it
    // reads a name after a dot, and this path returns without calling resolve_var_access.
    st.capture_enabled = true;
    return make_variable(intern(name), 0, Namespace{}, at);
  }
  if (next == T::DoubleColon) {
    // parse_postfix_chain sets kNoQualifier for the name after a dot, so `a.b::c` is refused here,
    // while `b::c` on its own gives a variable whose path the postfix loop fills in.
    if ((options & kNoQualifier) != 0) return fail_lex(improper_symbol("::", ""), st.peek_pos());
    st.capture_enabled = true;
    return make_variable(intern(name), 0, Namespace{}, at);
  }
  // The hash is computed once and serves both the stack search and the interning of a name the
  // stack does not hold.
  const std::uint64_t hash = base::word_hash(name);
  const std::optional<std::uint32_t> record = st.stack.find(name, hash);
  const VarAccess a = resolve_var_access(st, name, record, at);
  // Strict mode refuses a name that resolved to index 0, unless it follows a dot (a property, not
  // a variable), is a function's name, or is listed among the caller's constants.
  if (a.index == 0 && (options & kPropertyName) == 0 && !a.is_function_name &&
      (s.options & lang_options::kStrictVariables) != 0) {
    const bool known = st.caller_constants != nullptr &&
                       std::ranges::find(*st.caller_constants, name) != st.caller_constants->end();
    if (!known) return fail(parse_error_with(PK::VariableUndefined, name), at);
  }
  // A name found on the stack reuses the string stored there; one that is not found is interned
  // with the hash already at hand.
  return make_variable(record ? st.stack.name_of(*record) : intern_hashed(name, hash), a.index, Namespace{}, at);
}

// Handles every operand, including those parse_primary takes its shortcut for. Each case of the
// switch must leave the look-ahead just past its operand, since with_postfix peeks for a dot,
// bracket or call from there. The leading range is the one exception.
PResult<Expr> Parser::parse_primary_general(ParserState& st, ParserSettings& s, std::uint8_t options) {
  const auto& [tok, tp] = st.input.peek();
  const Position at = tp;
  s.pos = at;
  if (!st.accepts(tok)) return unexpected_token(tok, at);
  // Loops as operands need both switches: the engine must allow loops at all, and the current
  // settings must allow them inside expressions.
  const bool loops = (engine_.options & lang_options::kLoopsAllowed) != 0 &&
                     (s.options & lang_options::kLoopsAsExpressions) != 0;
  const auto unexpected = [&](const Token& t) {
    return unexpected_token(t, at);
  };
  // Runs a statement parser one level deeper and wraps its statement as an expression. The keyword
  // or brace is still unread at this point, so the parser passed in sees it as its first token.
  const auto stmt_operand = [&](auto parse) -> PResult<Expr> {
    if (s.too_deep()) return fail(PK::ExprTooDeep, at);
    KW_ASSIGN_OR_RETURN(Stmt stmt, parse(s.deeper(at)));
    return stmt_expr(std::move(stmt));
  };
  const auto with_postfix = [&](Expr operand) -> PResult<Expr> {
    if ((options & kNoPostfix) != 0 || !st.accepts(st.peek_token())) return operand;
    return parse_postfix(st, s, std::move(operand), options);
  };
  // Custom syntax is looked up before the switch, so a registered leading word wins over a
  // variable or reserved word of the same spelling. A word that is not registered falls through to
  // the ordinary cases.
  if (!engine_.custom_syntax_map.empty() && (tok.kind == T::Identifier || tok.kind == T::Reserved || tok.kind == T::Custom)) {
    if (const auto it = engine_.custom_syntax_map.find(tok.text.view()); it != engine_.custom_syntax_map.end()) {
      st.skip();
      if (s.too_deep()) return fail(PK::ExprTooDeep, at);
      KW_ASSIGN_OR_RETURN(Expr custom, parse_custom_syntax(st, s.deeper(at), it->first, it->second));
      // The result of a custom syntax is an operand like any other, so a dot or index may follow
      // it unless kNoPostfix is set.
      return with_postfix(std::move(custom));
    }
  }
  Expr operand;
  switch (tok.kind) {
    case T::IntegerConstant:
      operand = Expr::integer(tok.int_value, at);
      st.skip();
      break;
    // A literal's payload is read from the look-ahead before it is
    // consumed: taking the token out would move all of it.
    case T::FloatConstant: operand = Expr::floating(tok.float_value, at); st.skip(); break;
    case T::DecimalConstant: {
      auto node = std::make_unique<ConstantNode>();
      node->value = Dynamic::from_decimal(tok.decimal);
      st.skip();
      operand = Expr(ExprKind::DynamicConstant, at, std::move(node));
      break;
    }
    case T::CharConstant: operand = Expr::character(tok.ch, at); st.skip(); break;
    case T::StringConstant: operand = Expr::string(intern(tok.text), at); st.skip(); break;
    case T::True: st.skip(); operand = Expr::boolean(true, at); break;
    case T::False: st.skip(); operand = Expr::boolean(false, at); break;
    case T::Unit: st.skip(); operand = Expr::unit(at); break;
    case T::ExclusiveRange:
    // A range with no left operand starts at 0. The range token is left unread on purpose, so that
    // parse_binary_general finds it as the operator: `..5` is read as 0, then `..`, then 5.
    case T::InclusiveRange: operand = Expr::integer(0, at); break;
    case T::LeftParen: {
      st.skip();
      if (s.too_deep()) return fail(PK::ExprTooDeep, at);
      // The parentheses leave no node of their own. For `(a.b).c` the operand is therefore a bare
      // Dot, which finish_postfix later has to splice into the chain that follows.
      KW_ASSIGN_OR_RETURN(operand, parse_expression(st, s.deeper(at)));
      auto [t, p] = st.next();
      if (t.kind == T::LexError) return fail_lex_token(t, p);
      if (t.kind != T::RightParen) return fail(missing_token(")", "for a matching ( in this expression"), p);
      break;
    }
    case T::InterpolatedString: {
      KW_ASSIGN_OR_RETURN(operand, parse_interpolated(st, s));
      break;
    }
    case T::LeftBracket: {
      KW_ASSIGN_OR_RETURN(operand, parse_array(st, s));
      break;
    }
    case T::MapStart: {
      if (s.too_deep()) return fail(PK::ExprTooDeep, at);
      KW_ASSIGN_OR_RETURN(operand, parse_map(st, s.deeper(at)));
      break;
    }
    case T::LeftBrace: {
      if ((s.options & lang_options::kBlocksAsExpressions) == 0) return unexpected(tok);
      KW_ASSIGN_OR_RETURN(operand, stmt_operand([&](const ParserSettings& c) { return parse_block(st, c, false); }));
      break;
    }
    case T::If: {
      if ((s.options & lang_options::kIfAsExpression) == 0) return unexpected(tok);
      KW_ASSIGN_OR_RETURN(operand, stmt_operand([&](const ParserSettings& c) { return parse_if(st, c); }));
      break;
    }
    case T::Switch: {
      if ((s.options & lang_options::kSwitchAsExpression) == 0) return unexpected(tok);
      KW_ASSIGN_OR_RETURN(operand, stmt_operand([&](const ParserSettings& c) { return parse_switch(st, c); }));
      break;
    }
    case T::While:
    // Both keywords go to parse_while, which can still tell them apart because the token has not
    // been consumed.
    case T::Loop: {
      if (!loops) return unexpected(tok);
      KW_ASSIGN_OR_RETURN(operand, stmt_operand([&](const ParserSettings& c) { return parse_while(st, c); }));
      break;
    }
    case T::Do: {
      if (!loops) return unexpected(tok);
      KW_ASSIGN_OR_RETURN(operand, stmt_operand([&](const ParserSettings& c) { return parse_do(st, c); }));
      break;
    }
    case T::For: {
      if (!loops) return unexpected(tok);
      KW_ASSIGN_OR_RETURN(operand, stmt_operand([&](const ParserSettings& c) { return parse_for(st, c); }));
      break;
    }
    case T::Pipe:
    // A closure without parameters opens with `||`, which the lexer delivers as the Or operator,
    // so in operand position Or starts a closure just as a single pipe does.
    case T::Or: {
      if ((s.options & lang_options::kClosuresAllowed) == 0) return unexpected(tok);
      // The limit is tested against the functions already in the library, before the closure is
      // parsed.
      if (st.lib.map.size() >= engine_.function_limit) return fail(PK::TooManyFunctions, at);
      KW_ASSIGN_OR_RETURN(operand, parse_closure(st, s));
      break;
    }
    case T::Identifier: {
      const std::string name = st.input.take_text();
      KW_ASSIGN_OR_RETURN(operand, name_operand(st, s, options, name, at));
      break;
    }
    case T::Reserved: {
      // The word is taken out first so that the peek below sees the token after it, which tells a
      // call of a keyword function from a plain use of the word.
      const std::string word = st.next().first.text.take();
      const TokenKind next = st.peek_token().kind;
      if ((next == T::LeftParen || next == T::Unit || next == T::Bang) &&
          reserved_word_flags(word).keyword_function) {
        operand = make_variable(intern(word), 0, Namespace{}, at);
      } else if (word == "this") {
        // `this` is accepted only where the settings carry kInFunction; elsewhere it is an error
        // at the position of the word.
        if ((s.flags & flags::kInFunction) == 0) {
          return fail_lex(improper_symbol("this", "'this' can only be used in functions"), at);
        }
        operand = Expr(ExprKind::ThisPtr, at);
      } else {
        return fail(parse_error_with(PK::Reserved, word), at);
      }
      break;
    }
    case T::LexError: {
      Token t = st.next().first;
      return fail_lex_token(t, at);
    }
    case T::EOF_:
      return fail(PK::UnexpectedEOF, at);
    default:
      return unexpected(tok);
  }
  return with_postfix(std::move(operand));
}

// Turns a name read as a variable into a property access; any other kind of expression comes back
// unchanged. The getter is hashed for one argument, the object, and the setter for two, the object
// and the new value: `age` gives get$age with arity 1 and set$age with arity 2.
Expr Parser::variable_to_property(Expr e) {
  if (e.kind() != ExprKind::Variable) return e;
  const Position at = e.pos();
  const ImmutableString name = e.as<VariableNode>().name;
  auto node = std::make_unique<PropertyNode>();
  node->getter = intern("get$" + name.str());
  node->getter_hash = hash_fn_name_arity(node->getter.view(), 1);
  node->setter = intern("set$" + name.str());
  node->setter_hash = hash_fn_name_arity(node->setter.view(), 2);
  node->name = name;
  return Expr(ExprKind::Property, at, std::move(node));
}

// Reads the arguments and builds the call node. The opening parenthesis must already be consumed;
// no_args is true when the lexer delivered `()` as a single token, so there is nothing left to
// read. The caller sets s.pos to the position of the name, which becomes the position of the call.
PResult<Expr> Parser::parse_call(ParserState& st, const ParserSettings& s, ImmutableString name,
                                 bool no_args, bool capture, Namespace ns) {
  auto call = std::make_unique<FnCallExpr>(name);
  if (!no_args) {
    const auto& [t, tp] = st.input.peek();
    if (t.kind == T::RightParen) {
      st.skip();
    } else if (t.kind == T::LexError) {
      return fail_lex_token(t, tp);
    } else if (t.kind == T::EOF_) {
      return fail(missing_token(")", "to close the arguments list of this function call '" + name.str() + "'"), tp);
    } else {
      if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
      // All arguments share one level below the call, so their number does not add to the depth.
      const ParserSettings c = s.deeper(s.pos);
      for (;;) {
        // This test is what permits a trailing comma: in `f(a, )` the loop comes round after the
        // comma, sees the closing parenthesis and parses no argument. In `f(a,,b)` the second
        // comma goes to parse_expression as if it were an operand.
        if (st.peek_token().kind != T::RightParen) {
          KW_ASSIGN_OR_RETURN(Expr arg, parse_expression(st, c));
          call->args.push_back(std::move(arg));
        }
        const auto& [n, np] = st.input.peek();
        if (n.kind == T::RightParen) {
          st.skip();
          break;
        }
        if (n.kind == T::Comma) {
          st.skip();
          continue;
        }
        if (n.kind == T::EOF_) {
          return fail(missing_token(")", "to close the arguments list of this function call '" + name.str() + "'"), np);
        }
        if (n.kind == T::LexError) return fail_lex_token(n, np);
        return fail(missing_token(",", "to separate the arguments to function call '" + name.str() + "'"), np);
      }
    }
  }
  std::uint64_t hash = 0;
  if (!ns.empty()) {
    // Only the first name of the path is looked up. Index 0 stands for not found, and in strict
    // mode check_strict_module decides whether that is an error.
    ns.index = lookup_module(st, ns.path.front().name.view()).value_or(0);
    KW_TRY(check_strict_module(st, s, ns.path.front(), ns.index));
    // The path holds views into the names of ns, so ns may be moved into the call only after the
    // hash is made.
    std::vector<std::string_view> path;
    for (const Ident& i : ns.path) path.push_back(i.name.view());
    hash = hash_qualified_fn(path, name.view(), call->args.size());
  } else {
    hash = hash_fn_name_arity(name.view(), call->args.size());
  }
  // A script function must have an identifier for a name, so a call to a name of another shape
  // carries a native hash alone. Both hashes count the arguments as written; method_hashes
  // recomputes them if the call turns out to follow a dot.
  if (is_identifier_text(name.view())) call->hash.script = hash;
  call->hash.native = hash;
  call->name = intern(name.view());
  call->ns = std::move(ns);
  call->capture_parent_scope = capture;
  return Expr(ExprKind::FnCall, s.pos, std::move(call));
}

// Reports an undefined module in strict mode. It passes when strict mode is off, when the lookup
// gave a nonzero index, when the root is `global`, or when an outer import or a static module of
// the engine has that name.
PStatus Parser::check_strict_module(ParserState& st, const ParserSettings& s, const Ident& root,
                                    std::uint64_t index) {
  if ((s.options & lang_options::kStrictVariables) == 0 || index != 0 || root.name == "global") return {};
  if (std::ranges::any_of(st.outer_imports, [&](const auto& m) { return m == root.name; })) return {};
  if (engine_.static_modules.contains(root.name.view())) return {};
  return fail(parse_error_with(PK::ModuleUndefined, root.name.str()), root.pos);
}

namespace {

// Recomputes the hashes of a call used as a method. The native form counts the object as one more
// argument, the script form does not: `x.f(1)` looks for a script f with one argument and a native
// f with two.
void method_hashes(FnCallExpr& call) {
  const std::size_t n = call.args.size();
  if (is_identifier_text(call.name.view())) {
    call.hash.script = hash_fn_name_arity(call.name.view(), n);
  } else {
    call.hash.script.reset();
  }
  call.hash.native = hash_fn_name_arity(call.name.view(), n + 1);
}

// Builds a node with its chain flags in byte 1, where build_dot_chain and finish_postfix read
// them.
Expr rebox(ExprKind kind, Position pos, std::uint8_t flags, std::unique_ptr<AstNode> box) {
  Expr e(kind, pos, std::move(box));
  e.set_byte1(flags);
  return e;
}

}  // namespace

// Joins lhs and rhs with a dot so that the chain still nests to the right. parse_postfix_chain
// calls it from the last link back to the first, so rhs is already the finished rest of the chain.
PResult<Expr> Parser::build_dot_chain(Expr lhs, Expr rhs, std::uint8_t parent_flags,
                                      std::uint8_t op_flags, Position op_pos) {
  // Without kBreak from the parent, the dot belongs after the last index, not around the whole
  // Index node. `a[i].c` becomes Index(a, Dot(i, c)): first a, then the index i, then the
  // property.
  if (lhs.kind() == ExprKind::Index && (parent_flags & node_flags::kBreak) == 0) {
    const std::uint8_t own = lhs.byte1();
    BinaryExpr& b = lhs.as<BinaryExpr>();
    // The node's own flags are added so that descent stops at the last index of a run. In
    // `a[b[0]].c` the outer index carries kBreak, so `b[0]` is treated as one index value and the
    // dot is not pushed inside it.
    KW_ASSIGN_OR_RETURN(Expr inner, build_dot_chain(std::move(b.rhs), std::move(rhs),
                                        static_cast<std::uint8_t>(parent_flags | own), op_flags, op_pos));
    b.rhs = std::move(inner);
    // The index no longer ends the chain, since a dot now follows it, so kBreak must not remain.
    lhs.set_byte1(0);
    return lhs;
  }
  const auto make_dot = [&](Expr r) {
    auto node = std::make_unique<BinaryExpr>();
    node->lhs = std::move(lhs);
    node->rhs = std::move(r);
    return rebox(ExprKind::Dot, op_pos, op_flags, std::move(node));
  };
  switch (rhs.kind()) {
    case ExprKind::Variable:
      return make_dot(variable_to_property(std::move(rhs)));
    case ExprKind::Property:
      return make_dot(std::move(rhs));
    case ExprKind::FnCall: {
      FnCallExpr& call = rhs.as<FnCallExpr>();
      // Without arguments these two are refused after a dot, with a message that shows the plain
      // call form.
      if (call.args.empty() && (call.name == "Fn" || call.name == "eval")) {
        const std::string n = call.name.str();
        return fail_lex(improper_symbol(n, "'" + n + "' should not be called in method style. Try " + n + "(...);"),
                        rhs.pos());
      }
      if (call.capture_parent_scope) {
        return fail(parse_error_with(PK::MalformedCapture,
                                     "method-call style does not support running within the caller's scope"),
                    rhs.pos());
      }
      // The hashes must change along with the kind: parse_call made them for a plain call, which
      // leaves the object out of the native count.
      method_hashes(call);
      const Position at = rhs.pos();
      return make_dot(Expr(ExprKind::MethodCall, at, rhs.take_box()));
    }
    case ExprKind::Dot:
    case ExprKind::Index: {
      // The rest of the chain begins with a name or call that was parsed as if it stood alone. As
      // it now follows a dot, its head becomes a property or method: in `a.b[0]` the rhs is
      // Index(b, 0), and b turns into a property.
      BinaryExpr& d = rhs.as<BinaryExpr>();
      if (d.lhs.kind() == ExprKind::Variable) {
        d.lhs = variable_to_property(std::move(d.lhs));
      } else if (d.lhs.kind() == ExprKind::FnCall) {
        method_hashes(d.lhs.as<FnCallExpr>());
        const Position at = d.lhs.pos();
        d.lhs = Expr(ExprKind::MethodCall, at, d.lhs.take_box());
      }
      return make_dot(std::move(rhs));
    }
    default:
      return fail(PK::PropertyExpected, expr_start_position(rhs));
  }
}

// Reads one index and any that directly follow it, with the opening bracket already consumed.
// Indexes nest to the right: `a[1][2]` gives Index(a, Index(1, 2)). Each further bracket is a
// recursive call one level deeper, so a run of them is bounded by the depth limit.
PResult<Expr> Parser::parse_bracket_chain(ParserState& st, const ParserSettings& s, Expr lhs,
                                          std::uint8_t nflags, bool check_types) {
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  KW_ASSIGN_OR_RETURN(Expr index, parse_expression(st, s.deeper(s.pos)));
  // Literal operands allow obvious mistakes to be reported while parsing. Other kinds of operand
  // or index pass through, as their types are not known here.
  if (check_types) {
    const ExprKind lk = lhs.kind();
    const ExprKind ik = index.kind();
    const char* msg = nullptr;
    if (lk == ExprKind::IntegerConstant || lk == ExprKind::StringConstant ||
        lk == ExprKind::InterpolatedString || lk == ExprKind::Array) {
      switch (ik) {
        case ExprKind::BoolConstant: case ExprKind::And: case ExprKind::Or:
          msg = "Array, string or bit-field expects integer index, not a boolean"; break;
        case ExprKind::FloatConstant: msg = "Array, string or bit-field expects integer index, not a float"; break;
        case ExprKind::CharConstant: msg = "Array, string or bit-field expects integer index, not a character"; break;
        case ExprKind::StringConstant: case ExprKind::InterpolatedString:
          msg = "Array, string or bit-field expects numeric index, not a string"; break;
        case ExprKind::Unit: msg = "Array, string or bit-field expects integer index, not ()"; break;
        default: break;
      }
    } else if (lk == ExprKind::Map) {
      switch (ik) {
        case ExprKind::BoolConstant: case ExprKind::And: case ExprKind::Or:
          msg = "Object map expects string index, not a boolean"; break;
        case ExprKind::IntegerConstant: msg = "Object map expects string index, not a number"; break;
        case ExprKind::FloatConstant: msg = "Object map expects string index, not a float"; break;
        case ExprKind::CharConstant: msg = "Object map expects string index, not a character"; break;
        case ExprKind::Unit: msg = "Object map expects string index, not ()"; break;
        default: break;
      }
    }
    if (msg != nullptr) return fail(parse_error_with(PK::MalformedIndexExpr, msg), expr_start_position(index));
  }
  {
    // The closing bracket is taken before the next peek, which has to see what comes after it.
    auto [t, tp] = st.next();
    if (t.kind == T::LexError) return fail_lex_token(t, tp);
    if (t.kind != T::RightBracket) return fail(missing_token("]", "for a matching [ in this index expression"), tp);
  }
  const TokenKind next = st.peek_token().kind;
  auto node = std::make_unique<BinaryExpr>();
  node->lhs = std::move(lhs);
  if (next == T::LeftBracket || next == T::QuestionBracket) {
    const Position b = st.next().second;
    if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
    // The index just read becomes the left side of the nested node. Type checks are off there
    // because that left side is an index value, not the thing indexed: in `a[1]["x"]` the check
    // would take 1 for a bit-field and refuse the string.
    KW_ASSIGN_OR_RETURN(node->rhs, parse_bracket_chain(st, s.deeper(b), std::move(index),
                                           next == T::QuestionBracket ? node_flags::kNegated : 0, false));
    return rebox(ExprKind::Index, s.pos, nflags, std::move(node));
  }
  node->rhs = std::move(index);
  // kBreak marks the last index of a run, which is where build_dot_chain and finish_postfix stop
  // and attach what follows.
  return rebox(ExprKind::Index, s.pos, static_cast<std::uint8_t>(nflags | node_flags::kBreak), std::move(node));
}

// Fills in the hash and module index of a qualified variable that stands alone or at the head of a
// chain. Anything else, an unqualified name included, is left as it is, and an unknown module
// gives index 0.
void Parser::resolve_qualified(ParserState& st, Expr& e) {
  Expr* v = &e;
  if (e.kind() == ExprKind::Dot || e.kind() == ExprKind::Index) v = &e.as<BinaryExpr>().lhs;
  if (v->kind() != ExprKind::Variable) return;
  VariableNode& var = v->as<VariableNode>();
  if (var.ns.empty()) return;
  std::vector<std::string_view> path;
  for (const Ident& i : var.ns.path) path.push_back(i.name.view());
  var.hash = var_hash(path, var.name.view());
  var.ns.index = lookup_module(st, var.ns.path.front().name.view()).value_or(0);
}

// A chain a.b().c() nests to the right: each link holds the rest of the
// chain. It is read here in one loop all the same: while the rest of the
// chain is read, each link waits on `pending` with what is needed to join
// it, so a long chain (a traversal of a thousand steps) costs no parser
// recursion, and every link sits one level below the chain, whatever its
// place in it. Its length has a bound of its own (kMaxChainLinks), which
// keeps the walks over the tree it makes bounded too.
PResult<Expr> Parser::parse_postfix(ParserState& st, ParserSettings& chain, Expr cur, std::uint8_t options) {
  // Nothing to join, splice or resolve: the operand is the whole of it.
  const TokenKind k = st.peek_token().kind;
  const ExprKind e = cur.kind();
  // A Dot or Index operand takes the long way even when nothing follows it, and so does a variable
  // that has a namespace or is followed by a call or `::`.
  if (!continues_chain(k) &&
      ((e != ExprKind::Variable && e != ExprKind::Dot && e != ExprKind::Index) ||
       (e == ExprKind::Variable && k != T::LeftParen && k != T::Unit && k != T::Bang && k != T::DoubleColon &&
        cur.as<VariableNode>().ns.empty()))) {
    return cur;
  }
  return parse_postfix_chain(st, chain, std::move(cur), options);
}

PResult<Expr> Parser::parse_postfix_chain(ParserState& st, ParserSettings& chain, Expr cur, std::uint8_t) {
  // A link whose right side is still being read: its left side, the settings to return to, and the
  // flags and position of the dot that will join the two.
  struct PendingLink {
    Expr lhs;
    ParserSettings settings;
    std::uint8_t parent;
    std::uint8_t op_flags;
    Position op_pos;
  };
  std::vector<PendingLink> pending;
  ParserSettings s = chain;  // the settings of the link being read
  // Tells build_dot_chain how to treat an Index on the left. It is kBreak while the operand has
  // had no postfix in this loop, so an index from parentheses stays whole, and 0 once a postfix or
  // join has been applied.
  std::uint8_t parent = node_flags::kBreak;
  bool bare_link = false;  // a link whose postfix is not read (a filtered token follows it)
  for (;;) {
    const TokenKind k = st.peek_token().kind;
    // A call or `::` may only follow a variable, so in `f(1)(2)` the second parenthesis does not
    // continue the chain.
    const bool var = cur.kind() == ExprKind::Variable;
    const bool cont = !bare_link &&
                      (k == T::LeftBracket || k == T::QuestionBracket || k == T::Period || k == T::Elvis ||
                       (var && (k == T::LeftParen || k == T::Unit || k == T::Bang || k == T::DoubleColon)));
    if (!cont) {
      if (!bare_link) KW_TRY(finish_postfix(st, s, cur));
      bare_link = false;
      if (pending.empty()) return cur;
      PendingLink link = std::move(pending.back());
      pending.pop_back();
      // Joining runs from the end backwards. For `a.b.c`, c is joined to b first, then that result
      // to a, which gives Dot(a, Dot(b, c)).
      KW_ASSIGN_OR_RETURN(cur, build_dot_chain(std::move(link.lhs), std::move(cur), link.parent, link.op_flags,
                                               link.op_pos));
      s = link.settings;
      parent = 0;
      continue;
    }
    const Position t = st.next().second;
    switch (k) {
      case T::LeftParen:
      case T::Unit: {
        VariableNode& v = cur.as<VariableNode>();
        ParserSettings c = s;
        c.pos = cur.pos();
        // The name and namespace are passed by value, so parse_call no longer depends on the node
        // v refers to when the result replaces cur.
        KW_ASSIGN_OR_RETURN(cur, parse_call(st, c, v.name, k == T::Unit, false, std::move(v.ns)));
        break;
      }
      case T::Bang: {
        VariableNode& v = cur.as<VariableNode>();
        const TokenKind n = st.peek_token().kind;
        // A call with `!` runs in the caller's scope and is refused for a qualified name; the
        // message depends on whether an argument list follows.
        if (!v.ns.empty()) {
          if (n == T::LeftParen || n == T::Unit) return fail_lex(lex_err(LexError::Kind::UnexpectedInput, "!"), t);
          return fail_lex(improper_symbol("!", "'!' cannot be used to call module functions"), t);
        }
        if (n != T::LeftParen && n != T::Unit) {
          return fail(missing_token("(", "to start arguments list of function call"), st.peek_pos());
        }
        st.skip();
        ParserSettings c = s;
        c.pos = cur.pos();
        KW_ASSIGN_OR_RETURN(cur, parse_call(st, c, v.name, n == T::Unit, true, Namespace{}));
        break;
      }
      case T::DoubleColon: {
        KW_ASSIGN_OR_RETURN(Ident next_name, read_var_name(st));
        VariableNode& v = cur.as<VariableNode>();
        Namespace ns = std::move(v.ns);
        // The name read so far moves into the path and the new one takes its place, so `a::b::c`
        // ends as the variable c with the path a, b. The hash waits for finish_postfix or
        // parse_call, when the path is complete.
        ns.path.push_back(Ident{v.name, cur.pos()});
        cur = make_variable(next_name.name, 0, std::move(ns), next_name.pos);
        cur.set_byte1(0);
        break;
      }
      case T::LeftBracket:
      case T::QuestionBracket: {
        if (s.too_deep()) return fail(PK::ExprTooDeep, t);
        ParserSettings c = s.deeper(t);
        KW_ASSIGN_OR_RETURN(cur, parse_bracket_chain(st, c, std::move(cur),
                                         k == T::QuestionBracket ? node_flags::kNegated : 0, true));
        break;
      }
      default: {  // Period, Elvis
        const auto& [nt, np] = st.input.peek();
        if (nt.kind == T::Identifier) {
          // The name after a dot is a property or method, so capture is off while it is read.
          st.capture_enabled = false;
        } else if (nt.kind == T::Reserved) {
          // These four reserved words may follow a dot; any other is an error at the word itself.
          if (nt.text != "call" && nt.text != "curry" && nt.text != "is_shared" && nt.text != "type_of") {
            return fail(parse_error_with(PK::Reserved, nt.text.str()), np);
          }
        } else {
          return fail(PK::PropertyExpected, np);
        }
        if (s.too_deep() || pending.size() >= kMaxChainLinks) return fail(PK::ExprTooDeep, t);
        // The depth is taken from chain, not from s. Were it taken from the previous link, each
        // dot would add a level and a long chain would soon reach the depth limit.
        ParserSettings c = chain.deeper(t);
        // With kNoPostfix the bare name comes back and this loop reads what follows it, instead of
        // parse_primary recursing into another chain.
        KW_ASSIGN_OR_RETURN(Expr rhs, parse_primary(st, c, kPropertyName | kNoQualifier | kNoPostfix));
        pending.push_back(PendingLink{std::move(cur), std::move(s), parent,
                                      static_cast<std::uint8_t>(k == T::Elvis ? node_flags::kNegated : 0), t});
        cur = std::move(rhs);
        s = std::move(c);
        parent = node_flags::kBreak;
        // If the next token is not accepted here, the link ends as it stands: the next turn skips
        // its postfix and finish_postfix and goes straight to the join.
        bare_link = !st.accepts(st.peek_token());
        continue;
      }
    }
    parent = 0;
  }
}

PStatus Parser::finish_postfix(ParserState& st, const ParserSettings& s, Expr& cur) {
  // A chain applied to a parenthesised chain is spliced onto its end.
  if ((cur.kind() == ExprKind::Dot || cur.kind() == ExprKind::Index)) {
    BinaryExpr& outer = cur.as<BinaryExpr>();
    if (outer.lhs.kind() == ExprKind::Dot || outer.lhs.kind() == ExprKind::Index) {
      Expr inner = std::move(outer.lhs);
      Expr* last = &inner;
      // Finds the last link of the inner chain, following the right side while it is itself a
      // link. It stops at kBreak, because what lies right of that node is an index value, even if
      // that value is a chain of its own.
      while ((last->byte1() & node_flags::kBreak) == 0) {
        Expr& r = last->as<BinaryExpr>().rhs;
        if (r.kind() != ExprKind::Dot && r.kind() != ExprKind::Index) break;
        last = &r;
      }
      last->set_byte1(static_cast<std::uint8_t>(last->byte1() & ~node_flags::kBreak));
      BinaryExpr& lb = last->as<BinaryExpr>();
      auto node = std::make_unique<BinaryExpr>();
      // The last right side of the inner chain becomes the left side of the new link: `(a.b).c`
      // starts as Dot(Dot(a, b), c) and ends as Dot(a, Dot(b, c)). The new link keeps the kind,
      // position and flags of the outer one.
      node->lhs = std::move(lb.rhs);
      node->rhs = std::move(outer.rhs);
      lb.rhs = rebox(cur.kind(), cur.pos(), cur.byte1(), std::move(node));
      cur = std::move(inner);
    }
  }
  // This must come after the splice, which can change the head of the chain.
  resolve_qualified(st, cur);
  // Here the module is checked for a qualified variable that stands alone; parse_call makes the
  // same check for qualified calls.
  if (cur.kind() == ExprKind::Variable && !cur.as<VariableNode>().ns.empty()) {
    const VariableNode& v = cur.as<VariableNode>();
    KW_TRY(check_strict_module(st, s, v.ns.path.front(), v.ns.index));
  }
  return {};
}

// Gives the binding strength of a token, where 0 means it is no binary operator and ends the
// expression. A reserved word gives 0, but a reserved symbol is an error, as is a custom token
// with no registered precedence.
PResult<std::uint8_t> Parser::precedence_of(const Token& t, Position pos) {
  switch (t.kind) {
    case T::Reserved:
      if (!is_identifier_text(t.text)) return fail(parse_error_with(PK::UnknownOperator, t.text.str()), pos);
      return 0;
    case T::Custom: {
      const auto it = engine_.tokens.custom_keywords.find(t.text.view());
      if (it == engine_.tokens.custom_keywords.end()) return fail(parse_error_with(PK::Reserved, t.text.str()), pos);
      return it->second;
    }
    default:
      return fixed_precedence(t.kind);
  }
}

namespace {

// Joins operands of one operator into a flat list in source order, whichever side already is such
// a list: `a && b && c` and `a && (b && c)` both give the items a, b, c. A new list, or one
// extended at the front, takes the operator's position.
Expr chain_join(ExprKind kind, Expr l, Expr r, Position op_pos) {
  if (l.kind() == kind) {
    auto& items = l.as<ExprListNode>().items;
    if (r.kind() == kind) {
      for (Expr& e : r.as<ExprListNode>().items) items.push_back(std::move(e));
    } else {
      items.push_back(std::move(r));
    }
    return l;
  }
  if (r.kind() == kind) {
    auto& items = r.as<ExprListNode>().items;
    items.insert(items.begin(), std::move(l));
    r.set_pos(op_pos);
    return r;
  }
  auto node = std::make_unique<ExprListNode>();
  node->items.push_back(std::move(l));
  node->items.push_back(std::move(r));
  return Expr(kind, op_pos, std::move(node));
}

}  // namespace


PResult<Expr> Parser::parse_binary_op(ParserState& st, ParserSettings& s, std::uint8_t parent_prec, Expr root) {
  const Token& t = st.peek_token();
  if (!st.accepts(t) || ends_operand(t.kind)) {
    s.pos = root.pos();
    return root;
  }
  return parse_binary_general(st, s, parent_prec, std::move(root));
}

// Climbs by precedence: this loop joins operators to the left, and a stronger operator on the
// right is read by a nested call first. In `1 + 2 * 3` the nested call turns 2 into 2 * 3 before
// the sum is built. A parent_prec of 0 means there is no operator to the left.
PResult<Expr> Parser::parse_binary_general(ParserState& st, ParserSettings& s, std::uint8_t parent_prec, Expr root) {
  s.pos = root.pos();
  for (;;) {
    const auto& [tok, tp] = st.input.peek();
    if (!st.accepts(tok)) return root;
    KW_ASSIGN_OR_RETURN(const std::uint8_t prec, precedence_of(tok, tp));
    if (prec == 0) return root;
    // Equal strength returns to the outer loop, so `a - b - c` groups as (a - b) - c. PowerOf is
    // the exception and groups to the right: `2 ** 3 ** 2` is 2 ** 9, or 512.
    if (parent_prec != 0 && (prec < parent_prec || (prec == parent_prec && tok.kind != T::PowerOf))) return root;
    // The operator is kept as a node keeps it (its kind and payload), not
    // moved whole out of the look-ahead.
    const Token op = node_token(tok);
    const Position op_pos = tp;
    st.skip();
    Expr rhs;
    const TokenKind nk = st.peek_token().kind;
    if (op.kind == T::DoubleQuestion &&
        (nk == T::Continue || nk == T::Break || nk == T::Return || nk == T::Throw)) {
      ParserSettings c = s;
      KW_ASSIGN_OR_RETURN(Stmt stmt, parse_stmt(st, c));
      rhs = stmt_expr(std::move(stmt));
    } else if ((op.kind == T::ExclusiveRange || op.kind == T::InclusiveRange) &&
               (nk == T::RightBrace || nk == T::RightParen || nk == T::RightBracket || nk == T::SemiColon ||
                nk == T::DoubleArrow || nk == T::Comma)) {
      // A range with nothing after it, as in `(5..)`, gets unit as its end. The closing token is
      // only peeked at, so whoever opened the bracket still finds it.
      rhs = Expr::unit(st.peek_pos());
    } else {
      // The copy keeps the level and position of this loop from being changed by the operand's
      // parse.
      ParserSettings c = s;
      KW_ASSIGN_OR_RETURN(rhs, parse_unary(st, c));
    }
    const auto& [nt, np] = st.input.peek();
    KW_ASSIGN_OR_RETURN(const std::uint8_t next_prec, precedence_of(nt, np));
    if (next_prec != 0 && (next_prec > prec || (next_prec == prec && op.kind == T::PowerOf))) {
      if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
      ParserSettings c = s;
      ++c.level;
      // Passing prec makes the nested call stop at the first operator that does not bind more
      // strongly than this one, apart from a repeated PowerOf.
      KW_ASSIGN_OR_RETURN(rhs, parse_binary_op(st, c, prec, std::move(rhs)));
    }
    if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
    // Each operator counts as a level, since it usually wraps the tree built so far in one more
    // node. As s is a reference, the caller sees the raised level too.
    ++s.level;
    s.pos = op_pos;

    const std::string text = op.kind == T::Custom ? op.text.str() : std::string(token_symbol_text(op.kind));
    switch (op.kind) {
      case T::And:
      case T::Or:
        KW_TRY(ensure_bool_expr(root));
        KW_TRY(ensure_bool_expr(rhs));
        root = chain_join(op.kind == T::And ? ExprKind::And : ExprKind::Or, std::move(root), std::move(rhs), op_pos);
        continue;
      case T::DoubleQuestion:
        root = chain_join(ExprKind::Coalesce, std::move(root), std::move(rhs), op_pos);
        continue;
      case T::In:
      case T::NotIn: {
        auto call = std::make_unique<FnCallExpr>(intern("contains"));
        const std::uint64_t h = hash_fn_name_arity("contains", 2);
        call->hash.script = h;
        call->hash.native = h;
        // The operands swap places: `x in list` becomes contains(list, x), with the container
        // first.
        call->args.push_back(std::move(rhs));
        call->args.push_back(std::move(root));
        if (!is_identifier_text(text)) {
          call->op_token = OperatorToken{op.kind};
          call->site = new_site();
        }
        Expr contains(ExprKind::FnCall, op_pos, std::move(call));
        if (op.kind == T::In) {
          root = std::move(contains);
          continue;
        }
        // The negated form wraps the same call in a `!`, so it needs no function of its own.
        auto neg = std::make_unique<FnCallExpr>(intern("!"));
        neg->hash.native = hash_fn_name_arity("!", 1);
        neg->args.push_back(std::move(contains));
        neg->op_token = OperatorToken{T::Bang};
        root = Expr(ExprKind::FnCall, op_pos, std::move(neg));
        continue;
      }
      default: {
        auto call = std::make_unique<FnCallExpr>(intern(text));
        const std::uint64_t h = hash_fn_name_arity(text, 2);
        call->hash.native = h;
        // A custom operator spelled as a word can also be a script function, so it gets both
        // hashes. Other operators keep the native hash alone, and those spelled with symbols also
        // record their token and a call site.
        if (op.kind == T::Custom && is_identifier_text(text)) call->hash.script = h;
        if (!is_identifier_text(text)) {
          call->op_token = OperatorToken{op.kind};
          call->site = new_site();
        }
        call->args.push_back(std::move(root));
        call->args.push_back(std::move(rhs));
        root = Expr(ExprKind::FnCall, op_pos, std::move(call));
        continue;
      }
    }
  }
}

}  // namespace knotwarden::engine::internal::parsing
