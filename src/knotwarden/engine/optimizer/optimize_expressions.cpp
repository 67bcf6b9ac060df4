// The vesk optimizer's expression rewrites: variable substitution, method
// and index chains, interpolated strings, and/or chains, coalescing, and
// calls folded at compile time.

#include "knotwarden/engine/optimizer/internal/optimizer_state.hpp"

namespace knotwarden::engine::internal::optimizing {

// ---- Expressions ----

bool Optimizer::substitute_variable(Expr& e) {
  const auto& v = e.as<VariableNode>();
  if (!v.ns.empty() || !st_.substitute) return false;
  const Dynamic* known = st_.find_constant(v.name.view());
  if (known == nullptr) return false;
  Dynamic copy = *known;
  copy.set_access_mode(ValueAccess::Writable);
  e = expr_from_value(std::move(copy), e.pos());
  changed();
  return true;
}

const Dynamic* Optimizer::constant_map_of(const Expr& variable) const {
  if (variable.kind() != ExprKind::Variable || !st_.substitute) return nullptr;
  const auto& v = variable.as<VariableNode>();
  if (!v.ns.empty()) return nullptr;
  const Dynamic* known = st_.find_constant(v.name.view());
  if (known == nullptr) return nullptr;
  const Dynamic& m = opened_value(*known);
  return m.tag() == DynamicTag::Map ? &m : nullptr;
}

namespace {

Expr map_entry_expr(const Map& m, std::string_view key, Position pos) {
  auto it = m.find(key);
  if (it == m.end()) return Expr::unit(pos);
  Dynamic copy = it->second;
  copy.set_access_mode(ValueAccess::Writable);
  return expr_from_value(std::move(copy), pos);
}

// The value of the first entry of a map literal named `key`, or unit.
Expr map_literal_entry(Expr& map, std::string_view key) {
  for (auto& [k, v] : map.as<MapNode>().entries) {
    if (k.name.view() == key) return std::move(v);
  }
  return Expr::unit(map.pos());
}

bool map_literal_pure(const Engine& engine, const Expr& e) {
  return std::ranges::all_of(e.as<MapNode>().entries,
                             [&](const auto& p) { return expr_is_pure(p.second) && literals_fit(engine, p.second); });
}

}  // namespace

// `()?.x` and `()?[i]` are the unit itself.
bool Optimizer::unit_before_safe_link(Expr& e) {
  auto& node = e.as<BinaryExpr>();
  if ((e.byte1() & node_flags::kNegated) == 0 || node.lhs.kind() != ExprKind::Unit) return false;
  e = take(node.lhs);
  changed();
  return true;
}

// The links of a chain, in a loop: a chain may have thousands.
void Optimizer::chain_links(Expr* e) {
  while (e->kind() == ExprKind::Dot || e->kind() == ExprKind::Index) {
    if (unit_before_safe_link(*e)) return;
    auto& node = e->as<BinaryExpr>();
    expr(node.lhs, false);
    e = &node.rhs;
  }
  expr(*e, true);
}

void Optimizer::dot(Expr& e) {
  if (unit_before_safe_link(e)) return;
  auto& node = e.as<BinaryExpr>();
  if (node.lhs.kind() == ExprKind::Map && node.rhs.kind() == ExprKind::Property && map_literal_pure(st_.engine, node.lhs)) {
    const Position at = node.lhs.pos();
    Expr found = map_literal_entry(node.lhs, node.rhs.as<PropertyNode>().name.view());
    set_expr_position(found, at);
    e = std::move(found);
    changed();
    return;
  }
  if (node.rhs.kind() == ExprKind::Property) {
    if (const Dynamic* m = constant_map_of(node.lhs)) {
      e = map_entry_expr(m->as_map(), node.rhs.as<PropertyNode>().name.view(), node.lhs.pos());
      changed();
      return;
    }
  }
  if (node.lhs.kind() == ExprKind::Variable || node.lhs.kind() == ExprKind::ThisPtr) {
    chain_links(&node.rhs);
    return;
  }
  if (node.rhs.kind() == ExprKind::MethodCall && node.rhs.as<FnCallExpr>().args.empty() && expr_is_constant(node.lhs)) {
    const auto& call = node.rhs.as<FnCallExpr>();
    if (auto v = expr_literal_value(node.lhs); v && st_.within_limits(*v)) {
      if (call.name == "type_of") {
        const Position at = node.rhs.pos();
        e = Expr::string(st_.engine.intern(registered_type_name(st_.engine, v->type_name())), at);
        changed();
        return;
      }
      if (call.name == "is_shared") {
        e = Expr::boolean(false, node.rhs.pos());
        changed();
        return;
      }
    }
  }
  expr(node.lhs, false);
  chain_links(&node.rhs);
}

namespace {

// Character i of a text counted in Unicode scalar values; i < 0 counts
// from the end.
std::optional<char32_t> char_at(std::string_view text, std::int64_t i) {
  std::vector<char32_t> cs;
  for (std::size_t k = 0; k < text.size();) {
    const auto b = static_cast<unsigned char>(text[k]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t j = 1; j < n && k + j < text.size(); ++j) c = (c << 6) | (static_cast<unsigned char>(text[k + j]) & 0x3F);
    cs.push_back(c);
    k += n;
  }
  const auto count = static_cast<std::int64_t>(cs.size());
  if (i >= 0 && i < count) return cs[static_cast<std::size_t>(i)];
  if (i < 0 && i >= -count) return cs[static_cast<std::size_t>(count + i)];
  return std::nullopt;
}

}  // namespace

void Optimizer::index(Expr& e) {
  if (unit_before_safe_link(e)) return;
  auto& node = e.as<BinaryExpr>();
  Expr& lhs = node.lhs;
  const Expr& rhs = node.rhs;
  const Position at = lhs.pos();
  std::optional<Expr> folded;
  if (lhs.kind() == ExprKind::DynamicConstant && rhs.kind() == ExprKind::StringConstant) {
    const Dynamic& m = opened_value(lhs.as<ConstantNode>().value);
    if (m.tag() == DynamicTag::Map) folded = map_entry_expr(m.as_map(), rhs.string_value().view(), at);
  } else if (lhs.kind() == ExprKind::IntegerConstant && rhs.kind() == ExprKind::IntegerConstant) {
    const std::int64_t i = rhs.int_value();
    const auto n = static_cast<std::uint64_t>(lhs.int_value());
    if (i >= 0 && i <= 63) folded = Expr::boolean(((n >> i) & 1) != 0, at);
    if (i >= -64 && i <= -1) folded = Expr::boolean(((n >> ((64 + i) % 64)) & 1) != 0, at);
  } else if (lhs.kind() == ExprKind::StringConstant && rhs.kind() == ExprKind::IntegerConstant) {
    if (auto c = char_at(lhs.string_value().view(), rhs.int_value())) folded = Expr::character(*c, at);
  } else if (lhs.kind() == ExprKind::Array && rhs.kind() == ExprKind::IntegerConstant &&
             std::ranges::all_of(lhs.items(), [&](const Expr& x) { return pure(x); })) {
    const auto count = static_cast<std::int64_t>(lhs.items().size());
    const std::int64_t i = rhs.int_value();
    if (i >= 0 && i < count) folded = std::move(lhs.items()[static_cast<std::size_t>(i)]);
    if (i < 0 && i >= -count) folded = std::move(lhs.items()[static_cast<std::size_t>(count + i)]);
    if (folded) set_expr_position(*folded, at);
  } else if (lhs.kind() == ExprKind::Map && rhs.kind() == ExprKind::StringConstant && map_literal_pure(st_.engine, lhs)) {
    folded = map_literal_entry(lhs, rhs.string_value().view());
    set_expr_position(*folded, at);
  } else if (rhs.kind() == ExprKind::StringConstant) {
    if (const Dynamic* m = constant_map_of(lhs)) folded = map_entry_expr(m->as_map(), rhs.string_value().view(), at);
  }
  if (folded) {
    e = std::move(*folded);
    changed();
    return;
  }
  if (lhs.kind() == ExprKind::Variable || lhs.kind() == ExprKind::ThisPtr) {
    chain_links(&node.rhs);
    return;
  }
  expr(node.lhs, false);
  chain_links(&node.rhs);
}

void Optimizer::interpolated(Expr& e) {
  if (e.items().empty()) {
    e = Expr::string(st_.engine.intern(""), e.pos());
    changed();
    return;
  }
  if (expr_is_constant(e)) {
    if (auto v = expr_literal_value(e); v && st_.within_limits(*v)) {
      e = Expr::string(v->as_string(), e.pos());
      changed();
      return;
    }
  }
  // Parts are neither merged nor unwrapped: a run that fails reports the
  // place of the part it was appending, so every part keeps its place.
  for (Expr& part : e.items()) {
    if (part.kind() == ExprKind::Stmt) {
      sub_block(part.as<BlockNode>().block, true, true, false);
    } else {
      expr(part, false);
    }
  }
}

// && (is_and) or || chains. Every operand a run would test for being a
// boolean stays tested: an operand is never left alone in place of the
// chain unless it is a boolean constant.
void Optimizer::chain(Expr& e, bool is_and) {
  auto& items = e.as<ExprListNode>().items;
  std::vector<Expr> ops;
  for (Expr& x : items) ops.push_back(std::move(x));
  items.clear();
  const auto neutral = [&](const Expr& x) { return x.kind() == ExprKind::BoolConstant && x.bool_value() == is_and; };
  // A lone operand that is no boolean constant keeps one neutral operand
  // beside it.
  const auto not_neutral = std::ranges::find_if(ops, [&](const Expr& x) { return !neutral(x); });
  const bool keep_neutral = std::ranges::count_if(ops, [&](const Expr& x) { return !neutral(x); }) == 1 &&
                            not_neutral->kind() != ExprKind::BoolConstant;
  std::size_t i = 0;
  std::optional<Expr> whole;
  bool kept_one = false;
  while (i < ops.size()) {
    Expr& x = ops[i];
    if (neutral(x)) {
      if (keep_neutral && !kept_one) {
        kept_one = true;
        ++i;
        continue;
      }
      ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
      changed();
      continue;
    }
    if (x.kind() == ExprKind::BoolConstant) {
      if (i + 1 < ops.size()) {
        ops.resize(i + 1);
        changed();
      }
      if (std::all_of(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(i), neutral)) {
        whole = Expr::boolean(!is_and, x.pos());
      }
      break;
    }
    expr(x, false);
    ++i;
  }
  if (whole) {
    e = std::move(*whole);
    changed();
    return;
  }
  if (ops.empty()) {
    e = Expr::boolean(is_and, e.pos());
    changed();
    return;
  }
  if (ops.size() == 1 && ops.front().kind() == ExprKind::BoolConstant) {
    e = std::move(ops.front());
    changed();
    return;
  }
  for (Expr& x : ops) items.push_back(std::move(x));
}

void Optimizer::coalesce(Expr& e) {
  auto& items = e.as<ExprListNode>().items;
  std::vector<Expr> ops;
  for (Expr& x : items) ops.push_back(std::move(x));
  items.clear();
  std::size_t i = 0;
  while (i < ops.size()) {
    Expr& x = ops[i];
    if (x.kind() == ExprKind::Unit) {
      ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
      changed();
      continue;
    }
    if (expr_is_constant(x)) {
      if (i + 1 < ops.size()) {
        ops.resize(i + 1);
        changed();
      }
      break;
    }
    expr(x, false);
    ++i;
  }
  if (ops.empty()) {
    e = Expr::unit(e.pos());
    changed();
    return;
  }
  if (ops.size() == 1) {
    e = std::move(ops.front());
    changed();
    return;
  }
  for (Expr& x : ops) items.push_back(std::move(x));
}

namespace {

// A literal node: the constant kinds come first among the kinds.
bool is_literal(const Expr& e) { return e.kind() <= ExprKind::StringConstant || e.kind() == ExprKind::Unit; }

}  // namespace

void Optimizer::args_step(FnCallExpr& call) {
  // A plain call may take its first argument by reference (a method-style
  // function changing a variable, refused for a constant), so a variable
  // there stays a variable. So does the one after the pointer of `call`,
  // which becomes the first argument of the function the pointer names.
  const bool first_by_ref = !call.op_token;
  const std::size_t by_ref_end = first_by_ref ? (call.name == "call" ? 2 : 1) : 0;
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    Expr& a = call.args[i];
    if (a.kind() == ExprKind::Variable) {
      // Most arguments are variables: their rewrite is a lookup, without
      // the general rewrite's frame.
      if (i < by_ref_end || !substitute_variable(a)) continue;
    } else {
      expr(a, false);
    }
    if (is_literal(a)) continue;
    if (!expr_is_constant(a) && a.kind() != ExprKind::FnCall) continue;
    if (auto v = expr_literal_value(a); v && st_.within_limits(*v)) {
      const Position at = expr_start_position(a);
      auto node = std::make_unique<ConstantNode>();
      node->value = std::move(*v);
      a = Expr(ExprKind::DynamicConstant, at, std::move(node));
      changed();
    }
  }
}

