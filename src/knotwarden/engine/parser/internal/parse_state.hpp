// The vesk parser's state and its class: the token input, the settings a
// reader passes down, the stack of declared names, the script's function
// library, and Parser, whose readers are defined by concern in
// parse_statements.cpp, parse_expressions.cpp and parse_chains.cpp.
// Private to parser/; relies on the tokenizer, the syntax tree and the
// engine's modules.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "knotwarden/engine/parser/parser.hpp"
#include "knotwarden/engine/parser/compile_watch.hpp"
#include "knotwarden/base/thin_vector.hpp"
#include "knotwarden/base/word_hash.hpp"
#include "knotwarden/engine/types/hashing.hpp"
#include "knotwarden/engine/types/name_places.hpp"
#include "knotwarden/engine/module/call_hash_map.hpp"
#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/custom_value.hpp"

namespace knotwarden::engine::internal::parsing {

template <class T>
using PResult = EngineResult<T, ParseFailure>;
using PStatus = EngineResult<void, ParseFailure>;


using PK = ParseError::Kind;
using T = TokenKind;

inline std::unexpected<ParseFailure> fail(PK kind, Position pos) {
  return std::unexpected(make_parse_error(kind, pos));
}
inline std::unexpected<ParseFailure> fail(ParseError e, Position pos) {
  return std::unexpected(make_parse_error(std::move(e), pos));
}
inline std::unexpected<ParseFailure> fail_lex(const LexError& e, Position pos) {
  return std::unexpected(make_parse_error_from_lex_error(e, pos));
}
inline LexError lex_err(LexError::Kind kind, std::string text) {
  LexError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
inline std::unexpected<ParseFailure> fail_lex_token(const Token& t, Position pos) {
  return fail_lex(*t.error, pos);
}
// A token where no expression may start, out of line: the readers on the
// way of every operand keep its temporaries out of their frames.
[[gnu::noinline]] inline std::unexpected<ParseFailure> unexpected_token(const Token& t, Position pos) {
  return fail_lex(lex_err(LexError::Kind::UnexpectedInput, token_text(t)), pos);
}

// An operator's token as a node keeps it: the token's own payload only
// (a token read over another keeps the other's unused fields), and its
// text owned, since the tree outlives the text it was read from.
inline Token node_token(const Token& t) {
  Token kept(t.kind);
  if (Token::has_text(t.kind)) kept.text = t.text.str();
  if (t.kind == T::IntegerConstant) kept.int_value = t.int_value;
  if (t.kind == T::FloatConstant) kept.float_value = t.float_value;
  if (t.kind == T::DecimalConstant) kept.decimal = t.decimal;
  if (t.kind == T::CharConstant || t.kind == T::UnprocessedRawChar) kept.ch = t.ch;
  if (t.kind == T::LexError) kept.error = t.error;
  return kept;
}

// The names of one parameter list as it is read, where a repeated name is
// an error. Past a few names the check looks them up in a table, so a list
// of thousands of names costs in proportion to its length, not its square.
// The table views the names' own texts, which stay where they are when the
// names move.
class ParamNames {
 public:
  bool contains(std::string_view name) const {
    if (names_.size() <= kScanned) {
      return std::ranges::any_of(names_, [&](const ImmutableString& x) { return x == name; });
    }
    return index_.contains(name);
  }
  void push_back(ImmutableString name) {
    names_.push_back(std::move(name));
    if (names_.size() == kScanned + 1) {
      for (const ImmutableString& x : names_) index_.insert(x.view());
    } else if (names_.size() > kScanned + 1) {
      index_.insert(names_.back().view());
    }
  }
  const base::SmallVector<ImmutableString, 5>& names() const { return names_; }
  base::SmallVector<ImmutableString, 5> take() && { return std::move(names_); }

 private:
  static constexpr std::size_t kScanned = 16;
  base::SmallVector<ImmutableString, 5> names_;
  std::unordered_set<std::string_view> index_;
};

namespace flags {
inline constexpr std::uint8_t kAtGlobal = 0x01;
inline constexpr std::uint8_t kInFunction = 0x02;
inline constexpr std::uint8_t kInClosure = 0x04;
inline constexpr std::uint8_t kInLoop = 0x08;
inline constexpr std::uint8_t kSingleExpr = 0x10;
inline constexpr std::uint8_t kQuotedMapKeys = 0x20;
}  // namespace flags

inline constexpr std::uint8_t kPropertyName = 1;
inline constexpr std::uint8_t kNoQualifier = 2;
inline constexpr std::uint8_t kNoPostfix = 4;  // the caller reads what follows (a link of a chain)

// The most links one method chain may have.
inline constexpr std::size_t kMaxChainLinks = 4096;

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

inline std::uint64_t effective_limit(std::uint64_t limit) {
  return (limit == 0 || limit > kMaxParseDepth) ? kMaxParseDepth : limit;
}

// The peeked token lives with the stream, since closures and function
// bodies parse from the same stream with states of their own.
// The look-ahead is one slot the stream writes each token into; a token
// taken is moved out of it, one consumed in place (skip) is not moved at
// all. A reference from peek() holds until the next token is read.
// A compile's watch, when it has one, is asked at every token read: once
// it stops the compile, the text reads as ended where it stopped.
struct Input {
  TokenStream stream;
  std::pair<Token, Position> slot;
  bool peeked = false;
  CompileWatch* watch = nullptr;

  const std::pair<Token, Position>& peek() {
    if (!peeked) {
      if (watch != nullptr && !watch->tick()) {
        slot.first = Token(TokenKind::EOF_);
      } else {
        stream.next_token_into(slot.first, slot.second);
      }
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
    return slot.first.text.take();
  }
};

inline constexpr std::string_view kBarrier = "$ BARRIER $";

// A long script's tables (its statements, its names) are sized from how
// much of the text their entries took so far, at 4096 entries and at every
// thirty-twofold of that, rather than grown step by step: each regrowth of
// a table bigger than the cache touches fresh memory and, for an index,
// writes every entry again at a random place. A guess never reaches past
// 32 times the entries seen, nor past one entry in every eight bytes
// of the text still to read, so a script whose start is denser than the
// rest (a long literal at the end) makes the tables no larger than the
// entries it has justify.
// Asked at every statement and every new name: the power of two is tested
// by its bits, since std::has_single_bit is a library call on a target
// with no popcount instruction.
inline bool forecast_point(std::size_t entries) {
  return entries >= 4096 && (entries & (entries - 1)) == 0 && std::countr_zero(entries) % 5 == 2;
}
inline std::size_t forecast(const Input& in, std::size_t seen) {
  const std::size_t size = in.stream.text_size();
  const std::size_t read = std::max<std::size_t>(std::min(in.stream.offset(), size), 1);
  const std::size_t left = size > read ? size - read : 0;
  return seen + std::min({seen * (left / read) + seen * (left % read) / read + seen / 8, left / 8, seen * 31});
}
inline void add_statement(Ast& ast, const Input& in, Stmt&& stmt) {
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

// The functions a script defines, as the parser meets them. A script of a
// closure a line holds as many functions as lines: the entries stand in
// one vector each and open-addressing indexes find them, so that no entry
// costs a node of its own.
struct FnLib {
  CallHashMap<std::shared_ptr<ScriptFnDef>> map;
  std::vector<std::uint64_t> order;

  bool insert_new(std::uint64_t key, std::shared_ptr<ScriptFnDef> def) {
    if (map.contains(key)) return false;
    add_name(def->name);
    map.insert_or_assign(key, std::move(def));
    order.push_back(key);
    return true;
  }
  void replace(std::uint64_t key, std::shared_ptr<ScriptFnDef> def) {
    if (!map.contains(key)) order.push_back(key);
    add_name(def->name);
    map.insert_or_assign(key, std::move(def));
  }
  // Asked at every variable the parser meets: a scan of the functions
  // would make a script of many functions quadratic to compile.
  bool has_name(std::string_view name) const { return names.find(name, base::word_hash(name)).has_value(); }

 private:
  void add_name(const ImmutableString& name) { names.record_of(name); }
  // Every name defined so far (a definition is never taken back), each
  // once; the places the index keeps beside them go unused here.
  NamePlaces names;
};

inline bool accept_all(const Token&) { return true; }

// The precedence of a token other than a reserved or custom one (0: no
// binary operator).
inline constexpr std::uint8_t fixed_precedence(TokenKind k) {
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
// Asked after every operand: one look in a table made at compile time.
inline constexpr auto kEndsOperand = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const auto k = static_cast<TokenKind>(i);
    t[static_cast<std::size_t>(i)] = k != T::Reserved && k != T::Custom && fixed_precedence(k) == 0;
  }
  return t;
}();
inline bool ends_operand(TokenKind k) { return kEndsOperand[static_cast<std::size_t>(k)]; }

// Whether the token continues a chain of indexes and methods on any operand.
inline bool continues_chain(TokenKind k) {
  return k == T::LeftBracket || k == T::QuestionBracket || k == T::Period || k == T::Elvis;
}
inline bool refuse_pipe(const Token& t) { return t.kind != T::Pipe; }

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

  // Most parses filter nothing: the filter is called only when there is one.
  bool accepts(const Token& t) const { return token_filter == accept_all || token_filter(t); }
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
inline Lookup lookup_place(const ParserState& st, std::optional<std::size_t> place, std::string_view name) {
  Lookup r;
  if (!place) {
    r.crossed = st.stack.has_barrier();
    return r;
  }
  r.index = st.stack.size() - *place;
  r.crossed = st.stack.barrier_above(*place) || (name == kBarrier);
  return r;
}

inline Lookup lookup_var(const ParserState& st, std::string_view name) {
  return lookup_place(st, st.stack.newest(name), name);
}

// The position of an import alias counted from the newest (1 = newest).
// The walk starts at the newest import, as the run-time lookup does, so a
// qualified name means the same module whether it was resolved here or at
// run time (an older import of the same alias is shadowed).
inline std::optional<std::uint64_t> lookup_module(const ParserState& st, std::string_view name) {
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
  PResult<Stmt> parse_block(ParserState& st, const ParserSettings& s, bool brace_consumed);
  // Inlined where it is called: an expression that is one integer literal
  // then costs no call of its own.
  [[gnu::always_inline]] PResult<Expr> parse_expression(ParserState& st, const ParserSettings& s);
  // The expression's general reading, past an integer literal it starts
  // with when given.
  [[gnu::noinline]] PResult<Expr> parse_expression_after(ParserState& st, const ParserSettings& s,
                                                         std::optional<Expr> head);

 private:
  ImmutableString intern(std::string_view t) { return engine_.intern(t); }
  ImmutableString intern_hashed(std::string_view t, std::uint64_t hash) { return engine_.intern(t, hash, &names_); }
  VarAccess resolve_var_access(ParserState& st, std::string_view name, std::optional<std::uint32_t> record,
                               Position pos);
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
  PResult<Stmt> parse_let(ParserState& st, const ParserSettings& outer, bool constant, bool exported);
  PResult<Stmt> parse_if(ParserState& st, const ParserSettings& s);
  PResult<Stmt> parse_while(ParserState& st, const ParserSettings& s);
  PResult<Stmt> parse_do(ParserState& st, const ParserSettings& s);
  PResult<Stmt> parse_for(ParserState& st, const ParserSettings& s);
  PResult<Stmt> parse_fn(ParserState& st, ParserSettings& s, std::vector<std::string> comments);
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
  [[gnu::noinline]] PResult<Stmt> declare(ParserState& st, std::uint32_t record, Position name_pos, Expr&& init,
                                          bool constant, bool exported, Position at);
  // The declaration of a name read from a token: its record found once,
  // and a name first seen here declared with no look-up of an entry.
  [[gnu::noinline, gnu::flatten]] PResult<Stmt> declare_name(ParserState& st, std::string_view name,
                                                             std::uint64_t hash, Position name_pos, Expr&& init,
                                                             bool constant, bool exported, Position at);
  [[gnu::always_inline]] inline PResult<Stmt> declare_new(ParserState& st, std::uint32_t record, Position name_pos,
                                                          Expr&& init, bool constant, bool exported, Position at,
                                                          Shadowing shadowing);
  void push_entry(ParserState& st, std::uint32_t record, bool constant, bool exported);
  [[gnu::always_inline]] inline PResult<Stmt> var_stmt(ParserState& st, const ImmutableString& name,
                                                       Position name_pos, Expr&& init, std::uint64_t index,
                                                       bool constant, bool exported, Position at, Shadowing shadowing);
  PStatus check_condition(ParserState& st, const Expr& cond);
  Expr variable_to_property(Expr e);
  PResult<std::uint8_t> precedence_of(const Token& t, Position pos);
  void resolve_qualified(ParserState& st, Expr& e);
  PStatus check_strict_module(ParserState& st, const ParserSettings& s, const Ident& root,
                              std::uint64_t index);
  // The next operator's or op-assignment's site (see FnCallExpr::site):
  // numbered from 1 over the whole script, so that no two of its sites
  // share the run's slot.
  std::uint32_t new_site() { return ++sites_; }

  Engine& engine_;
  // The cells of the script's names: a script of many names takes them a
  // block at a time.
  CellBlockMaker names_;
  std::uint32_t sites_ = 0;
};

// ---- helpers ----

inline Expr make_variable(ImmutableString name, std::uint64_t index, Namespace ns, Position pos) {
  Expr e(ExprKind::Variable, pos, std::make_unique<VariableNode>(std::move(name), index, std::move(ns)));
  e.set_byte1(index >= 1 && index <= 255 ? static_cast<std::uint8_t>(index) : 0);
  return e;
}

inline Expr stmt_expr(Stmt s) {
  auto node = std::make_unique<BlockNode>();
  node->block = stmt_into_block(std::move(s));
  const Position at = node->block.span.start;
  return Expr(ExprKind::Stmt, at, std::move(node));
}

inline bool is_self_terminated(const Stmt& s) {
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
inline std::optional<std::string> literal_description(const Expr& e) {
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

inline PStatus ensure_bool_expr(const Expr& e) {
  if (auto d = literal_description(e)) {
    return fail(parse_error_with(PK::MismatchedType, "a boolean expression", *d), e.pos());
  }
  return {};
}

inline bool is_param_keyword(TokenKind k) {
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

// An integer literal that is the whole expression (a declaration's value,
// an argument, an element) needs none of the readers below, nor their
// frames: the general reads are calls of their own.
inline PResult<Expr> Parser::parse_expression(ParserState& st, const ParserSettings& s) {
  const auto& [tok, tp] = st.input.peek();
  const Position at = tp;
  if (s.too_deep()) return fail(PK::ExprTooDeep, at);
  if (tok.kind == T::IntegerConstant && st.accepts(tok) && engine_.custom_syntax_map.empty()) {
    const std::int64_t value = tok.int_value;
    st.skip();
    const Token& next = st.peek_token();
    if (!st.accepts(next) || (ends_operand(next.kind) && !continues_chain(next.kind))) {
      return PResult<Expr>(std::in_place, Expr::Integer{value}, at);
    }
    return parse_expression_after(st, s, Expr::integer(value, at));
  }
  return parse_expression_after(st, s, std::nullopt);
}

}  // namespace knotwarden::engine::internal::parsing
