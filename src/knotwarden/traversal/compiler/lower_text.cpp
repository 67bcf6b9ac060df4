// Lowering of the text, list and math calls: the string functions with
// their Scope forms, substring, split, replace, reverse and index. Each call
// becomes one Map entry; no call is refused here (a math() expression that
// does not parse travels in its step).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "knotwarden/traversal/compiler/internal/lowering.hpp"
#include "knotwarden/traversal/step/map_steps/cast_step.hpp"
#include "knotwarden/traversal/step/map_steps/index_step.hpp"
#include "knotwarden/traversal/step/map_steps/join_steps.hpp"
#include "knotwarden/traversal/step/map_steps/list_function_step.hpp"
#include "knotwarden/traversal/step/map_steps/math_step.hpp"
#include "knotwarden/traversal/step/map_steps/text_steps.hpp"
#include "knotwarden/value/predicate/gtype.hpp"

namespace knotwarden::traversal::compiler::internal {
namespace {

using step::PipelineEntry;
using step::StringFunction;

// Script integers beyond 32 bits behave as positions past the text's end.
std::int32_t saturate_position(std::int64_t p) {
  // The value is compared while still 64 bits wide, because a plain cast would wrap. 3000000000
  // becomes 2147483647 here, where a cast would give -1294967296, a position counted from the
  // wrong side. Values within the 32-bit range, negative ones included, pass unchanged.
  if (p < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (p > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(p);
}

// There is no default label, so a compiler that warns about unhandled enumerators can point at a
// StringFunction added without a case.
constexpr step::StepId string_function_id(StringFunction f) {
  switch (f) {
    case StringFunction::kLTrim: return step::StepId::kLTrim;
    case StringFunction::kRTrim: return step::StepId::kRTrim;
    case StringFunction::kTrim: return step::StepId::kTrim;
    case StringFunction::kToLower: return step::StepId::kToLower;
    case StringFunction::kToUpper: return step::StepId::kToUpper;
    case StringFunction::kLength: return step::StepId::kLength;
  }
  // Reached just for a value that matches no enumerator above; it gives the function a result on
  // every path.
  return step::StepId::kLength;
}

// The list functions number as the step identities from combine() on.
constexpr step::StepId kListFunctionIds[] = {step::StepId::kCombine,   step::StepId::kDifference,
                                             step::StepId::kDisjunct,  step::StepId::kIntersect,
                                             step::StepId::kMergeLists, step::StepId::kProduct};
// This checks the length alone. The order matters as well, since lower_list_function uses the
// function's number as the index: two swapped entries would still compile and give steps the wrong
// identity.
static_assert(std::size(kListFunctionIds) == step::kListFunctionCount);

// The function is a template argument, so each instantiation is an ordinary function with the
// signature a LoweringRow needs, and the table below can name it directly.
template <StringFunction F>
Status lower_string_function(Lowering& l, const StepCall& call) {
  // The plain and the Scope kinds share this code and are told apart by the payload.
  // trim(Scope.local) carries RangeArgs, so local is true; a call with another payload gives a
  // null pointer and local stays false. get_if is used because the payload may be of either type.
  const auto* scoped = std::get_if<RangeArgs>(&call.payload());
  const bool local = scoped != nullptr && scoped->scope == Scope::kLocal;
  l.append(PipelineEntry::make<step::MapStep>(
      string_function_id(F), std::make_unique<step::StringFunctionStep>(F, local)));
  return {};
}

Status lower_substring(Lowering& l, const StepCall& call) {
  const RangeArgs& a = call.args<RangeArgs>();
  std::optional<std::int32_t> end;
  // An absent upper bound stays empty and is not replaced by a number, so the step can tell an
  // open end from a written one. Both bounds are saturated in the same way.
  if (a.high) end = saturate_position(*a.high);
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kSubstring, std::make_unique<step::SubstringStep>(saturate_position(a.low), end,
                                                         a.scope == Scope::kLocal)));
  return {};
}

// The separator travels as an optional, so a call without one reaches SplitStep as such. The scope
// comes from TextArgs, which is why split needs no second row for its Scope form.
Status lower_split(Lowering& l, const StepCall& call) {
  const TextArgs& a = call.args<TextArgs>();
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kSplit, std::make_unique<step::SplitStep>(a.text, a.scope == Scope::kLocal)));
  return {};
}