namespace {

bool valid_pointer_name(std::string_view text) {
  return is_identifier_text(text) && !reserved_word_flags(text).reserved && !lookup_symbol(text);
}

}  // namespace

bool Optimizer::fold_basic_call(Expr& e) {
  auto& call = e.as<FnCallExpr>();
  const Position at = e.pos();
  std::vector<Dynamic> values;
  for (const Expr& a : call.args) {
    auto v = expr_literal_value(a);
    if (!v || !st_.within_limits(*v)) return false;
    values.push_back(std::move(*v));
  }
  if (call.name == "is_shared" && values.size() == 1) {
    e = Expr::boolean(false, at);
    changed();
    return true;
  }
  if (call.name == "type_of" && values.size() == 1) {
    e = Expr::string(st_.engine.intern(registered_type_name(st_.engine, values[0].type_name())), at);
    changed();
    return true;
  }
  if (values.size() != 2 || !call.op_token) return false;
  // Without the fixed operators a registered function may answer for the
  // operator at run time; the run decides then.
  if ((st_.engine.options & lang_options::kFixedBuiltinOperators) == 0 || !st_.engine.fast_operators) return false;
  if (values[0].tag() == DynamicTag::Custom || values[1].tag() == DynamicTag::Custom) return false;
  auto choice = binary_op_builtin_for(call.op_token->kind, values[0], values[1]);
  if (!choice) return false;
  std::array<Dynamic*, 2> refs{&values[0], &values[1]};
  const CallContext ctx{st_.engine, call.name.view(), nullptr, nullptr, at};
  EvalResult r = choice->fn(choice->needs_context ? &ctx : nullptr, refs);
  if (!r || !st_.within_limits(*r)) return false;
  e = expr_from_value(std::move(*r), at);
  changed();
  return true;
}

