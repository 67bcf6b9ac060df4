// The text of a script value in messages, and the names that label, key and
// id arguments become. An array or object map prints as its own script
// literal (`[1, "a"]`, `#{name: "x", tags: [1, 2]}`), cut to an ellipsis
// below a nesting budget; a value of the program's types prints as its
// friendly type name; anything else as the engine displays it. A string at
// the top is its bare text, a string inside a container is quoted.
//
// Walks containers with an explicit stack: a script can nest values without
// bound. Never fails.
#pragma once

#include <cstdint>
#include <string>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::script {

inline constexpr std::uint64_t kMessageTextBudget = 128;

std::string message_text(const engine::Dynamic& v);
// Appends the text of `v` as it shows inside a container.
void write_message_text(std::string& out, const engine::Dynamic& v, std::uint64_t budget);

// A string's text, a UUID's canonical text, else the message text: what a
// label, key or id given as any value becomes (`as(1)` labels "1").
value::ShortString name_of_value(const engine::Dynamic& v);

}  // namespace knotwarden::script
