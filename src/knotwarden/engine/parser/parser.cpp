// The vesk parser: recursive descent over the token stream, with every
// nested construct checked against the depth limit before it descends, so
// the recursion depth is bounded by the (always finite) limits.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "knotwarden/engine/parser/parser.hpp"
#include "knotwarden/base/thin_vector.hpp"
#include "knotwarden/base/word_hash.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/types/name_places.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/custom_value.hpp"

namespace knotwarden::engine {

namespace {

template <class T>
using PResult = EngineResult<T, ParseFailure>;
using PStatus = EngineResult<void, ParseFailure>;


using PK = ParseError::Kind;
using T = TokenKind;

std::unexpected<ParseFailure> fail(PK kind, Position pos) {
  return std::unexpected(make_parse_error(kind, pos));
}
std::unexpected<ParseFailure> fail(ParseError e, Position pos) {
  return std::unexpected(make_parse_error(std::move(e), pos));
}
std::unexpected<ParseFailure> fail_lex(const LexError& e, Position pos) {
  return std::unexpected(make_parse_error_from_lex_error(e, pos));
}
LexError lex_err(LexError::Kind kind, std::string text) {
  LexError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
std::unexpected<ParseFailure> fail_lex_token(const Token& t, Position pos) {
  return fail_lex(*t.error, pos);
}
// A token where no expression may start, out of line: the readers on the
// way of every operand keep its temporaries out of their frames.
[[gnu::noinline]] std::unexpected<ParseFailure> unexpected_token(const Token& t, Position pos) {
  return fail_lex(lex_err(LexError::Kind::UnexpectedInput, token_text(t)), pos);
}

namespace flags {
constexpr std::uint8_t kAtGlobal = 0x01;
constexpr std::uint8_t kInFunction = 0x02;
constexpr std::uint8_t kInClosure = 0x04;
constexpr std::uint8_t kInLoop = 0x08;
constexpr std::uint8_t kSingleExpr = 0x10;
constexpr std::uint8_t kQuotedMapKeys = 0x20;
}  // namespace flags

constexpr std::uint8_t kPropertyName = 1;
constexpr std::uint8_t kNoQualifier = 2;
constexpr std::uint8_t kNoPostfix = 4;  // the caller reads what follows (a link of a chain)

// The most links one method chain may have.
constexpr std::size_t kMaxChainLinks = 4096;

struct ParserSettings {
  std::uint64_t level = 0;
  std::uint64_t depth_limit = 0;
  Position pos;
  std::uint16_t options = 0;
  std::uint8_t flags = 0;

  bool too_deep() const { return depth_limit != 0 && level >= depth_limit; }
  ParserSettings deeper(Position at) const {
    ParserSettings s = *this;
    ++s.level;
    s.pos = at;
    return s;
  }
};

std::uint64_t effective_limit(std::uint64_t limit) {
  return (limit == 0 || limit > kMaxParseDepth) ? kMaxParseDepth : limit;
}

// The peeked token lives with the stream, since closures and function
// bodies parse from the same stream with states of their own.
// The look-ahead is one slot the stream writes each token into; a token
// taken is moved out of it, one consumed in place (skip) is not moved at
// all. A reference from peek() holds until the next token is read.
struct Input {
  TokenStream stream;
  std::pair<Token, Position> slot;
  bool peeked = false;

  const std::pair<Token, Position>& peek() {
    if (!peeked) {
      stream.next_token_into(slot.first, slot.second);
      peeked = true;
    }
    return slot;
  }
  std::pair<Token, Position> next() {
    peek();
    peeked = false;
    return std::move(slot);
  }
  void skip() {
    peek();
    peeked = false;
  }
  // Consumes the token, keeping only its text. A token consumed otherwise
  // stays in the slot until the next one is read.
  std::string take_text() {
    peek();
    peeked = false;
    return std::move(slot.first.text);
  }
};

constexpr std::string_view kBarrier = "$ BARRIER $";

// A long script's tables (its statements, its names) are sized from how
// much of the text their entries took so far, at 4096 entries and at every
// thirty-twofold of that, rather than grown step by step: each regrowth of
// a table bigger than the cache touches fresh memory and, for an index,
// writes every entry again at a random place. A guess never reaches past
// 32 times the entries seen, nor past one entry in every eight bytes
// of the text still to read, so a script whose start is denser than the
// rest (a long literal at the end) makes the tables no larger than the
// entries it has justify.
bool forecast_point(std::size_t entries) {
  return entries >= 4096 && std::has_single_bit(entries) && std::countr_zero(entries) % 5 == 2;
}
std::size_t forecast(const Input& in, std::size_t seen) {
  const std::size_t size = in.stream.text_size();
  const std::size_t read = std::max<std::size_t>(std::min(in.stream.offset(), size), 1);
  const std::size_t left = size > read ? size - read : 0;
  return seen + std::min({seen * (left / read) + seen * (left % read) / read + seen / 8, left / 8, seen * 31});
}
void add_statement(Ast& ast, const Input& in, Stmt&& stmt) {
  if (forecast_point(ast.body.size())) ast.body.reserve(forecast(in, ast.body.size()));
  ast.body.push_back(std::move(stmt));
}

// The parse-time variable stack, with the newest place of each name beside
// it (see NamePlaces): each entry links to the place the name had before it.
class VarStack {
 public:
  // A name is hashed once for all of its look-ups: a declaration or a read
  // finds its record by the token's text, and the record's string serves
  // the syntax tree, so a name met again costs no string of its own.
  std::optional<std::uint32_t> find(std::string_view name, std::uint64_t hash) const { return places_.find(name, hash); }
  std::uint32_t add(const ImmutableString& name, std::uint64_t hash) { return places_.add(name, hash); }
  const ImmutableString& name_of(std::uint32_t record) const { return places_.name(record); }
  std::size_t names() const { return places_.size(); }
  void prefetch(std::uint64_t hash) const { places_.prefetch(hash); }
  void reserve(std::size_t names) {
    places_.reserve(names);
    entries_.reserve(names);
  }
  // A declared name's entry: a name read from the text is never the
  // barrier's.
  void push(bool constant, std::uint32_t record) {
    if (entries_.size() == entries_.capacity()) [[unlikely]] grow();
    const auto at = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{constant, false, record, places_.set_newest(record, at)});
  }
  void push_back(const ImmutableString& name, bool constant = false) {
    push(constant, places_.record_of(name));
    if (name.view() == kBarrier) [[unlikely]] barriers_.push_back(entries_.size() - 1);
  }
  void pop_back() {
    places_.set_newest(entries_.back().record, entries_.back().previous);
    if (!barriers_.empty() && barriers_.back() == entries_.size() - 1) barriers_.pop_back();
    entries_.pop_back();
  }
  // Only ever shrinks.
  void resize(std::size_t n) {
    while (entries_.size() > n) pop_back();
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // An entry: whether it is constant, and whether it is exported (a name
  // declared again in its block keeps its entry unless it is: the export
  // names the entry it saw).
  struct Entry {
    bool constant = false;
    bool exported = false;
    std::uint32_t record;    // its name's record
    std::uint32_t previous;  // the name's place before this entry
  };
  Entry& operator[](std::size_t i) { return entries_[i]; }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  // The place of the newest entry of the name.
  std::optional<std::size_t> newest(std::string_view name) const { return place(places_.newest(name)); }
  std::optional<std::size_t> newest_of(std::uint32_t record) const { return place(places_.newest(record)); }
  // Whether a barrier lies above the place.
  bool barrier_above(std::size_t place) const { return !barriers_.empty() && barriers_.back() > place; }
  bool has_barrier() const { return !barriers_.empty(); }

 private:
  static std::optional<std::size_t> place(std::uint32_t p) {
    if (p == NamePlaces::kNoPlace) return std::nullopt;
    return p;
  }

  // Out of line, so that a push keeps a small frame: under the sanitizers
  // every call clears its whole frame's shadow.
  [[gnu::noinline]] void grow() { entries_.reserve(std::max<std::size_t>(16, entries_.capacity() * 2)); }

  std::vector<Entry> entries_;
  NamePlaces places_;
  std::vector<std::size_t> barriers_;
};

struct FnLib {
  std::unordered_map<std::uint64_t, std::shared_ptr<ScriptFnDef>> map;
  std::vector<std::uint64_t> order;

  bool insert_new(std::uint64_t key, std::shared_ptr<ScriptFnDef> def) {
    if (map.contains(key)) return false;
    names.emplace(def->name.view());
    map.emplace(key, std::move(def));
    order.push_back(key);
    return true;
  }
  void replace(std::uint64_t key, std::shared_ptr<ScriptFnDef> def) {
    if (!map.contains(key)) order.push_back(key);
    names.emplace(def->name.view());
    map[key] = std::move(def);
  }
  // Asked at every variable the parser meets: a scan of the functions
  // would make a script of many functions quadratic to compile.
  bool has_name(std::string_view name) const { return names.find(name) != names.end(); }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Every name defined so far (a definition is never taken back).
  std::unordered_set<std::string, NameHash, std::equal_to<>> names;
};

bool accept_all(const Token&) { return true; }

// The precedence of a token other than a reserved or custom one (0: no
// binary operator).
std::uint8_t fixed_precedence(TokenKind k) {
  switch (k) {
    case T::LeftShift: case T::RightShift: return 210;
    case T::PowerOf: return 190;
    case T::Multiply: case T::Divide: case T::Modulo: return 180;
    case T::Plus: case T::Minus: return 150;
    case T::ExclusiveRange: case T::InclusiveRange: return 140;
    case T::DoubleQuestion: return 135;
    case T::LessThan: case T::GreaterThan: case T::LessThanEqualsTo: case T::GreaterThanEqualsTo: return 130;
    case T::In: case T::NotIn: return 110;
    case T::EqualsTo: case T::NotEqualsTo: return 90;
    case T::Ampersand: case T::And: return 60;
    case T::Pipe: case T::XOr: case T::Or: return 30;
    default: return 0;
  }
}

// Whether the token is surely no binary operator, so that the general
// reader would stop at it without any error (a reserved or custom token
// may be an operator, or fail).
bool ends_operand(TokenKind k) { return k != T::Reserved && k != T::Custom && fixed_precedence(k) == 0; }

// Whether the token continues a chain of indexes and methods on any operand.
bool continues_chain(TokenKind k) {
  return k == T::LeftBracket || k == T::QuestionBracket || k == T::Period || k == T::Elvis;
}
bool refuse_pipe(const Token& t) { return t.kind != T::Pipe; }

struct ParserState {
  ParserState(Input& in, std::shared_ptr<TokenizerLink> l, FnLib& f)
      : input(in), link(std::move(l)), lib(f) {}
  Input& input;
  std::shared_ptr<TokenizerLink> link;
  FnLib& lib;
  bool (*token_filter)(const Token&) = accept_all;
  // The script's own tree, whose statements may hold their payloads in it;
  // none for the bodies of functions and closures, which outlive it.
  NodeArena* arena = nullptr;
  VarStack stack;
  std::vector<Ident> captured_names;
  std::vector<ImmutableString> imports;
  std::vector<ImmutableString> outer_imports;
  const CallerConstants* caller_constants = nullptr;
  std::size_t block_start = 0;
  bool capture_enabled = true;

  const Token& peek_token() { return input.peek().first; }
  Position peek_pos() { return input.peek().second; }
  std::pair<Token, Position> next() { return input.next(); }
  void skip() { input.skip(); }
  std::pair<bool, Position> take_if(TokenKind k) {
    const auto& [t, p] = input.peek();
    const Position at = p;
    if (t.kind == k) {
      input.skip();
      return {true, at};
    }
    return {false, at};
  }
};

struct Lookup {
  std::uint64_t index = 0;
  bool crossed = false;
};

// The newest entry of the name, counted from the end of the stack (1 = the
// newest entry), and whether a barrier lies between it and the end (or, for
// a name not found, anywhere in the stack).
Lookup lookup_place(const ParserState& st, std::optional<std::size_t> place, std::string_view name) {
  Lookup r;
  if (!place) {
    r.crossed = st.stack.has_barrier();
    return r;
  }
  r.index = st.stack.size() - *place;
  r.crossed = st.stack.barrier_above(*place) || (name == kBarrier);
  return r;
}

Lookup lookup_var(const ParserState& st, std::string_view name) {
  return lookup_place(st, st.stack.newest(name), name);
}

// The position of an import alias counted from the newest (1 = newest).
// The walk starts at the newest import, as the run-time lookup does, so a
// qualified name means the same module whether it was resolved here or at
// run time (an older import of the same alias is shadowed).
std::optional<std::uint64_t> lookup_module(const ParserState& st, std::string_view name) {
  for (std::size_t i = st.imports.size(); i > 0; --i) {
    if (st.imports[i - 1] == name) return st.imports.size() - i + 1;
  }
  return std::nullopt;
}

struct VarAccess {
  std::uint64_t index = 0;  // 0 = none
  bool is_function_name = false;
};

class Parser {
 public:
  explicit Parser(Engine& engine) : engine_(engine) {}

  PResult<Stmt> parse_stmt(ParserState& st, ParserSettings& s);
  void plain_declaration_run(ParserState& st, const ParserSettings& s, Ast& ast);
  PResult<Stmt> parse_block(ParserState& st, const ParserSettings& s, bool brace_consumed);
  PResult<Expr> parse_expression(ParserState& st, const ParserSettings& s);
  // The expression's general reading, past an integer literal it starts
  // with when given.
  [[gnu::noinline]] PResult<Expr> parse_expression_after(ParserState& st, const ParserSettings& s,
                                                         std::optional<Expr> head);

 private:
  ImmutableString intern(std::string_view t) { return engine_.intern(t); }
  ImmutableString intern_hashed(std::string_view t, std::uint64_t hash) { return engine_.intern(t, hash, &names_); }
  VarAccess resolve_var_access(ParserState& st, std::string_view name, std::optional<std::uint32_t> record,
                               Position pos);
  // The record of a name read from a token, made on its first sighting.
  std::uint32_t name_record(ParserState& st, std::string_view text, std::uint64_t hash) {
    if (const auto r = st.stack.find(text, hash)) return *r;
    return new_name_record(st, text, hash);
  }
  [[gnu::noinline]] std::uint32_t new_name_record(ParserState& st, std::string_view text, std::uint64_t hash);

  // The common forms (a declaration, a plain operand, an operand that no
  // operator or postfix follows) are read by small functions of their own
  // before the general ones: under the sanitizers every call of a function
  // with a large frame poisons and clears it, and the general readers'
  // frames hold every form's temporaries.
  PResult<Stmt> parse_stmt_general(ParserState& st, ParserSettings& s);
  PResult<Expr> parse_primary_general(ParserState& st, ParserSettings& s, std::uint8_t options);
  PResult<Expr> name_operand(ParserState& st, const ParserSettings& s, std::uint8_t options, const std::string& name,
                             Position at);
  PResult<Expr> parse_postfix_chain(ParserState& st, ParserSettings& s, Expr lhs, std::uint8_t options);
  PResult<Expr> parse_binary_general(ParserState& st, ParserSettings& s, std::uint8_t parent_prec, Expr lhs);
  [[gnu::noinline]] PResult<Expr> parse_operator(ParserState& st, ParserSettings& s);
  PResult<Stmt> parse_expression_statement(ParserState& st, ParserSettings& s);
  PResult<Stmt> parse_let(ParserState& st, ParserSettings& s, bool constant, bool exported);
  [[gnu::noinline]] std::optional<Stmt> plain_declaration(ParserState& st, const ParserSettings& s, bool constant);
  // A plain declaration peeked, with its name's hash.
  struct PlainAhead {
    PlainDeclaration d;
    std::uint64_t hash = 0;
  };
  bool plain_declarations_allowed(const ParserState& st, const ParserSettings& s) const;
  bool peek_next_plain(ParserState& st, PlainAhead& a);
  std::optional<Stmt> plain_declaration_from(ParserState& st, const PlainAhead& a, PlainAhead* next);
  PResult<Stmt> parse_if(ParserState& st, const ParserSettings& s);
  PResult<Stmt> parse_while(ParserState& st, const ParserSettings& s);
  PResult<Stmt> parse_do(ParserState& st, const ParserSettings& s);
  PResult<Stmt> parse_for(ParserState& st, const ParserSettings& s);
  PResult<Stmt> parse_fn(ParserState& st, ParserSettings& s, base::SmallVector<std::string, 3> comments);
  PResult<Stmt> parse_switch(ParserState& st, const ParserSettings& s);
  PResult<Expr> parse_closure(ParserState& st, const ParserSettings& s, bool no_parameter_list = false);
  PResult<Expr> parse_custom_syntax(ParserState& st, const ParserSettings& entry, std::string_view key,
                                    const CustomSyntaxDef& def);
  PResult<Expr> parse_unary(ParserState& st, ParserSettings& s);
  PResult<Expr> parse_primary(ParserState& st, ParserSettings& s, std::uint8_t options);
  PResult<Expr> parse_postfix(ParserState& st, ParserSettings& s, Expr lhs, std::uint8_t options);
  // The end of one link's postfix: a chain applied to a parenthesised chain
  // is spliced onto its end, and a qualified name is resolved.
  PStatus finish_postfix(ParserState& st, const ParserSettings& s, Expr& cur);
  PResult<Expr> parse_call(ParserState& st, const ParserSettings& s, ImmutableString name,
                           bool no_args, bool capture, Namespace ns);
  PResult<Expr> build_dot_chain(Expr lhs, Expr rhs, std::uint8_t parent_flags,
                                std::uint8_t op_flags, Position op_pos);
  PResult<Expr> parse_bracket_chain(ParserState& st, const ParserSettings& s, Expr lhs,
                                    std::uint8_t nflags, bool check_types);
  PResult<Expr> parse_binary_op(ParserState& st, ParserSettings& s, std::uint8_t parent_prec,
                                Expr lhs);
  PResult<Expr> parse_array(ParserState& st, const ParserSettings& s);
  PResult<Expr> parse_map(ParserState& st, const ParserSettings& s);
  PResult<Expr> parse_interpolated(ParserState& st, const ParserSettings& s);
  PResult<Ident> read_var_name(ParserState& st);
  [[gnu::noinline]] PResult<Ident> not_a_var_name(ParserState& st);
  [[gnu::noinline]] PStatus check_not_declared(ParserState& st, std::string_view name, std::uint64_t hash,
                                               Position pos);
  [[gnu::noinline]] Stmt declare(ParserState& st, std::uint32_t record, Position name_pos, Expr&& init,
                                 bool constant, bool exported, Position at);
  Stmt declare_new(ParserState& st, std::uint32_t record, Position name_pos, Expr&& init, bool constant,
                   bool exported, Position at);
  Stmt var_stmt(ParserState& st, const ImmutableString& name, Position name_pos, Expr&& init, std::uint64_t index,
                bool constant, bool exported, Position at, Shadowing shadowing);
  PStatus check_condition(ParserState& st, const Expr& cond);
  Expr variable_to_property(Expr e);
  PResult<std::uint8_t> precedence_of(const Token& t, Position pos);
  void resolve_qualified(ParserState& st, Expr& e);
  PStatus check_strict_module(ParserState& st, const ParserSettings& s, const Ident& root,
                              std::uint64_t index);

  Engine& engine_;
  // The cells of the script's names: a script of many names takes them a
  // block at a time.
  CellBlockMaker names_;
};

// ---- helpers ----

Expr make_variable(ImmutableString name, std::uint64_t index, Namespace ns, Position pos) {
  Expr e(ExprKind::Variable, pos, std::make_unique<VariableNode>(std::move(name), index, std::move(ns)));
  e.set_byte1(index >= 1 && index <= 255 ? static_cast<std::uint8_t>(index) : 0);
  return e;
}

Expr stmt_expr(Stmt s) {
  auto node = std::make_unique<BlockNode>();
  node->block = stmt_into_block(std::move(s));
  const Position at = node->block.span.start;
  return Expr(ExprKind::Stmt, at, std::move(node));
}

bool is_self_terminated(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::If: case StmtKind::Switch: case StmtKind::While: case StmtKind::For:
    case StmtKind::Block: case StmtKind::TryCatch:
      return true;
    case StmtKind::Expr: {
      if (!s.has_box()) return false;
      const auto& e = s.as<ExprStmtNode>().expr;
      return e && e->kind() == ExprKind::Custom && e->as<CustomExpr>().self_terminated;
    }
    default:
      return false;
  }
}

// The description of a literal that a context refuses, or nothing when the
// expression is no such literal.
std::optional<std::string> literal_description(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::IntegerConstant: return "a number";
    case ExprKind::FloatConstant: return "a floating-point number";
    case ExprKind::CharConstant: return "a character";
    case ExprKind::StringConstant:
    case ExprKind::InterpolatedString: return "a string";
    case ExprKind::Array: return "an array";
    case ExprKind::Map: return "an object map";
    case ExprKind::Unit: return "()";
    case ExprKind::DynamicConstant: {
      const Dynamic& v = e.as<ConstantNode>().value;
      const Dynamic* inner = &v;
      while (inner->tag() == DynamicTag::Shared) inner = &inner->as_shared().value;
      if (inner->tag() == DynamicTag::Bool) return std::nullopt;
      return std::string(v.type_name());
    }
    default: return std::nullopt;
  }
}

PStatus ensure_bool_expr(const Expr& e) {
  if (auto d = literal_description(e)) {
    return fail(parse_error_with(PK::MismatchedType, "a boolean expression", *d), e.pos());
  }
  return {};
}

}  // namespace

