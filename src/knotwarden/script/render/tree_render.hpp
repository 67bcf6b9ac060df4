// Result trees: every result row a root, objects and maps opening into
// indented children drawn with box-drawing connectors ("├─ ", "└─ ", "│  "),
// every other value on one line by its short text (null "-", strings
// unquoted, vertices "v[1]", edges "e[7][1-knows->2]"). One row that is a
// map, or a non-empty object, shows its entries as the roots. The text ends
// with the line feed of its last line; no rows give the empty text.
//
// Walks with an explicit stack. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "knotwarden/script/render/result_render.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::script {

std::string render_result_tree(const std::vector<value::Value>& rows, ItemLimit& state);
// The one-line text of a value inside a tree line; collections longer than
// the limit show their first entries and then "…".
std::string tree_value_text(const value::Value& v, ItemLimit& state);
// A map key: a string as it is, a vertex "v[id]", an edge "e[id]", a
// non-finite number by its text, anything else as compact JSON.
std::string map_key_text(const value::Value& key);

}  // namespace knotwarden::script
