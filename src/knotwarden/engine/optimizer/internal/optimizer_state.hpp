// The vesk optimizer's state and its class: the names known to hold
// constants, the context a rewrite reads, and Optimizer, whose rewrites are
// defined by concern in optimize_expressions.cpp and optimize_statements.cpp.
// Private to optimizer/; relies on the syntax tree, the engine's modules and
// the evaluator's built-in operators.
#pragma once

#include "knotwarden/engine/optimizer/optimizer.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include "knotwarden/engine/ops/builtin_ops.hpp"
#include "knotwarden/engine/ops/data_size.hpp"
#include "knotwarden/engine/func/type_name.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/parser/compile_watch.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/types/identifier.hpp"
#include "knotwarden/engine/types/name_places.hpp"

namespace knotwarden::engine::internal::optimizing {

inline bool block_is_pure(const StmtBlock& b) { return std::ranges::all_of(b.statements, stmt_is_pure); }

// A call of `eval`, which may declare variables in the caller's block.
inline bool is_eval_call(const FnCallExpr& call) { return call.ns.empty() && call.name == "eval"; }

// The statement lists the optimizer rewrites in place (a script's body, a
// block's statements): no list is moved out and back, so a long run of
// statements with nothing to rewrite costs no copy of itself.
template <class List>
inline void erase_at(List& list, std::size_t i) {
  std::move(list.begin() + i + 1, list.end(), list.begin() + i);
  list.pop_back();
}

template <class List>
inline void truncate(List& list, std::size_t n) {
  while (list.size() > n) list.pop_back();
}

// list[i] replaced by the statements of `inner`.
template <class List, class Inner>
inline void splice_at(List& list, std::size_t i, Inner inner) {
  if (inner.empty()) {
    erase_at(list, i);
    return;
  }
  const std::size_t old = list.size();
  for (std::size_t k = 1; k < inner.size(); ++k) list.emplace_back();
  std::move_backward(list.begin() + i + 1, list.begin() + old, list.end());
  for (std::size_t k = 0; k < inner.size(); ++k) list[i + k] = std::move(inner[k]);
}

inline Expr take(Expr& e) { return std::exchange(e, Expr::unit(Position::none())); }

inline void set_expr_position(Expr& e, Position pos) {
  if (e.kind() == ExprKind::Stmt) {
    e.as<BlockNode>().block.span = Span{pos, Position::none()};
  } else {
    e.set_pos(pos);
  }
}

// The value inside a shared cell, or the value itself.
inline const Dynamic& opened_value(const Dynamic& v) {
  const Dynamic* p = &v;
  while (p->tag() == DynamicTag::Shared) p = &p->as_shared().value;
  return *p;
}

inline Stmt expr_stmt(Expr e) {
  auto node = std::make_unique<ExprStmtNode>();
  node->expr = std::move(e);
  return Stmt(StmtKind::Expr, Position::none(), std::move(node));
}

inline Stmt block_stmt(StmtBlock b) {
  const Position at = b.span.start;
  auto node = std::make_unique<BlockNode>();
  node->block = std::move(b);
  return Stmt(StmtKind::Block, at, std::move(node));
}

inline bool is_value_stmt(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::If:
    case StmtKind::Switch:
    case StmtKind::FnCall:
    case StmtKind::Block:
    case StmtKind::Expr: return true;
    default: return false;
  }
}

inline bool is_plain_return(const Stmt& s) { return s.kind() == StmtKind::Return && (s.flags() & node_flags::kBreak) == 0; }
inline bool is_jump(const Stmt& s) { return s.kind() == StmtKind::Return || s.kind() == StmtKind::BreakLoop; }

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
  // Statements the passes over statement lists met (each pass counts its
  // list's), for tests of how the work grows with a script.
  std::size_t statement_visits = 0;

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
inline bool literals_fit(const Engine& engine, const Expr& e) {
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

inline bool block_fits(const Engine& engine, const StmtBlock& b) {
  return std::ranges::all_of(b.statements, [&](const Stmt& x) { return literals_fit(engine, x); });
}

inline bool literals_fit(const Engine& engine, const Stmt& s) {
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
inline bool expr_is_leaf(ExprKind k) {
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
  void constant_value(Expr& init);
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
  // False once the compile's watch stops it: the rest stays as the parser
  // made it.
  bool go_on() {
    CompileWatch* watch = st_.engine.compile_watch;
    return watch == nullptr || watch->tick();
  }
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

}  // namespace knotwarden::engine::internal::optimizing