bool expr_is_constant(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::DynamicConstant: case ExprKind::BoolConstant: case ExprKind::IntegerConstant:
    case ExprKind::FloatConstant: case ExprKind::CharConstant: case ExprKind::StringConstant:
    case ExprKind::Unit:
      return true;
    case ExprKind::Array:
    case ExprKind::InterpolatedString:
      return std::ranges::all_of(e.items(), expr_is_constant);
    case ExprKind::Map:
      return std::ranges::all_of(e.as<MapNode>().entries,
                                 [](const auto& p) { return expr_is_constant(p.second); });
    default:
      return false;
  }
}

std::optional<Dynamic> expr_literal_value(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::DynamicConstant:
    case ExprKind::BoolConstant:
    case ExprKind::IntegerConstant:
    case ExprKind::FloatConstant:
    case ExprKind::CharConstant:
    case ExprKind::StringConstant:
    case ExprKind::Unit:
      return literal_constant_value(e);
    case ExprKind::InterpolatedString: {
      std::string text;
      for (const Expr& part : e.items()) {
        auto v = expr_literal_value(part);
        if (!v) return std::nullopt;
        text += display_dynamic(*v);
      }
      return Dynamic::from_string(std::string_view(text));
    }
    case ExprKind::Array: {
      Array a;
      for (const Expr& item : e.items()) {
        auto v = expr_literal_value(item);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Dynamic::from_array(std::move(a));
    }
    case ExprKind::Map: {
      const MapNode& m = e.as<MapNode>();
      Map out = m.templ;
      for (const auto& [key, value] : m.entries) {
        auto v = expr_literal_value(value);
        if (!v) return std::nullopt;
        out[key.name.str()] = std::move(*v);
      }
      return Dynamic::from_map(std::move(out));
    }
    case ExprKind::FnCall: {
      const FnCallExpr& call = e.as<FnCallExpr>();
      if (!call.ns.empty()) return std::nullopt;
      if (call.name == "Fn" && call.args.size() == 1 &&
          call.args[0].kind() == ExprKind::StringConstant) {
        const std::string_view name = call.args[0].string_value().view();
        if (is_identifier_text(name) && !reserved_word_flags(name).reserved && !lookup_symbol(name)) {
          FnPtr f;
          f.name = ImmutableString(name);
          return Dynamic::from_fn_ptr(std::move(f));
        }
        return std::nullopt;
      }
      if ((call.name == ".." || call.name == "..=") && call.args.size() == 2) {
        const Expr& a = call.args[0];
        const Expr& b = call.args[1];
        std::int64_t start = 0;
        std::int64_t end = 0;
        if (a.kind() == ExprKind::IntegerConstant && b.kind() == ExprKind::IntegerConstant) {
          start = a.int_value();
          end = b.int_value();
        } else if (a.kind() == ExprKind::IntegerConstant && b.kind() == ExprKind::Unit) {
          start = a.int_value();
          end = std::numeric_limits<std::int64_t>::max();
        } else if (a.kind() == ExprKind::Unit && b.kind() == ExprKind::IntegerConstant) {
          end = b.int_value();
        } else {
          return std::nullopt;
        }
        return call.name == "..=" ? make_inclusive_range(start, end) : make_exclusive_range(start, end);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

namespace {

// ---- variables ----

std::uint32_t Parser::new_name_record(ParserState& st, std::string_view text, std::uint64_t hash) {
  // Only the script's own body: a function's names say little of the rest.
  if (st.arena != nullptr && forecast_point(st.stack.names())) st.stack.reserve(forecast(st.input, st.stack.names()));
  return st.stack.add(intern_hashed(text, hash), hash);
}

VarAccess Parser::resolve_var_access(ParserState& st, std::string_view name, std::optional<std::uint32_t> record,
                                     Position pos) {
  const Lookup l = lookup_place(st, record ? st.stack.newest_of(*record) : std::nullopt, name);
  VarAccess r;
  r.is_function_name = st.lib.has_name(name);
  if (!st.capture_enabled) {
    st.capture_enabled = true;
  } else if (l.index == 0 && !r.is_function_name &&
             std::ranges::none_of(st.captured_names, [&](const Ident& i) { return i.name == name; })) {
    st.captured_names.push_back(Ident{intern(name), pos});
  }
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

PResult<Ident> Parser::not_a_var_name(ParserState& st) {
  auto [t, p] = st.next();
  if (t.kind == T::Reserved && is_identifier_text(t.text)) {
    return fail(parse_error_with(PK::Reserved, t.text), p);
  }
  if (t.kind == T::LexError) return fail_lex_token(t, p);
  return fail(PK::VariableExpected, p);
}

PStatus Parser::check_condition(ParserState& st, const Expr& cond) {
  KW_TRY(ensure_bool_expr(cond));
  if (st.peek_token().kind == T::Equals) {
    return fail_lex(improper_symbol("=", "Possibly a typo of '=='?"), st.peek_pos());
  }
  return {};
}

// ---- statements ----

PResult<Stmt> Parser::parse_stmt(ParserState& st, ParserSettings& s) {
  const auto& [tok, tok_pos] = st.input.peek();
  if (tok.kind == T::Let || tok.kind == T::Const) {
    const Position at = tok_pos;
    const bool constant = tok.kind == T::Const;
    s.pos = at;
    if (s.too_deep()) return fail(PK::ExprTooDeep, at);
    ParserSettings c = s.deeper(at);
    if (auto plain = plain_declaration(st, c, constant)) return std::move(*plain);
    return parse_let(st, c, constant, false);
  }
  return parse_stmt_general(st, s);
}

// `let NAME = INTEGER;` read in one step when the general reading would
// take it token by token to the same statement; nothing when it might not
// (its reading fails, or a setting could give any of its tokens another
// meaning), and then nothing is read. The ';' is left peeked, as the
// general reading leaves it.
std::optional<Stmt> Parser::plain_declaration(ParserState& st, const ParserSettings& s, bool constant) {
  PlainAhead a;
  if (!plain_declarations_allowed(st, s) || !st.input.stream.peek_plain_name(a.d)) return std::nullopt;
  a.d.constant = constant;
  a.d.keyword_pos = s.pos;
  a.hash = base::word_hash(a.d.name);
  // The name's place in the index is asked for while the rest is read.
  st.stack.prefetch(a.hash);
  if (!st.input.stream.peek_plain_value(a.d)) return std::nullopt;
  return plain_declaration_from(st, a, nullptr);
}

// The statements after a plain declaration's ';', taken, while they are
// plain declarations too: the script's body, where long runs of them are
// met, reads each without a statement's general dispatch, and peeks at the
// next one's name while it builds the one before, so that the name's place
// in the index is in the cache when it is looked up. Each ';' is taken; the
// first statement that is none is left unread. `s` are the settings the
// body's statements start with. Its steps are inlined into it: under the
// sanitizers every call of a step poisons and clears the step's frame.
[[gnu::flatten]] void Parser::plain_declaration_run(ParserState& st, const ParserSettings& s, Ast& ast) {
  if (s.too_deep() || !plain_declarations_allowed(st, s.deeper(s.pos)) || !st.input.stream.plain_reading_allowed()) {
    return;
  }
  PlainAhead a;
  if (!peek_next_plain(st, a)) return;
  PlainAhead next;
  while (auto stmt = plain_declaration_from(st, a, &next)) {
    add_statement(ast, st.input, std::move(*stmt));
    if (next.d.name.empty()) return;
    a = next;
  }
}

bool Parser::peek_next_plain(ParserState& st, PlainAhead& a) {
  if (!st.input.stream.peek_next_plain_declaration(a.d)) return false;
  a.hash = base::word_hash(a.d.name);
  st.stack.prefetch(a.hash);
  return true;
}

bool Parser::plain_declarations_allowed(const ParserState& st, const ParserSettings& s) const {
  return engine_.fast_roads && engine_.custom_syntax_map.empty() && st.token_filter == accept_all && !s.too_deep() &&
         !s.deeper(s.pos).too_deep();
}

// The declaration `a` holds, peeked whole. Alone, it leaves its ';'
// peeked; in a run (`next` given) it takes the ';' too and peeks the next
// declaration into `next` (no name when there is none).
std::optional<Stmt> Parser::plain_declaration_from(ParserState& st, const PlainAhead& a, PlainAhead* next) {
  const PlainDeclaration& d = a.d;
  const std::optional<std::uint32_t> known = st.stack.find(d.name, a.hash);
  const bool in_scope = known && st.stack.newest_of(*known);
  if (in_scope && (engine_.options & lang_options::kShadowingAllowed) == 0) return std::nullopt;
  if (next == nullptr) {
    st.input.stream.take_plain_declaration(d, st.input.slot.first, st.input.slot.second);
  } else {
    st.input.stream.skip_plain_declaration(d);
    if (!peek_next_plain(st, *next)) next->d.name = {};
  }
  const std::uint32_t record = known ? *known : new_name_record(st, d.name, a.hash);
  Expr init = Expr::integer(d.value, d.value_pos);
  if (in_scope) return declare(st, record, d.name_pos, std::move(init), d.constant, false, d.keyword_pos);
  return declare_new(st, record, d.name_pos, std::move(init), d.constant, false, d.keyword_pos);
}

PResult<Stmt> Parser::parse_stmt_general(ParserState& st, ParserSettings& s) {
  base::SmallVector<std::string, 3> comments;
  if (st.peek_token().kind == T::Comment) {
    const Position first = st.peek_pos();
    if ((s.flags & flags::kAtGlobal) == 0) return fail(PK::WrongDocComment, first);
    std::string pending;
    while (st.peek_token().kind == T::Comment) {
      auto [t, p] = st.next();
      if (t.text.find('\n') != std::string::npos) {
        if (!pending.empty()) comments.push_back(std::exchange(pending, {}));
        // Dedent a block comment by the column it starts at.
        const std::size_t col = p.pos();
        std::string text = t.text;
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
            if (start == text.size()) break;
          }
          std::size_t m = col - 1;
          bool any = false;
          for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::size_t lead = lines[i].find_first_not_of(' ');
            const std::size_t n = lead == std::string::npos ? lines[i].size() : lead;
            m = any ? std::min(m, n) : n;
            any = true;
          }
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
    case T::Const: {
      KW_TRY(check_level());
      ParserSettings c = s.deeper(at);
      return parse_let(st, c, tok.kind == T::Const, false);
    }
    case T::If:
      KW_TRY(check_level());
      return parse_if(st, s.deeper(at));
    case T::Switch:
      KW_TRY(check_level());
      return parse_switch(st, s.deeper(at));
    case T::While:
    case T::Loop:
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
      if (!is_break) return Stmt(StmtKind::BreakLoop, at, std::make_unique<ExprStmtNode>(), 0);
      KW_TRY(check_level());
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
      Ident alias{intern(""), Position::none()};
      if (st.take_if(T::As).first) {
        KW_ASSIGN_OR_RETURN(alias, read_var_name(st));
      }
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
        const bool constant = nt.kind == T::Const;
        const Position kw = np;
        ParserSettings c1 = s.deeper(at);
        if (c1.too_deep()) return fail(PK::ExprTooDeep, at);
        ParserSettings c2 = c1.deeper(at);
        KW_ASSIGN_OR_RETURN(Stmt let, parse_let(st, c2, constant, true));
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
      if (stmt.kind() == StmtKind::Noop) continue;
      const bool self_term = is_self_terminated(stmt);
      block.statements.push_back(std::move(stmt));
      const auto& [n, np] = st.input.peek();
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
    st.stack.resize(std::min(st.stack.size(), st.block_start));
    st.block_start = saved_block_start;
    st.imports.resize(std::min(st.imports.size(), saved_imports));
  }
  block.span = Span{open, close};
  return Stmt(StmtKind::Block, open, std::move(node));
}

PResult<Stmt> Parser::parse_let(ParserState& st, ParserSettings& s, bool constant, bool exported) {
  const Position kw_pos = st.peek_pos();
  st.skip();
  s.pos = kw_pos;
  const auto& [t, name_pos] = st.input.peek();
  if (t.kind != T::Identifier) return std::unexpected(std::move(not_a_var_name(st).error()));
  const Position at = name_pos;
  // The name is looked up once the value is read: its place in the index,
  // asked for now, is in the cache by then.
  const std::uint64_t hash = base::word_hash(t.text);
  st.stack.prefetch(hash);
  const std::string name = st.input.take_text();
  if ((engine_.options & lang_options::kShadowingAllowed) == 0) KW_TRY(check_not_declared(st, name, hash, at));
  Expr init;  // unit, without a position
  if (st.peek_token().kind == T::Equals) {
    st.skip();
    if (s.too_deep()) return fail(PK::ExprTooDeep, kw_pos);
    KW_ASSIGN_OR_RETURN(init, parse_expression(st, s.deeper(kw_pos)));
  }
  return declare(st, name_record(st, name, hash), at, std::move(init), constant, exported, kw_pos);
}

PStatus Parser::check_not_declared(ParserState& st, std::string_view name, std::uint64_t hash, Position pos) {
  if (const auto r = st.stack.find(name, hash); r && st.stack.newest_of(*r)) {
    return fail(parse_error_with(PK::VariableExists, std::string(name)), pos);
  }
  return {};
}

// The declaration's entry: a new one, or the entry of the same block it
// declares again.
Stmt Parser::declare(ParserState& st, std::uint32_t record, Position name_pos, Expr&& init, bool constant,
                     bool exported, Position at) {
  const ImmutableString& name = st.stack.name_of(record);
  const Lookup l = lookup_place(st, st.stack.newest_of(record), name.view());
  if (l.index != 0 && !l.crossed) {
    const std::size_t slot = st.stack.size() - l.index;
    if (!st.stack[slot].exported && slot >= st.block_start) {
      st.stack[slot].constant = constant;
      if (exported) st.stack[slot].exported = true;
      return var_stmt(st, name, name_pos, std::move(init), l.index, constant, exported, at, Shadowing::Yes);
    }
  }
  return declare_new(st, record, name_pos, std::move(init), constant, exported, at);
}

// Whether the name is in scope now, as far as the parse can tell.
static Shadowing shadowing_of(const ParserState& st, std::uint32_t record) {
  const Lookup l = lookup_place(st, st.stack.newest_of(record), st.stack.name_of(record).view());
  if (l.crossed) return Shadowing::Unknown;
  return l.index != 0 ? Shadowing::Yes : Shadowing::No;
}

// A declaration with an entry of its own, as that of a name with no entry
// in scope always is.
Stmt Parser::declare_new(ParserState& st, std::uint32_t record, Position name_pos, Expr&& init, bool constant,
                         bool exported, Position at) {
  const Shadowing shadowing = shadowing_of(st, record);
  st.stack.push(constant, record);
  if (exported) st.stack[st.stack.size() - 1].exported = true;
  return var_stmt(st, st.stack.name_of(record), name_pos, std::move(init), 0, constant, exported, at, shadowing);
}

Stmt Parser::var_stmt(ParserState& st, const ImmutableString& name, Position name_pos, Expr&& init,
                      std::uint64_t index, bool constant, bool exported, Position at, Shadowing shadowing) {
  std::uint8_t f = 0;
  if (constant) f |= node_flags::kConstant;
  if (exported) f |= node_flags::kExported;
  if (st.arena != nullptr) {
    return Stmt(StmtKind::Var, at, st.arena->make<VarNode>(Ident{name, name_pos}, std::move(init), index, shadowing),
                f);
  }
  return Stmt(StmtKind::Var, at,
              std::make_unique<VarNode>(Ident{name, name_pos}, std::move(init), index, shadowing), f);
}

PResult<Stmt> Parser::parse_if(ParserState& st, const ParserSettings& s) {
  auto [kw, p] = st.next();
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  const ParserSettings c = s.deeper(p);
  if (st.peek_token().kind == T::LeftBrace) {
    return fail(parse_error_with(PK::ExprExpected, "a boolean"), st.peek_pos());
  }
  KW_ASSIGN_OR_RETURN(Expr cond, parse_expression(st, c));
  KW_TRY(check_condition(st, cond));
  KW_ASSIGN_OR_RETURN(Stmt then, parse_block(st, c, false));
  StmtBlock branch;
  if (st.take_if(T::Else).first) {
    if (st.peek_token().kind == T::If) {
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
  ParserSettings in_loop = c;
  in_loop.flags |= flags::kInLoop;
  KW_ASSIGN_OR_RETURN(Stmt body, parse_block(st, in_loop, false));
  auto [t, tp] = st.next();
  std::uint8_t f = 0;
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
  if (counter) st.stack.push_back(counter->name);
  st.stack.push_back(var.name);
  c.flags |= flags::kInLoop;
  auto body = parse_block(st, c, false);
  st.stack.resize(std::min(st.stack.size(), saved));
  if (!body) return std::unexpected(std::move(body.error()));
  auto node = std::make_unique<ForNode>();
  node->var = std::move(var);
  node->counter = std::move(counter);
  node->flow.expr = std::move(iter);
  node->flow.body = stmt_into_block(std::move(*body));
  return Stmt(StmtKind::For, p, std::move(node));
}

bool is_param_keyword(TokenKind k) {
  switch (k) {
    case T::True: case T::False: case T::Let: case T::Const: case T::If: case T::Else: case T::Do:
    case T::While: case T::Until: case T::Loop: case T::For: case T::In: case T::Fn:
    case T::Continue: case T::Break: case T::Return: case T::Throw: case T::Try: case T::Catch:
    case T::Private: case T::Import: case T::Export: case T::As:
      return true;
    default:
      return false;
  }
}

PResult<Stmt> Parser::parse_fn(ParserState& st, ParserSettings& s, base::SmallVector<std::string, 3> comments) {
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

  ParserState body_state(st.input, st.link, st.lib);
  body_state.caller_constants = st.caller_constants;
  body_state.outer_imports = st.outer_imports;
  body_state.outer_imports.insert(body_state.outer_imports.end(), st.imports.begin(), st.imports.end());
  ParserSettings bs;
  bs.level = 1;
  bs.depth_limit = effective_limit(engine_.function_depth_limit);
  bs.pos = p;
  bs.options = static_cast<std::uint16_t>(engine_.options | (s.options & lang_options::kStrictVariables));
  bs.flags = static_cast<std::uint8_t>(flags::kInFunction | (s.flags & flags::kQuotedMapKeys));

  auto [t1, p1] = st.next();
  std::optional<ImmutableString> this_type;
  Token name_tok;
  Position name_pos;
  if ((t1.kind == T::Identifier || t1.kind == T::StringConstant) && st.peek_token().kind == T::Period) {
    st.skip();
    std::string type = t1.text;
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
  if (name_tok.kind == T::Reserved) return fail(parse_error_with(PK::Reserved, name_tok.text), name_pos);
  if ((name_tok.kind != T::Identifier && name_tok.kind != T::Custom) ||
      !is_identifier_text(name_tok.text) || reserved_word_flags(name_tok.text).reserved ||
      lookup_symbol(name_tok.text)) {
    return fail(PK::FnMissingName, name_pos);
  }
  const std::string name = name_tok.text;

  base::SmallVector<ImmutableString, 5> params;
  {
    auto [t, tp] = st.next();
    if (t.kind == T::LeftParen) {
      if (!st.take_if(T::RightParen).first) {
        for (;;) {
          auto [pt, pp] = st.next();
          if (pt.kind == T::RightParen) break;
          if (pt.kind == T::Identifier) {
            if (std::ranges::any_of(params, [&](const auto& x) { return x == pt.text; })) {
              return fail(parse_error_with(PK::FnDuplicatedParam, name, pt.text), pp);
            }
            ImmutableString pn = intern(pt.text);
            body_state.stack.push_back(pn);
            params.push_back(std::move(pn));
            auto [sep, sp] = st.next();
            if (sep.kind == T::RightParen) break;
            if (sep.kind == T::Comma) continue;
            if (sep.kind == T::LexError) return fail_lex_token(sep, sp);
            return fail(missing_token(",", "to separate the parameters of function '" + name + "'"), sp);
          }
          if (is_param_keyword(pt.kind)) return fail(PK::VariableExpected, pp);
          if (pt.kind == T::Reserved) return fail(parse_error_with(PK::Reserved, pt.text), pp);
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
  def->params = std::move(params);
  def->body = stmt_into_block(std::move(body));
  def->comments = std::move(comments);
  std::uint64_t key = hash_fn_name_arity(name, def->params.size());
  if (this_type) key = mix_type_into_fn_hash(key, this_type->view());
  const std::size_t count = def->params.size();
  if (!st.lib.insert_new(key, std::move(def))) {
    ParseError e = parse_error_with(PK::FnDuplicatedDefinition, name);
    e.number = count;
    return fail(std::move(e), p);
  }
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
      needs_comma = !is_self_terminated(stmt);
      body = stmt_expr(std::move(stmt));
    }
    coll.expressions.push_back(GuardedExpr{std::move(condition), std::move(body)});
    const std::size_t index = coll.expressions.size() - 1;
    if (values.empty()) {
      coll.def_case = index;
    } else {
      for (const Expr& v : values) {
        auto value = expr_literal_value(v);
        if (!value) return fail(parse_error_with(PK::ExprExpected, "a literal"), expr_start_position(v));
        if (const auto r = int_range_bounds(*value)) {
          if (!r->empty()) coll.ranges.push_back(CaseRange{r->inclusive, r->start, r->end, index});
        } else if (!coll.ranges.empty() &&
                   (value->tag() == DynamicTag::Int || value->tag() == DynamicTag::Float ||
                    value->tag() == DynamicTag::Decimal)) {
          return fail(PK::WrongSwitchIntegerCase, v.pos());
        }
        if (!is_hashable(*value)) return fail(parse_error_with(PK::ExprExpected, "a literal"), v.pos());
        EngineHasher h;
        hash_dynamic(*value, h);
        coll.cases[h.finish()].push_back(index);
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

// ---- closures ----

PResult<Expr> Parser::parse_closure(ParserState& st, const ParserSettings& s, bool no_parameter_list) {
  ParserState child(st.input, st.link, st.lib);
  child.caller_constants = st.caller_constants;
  child.outer_imports = st.outer_imports;
  child.outer_imports.insert(child.outer_imports.end(), st.imports.begin(), st.imports.end());
  base::SmallVector<ImmutableString, 5> params;
  const bool no_params = no_parameter_list || st.next().first.kind == T::Or || st.take_if(T::Pipe).first;
  if (!no_params) {
    for (;;) {
      auto [t, tp] = st.next();
      if (t.kind == T::Pipe) break;
      if (t.kind == T::Identifier) {
        if (std::ranges::any_of(params, [&](const auto& x) { return x == t.text; })) {
          return fail(parse_error_with(PK::FnDuplicatedParam, "", t.text), tp);
        }
        ImmutableString pn = intern(t.text);
        child.stack.push_back(pn);
        params.push_back(std::move(pn));
      } else if (is_param_keyword(t.kind)) {
        return fail(PK::VariableExpected, tp);
      } else if (t.kind == T::Reserved) {
        return fail(parse_error_with(PK::Reserved, t.text), tp);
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
  ++bs.level;
  bs.options = static_cast<std::uint16_t>(engine_.options & 0x037F);
  bs.flags = static_cast<std::uint8_t>((s.flags & 0x30) | flags::kInFunction | flags::kInClosure);
  KW_ASSIGN_OR_RETURN(Stmt body, parse_stmt(child, bs));

  base::SmallVector<ImmutableString, 5> all_params;
  for (const Ident& cap : child.captured_names) all_params.push_back(cap.name);
  for (const auto& prm : params) all_params.push_back(prm);

  EngineHasher h;
  for (const auto& prm : all_params) h.write_str(prm.view());
  hash_stmt(body, h);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
  const ImmutableString fn_name = intern(std::string("anon$") + hex);

  const std::size_t arity = all_params.size();
  const std::uint64_t key = hash_fn_name_arity(fn_name.view(), arity);
  FnPtr ptr = FnPtr::script_ref(fn_name, arity, key);
  auto cnode = std::make_unique<ConstantNode>();
  cnode->value = Dynamic::from_fn_ptr(std::move(ptr));
  Expr fn_expr(ExprKind::DynamicConstant, s.pos, std::move(cnode));

  // Captures propagate outwards and, in strict mode, must be known.
  std::vector<std::pair<Ident, VarAccess>> captures;
  for (const Ident& cap : child.captured_names) {
    const std::string_view name = cap.name.view();
    const VarAccess a = resolve_var_access(st, name, st.stack.find(name, base::word_hash(name)), cap.pos);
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
  def->params = std::move(all_params);
  def->body = stmt_into_block(std::move(body));
  st.lib.replace(key, std::move(def));

  if (captures.empty()) return fn_expr;

  auto share = std::make_unique<ShareNode>();
  auto call = std::make_unique<FnCallExpr>(intern("curry"));
  call->hash.native = hash_fn_name_arity("curry", captures.size() + 1);
  call->args.push_back(std::move(fn_expr));
  for (const auto& [cap, a] : captures) {
    share->entries.push_back(ShareEntry{cap.name, cap.pos, a.index});
    Expr v = make_variable(cap.name, a.index, Namespace{}, cap.pos);
    if (a.is_function_name) v.set_byte1(0);
    call->args.push_back(std::move(v));
  }
  const Position first = share->entries.front().pos;
  auto block = std::make_unique<BlockNode>();
  block->block.span = Span{s.pos, Position::none()};
  block->block.statements.emplace_back(StmtKind::Share, first, std::move(share));
  auto call_stmt = std::make_unique<ExprStmtNode>();
  call_stmt->expr = Expr(ExprKind::FnCall, s.pos, std::move(call));
  block->block.statements.emplace_back(StmtKind::Expr, s.pos, std::move(call_stmt));
  return Expr(ExprKind::Stmt, s.pos, std::move(block));
}

// ---- expressions ----

// An integer literal that is the whole expression (a declaration's value,
// an argument, an element) needs none of the readers below, nor their
// frames: the general reads are calls of their own.
PResult<Expr> Parser::parse_expression(ParserState& st, const ParserSettings& s) {
  const auto& [tok, tp] = st.input.peek();
  const Position at = tp;
  if (s.too_deep()) return fail(PK::ExprTooDeep, at);
  if (tok.kind == T::IntegerConstant && st.token_filter(tok) && engine_.custom_syntax_map.empty()) {
    const std::int64_t value = tok.int_value;
    st.skip();
    const Token& next = st.peek_token();
    if (!st.token_filter(next) || (ends_operand(next.kind) && !continues_chain(next.kind))) {
      return Expr::integer(value, at);
    }
    return parse_expression_after(st, s, Expr::integer(value, at));
  }
  return parse_expression_after(st, s, std::nullopt);
}

PResult<Expr> Parser::parse_expression_after(ParserState& st, const ParserSettings& s, std::optional<Expr> head) {
  ParserSettings c = s.deeper(head ? head->pos() : st.peek_pos());
  if (head) {
    KW_ASSIGN_OR_RETURN(Expr lhs, parse_postfix(st, c, std::move(*head), 0));
    return parse_binary_op(st, c, 1, std::move(lhs));
  }
  KW_ASSIGN_OR_RETURN(Expr lhs, parse_unary(st, c));
  return parse_binary_op(st, c, 1, std::move(lhs));
}

PResult<Stmt> Parser::parse_expression_statement(ParserState& st, ParserSettings& s) {
  s.pos = st.peek_pos();
  KW_ASSIGN_OR_RETURN(Expr lhs, parse_expression(st, s));
  const auto& [t, tp] = st.input.peek();
  const TokenKind k = t.kind;
  const bool plain = k == T::Equals;
  const bool compound = static_cast<int>(k) >= static_cast<int>(T::PlusAssign) &&
                        static_cast<int>(k) <= static_cast<int>(T::PowerOfAssign);
  if (!plain && !compound) {
    const Position at = expr_start_position(lhs);
    auto node = std::make_unique<ExprStmtNode>();
    node->expr = std::move(lhs);
    return Stmt(StmtKind::Expr, at, std::move(node));
  }
  const Position op_pos = tp;
  st.skip();
  s.pos = op_pos;
  KW_ASSIGN_OR_RETURN(Expr rhs, parse_expression(st, s));
  OpAssignment op;
  if (plain) {
    op.op_assign_syntax = "==";
    op.op_syntax = "==";
    op.pos = op_pos;
  } else {
    op = make_op_assignment(k, op_pos);
  }
  // Decide whether the target may be assigned to.
  const auto check_target = [&](auto&& self, const Expr& e, bool dot) -> std::optional<Position> {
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
      if (b.lhs.kind() != ExprKind::Variable && b.lhs.kind() != ExprKind::ThisPtr) {
        return fail(PK::AssignmentToInvalidLHS, b.lhs.pos());
      }
      break;
    }
    default:
      if (expr_is_constant(lhs)) return fail(PK::AssignmentToConstant, lhs.pos());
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
  if (!st.token_filter(t)) return unexpected_token(t, at);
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
    if (n == std::numeric_limits<std::int64_t>::min()) return Expr::floating(9223372036854775808.0, at);
    return Expr::integer(-n, at);
  }
  if (minus && operand.kind() == ExprKind::FloatConstant) return Expr::floating(-operand.float_value(), at);
  const char* name = plus ? "+" : minus ? "-" : "!";
  auto call = std::make_unique<FnCallExpr>(intern(name));
  call->hash.native = hash_fn_name_arity(name, 1);
  call->args.push_back(std::move(operand));
  call->op_token = std::move(op);
  return Expr(ExprKind::FnCall, at, std::move(call));
}

// ---- custom syntax ----

namespace {

// The operator, punctuation and op-assignment tokens, which "$symbol$"
// accepts.
bool is_standard_symbol(TokenKind k) {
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
    auto answer = def.next_segment(std::span<const ImmutableString>(segments.data(), segments.size()), look_ahead,
                                   node->state);
    if (!answer) return fail(ParseError(answer.error().error()), look_pos);
    if (!*answer) break;
    std::string required((*answer)->view());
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
      const bool matches = ((t.kind == T::Identifier || t.kind == T::Reserved || t.kind == T::Custom) && t.text == required) ||
                           (is_symbol_kind(t.kind) && token_symbol_text(t.kind) == required);
      if (!matches) return fail(missing_token(required, "for '" + std::string(key) + "' expression"), p);
      const ImmutableString text = intern(required);
      segments.push_back(text);
      node->tokens.push_back(text);
    }
    last = std::move(required);
  }
  node->self_terminated = last == ";" || last == "}" || last == "$block$" || last == "$func$";
  return Expr(ExprKind::Custom, entry.pos, std::move(node));
}

PResult<Expr> Parser::parse_interpolated(ParserState& st, const ParserSettings& s) {
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  const ParserSettings c = s.deeper(s.pos);
  ExprList list;
  auto [t, tp] = st.next();
  if (!t.text.empty()) list.push_back(Expr::string(intern(t.text), tp));
  for (;;) {
    KW_ASSIGN_OR_RETURN(Stmt block, parse_block(st, c, false));
    list.push_back(stmt_expr(std::move(block)));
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
    if (t.kind == T::RightBracket) {
      st.skip();
      break;
    }
    if (t.kind == T::EOF_) return fail(missing_token("]", "to end this array literal"), tp);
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
        if (is_identifier_text(k.text)) return fail(parse_error_with(PK::Reserved, k.text), kp);
        [[fallthrough]];
      default:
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
    node->templ.emplace(name, Dynamic::unit());
    node->entries.emplace_back(Ident{intern(name), kp}, std::move(value));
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

// A literal integer or a variable read, followed by no postfix.
PResult<Expr> Parser::parse_primary(ParserState& st, ParserSettings& s, std::uint8_t options) {
  const auto& [tok, tp] = st.input.peek();
  if ((tok.kind == T::IntegerConstant || tok.kind == T::Identifier) && engine_.custom_syntax_map.empty() &&
      st.token_filter(tok)) {
    const Position at = tp;
    s.pos = at;
    Expr operand;
    if (tok.kind == T::IntegerConstant) {
      operand = Expr::integer(tok.int_value, at);
      st.skip();
    } else {
      const std::string name = st.input.take_text();
      KW_ASSIGN_OR_RETURN(operand, name_operand(st, s, options, name, at));
    }
    if ((options & kNoPostfix) != 0 || !st.token_filter(st.peek_token())) return operand;
    return parse_postfix(st, s, std::move(operand), options);
  }
  return parse_primary_general(st, s, options);
}

// The operand a name (its token consumed) stands for: a function's name
// when a call follows, the root of a qualified name, or a variable.
PResult<Expr> Parser::name_operand(ParserState& st, const ParserSettings& s, std::uint8_t options,
                                   const std::string& name, Position at) {
  const TokenKind next = st.peek_token().kind;
  if (next == T::LeftParen || next == T::Unit || next == T::Bang) {
    st.capture_enabled = true;
    return make_variable(intern(name), 0, Namespace{}, at);
  }
  if (next == T::DoubleColon) {
    if ((options & kNoQualifier) != 0) return fail_lex(improper_symbol("::", ""), st.peek_pos());
    st.capture_enabled = true;
    return make_variable(intern(name), 0, Namespace{}, at);
  }
  const std::uint64_t hash = base::word_hash(name);
  const std::optional<std::uint32_t> record = st.stack.find(name, hash);
  const VarAccess a = resolve_var_access(st, name, record, at);
  if (a.index == 0 && (options & kPropertyName) == 0 && !a.is_function_name &&
      (s.options & lang_options::kStrictVariables) != 0) {
    const bool known = st.caller_constants != nullptr &&
                       std::ranges::find(*st.caller_constants, name) != st.caller_constants->end();
    if (!known) return fail(parse_error_with(PK::VariableUndefined, name), at);
  }
  return make_variable(record ? st.stack.name_of(*record) : intern_hashed(name, hash), a.index, Namespace{}, at);
}

PResult<Expr> Parser::parse_primary_general(ParserState& st, ParserSettings& s, std::uint8_t options) {
  const auto& [tok, tp] = st.input.peek();
  const Position at = tp;
  s.pos = at;
  if (!st.token_filter(tok)) return unexpected_token(tok, at);
  const bool loops = (engine_.options & lang_options::kLoopsAllowed) != 0 &&
                     (s.options & lang_options::kLoopsAsExpressions) != 0;
  const auto unexpected = [&](const Token& t) {
    return unexpected_token(t, at);
  };
  const auto stmt_operand = [&](auto parse) -> PResult<Expr> {
    if (s.too_deep()) return fail(PK::ExprTooDeep, at);
    KW_ASSIGN_OR_RETURN(Stmt stmt, parse(s.deeper(at)));
    return stmt_expr(std::move(stmt));
  };
  const auto with_postfix = [&](Expr operand) -> PResult<Expr> {
    if ((options & kNoPostfix) != 0 || !st.token_filter(st.peek_token())) return operand;
    return parse_postfix(st, s, std::move(operand), options);
  };
  if (!engine_.custom_syntax_map.empty() && (tok.kind == T::Identifier || tok.kind == T::Reserved || tok.kind == T::Custom)) {
    if (const auto it = engine_.custom_syntax_map.find(tok.text); it != engine_.custom_syntax_map.end()) {
      st.skip();
      if (s.too_deep()) return fail(PK::ExprTooDeep, at);
      KW_ASSIGN_OR_RETURN(Expr custom, parse_custom_syntax(st, s.deeper(at), it->first, it->second));
      return with_postfix(std::move(custom));
    }
  }
  Expr operand;
  switch (tok.kind) {
    case T::IntegerConstant:
      operand = Expr::integer(tok.int_value, at);
      st.skip();
      break;
    case T::FloatConstant: operand = Expr::floating(st.next().first.float_value, at); break;
    case T::DecimalConstant: {
      auto node = std::make_unique<ConstantNode>();
      node->value = Dynamic::from_decimal(st.next().first.decimal);
      operand = Expr(ExprKind::DynamicConstant, at, std::move(node));
      break;
    }
    case T::CharConstant: operand = Expr::character(st.next().first.ch, at); break;
    case T::StringConstant: operand = Expr::string(intern(st.next().first.text), at); break;
    case T::True: st.skip(); operand = Expr::boolean(true, at); break;
    case T::False: st.skip(); operand = Expr::boolean(false, at); break;
    case T::Unit: st.skip(); operand = Expr::unit(at); break;
    case T::ExclusiveRange:
    case T::InclusiveRange: operand = Expr::integer(0, at); break;
    case T::LeftParen: {
      st.skip();
      if (s.too_deep()) return fail(PK::ExprTooDeep, at);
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
    case T::Or: {
      if ((s.options & lang_options::kClosuresAllowed) == 0) return unexpected(tok);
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
      const std::string word = st.next().first.text;
      const TokenKind next = st.peek_token().kind;
      if ((next == T::LeftParen || next == T::Unit || next == T::Bang) &&
          reserved_word_flags(word).keyword_function) {
        operand = make_variable(intern(word), 0, Namespace{}, at);
      } else if (word == "this") {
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
      const ParserSettings c = s.deeper(s.pos);
      for (;;) {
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
    ns.index = lookup_module(st, ns.path.front().name.view()).value_or(0);
    KW_TRY(check_strict_module(st, s, ns.path.front(), ns.index));
    std::vector<std::string_view> path;
    for (const Ident& i : ns.path) path.push_back(i.name.view());
    hash = hash_qualified_fn(path, name.view(), call->args.size());
  } else {
    hash = hash_fn_name_arity(name.view(), call->args.size());
  }
  if (is_identifier_text(name.view())) call->hash.script = hash;
  call->hash.native = hash;
  call->name = intern(name.view());
  call->ns = std::move(ns);
  call->capture_parent_scope = capture;
  return Expr(ExprKind::FnCall, s.pos, std::move(call));
}

PStatus Parser::check_strict_module(ParserState& st, const ParserSettings& s, const Ident& root,
                                    std::uint64_t index) {
  if ((s.options & lang_options::kStrictVariables) == 0 || index != 0 || root.name == "global") return {};
  if (std::ranges::any_of(st.outer_imports, [&](const auto& m) { return m == root.name; })) return {};
  if (engine_.static_modules.contains(root.name.view())) return {};
  return fail(parse_error_with(PK::ModuleUndefined, root.name.str()), root.pos);
}

void method_hashes(FnCallExpr& call) {
  const std::size_t n = call.args.size();
  if (is_identifier_text(call.name.view())) {
    call.hash.script = hash_fn_name_arity(call.name.view(), n);
  } else {
    call.hash.script.reset();
  }
  call.hash.native = hash_fn_name_arity(call.name.view(), n + 1);
}

Expr rebox(ExprKind kind, Position pos, std::uint8_t flags, std::unique_ptr<AstNode> box) {
  Expr e(kind, pos, std::move(box));
  e.set_byte1(flags);
  return e;
}

PResult<Expr> Parser::build_dot_chain(Expr lhs, Expr rhs, std::uint8_t parent_flags,
                                      std::uint8_t op_flags, Position op_pos) {
  if (lhs.kind() == ExprKind::Index && (parent_flags & node_flags::kBreak) == 0) {
    const std::uint8_t own = lhs.byte1();
    BinaryExpr& b = lhs.as<BinaryExpr>();
    KW_ASSIGN_OR_RETURN(Expr inner, build_dot_chain(std::move(b.rhs), std::move(rhs),
                                        static_cast<std::uint8_t>(parent_flags | own), op_flags, op_pos));
    b.rhs = std::move(inner);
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
      method_hashes(call);
      const Position at = rhs.pos();
      return make_dot(Expr(ExprKind::MethodCall, at, rhs.take_box()));
    }
    case ExprKind::Dot:
    case ExprKind::Index: {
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

PResult<Expr> Parser::parse_bracket_chain(ParserState& st, const ParserSettings& s, Expr lhs,
                                          std::uint8_t nflags, bool check_types) {
  if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
  KW_ASSIGN_OR_RETURN(Expr index, parse_expression(st, s.deeper(s.pos)));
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
    KW_ASSIGN_OR_RETURN(node->rhs, parse_bracket_chain(st, s.deeper(b), std::move(index),
                                           next == T::QuestionBracket ? node_flags::kNegated : 0, false));
    return rebox(ExprKind::Index, s.pos, nflags, std::move(node));
  }
  node->rhs = std::move(index);
  return rebox(ExprKind::Index, s.pos, static_cast<std::uint8_t>(nflags | node_flags::kBreak), std::move(node));
}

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
  if (!continues_chain(k) &&
      ((e != ExprKind::Variable && e != ExprKind::Dot && e != ExprKind::Index) ||
       (e == ExprKind::Variable && k != T::LeftParen && k != T::Unit && k != T::Bang && k != T::DoubleColon &&
        cur.as<VariableNode>().ns.empty()))) {
    return cur;
  }
  return parse_postfix_chain(st, chain, std::move(cur), options);
}

PResult<Expr> Parser::parse_postfix_chain(ParserState& st, ParserSettings& chain, Expr cur, std::uint8_t) {
  struct PendingLink {
    Expr lhs;
    ParserSettings settings;
    std::uint8_t parent;
    std::uint8_t op_flags;
    Position op_pos;
  };
  std::vector<PendingLink> pending;
  ParserSettings s = chain;  // the settings of the link being read
  std::uint8_t parent = node_flags::kBreak;
  bool bare_link = false;  // a link whose postfix is not read (a filtered token follows it)
  for (;;) {
    const TokenKind k = st.peek_token().kind;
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
        KW_ASSIGN_OR_RETURN(cur, parse_call(st, c, v.name, k == T::Unit, false, std::move(v.ns)));
        break;
      }
      case T::Bang: {
        VariableNode& v = cur.as<VariableNode>();
        const TokenKind n = st.peek_token().kind;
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
          st.capture_enabled = false;
        } else if (nt.kind == T::Reserved) {
          if (nt.text != "call" && nt.text != "curry" && nt.text != "is_shared" && nt.text != "type_of") {
            return fail(parse_error_with(PK::Reserved, nt.text), np);
          }
        } else {
          return fail(PK::PropertyExpected, np);
        }
        if (s.too_deep() || pending.size() >= kMaxChainLinks) return fail(PK::ExprTooDeep, t);
        ParserSettings c = chain.deeper(t);
        KW_ASSIGN_OR_RETURN(Expr rhs, parse_primary(st, c, kPropertyName | kNoQualifier | kNoPostfix));
        pending.push_back(PendingLink{std::move(cur), std::move(s), parent,
                                      static_cast<std::uint8_t>(k == T::Elvis ? node_flags::kNegated : 0), t});
        cur = std::move(rhs);
        s = std::move(c);
        parent = node_flags::kBreak;
        bare_link = !st.token_filter(st.peek_token());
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
      while ((last->byte1() & node_flags::kBreak) == 0) {
        Expr& r = last->as<BinaryExpr>().rhs;
        if (r.kind() != ExprKind::Dot && r.kind() != ExprKind::Index) break;
        last = &r;
      }
      last->set_byte1(static_cast<std::uint8_t>(last->byte1() & ~node_flags::kBreak));
      BinaryExpr& lb = last->as<BinaryExpr>();
      auto node = std::make_unique<BinaryExpr>();
      node->lhs = std::move(lb.rhs);
      node->rhs = std::move(outer.rhs);
      lb.rhs = rebox(cur.kind(), cur.pos(), cur.byte1(), std::move(node));
      cur = std::move(inner);
    }
  }
  resolve_qualified(st, cur);
  if (cur.kind() == ExprKind::Variable && !cur.as<VariableNode>().ns.empty()) {
    const VariableNode& v = cur.as<VariableNode>();
    KW_TRY(check_strict_module(st, s, v.ns.path.front(), v.ns.index));
  }
  return {};
}

PResult<std::uint8_t> Parser::precedence_of(const Token& t, Position pos) {
  switch (t.kind) {
    case T::Reserved:
      if (!is_identifier_text(t.text)) return fail(parse_error_with(PK::UnknownOperator, t.text), pos);
      return 0;
    case T::Custom: {
      const auto it = engine_.tokens.custom_keywords.find(t.text);
      if (it == engine_.tokens.custom_keywords.end()) return fail(parse_error_with(PK::Reserved, t.text), pos);
      return it->second;
    }
    default:
      return fixed_precedence(t.kind);
  }
}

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


PResult<Expr> Parser::parse_binary_op(ParserState& st, ParserSettings& s, std::uint8_t parent_prec, Expr root) {
  const Token& t = st.peek_token();
  if (!st.token_filter(t) || ends_operand(t.kind)) {
    s.pos = root.pos();
    return root;
  }
  return parse_binary_general(st, s, parent_prec, std::move(root));
}

PResult<Expr> Parser::parse_binary_general(ParserState& st, ParserSettings& s, std::uint8_t parent_prec, Expr root) {
  s.pos = root.pos();
  for (;;) {
    const auto& [tok, tp] = st.input.peek();
    if (!st.token_filter(tok)) return root;
    KW_ASSIGN_OR_RETURN(const std::uint8_t prec, precedence_of(tok, tp));
    if (prec == 0) return root;
    if (parent_prec != 0 && (prec < parent_prec || (prec == parent_prec && tok.kind != T::PowerOf))) return root;
    auto [op, op_pos] = st.next();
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
      rhs = Expr::unit(st.peek_pos());
    } else {
      ParserSettings c = s;
      KW_ASSIGN_OR_RETURN(rhs, parse_unary(st, c));
    }
    const auto& [nt, np] = st.input.peek();
    KW_ASSIGN_OR_RETURN(const std::uint8_t next_prec, precedence_of(nt, np));
    if (next_prec != 0 && (next_prec > prec || (next_prec == prec && op.kind == T::PowerOf))) {
      if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
      ParserSettings c = s;
      ++c.level;
      KW_ASSIGN_OR_RETURN(rhs, parse_binary_op(st, c, prec, std::move(rhs)));
    }
    if (s.too_deep()) return fail(PK::ExprTooDeep, s.pos);
    ++s.level;
    s.pos = op_pos;

    const std::string text = op.kind == T::Custom ? op.text : std::string(token_symbol_text(op.kind));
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
        call->args.push_back(std::move(rhs));
        call->args.push_back(std::move(root));
        if (!is_identifier_text(text)) call->op_token = op;
        Expr contains(ExprKind::FnCall, op_pos, std::move(call));
        if (op.kind == T::In) {
          root = std::move(contains);
          continue;
        }
        auto neg = std::make_unique<FnCallExpr>(intern("!"));
        neg->hash.native = hash_fn_name_arity("!", 1);
        neg->args.push_back(std::move(contains));
        neg->op_token = Token(T::Bang);
        root = Expr(ExprKind::FnCall, op_pos, std::move(neg));
        continue;
      }
      default: {
        auto call = std::make_unique<FnCallExpr>(intern(text));
        const std::uint64_t h = hash_fn_name_arity(text, 2);
        call->hash.native = h;
        if (op.kind == T::Custom && is_identifier_text(text)) call->hash.script = h;
        if (!is_identifier_text(text)) call->op_token = op;
        call->args.push_back(std::move(root));
        call->args.push_back(std::move(rhs));
        root = Expr(ExprKind::FnCall, op_pos, std::move(call));
        continue;
      }
    }
  }
}

}  // namespace

// ---- services and the compile entry ----

Position expr_start_position(const Expr& e) {
  const Expr* cur = &e;
  for (;;) {
    switch (cur->kind()) {
      case ExprKind::Variable: {
        const VariableNode& v = cur->as<VariableNode>();
        return v.ns.empty() ? cur->pos() : v.ns.path.front().pos;
      }
      case ExprKind::Stmt: return cur->as<BlockNode>().block.span.start;
      case ExprKind::Dot:
      case ExprKind::Index: cur = &cur->as<BinaryExpr>().lhs; continue;
      case ExprKind::And:
      case ExprKind::Or:
      case ExprKind::Coalesce: cur = &cur->as<ExprListNode>().items.front(); continue;
      default: return cur->pos();
    }
  }
}

Position stmt_position(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Assignment: return s.as<AssignmentNode>().op.pos;
    case StmtKind::Block: return s.as<BlockNode>().block.span.start;
    case StmtKind::Expr: return expr_start_position(*s.as<ExprStmtNode>().expr);
    case StmtKind::Share: return s.as<ShareNode>().entries.front().pos;
    default: return s.own_pos();
  }
}

StmtBlock stmt_into_block(Stmt s) {
  if (s.kind() == StmtKind::Block) return std::move(s.as<BlockNode>().block);
  StmtBlock b;
  if (s.kind() == StmtKind::Noop) {
    b.span = Span{s.own_pos(), s.own_pos()};
    return b;
  }
  b.span = Span{stmt_position(s), Position::none()};
  b.statements.push_back(std::move(s));
  return b;
}

OpAssignment make_op_assignment(TokenKind compound, Position pos) {
  TokenKind op;
  switch (compound) {
    case T::PlusAssign: op = T::Plus; break;
    case T::MinusAssign: op = T::Minus; break;
    case T::MultiplyAssign: op = T::Multiply; break;
    case T::DivideAssign: op = T::Divide; break;
    case T::LeftShiftAssign: op = T::LeftShift; break;
    case T::RightShiftAssign: op = T::RightShift; break;
    case T::AndAssign: op = T::Ampersand; break;
    case T::OrAssign: op = T::Pipe; break;
    case T::XOrAssign: op = T::XOr; break;
    case T::ModuloAssign: op = T::Modulo; break;
    case T::PowerOfAssign: op = T::PowerOf; break;
    default: engine_invariant_failed("token is not an op-assignment operator");
  }
  OpAssignment a;
  a.op_assign = compound;
  a.op = op;
  a.op_assign_syntax = token_symbol_text(compound);
  a.op_syntax = token_symbol_text(op);
  a.hash_op_assign = hash_fn_name_arity(a.op_assign_syntax, 2);
  a.hash_op = hash_fn_name_arity(a.op_syntax, 2);
  a.pos = pos;
  return a;
}

EngineResult<Ast, ParseFailure> parse_script(Engine& engine, std::string_view text,
                                              const CallerConstants* constants, const FnBodyPass* body_pass) {
  auto link = std::make_shared<TokenizerLink>();
  Input input{TokenStream(text, engine.tokens, link), {}, false};
  FnLib lib;
  ParserState st(input, link, lib);
  st.caller_constants = constants;
  Parser parser(engine);
  Ast ast;
  st.arena = &ast.nodes;
  ParserSettings top;
  top.level = 0;
  top.depth_limit = effective_limit(engine.depth_limit);
  top.pos = Position(1, 0);
  top.options = engine.options;
  top.flags = flags::kAtGlobal;
  ParserSettings s;
  for (;;) {
    if (st.peek_token().kind == T::EOF_) break;
    s = top;
    auto stmt = parser.parse_stmt(st, s);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (stmt->kind() == StmtKind::Noop) continue;
    const bool self_term = is_self_terminated(*stmt);
    const bool declaration = stmt->kind() == StmtKind::Var;
    add_statement(ast, input, std::move(*stmt));
    const auto& [t, tp] = st.input.peek();
    if (t.kind == T::SemiColon) {
      if (!self_term) st.skip();
      if (declaration) {
        parser.plain_declaration_run(st, top, ast);
      }
      continue;
    }
    if (t.kind == T::EOF_) break;
    if (self_term) continue;
    if (t.kind == T::LexError) return std::unexpected(make_parse_error_from_lex_error(*t.error, tp));
    return std::unexpected(make_parse_error(missing_token(";", "to terminate this statement"), tp));
  }
  ast.lib = std::make_shared<Module>();
  for (const std::uint64_t key : lib.order) {
    std::shared_ptr<ScriptFnDef>& def = lib.map.at(key);
    if (body_pass != nullptr) (*body_pass)(*def);
    ast.lib->set_script_fn(std::move(def));
  }
  ast.doc = link->module_doc;
  return ast;
}

}  // namespace knotwarden::engine
