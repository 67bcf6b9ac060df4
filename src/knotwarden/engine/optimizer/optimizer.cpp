#include "knotwarden/engine/optimizer/optimizer.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "knotwarden/engine/eval/builtin_ops.hpp"
#include "knotwarden/engine/eval/data_size.hpp"
#include "knotwarden/engine/func/type_name.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/types/identifier.hpp"
#include "knotwarden/engine/types/name_places.hpp"

namespace knotwarden::engine {

// ---- Tests ----

bool expr_is_pure(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::InterpolatedString:
    case ExprKind::Array: return std::ranges::all_of(e.items(), expr_is_pure);
    case ExprKind::Map:
      return std::ranges::all_of(e.as<MapNode>().entries, [](const auto& p) { return expr_is_pure(p.second); });
    case ExprKind::And:
    case ExprKind::Or:
    case ExprKind::Coalesce: return std::ranges::all_of(e.as<ExprListNode>().items, expr_is_pure);
    case ExprKind::Stmt: return std::ranges::all_of(e.as<BlockNode>().block.statements, stmt_is_pure);
    case ExprKind::Variable: return false;
    default: return expr_is_constant(e);
  }
}

namespace {

bool block_is_pure(const StmtBlock& b) { return std::ranges::all_of(b.statements, stmt_is_pure); }

// The value of a `do` condition that ends the loop after its first pass.
bool ends_first_pass(const Expr& cond, bool until) {
  return cond.kind() == ExprKind::BoolConstant && cond.bool_value() == until;
}

}  // namespace

bool stmt_is_pure(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Noop: return true;
    case StmtKind::Expr: {
      const auto& node = s.as<ExprStmtNode>();
      return !node.expr || expr_is_pure(*node.expr);
    }
    case StmtKind::Block: return block_is_pure(s.as<BlockNode>().block);
    case StmtKind::If: {
      const auto& f = s.as<FlowControl>();
      return expr_is_pure(f.expr) && block_is_pure(f.body) && block_is_pure(f.branch);
    }
    case StmtKind::Switch: {
      const auto& node = s.as<SwitchNode>();
      if (!expr_is_pure(node.item)) return false;
      const auto& c = node.cases;
      const auto entry_pure = [&](std::size_t i) {
        return expr_is_pure(c.expressions[i].condition) && expr_is_pure(c.expressions[i].expr);
      };
      for (const auto& [h, list] : c.cases) {
        if (!std::ranges::all_of(list, entry_pure)) return false;
      }
      for (const CaseRange& r : c.ranges) {
        if (!entry_pure(r.index)) return false;
      }
      return !c.def_case || expr_is_pure(c.expressions[*c.def_case].expr);
    }
    case StmtKind::While: {
      const auto& f = s.as<FlowControl>();
      return f.expr.kind() == ExprKind::BoolConstant && !f.expr.bool_value();
    }
    case StmtKind::Do: {
      const auto& f = s.as<FlowControl>();
      return ends_first_pass(f.expr, (s.flags() & node_flags::kNegated) != 0) && block_is_pure(f.body);
    }
    case StmtKind::For: {
      const auto& f = s.as<ForNode>().flow;
      return expr_is_pure(f.expr) && block_is_pure(f.body);
    }
    case StmtKind::TryCatch: {
      const auto& f = s.as<FlowControl>();
      return expr_is_pure(f.expr) && block_is_pure(f.body) && block_is_pure(f.branch);
    }
    default: return false;
  }
}

bool stmt_is_internally_pure(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Var: return expr_is_pure(s.as<VarNode>().init);
    case StmtKind::Import: return expr_is_pure(s.as<ImportNode>().path);
    case StmtKind::Export: return true;
    case StmtKind::Expr: {
      const auto& node = s.as<ExprStmtNode>();
      if (node.expr && node.expr->kind() == ExprKind::Stmt) {
        return std::ranges::all_of(node.expr->as<BlockNode>().block.statements, stmt_is_internally_pure);
      }
      return stmt_is_pure(s);
    }
    default: return stmt_is_pure(s);
  }
}

namespace {

bool is_eval_call(const FnCallExpr& call) { return call.ns.empty() && call.name == "eval"; }

}  // namespace

bool stmt_is_block_dependent(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Var:
    case StmtKind::Import:
    case StmtKind::Export: return true;
    case StmtKind::FnCall: return is_eval_call(s.as<FnCallExpr>());
    case StmtKind::Expr: {
      const auto& node = s.as<ExprStmtNode>();
      if (!node.expr) return false;
      if (node.expr->kind() == ExprKind::FnCall) return is_eval_call(node.expr->as<FnCallExpr>());
      // A custom syntax that may declare variables does so in its block,
      // as `eval` does.
      if (node.expr->kind() == ExprKind::Custom) return node.expr->as<CustomExpr>().scope_may_be_changed;
      if (node.expr->kind() == ExprKind::Stmt) {
        return std::ranges::all_of(node.expr->as<BlockNode>().block.statements, stmt_is_block_dependent);
      }
      return false;
    }
    default: return false;
  }
}

