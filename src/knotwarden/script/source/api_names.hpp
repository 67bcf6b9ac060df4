// The names under which the script API documents its functions: the
// documentation group a function belongs to (by the type of its first
// parameter) and the folding that makes `has_label` and `hasLabel` one name.
// Pure text functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace knotwarden::script {

// The group of a function whose first parameter has the type text `type`
// ("&mut knotwarden::script::source::ScriptGraphTraversalSource" gives
// "traversal"); "global" for no parameter or a type without a group.
std::string_view catalog_group_of_type(std::optional<std::string_view> type);

// The name without underscores and with ASCII capitals lowered.
std::string normalize_api_name(std::string_view name);
// The same, appended to `out` (no string of its own).
void append_normalized_api_name(std::string& out, std::string_view name);

}  // namespace knotwarden::script
