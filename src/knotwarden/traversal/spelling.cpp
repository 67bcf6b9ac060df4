#include "knotwarden/traversal/spelling.hpp"

namespace knotwarden::traversal {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

}  // namespace

std::string snake_to_camel(std::string_view name) {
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

bool qualifies_for_camel(std::string_view name) {
  if (name.empty() || !is_lower(name.front()) || name.back() == '_') return false;
  bool has_underscore = false;
  for (char c : name) {
    if (!is_word(c)) return false;
    has_underscore = has_underscore || c == '_';
  }
  return has_underscore;
}

// The registered-name alias cache would only spare the conversion; the
// conversion gives the same text, so it is computed directly.
std::string camel_name_of(std::string_view name) {
  if (!qualifies_for_camel(name)) return std::string(name);
  return snake_to_camel(name);
}

std::string spell_text(std::string_view text, Spelling spelling) {
  if (spelling != Spelling::kCamel || text.find('_') == std::string_view::npos) {
    return std::string(text);
  }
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
    const bool prev_word = i > 0 && is_word(text[i - 1]);
    if ((is_alpha(c) || c == '_') && !prev_word) {
      std::size_t end = i;
      while (end < n && is_word(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      if (end < n && text[end] == '(') {
        out += camel_name_of(word);
      } else {
        out.append(word);
      }
      i = end;
      continue;
    }
    if (is_word(c)) {
      // A word that starts after a digit (or inside one) is copied as it is,
      // letters and "_" included.
      std::size_t end = i;
      while (end < n && is_word(text[end])) ++end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string user_facing_step_name(std::string_view entry_name) {
  const std::size_t paren = entry_name.find('(');
  const std::string_view base =
      paren == std::string_view::npos ? entry_name : entry_name.substr(0, paren);
  if (base == "where_p" || base == "where_t") return "where";
  if (base == "has_p") return "has";
  return std::string(base);
}

}  // namespace knotwarden::traversal
