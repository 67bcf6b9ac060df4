// The texts of the graph values scripts hold as their own types: a set
// ("Set.of(1, "a")"), a map with keys of any kind ("{29: 1, "a": 2}") and the
// text a map key shows there (text_of_value). A map's values show as their
// script values display: strings bare, lists as [..], records as #{..} in
// key order, nested maps again as {..}.
//
// Nested values are written with a bounded depth (kValueTextDepth levels,
// below which a container shows as "[…]", "#{…}" or "{…}"), so no value can
// exhaust the native stack. Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::script {

inline constexpr std::uint64_t kValueTextDepth = 128;

// "Set.of(" + the first 16 members in script form + ", … (n items)" beyond
// that + ")".
std::string script_set_text(const ScriptSet& set);

// A string as a quoted JSON literal; a NaN or infinite float as NaN, inf
// or -inf; a vertex or edge as v[id] or e[id] (a string id bare); any other
// value as its compact JSON text, one whose JSON form is a string (a UUID,
// a compressed string) bare.
std::string text_of_value(const value::Value& v);

// How many entries (and list items) a text shows at most; a text that left
// some out says so in `cut`.
struct TextItemLimit {
  std::optional<std::size_t> most;
  bool cut = false;
};

// "{" + each entry as text_of_value(key) + ": " + the value's display text,
// joined by ", ", + "}"; "{}" when empty. Beyond the limit's most entries
// (and list items) "…" stands for the rest and the limit records the cut.
std::string script_map_text(const value::ValueMap& map, TextItemLimit& limit);
std::string script_map_text(const value::ValueMap& map);

}  // namespace knotwarden::script
