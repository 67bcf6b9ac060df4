#include "knotwarden/engine/tokenizer/tokenizer.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>

#include "knotwarden/base/white_space.hpp"
#include "knotwarden/engine/internal/text_escape.hpp"
#include "knotwarden/engine/types/parse_error.hpp"

namespace knotwarden::engine {

namespace {

constexpr char32_t kEnd = SourceReader::kEnd;

// Asked of every character: inline even where the build inlines little.
[[gnu::always_inline]] constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
[[gnu::always_inline]] constexpr bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[gnu::always_inline]] constexpr bool is_id_char(char32_t c) { return is_alpha(c) || is_digit(c) || c == '_'; }
bool is_hex(char32_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string utf8_of(char32_t c) {
  std::string s;
  internal::append_utf8(s, c);
  return s;
}

LexError lex(LexError::Kind kind, std::string text = {}) {
  LexError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// Reads characters and keeps the position in step: each character moves one
// column, a line feed moves to the next line.
struct Cursor {
  SourceReader& r;
  Position& pos;

  char32_t peek(std::size_t ahead = 0) const { return r.peek(ahead); }
  char32_t get() {
    const char32_t c = r.next();
    if (c == kEnd) return c;
    if (c == '\n') {
      pos.new_line();
    } else {
      pos.advance();
    }
    return c;
  }
};

// A decimal float text that std::from_chars rejects as out of range: huge
// magnitudes become infinity and tiny ones zero, with the text's sign.
double out_of_range_float(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto epos = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, epos);
  long long exponent = 0;
  if (epos != std::string_view::npos) {
    std::string_view e = text.substr(epos + 1);
    bool eneg = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      eneg = e.front() == '-';
      e.remove_prefix(1);
    }
    for (const char c : e) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (eneg) exponent = -exponent;
  }
  // Decimal exponent of the first significant digit.
  long long magnitude = 0;
  const auto point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const auto first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - first);
  } else if (point != std::string_view::npos) {
    const std::string_view frac = mantissa.substr(point + 1);
    const auto nz = frac.find_first_not_of('0');
    magnitude = nz == std::string_view::npos ? 0 : -static_cast<long long>(nz);
  }
  const double x = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -x : x;
}

// A number's text as an error quotes it: a literal can be a megabyte of
// digits, and a message repeats what it quotes wherever it is shown.
std::string quoted_number(std::string_view text) {
  constexpr std::size_t kShown = 40;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "...";
}

