// JSON string literals, as messages quote keys, labels and paths and as the
// JSON writers write strings: quote, backslash, tab, line feed and carriage
// return escaped by name, other control characters as \u00xx, every other
// character (DEL and non-ASCII included) unchanged, and each ill-formed UTF-8
// subpart as U+FFFD, so the literal is always well-formed UTF-8. The indented JSON writer also
// names backspace and form feed (\b, \f).
#pragma once

#include <string>
#include <string_view>

namespace knotwarden {

enum class JsonEscapes : bool { kCompact, kNamedBackspaceAndFormFeed };

void append_json_string(std::string& out, std::string_view text,
                        JsonEscapes escapes = JsonEscapes::kCompact);

inline std::string quote_json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace knotwarden
