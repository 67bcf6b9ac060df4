#include "knotwarden/engine/eval/evaluator.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/api/compile.hpp"
#include "knotwarden/engine/ast/ast.hpp"
#include "knotwarden/engine/eval/builtin_ops.hpp"
#include "knotwarden/engine/func/hashing.hpp"
#include "knotwarden/engine/internal/text_escape.hpp"

namespace knotwarden::engine {

namespace {

using K = EvalErrorKind;

// Native stack a run may use below its entry. The parser's depth limits and
// the call-level limit bound a script's nesting already, but their product
// can exceed what a thread's stack holds (the host may be any thread of the
// user's interpreter), so evaluation past this budget fails as a stack
// overflow instead of crashing the process.
constexpr std::uintptr_t kNativeStackBudget = 1024 * 1024;

std::uintptr_t stack_mark() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

#define KW_ETRY(var, expr)                               \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

#define KW_ECHECK(expr)                                  \
  do {                                                   \
    auto kw_check_r = (expr);                            \
    if (!kw_check_r) return std::unexpected(std::move(kw_check_r.error())); \
  } while (0)

using Status = std::expected<void, EvalError>;

EvalError system_error(std::string text) {
  return eval_error_with(K::ErrorSystem, "internal error", std::move(text));
}

EvalResult fail(EvalError e) { return std::unexpected(std::move(e)); }
EvalResult fail(K kind, Position pos) { return std::unexpected(make_eval_error(kind, pos)); }

// Copies the value out of any shared cell.
Dynamic flatten(Dynamic v) {
  while (v.tag() == DynamicTag::Shared) {
    Dynamic inner = v.as_shared().value;
    v = std::move(inner);
  }
  return v;
}

struct Sizes {
  std::uint64_t arrays = 0;
  std::uint64_t maps = 0;
  std::uint64_t strings = 0;
};

// Stored data never holds shared cells and is only as deep as the literals
// that built it; the depth bound keeps a hostile value from exhausting the
// stack all the same.
void measure(const Dynamic& v, Sizes& s, int depth) {
  if (depth > 256) return;
  switch (v.tag()) {
    case DynamicTag::Str: s.strings += v.as_string().str().size(); break;
    case DynamicTag::Blob: s.arrays += v.as_blob().size(); break;
    case DynamicTag::Array:
      for (const Dynamic& e : v.as_array()) {
        s.arrays += 1;
        if (e.tag() == DynamicTag::Blob) s.arrays += 1;
        measure(e, s, depth + 1);
      }
      break;
    case DynamicTag::Map:
      for (const auto& [k, e] : v.as_map()) {
        s.maps += 1;
        if (e.tag() == DynamicTag::Blob) s.arrays += 1;
        measure(e, s, depth + 1);
      }
      break;
    case DynamicTag::Shared: measure(v.as_shared().value, s, depth + 1); break;
    default: break;
  }
}

bool any_data_limit(const Engine& e) {
  return e.tokens.max_string_size != 0 || e.max_array_size != 0 || e.max_map_size != 0;
}

Status check_data_size(const Engine& e, const Sizes& s, Position pos) {
  const char* what = nullptr;
  if (e.tokens.max_string_size != 0 && s.strings > e.tokens.max_string_size) {
    what = "Length of string";
  } else if (e.max_array_size != 0 && s.arrays > e.max_array_size) {
    what = "Size of array/BLOB";
  } else if (e.max_map_size != 0 && s.maps > e.max_map_size) {
    what = "Size of object map";
  }
  if (what == nullptr) return {};
  return std::unexpected(eval_error_with(K::ErrorDataTooLarge, what, {}, pos));
}

// The type text of an argument in a "Function not found" signature.
std::string arg_type_text(const Dynamic& v) {
  const Dynamic* inner = &v;
  while (inner->tag() == DynamicTag::Shared && inner->as_shared().borrow >= 0) inner = &inner->as_shared().value;
  if (inner->tag() == DynamicTag::Str) return "&str | ImmutableString | String";
  return std::string(v.type_name());
}

struct VariableScope {
  std::vector<Dynamic> values;
  std::vector<ImmutableString> names;