Status lower_replace(Lowering& l, const StepCall& call) {
  const TextArgs& a = call.args<TextArgs>();
  // Search text and replacement are converted separately, and either may stay empty as an
  // optional. A null argument is therefore kept apart from an empty text, and the step decides
  // what it means.
  std::optional<std::string> search;
  std::optional<std::string> replacement;
  if (a.text) search = std::string(a.text->view());
  if (a.second) replacement = std::string(a.second->view());
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kReplace, std::make_unique<step::ReplaceStep>(std::move(search), std::move(replacement),
                                                     a.scope == Scope::kLocal)));
  return {};
}

Status lower_reverse(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kReverse, std::make_unique<step::ReverseStep>()));
  return {};
}

Status lower_index(Lowering& l, const StepCall&) {
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kIndex, std::make_unique<step::IndexStep>()));
  return {};
}

// One part per literal: a text, (), or any other value (which the step
// refuses when it runs).
Status lower_concat_values(Lowering& l, const StepCall& call) {
  // The parts keep the order of the arguments. concat("a", null, 3) gives three parts: the text
  // "a", a Null marker, and a clone of the number 3. Nothing is refused here, so the lowering
  // succeeds even for a value the step cannot join.
  std::vector<step::ConcatArg> args;
  for (const value::Value& v : call.args<ValueArgs>().values) {
    if (v.is_null()) {
      args.push_back({step::ConcatArg::Null{}});
    } else if (const value::ShortString* s = v.as_string()) {
      args.push_back({*s});
    } else {
      args.push_back({value::clone_value(v)});
    }
  }
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kConcat,
                                              std::make_unique<step::ConcatStep>(std::move(args))));
  return {};
}

Status lower_concat_traversals(Lowering& l, const StepCall& call) {
  // All children are lowered before the first part is built, so one failing child ends the call
  // with nothing appended.
  KW_ASSIGN_OR_RETURN(std::vector<step::ChildTraversal> children,
                      l.children(call.args<ChildArgs>().children));
  std::vector<step::ConcatArg> args;
  args.reserve(children.size());
  // The loop takes each child by non-const reference so that it can be moved; the children vector
  // holds moved-from traversals afterwards and is not read again.
  for (step::ChildTraversal& c : children) args.push_back({std::move(c)});
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kConcat,
                                              std::make_unique<step::ConcatStep>(std::move(args))));
  return {};
}

// A missing delimiter becomes a default ShortString, unlike in split, where its absence is passed
// on to the step.
Status lower_conjoin(Lowering& l, const StepCall& call) {
  const TextArgs& a = call.args<TextArgs>();
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kConjoin, std::make_unique<step::ConjoinStep>(a.text.value_or(value::ShortString()))));
  return {};
}

Status lower_format(Lowering& l, const StepCall& call) {
  const TextArgs& a = call.args<TextArgs>();
  // The text is copied out of the recorded call into a string that is moved into the step, so the
  // step does not depend on the call's storage.
  std::string text = a.text ? std::string(a.text->view()) : std::string();
  l.append(PipelineEntry::make<step::MapStep>(
      step::StepId::kFormat, std::make_unique<step::FormatStep>(std::move(text))));
  return {};
}

// The expression is compiled here, once; a syntax error stays in the step.
Status lower_math(Lowering& l, const StepCall& call) {
  const TextArgs& a = call.args<TextArgs>();
  std::string text = a.text ? std::string(a.text->view()) : std::string();
  // The lowering returns success even for text that does not parse, such as "1 +"; the error shows
  // up as a result when the traversal runs.
  l.append(PipelineEntry::make<step::MapStep>(step::StepId::kMath,
                                              std::make_unique<step::MathStep>(std::move(text))));
  return {};
}

// The function byte names the entry; a written list is keyed here, once.
Status lower_list_function(Lowering& l, const StepCall& call) {
  const ChildArgs& a = call.args<ChildArgs>();
  // This test must come before the cast and the table lookup: kListFunctionIds has exactly
  // kListFunctionCount entries, so a token equal to that count would already index past its end.
  if (a.token >= step::kListFunctionCount) return fail(malformed_record("list function", "a function"));
  const auto function = static_cast<step::ListFunction>(a.token);
  step::ListFunctionArg argument;
  // A recorded child takes precedence, and a.value is looked at just when there is none. Both ways
  // fill the same ListFunctionArg, so the step is built once below.
  if (!a.children.empty()) {
    KW_ASSIGN_OR_RETURN(step::ChildTraversal child, l.child_at(call, a.children, 0));
    argument.arg = std::move(child);
  } else {
    // When record_part reports an error, it is returned and no entry is appended. The value comes
    // back through a const pointer, so it is cloned for the step to own.
    KW_ASSIGN_OR_RETURN(const value::Value* v, record_part(call, a.value, "an argument"));
    argument = step::ListFunctionArg::constant(value::clone_value(*v));
  }
  l.append(PipelineEntry::make<step::MapStep>(
      kListFunctionIds[static_cast<std::size_t>(function)],
      std::make_unique<step::ListFunctionStep>(function, std::move(argument))));
  return {};
}

