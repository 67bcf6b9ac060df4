// What counts as the text of an identifier: the rule the tokenizer reads
// names by, and that messages, the parser and the evaluator ask again of a
// text they hold (a reserved word, a function name built at run time).
#pragma once

#include <string_view>

namespace knotwarden::engine {

// ASCII letters, digits and "_", at least one letter, no digit before the
// first letter.
constexpr bool is_identifier_text(std::string_view text) {
  bool letter = false;
  for (const char c : text) {
    if (c == '_') continue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (c >= '0' && c <= '9') {
      if (!letter) return false;
    } else {
      return false;
    }
  }
  return letter;
}

}  // namespace knotwarden::engine
