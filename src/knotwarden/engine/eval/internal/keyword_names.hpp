// The names that only exist as call syntax or are answered without a
// lookup: Fn, call, curry, eval, is_def_var, is_shared, is_def_fn,
// type_of. Exact, because common names share their first letters
// (to_string, contains, index_of) and a near miss sends a call down the
// slow road of call syntax; the lengths and first letters of those names
// turn most others away before any text is compared.
#pragma once

#include <cstdint>
#include <string_view>

namespace knotwarden::engine::internal {

// The first letter for each length first: `to_string` is no `is_shared`.
[[gnu::noinline]] inline bool is_keyword_name(std::string_view name) {
  const char c = name[0];
  switch (name.size()) {
    case 2: return name == "Fn";
    case 4: return (c == 'c' && name == "call") || (c == 'e' && name == "eval");
    case 5: return name == "curry";
    case 7: return c == 't' && name == "type_of";
    case 9: return c == 'i' && (name == "is_shared" || name == "is_def_fn");
    case 10: return name == "is_def_var";
    default: return false;
  }
}

[[gnu::always_inline]] inline bool maybe_keyword_name(std::string_view name) {
  constexpr std::uint32_t kLengths = 1u << 2 | 1u << 4 | 1u << 5 | 1u << 7 | 1u << 9 | 1u << 10;
  if (name.size() > 10 || ((kLengths >> name.size()) & 1u) == 0) return false;
  switch (name[0]) {
    case 'F': case 'c': case 'e': case 'i': case 't': return is_keyword_name(name);
    default: return false;
  }
}

}  // namespace knotwarden::engine::internal
