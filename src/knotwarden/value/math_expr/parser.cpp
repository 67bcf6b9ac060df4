/*
 * Turns equation text into operations in postfix order: an operand's operations are emitted before
 * the operator or call that uses them. compile_math_expr lexes the whole text first, then
 * parse_math_expr walks the tokens once and recurses through brackets, calls and right-hand
 * operands. The functions share one ParserState, which holds the cursor, the program being built
 * and the running depth and stack counts. The first failure is returned through every caller, and
 * the half-built program is dropped with the state.
 */
#include "knotwarden/value/math_expr/parser.hpp"

#include <charconv>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knotwarden/base/ascii.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/value/math_expr/lexer.hpp"

namespace knotwarden::value {

namespace {

// These fill the "expected" half of an Unexpected error. The same token can need different ones:
// the comma in `1 , 2` expects an operator or the end, the comma in `(1 , 2)` an operator or a
// closing bracket.
constexpr std::string_view kExpectedOperand = "a number, a variable, a function or '('";
constexpr std::string_view kExpectedOperatorOrClose = "an operator or a closing bracket";
constexpr std::string_view kExpectedOperatorOrEnd = "an operator or the end of the expression";

using SyntaxFail = std::unexpected<MathSyntaxError>;
using SyntaxStatus = std::expected<void, MathSyntaxError>;

using base::is_ascii_identifier;

char closing_for(char opening) {
  switch (opening) {
    case '[': return ']';
    case '{': return '}';
    default: return ')';
  }
}

struct ParserState {
  // The whole untrimmed equation. Token offsets index into it and the keys of name_index point
  // into it, so it must outlive this state.
  std::string_view text;
  // Not changed while parsing, so references from peek() and advance() stay valid after the cursor
  // moves on.
  std::vector<MathToken> tokens;
  std::size_t cursor = 0;
  MathProgram program;
  // Number of parse_math_expr calls currently open, checked against kMathMaxDepth.
  std::uint64_t depth = 0;
  // Values the program would have on its operand stack after the operations emitted so far.
  std::uint64_t stack = 0;
  // Distinct names by text (views into `text`), to keep compilation linear.
  std::unordered_map<std::string_view, std::size_t> name_index;

  const MathToken& peek() const { return tokens[cursor]; }
  // The End token stays current once reached.
  const MathToken& advance() {
    const MathToken& t = tokens[cursor];
    if (cursor + 1 < tokens.size()) ++cursor;
    return t;
  }