  std::size_t len() const { return values.size(); }
  void push(const ImmutableString& name, ValueAccess mode, Dynamic value) {
    if (values.empty()) {
      values.reserve(8);
      names.reserve(8);
    }
    value.set_access_mode(mode);
    values.push_back(std::move(value));
    names.push_back(name);
  }
  void rewind(std::size_t n) {
    if (n < values.size()) {
      values.resize(n);
      names.resize(n);
    }
  }
  // Newest entry of that name.
  Dynamic* find(std::string_view name) {
    for (std::size_t i = values.size(); i-- > 0;) {
      if (names[i].view() == name) return &values[i];
    }
    return nullptr;
  }
  Dynamic* from_end(std::uint64_t n) {
    if (n == 0 || n > values.size()) return nullptr;
    return &values[values.size() - n];
  }
};

class Run {
 public:
  Run(const Engine& engine, const Ast& ast) : engine_(engine), ast_(ast) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  EvalResult top_level(VariableScope& scope) {
    auto r = block(scope, ast_.body, false);
    if (!r && r.error()->kind == K::Return) return std::move(r.error()->value);
    if (!r && r.error()->kind == K::LoopBreak) {
      return fail(system_error("a loop control escaped every loop"));
    }
    return r;
  }

  std::uint64_t op_count() const { return op_count_; }

 private:
  // Bounds the native recursion of one evaluator entry.
  class DepthGuard {
   public:
    explicit DepthGuard(const Run& run) : run_(run) {}
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    bool too_deep() const {
      const std::uintptr_t here = stack_mark();
      return here < run_.stack_base_ && run_.stack_base_ - here > kNativeStackBudget;
    }

   private:
    const Run& run_;
  };

  Status track(Position pos) {
    ++op_count_;
    if (engine_.max_operations != 0 && op_count_ > engine_.max_operations) {
      return std::unexpected(make_eval_error(K::ErrorTooManyOperations, pos));
    }
    return {};
  }

  // ---- Blocks and statements ----

  EvalResult block(VariableScope& scope, std::span<const Stmt> stmts, bool rewind) {
    if (stmts.empty()) return Dynamic();
    const std::size_t scope_len = scope.len();
    if (rewind) ++block_depth_;
    EvalResult last = Dynamic();
    for (const Stmt& s : stmts) {
      last = stmt(scope, s, rewind);
      if (!last) break;
    }
    if (rewind) {
      --block_depth_;
      scope.rewind(scope_len);
    }
    return last;
  }

  EvalResult bool_condition(VariableScope& scope, const Expr& e, bool& out) {
    KW_ETRY(v, expr(scope, e));
    const Dynamic flat = flatten(std::move(v));
    if (flat.tag() != DynamicTag::Bool) {
      return fail(eval_error_with(K::ErrorMismatchDataType, "bool", std::string(flat.type_name()), e.pos()));
    }
    out = flat.as_bool();
    return Dynamic();
  }

  // A loop body's outcome: nullopt to go on, else the loop's result.
  static std::optional<EvalResult> loop_outcome(EvalResult r) {
    if (r) return std::nullopt;
    if (r.error()->kind != K::LoopBreak) return r;
    if (!r.error()->flag) return std::nullopt;  // continue
    return EvalResult(std::move(r.error()->value));
  }