// ---- the conversions: each target chosen here, once ----

using step::ConversionTarget;

// An unsupported type does not fail the lowering. It gives a target that carries the type's name
// and the reason, and CastStep receives it like any other target.
ConversionTarget conversion_unsupported_target(const value::GType& type, std::string_view reason) {
  ConversionTarget t;
  t.kind = ConversionTarget::Kind::kUnsupported;
  t.shown = value::gtype_name(type);
  // token is a view into t.shown, so t.shown must stay untouched until the loop has run. Removing
  // the six characters of "GType." moves the view and leaves the shown name whole: "GType.LIST"
  // would stay as shown, with "list" stored in unsupported.
  std::string_view token = t.shown;
  if (token.starts_with("GType.")) token.remove_prefix(6);
  // Folds the letters A to Z by hand, so the result does not depend on the locale; other bytes are
  // copied as they are.
  for (char c : token) t.unsupported.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  t.reason = reason;
  return t;
}

ConversionTarget conversion_type_target(value::PropertyType type, std::string shown) {
  ConversionTarget t;
  t.kind = ConversionTarget::Kind::kToType;
  t.type = std::move(type);
  t.shown = std::move(shown);
  return t;
}

// cast(type): a single value type, or NUMBER; a family or an element kind
// names no conversion.
ConversionTarget conversion_cast_target(const value::GType& type) {
  // A type that holds a property type is a single conversion target and is settled here; the shape
  // test below is for the tokens that hold none.
  if (const value::PropertyType* p = type.property_type()) return conversion_type_target(*p, value::gtype_name(type));
  if (const auto* shape = type.as_shape(); shape != nullptr && *shape == value::GType::Shape::kNumber) {
    // A default-constructed target stands for NUMBER. as_number() without a type, and with NUMBER,
    // returns the same one.
    return ConversionTarget{};
  }
  return conversion_unsupported_target(
      type, "this token names a family or a graph element, not a single conversion target");
}

// as_number([type]): a number, truncated to int64 by LONG, float64 by DOUBLE.
ConversionTarget conversion_as_number_target(const std::optional<value::GType>& type) {
  if (!type) return ConversionTarget{};
  if (const value::PropertyType* p = type->property_type()) {
    // as_number() with Int64 gets the kind kToInteger, whereas cast() with the same type gets
    // kToType. The two calls are thus not interchangeable for this type, and merging the target
    // functions would lose the difference.
    if (p->kind == value::PropertyTypeKind::Int64) {
      ConversionTarget t;
      t.kind = ConversionTarget::Kind::kToInteger;
      t.shown = value::gtype_name(*type);
      return t;
    }
    if (p->kind == value::PropertyTypeKind::Float64) return conversion_type_target(*p, value::gtype_name(*type));
  } else if (const auto* shape = type->as_shape(); shape != nullptr && *shape == value::GType::Shape::kNumber) {
    return ConversionTarget{};
  }
  // Two routes lead here: a property type other than Int64 and Float64, which passes both inner
  // tests, and a type that is neither a property type nor NUMBER.
  return conversion_unsupported_target(
      *type, "as_number() converts to a number; use as_string(), as_bool() or cast() instead");
}

constexpr step::CastForm kCastForm{"cast", true, false};
constexpr step::CastForm kAsNumberForm{"as_number", true, false};
constexpr step::CastForm kAsBoolForm{"as_bool", false, true};
constexpr step::CastForm kAsStringForm{"as_string", false, true};

