// The steps that start a traversal or set up its source: v, e, inject and
// the source options written on g.
#include <optional>
#include <string>
#include <utility>

#include "knotwarden/engine/types/eval_error.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/arg_readers.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/script_values.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/source/internal/step_tables.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/script/source/source_options.hpp"
#include "knotwarden/traversal/compiler/step_call_text.hpp"

namespace knotwarden::script::internal {

namespace {

using engine::Dynamic;

StepResult start_step(const StepCallArgs& call, K kind, std::string_view step) {
  std::vector<Dynamic> owned;
  KW_ASSIGN_OR_RETURN(records::NameList ids,
                      id_list_arg(step, adapter::list_items(call, owned), max_value_depth_of(call.context)));
  return append_step_record(call.receiver, records::names(kind, std::move(ids)));
}

// One script value as a graph value under the run's depth limit.
engine::EngineResult<value::Value> value_arg(const StepCallArgs& call, std::size_t i) {
  const std::uint64_t limit = max_value_depth_of(call.context);
  std::optional<value::Value> v = dynamic_to_value(std::move(call.args[i]), limit);
  if (!v) return std::unexpected(value_depth_error(limit));
  return std::move(*v);
}

StepResult v_call(const StepCallArgs& call) { return start_step(call, K::kV, "V"); }
StepResult e_call(const StepCallArgs& call) { return start_step(call, K::kE, "E"); }

StepResult inject_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(std::vector<value::Value> values, value_list_arg(call.context, adapter::take_list(call)));
  return append_step_record(call.receiver, records::values(K::kInject, std::move(values)));
}

// The Operator a source option's last argument must be, or the data-type
// error with `expecting`.
engine::EngineResult<Operator> operator_arg(const Dynamic& v, std::string_view expecting) {
  const Dynamic* p = &v;
  while (p->tag() == engine::DynamicTag::Shared) p = &p->as_shared().value;
  if (const Operator* op = engine::custom_data<Operator>(*p)) return *op;
  return std::unexpected(data_type_mismatch(expecting, v));
}

constexpr std::string_view kSackOperatorExpected =
    "an Operator: with_sack(initial, UnaryOperator) split operators are not supported; the second argument is "
    "the merge Operator, for example with_sack(1, Operator.sum)";
constexpr std::string_view kSideEffectOperatorExpected =
    "an Operator (with_side_effect(name, initial, BinaryOperator) lambdas are not supported: pass an Operator, "
    "for example with_side_effect(\"a\", 0, Operator.sum))";

// A source option sets up the whole run before its first step starts: one
// written after a step would configure nothing, so it is refused rather than
// dropped. Other source options may stand before it.
std::optional<engine::EvalError> option_after_step(const StepCallArgs& call, std::string_view name,
                                                   std::string_view example) {
  for (const traversal::compiler::StepCall& c : call.receiver.calls) {
    if (c.kind() == K::kSourceOption) continue;
    std::string message(name);
    message += "() after ";
    message += traversal::compiler::step_call_text(c);
    message += ": a source option belongs before the first step, as in g.";
    message += example;
    message += ".v()";
    return engine::runtime_error_from_string(std::move(message));
  }
  return std::nullopt;
}

StepResult with_sack_value(const StepCallArgs& call) {
  if (auto e = option_after_step(call, "with_sack", "with_sack(1)")) return std::unexpected(std::move(*e));
  KW_ASSIGN_OR_RETURN(value::Value initial, value_arg(call, 0));
  return append_step_record(call.receiver, records::with_sack(std::move(initial)));
}

// with_sack(initial, merge): the value first, then the Operator.
StepResult with_sack_call(const StepCallArgs& call) {
  if (auto e = option_after_step(call, "with_sack", "with_sack(1, Operator.sum)")) {
    return std::unexpected(std::move(*e));
  }
  KW_ASSIGN_OR_RETURN(value::Value initial, value_arg(call, 0));
  KW_ASSIGN_OR_RETURN(const Operator merge, operator_arg(call.args[1], kSackOperatorExpected));
  return append_step_record(call.receiver, records::with_sack(std::move(initial), merge));
}

StepResult with_bulk_call(const StepCallArgs& call) {
  // with_bulk(false) keeps every merge at bulk 1.
  const bool bulk = adapter::typed_arg(call, 0).as_bool();
  return set_source_option(call.receiver, "bulk.one", value::Value::boolean(!bulk));
}

// g.with(key, value): an option of the run, checked when it runs.
StepResult with_option_call(const StepCallArgs& call) {
  KW_ASSIGN_OR_RETURN(value::Value v, value_arg(call, 1));
  return set_source_option(call.receiver, adapter::typed_arg(call, 0).as_string().view(), std::move(v));
}

// with(WithOptions) and with(WithOptions, WithOptions): the options of the
// step right before it (value_map, index); a step that takes none refuses
// them when the traversal is compiled.
StepResult with_tokens_call(const StepCallArgs& call) {
  traversal::compiler::TokenArgs tokens;
  tokens.first = static_cast<std::uint8_t>(*engine::custom_data<WithOptions>(adapter::typed_arg(call, 0)));
  if (call.args.size() > 1) {
    tokens.second = static_cast<std::uint8_t>(*engine::custom_data<WithOptions>(adapter::typed_arg(call, 1)));
  }
  return append_step_record(call.receiver, traversal::compiler::StepCall(K::kWith, tokens));
}

StepResult with_path_call(const StepCallArgs& call) {
  if (auto e = option_after_step(call, "with_path", "with_path()")) return std::unexpected(std::move(*e));
  return append_step_record(call.receiver, records::with_path());
}

// with_side_effect(key, value): a bare traversal over a graph names that
// graph as the subgraph() target of the key; a set (Set.of(..)) seeds a set
// side effect with its members; any other value is the side effect's
// initial value.
StepResult with_side_effect_call(const StepCallArgs& call) {
  if (auto e = option_after_step(call, "with_side_effect", "with_side_effect(\"a\", 0)")) {
    return std::unexpected(std::move(*e));
  }
  const value::ShortString key(adapter::typed_arg(call, 0).as_string().view());
  if (const SharedView view(call.args[1]); const ScriptSet* set = view.custom<ScriptSet>()) {
    return append_step_record(call.receiver, records::with_side_effect_set(key, set->members));
  }
  if (const ScriptGraphTraversalSource* source = traversal_of(call.args[1]);
      source != nullptr && source->calls.empty() && source_graph(*source) != nullptr) {
    return append_step_record(call.receiver,
                              records::with_side_effect_source(key, source->binding, source->detached));
  }
  KW_ASSIGN_OR_RETURN(value::Value initial, value_arg(call, 1));
  return append_step_record(call.receiver, records::with_side_effect(key, std::move(initial)));
}

StepResult with_side_effect_op_call(const StepCallArgs& call) {
  if (auto e = option_after_step(call, "with_side_effect", "with_side_effect(\"a\", 0, Operator.sum)")) {
    return std::unexpected(std::move(*e));
  }
  const value::ShortString key(adapter::typed_arg(call, 0).as_string().view());
  KW_ASSIGN_OR_RETURN(value::Value initial, value_arg(call, 1));
  KW_ASSIGN_OR_RETURN(const Operator reduce, operator_arg(call.args[2], kSideEffectOperatorExpected));
  return append_step_record(call.receiver, records::with_side_effect(key, std::move(initial), reduce));
}

using engine::kBoolType;
using engine::kDynamicType;
using engine::kStringType;
constexpr engine::TypeWord kWithOptionsType = engine::custom_type_word<WithOptions>();

constexpr StepForm kSourceForms[] = {
    {.name = "v", .build = v_call, .wants_context = true, .shape = FormShape::kList, .extra_name = "V",
     .fallible = true},
    {.name = "e", .build = e_call, .wants_context = true, .shape = FormShape::kList, .extra_name = "E",
     .fallible = true},
    {.name = "with_sack", .params = {kDynamicType}, .build = with_sack_value, .wants_context = true, .fallible = true},
    {.name = "with_sack", .params = {kDynamicType, kDynamicType}, .build = with_sack_call, .wants_context = true,
     .fallible = true},
    {.name = "with_bulk", .params = {kBoolType}, .build = with_bulk_call},
    {.name = "with_path", .build = with_path_call, .fallible = true},
    {.name = "with", .params = {kStringType, kDynamicType}, .build = with_option_call, .wants_context = true},
    {.name = "with", .params = {kWithOptionsType}, .build = with_tokens_call},
    {.name = "with", .params = {kWithOptionsType, kWithOptionsType}, .build = with_tokens_call},
    {.name = "inject", .build = inject_call, .wants_context = true, .shape = FormShape::kArguments, .fallible = true},
    {.name = "with_side_effect",
     .params = {kStringType, kDynamicType},
     .build = with_side_effect_call,
     .wants_context = true,
     .fallible = true},
    {.name = "with_side_effect",
     .params = {kStringType, kDynamicType, kDynamicType},
     .build = with_side_effect_op_call,
     .wants_context = true,
     .fallible = true},
};

}  // namespace

std::span<const StepForm> source_step_forms() { return kSourceForms; }

}  // namespace knotwarden::script::internal
