// Readers of step and token arguments: names, keys, ids, optional strings
// and property maps. The call adapters and step builders hand each script
// argument to one of these before a StepCall is recorded; a refusal is the
// engine error the adapter returns unchanged (raise.hpp for its two forms),
// and the receiver traversal stays untouched.
//
// Every reader takes its arguments by value and releases them on every
// path; a value in a shared cell is read through the cell (shared_view.hpp),
// and a cell that a writer holds counts as a value of no accepted kind. The
// readers that cannot fail turn every value into a text (name_of_value): a
// label given as the number 1 is the label "1".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/value/short_string.hpp"

namespace knotwarden::script {

using traversal::compiler::KeyList;
using traversal::compiler::KeyOrPath;
using traversal::compiler::NameList;
using PropertyEntry = traversal::compiler::PropertyMapArgs::Entry;

NameList name_list_arg(std::vector<engine::Dynamic> values);

// A jpath(..) value is a path item sharing the parsed path; anything else a
// name item.
KeyOrPath key_arg(engine::Dynamic v);
KeyList key_list_arg(std::vector<engine::Dynamic> values);
// The same over values read in place (each moved out of its place).
KeyList key_list_arg(std::span<engine::Dynamic> values);

// The key of property(key, value): a jpath(..) or a string. A traversal is
// the engine's function-not-found error for "property (GraphTraversalSource,
// ..)"; anything else the argument mismatch of "property".
engine::EngineResult<KeyOrPath> property_key_arg(engine::Dynamic v);

// Unit gives no text, a string its text; anything else is the argument
// mismatch of `step`, expected "a string or ()".
engine::EngineResult<std::optional<value::ShortString>> string_arg(std::string_view step, engine::Dynamic v);

// The ids of v(..), e(..) and has_id(..) (step "V", "E", "has_id"): each
// argument through collect_ids; an array after the first argument is the
// argument mismatch. `limit` is the script's value-depth limit.
engine::EngineResult<NameList> id_list_arg(std::string_view step,
                                                                  std::vector<engine::Dynamic> values,
                                                                  std::uint64_t limit);
// The same over values read in place (each moved out of its place).
engine::EngineResult<NameList> id_list_arg(std::string_view step, std::span<engine::Dynamic> values,
                                                                  std::uint64_t limit);

// Appends the ids `v` stands for: an array element by element with one level
// less of `remaining` (none left: the value-depth error of `limit`), an
// object map its "id" entry (an element, as next() gives one), anything else
// its name. A map without a usable "id" is the argument mismatch of `step`.
// Ids appended before a failure stay in `ids`.
engine::EngineResult<void> collect_ids(std::string_view step, engine::Dynamic v,
                                       NameList& ids, std::uint64_t remaining,
                                       std::uint64_t limit);

// The entries of property(map), in the map's key order, each value
// converted under `limit`.
engine::EngineResult<std::vector<PropertyEntry>> property_map_arg(engine::Map map, std::uint64_t limit);

// The refusal of select(..) with the given actual text.
engine::EvalError select_error(std::string actual);

}  // namespace knotwarden::script
