#include "knotwarden/error/spelling.hpp"

namespace knotwarden::error {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

bool is_snake_identifier(std::string_view name) {
  if (name.empty() || !is_lower(name.front()) || name.back() == '_') return false;
  bool has_underscore = false;
  for (const char c : name) {
    if (!is_word(c)) return false;
    has_underscore = has_underscore || c == '_';
  }
  return has_underscore;
}

}  // namespace

std::string convert_identifier(std::string_view name) {
  if (!is_snake_identifier(name)) return std::string(name);
  std::string out;
  out.reserve(name.size());
  bool after_underscore = false;
  for (char c : name) {
    if (c == '_') {
      after_underscore = true;
      continue;
    }
    if (after_underscore && is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
    after_underscore = false;
  }
  return out;
}

std::string convert_spelling(std::string_view text) {
  if (text.find('_') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool in_quotes = false;
  while (i < n) {
    const char c = text[i];
    if (in_quotes) {
      out.push_back(c);
      if (c == '\\' && i + 1 < n) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_quotes = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_quotes = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (is_word(c)) {
      // A whole word; only one that starts with a letter or "_" can be an
      // identifier (a word starting with a digit is a number).
      std::size_t end = i;
      while (end < n && is_word(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      if (!is_digit(c) && end < n && text[end] == '(') {
        out += convert_identifier(word);
      } else {
        out.append(word);
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace knotwarden::error
