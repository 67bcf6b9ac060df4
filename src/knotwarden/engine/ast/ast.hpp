// The syntax tree of a compiled vesk script: Ast, Stmt, Expr and the records
// hanging off them. Every Stmt and Expr is a small record (kind, one byte of
// per-kind data, position, an inline scalar) with any larger payload boxed
// in a node it owns; trees are move-only and owned by their parent. Trees
// are only as deep as the parser's depth limits allow, so the recursive
// walks over them (dump, hashing, destruction) are bounded. Tag values are
// fixed: other code tests them by number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/engine/tokenizer/token.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/immutable_string.hpp"
#include "knotwarden/engine/types/position.hpp"

namespace knotwarden::engine {

// Node flags (8 bits).
namespace node_flags {
inline constexpr std::uint8_t kConstant = 1;
inline constexpr std::uint8_t kExported = 2;
inline constexpr std::uint8_t kNegated = 4;
inline constexpr std::uint8_t kBreak = 8;
}  // namespace node_flags

struct AstNode {
  virtual ~AstNode() = default;
};

enum class ExprKind : std::uint8_t {
  DynamicConstant, BoolConstant, IntegerConstant, FloatConstant, CharConstant, StringConstant,
  InterpolatedString, Array, Map, Unit, Variable, ThisPtr, Property, MethodCall, Stmt, FnCall,
  Dot, Index, And, Or, Coalesce, Custom,
};

enum class StmtKind : std::uint8_t {
  Noop, If, Switch, While, Do, For, Var, Assignment, FnCall, Block, TryCatch, Expr, BreakLoop,
  Return, Import, Export, Share,
};

class Expr {
 public:
  Expr() = default;
  Expr(ExprKind kind, Position pos) : kind_(kind), pos_(pos) {}
  Expr(ExprKind kind, Position pos, std::unique_ptr<AstNode> box)
      : kind_(kind), pos_(pos), box_(std::move(box)) {}
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;

  static Expr unit(Position pos) { return Expr(ExprKind::Unit, pos); }
  static Expr boolean(bool v, Position pos) {
    Expr e(ExprKind::BoolConstant, pos);
    e.byte1_ = v ? 1 : 0;
    return e;
  }
  static Expr integer(std::int64_t v, Position pos) {
    Expr e(ExprKind::IntegerConstant, pos);
    e.scalar_.i = v;
    return e;
  }
  static Expr floating(double v, Position pos) {
    Expr e(ExprKind::FloatConstant, pos);
    e.scalar_.f = v;
    return e;
  }
  static Expr character(char32_t v, Position pos) {
    Expr e(ExprKind::CharConstant, pos);
    e.scalar_.c = v;
    return e;
  }

  ExprKind kind() const { return kind_; }
  Position pos() const { return pos_; }
  void set_pos(Position p) { pos_ = p; }
  std::uint8_t byte1() const { return byte1_; }
  void set_byte1(std::uint8_t b) { byte1_ = b; }
  bool bool_value() const { return byte1_ != 0; }
  std::int64_t int_value() const { return scalar_.i; }
  double float_value() const { return scalar_.f; }
  char32_t char_value() const { return scalar_.c; }

  template <class T>
  T& as() { return static_cast<T&>(*box_); }
  template <class T>
  const T& as() const { return static_cast<const T&>(*box_); }
  std::unique_ptr<AstNode> take_box() { return std::move(box_); }

 private:
  ExprKind kind_ = ExprKind::Unit;
  std::uint8_t byte1_ = 0;
  Position pos_;
  union {
    std::int64_t i;
    double f;
    char32_t c;
  } scalar_{0};
  std::unique_ptr<AstNode> box_;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(StmtKind kind, Position pos, std::unique_ptr<AstNode> box = nullptr, std::uint8_t flags = 0)
      : kind_(kind), flags_(flags), pos_(pos), box_(std::move(box)) {}
  Stmt(Stmt&&) noexcept = default;
  Stmt& operator=(Stmt&&) noexcept = default;

  StmtKind kind() const { return kind_; }
  std::uint8_t flags() const { return flags_; }
  Position own_pos() const { return pos_; }
  void set_own_pos(Position p) { pos_ = p; }
  bool has_box() const { return box_ != nullptr; }

  template <class T>
  T& as() { return static_cast<T&>(*box_); }
  template <class T>
  const T& as() const { return static_cast<const T&>(*box_); }

