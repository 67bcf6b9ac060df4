// Conversion between script values (engine::Dynamic) and graph values
// (value::Value), the one crossing between the two worlds: step arguments,
// option values, merge maps and schema documents go in through
// dynamic_to_value; results, parameters and values read from ScriptMaps come
// back through value_to_dynamic.
//
// Going in is bounded by the script's value-depth limit
// (`script.max_value_depth`, 128 when unset): a conversion spends one unit of
// its remaining depth on every level of array or map nesting and answers
// "too deep" (an empty optional) where it would go below zero; the caller
// reports that with value_depth_error for the limit it passed. Both
// directions walk with an explicit stack, so no script value and no graph
// value can exhaust the worker's native stack.
//
// Shared cells are looked through under a read borrow (shared_view.hpp); a
// cell that a writer holds converts as the text "<shared>". Runs on the
// script worker thread, inside native calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/traversal/compiler/step_call.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::engine {
struct CallContext;
}  // namespace knotwarden::engine

namespace knotwarden::value {
class CompressedText;
}  // namespace knotwarden::value

namespace knotwarden::script {

// The limit in force when a run sets none.
inline constexpr std::uint64_t kDefaultValueDepth = 128;
inline constexpr std::string_view kValueDepthOption = "script.max_value_depth";

// The value-depth limit of the run whose engine tag this is (an
// EngineAccess, also inside a shared cell): its record's limit, 128 when
// that is 0 or when the tag is something else.
std::uint64_t max_value_depth_of(const engine::Dynamic& tag);
// ... of the run a native call belongs to.
std::uint64_t max_value_depth_of(const engine::CallContext* ctx);

// The graph value of `v`, or none when `v` nests deeper than `remaining`:
// unit is Null, booleans, integers, floats (both zeros as +0.0) and strings
// are themselves, a ScriptUuid a Uuid, arrays Lists, object maps Objects in
// key order, a ScriptMap a Map; every other value (characters, decimals,
// blobs, function pointers, timestamps, tokens, traversals) the String of its
// message text.
std::optional<value::Value> dynamic_to_value(engine::Dynamic v, std::uint64_t remaining);

// The script value of `v`; never fails. Null is unit, a Uuid a ScriptUuid, a
// List an array, an Object, Vertex or Edge an object map of its entries, a
// Map a ScriptMap holding the map itself, a Compressed string its text.
engine::Dynamic value_to_dynamic(value::Value v);
engine::Dynamic compressed_text_to_dynamic(const value::CompressedText& text);

// An array of `items` whose engine values are made (as value_to_dynamic
// makes them) only when a script first reads it: a terminal's list that
// goes back to the host untouched is never made engine values. What it
// weighs against the data-size limits and the value depth is what the
// made values would weigh.
engine::Dynamic plain_list_value(value::ValueList items);
// The same with its weight already taken, item by item as the list was
// made (add_plain_value_sizes over every item, and one array item each).
engine::Dynamic plain_list_value(value::ValueList items, const engine::ArrayFill::Sizes& sizes);
// Adds what measuring the engine values of `v` would count, `v` itself
// among the values: a List is an array, an Object, Vertex or Edge a map, a
// String or a Compressed text a string of its text; a Uuid and a Map are
// custom values, which measuring does not enter. Walks with `stack` (the
// caller's, so that weighing a list item by item reuses one).
void add_plain_value_sizes(const value::Value& v, engine::ArrayFill::Sizes& sizes,
                           std::vector<const value::Value*>& stack);
// The items of such an array that no script has read yet, else null.
value::ValueList* unread_plain_list(engine::Dynamic& v);
const value::ValueList* unread_plain_list(const engine::Dynamic& v);

// What dynamic_to_value(value_to_dynamic(v)) gives, made in place without
// the engine values between: an Object, Vertex or Edge becomes an Object
// with its keys in the byte order of the engine's maps, a Compressed string
// its text, a float zero +0.0; a Map and the leaves stay as they are.
// Walks with an explicit stack; never fails.
value::Value engine_form(value::Value v);

// The raised ResourceLimitExceeded of `script.max_value_depth` for `limit`:
// "Error: Resource limit 'script.max_value_depth' exceeded (limit 128)" and
// the option's help lines.
engine::EvalError value_depth_error(std::uint64_t limit);

// Each value converted in order under `limit`; the first that is too deep
// fails the whole list with value_depth_error.
engine::EngineResult<std::vector<value::Value>> value_list_arg(std::uint64_t limit,
                                                              std::vector<engine::Dynamic> values);

engine::EngineResult<std::vector<value::Value>> value_list_arg(const engine::CallContext* ctx,
                                                              std::vector<engine::Dynamic> values);

// One entry of property(map): the key, the value converted under `limit`,
// and no cardinality.
engine::EngineResult<traversal::compiler::PropertyMapArgs::Entry> property_entry_of(
    std::string_view key, const engine::Dynamic& value, std::uint64_t limit);

// Whether `v` can hold other values: an array, a map, a shared cell or a
// custom value (a traversal or a script map among them). The walkers of a
// result skip everything else.
inline bool holds_nested_values(const engine::Dynamic& v) {
  const engine::DynamicTag t = v.tag();
  return t == engine::DynamicTag::Array || t == engine::DynamicTag::Map || t == engine::DynamicTag::Shared ||
         t == engine::DynamicTag::Custom;
}

// Whether `v` holds containers nested deeper than `limit` (an array or map
// at limit 0, even an empty one); a ScriptMap counts as the graph map it
// holds. Walks with an explicit stack; never fails.
bool dynamic_depth_exceeds(const engine::Dynamic& v, std::uint64_t limit);

}  // namespace knotwarden::script