  EvalResult stmt(VariableScope& scope, const Stmt& s, bool rewind) {
    DepthGuard guard(*this);
    if (guard.too_deep()) return fail(K::ErrorStackOverflow, s.own_pos());
    KW_ECHECK(track(s.own_pos()));
    switch (s.kind()) {
      case StmtKind::Noop: return Dynamic();
      case StmtKind::Expr: {
        const auto& node = s.as<ExprStmtNode>();
        if (!node.expr) return Dynamic();
        KW_ETRY(v, expr(scope, *node.expr));
        return flatten(std::move(v));
      }
      case StmtKind::FnCall: return fn_call(scope, s.as<FnCallExpr>(), s.own_pos());
      case StmtKind::Block: return block(scope, s.as<BlockNode>().block.statements, true);
      case StmtKind::If: {
        const auto& f = s.as<FlowControl>();
        bool c = false;
        KW_ECHECK(bool_condition(scope, f.expr, c));
        return block(scope, c ? f.body.statements : f.branch.statements, true);
      }
      case StmtKind::While: return while_loop(scope, s.as<FlowControl>());
      case StmtKind::Do: return do_loop(scope, s.as<FlowControl>(), (s.flags() & node_flags::kNegated) != 0);
      case StmtKind::For: return for_loop(scope, s.as<ForNode>());
      case StmtKind::Switch: return switch_stmt(scope, s.as<SwitchNode>());
      case StmtKind::Var: return var_stmt(scope, s);
      case StmtKind::Assignment: return assignment(scope, s.as<AssignmentNode>());
      case StmtKind::TryCatch: return try_catch(scope, s.as<FlowControl>());
      case StmtKind::BreakLoop: {
        const auto& node = s.as<ExprStmtNode>();
        Dynamic v;
        if (node.expr) {
          KW_ETRY(x, expr(scope, *node.expr));
          v = std::move(x);
        }
        EvalError e = make_eval_error(K::LoopBreak, s.own_pos());
        e->flag = (s.flags() & node_flags::kBreak) != 0;
        e->value = std::move(v);
        return fail(std::move(e));
      }
      case StmtKind::Return: {
        const auto& node = s.as<ExprStmtNode>();
        Dynamic v;
        if (node.expr) {
          KW_ETRY(x, expr(scope, *node.expr));
          v = flatten(std::move(x));
        }
        if ((s.flags() & node_flags::kBreak) != 0) return fail(runtime_error(std::move(v), s.own_pos()));
        EvalError e = make_eval_error(K::Return, s.own_pos());
        e->value = std::move(v);
        return fail(std::move(e));
      }
      case StmtKind::Import:
      case StmtKind::Export:
      case StmtKind::Share:
        break;
    }
    (void)rewind;
    return fail(system_error("import, export and shared variables are not supported by this evaluator yet"));
  }

  static bool is_unit_or_true(const Expr& e) {
    return e.kind() == ExprKind::Unit || (e.kind() == ExprKind::BoolConstant && e.bool_value());
  }

  EvalResult while_loop(VariableScope& scope, const FlowControl& f) {
    const bool unconditional = is_unit_or_true(f.expr);
    const Position body_pos = f.body.span.start;
    for (;;) {
      if (!unconditional) {
        bool c = false;
        KW_ECHECK(bool_condition(scope, f.expr, c));
        if (!c) return Dynamic();
      }
      if (f.body.statements.empty()) {
        if (unconditional) KW_ECHECK(track(body_pos));
        continue;
      }
      if (auto out = loop_outcome(block(scope, f.body.statements, true))) return std::move(*out);
    }
  }

  EvalResult do_loop(VariableScope& scope, const FlowControl& f, bool until) {
    for (;;) {
      if (!f.body.statements.empty()) {
        if (auto out = loop_outcome(block(scope, f.body.statements, true))) return std::move(*out);
      }
      bool c = false;
      KW_ECHECK(bool_condition(scope, f.expr, c));
      if (c == until) return Dynamic();
    }
  }