bool is_integer_text(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Token parse_number_text(const std::string& text) {
  std::int64_t i = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (auto r = std::from_chars(first, last, i); r.ec == std::errc{} && r.ptr == last) {
    return Token::integer(i);
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  if (r.ptr == last && r.ec == std::errc{}) return Token::floating(d, text);
  if (r.ptr == last && r.ec == std::errc::result_out_of_range) {
    // Past every float, a run of digits has no value to stand for: it is
    // refused rather than read as infinity.
    if (is_integer_text(text)) {
      LexError e = lex(LexError::Kind::MalformedNumber, quoted_number(text));
      e.description = "Integer literal out of range: '" + e.text + "' (" + std::to_string(text.size()) +
                      " characters)";
      return Token::lex_error(std::move(e));
    }
    return Token::floating(out_of_range_float(text), text);
  }
  if (auto dec = base::Decimal::parse(text)) return Token::decimal_constant(*dec, text);
  if (auto dec = base::Decimal::parse_scientific(text)) return Token::decimal_constant(*dec, text);
  return Token::lex_error(lex(LexError::Kind::MalformedNumber, quoted_number(text)));
}

Token scan_number(Cursor& cur, char32_t first_digit, bool negative) {
  std::string text(1, static_cast<char>(first_digit));
  int radix = 10;
  bool radix_set = false, period = false, exponent = false;
  auto digit_ok = [&](char32_t c) {
    switch (radix) {
      case 16: return is_hex(c);
      case 8: return c >= '0' && c <= '7';
      case 2: return c == '0' || c == '1';
      default: return is_digit(c);
    }
  };
  for (;;) {
    const char32_t c = cur.peek();
    if (c == kEnd) break;
    if (c == '_') {
      cur.get();
    } else if (digit_ok(c)) {
      text.push_back(static_cast<char>(cur.get()));
    } else if (text == "0" && (c == 'x' || c == 'X' || c == 'o' || c == 'O' || c == 'b' || c == 'B')) {
      text.push_back(static_cast<char>(cur.get()));
      radix_set = true;
      radix = (c == 'x' || c == 'X') ? 16 : (c == 'o' || c == 'O') ? 8 : 2;
    } else if (c == '.' && !radix_set && !period) {
      const char32_t after = cur.peek(1);
      if (after == '.' || after == '_' || after == kEnd || is_alpha(after)) break;
      cur.get();
      if (is_digit(after)) {
        text.push_back('.');
      } else {
        text += ".0";
      }
      period = true;
    } else if ((c == 'e' || c == 'E') && !radix_set && !exponent) {
      const char32_t after = cur.peek(1);
      if (after == '+' || after == '-') {
        cur.get();
        cur.get();
        text.push_back('e');
        text.push_back(static_cast<char>(after));
      } else if (is_digit(after)) {
        cur.get();
        text.push_back('e');
      } else {
        break;
      }
      exponent = true;
      period = true;
    } else {
      break;
    }
  }
  if (radix_set) {
    const std::string digits = text.substr(2);
    std::uint64_t u = 0;
    const char* b = digits.data();
    const char* e = digits.data() + digits.size();
    const auto r = std::from_chars(b, e, u, radix);
    if (digits.empty() || r.ec != std::errc{} || r.ptr != e) {
      return Token::lex_error(lex(LexError::Kind::MalformedNumber, digits));
    }
    // The bits are the integer; a sign in front negates it with wrap-around,
    // so "-0x10" is -16 and "-0x8000000000000000" the smallest integer.
    if (negative) u = 0 - u;
    return Token::integer(static_cast<std::int64_t>(u));
  }
  return parse_number_text(negative ? "-" + text : text);
}

enum class Quote { Double, Single, Back };

// Scans a quoted literal after its opening quote (already consumed, at
// `start`). `continuing` marks a back-tick string resumed after an
// interpolation. The token's position is the caller's business, except for
// errors, which carry their own position in the returned pair.
std::pair<Token, Position> scan_string_literal(TokenizerState& st, Cursor& cur, Quote kind,
                                               Position start, bool continuing,
                                               Position* first_char_pos) {
  const char quote = kind == Quote::Double ? '"' : kind == Quote::Single ? '\'' : '`';
  st.within_text_terminator = std::string(1, quote);
  std::string text;
  std::string escape;
  const std::uint64_t limit = st.string_size_limit;
  auto too_long = [&] { return limit != 0 && text.size() > limit; };
  auto add = [&](char32_t c) {
    if (first_char_pos != nullptr && text.empty() && first_char_pos->is_none()) {
      *first_char_pos = cur.pos;
    }
    internal::append_utf8(text, c);
  };
  auto unterminated = [&]() -> std::pair<Token, Position> {
    st.within_text_terminator.reset();
    return {Token::lex_error(lex(LexError::Kind::UnterminatedString)), start};
  };
  auto string_too_long = [&]() -> std::pair<Token, Position> {
    st.within_text_terminator.reset();
    LexError e = lex(LexError::Kind::StringTooLong);
    e.limit = limit;
    return {Token::lex_error(std::move(e)), start};
  };

  if (kind == Quote::Back && !continuing) {
    if (cur.peek() == '\n') {
      cur.get();
    } else if (cur.peek() == '\r') {
      cur.get();
      if (cur.peek() == '\n') {
        cur.get();
      } else {
        cur.pos.new_line();
      }
    }
  }

  for (;;) {
    if (too_long()) return string_too_long();
    char32_t c = cur.get();
    if (c == kEnd) {
      if (kind == Quote::Back || (kind == Quote::Double && !escape.empty())) {
        return {Token::with_text(TokenKind::StringConstant, std::move(text)), start};
      }
      return unterminated();
    }
    if (kind == Quote::Back) {
      if (c == '$' && cur.peek() == '{') {
        st.within_text_terminator.reset();
        return {Token::with_text(TokenKind::InterpolatedString, std::move(text)), start};
      }
      if (c == '\\' && cur.peek() == '$' && cur.peek(1) == '{') {
        cur.get();
        add('$');
        continue;
      }
    }
    if (c == '\r' && cur.peek() == '\n') c = cur.get();
    if (c == static_cast<char32_t>(quote) && escape.empty()) {
      if (cur.peek() == c) {
        cur.get();
        add(c);
        continue;
      }
      st.within_text_terminator.reset();
      break;
    }
    if (c == '\n') {
      if (kind == Quote::Back) {
        add(c);
        continue;
      }
      if (kind == Quote::Double && escape == "\\") {
        escape.clear();
        // Line continuation: skip leading white space up to the column of
        // the opening quote.
        while (cur.peek() != kEnd && cur.peek() != '\n' && base::is_white_space(cur.peek()) &&
               cur.pos.pos() < start.pos()) {
          cur.get();
        }
        continue;
      }
      return unterminated();
    }
    if (kind != Quote::Back) {
      if (escape.empty() && c == '\\') {
        escape = "\\";
        continue;
      }
      if (!escape.empty()) {
        internal::append_utf8(escape, c);
        auto bad = [&](Position at) -> std::pair<Token, Position> {
          st.within_text_terminator.reset();
          return {Token::lex_error(lex(LexError::Kind::MalformedEscapeSequence, escape)), at};
        };
        switch (c) {
          case '\\': add('\\'); break;
          case 'n': add('\n'); break;
          case 'r': add('\r'); break;
          case 't': add('\t'); break;
          case 'x':
          case 'u':
          case 'U': {
            const int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            std::uint32_t v = 0;
            for (int k = 0; k < n; ++k) {
              const char32_t h = cur.peek();
              if (h == kEnd || !is_hex(h)) {
                if (h != kEnd) internal::append_utf8(escape, cur.get());
                return bad(cur.pos);
              }
              cur.get();
              internal::append_utf8(escape, h);
              v = v * 16 + static_cast<std::uint32_t>(
                               is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return bad(cur.pos);
            add(static_cast<char32_t>(v));
            break;
          }
          default:
            if (c == static_cast<char32_t>(quote)) {
              add(c);
              break;
            }
            return bad(cur.pos);
        }
        escape.clear();
        continue;
      }
    }
    add(c);
  }
  if (too_long()) return string_too_long();
  if (kind == Quote::Single) {
    std::size_t chars = 0;
    char32_t only = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto step = internal::decode_utf8(text, i);
      only = step.c;
      i += step.len;
      ++chars;
    }
    if (chars != 1) return {Token::lex_error(lex(LexError::Kind::MalformedChar, text)), start};
    return {Token::character(TokenKind::CharConstant, only), start};
  }
  return {Token::with_text(TokenKind::StringConstant, std::move(text)), start};
}

// After the first "#" (consumed at `start`).
std::pair<Token, Position> scan_raw_string(TokenizerState& st, Cursor& cur, Position start) {
  std::size_t hashes = 1;
  while (cur.peek() == '#') {
    cur.get();
    ++hashes;
  }
  const char32_t q = cur.get();
  if (q == kEnd) return {Token::lex_error(lex(LexError::Kind::UnterminatedString)), start};
  if (q != '"') return {Token::lex_error(lex(LexError::Kind::UnexpectedInput, utf8_of(q))), start};
  st.within_text_terminator = std::string(hashes, '#');
  std::string text;
  const std::uint64_t limit = st.string_size_limit;
  for (;;) {
    if (limit != 0 && text.size() > limit) {
      st.within_text_terminator.reset();
      LexError e = lex(LexError::Kind::StringTooLong);
      e.limit = limit;
      return {Token::lex_error(std::move(e)), start};
    }
    const char32_t c = cur.get();
    if (c == kEnd) return {Token::with_text(TokenKind::StringConstant, std::move(text)), start};
    if (c == '"') {
      std::size_t n = 0;
      while (n < hashes && cur.peek(n) == '#') ++n;
      if (n == hashes) {
        for (std::size_t k = 0; k < n; ++k) cur.get();
        st.within_text_terminator.reset();
        break;
      }
    }
    internal::append_utf8(text, c);
  }
  if (limit != 0 && text.size() > limit) {
    LexError e = lex(LexError::Kind::StringTooLong);
    e.limit = limit;
    return {Token::lex_error(std::move(e)), start};
  }
  return {Token::with_text(TokenKind::StringConstant, std::move(text)), start};
}

// Skips (and for a doc comment collects) the rest of a block comment; the
// opening "/*" has been consumed and counted in comment_depth. Answers
// whether the comment closed before the end of the input.
bool skip_block_comment(TokenizerState& st, Cursor& cur, std::string* doc) {
  while (st.comment_depth > 0) {
    const char32_t c = cur.get();
    if (c == kEnd) return false;
    if (doc != nullptr) internal::append_utf8(*doc, c);
    if (c == '/' && cur.peek() == '*') {
      cur.get();
      if (doc != nullptr) doc->push_back('*');
      ++st.comment_depth;
    } else if (c == '*' && cur.peek() == '/') {
      cur.get();
      if (doc != nullptr) doc->push_back('/');
      --st.comment_depth;
    }
  }
  return true;
}

Token reserved(std::string text) { return Token::with_text(TokenKind::Reserved, std::move(text)); }

}  // namespace

char32_t SourceReader::peek_decoded(std::size_t ahead) const {
  std::size_t i = at_;
  for (;;) {
    if (i >= text_.size()) return kEnd;
    const auto step = internal::decode_utf8(text_, i);
    if (ahead == 0) return step.c;
    --ahead;
    i += step.len;
  }
}

char32_t SourceReader::next_decoded() {
  if (at_ >= text_.size()) return kEnd;
  const auto step = internal::decode_utf8(text_, at_);
  at_ += step.len;
  return step.c;
}

namespace {

// The functions on the way of every token are written for the sanitizer
// build as much as for the optimised one: small helpers are forced inline,
// and nothing takes the address of a local (std::min does), since every
// addressable local puts a poisoned zone in its function's frame.

// A token read over the one before it keeps every field its kind does not
// use as it was (see Token): only the kind and the kind's own payload are
// written.
[[gnu::always_inline]] inline void reset_token(Token& t, TokenKind kind) { t.kind = kind; }

std::pair<Token, Position> scan_general(TokenizerState& st, SourceReader& reader, Position& pos) {
  Cursor cur{reader, pos};
  if (st.comment_depth > 0) {
    if (!skip_block_comment(st, cur, nullptr)) return {Token(TokenKind::EOF_), pos};
  }
  if (st.within_text_terminator) {
    st.within_text_terminator.reset();
    Position first = Position::none();
    auto [tok, at] = scan_string_literal(st, cur, Quote::Back, pos, true, &first);
    if (tok.kind == TokenKind::LexError) return {std::move(tok), at};
    return {std::move(tok), first};
  }
  for (;;) {
    const char32_t c = cur.get();
    const Position start = pos;
    if (c == kEnd) {
      pos.advance();
      return {Token(TokenKind::EOF_), pos};
    }
    if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') continue;
    if (is_digit(c)) return {scan_number(cur, c, false), start};
    if (is_alpha(c) || c == '_') {
      // A word is ASCII, spelt in the text as it stands.
      const std::size_t from = reader.offset() - 1;
      while (is_id_char(cur.peek())) cur.get();
      const std::string_view text(reader.data() + from, reader.offset() - from);
      if (auto sym = lookup_symbol(text)) return {Token(*sym), start};
      const TokenKind kind = reserved_word_flags(text).reserved ? TokenKind::Reserved
                             : is_identifier_text(text)         ? TokenKind::Identifier
                                                                : TokenKind::LexError;
      if (kind == TokenKind::LexError) {
        return {Token::lex_error(lex(LexError::Kind::MalformedIdentifier, std::string(text))), start};
      }
      Token word(kind);
      word.text.borrow(text);
      return {std::move(word), start};
    }
    const char32_t n1 = cur.peek();
    auto take = [&](TokenKind k, int extra) {
      for (int i = 0; i < extra; ++i) cur.get();
      return std::pair<Token, Position>{Token(k), start};
    };
    auto take_reserved = [&](const char* text, int extra) {
      for (int i = 0; i < extra; ++i) cur.get();
      return std::pair<Token, Position>{reserved(text), start};
    };
    const bool unary_ok = !st.next_not_unary;
    switch (c) {
      case '!':
        if (n1 == '.') return take_reserved("!.", 1);
        if (n1 == '=') return cur.peek(1) == '=' ? take_reserved("!==", 2) : take(TokenKind::NotEqualsTo, 1);
        if (n1 == 'i' && cur.peek(1) == 'n' && !is_id_char(cur.peek(2))) return take(TokenKind::NotIn, 2);
        return take(TokenKind::Bang, 0);
      case '#':
        if (n1 == '{') return take(TokenKind::MapStart, 1);
        if (n1 == '!') return take_reserved("#!", 1);
        if (n1 == '"' || n1 == '#') return scan_raw_string(st, cur, start);
        if (n1 == ' ') {
          cur.get();
          if (cur.peek() == '{') return take_reserved("# {", 1);
          return take_reserved("#", 0);
        }
        return take_reserved("#", 0);
      case '$': return take_reserved("$", 0);
      case '@': return take_reserved("@", 0);
      case '~': return take_reserved("~", 0);
      case '%': return n1 == '=' ? take(TokenKind::ModuloAssign, 1) : take(TokenKind::Modulo, 0);
      case '&':
        if (n1 == '&') return take(TokenKind::And, 1);
        if (n1 == '=') return take(TokenKind::AndAssign, 1);
        return take(TokenKind::Ampersand, 0);
      case '(':
        if (n1 == ')') return take(TokenKind::Unit, 1);
        if (n1 == '*') return take_reserved("(*", 1);
        return take(TokenKind::LeftParen, 0);
      case ')': return take(TokenKind::RightParen, 0);
      case '*':
        if (n1 == ')') return take_reserved("*)", 1);
        if (n1 == '*') return cur.peek(1) == '=' ? take(TokenKind::PowerOfAssign, 2) : take(TokenKind::PowerOf, 1);
        if (n1 == '=') return take(TokenKind::MultiplyAssign, 1);
        return take(TokenKind::Multiply, 0);
      case '+':
        if (n1 == '+') return take_reserved("++", 1);
        if (n1 == '=') return take(TokenKind::PlusAssign, 1);
        return take(unary_ok ? TokenKind::UnaryPlus : TokenKind::Plus, 0);
      case ',': return take(TokenKind::Comma, 0);
      case ';': return take(TokenKind::SemiColon, 0);
      case '[': return take(TokenKind::LeftBracket, 0);
      case ']': return take(TokenKind::RightBracket, 0);
      case '{': return take(TokenKind::LeftBrace, 0);
      case '}': return take(TokenKind::RightBrace, 0);
      case '-':
        if (is_digit(n1)) {
          if (unary_ok) {
            const char32_t d = cur.get();
            return {scan_number(cur, d, true), start};
          }
          return take(TokenKind::Minus, 0);
        }
        if (n1 == '-') return take_reserved("--", 1);
        if (n1 == '=') return take(TokenKind::MinusAssign, 1);
        if (n1 == '>') return take_reserved("->", 1);
        return take(unary_ok ? TokenKind::UnaryMinus : TokenKind::Minus, 0);
      case '.':
        if (n1 == '.') {
          const char32_t n2 = cur.peek(1);
          if (n2 == '=') return take(TokenKind::InclusiveRange, 2);
          if (n2 == '.') return take_reserved("...", 2);
          return take(TokenKind::ExclusiveRange, 1);
        }
        return take(TokenKind::Period, 0);
      case '/':
        if (n1 == '*') {
          cur.get();
          st.comment_depth = 1;
          const bool doc = cur.peek() == '*' && cur.peek(1) != '*' && cur.peek(1) != '/';
          if (doc) {
            std::string text = "/*";
            skip_block_comment(st, cur, &text);
            return {Token::with_text(TokenKind::Comment, std::move(text)), start};
          }
          if (!skip_block_comment(st, cur, nullptr)) return {Token(TokenKind::EOF_), pos};
          continue;
        }
        if (n1 == '/') {
          cur.get();
          std::string text = "//";
          while (cur.peek() != kEnd && cur.peek() != '\n' && cur.peek() != '\r') {
            internal::append_utf8(text, cur.get());
          }
          if (cur.peek() == '\r') {
            cur.get();
            if (cur.peek() == '\n') {
              cur.get();
            } else {
              pos.new_line();
            }
          } else if (cur.peek() == '\n') {
            cur.get();
          }
          if (text.starts_with("///") && !text.starts_with("////")) {
            return {Token::with_text(TokenKind::Comment, std::move(text)), start};
          }
          if (text.starts_with("//!") && st.control) {
            if (!st.control->module_doc.empty()) st.control->module_doc.push_back('\n');
            st.control->module_doc += text;
          }
          continue;
        }
        if (n1 == '=') return take(TokenKind::DivideAssign, 1);
        return take(TokenKind::Divide, 0);
      case ':':
        if (n1 == ':') return cur.peek(1) == '<' ? take_reserved("::<", 2) : take(TokenKind::DoubleColon, 1);
        if (n1 == ';') return take_reserved(":;", 1);
        if (n1 == '=') return take_reserved(":=", 1);
        return take(TokenKind::Colon, 0);
      case '<':
        if (n1 == '-') return take_reserved("<-", 1);
        if (n1 == '<') return cur.peek(1) == '=' ? take(TokenKind::LeftShiftAssign, 2) : take(TokenKind::LeftShift, 1);
        if (n1 == '=') return take(TokenKind::LessThanEqualsTo, 1);
        if (n1 == '|') return take_reserved("<|", 1);
        return take(TokenKind::LessThan, 0);
      case '=':
        if (n1 == '=') return cur.peek(1) == '=' ? take_reserved("===", 2) : take(TokenKind::EqualsTo, 1);
        if (n1 == '>') return take(TokenKind::DoubleArrow, 1);
        return take(TokenKind::Equals, 0);
      case '>':
        if (n1 == '=') return take(TokenKind::GreaterThanEqualsTo, 1);
        if (n1 == '>') return cur.peek(1) == '=' ? take(TokenKind::RightShiftAssign, 2) : take(TokenKind::RightShift, 1);
        return take(TokenKind::GreaterThan, 0);
      case '?':
        if (n1 == '.') return take(TokenKind::Elvis, 1);
        if (n1 == '?') return take(TokenKind::DoubleQuestion, 1);
        if (n1 == '[') return take(TokenKind::QuestionBracket, 1);
        return take_reserved("?", 0);
      case '^': return n1 == '=' ? take(TokenKind::XOrAssign, 1) : take(TokenKind::XOr, 0);
      case '|':
        if (n1 == '=') return take(TokenKind::OrAssign, 1);
        if (n1 == '>') return take_reserved("|>", 1);
        if (n1 == '|') return take(TokenKind::Or, 1);
        return take(TokenKind::Pipe, 0);
      case '"': return scan_string_literal(st, cur, Quote::Double, start, false, nullptr);
      case '`': return scan_string_literal(st, cur, Quote::Back, start, false, nullptr);
      case '\'':
        if (n1 == '\'') {
          cur.get();
          return {Token::lex_error(lex(LexError::Kind::MalformedChar)), start};
        }
        return scan_string_literal(st, cur, Quote::Single, start, false, nullptr);
      default:
        return {Token::lex_error(lex(LexError::Kind::UnexpectedInput, utf8_of(c))), start};
    }
  }
}

[[gnu::noinline]] void scan_general_into(TokenizerState& st, SourceReader& reader, Position& pos, Token& out,
                                         Position& at) {
  auto [token, token_at] = scan_general(st, reader, pos);
  out = std::move(token);
  at = token_at;
}



}  // namespace

std::pair<Token, Position> scan_token(TokenizerState& st, SourceReader& reader, Position& pos) {
  std::pair<Token, Position> r;
  scan_general_into(st, reader, pos, r.first, r.second);
  r.first.text.own();
  return r;
}

namespace {

// Whether "+" and "-" after this token are binary (true) or unary (false).
[[gnu::always_inline]] constexpr bool sets_next_not_unary(TokenKind k) {
  using T = TokenKind;
  switch (k) {
    case T::LeftBrace: case T::LeftParen: case T::LeftBracket: case T::Plus: case T::UnaryPlus:
    case T::Minus: case T::UnaryMinus: case T::Multiply: case T::Divide: case T::Modulo:
    case T::PowerOf: case T::LeftShift: case T::RightShift: case T::SemiColon: case T::Colon:
    case T::Comma: case T::DoubleQuestion: case T::QuestionBracket: case T::ExclusiveRange:
    case T::InclusiveRange: case T::Equals: case T::If: case T::While: case T::Until: case T::In:
    case T::NotIn: case T::LessThan: case T::GreaterThan: case T::LessThanEqualsTo:
    case T::GreaterThanEqualsTo: case T::EqualsTo: case T::NotEqualsTo: case T::Bang:
    case T::Pipe: case T::Or: case T::XOr: case T::Ampersand: case T::And: case T::Return:
    case T::Throw: case T::PlusAssign: case T::MinusAssign: case T::MultiplyAssign:
    case T::DivideAssign: case T::LeftShiftAssign: case T::RightShiftAssign: case T::AndAssign:
    case T::OrAssign: case T::XOrAssign: case T::ModuloAssign: case T::PowerOfAssign:
    case T::LexError:
      return false;
    default:
      return true;
  }
}

// What the stream does after reading a token of each kind, in one look
// per token rather than a test for each: whether "+" and "-" after it are
// binary, and whether the stream's settings may change it.
namespace after_kind {
constexpr std::uint8_t kBinaryAfter = 0x01;
constexpr std::uint8_t kSettings = 0x02;  // even with no custom keyword or disabled symbol
}  // namespace after_kind

constexpr auto kAfterKind = [] {
  std::array<std::uint8_t, 256> t{};
  for (int k = 0; k < 256; ++k) {
    const auto kind = static_cast<TokenKind>(k);
    std::uint8_t f = sets_next_not_unary(kind) ? after_kind::kBinaryAfter : 0;
    if (kind == TokenKind::Reserved || kind == TokenKind::EOF_ || kind == TokenKind::StringConstant) {
      f |= after_kind::kSettings;
    }
    t[static_cast<std::size_t>(k)] = f;
  }
  return t;
}();

// The bytes read_plain asks about, in one look each.
namespace byte_class {
constexpr std::uint8_t kBlank = 0x01;       // ' ', '\t', '\f', '\r', '\n'
constexpr std::uint8_t kLineFeed = 0x20;
constexpr std::uint8_t kSpace = 0x40;       // a blank within the line
constexpr std::uint8_t kWord = 0x02;        // a letter, a digit or '_'
constexpr std::uint8_t kPastNumber = 0x04;  // a word byte or '.': the number goes on, or is no plain integer
constexpr std::uint8_t kLetter = 0x08;
constexpr std::uint8_t kDigit = 0x10;
}  // namespace byte_class

constexpr auto kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<char32_t>(b);
    std::uint8_t f = 0;
    if (c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n') f |= byte_class::kBlank;
    if (is_id_char(c)) f |= byte_class::kWord | byte_class::kPastNumber;
    if (c == '.') f |= byte_class::kPastNumber;
    if (is_alpha(c)) f |= byte_class::kLetter;
    if (is_digit(c)) f |= byte_class::kDigit;
    if (c == '\n') f |= byte_class::kLineFeed;
    if ((f & byte_class::kBlank) != 0 && c != '\n') f |= byte_class::kSpace;
    t[static_cast<std::size_t>(b)] = f;
  }
  return t;
}();

[[gnu::always_inline]] inline std::uint8_t byte_class_of(char c) {
  return kByteClass[static_cast<unsigned char>(c)];
}

// What read_plain heeds (TokenStream::hold_).
namespace hold {
constexpr std::uint8_t kSettings = 0x01;     // custom keywords, disabled symbols, or a mapper of the caller's
constexpr std::uint8_t kAfterPeriod = 0x02;  // the mapper may rewrite the next word
constexpr std::uint8_t kInside = 0x04;       // within a comment or a string
}  // namespace hold

// The offset of the last byte of `text` that is neither white space nor
// part of a word, or 0 when there is none.
std::size_t last_stop(std::string_view text) {
  for (std::size_t i = text.size(); i > 0; --i) {
    if ((byte_class_of(text[i - 1]) & (byte_class::kBlank | byte_class::kWord)) == 0) return i - 1;
  }
  return 0;
}

// `line` at column `column`, saturating as the tokenizer's positions do.
[[gnu::always_inline]] inline Position at_column(std::uint16_t line, std::size_t column) {
  Position p(line, 0);
  p.set_column(column);
  return p;
}

// The system mapper's work on a token read_plain read (its settings are
// plain): a reserved word that is a name everywhere, a keyword that is a
// name after a Period, and the mapper's memory of a Period (`period`, null
// with no mapper), which `hold` follows.
[[gnu::noinline]] void remap_plain(bool* period, std::uint8_t& hold, Token& token, std::string_view word) {
  if (period == nullptr) return;
  const TokenKind kind = token.kind;
  const bool after_period = hold != 0;
  *period = kind == TokenKind::Period;
  hold = *period ? hold::kAfterPeriod : 0;
  if (after_period && (kind == TokenKind::Until || kind == TokenKind::In || kind == TokenKind::As)) {
    token.kind = TokenKind::Identifier;
    token.text.borrow(word);
  } else if (kind == TokenKind::Reserved && (word == "is" || word == "with" || word == "default")) {
    token.kind = TokenKind::Identifier;
  }
}

const char* foreign_operator_hint(std::string_view text) {
  if (text == "->") return "'->' is not a valid symbol. This is not C or C++!";
  if (text == "<-") return "'<-' is not a valid symbol. This is not Go! Should it be '<='?";
  if (text == ":=") {
    return "':=' is not a valid assignment operator. This is not Go or Pascal! Should it be "
           "simply '='?";
  }
  if (text == ":;") return "':;' is not a valid symbol. Should it be '::'?";
  if (text == "===") return "'===' is not a valid operator. This is not JavaScript! Should it be '=='?";
  if (text == "!==") return "'!==' is not a valid operator. This is not JavaScript! Should it be '!='?";
  if (text == "::<") return "'::<>' is not a valid symbol. This is not Rust! Should it be '::'?";
  if (text == "# {") return "'#' is not a valid symbol. Should it be '#{'?";
  if (text == "(*" || text == "*)") {
    return "'(* .. *)' is not a valid comment format. This is not Pascal! Should it be '/* .. */'?";
  }
  return nullptr;
}

}  // namespace

namespace internal {

// The system's mapper as a named type, so that the stream can find it
// behind the std::function and apply it to its token in place: a token is
// large, and handing it through the mapper by value moved it twice.
class ReservedWordRemap {
 public:
  explicit ReservedWordRemap(std::shared_ptr<bool> after_period) : after_period_(std::move(after_period)) {}

  Token operator()(Token token, Position, const TokenizerState&) const {
    apply(token);
    return token;
  }

  // Its memory of a Period, which a stream reads and writes itself.
  bool* after_period() const { return after_period_.get(); }

  // Whether the token may have been rewritten.
  [[gnu::always_inline]] static bool apply(Token& token, bool& after_period) {
    const bool was_period = after_period;
    after_period = token.kind == TokenKind::Period;
    if (was_period || token.kind == TokenKind::Reserved || token.kind == TokenKind::LexError) [[unlikely]] {
      rewrite(token, was_period);
      return true;
    }
    return false;
  }
  bool apply(Token& token) const { return apply(token, *after_period_); }

 private:
  [[gnu::noinline]] static void rewrite(Token& token, bool was_period) {
    if (was_period) {
      switch (token.kind) {
        case TokenKind::Until: token = Token::with_text(TokenKind::Identifier, "until"); return;
        case TokenKind::In: token = Token::with_text(TokenKind::Identifier, "in"); return;
        case TokenKind::As: token = Token::with_text(TokenKind::Identifier, "as"); return;
        default: break;
      }
    }
    if (token.kind == TokenKind::Reserved &&
        (token.text == "is" || token.text == "with" || token.text == "default")) {
      token.kind = TokenKind::Identifier;
    } else if (token.kind == TokenKind::LexError &&
               token.error->kind == LexError::Kind::MalformedIdentifier && token.error->text == "__") {
      token = Token::with_text(TokenKind::Identifier, "__");
    }
  }

  std::shared_ptr<bool> after_period_;
};

}  // namespace internal

namespace {

bool* remap_memory(const TokenMapper& mapper) {
  const auto* remap = mapper.target<internal::ReservedWordRemap>();
  return remap != nullptr ? remap->after_period() : nullptr;
}

}  // namespace

TokenStream::TokenStream(std::string_view text, const TokenSettings& settings,
                         std::shared_ptr<TokenizerLink> control)
    : reader_(text),
      settings_(settings),
      requests_(control != nullptr ? control.get() : &no_requests_),
      plain_end_(last_stop(text)),
      period_(remap_memory(settings.token_mapper)),
      plain_settings_(settings.custom_keywords.empty() && settings.blocked_symbols.empty()) {
  state_.control = std::move(control);
  state_.string_size_limit = settings.max_string_size;
  if (!plain_settings_ || (period_ == nullptr && settings.token_mapper)) settings_hold_ = hold::kSettings;
  hold_ = settings_hold_;
  if (period_ != nullptr && *period_) hold_ |= hold::kAfterPeriod;
}

std::pair<Token, Position> TokenStream::next_token() {
  std::pair<Token, Position> r;
  next_token_into(r.first, r.second);
  r.first.text.own();
  return r;
}

// The parser's requests: resuming a back-tick string after an
// interpolation, or one raw character (answered here, true).
bool TokenStream::read_on_request(Token& token, Position& pos) {
  TokenizerLink* link = state_.control.get();
  if (link->resume_in_text) {
    link->resume_in_text = false;
    state_.within_text_terminator = std::string(1, '`');
  }
  if (link->next_raw_char) {
    link->next_raw_char = false;
    const Position at = position_;
    const char32_t c = reader_.next();
    if (c != SourceReader::kEnd) {
      if (c == '\n') {
        position_.new_line();
      } else {
        position_.advance();
      }
      reset_token(token, TokenKind::UnprocessedRawChar);
      token.ch = c;
      pos = at;
      return true;
    }
  }
  return false;
}

// Custom keywords, disabled symbols, foreign operators, and the string an
// interpolation left open; false when the token is final as it is (no
// mapper sees it).
bool TokenStream::apply_settings(Token& token) {
  const auto is_custom = [&](std::string_view text) {
    return settings_.custom_keywords.find(text) != settings_.custom_keywords.end();
  };
  switch (token.kind) {
    case TokenKind::Identifier:
      if (is_custom(token.text)) token.kind = TokenKind::Custom;
      break;
    case TokenKind::StringConstant:
      if (state_.within_text_terminator) {
        state_.within_text_terminator.reset();
        LexError e;
        e.kind = LexError::Kind::UnterminatedString;
        token = Token::lex_error(std::move(e));
        return false;
      }
      break;
    case TokenKind::Reserved:
      if (is_custom(token.text)) {
        token.kind = TokenKind::Custom;
      } else if (const char* hint = foreign_operator_hint(token.text)) {
        token = Token::lex_error(improper_symbol(token.text.str(), hint));
      } else if (settings_.blocked_symbols.contains(token.text.view())) {
        const char* what = is_identifier_text(token.text) ? "keyword" : "symbol";
        std::string message = "reserved " + std::string(what) + " '" + token.text + "' is disabled";
        token = Token::lex_error(improper_symbol(token.text.str(), std::move(message)));
      }
      break;
    case TokenKind::EOF_:
      return false;
    default:
      if (is_symbol_kind(token.kind)) {
        const std::string_view text = token_symbol_text(token.kind);
        if (is_custom(text)) {
          token = Token::with_text(TokenKind::Custom, std::string(text));
        } else if (settings_.blocked_symbols.contains(text)) {
          token = Token::with_text(TokenKind::Reserved, std::string(text));
        }
      }
      break;
  }
  return true;
}

// A mapper of the caller's may keep what it is given.
void TokenStream::map_token(Token& token, Position pos) {
  token.text.own();
  token = settings_.token_mapper(std::move(token), pos, state_);
}

void TokenStream::read_and_finish(Token& token, Position& pos) {
  const TokenizerLink* link = state_.control.get();
  if (link != nullptr && (link->resume_in_text || link->next_raw_char) && read_on_request(token, pos)) return;
  scan_general_into(state_, reader_, position_, token, pos);
  const TokenKind kind = token.kind;
  const std::uint8_t after = kAfterKind[static_cast<std::size_t>(kind)];
  state_.next_not_unary = (after & after_kind::kBinaryAfter) != 0;
  // Most engines have neither custom keywords nor disabled symbols.
  if (!plain_settings_ || (after & after_kind::kSettings) != 0) {
    if (!apply_settings(token)) return;
  }
  if (period_ != nullptr) {
    // A "__" read as a malformed name becomes a name here: a "+" or "-"
    // after it is binary, as after any other name.
    if (internal::ReservedWordRemap::apply(token, *period_) && kind == TokenKind::LexError) {
      state_.next_not_unary = sets_next_not_unary(token.kind);
    }
  } else if (settings_.token_mapper) {
    map_token(token, pos);
  }
}

void TokenStream::read_any(Token& token, Position& pos) {
  read_and_finish(token, pos);
  std::uint8_t h = settings_hold_;
  if (state_.comment_depth != 0 || state_.within_text_terminator) h |= hold::kInside;
  if (period_ != nullptr && *period_) h |= hold::kAfterPeriod;
  hold_ = h;
}

// The tokens most of any script is made of, read straight from the text
// and final as they are read: white space, names and keywords, decimal
// integers that need no conversion, and punctuation of one character. On
// anything else, or any doubt, it answers false having consumed at most
// white space, and read_any goes on from there; both agree on every token
// this one reads, position included. It reads only before plain_end_, so
// every run it steps over stops at a byte of the text.
[[gnu::always_inline]] inline bool TokenStream::read_plain(Token& out, Position& at) {
  const char* const text = reader_.data();
  std::size_t i = reader_.offset();
  if (i >= plain_end_) return false;
  // The line stays in position_ (a line feed is rare beside the rest),
  // the column in a register.
  std::size_t col = position_.pos();
  std::uint8_t c_class;
  for (;;) {
    c_class = byte_class_of(text[i]);
    if ((c_class & byte_class::kSpace) != 0) {
      ++col;
    } else if ((c_class & byte_class::kLineFeed) != 0) {
      position_.new_line();
      col = 0;
    } else {
      break;
    }
    ++i;
  }
  const auto stand_aside = [&] {
    reader_.skip_to(i);
    position_.set_column(col);
    return false;
  };
  // The last stop byte itself is read_any's: a second character after it
  // would be past the text.
  if (i == plain_end_) return stand_aside();
  std::size_t end = i + 1;
  TokenKind kind;
  // A decimal integer from `first` (a digit there): up to 18 digits cannot
  // overflow; a longer run, a radix, a fraction, an exponent or a digit
  // separator is read_any's.
  const auto read_integer = [&](std::size_t first, bool negative) __attribute__((always_inline)) {
    std::uint64_t v = 0;
    for (end = first;; ++end) {
      const unsigned digit = static_cast<unsigned char>(text[end]) - unsigned{'0'};
      if (digit > 9) break;
      v = v * 10 + digit;
    }
    if (end - first > 18 || (byte_class_of(text[end]) & byte_class::kPastNumber) != 0) return false;
    out.int_value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
  };
  if ((c_class & byte_class::kLetter) != 0) {
    while ((byte_class_of(text[end]) & byte_class::kWord) != 0) ++end;
    kind = word_kind(text + i, end - i);
    if (kind == TokenKind::Identifier || kind == TokenKind::Reserved) {
      out.text.borrow(std::string_view(text + i, end - i));
    }
  } else if ((c_class & byte_class::kDigit) != 0) {
    if (!read_integer(i, false)) return stand_aside();
    kind = TokenKind::IntegerConstant;
  } else {
    // Punctuation of one or two characters; where a third one could make
    // another token, or the two are no token of the language, the token is
    // read_any's. The third character, when one is asked, is a blank or a
    // word byte past the last stop byte, which decides nothing.
    const char n1 = text[end];
    const auto n2 = [&] { return end < plain_end_ ? text[end + 1] : ' '; };
    const auto two = [&](TokenKind k) {
      ++end;
      return k;
    };
    switch (text[i]) {
      case ';': kind = TokenKind::SemiColon; break;
      case ',': kind = TokenKind::Comma; break;
      case ')': kind = TokenKind::RightParen; break;
      case '[': kind = TokenKind::LeftBracket; break;
      case ']': kind = TokenKind::RightBracket; break;
      case '{': kind = TokenKind::LeftBrace; break;
      case '}': kind = TokenKind::RightBrace; break;
      case '(':
        if (n1 == '*') return stand_aside();
        kind = n1 == ')' ? two(TokenKind::Unit) : TokenKind::LeftParen;
        break;
      case '=':
        if (n1 == '=' && n2() == '=') return stand_aside();
        kind = n1 == '=' ? two(TokenKind::EqualsTo) : n1 == '>' ? two(TokenKind::DoubleArrow) : TokenKind::Equals;
        break;
      case '!':
        if (n1 == '.' || n1 == 'i' || (n1 == '=' && n2() == '=')) return stand_aside();
        kind = n1 == '=' ? two(TokenKind::NotEqualsTo) : TokenKind::Bang;
        break;
      case '<':
        if (n1 == '-' || n1 == '<' || n1 == '|') return stand_aside();
        kind = n1 == '=' ? two(TokenKind::LessThanEqualsTo) : TokenKind::LessThan;
        break;
      case '>':
        if (n1 == '>') return stand_aside();
        kind = n1 == '=' ? two(TokenKind::GreaterThanEqualsTo) : TokenKind::GreaterThan;
        break;
      case '&':
        kind = n1 == '&' ? two(TokenKind::And) : n1 == '=' ? two(TokenKind::AndAssign) : TokenKind::Ampersand;
        break;
      case '|':
        if (n1 == '>') return stand_aside();
        kind = n1 == '|' ? two(TokenKind::Or) : n1 == '=' ? two(TokenKind::OrAssign) : TokenKind::Pipe;
        break;
      case '+':
        if (n1 == '+') return stand_aside();
        kind = n1 == '=' ? two(TokenKind::PlusAssign) : state_.next_not_unary ? TokenKind::Plus : TokenKind::UnaryPlus;
        break;
      case '-':
        if (!state_.next_not_unary && (byte_class_of(n1) & byte_class::kDigit) != 0) {
          if (!read_integer(end, true)) return stand_aside();
          kind = TokenKind::IntegerConstant;
          break;
        }
        if (n1 == '-' || n1 == '>') return stand_aside();
        kind = n1 == '=' ? two(TokenKind::MinusAssign) : state_.next_not_unary ? TokenKind::Minus : TokenKind::UnaryMinus;
        break;
      case '*':
        if (n1 == ')' || n1 == '*') return stand_aside();
        kind = n1 == '=' ? two(TokenKind::MultiplyAssign) : TokenKind::Multiply;
        break;
      case '/':
        if (n1 == '*' || n1 == '/') return stand_aside();
        kind = n1 == '=' ? two(TokenKind::DivideAssign) : TokenKind::Divide;
        break;
      case '%': kind = n1 == '=' ? two(TokenKind::ModuloAssign) : TokenKind::Modulo; break;
      case '^': kind = n1 == '=' ? two(TokenKind::XOrAssign) : TokenKind::XOr; break;
      case '?':
        if (n1 != '.' && n1 != '?' && n1 != '[') return stand_aside();
        kind = two(n1 == '.' ? TokenKind::Elvis : n1 == '?' ? TokenKind::DoubleQuestion : TokenKind::QuestionBracket);
        break;
      case ':':
        if (n1 == ';' || n1 == '=' || (n1 == ':' && n2() == '<')) return stand_aside();
        kind = n1 == ':' ? two(TokenKind::DoubleColon) : TokenKind::Colon;
        break;
      case '.':
        if (n1 == '.') return stand_aside();
        kind = TokenKind::Period;
        break;
      default:
        return stand_aside();
    }
  }
  state_.next_not_unary = (kAfterKind[static_cast<std::size_t>(kind)] & after_kind::kBinaryAfter) != 0;
  out.kind = kind;
  at = at_column(position_.line(), col + 1);
  position_.set_column(col + (end - i));
  reader_.skip_to(end);
  // Last, so that nothing of this reading is kept across the call.
  if (kind == TokenKind::Reserved || kind == TokenKind::Period || hold_ != 0) [[unlikely]] {
    remap_plain(period_, hold_, out, std::string_view(text + i, end - i));
  }
  return true;
}

void TokenStream::next_token_into(Token& token, Position& pos) {
  // The parser's two requests stand side by side: both are read at once.
  static_assert(offsetof(TokenizerLink, next_raw_char) == offsetof(TokenizerLink, resume_in_text) + 1);
  std::uint16_t requests = 0;
  std::memcpy(&requests, reinterpret_cast<const unsigned char*>(requests_) + offsetof(TokenizerLink, resume_in_text),
              sizeof requests);
  if (((hold_ & ~hold::kAfterPeriod) | requests) == 0 && read_plain(token, pos)) {
    return;
  }
  read_any(token, pos);
}

TokenMapper make_reserved_word_remap() { return make_reserved_word_remap(std::make_shared<bool>(false)); }

TokenMapper make_reserved_word_remap(std::shared_ptr<bool> after_period) {
  return internal::ReservedWordRemap(std::move(after_period));
}

}  // namespace knotwarden::engine