 private:
  StmtKind kind_ = StmtKind::Noop;
  std::uint8_t flags_ = 0;
  Position pos_;
  std::unique_ptr<AstNode> box_;
};

struct Ident {
  ImmutableString name;
  Position pos;
};

struct Namespace {
  std::vector<Ident> path;
  std::uint64_t index = 0;  // 0 = not resolved at parse time
  bool empty() const { return path.empty(); }
  // The path joined by "::".
  std::string text() const;
};

struct CallHashes {
  std::optional<std::uint64_t> script;
  std::uint64_t native = 0;
};

struct StmtBlock {
  std::vector<Stmt> statements;
  Span span;
};

// ---- Expression payloads ----

struct ConstantNode : AstNode {
  Dynamic value;
};
struct StringNode : AstNode {
  ImmutableString text;
};
struct ExprListNode : AstNode {  // InterpolatedString, Array, And, Or, Coalesce
  std::vector<Expr> items;
};
struct MapNode : AstNode {
  std::vector<std::pair<Ident, Expr>> entries;
  std::map<std::string, Dynamic, std::less<>> templ;  // every key once, unit values
};
struct VariableNode : AstNode {
  ImmutableString name;
  std::uint64_t index = 0;
  Namespace ns;
  std::uint64_t hash = 0;
};
struct PropertyNode : AstNode {
  ImmutableString getter;
  std::uint64_t getter_hash = 0;
  ImmutableString setter;
  std::uint64_t setter_hash = 0;
  ImmutableString name;
};
struct FnCallExpr : AstNode {
  Namespace ns;
  ImmutableString name;
  CallHashes hash;
  std::vector<Expr> args;
  bool capture_parent_scope = false;
  std::optional<Token> op_token;
};
struct BlockNode : AstNode {
  StmtBlock block;
};
struct BinaryExpr : AstNode {
  Expr lhs;
  Expr rhs;
};

// ---- Statement payloads ----

struct FlowControl : AstNode {
  Expr expr;
  StmtBlock body;
  StmtBlock branch;
};
struct GuardedExpr {
  Expr condition;
  Expr expr;
};
struct CaseRange {
  bool inclusive = false;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::size_t index = 0;
};
struct SwitchCasesCollection {
  std::vector<GuardedExpr> expressions;
  // Keyed by the precomputed value hash itself.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> cases;
  std::vector<CaseRange> ranges;
  std::optional<std::size_t> def_case;
};
struct SwitchNode : AstNode {
  Expr item;
  SwitchCasesCollection cases;
};
struct ForNode : AstNode {
  Ident var;
  std::optional<Ident> counter;
  FlowControl flow;
};
struct VarNode : AstNode {
  Ident name;
  Expr init;
  std::uint64_t index = 0;
};
struct OpAssignment {
  std::uint64_t hash_op_assign = 0;
  std::uint64_t hash_op = 0;
  TokenKind op_assign = TokenKind::Equals;
  std::string op_assign_syntax;
  TokenKind op = TokenKind::Equals;
  std::string op_syntax;
  Position pos;
};
struct AssignmentNode : AstNode {
  OpAssignment op;
  Expr lhs;
  Expr rhs;
};
struct ExprStmtNode : AstNode {  // Expr, BreakLoop and Return (value optional there)
  std::optional<Expr> expr;
};
struct ImportNode : AstNode {
  Expr path;
  Ident alias;
};
struct ExportNode : AstNode {
  Ident name;
  Ident alias;
};
struct ShareEntry {
  ImmutableString name;
  Position pos;
  std::uint64_t index = 0;
};
struct ShareNode : AstNode {
  std::vector<ShareEntry> entries;
};

enum class FnVisibility : std::uint8_t { Private = 0, Public = 1 };

struct ScriptFnDef {
  ImmutableString name;
  StmtBlock body;
  std::optional<ImmutableString> this_type;
  std::vector<ImmutableString> params;
  std::vector<std::string> comments;
  FnVisibility access = FnVisibility::Public;
};

// The compiled script. Functions are kept in definition order.
struct Ast {
  std::vector<Stmt> body;
  std::vector<std::shared_ptr<const ScriptFnDef>> lib;
  std::optional<ImmutableString> source;
  std::string doc;
};

// ---- Services ----

Position expr_start_position(const Expr& e);
Position stmt_position(const Stmt& s);
OpAssignment make_op_assignment(TokenKind compound, Position pos);
// Turns a statement into a block (a Block gives its own, a Noop an empty
// block spanning its position, anything else a one-statement block).
StmtBlock stmt_into_block(Stmt s);

// Debug text of a syntax tree. Hashes are process-keyed, so dumps meant for
// comparison leave them out.
struct DumpOptions {
  bool hashes = false;
};
std::string dump_expr(const Expr& e, DumpOptions opt = {});
std::string dump_stmt(const Stmt& s, DumpOptions opt = {});
std::string dump_ast(const Ast& ast, DumpOptions opt = {});
std::string node_flags_text(std::uint8_t flags);

}  // namespace knotwarden::engine
