// Predicate arguments: the script-side form of a P / TextP predicate
// (`ArgP`, the recorded traversal::compiler::PredicateArg held in a custom
// value) and the readers that accept one, alone or as an alternative to plain
// values. The P and TextP token functions build the ArgP with
// predicate_operand_value for each operand; the compiler turns it into the
// runtime predicate when the traversal is compiled.
//
// Script worker thread only; every reader releases its arguments.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/dynamic.hpp"
#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/traversal/compiler/predicate_arg.hpp"
#include "knotwarden/value/value.hpp"

namespace knotwarden::script {

using ArgP = traversal::compiler::PredicateArg;
inline constexpr std::string_view kArgPTypePath = "knotwarden::script::tokens::predicate::ArgP";

// The operand a script value stands for in a predicate: null, booleans,
// integers, floats (both zeros as +0.0), strings and UUIDs as themselves;
// anything else (characters, arrays, maps, tokens) the string of its message
// text, so P.eq([1, 2]) compares with the text of the list.
value::Value predicate_operand_value(const engine::Dynamic& v);
std::vector<value::Value> predicate_operand_values(const std::vector<engine::Dynamic>& values);

// P.within(..) / P.without(..): the elements of an array, else the one value.
ArgP within_arg(engine::Dynamic v);
ArgP without_arg(engine::Dynamic v);

// The argument of is(x), has_value(x), where(x), has(key, x) and their
// kin: a predicate as it is, a plain number, boolean, string or UUID as
// eq(x); anything else the engine's data-type mismatch.
engine::EngineResult<ArgP> dynamic_to_source_argument(const engine::Dynamic& v);

// has_id, has_label and has_key: plain values (for the step's own list
// reader), or one predicate. An eq or within predicate alone reads as its
// values; a predicate beside other arguments is the argument mismatch.
using HasArgs = std::variant<std::vector<engine::Dynamic>, ArgP>;
engine::EngineResult<HasArgs> has_label_or_key_args(std::string_view step, std::vector<engine::Dynamic> values);

// The argument of not(p), P.not(p), p.and(q) and p.or(q).
engine::EngineResult<ArgP> predicate_arg(std::string_view step, engine::Dynamic v);

}  // namespace knotwarden::script

namespace knotwarden::engine {
template <>
struct CustomTypeName<script::ArgP> {
  static constexpr std::string_view value = script::kArgPTypePath;
};
}  // namespace knotwarden::engine
