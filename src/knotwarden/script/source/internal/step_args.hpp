// Stand-in readers of step arguments for the step builders of this folder:
// names, ids and plain values out of script values. The argument readers of
// script/dynamic/ replace them; until then these cover the main road
// (strings, numbers, booleans, unit, arrays and maps of them) and refuse the
// rest with the argument-mismatch error.
#pragma once

#include <string_view>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/traversal/compiler/step_records.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::script::internal {

using traversal::compiler::records::NameList;

// The label, key or id a value names: a string itself, unit an empty name,
// any other value its display text.
value::ShortString name_of(const engine::Dynamic& v);
// One name per element of an array, in order; any other value is one name.
NameList name_list(const engine::Dynamic& v);
// Ids: as name_list, with the first element spread when it is an array (the
// nesting bounded by the depth limit) and a map naming its "id" entry.
engine::EngineResult<NameList> id_list(std::string_view step, const engine::Dynamic& v,
                                       const engine::CallContext* context);
// The graph value of a script value, nested at most as deep as the script's
// value-depth limit allows.
engine::EngineResult<value::Value> plain_value(const engine::Dynamic& v, const engine::CallContext* context);

}  // namespace knotwarden::script::internal