  // Iteration of ranges, arrays and strings; a stand-in until iterators are
  // registered by packages.
  EvalResult for_loop(VariableScope& scope, const ForNode& node) {
    const std::uint64_t needed = node.counter ? 2 : 1;
    if (scope.len() + needed > engine_.max_variables) return fail(K::ErrorTooManyVariables, node.var.pos);
    KW_ETRY(raw, expr(scope, node.flow.expr));
    const Dynamic value = flatten(std::move(raw));
    std::vector<Dynamic> items;  // only for arrays and strings
    const IntRange* range = nullptr;
    switch (value.tag()) {
      case DynamicTag::Custom: range = &value.as_range(); break;
      case DynamicTag::Array: items = value.as_array(); break;
      case DynamicTag::Str: {
        const std::string& text = value.as_string().str();
        for (std::size_t i = 0; i < text.size();) {
          const auto step = internal::decode_utf8(text, i);
          items.push_back(Dynamic::from_char(step.c));
          i += step.len == 0 ? 1 : step.len;
        }
        break;
      }
      default:
        return fail(K::ErrorFor, expr_start_position(node.flow.expr));
    }
    const std::size_t scope_len = scope.len();
    if (node.counter) scope.push(node.counter->name, ValueAccess::Writable, Dynamic::from_int(0));
    scope.push(node.var.name, ValueAccess::Writable, Dynamic());
    const std::size_t var_slot = scope.len() - 1;
    const Position body_pos = node.flow.body.span.start;
    EvalResult result = Dynamic();
    std::int64_t k = 0;
    auto visit = [&](Dynamic item) -> std::optional<EvalResult> {
      if (node.counter) scope.values[var_slot - 1] = Dynamic::from_int(k);
      if (k == std::numeric_limits<std::int64_t>::max()) {
        return EvalResult(fail(eval_error_with(K::ErrorArithmetic, "for-loop counter overflow: " + std::to_string(k),
                                               {}, node.var.pos)));
      }
      ++k;
      if (node.flow.body.statements.empty()) {
        auto t = track(body_pos);
        if (!t) return EvalResult(std::unexpected(std::move(t.error())));
        return std::nullopt;
      }
      scope.values[var_slot] = std::move(item);
      return loop_outcome(block(scope, node.flow.body.statements, true));
    };
    if (range != nullptr) {
      std::optional<EvalResult> out;
      const bool empty = range->inclusive ? (range->exhausted || range->start > range->end)
                                          : range->start >= range->end;
      if (!empty) {
        const std::int64_t last = range->inclusive ? range->end : range->end - 1;
        for (std::int64_t i = range->start;; ++i) {
          out = visit(Dynamic::from_int(i));
          if (out || i == last) break;
        }
      }
      if (out) result = std::move(*out);
    } else {
      for (Dynamic& item : items) {
        if (auto out = visit(std::move(item))) {
          result = std::move(*out);
          break;
        }
      }
    }
    scope.rewind(scope_len);
    return result;
  }

  EvalResult guard_true(VariableScope& scope, const Expr& guard, bool& matched) {
    if (guard.kind() == ExprKind::BoolConstant) {
      matched = guard.bool_value();
      return Dynamic();
    }
    return bool_condition(scope, guard, matched);
  }

  EvalResult switch_stmt(VariableScope& scope, const SwitchNode& node) {
    KW_ETRY(raw, expr(scope, node.item));
    const Dynamic value = flatten(std::move(raw));
    const SwitchCasesCollection& c = node.cases;
    std::optional<std::size_t> chosen;
    if (is_hashable(value)) {
      EngineHasher h;
      hash_dynamic(value, h);
      if (auto it = c.cases.find(h.finish()); it != c.cases.end()) {
        for (std::size_t index : it->second) {
          bool m = false;
          KW_ECHECK(guard_true(scope, c.expressions[index].condition, m));
          if (m) {
            chosen = index;
            break;
          }
        }
      }
      if (!chosen && value.tag() == DynamicTag::Int) {
        const std::int64_t n = value.as_int();
        for (const CaseRange& r : c.ranges) {
          const bool inside = n >= r.start && (r.inclusive ? n <= r.end : n < r.end);
          if (!inside) continue;
          bool m = false;
          KW_ECHECK(guard_true(scope, c.expressions[r.index].condition, m));
          if (m) {
            chosen = r.index;
            break;
          }
        }
      }
    }
    if (!chosen) chosen = c.def_case;
    if (!chosen) return Dynamic();
    return expr(scope, c.expressions[*chosen].expr);
  }