void Optimizer::fn_call(Expr& e) {
  auto& call = e.as<FnCallExpr>();
  if (call.args.size() == 1 && call.args[0].kind() == ExprKind::BoolConstant && call.name == "!") {
    e = Expr::boolean(!call.args[0].bool_value(), call.args[0].pos());
    changed();
    return;
  }
  if (!call.ns.empty()) {
    args_step(call);
    return;
  }
  // An operator's name is no word, so none of the functions named below:
  // most calls are operators, and the names are not compared for them.
  const bool named = !call.op_token;
  if (named && call.name == "eval") {
    st_.substitute = false;
    return;
  }
  const bool all_constant = std::ranges::all_of(call.args, expr_is_constant);
  if (named && call.name == "Fn" && call.args.size() == 1 && all_constant) {
    if (call.args[0].kind() == ExprKind::StringConstant && valid_pointer_name(call.args[0].string_value().view())) {
      FnPtr f;
      f.name = st_.engine.intern(call.args[0].string_value().view());
      auto node = std::make_unique<ConstantNode>();
      node->value = Dynamic::from_fn_ptr(std::move(f));
      e = Expr(ExprKind::DynamicConstant, e.pos(), std::move(node));
      changed();
      return;
    }
    expr(call.args[0], false);
    return;
  }
  if (named && call.name == "curry" && call.args.size() >= 2 && all_constant &&
      call.args[0].kind() == ExprKind::DynamicConstant &&
      opened_value(call.args[0].as<ConstantNode>().value).tag() == DynamicTag::FnPtr) {
    FnPtr f = opened_value(call.args[0].as<ConstantNode>().value).as_fn_ptr();
    for (std::size_t i = 1; i < call.args.size(); ++i) {
      auto v = expr_literal_value(call.args[i]);
      if (!v) return;
      f.curry.push_back(std::move(*v));
    }
    Dynamic made = Dynamic::from_fn_ptr(std::move(f));
    if (!st_.within_limits(made)) return;
    auto node = std::make_unique<ConstantNode>();
    node->value = std::move(made);
    e = Expr(ExprKind::DynamicConstant, e.pos(), std::move(node));
    changed();
    return;
  }
  if (named && (call.name == "print" || call.name == "debug")) {
    for (Expr& a : call.args) expr(a, false);
    return;
  }
  // Both levels fold only what cannot depend on the run; calling any
  // other function ahead of time could run one with effects (a random
  // number, a clock, an id) once instead of every time.
  if (all_constant && fold_basic_call(e)) return;
  args_step(e.as<FnCallExpr>());
}