Expr expr_from_value(Dynamic value, Position pos) {
  switch (value.tag()) {
    case DynamicTag::Unit: return Expr::unit(pos);
    case DynamicTag::Bool: return Expr::boolean(value.as_bool(), pos);
    case DynamicTag::Str: return Expr::string(value.as_string(), pos);
    case DynamicTag::Char: return Expr::character(value.as_char(), pos);
    case DynamicTag::Int: return Expr::integer(value.as_int(), pos);
    case DynamicTag::Float: return Expr::floating(value.as_float(), pos);
    default: break;
  }
  auto node = std::make_unique<ConstantNode>();
  node->value = std::move(value);
  return Expr(ExprKind::DynamicConstant, pos, std::move(node));
}

namespace {

// The statement lists the optimizer rewrites in place (a script's body, a
// block's statements): no list is moved out and back, so a long run of
// statements with nothing to rewrite costs no copy of itself.
template <class List>
void erase_at(List& list, std::size_t i) {
  std::move(list.begin() + i + 1, list.end(), list.begin() + i);
  list.pop_back();
}

template <class List>
void truncate(List& list, std::size_t n) {
  while (list.size() > n) list.pop_back();
}

// list[i] replaced by the statements of `inner`.
template <class List, class Inner>
void splice_at(List& list, std::size_t i, Inner inner) {
  if (inner.empty()) {
    erase_at(list, i);
    return;
  }
  const std::size_t old = list.size();
  for (std::size_t k = 1; k < inner.size(); ++k) list.emplace_back();
  std::move_backward(list.begin() + i + 1, list.begin() + old, list.end());
  for (std::size_t k = 0; k < inner.size(); ++k) list[i + k] = std::move(inner[k]);
}

Expr take(Expr& e) { return std::exchange(e, Expr::unit(Position::none())); }

void set_expr_position(Expr& e, Position pos) {
  if (e.kind() == ExprKind::Stmt) {
    e.as<BlockNode>().block.span = Span{pos, Position::none()};
  } else {
    e.set_pos(pos);
  }
}

// The value inside a shared cell, or the value itself.
const Dynamic& opened_value(const Dynamic& v) {
  const Dynamic* p = &v;
  while (p->tag() == DynamicTag::Shared) p = &p->as_shared().value;
  return *p;
}

Stmt expr_stmt(Expr e) {
  auto node = std::make_unique<ExprStmtNode>();
  node->expr = std::move(e);
  return Stmt(StmtKind::Expr, Position::none(), std::move(node));
}

Stmt block_stmt(StmtBlock b) {
  const Position at = b.span.start;
  auto node = std::make_unique<BlockNode>();
  node->block = std::move(b);
  return Stmt(StmtKind::Block, at, std::move(node));
}

bool is_value_stmt(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::If:
    case StmtKind::Switch:
    case StmtKind::FnCall:
    case StmtKind::Block:
    case StmtKind::Expr: return true;
    default: return false;
  }
}

bool is_plain_return(const Stmt& s) { return s.kind() == StmtKind::Return && (s.flags() & node_flags::kBreak) == 0; }
bool is_jump(const Stmt& s) { return s.kind() == StmtKind::Return || s.kind() == StmtKind::BreakLoop; }

struct KnownName {
  ImmutableString name;
  std::optional<Dynamic> owned;
  const Dynamic* borrowed = nullptr;
  bool valued() const { return owned || borrowed != nullptr; }
};

// The names in scope, newest last, with the newest entry of each name
// found without searching the ones declared before: a script of many
// declarations, each reading one declared early, would otherwise be
// quadratic to optimize.
//
// Only a name whose value is known, or one that hides such a name, is
// recorded: a lookup asks only for known values, and an unknown name
// that hides nothing answers a lookup as no entry at all does. Most
// declarations hold values known only at run time, so a script of many
// of them records (and hashes into the index) almost none. Positions
// stay those of every name pushed, so a block gives back what it pushed
// by the size it had on entry.
class KnownNames {
 public:
  void push_back(KnownName known) {
    if (!known.valued()) {
      push_unknown(known.name);
      return;
    }
    ++valued_;
    record(std::move(known));
  }
  // A name whose value the optimizer cannot know.
  void push_unknown(const ImmutableString& name) {
    if (valued_ != 0) record_if_hiding(name);
    ++size_;
  }
  // n such names, `name_of(i)` the i-th: while no value is known they
  // hide nothing, and are only counted.
  template <class NameOf>
  void push_unknowns(std::size_t n, NameOf name_of) {
    if (valued_ == 0) {
      size_ += n;
      return;
    }
    for (std::size_t i = 0; i < n; ++i) push_unknown(name_of(i));
  }
  // Only ever shrinks.
  void resize(std::size_t n) {
    while (!entries_.empty() && entries_.back().at >= n) {
      const Entry& last = entries_.back();
      places_.set_newest(last.record, last.previous);
      if (last.known.valued()) --valued_;
      entries_.pop_back();
    }
    size_ = n;
  }
  std::size_t size() const { return size_; }
  const KnownName* newest(std::string_view name) const {
    if (valued_ == 0) return nullptr;
    const std::uint32_t at = places_.newest(name);
    return at == NamePlaces::kNoPlace ? nullptr : &entries_[at].known;
  }

