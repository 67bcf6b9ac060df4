// The syntax tree of a compiled vesk script: Ast, Stmt, Expr and the records
// hanging off them. Every Stmt and Expr is a small record (kind, one byte of
// per-kind data, position, an inline scalar) with any larger payload boxed
// in a node it owns; trees are move-only and owned by their parent. Trees
// are only as deep as the parser's depth limits allow, so the recursive
// walks over them (dump, hashing, destruction) are bounded. Tag values are
// fixed: other code tests them by number.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/base/small_vector.hpp"
#include "knotwarden/base/thin_vector.hpp"
#include "knotwarden/engine/ast/embedded_modules.hpp"
#include "knotwarden/engine/ast/node_arena.hpp"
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

class Expr;
// The list of an array literal or of the pieces of an interpolated string:
// one pointer inside the Expr itself.
using ExprList = base::ThinVector<Expr>;

// Sixteen bytes: the variant tag, one byte of per-variant data, the
// position and one word of payload. The word is the scalar of a constant,
// the shared text of a string constant, the thin list of an array or an
// interpolated string, or the box of every larger payload; the tag says
// which, so moves and destruction switch on it.
class Expr {
 public:
  Expr() noexcept { payload_.i = 0; }
  // A variant whose payload starts empty (unit, this, an empty list or text).
  // A scalar's or a box's word is zero as the payload is built, so only a
  // text or a list is built out of line: a literal costs no call.
  Expr(ExprKind kind, Position pos) : kind_(kind), pos_(pos) {
    if (storage_of(kind) == Storage::Text || storage_of(kind) == Storage::List) init_empty();
  }
  // A boxed variant with its payload.
  Expr(ExprKind kind, Position pos, std::unique_ptr<AstNode> box);
  // A move and a destruction are inlined wherever they are, however large
  // the function: a call of one costs more than its work for a scalar.
  [[gnu::always_inline]] Expr(Expr&& o) noexcept : kind_(o.kind_), byte1_(o.byte1_), pos_(o.pos_) { take(o); }
  [[gnu::always_inline]] Expr& operator=(Expr&& o) noexcept {
    if (this != &o) {
      destroy();
      kind_ = o.kind_;
      byte1_ = o.byte1_;
      pos_ = o.pos_;
      take(o);
    }
    return *this;
  }
  [[gnu::always_inline]] ~Expr() { destroy(); }

  static Expr unit(Position pos) { return Expr(ExprKind::Unit, pos); }
  static Expr boolean(bool v, Position pos) {
    Expr e(ExprKind::BoolConstant, pos);
    e.byte1_ = v ? 1 : 0;
    return e;
  }
  // An integer literal built in place, where it is kept (in a result).
  struct Integer {
    std::int64_t value;
  };
  Expr(Integer v, Position pos) noexcept : kind_(ExprKind::IntegerConstant), pos_(pos) { payload_.i = v.value; }
  static Expr integer(std::int64_t v, Position pos) { return Expr(Integer{v}, pos); }
  static Expr floating(double v, Position pos) {
    Expr e(ExprKind::FloatConstant, pos);
    e.payload_.f = v;
    return e;
  }
  static Expr character(char32_t v, Position pos) {
    Expr e(ExprKind::CharConstant, pos);
    e.payload_.c = v;
    return e;
  }
  static Expr string(ImmutableString text, Position pos) {
    Expr e;
    e.kind_ = ExprKind::StringConstant;
    e.pos_ = pos;
    ::new (&e.payload_.s) ImmutableString(std::move(text));
    return e;
  }
  // An Array or an InterpolatedString.
  static Expr list(ExprKind kind, ExprList items, Position pos) {
    Expr e;
    e.kind_ = kind;
    e.pos_ = pos;
    ::new (&e.payload_.list) ExprList(std::move(items));
    return e;
  }