void Optimizer::rewrite(Expr& e, bool chaining) {
  if (!go_on()) return;
  switch (e.kind()) {
    case ExprKind::Stmt: {
      StmtBlock& b = e.as<BlockNode>().block;
      if (b.statements.empty()) {
        e = Expr::unit(b.span.start);
        changed();
        return;
      }
      if (b.statements.size() == 1 && b.statements.front().kind() == StmtKind::Expr &&
          b.statements.front().as<ExprStmtNode>().expr) {
        Expr inner = std::move(*b.statements.front().as<ExprStmtNode>().expr);
        expr(inner, false);
        e = std::move(inner);
        changed();
        return;
      }
      sub_block(b, true, true, false);
      if (b.statements.size() == 1 && b.statements.front().kind() == StmtKind::Expr &&
          b.statements.front().as<ExprStmtNode>().expr) {
        Expr inner = std::move(*b.statements.front().as<ExprStmtNode>().expr);
        e = std::move(inner);
        changed();
      }
      return;
    }
    case ExprKind::Dot:
    case ExprKind::Index:
      if (chaining) {
        chain_links(&e);
      } else if (e.kind() == ExprKind::Dot) {
        dot(e);
      } else {
        index(e);
      }
      return;
    case ExprKind::InterpolatedString: interpolated(e); return;
    case ExprKind::Array:
    case ExprKind::Map:
      if (expr_is_constant(e)) {
        if (auto v = expr_literal_value(e); v && st_.within_limits(*v)) {
          const Position at = e.pos();
          auto node = std::make_unique<ConstantNode>();
          node->value = std::move(*v);
          e = Expr(ExprKind::DynamicConstant, at, std::move(node));
          changed();
          return;
        }
      }
      if (e.kind() == ExprKind::Array) {
        for (Expr& x : e.items()) expr(x, false);
      } else {
        for (auto& [k, v] : e.as<MapNode>().entries) expr(v, false);
      }
      return;
    case ExprKind::And: chain(e, true); return;
    case ExprKind::Or: chain(e, false); return;
    case ExprKind::Coalesce: coalesce(e); return;
    case ExprKind::Variable: substitute_variable(e); return;
    case ExprKind::FnCall: fn_call(e); return;
    case ExprKind::MethodCall: args_step(e.as<FnCallExpr>()); return;
    case ExprKind::Custom:
      // Never changed inside: the syntax's evaluation reads its inputs as
      // they were written. One that may change the scope ends
      // substitution, since a constant may be shadowed after it.
      if (e.as<CustomExpr>().scope_may_be_changed) st_.substitute = false;
      return;
    default: return;
  }
}

}  // namespace knotwarden::engine::internal::optimizing