// One function for all the conversion rows. The switch fills in the form, the id, the target and,
// for as_string, the scope; the shared end appends one FlatMap entry, where the other calls in
// this table append Map entries.
Status lower_conversion(Lowering& l, const StepCall& call) {
  const auto* cast = std::get_if<CastArgs>(&call.payload());
  // as_string with a Scope carries RangeArgs, so cast may be null and has to be tested before each
  // use. Without a recorded policy the conversion falls back to CastPolicy::error().
  value::CastPolicy policy = cast != nullptr && cast->policy ? *cast->policy : value::CastPolicy::error();
  const step::CastForm* form = nullptr;
  // id has no initial value and form starts as null, yet both are used after the switch. Each
  // branch must set them or return, and a new case has to do the same.
  step::StepId id;
  ConversionTarget target;
  bool local = false;
  switch (call.kind()) {
    case StepCallKind::kCast:
      // cast() cannot do without a type, so a record lacking one is refused. as_number() treats
      // the same absence as valid and passes nullopt on.
      if (cast == nullptr || !cast->type) return fail(malformed_record("cast", "a type"));
      form = &kCastForm;
      id = step::StepId::kCast;
      target = conversion_cast_target(*cast->type);
      break;
    case StepCallKind::kAsNumber:
      form = &kAsNumberForm;
      id = step::StepId::kAsNumber;
      target = conversion_as_number_target(cast != nullptr ? cast->type : std::nullopt);
      break;
    case StepCallKind::kAsBool:
      form = &kAsBoolForm;
      id = step::StepId::kAsBool;
      target.kind = ConversionTarget::Kind::kToBool;
      break;
    // Any kind without a case of its own is treated as as_string, so a further conversion added to
    // the table needs a case here as well.
    default:  // as_string, with a policy or a Scope
      form = &kAsStringForm;
      id = step::StepId::kAsString;
      target = conversion_type_target(value::PropertyType::scalar(value::PropertyTypeKind::String), {});
      // The one place where local can become true; cast, as_number and as_bool pass false.
      if (const auto* scoped = std::get_if<RangeArgs>(&call.payload())) local = scoped->scope == Scope::kLocal;
      break;
  }
  l.append(PipelineEntry::make<step::FlatMapStep>(
      id, std::make_unique<step::CastStep>(*form, std::move(target), std::move(policy), local)));
  return {};
}

// A plain kind and its Scope kind name the same function, which reads the payload to learn which
// it got. A kind given to lower_conversion must also be known to the switch there, and not just
// listed here.
constexpr LoweringRow kTextRows[] = {
    {StepCallKind::kToUpper, lower_string_function<StringFunction::kToUpper>},
    {StepCallKind::kToUpperScope, lower_string_function<StringFunction::kToUpper>},
    {StepCallKind::kToLower, lower_string_function<StringFunction::kToLower>},
    {StepCallKind::kToLowerScope, lower_string_function<StringFunction::kToLower>},
    {StepCallKind::kTrim, lower_string_function<StringFunction::kTrim>},
    {StepCallKind::kTrimScope, lower_string_function<StringFunction::kTrim>},
    {StepCallKind::kLTrim, lower_string_function<StringFunction::kLTrim>},
    {StepCallKind::kLTrimScope, lower_string_function<StringFunction::kLTrim>},
    {StepCallKind::kRTrim, lower_string_function<StringFunction::kRTrim>},
    {StepCallKind::kRTrimScope, lower_string_function<StringFunction::kRTrim>},
    {StepCallKind::kLength, lower_string_function<StringFunction::kLength>},
    {StepCallKind::kLengthScope, lower_string_function<StringFunction::kLength>},
    {StepCallKind::kSubstring, lower_substring},
    {StepCallKind::kSubstringScope, lower_substring},
    {StepCallKind::kSplit, lower_split},
    {StepCallKind::kReplace, lower_replace},
    {StepCallKind::kReverse, lower_reverse},
    {StepCallKind::kIndex, lower_index},
    {StepCallKind::kConcatValues, lower_concat_values},
    {StepCallKind::kConcatTraversals, lower_concat_traversals},
    {StepCallKind::kConjoin, lower_conjoin},
    {StepCallKind::kFormat, lower_format},
    {StepCallKind::kMath, lower_math},
    {StepCallKind::kListFunction, lower_list_function},
    {StepCallKind::kAsString, lower_conversion},
    {StepCallKind::kAsStringScope, lower_conversion},
    {StepCallKind::kAsBool, lower_conversion},
    {StepCallKind::kAsNumber, lower_conversion},
    {StepCallKind::kCast, lower_conversion},
};

}  // namespace

std::span<const LoweringRow> text_lowerings() { return kTextRows; }

}  // namespace knotwarden::traversal::compiler::internal