  EvalResult var_stmt(VariableScope& scope, const Stmt& s) {
    const auto& node = s.as<VarNode>();
    const bool constant = (s.flags() & node_flags::kConstant) != 0;
    if ((engine_.options & lang_options::kShadowingAllowed) == 0 && scope.find(node.name.name.view()) != nullptr) {
      return fail(eval_error_with(K::ErrorVariableExists, node.name.name.str(), {}, s.own_pos()));
    }
    Dynamic* slot = scope.from_end(node.index);
    if (slot == nullptr && scope.len() >= engine_.max_variables) return fail(K::ErrorTooManyVariables, s.own_pos());
    KW_ETRY(raw, expr(scope, node.init));
    Dynamic v = flatten(std::move(raw));
    const ValueAccess mode = constant ? ValueAccess::Constant : ValueAccess::Writable;
    slot = scope.from_end(node.index);
    if (slot != nullptr) {
      v.set_access_mode(mode);
      *slot = std::move(v);
    } else {
      scope.push(node.name.name, mode, std::move(v));
    }
    return Dynamic();
  }

  // The stored slot a variable names, or nullptr.
  Dynamic* variable_slot(VariableScope& scope, const Expr& e) {
    const auto& v = e.as<VariableNode>();
    const std::uint64_t index = e.byte1() != 0 ? e.byte1() : v.index;
    if (index != 0) {
      if (Dynamic* slot = scope.from_end(index)) return slot;
    }
    return scope.find(v.name.view());
  }

  EvalResult assignment(VariableScope& scope, const AssignmentNode& node) {
    if (node.lhs.kind() != ExprKind::Variable) {
      return fail(system_error("assignment through dot or index chains is not supported by this evaluator yet"));
    }
    KW_ETRY(raw, expr(scope, node.rhs));
    Dynamic value = flatten(std::move(raw));
    KW_ECHECK(track(node.lhs.pos()));
    const auto& var = node.lhs.as<VariableNode>();
    if (!var.ns.empty()) return fail(eval_error_with(K::ErrorAssignmentToConstant, var.name.str(), {}, node.lhs.pos()));
    Dynamic* slot = variable_slot(scope, node.lhs);
    if (slot == nullptr) {
      if (script_fn_named(var.name.view()) != nullptr) {
        return fail(eval_error_with(K::ErrorAssignmentToConstant, var.name.str(), {}, node.lhs.pos()));
      }
      return fail(eval_error_with(K::ErrorVariableNotFound, var.name.str(), {}, node.lhs.pos()));
    }
    Dynamic* target = slot;
    if (target->tag() == DynamicTag::Shared) target = &target->as_shared_mut().value;
    if (slot->access() == ValueAccess::Constant || target->access() == ValueAccess::Constant) {
      return fail(eval_error_with(K::ErrorAssignmentToConstant, var.name.str(), {}, node.lhs.pos()));
    }
    if (node.op.op_assign == TokenKind::Equals) {
      *target = std::move(value);
      return Dynamic();
    }
    auto r = apply_binary_builtin(node.op.op, *target, value, engine_.tokens.max_string_size);
    if (!r) {
      return fail(eval_error_with(K::ErrorFunctionNotFound,
                                  node.op.op_assign_syntax + " (" + arg_type_text(*target) + ", " +
                                      arg_type_text(value) + ")",
                                  {}, node.op.pos));
    }
    if (!*r) {
      EvalError e = std::move(r->error());
      fill_error_position(*e, node.op.pos);
      return fail(std::move(e));
    }
    *target = std::move(**r);
    return Dynamic();
  }