  ExprKind kind() const { return kind_; }
  Position pos() const { return pos_; }
  void set_pos(Position p) { pos_ = p; }
  std::uint8_t byte1() const { return byte1_; }
  void set_byte1(std::uint8_t b) { byte1_ = b; }
  bool bool_value() const { return byte1_ != 0; }
  std::int64_t int_value() const { return payload_.i; }
  double float_value() const { return payload_.f; }
  char32_t char_value() const { return payload_.c; }
  // StringConstant only.
  const ImmutableString& string_value() const { return payload_.s; }
  // Array and InterpolatedString only.
  ExprList& items() { return payload_.list; }
  const ExprList& items() const { return payload_.list; }
  // The elements of an Array or InterpolatedString, or the operands of an
  // And, Or or Coalesce chain.
  std::span<const Expr> elements() const;

  // Boxed variants only.
  template <class T>
  T& as() { return static_cast<T&>(*payload_.box); }
  template <class T>
  const T& as() const { return static_cast<const T&>(*payload_.box); }
  std::unique_ptr<AstNode> take_box() { return std::unique_ptr<AstNode>(std::exchange(payload_.box, nullptr)); }

  enum class Storage : std::uint8_t { Scalar, Text, List, Box };
  // Inline: every move and destruction of an Expr asks it.
  static constexpr Storage storage_of(ExprKind kind) {
    switch (kind) {
      case ExprKind::BoolConstant:
      case ExprKind::IntegerConstant:
      case ExprKind::FloatConstant:
      case ExprKind::CharConstant:
      case ExprKind::Unit:
      case ExprKind::ThisPtr:
        return Storage::Scalar;
      case ExprKind::StringConstant:
        return Storage::Text;
      case ExprKind::InterpolatedString:
      case ExprKind::Array:
        return Storage::List;
      case ExprKind::DynamicConstant:
      case ExprKind::Map:
      case ExprKind::Variable:
      case ExprKind::Property:
      case ExprKind::MethodCall:
      case ExprKind::Stmt:
      case ExprKind::FnCall:
      case ExprKind::Dot:
      case ExprKind::Index:
      case ExprKind::And:
      case ExprKind::Or:
      case ExprKind::Coalesce:
      case ExprKind::Custom:
        return Storage::Box;
    }
    return Storage::Scalar;
  }

 private:
  void init_empty();
  // Inline for the scalars and boxes, which are nearly every move and
  // destruction (a moved-from Expr is a Unit); the shared texts and lists
  // are moved and released out of line.
  [[gnu::always_inline]] void take(Expr& o) noexcept {
    switch (storage_of(kind_)) {
      case Storage::Box: payload_.box = o.payload_.box; break;
      case Storage::Scalar: std::memcpy(&payload_.i, &o.payload_.i, sizeof payload_.i); break;
      default: take_owned(o); break;
    }
    o.kind_ = ExprKind::Unit;
    o.payload_.i = 0;
  }
  [[gnu::always_inline]] void destroy() noexcept {
    if (storage_of(kind_) != Storage::Scalar) release_owned();
    kind_ = ExprKind::Unit;
    payload_.i = 0;
  }
  void take_owned(Expr& o) noexcept;
  void release_owned() noexcept;

  ExprKind kind_ = ExprKind::Unit;
  std::uint8_t byte1_ = 0;
  Position pos_;
  union Payload {
    Payload() : i(0) {}
    ~Payload() {}
    std::int64_t i;
    double f;
    char32_t c;
    ImmutableString s;
    ExprList list;
    AstNode* box;
  } payload_;
};

static_assert(sizeof(Expr) == 16, "an Expr is a compact record of two words");

// A statement: its variant, flags, position and the box of its payload.
// The box is its own, or held by the tree's NodeArena (which then destroys
// it); a hand-built statement always owns its box.
class Stmt {
 public:
  Stmt() = default;
  Stmt(StmtKind kind, Position pos, std::unique_ptr<AstNode> box = nullptr, std::uint8_t flags = 0)
      : kind_(kind), flags_(flags), pos_(pos), box_(box.release()) {}
  // A payload the tree's arena holds.
  Stmt(StmtKind kind, Position pos, AstNode* held, std::uint8_t flags)
      : kind_(kind), flags_(flags), held_(true), pos_(pos), box_(held) {}
  Stmt(Stmt&& o) noexcept
      : kind_(o.kind_), flags_(o.flags_), held_(o.held_), pos_(o.pos_), box_(std::exchange(o.box_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      release();
      kind_ = o.kind_;
      flags_ = o.flags_;
      held_ = o.held_;
      pos_ = o.pos_;
      box_ = std::exchange(o.box_, nullptr);
    }
    return *this;
  }
  ~Stmt() { release(); }