  // Counts the column only once an error exists, because counting walks the text up to `offset`.
  // In `π(2)` the bracket is at byte 2 but column 2, since π takes two bytes and one character.
  SyntaxFail fail(std::uint64_t offset, MathSyntaxErrorKind kind) const {
    return SyntaxFail(MathSyntaxError{std::move(kind), offset, math_column_of(text, offset)});
  }
};

// Appends an operation and keeps the operand-stack count and its maximum.
void push_math_op(ParserState& st, MathOp op) {
  // A constant or a variable takes nothing from the stack, a call takes its argument count, which
  // is what `index` holds for that kind. For `a + a * b` the count runs 1, 2, 3, 2, 1, so
  // max_stack becomes 3.
  std::uint64_t pops = 0;
  switch (op.kind) {
    case MathOp::Kind::Prefix: pops = 1; break;
    case MathOp::Kind::Infix: pops = 2; break;
    case MathOp::Kind::Call: pops = op.index; break;
    default: break;
  }
  // The counter is unsigned, so it is held at zero instead of wrapping around.
  st.stack = st.stack > pops ? st.stack - pops : 0;
  st.stack += 1;
  if (st.stack > st.program.max_stack) st.program.max_stack = st.stack;
  st.program.ops.push_back(op);
}

// Declared early because calls, names and expressions recurse into each other.
SyntaxStatus parse_math_expr(ParserState& st, std::uint64_t min_power);

// Consumes the bracket that ends a group or an argument list; any of the three shapes will do if
// it matches its opening.
SyntaxStatus expect_math_close(ParserState& st, char opening, std::uint64_t opening_offset) {
  const MathToken& t = st.peek();
  switch (t.kind) {
    case MathTokenKind::Close:
      if (t.symbol != closing_for(opening)) {
        return st.fail(t.offset, math_syntax::Mismatched{opening, t.symbol});
      }
      st.advance();
      return {};
    case MathTokenKind::End:
      // Points at the opening bracket, not at the end of the text: `(1 + 2` reports offset 0.
      return st.fail(opening_offset, math_syntax::Unclosed{opening});
    case MathTokenKind::Operator:
    case MathTokenKind::Comma:
    case MathTokenKind::Dot:
      return st.fail(t.offset, math_syntax::Unexpected{describe_math_token(t),
                                                       std::string(kExpectedOperatorOrClose)});
    // A token that could start an operand means that two operands stand side by side, as in `(1
    // 2)`.
    default:
      return st.fail(t.offset, math_syntax::MissingOperator{describe_math_token(t)});
  }
}

// Parses what follows a function name that is already consumed. Argument operations are emitted
// left to right and the call comes last.
SyntaxStatus parse_math_call(ParserState& st, const MathFunction& fn, std::uint64_t name_offset) {
  const MathToken& next = st.peek();
  if (next.kind == MathTokenKind::Open) {
    const char opening = next.symbol;
    const std::uint64_t opening_offset = next.offset;
    st.advance();
    std::uint64_t argc = 0;
    // Lets `sin()` through with no arguments, so that the arity check can report it. After a comma
    // an operand is required, so `pow(1,)` fails in parse_math_expr.
    if (st.peek().kind != MathTokenKind::Close) {
      while (true) {
        if (auto r = parse_math_expr(st, 0); !r) return r;
        ++argc;
        if (st.peek().kind != MathTokenKind::Comma) break;
        st.advance();
      }
    }
    if (auto r = expect_math_close(st, opening, opening_offset); !r) return r;
    // Tested before the arity, so nine arguments to `sin` report the general limit instead of
    // "takes 1 argument".
    if (argc > kMathMaxArguments) {
      return st.fail(name_offset, math_syntax::TooManyArguments{kMathMaxArguments});
    }
    if (!fn.arity.allows(argc)) {
      return st.fail(name_offset, math_syntax::WrongArity{std::string(fn.name), fn.arity, argc});
    }
    push_math_op(st, MathOp::call(&fn, static_cast<std::uint32_t>(argc), name_offset));
    return {};
  }
  // Without brackets a one-argument function takes the rest of the enclosing
  // group: `sqrt x + 1` is sqrt(x + 1).
  if (fn.arity.kind != MathArity::Kind::Exactly || fn.arity.n != 1) {
    return st.fail(name_offset, math_syntax::NeedsParens{std::string(fn.name), fn.arity});
  }
  // Refuses `sin -x` at the sign, where it would be unclear how far the argument reaches.
  if (next.kind == MathTokenKind::Operator && (next.symbol == '+' || next.symbol == '-')) {
    return st.fail(next.offset, math_syntax::SignedWithoutParens{std::string(fn.name)});
  }
  if (auto r = parse_math_expr(st, 0); !r) return r;
  push_math_op(st, MathOp::call(&fn, 1, name_offset));
  return {};
}

// Digits only, within the signed 64-bit range (negated when `negative`).
bool index_value(std::string_view digits, bool negative, std::int64_t& out) {
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  std::int64_t v = 0;
  // Reads the digits as a positive number and negates afterwards, which cannot overflow.
  // 9223372036854775808 does not fit, with or without a minus sign.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return false;
  out = negative ? -v : v;
  return true;
}

// Reads the inside of `[...]` after the bracket is consumed and appends one segment to `path`.
// Spacing is not looked at here, so `x[ 0 ]` is accepted.
SyntaxStatus parse_bracket_segment(ParserState& st, std::uint64_t open_offset,
                             std::vector<MathPathSegment>& path) {
  const MathToken& t = st.peek();
  const char* const kExpectedIndex = "expected an integer index or a quoted key inside [...]";
  if (t.kind == MathTokenKind::Number) {
    std::int64_t v = 0;
    if (!index_value(t.text, false, v)) {
      return st.fail(t.offset, math_syntax::InvalidIndex{std::string(t.text)});
    }
    path.push_back(MathPathSegment::index(v));
    // The minus is an operator token of its own, so a negative index spans two tokens. Looking one
    // ahead stays in bounds because the End token follows any operator.
    st.advance();
  } else if (t.kind == MathTokenKind::Operator && t.symbol == '-' &&
             st.tokens[st.cursor + 1].kind == MathTokenKind::Number) {
    const MathToken& num = st.tokens[st.cursor + 1];
    std::int64_t v = 0;
    if (!index_value(num.text, true, v)) {
      return st.fail(num.offset, math_syntax::InvalidIndex{std::string(num.text)});
    }
    path.push_back(MathPathSegment::index(v));
    st.advance();
    st.advance();
  } else if (t.kind == MathTokenKind::Str) {
    // Takes the unescaped contents; `text` would still have the quotes.
    path.push_back(MathPathSegment::key(ShortString(t.str)));
    st.advance();
  } else {
    return st.fail(t.offset, math_syntax::InvalidPath{kExpectedIndex});
  }
  const MathToken& close = st.peek();
  if (close.kind == MathTokenKind::Close && close.symbol == ']') {
    st.advance();
    return {};
  }
  if (close.kind == MathTokenKind::End) return st.fail(open_offset, math_syntax::Unclosed{'['});
  return st.fail(close.offset, math_syntax::InvalidPath{"expected ']'"});
}

// Parses the access path after a name and emits one variable reference. A repeated name shares its
// entry in `names`, but each use gets its own reference with its own path and offset.
SyntaxStatus parse_variable(ParserState& st, const MathToken& name, std::optional<double> fallback) {
  auto& names = st.program.names;
  // The candidate index is the next free slot in `names`, so the map and the vector must grow
  // together. For `a + a * b` the indices are 0, 0, 1.
  const auto [it, added] = st.name_index.try_emplace(name.text, names.size());
  const std::size_t index = it->second;
  // Also keeps the index within the 16 bits that MathVarRef is given below.
  if (index >= kMathMaxVariables) {
    return st.fail(name.offset, math_syntax::TooManyVariables{kMathMaxVariables});
  }
  if (added) names.emplace_back(name.text);

  std::vector<MathPathSegment> path;
  // A path must touch its name, so whitespace before a dot or a bracket ends it.
  while (!st.peek().space_before) {
    const MathToken& t = st.peek();
    if (t.kind == MathTokenKind::Dot) {
      st.advance();
      const MathToken& key = st.peek();
      if (key.kind != MathTokenKind::Name || key.space_before || !is_ascii_identifier(key.text)) {
        return st.fail(key.offset, math_syntax::InvalidPath{"expected a key name after '.'"});
      }
      path.push_back(MathPathSegment::key(ShortString(key.text)));
      st.advance();
    } else if (t.kind == MathTokenKind::Open && t.symbol == '[') {
      const std::uint64_t open_offset = t.offset;
      st.advance();
      if (auto r = parse_bracket_segment(st, open_offset, path); !r) return r;
    } else if (t.kind == MathTokenKind::Number && t.text.starts_with('.')) {
      // The tokenizer reads `x.0` as the name x and the number .0.
      return st.fail(t.offset, math_syntax::InvalidPath{
                                   "a key after '.' must be a name; write [n] for a list index"});
    } else {
      break;
    }
  }
  // A bracket right after a bare name looks like a call. A '[' can only get here with whitespace
  // before it, as the loop takes the others.
  if (path.empty() && st.peek().kind == MathTokenKind::Open) {
    const MathToken& t = st.peek();
    if (t.symbol == '[') {
      return st.fail(t.offset, math_syntax::InvalidPath{
                                   "no whitespace is allowed before '[' in an access path"});
    }
    return st.fail(name.offset,
                   math_syntax::UnknownFunction{std::string(name.text), math_function_names()});
  }
  const auto ref_index = static_cast<std::uint32_t>(st.program.var_refs.size());
  st.program.var_refs.push_back(MathVarRef{fallback, std::move(path), name.offset,
                                           static_cast<std::uint16_t>(index)});
  push_math_op(st, MathOp::var(ref_index));
  return {};
}

// Decides what a name means: constants are looked up first, then functions, and the rest are
// variables. A function name can therefore not be used as a variable.
SyntaxStatus parse_name(ParserState& st) {
  const MathToken& name = st.advance();
  std::optional<double> fallback;
  if (const MathConstant* c = find_math_constant(name.text)) {
    if (!is_ascii_identifier(name.text)) {  // π and φ can never be variables
      push_math_op(st, MathOp::constant(c->value));
      return {};
    }
    fallback = c->value;  // pi and e yield to a binding of the same name
  } else if (const MathFunction* fn = find_math_function(name.text)) {
    return parse_math_call(st, *fn, name.offset);
  }
  return parse_variable(st, name, fallback);
}

// Parses one operand and then each infix operator that binds at least as tightly as `min_power`; 0
// accepts them all. A weaker operator is left for the caller.
SyntaxStatus parse_math_expr(ParserState& st, std::uint64_t min_power) {
  if (++st.depth > kMathMaxDepth) {
    return st.fail(st.peek().offset, math_syntax::TooDeep{kMathMaxDepth});
  }
  const MathToken& t = st.peek();
  switch (t.kind) {
    case MathTokenKind::Number:
      st.advance();
      push_math_op(st, MathOp::constant(t.number));
      break;
    case MathTokenKind::Operator:
      if (t.symbol == '-' || t.symbol == '+') {
        const MathPrefixOperator* op = find_math_prefix_operator(t.symbol);
        st.advance();
        // The operand takes only operators at least as strong as the sign, so `-2 ^ 2` is -(2 ^ 2)
        // = -4.
        if (auto r = parse_math_expr(st, op->binding_power); !r) return r;
        push_math_op(st, MathOp::prefix_op(op));
        break;
      }
      return st.fail(t.offset, math_syntax::Unexpected{describe_math_token(t),
                                                       std::string(kExpectedOperand)});
    // Brackets emit no operation; they only restart the inner expression at power 0.
    case MathTokenKind::Open: {
      const char opening = t.symbol;
      const std::uint64_t offset = t.offset;
      st.advance();
      if (auto r = parse_math_expr(st, 0); !r) return r;
      if (auto r = expect_math_close(st, opening, offset); !r) return r;
      break;
    }
    case MathTokenKind::Name:
      if (auto r = parse_name(st); !r) return r;
      break;
    default:
      return st.fail(t.offset, math_syntax::Unexpected{describe_math_token(t),
                                                       std::string(kExpectedOperand)});
  }
  while (st.peek().kind == MathTokenKind::Operator) {
    const MathToken& op_tok = st.peek();
    const MathOperator* op = find_math_infix_operator(op_tok.symbol);
    if (op == nullptr || op->binding_power < min_power) break;
    const std::uint64_t at = op_tok.offset;
    st.advance();
    // The extra 1 makes an operator of equal power end the right operand: `1 - 2 - 3` is (1 - 2) -
    // 3 = -4. Without it the operator groups to the right, so `2^3^2` is 2^9 = 512.
    const std::uint64_t next_min =
        op->right_associative ? op->binding_power : std::uint64_t{op->binding_power} + 1;
    if (auto r = parse_math_expr(st, next_min); !r) return r;
    push_math_op(st, MathOp::infix_op(op, at));
  }
  // Error returns skip this, which does no harm because an error ends the whole compilation.
  --st.depth;
  return {};
}

bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = base::decode_utf8(text, i);
    if (!is_math_whitespace(ch.cp)) return false;
    i += ch.len;
  }
  return true;
}

}  // namespace

