// Small text tools shared by the help-text builders of the error area.
// Private to src/knotwarden/error/help; pure functions, any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace knotwarden::error::internal {

// The pattern syntax of the regular-expression library in use.
inline constexpr std::string_view kRegexSyntax = "RE2";

struct Slot {
  std::string_view key;    // the placeholder with its angle brackets, "<step>"
  std::string_view value;  // inserted as it is
};

// Copies `tmpl`, replacing each placeholder named in `slots` by its value.
// One pass from left to right: inserted values are never scanned again, and
// angle-bracket words that are not named (the literal "<value>") stay.
std::string fill(std::string_view tmpl, std::initializer_list<Slot> slots);

// Twice `v`, at least 1, saturating at the largest unsigned 64-bit value
// (the suggested new value of a limit that was hit).
uint64_t doubled_limit(uint64_t v);

inline std::string dec(uint64_t v) { return std::to_string(v); }

}  // namespace knotwarden::error::internal