 private:
  struct Entry {
    KnownName known;
    std::size_t at;          // its position among every name pushed
    std::uint32_t record;    // its name's record
    std::uint32_t previous;  // the name's place before this entry
  };

  [[gnu::noinline]] void record_if_hiding(const ImmutableString& name) {
    const KnownName* hidden = newest(name.view());
    if (hidden != nullptr && hidden->valued()) record(KnownName{name, std::nullopt, nullptr});
  }
  void record(KnownName known) {
    const std::uint32_t record = places_.record_of(known.name);
    const auto place = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{std::move(known), size_++, record, places_.set_newest(record, place)});
  }

  std::vector<Entry> entries_;
  NamePlaces places_;
  std::size_t size_ = 0;
  // Recorded entries with a known value: while there are none, no name
  // needs recording or looking up.
  std::size_t valued_ = 0;
};

struct OptContext {
  Engine& engine;
  OptLevel level;
  std::span<const std::shared_ptr<const Module>> lib;
  KnownNames names;
  bool changed = false;
  bool substitute = true;

  const Dynamic* find_constant(std::string_view name) const {
    const KnownName* known = names.newest(name);
    if (known == nullptr) return nullptr;
    if (known->owned) return &*known->owned;
    return known->borrowed;
  }
  // A value the limits of a run would refuse is left to the run, which
  // reports it where it arises.
  bool within_limits(const Dynamic& v) const { return check_value_size(engine, v).has_value(); }
};

// Literals a run would refuse as over a data-size limit: an expression or
// statement holding one has an effect (the error), pure as it looks.
bool literals_fit(const Engine& engine, const Stmt& s);
bool literals_fit(const Engine& engine, const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Array:
    case ExprKind::Map:
    case ExprKind::InterpolatedString:
      if (expr_is_constant(e)) {
        auto v = expr_literal_value(e);
        return !v || check_value_size(engine, *v).has_value();
      }
      if (e.kind() == ExprKind::Map) {
        return std::ranges::all_of(e.as<MapNode>().entries,
                                   [&](const auto& p) { return literals_fit(engine, p.second); });
      }
      return std::ranges::all_of(e.items(), [&](const Expr& x) { return literals_fit(engine, x); });
    case ExprKind::And:
    case ExprKind::Or:
    case ExprKind::Coalesce:
      return std::ranges::all_of(e.as<ExprListNode>().items, [&](const Expr& x) { return literals_fit(engine, x); });
    case ExprKind::Stmt:
      return std::ranges::all_of(e.as<BlockNode>().block.statements,
                                 [&](const Stmt& x) { return literals_fit(engine, x); });
    default: return true;
  }
}

bool block_fits(const Engine& engine, const StmtBlock& b) {
  return std::ranges::all_of(b.statements, [&](const Stmt& x) { return literals_fit(engine, x); });
}

bool literals_fit(const Engine& engine, const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Expr:
    case StmtKind::Return:
    case StmtKind::BreakLoop: {
      const auto& node = s.as<ExprStmtNode>();
      return !node.expr || literals_fit(engine, *node.expr);
    }
    case StmtKind::Block: return block_fits(engine, s.as<BlockNode>().block);
    case StmtKind::If:
    case StmtKind::While:
    case StmtKind::Do:
    case StmtKind::TryCatch: {
      const auto& f = s.as<FlowControl>();
      return literals_fit(engine, f.expr) && block_fits(engine, f.body) && block_fits(engine, f.branch);
    }
    case StmtKind::For: {
      const auto& f = s.as<ForNode>().flow;
      return literals_fit(engine, f.expr) && block_fits(engine, f.body);
    }
    case StmtKind::Var: return literals_fit(engine, s.as<VarNode>().init);
    case StmtKind::Import: return literals_fit(engine, s.as<ImportNode>().path);
    case StmtKind::Switch: {
      const auto& node = s.as<SwitchNode>();
      return literals_fit(engine, node.item) && std::ranges::all_of(node.cases.expressions, [&](const GuardedExpr& g) {
               return literals_fit(engine, g.condition) && literals_fit(engine, g.expr);
             });
    }
    default: return true;
  }
}

// An expression the optimizer has nothing to rewrite in.
bool expr_is_leaf(ExprKind k) {
  switch (k) {
    case ExprKind::DynamicConstant: case ExprKind::BoolConstant: case ExprKind::IntegerConstant:
    case ExprKind::FloatConstant: case ExprKind::CharConstant: case ExprKind::StringConstant:
    case ExprKind::Unit: case ExprKind::ThisPtr: case ExprKind::Property:
      return true;
    default:
      return false;
  }
}

class Optimizer {
 public:
  explicit Optimizer(OptContext& st) : st_(st) {}

