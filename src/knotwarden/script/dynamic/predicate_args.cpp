/*
 * Reads script arguments as predicates and as the operands they compare with.
 * predicate_operand_value is the conversion the others build on, and it refuses nothing: what has
 * no value form becomes its message text. The readers that return an EngineResult do refuse, with
 * a mismatch error. has_label_or_key_args also goes the other way and unfolds simple predicates
 * into plain script values.
 */
#include "knotwarden/script/dynamic/predicate_args.hpp"

#include <utility>

#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/message_text.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"

namespace knotwarden::script {
namespace {

using engine::Dynamic;
using engine::DynamicTag;

// Only the outer array is spread: [1, 2] gives two operands, [[1, 2]] gives one list operand, and
// an empty array gives none.
std::vector<value::Value> operand_list(const Dynamic& v) {
  const SharedView view(v);
  if (view.is(DynamicTag::Array)) return predicate_operand_values(view.get()->as_array());
  std::vector<value::Value> one;
  one.push_back(predicate_operand_value(v));
  return one;
}

// The plain values that stand for the operands of eq or within.
std::vector<Dynamic> operand_dynamics(const ArgP& p) {
  std::vector<Dynamic> out;
  out.reserve(p.operands().size());
  for (const value::Value& operand : p.operands()) out.push_back(value_to_dynamic(operand));
  return out;
}

}  // namespace

value::Value predicate_operand_value(const Dynamic& v) {
  const SharedView view(v);
  if (view.readable()) {
    const Dynamic& at = *view.get();
    switch (at.tag()) {
      case DynamicTag::Unit: return value::Value::null();
      case DynamicTag::Bool: return value::Value::boolean(at.as_bool());
      case DynamicTag::Int: return value::Value::integer(at.as_int());
      // Negative zero equals 0.0 and is replaced by positive zero, so both zeros become the same
      // operand. NaN fails the comparison and passes through unchanged.
      case DynamicTag::Float: return value::Value::float64(at.as_float() == 0.0 ? 0.0 : at.as_float());
      case DynamicTag::Str: return value::Value::string(value::ShortString(at.as_string().view()));
      default: break;
    }
    if (const ScriptUuid* u = view.custom<ScriptUuid>()) return value::Value::uuid(u->uuid);
    // A list or map operand is compared as the value it is (a list
    // property equal to [1, 2]), and reads back as that value.
    if (at.tag() == DynamicTag::Array || at.tag() == DynamicTag::Map || view.custom<ScriptMap>() != nullptr) {
      // A container that does not convert within the default depth leaves the block and is
      // compared by its text instead.
      if (std::optional<value::Value> converted = dynamic_to_value(at, kDefaultValueDepth)) return std::move(*converted);
    }
  }
  return value::Value::string(value::ShortString(message_text(v)));
}

std::vector<value::Value> predicate_operand_values(const std::vector<Dynamic>& values) {
  std::vector<value::Value> out;
  out.reserve(values.size());
  for (const Dynamic& v : values) out.push_back(predicate_operand_value(v));
  return out;
}

ArgP within_arg(Dynamic v) { return ArgP::within(operand_list(v)); }
ArgP without_arg(Dynamic v) { return ArgP::without(operand_list(v)); }

// A predicate is taken as it is and a scalar or UUID becomes an eq. Arrays, maps and unit are
// refused here, although predicate_operand_value would convert them.
engine::EngineResult<ArgP> dynamic_to_source_argument(const Dynamic& v) {
  const SharedView view(v);
  if (const ArgP* p = view.custom<ArgP>()) return *p;
  if (view.is(DynamicTag::Int) || view.is(DynamicTag::Float) || view.is(DynamicTag::Bool) ||
      view.is(DynamicTag::Str) || view.custom<ScriptUuid>() != nullptr) {
    return ArgP::eq(predicate_operand_value(*view.get()));
  }
  return std::unexpected(data_type_mismatch("a predicate (P.eq(1), ...) or a value", v));
}

engine::EngineResult<HasArgs> has_label_or_key_args(std::string_view step, std::vector<Dynamic> values) {
  std::size_t predicates = 0;
  for (const Dynamic& v : values) predicates += holds_custom<ArgP>(v) ? 1 : 0;
  // An empty argument list also leaves here, so values.front() below has an element to read.
  if (predicates == 0) return HasArgs(std::move(values));
  // At least one predicate is present by now, so a second argument of whatever kind is refused,
  // even another predicate.
  if (values.size() > 1) {
    return std::unexpected(
        argument_mismatch(step, "values, or a single predicate", "a predicate mixed with other arguments"));
  }
  KW_ASSIGN_OR_RETURN(ArgP p, dynamic_to_source_argument(values.front()));
  // eq and within say no more than a list of values, so within(["a", "b"]) continues just as the
  // arguments "a" and "b" would. Other kinds stay predicates.
  if (p.kind() == value::PredicateKind::kEq || p.kind() == value::PredicateKind::kWithin) {
    return HasArgs(operand_dynamics(p));
  }
  return HasArgs(std::move(p));
}

// Stricter than dynamic_to_source_argument: a plain value such as 1 is refused and not read as
// eq(1).
engine::EngineResult<ArgP> predicate_arg(std::string_view step, Dynamic v) {
  if (const ArgP* p = SharedView(v).custom<ArgP>()) return *p;
  return std::unexpected(
      argument_mismatch_of_value(step, "a predicate (P.gt(1), TextP.containing(\"a\"), ...)", v));
}

}  // namespace knotwarden::script
