#include "knotwarden/value/math_expr/lexer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "knotwarden/base/ascii.hpp"
#include "knotwarden/base/utf8.hpp"
#include "knotwarden/base/white_space.hpp"

namespace knotwarden::value {

namespace {

using base::decode_utf8;

constexpr char32_t kPi = 0x03C0;
constexpr char32_t kPhi = 0x03C6;

MathSyntaxError error_at(std::string_view text, std::uint64_t offset, MathSyntaxErrorKind kind) {
  return MathSyntaxError{std::move(kind), offset, math_column_of(text, offset)};
}

// from_chars reports a decimal text beyond the float range as out of range
// without a value; the nearest float is then +inf (large) or 0 (tiny). The
// decimal exponent of the first significant digit tells which.
double out_of_range_value(std::string_view s) {
  std::int64_t first_digit_exp = 0;
  bool found = false;
  std::int64_t int_digits = 0;
  std::size_t i = 0;
  for (; i < s.size() && base::is_ascii_digit(s[i]); ++i) {
    if (!found && s[i] != '0') found = true, first_digit_exp = -1;
    if (found) ++int_digits;
  }
  if (found) first_digit_exp = int_digits - 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (std::int64_t pos = 1; i < s.size() && base::is_ascii_digit(s[i]); ++i, ++pos) {
      if (!found && s[i] != '0') found = true, first_digit_exp = -pos;
    }
  }
  if (!found) return 0.0;
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && base::is_ascii_digit(s[i]); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return first_digit_exp + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

bool parse_decimal(std::string_view s, double& out) {
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out, std::chars_format::general);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    out = out_of_range_value(s);
    return true;
  }
  return ec == std::errc{};
}

}  // namespace

bool is_math_whitespace(char32_t c) { return base::is_white_space(c); }

std::expected<std::vector<MathToken>, MathSyntaxError> lex_math_expr(std::string_view text) {
  std::vector<MathToken> tokens;
  std::size_t i = 0;
  bool space = false;
  const std::size_t n = text.size();
  while (i < n) {
    const base::Utf8Char decoded = decode_utf8(text, i);
    const char32_t c = decoded.cp;
    const std::size_t clen = decoded.len;
    if (is_math_whitespace(c)) {
      space = true;
      i += clen;
      continue;
    }
    MathToken tok;
    tok.offset = i;
    tok.space_before = space;
    space = false;
    const char ch = text[i];
    if (base::is_ascii_digit(ch) || (ch == '.' && i + 1 < n && base::is_ascii_digit(text[i + 1]))) {
      std::size_t j = i + 1;
      while (j < n) {
        const char d = text[j];
        if (base::is_ascii_digit(d) || d == '.' || d == 'e' || d == 'E' ||
            ((d == '+' || d == '-') && (text[j - 1] == 'e' || text[j - 1] == 'E'))) {
          ++j;
        } else {
          break;
        }
      }
      if (text[j - 1] == 'e' || text[j - 1] == 'E') --j;  // `2e` is 2 then the name e
      tok.kind = MathTokenKind::Number;
      tok.text = text.substr(i, j - i);
      if (!parse_decimal(tok.text, tok.number)) {
        return std::unexpected(
            error_at(text, i, math_syntax::InvalidNumber{std::string(tok.text)}));
      }
      i = j;
    } else if (base::is_ascii_letter(ch) || ch == '_') {
      std::size_t j = i + 1;
      while (j < n && (base::is_ascii_letter(text[j]) || base::is_ascii_digit(text[j]) || text[j] == '_')) ++j;
      tok.kind = MathTokenKind::Name;
      tok.text = text.substr(i, j - i);
      i = j;
    } else if (c == kPi || c == kPhi) {
      tok.kind = MathTokenKind::Name;
      tok.text = text.substr(i, clen);
      i += clen;
    } else if (ch == '\'' || ch == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        const char d = text[j];
        if (d == ch) {
          closed = true;
          ++j;
          break;
        }
        if (d == '\\') {
          if (j + 1 >= n) break;
          const char e = text[j + 1];
          if (e != '\\' && e != '"' && e != '\'') {
            return std::unexpected(
                error_at(text, j, math_syntax::InvalidEscape{decode_utf8(text, j + 1).cp}));
          }
          tok.str += e;
          j += 2;
          continue;
        }
        tok.str += d;
        ++j;
      }
      if (!closed) return std::unexpected(error_at(text, i, math_syntax::UnterminatedString{}));
      tok.kind = MathTokenKind::Str;
      tok.text = text.substr(i, j - i);
      i = j;
    } else {
      switch (ch) {
        case '+': case '-': case '*': case '/': case '%': case '^':
          tok.kind = MathTokenKind::Operator;
          break;
        case '(': case '[': case '{':
          tok.kind = MathTokenKind::Open;
          break;
        case ')': case ']': case '}':
          tok.kind = MathTokenKind::Close;
          break;
        case ',':
          tok.kind = MathTokenKind::Comma;
          break;
        case '.':
          tok.kind = MathTokenKind::Dot;
          break;
        default:
          return std::unexpected(error_at(text, i, math_syntax::UnexpectedChar{c}));
      }
      tok.symbol = ch;
      tok.text = text.substr(i, 1);
      ++i;
    }
    tokens.push_back(std::move(tok));
  }
  MathToken end;
  end.kind = MathTokenKind::End;
  end.offset = n;
  end.space_before = space;
  end.text = text.substr(n);
  tokens.push_back(std::move(end));
  return tokens;
}

std::string describe_math_token(const MathToken& token) {
  // Built by appending: GCC 12 misreports `"literal" + std::string` (-Wrestrict).
  std::string out;
  switch (token.kind) {
    case MathTokenKind::Number:
      out.append("number '").append(token.text).append("'");
      break;
    case MathTokenKind::Name:
      out.append("name '").append(token.text).append("'");
      break;
    case MathTokenKind::Str:
      out.append("string ").append(token.text);
      break;
    case MathTokenKind::End:
      out.append("end of expression");
      break;
    default:
      out.append("'").append(token.text).append("'");
      break;
  }
  return out;
}

}  // namespace knotwarden::value