  template <class List>
  void block(List& list, bool keep_result, bool nested, bool unwrap_return);
  void stmt(Stmt& s, bool keep_result);
  // Most expressions a script is made of are leaves with nothing to fold:
  // they do not enter the general rewrite, whose frame (holding every
  // rewrite's temporaries) is poisoned and cleared on each call under the
  // sanitizers.
  void expr(Expr& e, bool chaining) {
    if (!expr_is_leaf(e.kind())) rewrite(e, chaining);
  }
  void rewrite(Expr& e, bool chaining);

 private:
  void changed() { st_.changed = true; }
  bool substitute_variable(Expr& e);
  const Dynamic* constant_map_of(const Expr& variable) const;
  bool unit_before_safe_link(Expr& e);
  void chain_links(Expr* e);
  void dot(Expr& e);
  void index(Expr& e);
  void interpolated(Expr& e);
  void chain(Expr& e, bool is_and);
  void coalesce(Expr& e);
  void fn_call(Expr& e);
  void args_step(FnCallExpr& call);
  bool fold_basic_call(Expr& e);
  void if_stmt(Stmt& s, bool keep_result);
  void switch_stmt(Stmt& s, bool keep_result);
  bool switch_constant(Stmt& s, bool keep_result);
  void promote_case(Stmt& s, SwitchCasesCollection& c, std::size_t index, Position at);
  StmtBlock case_body(std::optional<std::size_t> def_case, SwitchCasesCollection& c);
  void sub_block(StmtBlock& b, bool keep_result, bool nested, bool unwrap_return) {
    block(b.statements, keep_result, nested, unwrap_return);
  }
  // Block purity: with `nested`, no effect outside the block.
  // A declaration changes its scope, so it is never pure (the tests below
  // say so too; each list of declarations asks them several times).
  bool block_pure(const Stmt& s, bool nested) const {
    if (s.kind() == StmtKind::Var && (!nested || st_.engine.var_def_filter)) return false;
    return (nested ? stmt_is_internally_pure(s) : stmt_is_pure(s)) && literals_fit(st_.engine, s);
  }
  bool pure(const Stmt& s) const {
    return s.kind() != StmtKind::Var && stmt_is_pure(s) && literals_fit(st_.engine, s);
  }
  bool pure(const Expr& e) const { return expr_is_pure(e) && literals_fit(st_.engine, e); }

  OptContext& st_;
};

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

// A literal node: the constant kinds come first among the kinds.
bool is_literal(const Expr& e) { return e.kind() <= ExprKind::StringConstant || e.kind() == ExprKind::Unit; }

