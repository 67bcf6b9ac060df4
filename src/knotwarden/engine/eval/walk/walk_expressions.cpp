// The general walk's expressions: literals, variables, `&&`, `||`, `??`,
// chains (through the chain walk), custom syntax, and the literals that
// build arrays, maps and interpolated strings.

#include "knotwarden/engine/eval/walk/walk_blocks.hpp"

namespace knotwarden::engine::internal {

// Nested operands come back through this method, so the depth guard and track run for each node
// before its own work, and either can stop it.
EvalResult RunChains::expr(VariableScope& scope, const Expr& e) {
  DepthGuard guard(*this);
  if (guard.too_deep()) return fail(K::ErrorStackOverflow, e.pos());
  KW_TRY(track(e.pos()));
  switch (e.kind()) {
    // A function pointer constant takes its own path; any other dynamic constant falls through and
    // is read like a plain literal.
    case ExprKind::DynamicConstant:
      if (holds_fn_ptr(e.as<ConstantNode>().value)) return fn_ptr_constant(e.as<ConstantNode>().value);
      [[fallthrough]];
    case ExprKind::BoolConstant:
    case ExprKind::IntegerConstant:
    case ExprKind::FloatConstant:
    case ExprKind::CharConstant:
    case ExprKind::StringConstant:
    case ExprKind::Unit:
      return *literal_constant_value(e);
    case ExprKind::InterpolatedString: return interpolated(scope, e);
    case ExprKind::Array: return array_literal(scope, e);
    case ExprKind::Map: return map_literal(scope, e);
    case ExprKind::Variable: return variable(scope, e);
    case ExprKind::ThisPtr:
      if (this_ == nullptr) return fail(K::ErrorUnboundThis, e.pos());
      return *this_;
    case ExprKind::Stmt: return run().block_here(scope, e.as<BlockNode>().block.statements, true);
    case ExprKind::FnCall: return fn_call(scope, e.as<FnCallExpr>(), e.pos());
    case ExprKind::And:
    case ExprKind::Or: {
      // One loop serves both operators, with is_and as the value that lets it go on. In `true &&
      // false && x` the second operand gives b = false, which differs from is_and = true, so the
      // answer is false and x is not evaluated.
      const bool is_and = e.kind() == ExprKind::And;
      for (const Expr& operand : e.as<ExprListNode>().items) {
        bool b = false;
        KW_TRY(run().bool_condition(scope, operand, b));
        if (b != is_and) return Dynamic::from_bool(b);
      }
      return Dynamic::from_bool(is_and);
    }
    case ExprKind::Coalesce: {
      for (const Expr& operand : e.as<ExprListNode>().items) {
        KW_ASSIGN_OR_RETURN(auto v, expr(scope, operand));
        // The test looks at content(v), but v itself goes back unflattened. When no operand has a
        // value other than unit, the result is unit.
        if (content(v).tag() != DynamicTag::Unit) return v;
      }
      return Dynamic();
    }
    case ExprKind::Dot:
    case ExprKind::Index:
      // The null argument makes this a read; Run::assignment passes a new value to the same
      // function to store one.
      return eval_chain(scope, e, nullptr);
    case ExprKind::Custom: return run().custom_expr(scope, e);
    case ExprKind::Property:
    case ExprKind::MethodCall:
      break;
  }
  return fail(system_error("expression cannot be evaluated here: " + dump_expr(e)));
}

EvalResult RunChains::interpolated(VariableScope& scope, const Expr& e) {
  std::string text;
  for (const Expr& part : e.items()) {
    KW_ASSIGN_OR_RETURN(auto v, expr(scope, part));
    Dynamic flat = flatten(std::move(v));
    if (flat.tag() == DynamicTag::Str) {
      text += flat.as_string().view();
    } else {
      text += interpolated_text(flat, part.pos());
    }
    // Checking after each part stops an oversized text before later parts are evaluated, and
    // reports the part that crossed the limit.
    KW_TRY(check_data_size(engine_, DataSizes{0, 0, text.size()}, part.pos()));
  }
  return Dynamic::from_string(ImmutableString(std::move(text)));
}

EvalResult RunChains::array_literal(VariableScope& scope, const Expr& e) {
  Array out;
  const auto& items = e.items();
  out.reserve(items.size());
  const bool limited = any_data_limit(engine_);
  DataSizes total;
  for (const Expr& item : items) {
    KW_ASSIGN_OR_RETURN(auto v, expr(scope, item));
    Dynamic flat = flatten(std::move(v));
    if (limited) {
      // The total runs on across items and is checked before the item is stored, so the error
      // carries the position of the item that went over.
      add_entry_sizes(DynamicTag::Array, flat.tag(), total);
      measure_data_size(flat, total);
      KW_TRY(check_data_size(engine_, total, item.pos()));
    }
    out.push_back(std::move(flat));
  }
  return Dynamic::from_array(std::move(out));
}

EvalResult RunChains::map_literal(VariableScope& scope, const Expr& e) {
  const auto& node = e.as<MapNode>();
  // Starts from the node's template and assigns the evaluated entries over it, in order; for an
  // equal key the later value wins.
  Map out = node.templ;
  const bool limited = any_data_limit(engine_);
  DataSizes total;
  for (const auto& [key, value_expr] : node.entries) {
    KW_ASSIGN_OR_RETURN(auto v, expr(scope, value_expr));
    Dynamic flat = flatten(std::move(v));
    if (limited) {
      add_entry_sizes(DynamicTag::Map, flat.tag(), total);
      measure_data_size(flat, total);
      KW_TRY(check_data_size(engine_, total, value_expr.pos()));
    }
    out[key.name.str()] = std::move(flat);
  }
  return Dynamic::from_map(std::move(out));
}

}  // namespace knotwarden::engine::internal