  StmtKind kind() const { return kind_; }
  std::uint8_t flags() const { return flags_; }
  Position own_pos() const { return pos_; }
  void set_own_pos(Position p) { pos_ = p; }
  bool has_box() const { return box_ != nullptr; }
  // A box of its own (not the arena's) can move to another node as it is.
  bool owns_box() const { return box_ != nullptr && !held_; }
  // Only where owns_box(): the statement is left without a payload.
  std::unique_ptr<AstNode> take_box() { return std::unique_ptr<AstNode>(std::exchange(box_, nullptr)); }

  template <class T>
  T& as() { return static_cast<T&>(*box_); }
  template <class T>
  const T& as() const { return static_cast<const T&>(*box_); }

 private:
  void release() noexcept {
    if (!held_) delete box_;
    box_ = nullptr;
  }

  StmtKind kind_ = StmtKind::Noop;
  std::uint8_t flags_ = 0;
  bool held_ = false;
  Position pos_;
  AstNode* box_ = nullptr;
};

static_assert(sizeof(Stmt) == 16, "a Stmt is a compact record of two words");

struct Ident {
  ImmutableString name;
  Position pos;
};

struct Namespace {
  base::SmallVector<Ident, 3> path;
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
  base::SmallVector<Stmt, 8> statements;
  Span span;
};

// ---- Expression payloads ----