void Optimizer::args_step(FnCallExpr& call) {
  // A plain call may take its first argument by reference (a method-style
  // function changing a variable, refused for a constant), so a variable
  // there stays a variable.
  const bool first_by_ref = !call.op_token;
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    Expr& a = call.args[i];
    if (a.kind() == ExprKind::Variable) {
      // Most arguments are variables: their rewrite is a lookup, without
      // the general rewrite's frame.
      if ((i == 0 && first_by_ref) || !substitute_variable(a)) continue;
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

bool valid_pointer_name(std::string_view text) {
  return is_identifier_text(text) && !reserved_word_flags(text).reserved && !lookup_symbol(text);
}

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

// ---- Statements ----

void Optimizer::if_stmt(Stmt& s, bool keep_result) {
  auto& f = s.as<FlowControl>();
  // Both blocks empty: the condition stays in an `if`, whose run still
  // tests it for being a boolean.
  if (f.expr.kind() == ExprKind::BoolConstant) {
    changed();
    StmtBlock& taken = f.expr.bool_value() ? f.body : f.branch;
    if (!f.expr.bool_value() && taken.statements.empty()) {
      s = Stmt(StmtKind::Noop, f.expr.pos());
      return;
    }
    StmtBlock b = std::move(taken);
    sub_block(b, keep_result, true, false);
    if (b.statements.empty()) {
      s = Stmt(StmtKind::Noop, b.span.start);
    } else {
      s = block_stmt(std::move(b));
    }
    return;
  }
  if (f.body.statements.size() == 1 && f.branch.statements.empty() && f.body.statements.front().kind() == StmtKind::If &&
      f.body.statements.front().as<FlowControl>().branch.statements.empty()) {
    changed();
    Stmt inner = std::move(f.body.statements.front());
    auto& g = inner.as<FlowControl>();
    StmtBlock body = std::move(g.body);
    sub_block(body, keep_result, true, false);
    Expr inner_cond = take(g.expr);
    expr(inner_cond, false);
    if (f.expr.kind() == ExprKind::And) {
      f.expr.as<ExprListNode>().items.push_back(std::move(inner_cond));
    } else {
      expr(f.expr, false);
      auto list = std::make_unique<ExprListNode>();
      list->items.push_back(take(f.expr));
      list->items.push_back(std::move(inner_cond));
      f.expr = Expr(ExprKind::And, s.own_pos(), std::move(list));
    }
    f.body = std::move(body);
    return;
  }
  expr(f.expr, false);
  sub_block(f.body, keep_result, true, false);
  sub_block(f.branch, keep_result, true, false);
}

StmtBlock Optimizer::case_body(std::optional<std::size_t> def_case, SwitchCasesCollection& c) {
  if (!def_case) return StmtBlock{};
  Stmt st = expr_stmt(take(c.expressions[*def_case].expr));
  stmt(st, true);
  return stmt_into_block(std::move(st));
}

void Optimizer::promote_case(Stmt& s, SwitchCasesCollection& c, std::size_t index, Position at) {
  changed();
  GuardedExpr& entry = c.expressions[index];
  if (entry.condition.kind() == ExprKind::BoolConstant && entry.condition.bool_value()) {
    Stmt st = expr_stmt(take(entry.expr));
    stmt(st, true);
    s = std::move(st);
    return;
  }
  Expr cond = take(entry.condition);
  expr(cond, false);
  auto flow = std::make_unique<FlowControl>();
  flow->expr = std::move(cond);
  flow->body = stmt_into_block(expr_stmt(take(entry.expr)));
  flow->branch = case_body(c.def_case, c);
  s = Stmt(StmtKind::If, at, std::move(flow));
}

bool is_true(const Expr& e) { return e.kind() == ExprKind::BoolConstant && e.bool_value(); }
bool is_false(const Expr& e) { return e.kind() == ExprKind::BoolConstant && !e.bool_value(); }

// A switch on a constant value becomes the case it would choose, when that
// choice needs no guard evaluated at run time before it.
bool Optimizer::switch_constant(Stmt& s, bool keep_result) {
  (void)keep_result;
  auto& node = s.as<SwitchNode>();
  if (node.item.kind() != ExprKind::DynamicConstant) return false;
  const Dynamic& v = node.item.as<ConstantNode>().value;
  if (!is_hashable(v)) return false;
  const DynamicTag tag = opened_value(v).tag();
  // Ranges hold integers and compare floats; other numbers are left to the run.
  if (tag == DynamicTag::Decimal) return false;
  SwitchCasesCollection& c = node.cases;
  const Position at = expr_start_position(node.item);
  EngineHasher h;
  hash_dynamic(v, h);
  if (auto it = c.cases.find(h.finish()); it != c.cases.end() && !it->second.empty()) {
    // The first unconditional case decides when every case before it is
    // known not to match; a guard the run must evaluate first leaves the
    // switch to the run.
    for (std::size_t index : it->second) {
      const Expr& cond = c.expressions[index].condition;
      if (is_true(cond) || (it->second.size() == 1 && !is_false(cond))) {
        const std::size_t chosen = index;
        c.cases.clear();
        promote_case(s, c, chosen, at);
        return true;
      }
      if (!is_false(cond)) return false;
    }
  }
  if (!c.ranges.empty()) {
    if (tag != DynamicTag::Int && tag != DynamicTag::Float) {
      // In no range.
    } else {
      const Dynamic& n = opened_value(v);
      for (const CaseRange& r : c.ranges) {
        bool inside = false;
        if (tag == DynamicTag::Int) {
          const std::int64_t i = n.as_int();
          inside = i >= r.start && (r.inclusive ? i <= r.end : i < r.end);
        } else {
          const double x = n.as_float();
          inside = x >= static_cast<double>(r.start) &&
                   (r.inclusive ? x <= static_cast<double>(r.end) : x < static_cast<double>(r.end));
        }
        if (!inside) continue;
        const Expr& cond = c.expressions[r.index].condition;
        if (is_true(cond)) {
          promote_case(s, c, r.index, at);
          return true;
        }
        if (!is_false(cond)) return false;
      }
    }
  }
  changed();
  if (c.def_case) {
    Stmt st = expr_stmt(take(c.expressions[*c.def_case].expr));
    stmt(st, true);
    s = std::move(st);
  } else {
    StmtBlock b;
    b.span = Span{s.own_pos(), s.own_pos()};
    s = block_stmt(std::move(b));
  }
  return true;
}

void Optimizer::switch_stmt(Stmt& s, bool keep_result) {
  if (switch_constant(s, keep_result)) return;
  auto& node = s.as<SwitchNode>();
  SwitchCasesCollection& c = node.cases;
  expr(node.item, false);
  for (GuardedExpr& g : c.expressions) {
    expr(g.condition, false);
    expr(g.expr, false);
    if (is_false(g.condition) && g.expr.kind() != ExprKind::Unit) {
      g.expr = Expr::unit(g.expr.pos());
      changed();
    }
  }
  for (auto it = c.cases.begin(); it != c.cases.end();) {
    auto& list = it->second;
    base::SmallVector<std::size_t, 2> kept;
    for (std::size_t index : list) {
      if (is_false(c.expressions[index].condition)) {
        changed();
        continue;
      }
      kept.push_back(index);
      if (is_true(c.expressions[index].condition)) break;
    }
    if (kept.size() != list.size()) changed();
    list = std::move(kept);
    if (list.empty()) {
      it = c.cases.erase(it);
      changed();
    } else {
      ++it;
    }
  }
  const std::size_t ranges = c.ranges.size();
  base::SmallVector<CaseRange, 3> kept_ranges;
  for (const CaseRange& r : c.ranges) {
    if (!is_false(c.expressions[r.index].condition)) kept_ranges.push_back(r);
  }
  if (kept_ranges.size() != ranges) {
    c.ranges = std::move(kept_ranges);
    changed();
  }
  if (c.def_case) expr(c.expressions[*c.def_case].expr, false);
  for (std::size_t i = 0; i < c.expressions.size(); ++i) {
    bool used = c.def_case == i;
    for (const auto& [h, list] : c.cases) used = used || std::ranges::find(list, i) != list.end();
    for (const CaseRange& r : c.ranges) used = used || r.index == i;
    if (!used && c.expressions[i].expr.kind() != ExprKind::Unit) {
      c.expressions[i].expr = Expr::unit(c.expressions[i].expr.pos());
      changed();
    }
  }
}

std::optional<TokenKind> op_assign_token_for(std::string_view op) {
  static constexpr std::pair<std::string_view, TokenKind> table[] = {
      {"+", TokenKind::PlusAssign},       {"-", TokenKind::MinusAssign},      {"*", TokenKind::MultiplyAssign},
      {"/", TokenKind::DivideAssign},     {"%", TokenKind::ModuloAssign},     {"**", TokenKind::PowerOfAssign},
      {"<<", TokenKind::LeftShiftAssign}, {">>", TokenKind::RightShiftAssign}, {"|", TokenKind::OrAssign},
      {"^", TokenKind::XOrAssign},        {"&", TokenKind::AndAssign},
  };
  for (const auto& [text, token] : table) {
    if (text == op) return token;
  }
  return std::nullopt;
}

bool plain_variable_named(const Expr& e, std::string_view name) {
  return e.kind() == ExprKind::Variable && e.as<VariableNode>().ns.empty() && e.as<VariableNode>().name.view() == name;
}

void Optimizer::stmt(Stmt& s, bool keep_result) {
  switch (s.kind()) {
    case StmtKind::Noop:
    case StmtKind::Export: return;
    case StmtKind::BreakLoop:
    case StmtKind::Return: {
      auto& node = s.as<ExprStmtNode>();
      if (node.expr) expr(*node.expr, false);
      return;
    }
    case StmtKind::Var:
      if ((s.flags() & node_flags::kConstant) == 0) expr(s.as<VarNode>().init, false);
      return;
    case StmtKind::Import: expr(s.as<ImportNode>().path, false); return;
    case StmtKind::If: if_stmt(s, keep_result); return;
    case StmtKind::While: {
      auto& f = s.as<FlowControl>();
      if (is_false(f.expr)) {
        s = Stmt(StmtKind::Noop, f.expr.pos());
        changed();
        return;
      }
      expr(f.expr, false);
      if (is_true(f.expr)) f.expr = Expr::unit(f.expr.pos());
      sub_block(f.body, false, true, false);
      return;
    }
    case StmtKind::Do: {
      auto& f = s.as<FlowControl>();
      expr(f.expr, false);
      sub_block(f.body, false, true, false);
      return;
    }
    case StmtKind::For: {
      auto& node = s.as<ForNode>();
      expr(node.flow.expr, false);
      // The loop's variables hide any constant of their names.
      const std::size_t known = st_.names.size();
      st_.names.push_unknown(node.var.name);
      if (node.counter) st_.names.push_unknown(node.counter->name);
      sub_block(node.flow.body, false, true, false);
      st_.names.resize(known);
      return;
    }
    case StmtKind::Assignment: {
      auto& node = s.as<AssignmentNode>();
      if (node.op.op_assign == TokenKind::Equals && node.lhs.kind() == ExprKind::Variable &&
          node.lhs.as<VariableNode>().ns.empty() && node.rhs.kind() == ExprKind::FnCall) {
        auto& call = node.rhs.as<FnCallExpr>();
        const auto token = op_assign_token_for(call.name.view());
        if (token && call.ns.empty() && call.op_token && call.args.size() == 2 &&
            plain_variable_named(call.args[0], node.lhs.as<VariableNode>().name.view())) {
          changed();
          node.op = make_op_assignment(*token, node.rhs.pos());
          Expr second = std::move(call.args[1]);
          node.rhs = std::move(second);
          return;
        }
      }
      // The target stays as written: a constant there must still be
      // refused by the run.
      expr(node.rhs, false);
      return;
    }
    case StmtKind::FnCall: {
      const Position at = s.own_pos();
      Expr e(ExprKind::FnCall, at, std::make_unique<FnCallExpr>(std::move(s.as<FnCallExpr>())));
      expr(e, false);
      if (e.kind() == ExprKind::FnCall) {
        const Position pos = e.pos();
        s = Stmt(StmtKind::FnCall, pos, e.take_box());
      } else {
        s = expr_stmt(std::move(e));
      }
      return;
    }
    case StmtKind::Block: {
      StmtBlock& b = s.as<BlockNode>().block;
      sub_block(b, keep_result, true, false);
      if (b.statements.empty()) {
        s = Stmt(StmtKind::Noop, b.span.start);
        changed();
      } else if (b.statements.size() == 1 && !stmt_is_block_dependent(b.statements.front())) {
        Stmt only = std::move(b.statements.front());
        s = std::move(only);
        changed();
      }
      return;
    }
    case StmtKind::TryCatch: {
      auto& f = s.as<FlowControl>();
      if (block_is_pure(f.body) && block_fits(st_.engine, f.body)) {
        StmtBlock b = std::move(f.body);
        sub_block(b, false, true, false);
        s = block_stmt(std::move(b));
        changed();
        return;
      }
      sub_block(f.body, false, true, false);
      const std::size_t known = st_.names.size();
      if (f.expr.kind() == ExprKind::Variable) st_.names.push_unknown(f.expr.as<VariableNode>().name);
      sub_block(f.branch, false, true, false);
      st_.names.resize(known);
      return;
    }
    case StmtKind::Expr: {
      auto& node = s.as<ExprStmtNode>();
      if (!node.expr) return;
      if (node.expr->kind() == ExprKind::Stmt) {
        changed();
        StmtBlock b = std::move(node.expr->as<BlockNode>().block);
        if (b.statements.empty()) {
          s = Stmt(StmtKind::Noop, b.span.start);
          return;
        }
        sub_block(b, true, true, false);
        s = block_stmt(std::move(b));
        return;
      }
      if (node.expr->kind() == ExprKind::FnCall) {
        changed();
        // The statements after an eval in this pass see its scope too.
        if (is_eval_call(node.expr->as<FnCallExpr>())) st_.substitute = false;
        const Position at = node.expr->pos();
        s = Stmt(StmtKind::FnCall, at, node.expr->take_box());
        return;
      }
      expr(*node.expr, false);
      return;
    }
    case StmtKind::Share: {
      auto& entries = s.as<ShareNode>().entries;
      if (entries.empty()) {
        s = Stmt(StmtKind::Noop, Position::none());
        changed();
        return;
      }
      if (!st_.substitute) return;
      base::SmallVector<ShareEntry, 5> kept;
      for (ShareEntry& entry : entries) {
        if (st_.find_constant(entry.name.view()) == nullptr) kept.push_back(std::move(entry));
      }
      if (kept.size() != entries.size()) changed();
      entries = std::move(kept);
      return;
    }
    case StmtKind::Switch: switch_stmt(s, keep_result); return;
  }
}

// ---- Blocks ----

// A declaration of a plain variable from a literal at a function's or a
// script's own level: nothing there rewrites it (a declaration changes its
// scope, so it is never dropped, and its value is no constant to pass on)
// and nothing before it can be dropped on its account.
bool inert_declaration(const Stmt& s) {
  if (s.kind() != StmtKind::Var || s.flags() != 0) return false;
  return expr_is_leaf(s.as<VarNode>().init.kind());
}

template <class List>
void Optimizer::block(List& list, bool keep_result, bool nested, bool unwrap_return) {
  if (list.empty()) return;
  bool dirty = st_.changed;
  // A script's run of such declarations (10^5 of them make a hostile
  // script) is passed over in every pass below but for its names.
  const std::size_t inert =
      nested ? 0 : static_cast<std::size_t>(std::ranges::find_if_not(list, inert_declaration) - list.begin());
  // Nested blocks that declare nothing join the list.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = inert; i < list.size(); ++i) {
      Stmt& s = list[i];
      if (s.kind() != StmtKind::Block) continue;
      auto& inner = s.as<BlockNode>().block.statements;
      if (std::ranges::any_of(inner, stmt_is_block_dependent)) continue;
      splice_at(list, i, std::move(inner));
      merged = true;
      dirty = true;
      break;
    }
  }
  const bool substitute_on_entry = st_.substitute;
  for (;;) {
    st_.changed = false;
    const std::size_t known = st_.names.size();
    // Nothing after a jump runs.
    if (auto jump = std::find_if(list.begin() + inert, list.end(), is_jump); jump != list.end() && jump + 1 != list.end()) {
      truncate(list, static_cast<std::size_t>(jump + 1 - list.begin()));
      changed();
    }
    st_.names.push_unknowns(inert, [&](std::size_t i) -> const ImmutableString& {
      const Stmt& s = list[i];
      return s.as<VarNode>().name.name;
    });
    for (std::size_t i = inert; i < list.size(); ++i) {
      Stmt& s = list[i];
      if (s.kind() == StmtKind::Var) {
        auto& node = s.as<VarNode>();
        expr(node.init, false);
        if ((s.flags() & node_flags::kConstant) != 0 && expr_is_constant(node.init)) {
          st_.names.push_back(KnownName{node.name.name, expr_literal_value(node.init), nullptr});
        } else {
          st_.names.push_unknown(node.name.name);
        }
      } else {
        stmt(s, keep_result && i + 1 == list.size());
      }
    }
    // Statements without effect.
    std::size_t last_effect = inert == 0 ? 0 : inert - 1;
    for (std::size_t i = inert; i < list.size(); ++i) {
      if (!block_pure(list[i], nested)) last_effect = i;
    }
    // One pass that closes the gaps as it goes: erasing statements one by
    // one would move the rest of the list each time (a script of a million
    // bare `1;` statements took minutes). Indices are the list's as it was.
    {
      const std::size_t n = list.size();
      const std::size_t last_droppable = keep_result && n > 0 ? n - 1 : n;  // a kept result stays
      std::size_t kept = inert;
      for (std::size_t i = inert; i < n; ++i) {
        const Stmt& s = list[i];
        // A variable the parser found declared: reading one that is not
        // would fail.
        const bool bare_variable = s.kind() == StmtKind::Expr && s.as<ExprStmtNode>().expr &&
                                   s.as<ExprStmtNode>().expr->kind() == ExprKind::Variable &&
                                   (s.as<ExprStmtNode>().expr->byte1() != 0 ||
                                    s.as<ExprStmtNode>().expr->as<VariableNode>().index != 0);
        const bool drop =
            i < last_droppable && ((block_pure(s, nested) && i >= last_effect) || bare_variable || pure(s));
        if (drop) {
          changed();
          continue;
        }
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
      }
      truncate(list, kept);
    }
    // The end of the list.
    for (;;) {
      if (list.empty()) break;
      Stmt& last = list.back();
      const bool has_value = last.kind() == StmtKind::Return && last.as<ExprStmtNode>().expr.has_value();
      if (!keep_result) {
        if (list.size() == 1 && block_pure(last, nested)) {
          list.clear();
        } else if (unwrap_return && is_plain_return(last) && !has_value) {
          list.pop_back();
        } else if (unwrap_return && is_plain_return(last) && pure(*last.as<ExprStmtNode>().expr)) {
          list.pop_back();
        } else if (block_pure(last, nested)) {
          list.pop_back();
        } else {
          break;
        }
        changed();
        continue;
      }
      if (list.size() == 1 && unwrap_return && is_plain_return(last) && !has_value) {
        list.clear();
      } else if (list.size() == 1 && !is_value_stmt(last) && block_pure(last, nested)) {
        list.clear();
      } else if (list.size() >= 2 && unwrap_return && is_plain_return(last) && !has_value &&
                 !is_value_stmt(list[list.size() - 2])) {
        list.pop_back();
      } else if (unwrap_return && is_plain_return(last)) {
        if (has_value) {
          Expr v = std::move(*last.as<ExprStmtNode>().expr);
          last = expr_stmt(std::move(v));
        } else {
          last = Stmt(StmtKind::Noop, last.own_pos());
        }
      } else if (list.size() >= 2 && last.kind() == StmtKind::Noop && is_value_stmt(list[list.size() - 2])) {
        break;
      } else if (list.size() >= 2 && !is_value_stmt(last) && block_pure(last, nested)) {
        if (is_value_stmt(list[list.size() - 2])) {
          last = Stmt(StmtKind::Noop, last.own_pos());
        } else {
          list.pop_back();
        }
      } else {
        break;
      }
      changed();
    }
    st_.names.resize(known);
    st_.substitute = substitute_on_entry;
    if (!st_.changed) break;
    dirty = true;
  }
  if (dirty) st_.changed = true;
}