std::expected<MathProgram, MathSyntaxError> compile_math_expr(std::string_view text) {
  // Comes before the length check, so text of nothing but whitespace counts as empty at any
  // length.
  if (blank(text)) return SyntaxFail(MathSyntaxError{math_syntax::Empty{}, 0, 1});
  if (text.size() > kMathMaxLength) {
    return SyntaxFail(MathSyntaxError{math_syntax::TooLong{kMathMaxLength}, kMathMaxLength,
                                      math_column_of(text, kMathMaxLength)});
  }
  auto tokens = lex_math_expr(text);
  if (!tokens) return SyntaxFail(std::move(tokens).error());
  ParserState st;
  st.text = text;
  st.tokens = std::move(*tokens);
  if (auto r = parse_math_expr(st, 0); !r) return SyntaxFail(std::move(r).error());
  const MathToken& t = st.peek();
  // The parser stops at the first token that cannot continue the expression. Anything but End is
  // an error, named by what the token is: `1 + 2)` has an unmatched bracket, `2x` lacks an
  // operator.
  if (t.kind != MathTokenKind::End) {
    switch (t.kind) {
      case MathTokenKind::Close:
        return st.fail(t.offset, math_syntax::Unmatched{t.symbol});
      case MathTokenKind::Number:
      case MathTokenKind::Name:
      case MathTokenKind::Str:
      case MathTokenKind::Open:
        return st.fail(t.offset, math_syntax::MissingOperator{describe_math_token(t)});
      default:
        return st.fail(t.offset, math_syntax::Unexpected{describe_math_token(t),
                                                         std::string(kExpectedOperatorOrEnd)});
    }
  }
  MathProgram program = std::move(st.program);
  program.ops.shrink_to_fit();
  program.var_refs.shrink_to_fit();
  program.names.shrink_to_fit();
  return program;
}

}  // namespace knotwarden::value