struct ConstantNode : AstNode {
  Dynamic value;
};
// The value of a literal: the constant kinds (DynamicConstant to
// StringConstant) and Unit; nothing for any other kind. The parser's
// constant folding and the evaluator both read literals through this.
inline std::optional<Dynamic> literal_constant_value(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::DynamicConstant: return e.as<ConstantNode>().value;
    case ExprKind::BoolConstant: return Dynamic::from_bool(e.bool_value());
    case ExprKind::IntegerConstant: return Dynamic::from_int(e.int_value());
    case ExprKind::FloatConstant: return Dynamic::from_float(e.float_value());
    case ExprKind::CharConstant: return Dynamic::from_char(e.char_value());
    case ExprKind::StringConstant: return Dynamic::from_string(e.string_value());
    case ExprKind::Unit: return Dynamic();
    default: return std::nullopt;
  }
}
struct ExprListNode : AstNode {  // And, Or, Coalesce
  base::SmallVector<Expr, 3> items;
};
struct MapNode : AstNode {
  base::SmallVector<std::pair<Ident, Expr>, 3> entries;
  Map templ;  // every key once, unit values
};
struct VariableNode : AstNode {
  VariableNode() = default;
  // Built with its name, as VarNode is.
  VariableNode(ImmutableString n, std::uint64_t at, Namespace space)
      : name(std::move(n)), index(at), ns(std::move(space)) {}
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
// The operator an operator call was written with. Only its kind is kept: a
// custom operator's text is the call's name, and no other operator has a
// payload, so a whole token here would be a hundred bytes a call for nothing.
struct OperatorToken {
  TokenKind kind;
};
// A call's arguments. Three kept inline hold every operator (one or two)
// and most named and method calls; a longer list moves to the heap, which
// is cheaper over a long script than 32 bytes more in every call.
using CallArgs = base::SmallVector<Expr, 3>;
struct FnCallExpr : AstNode {
  FnCallExpr() = default;
  // Built with its name, as VarNode is: a default name is a cell of its own.
  explicit FnCallExpr(ImmutableString n) : name(std::move(n)) {}
  Namespace ns;
  ImmutableString name;
  CallHashes hash;
  CallArgs args;
  bool capture_parent_scope = false;
  std::optional<OperatorToken> op_token;
  // An operator's site: the run keeps what the operator's call resolved to
  // in the slot of this number, which the parser gives each operator of a
  // script in turn (0: a tree built by hand, whose operators share one).
  std::uint32_t site = 0;
};
// The operator as the tokenizer gave it, payload and all (for hashing and
// dumps, which read what the source held).
Token operator_token(const FnCallExpr& call);
struct BlockNode : AstNode {
  StmtBlock block;
};
struct BinaryExpr : AstNode {
  Expr lhs;
  Expr rhs;
};
// An expression of a registered custom syntax: what its markers parsed, the
// segments it matched (the keyword first; a marker stands for what it
// matched) and the state its segment callback left.
struct CustomExpr : AstNode {
  base::SmallVector<Expr, 5> inputs;
  base::SmallVector<ImmutableString, 5> tokens;
  Dynamic state;
  bool scope_may_be_changed = false;
  // Ends a statement by itself, as a block does.
  bool self_terminated = false;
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
// A case's literal and the arm it leads to. The cases are found by the
// literal's hash, and two literals may share one: a case is taken only
// for its own literal (hash_equal).
struct CaseKey {
  Dynamic value;
  std::size_t index = 0;
};
struct SwitchCasesCollection {
  base::SmallVector<GuardedExpr, 5> expressions;
  // Keyed by the precomputed value hash itself.
  std::unordered_map<std::uint64_t, base::SmallVector<CaseKey, 2>> cases;
  base::SmallVector<CaseRange, 3> ranges;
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
// Whether a declaration's name is in scope already where it stands, as the
// parser saw the script: Unknown where something the parser cannot see
// through (a custom syntax that may declare variables) lies between, and
// for trees built by hand.
enum class Shadowing : std::uint8_t { Unknown, No, Yes };

struct VarNode : AstNode {
  VarNode() = default;
  // A name's default text is a cell of its own: the parser builds the node
  // with its name rather than paying for one it overwrites.
  VarNode(Ident n, Expr&& i, std::uint64_t at, Shadowing sh = Shadowing::Unknown)
      : name(std::move(n)), init(std::move(i)), index(at), shadowing(sh) {}
  // The name's string shared in place, with no Ident made and dropped.
  VarNode(const ImmutableString& n, Position name_pos, Expr&& i, std::uint64_t at, Shadowing sh)
      : name{n, name_pos}, init(std::move(i)), index(at), shadowing(sh) {}
  Ident name;
  Expr init;
  std::uint64_t index = 0;
  // Answers the variable filter's "already in scope" without a walk over
  // the scope; the run adds what the parser could not see (the host's
  // variables, those in scope before an `eval`).
  Shadowing shadowing = Shadowing::Unknown;
};
struct OpAssignment {
  std::uint64_t hash_op_assign = 0;
  std::uint64_t hash_op = 0;
  TokenKind op_assign = TokenKind::Equals;
  // Its site, numbered with the operators' (see FnCallExpr::site).
  std::uint32_t site = 0;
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
  base::SmallVector<ShareEntry, 5> entries;
};

enum class FnVisibility : std::uint8_t { Private = 0, Public = 1 };

namespace internal {
class ScriptPrograms;
}

// Where a script function's register program is kept, for a run that
// meets the function outside its own script's table (a module's function
// after its import, a pointer made in another script): the table last made
// for a script that holds the function (see ScriptProgramsSlot), not owned,
// as that table holds the function; else a table of the function alone,
// made where that one is gone or on another road, and owned here. A copy
// of the function starts with neither.
class FnProgramsSlot {
 public:
  FnProgramsSlot() = default;
  FnProgramsSlot(const FnProgramsSlot&) {}
  FnProgramsSlot& operator=(const FnProgramsSlot&) { return *this; }
  std::shared_ptr<const internal::ScriptPrograms> script() const {
    return script_.load(std::memory_order_acquire).lock();
  }
  void set_script(const std::shared_ptr<const internal::ScriptPrograms>& table) const {
    script_.store(table, std::memory_order_release);
  }
  std::shared_ptr<const internal::ScriptPrograms> alone() const { return alone_.load(std::memory_order_acquire); }
  void set_alone(std::shared_ptr<const internal::ScriptPrograms> table) const {
    alone_.store(std::move(table), std::memory_order_release);
  }