OptContext make_context(Engine& engine, std::span<const std::shared_ptr<const Module>> lib, OptLevel level) {
  OptContext st{engine, level, lib, {}, false, true};
  for (auto it = engine.global_modules.rbegin(); it != engine.global_modules.rend(); ++it) {
    for (const auto& [name, value] : (*it)->variables) st.names.push_back({ImmutableString(name), std::nullopt, &value});
  }
  // A host that answers variable reads itself may answer any name, so no
  // name is known to hold a constant.
  if (engine.variable_resolver) st.substitute = false;
  return st;
}

}  // namespace

base::ThinVector<Stmt> optimize_script(Engine& engine, base::ThinVector<Stmt> statements,
                                       std::span<const std::shared_ptr<const Module>> lib, OptLevel level) {
  if (level == OptLevel::Off) return statements;
  OptContext st = make_context(engine, lib, level);
  Optimizer opt(st);
  opt.block(statements, true, false, true);
  return statements;
}

void optimize_function(Engine& engine, ScriptFnDef& fn, std::span<const std::shared_ptr<const Module>> lib,
                       OptLevel level) {
  if (level == OptLevel::Off) return;
  OptContext st = make_context(engine, lib, level);
  // The parameters hide any constant of their names.
  for (const ImmutableString& p : fn.params) st.names.push_unknown(p);
  Optimizer opt(st);
  opt.block(fn.body.statements, true, false, true);
}

}  // namespace knotwarden::engine