  EvalResult try_catch(VariableScope& scope, const FlowControl& f) {
    auto r = block(scope, f.body.statements, true);
    if (r) return r;
    EvalError err = std::move(r.error());
    if (is_control_flow(*err) || !is_catchable(*err)) return fail(std::move(err));
    const std::size_t scope_len = scope.len();
    if (f.expr.kind() == ExprKind::Variable) {
      Dynamic caught;
      if (innermost_error(*err).kind == K::ErrorRuntime) {
        caught = innermost_error(*err).value;
      } else {
        Map m;
        const Position pos = take_error_position(*err);
        m["message"] = Dynamic::from_string(err->message());
        if (!pos.is_none()) {
          m["line"] = Dynamic::from_int(pos.line());
          m["position"] = Dynamic::from_int(pos.pos());
        }
        dump_error_fields(*err, m);
        caught = Dynamic::from_map(std::move(m));
      }
      if (scope.len() >= engine_.max_variables) return fail(K::ErrorTooManyVariables, f.expr.pos());
      scope.push(f.expr.as<VariableNode>().name, ValueAccess::Writable, std::move(caught));
    }
    auto c = block(scope, f.branch.statements, true);
    scope.rewind(scope_len);
    if (c) return Dynamic();
    EvalAltResult& ce = *c.error();
    if (ce.kind == K::ErrorRuntime && flatten(ce.value).tag() == DynamicTag::Unit) {
      set_error_position(*err, ce.pos);
      return fail(std::move(err));
    }
    return c;
  }

  // ---- Expressions ----

  EvalResult expr(VariableScope& scope, const Expr& e) {
    DepthGuard guard(*this);
    if (guard.too_deep()) return fail(K::ErrorStackOverflow, e.pos());
    KW_ECHECK(track(e.pos()));
    switch (e.kind()) {
      case ExprKind::DynamicConstant: return e.as<ConstantNode>().value;
      case ExprKind::BoolConstant: return Dynamic::from_bool(e.bool_value());
      case ExprKind::IntegerConstant: return Dynamic::from_int(e.int_value());
      case ExprKind::FloatConstant: return Dynamic::from_float(e.float_value());
      case ExprKind::CharConstant: return Dynamic::from_char(e.char_value());
      case ExprKind::StringConstant: return Dynamic::from_string(e.string_value());
      case ExprKind::Unit: return Dynamic();
      case ExprKind::InterpolatedString: {
        std::string text;
        for (const Expr& part : e.items()) {
          KW_ETRY(v, expr(scope, part));
          const Dynamic flat = flatten(std::move(v));
          text += display_dynamic(flat);
          KW_ECHECK(check_data_size(engine_, Sizes{0, 0, text.size()}, part.pos()));
        }
        return Dynamic::from_string(ImmutableString(std::move(text)));
      }
      case ExprKind::Array: {
        Array out;
        const auto& items = e.items();
        out.reserve(items.size());
        const bool limited = any_data_limit(engine_);
        Sizes total;
        for (const Expr& item : items) {
          KW_ETRY(v, expr(scope, item));
          Dynamic flat = flatten(std::move(v));
          if (limited) {
            total.arrays += 1;
            measure(flat, total, 0);
            KW_ECHECK(check_data_size(engine_, total, item.pos()));
          }
          out.push_back(std::move(flat));
        }
        return Dynamic::from_array(std::move(out));
      }
      case ExprKind::Map: {
        const auto& node = e.as<MapNode>();
        Map out = node.templ;
        const bool limited = any_data_limit(engine_);
        Sizes total;
        for (const auto& [key, value_expr] : node.entries) {
          KW_ETRY(v, expr(scope, value_expr));
          Dynamic flat = flatten(std::move(v));
          if (limited) {
            total.maps += 1;
            measure(flat, total, 0);
            KW_ECHECK(check_data_size(engine_, total, value_expr.pos()));
          }
          out[key.name.str()] = std::move(flat);
        }
        return Dynamic::from_map(std::move(out));
      }
      case ExprKind::Variable: return variable(scope, e);
      case ExprKind::ThisPtr: return fail(K::ErrorUnboundThis, e.pos());
      case ExprKind::Stmt: return block(scope, e.as<BlockNode>().block.statements, true);
      case ExprKind::FnCall: return fn_call(scope, e.as<FnCallExpr>(), e.pos());
      case ExprKind::And:
      case ExprKind::Or: {
        const bool is_and = e.kind() == ExprKind::And;
        for (const Expr& operand : e.as<ExprListNode>().items) {
          bool b = false;
          KW_ECHECK(bool_condition(scope, operand, b));
          if (b != is_and) return Dynamic::from_bool(b);
        }
        return Dynamic::from_bool(is_and);
      }
      case ExprKind::Coalesce: {
        for (const Expr& operand : e.as<ExprListNode>().items) {
          KW_ETRY(v, expr(scope, operand));
          const bool unit = v.tag() == DynamicTag::Unit ||
                            (v.tag() == DynamicTag::Shared && v.as_shared().borrow >= 0 &&
                             v.as_shared().value.tag() == DynamicTag::Unit);
          if (!unit) return v;
        }
        return Dynamic();
      }
      case ExprKind::Dot:
      case ExprKind::Index:
        return fail(system_error("dot and index chains are not supported by this evaluator yet"));
      case ExprKind::Custom:
      case ExprKind::Property:
      case ExprKind::MethodCall:
        break;
    }
    return fail(system_error("expression cannot be evaluated here: " + dump_expr(e)));
  }