 private:
  mutable std::atomic<std::weak_ptr<const internal::ScriptPrograms>> script_;
  mutable std::atomic<std::shared_ptr<const internal::ScriptPrograms>> alone_;
};

struct ScriptFnDef {
  ImmutableString name;
  StmtBlock body;
  std::optional<ImmutableString> this_type;
  base::SmallVector<ImmutableString, 5> params;
  // Few functions have any: an empty vector is three words, where room
  // for three texts inline cost every closure a hundred bytes.
  std::vector<std::string> comments;
  FnVisibility access = FnVisibility::Public;
  // Made by the parser for a closure literal (its name is generated); a
  // closure's captured values come first among its parameters.
  bool closure = false;
  FnProgramsSlot programs;
};

class Module;

// The compiled script: its top-level statements and the module of its
// script functions, which a run shares as its function library (so the
// functions are found by call hash like any module's). A compile always
// sets `lib`; a hand-built Ast may leave it empty. The statements of the
// body may hold their payloads in `nodes`: they must stay in this tree (an
// Ast moves whole; its body may be taken out and put back, as the
// optimizer does, but never into another tree that outlives it).
// The register programs of the script (its top-level list, its functions
// and its loops; see eval/internal/script_programs.hpp): made by compile()
// for the road of the engine that compiles it and taken by every run on
// that road, on any thread. A run on another road makes them for its own
// and leaves them here in their place. A moved script takes them along:
// its nodes stay where they are (its lists and payloads are on the heap).
class ScriptProgramsSlot {
 public:
  ScriptProgramsSlot() = default;
  ScriptProgramsSlot(ScriptProgramsSlot&& o) noexcept : programs_(o.take()) {}
  ScriptProgramsSlot& operator=(ScriptProgramsSlot&& o) noexcept {
    if (this != &o) {
      std::shared_ptr<const internal::ScriptPrograms> p = o.take();
      const std::lock_guard lock(mutex_);
      programs_ = std::move(p);
    }
    return *this;
  }
  std::shared_ptr<const internal::ScriptPrograms> get() const {
    const std::lock_guard lock(mutex_);
    return programs_;
  }
  void set(std::shared_ptr<const internal::ScriptPrograms> p) const {
    const std::lock_guard lock(mutex_);
    programs_ = std::move(p);
  }

 private:
  std::shared_ptr<const internal::ScriptPrograms> take() {
    const std::lock_guard lock(mutex_);
    return std::move(programs_);
  }

  mutable std::mutex mutex_;
  mutable std::shared_ptr<const internal::ScriptPrograms> programs_;
};

struct Ast {
  // Before the body, so that it outlives every statement holding its nodes.
  NodeArena nodes;
  base::ThinVector<Stmt> body;
  std::shared_ptr<Module> lib;
  std::optional<ImmutableString> source;  // absent when empty
  // Modules that came with the script (a compile leaves it absent); a run
  // of the script looks imports up here first.
  std::shared_ptr<const EmbeddedModules> resolver;
  std::string doc;  // the "//!" module documentation
  // Last, so that the programs go before the nodes they point at.
  ScriptProgramsSlot programs;
};

// ---- Services ----

Position expr_start_position(const Expr& e);
Position stmt_position(const Stmt& s);
OpAssignment make_op_assignment(TokenKind compound, Position pos);
// Turns a statement into a block (a Block gives its own, a Noop an empty
// block spanning its position, anything else a one-statement block).
StmtBlock stmt_into_block(Stmt s);
// A literal, or an array, map or interpolated string of literals only.
bool expr_is_constant(const Expr& e);
// The value an expression has before any run: a constant's, or that of a
// call of Fn with a function name, or of a range of integer literals.
std::optional<Dynamic> expr_literal_value(const Expr& e);

// Structural hashes: the node's variant, payload and position fed into the
// engine's keyed hasher, so equal trees at the same place hash alike.
void hash_expr(const Expr& e, EngineHasher& h);
void hash_stmt(const Stmt& s, EngineHasher& h);
void hash_namespace(const Namespace& ns, EngineHasher& h);
void hash_token(const Token& t, EngineHasher& h);

}  // namespace knotwarden::engine