  const ScriptFnDef* script_fn_named(std::string_view name) const {
    for (const auto& f : ast_.lib) {
      if (f->name.view() == name) return f.get();
    }
    return nullptr;
  }

  const ScriptFnDef* script_fn(std::string_view name, std::size_t arity) const {
    for (const auto& f : ast_.lib) {
      if (f->params.size() == arity && f->name.view() == name) return f.get();
    }
    return nullptr;
  }

  EvalResult variable(VariableScope& scope, const Expr& e) {
    const auto& v = e.as<VariableNode>();
    if (!v.ns.empty()) {
      const Position at = v.ns.path.front().pos;
      if (v.ns.path.size() == 1 && v.ns.path.front().name.view() == "global") {
        return fail(eval_error_with(K::ErrorVariableNotFound, "global::" + v.name.str(), {}, at));
      }
      return fail(eval_error_with(K::ErrorModuleNotFound, v.ns.text(), {}, at));
    }
    if (e.byte1() == 0 && script_fn_named(v.name.view()) != nullptr) {
      FnPtr f;
      f.name = v.name;
      return Dynamic::from_fn_ptr(std::move(f));
    }
    if (Dynamic* slot = variable_slot(scope, e)) return *slot;
    return fail(eval_error_with(K::ErrorVariableNotFound, v.name.str(), {}, e.pos()));
  }

  EvalResult fn_call(VariableScope& scope, const FnCallExpr& call, Position pos) {
    if (call.op_token && call.args.size() == 2 && call.ns.empty()) {
      KW_ETRY(x, expr(scope, call.args[0]));
      KW_ETRY(y, expr(scope, call.args[1]));
      Dynamic a = flatten(std::move(x));
      Dynamic b = flatten(std::move(y));
      if (auto r = apply_binary_builtin(call.op_token->kind, a, b, engine_.tokens.max_string_size)) {
        if (!*r) fill_error_position(*r->error(), pos);
        return std::move(*r);
      }
      std::vector<Dynamic> args;
      args.push_back(std::move(a));
      args.push_back(std::move(b));
      return call_function(call, std::move(args), pos);
    }
    if (call.op_token && call.args.size() == 1 && call.ns.empty()) {
      KW_ETRY(x, expr(scope, call.args[0]));
      Dynamic a = flatten(std::move(x));
      if (auto r = apply_unary_builtin(call.op_token->kind, a)) {
        if (!*r) fill_error_position(*r->error(), pos);
        return std::move(*r);
      }
      std::vector<Dynamic> args;
      args.push_back(std::move(a));
      return call_function(call, std::move(args), pos);
    }
    std::vector<Dynamic> args;
    args.reserve(call.args.size());
    for (const Expr& a : call.args) {
      KW_ETRY(v, expr(scope, a));
      args.push_back(std::move(v));
    }
    return call_function(call, std::move(args), pos);
  }

  EvalResult call_function(const FnCallExpr& call, std::vector<Dynamic> args, Position pos) {
    if (!call.ns.empty()) {
      return fail(eval_error_with(K::ErrorModuleNotFound, call.ns.text(), {}, call.ns.path.front().pos));
    }
    if (call.hash.script) {
      if (const ScriptFnDef* def = script_fn(call.name.view(), args.size())) {
        return call_script_fn(*def, std::move(args), pos);
      }
    }
    std::string sig = call.name.str() + " (";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) sig += ", ";
      sig += arg_type_text(args[i]);
    }
    sig += ")";
    return fail(eval_error_with(K::ErrorFunctionNotFound, std::move(sig), {}, pos));
  }

  EvalResult call_script_fn(const ScriptFnDef& def, std::vector<Dynamic> args, Position pos) {
    if (def.body.statements.empty()) return Dynamic();
    KW_ECHECK(track(pos));
    ++call_depth_;
    struct Lower {
      std::uint64_t& d;
      ~Lower() { --d; }
    } lower{call_depth_};
    if (call_depth_ > engine_.max_call_levels) return fail(K::ErrorStackOverflow, pos);
    if (def.params.size() > engine_.max_variables) return fail(K::ErrorTooManyVariables, pos);
    VariableScope scope;
    for (std::size_t i = 0; i < def.params.size() && i < args.size(); ++i) {
      scope.push(def.params[i], ValueAccess::Writable, std::move(args[i]));
    }
    auto r = block(scope, def.body.statements, true);
    if (r) return r;
    EvalError e = std::move(r.error());
    if (e->kind == K::Return) return std::move(e->value);
    if (e->kind == K::Exit || is_system_error(*e)) {
      set_error_position(*e, pos);
      return fail(std::move(e));
    }
    const std::string source = ast_.source ? ast_.source->str() : std::string();
    return fail(in_function_call(def.name.str(), source, std::move(e), pos));
  }

  const Engine& engine_;
  const Ast& ast_;
  std::uint64_t op_count_ = 0;
  std::uint64_t call_depth_ = 0;
  std::uint64_t block_depth_ = 0;
  std::uintptr_t stack_base_ = stack_mark();
};

}  // namespace

EvalResult run_ast(const Engine& engine, const Ast& ast, RunStats& stats) {
  Run run(engine, ast);
  VariableScope scope;
  EvalResult result;
  try {
    result = run.top_level(scope);
  } catch (const std::bad_alloc&) {
    result = std::unexpected(system_error("out of memory"));
  } catch (const std::exception& e) {
    result = std::unexpected(system_error(e.what()));
  }
  stats.operations = run.op_count();
  return result;
}

EvalResult run_ast(const Engine& engine, const Ast& ast) {
  RunStats stats;
  return run_ast(engine, ast, stats);
}

EvalResult eval_script(Engine& engine, std::string_view text) {
  auto ast = compile(engine, text);
  if (!ast) return std::unexpected(std::move(ast.error()));
  return run_ast(engine, *ast);
}

}  // namespace knotwarden::engine
