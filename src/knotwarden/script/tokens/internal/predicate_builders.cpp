/*
 * Turns script calls such as eq, within, regex, typeOf and not into ArgP values, and registers the
 * functions that do so. Constant tables pair each spelling with a predicate kind and an argument
 * shape; the shape decides both the declared parameter types and the branch of build_predicate
 * that reads the arguments. The add_ functions walk a constructor's spellings and register
 * closures that remember kind, shape and the index of the first operand. At call time a closure
 * first refuses a bare call made on a namespace object, then builds from the arguments after that
 * index. Failures travel back as unexpected values.
 */
#include "knotwarden/script/tokens/internal/predicate_builders.hpp"

#include <array>
#include <memory>
#include <utility>

#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/custom_value.hpp"
#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/dynamic/type_names.hpp"
#include "knotwarden/script/tokens/predicate_tokens.hpp"
#include "knotwarden/script/tokens/token_types.hpp"
#include "knotwarden/value/predicate/compiled_pattern.hpp"

namespace knotwarden::script::tokens::internal {
namespace {

using engine::Dynamic;
using engine::EvalResult;
using value::PredicateKind;
using K = value::PredicateKind;
using S = PredicateShape;

// The names are views of string literals, and the registered functions keep only a pointer to
// them, so a new row needs a name of static lifetime too. An empty second field makes the
// registration loops skip the snake_case spelling.
constexpr PredicateConstructor kComparisons[] = {
    {"eq", {}, "Eq", K::kEq, S::kUnary},
    {"neq", {}, "Neq", K::kNeq, S::kUnary},
    {"lt", {}, "Lt", K::kLt, S::kUnary},
    {"gt", {}, "Gt", K::kGt, S::kUnary},
    {"lte", {}, "Lte", K::kLte, S::kUnary},
    {"gte", {}, "Gte", K::kGte, S::kUnary},
    {"within", {}, "WithIn", K::kWithin, S::kList},
    {"without", {}, "WithOut", K::kWithout, S::kList},
    {"inside", {}, "Inside", K::kInside, S::kRange},
    {"outside", {}, "Outside", K::kOutside, S::kRange},
    {"between", {}, "Between", K::kBetween, S::kRange},
};

constexpr PredicateConstructor kTexts[] = {
    {"startingWith", "starting_with", "StartingWith", K::kStartingWith, S::kUnary},
    {"notStartingWith", "not_starting_with", "NotStartingWith", K::kNotStartingWith, S::kUnary},
    {"endingWith", "ending_with", "EndingWith", K::kEndingWith, S::kUnary},
    {"notEndingWith", "not_ending_with", "NotEndingWith", K::kNotEndingWith, S::kUnary},
    {"containing", {}, "Containing", K::kContaining, S::kUnary},
    {"notContaining", "not_containing", "NotContaining", K::kNotContaining, S::kUnary},
};

// Neither row has a twin, so twin_of yields an empty name here. The native and module
// registrations skip an empty name, but add_plain_constructor registers whatever name it is given.
constexpr PredicateConstructor kRegexes[] = {
    {"regex", {}, {}, K::kRegex, S::kRegex},
    {"notRegex", "not_regex", {}, K::kNotRegex, S::kRegex},
};

// The two typeOf entries share name and kind; only the shape differs, and through it the parameter
// type, a GType against a string, that tells the overloads apart.
constexpr PredicateConstructor kTypeOfTokenConstructor{"typeOf", {}, "TypeOf", K::kTypeOf, S::kTypeOfToken};
constexpr PredicateConstructor kTypeOfNameConstructor{"typeOf", {}, {}, K::kTypeOf, S::kTypeOfName};
constexpr PredicateConstructor kNotConstructor{"not", {}, {}, K::kNot, S::kNot};

// The names typeOf knows, in the order its refusal lists them.
struct TypeOfName {
  std::string_view name;
  // A plain function pointer keeps the table constexpr, and the GType is made only for the row
  // that matches.
  value::GType (*make)();
};
// Integer and Long give the same 64-bit type, as do Double and Float. The size must equal the
// number of rows: a surplus entry would have an empty name and a null make, which typeOf("") would
// match and call.
constexpr std::array<TypeOfName, 14> kTypeOfNames{{
    {"String", &value::GType::string_type},
    {"Integer", &value::GType::int64_type},
    {"Long", &value::GType::int64_type},
    {"Double", &value::GType::float64_type},
    {"Float", &value::GType::float64_type},
    {"Boolean", &value::GType::boolean_type},
    {"UUID", &value::GType::uuid_type},
    {"Number", [] { return value::GType::shape(value::GType::Shape::kNumber); }},
    {"List", [] { return value::GType::shape(value::GType::Shape::kList); }},
    {"Map", [] { return value::GType::shape(value::GType::Shape::kMap); }},
    {"Vertex", [] { return value::GType::element(value::GType::Element::kVertex); }},
    {"Edge", [] { return value::GType::element(value::GType::Element::kEdge); }},
    {"Path", [] { return value::GType::element(value::GType::Element::kPath); }},
    {"Graph", [] { return value::GType::element(value::GType::Element::kGraph); }},
}};

// Reads the names from kTypeOfNames, so a new row shows up in the refusal without a second edit.
// The list comes out as "String, Integer, Long, ...".
std::string type_of_expected() {
  std::string names;
  for (const TypeOfName& n : kTypeOfNames) {
    if (!names.empty()) names += ", ";
    names += n.name;
  }
  return "a GType token (GType.STRING, ...) or a registered type name (" + names + ")";
}

EvalResult boxed_predicate(ArgP p) { return engine::make_custom(std::move(p)); }

// Lets build_predicate treat factories that can fail like those that cannot: the error becomes a
// script error, the value is boxed.
EvalResult boxed_predicate(Result<ArgP> p) {
  if (!p) return std::unexpected(raise_traverser_error(std::move(p.error())));
  return engine::make_custom(std::move(*p));
}

// A typed argument arrives through a captured variable's cell when the
// script passed one; the engine matched the type through the cell.
Dynamic typed_argument(Dynamic* slot) { return engine::flatten_dynamic(std::move(*slot)); }

// Expects args to begin at the first operand, the namespace object already cut off. The count is
// not checked here; it rests on the parameters declared at registration. List and not operands are
// moved out, so the arguments are spent afterwards.
EvalResult build_predicate(const PredicateConstructor& c, std::span<Dynamic*> args) {
  switch (c.shape) {
    case S::kUnary: return boxed_predicate(ArgP::unary(c.kind, predicate_operand_value(*args[0])));
    case S::kRange:
      return boxed_predicate(
          ArgP::range(c.kind, predicate_operand_value(*args[0]), predicate_operand_value(*args[1])));
    case S::kList:
      return boxed_predicate(c.kind == K::kWithin ? within_arg(std::move(*args[0])) : without_arg(std::move(*args[0])));
    case S::kTypeOfToken: {
      // The local owns the value that custom_data points into, so it has to live until type_of has
      // been called. The dereference relies on the GType parameter declared for this shape.
      const Dynamic token = typed_argument(args[0]);
      return boxed_predicate(ArgP::type_of(*engine::custom_data<value::GType>(token)));
    }
    case S::kTypeOfName: {
      const Dynamic name = typed_argument(args[0]);
      const std::string_view text = name.as_string().view();
      for (const TypeOfName& n : kTypeOfNames) {
        // The match is exact and case-sensitive: "Integer" finds its row, while "integer" runs
        // through the table and ends in the refusal below.
        if (n.name == text) return boxed_predicate(ArgP::type_of(n.make()));
      }
      std::string got = "the unknown type name \"";
      got += text;
      got += '"';
      return std::unexpected(argument_mismatch("typeOf", type_of_expected(), std::move(got)));
    }
    case S::kRegex: {
      const Dynamic pattern = typed_argument(args[0]);
      // Compiling here makes a bad pattern fail at the constructor call, before a predicate
      // exists. notRegex compiles the same way and differs only in the flag passed to ArgP::regex.
      Result<value::CompiledPatternRef> compiled = value::compile_text_regex(pattern.as_string().view());
      if (!compiled) return std::unexpected(raise_traverser_error(std::move(compiled.error())));
      return boxed_predicate(ArgP::regex(std::move(*compiled), c.kind == K::kNotRegex));
    }
    case S::kNot: {
      engine::EngineResult<ArgP> inner = predicate_arg("not", std::move(*args[0]));
      // predicate_arg already reports an engine error, so it is passed on unchanged, unlike the
      // regex error above, which has to be raised first.
      if (!inner) return std::unexpected(std::move(inner.error()));
      return boxed_predicate(ArgP::not_(std::move(*inner)));
    }
  }
  // Every enumerator returns above; this line is reached only by a shape value outside the enum.
  return engine::Dynamic();
}

// `P.eq()` reaches the bare eq(x) with P as x, as every method call may
// reach a function of its receiver; a namespace object is no operand, so
// such a call is the constructor without its argument, which no function
// takes.
bool called_on_namespace(std::span<Dynamic*> args) {
  if (args.empty()) return false;
  const SharedView view(*args[0]);
  return view.custom<ScriptP>() != nullptr || view.custom<ScriptTextP>() != nullptr;
}

engine::EvalError not_found(std::string_view name, std::span<Dynamic*> args) {
  std::string signature(name);
  signature += " (";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) signature += ", ";
    signature += friendly_type_name_of(*args[i]);
  }
  signature += ')';
  return function_not_found(std::move(signature));
}

}  // namespace

// These accessors hand out views of constants with static lifetime, so callers may keep the spans
// and references.
std::span<const PredicateConstructor> comparison_constructors() { return kComparisons; }
std::span<const PredicateConstructor> text_constructors() { return kTexts; }
std::span<const PredicateConstructor> regex_constructors() { return kRegexes; }
const PredicateConstructor& type_of_token_constructor() { return kTypeOfTokenConstructor; }
const PredicateConstructor& type_of_name_constructor() { return kTypeOfNameConstructor; }
const PredicateConstructor& not_constructor() { return kNotConstructor; }

// Moves the twin into the name and clears the other spellings, so registering the result adds one
// name only: startingWith / starting_with / StartingWith becomes just StartingWith.
PredicateConstructor twin_of(const PredicateConstructor& c) {
  return PredicateConstructor{c.twin, {}, {}, c.kind, c.shape};
}

// Must agree with what build_predicate reads for each shape, since that function indexes the
// arguments unchecked. The default covers kUnary, kList and kNot; for kNot the operand is thus
// checked at call time by predicate_arg, not by its declared type.
std::vector<TypeRef> constructor_params(const PredicateConstructor& c) {
  switch (c.shape) {
    case S::kRange: return {kDynamicRef, kDynamicRef};
    case S::kTypeOfToken: return {type_ref<value::GType>()};
    case S::kTypeOfName:
    case S::kRegex: return {kStringRef};
    default: return {kDynamicRef};
  }
}

namespace {

// What the function of a constructor keeps: two words, so that the function
// object holds it without an allocation of its own (hundreds are made for
// each thread's registration).
struct ConstructorCall {
  // Points at the caller's characters without copying them, so they must outlive the registered
  // function. Pointer and 32-bit size are stored apart because a string_view would normally fill
  // both words by itself.
  const char* name;
  std::uint32_t name_size;
  PredicateKind kind;
  PredicateShape shape;
  std::uint8_t first;

  ConstructorCall(std::string_view n, PredicateKind k, PredicateShape s, std::size_t f)
      : name(n.data()), name_size(static_cast<std::uint32_t>(n.size())), kind(k), shape(s),
        first(static_cast<std::uint8_t>(f)) {}
  std::string_view called() const { return {name, name_size}; }
  // The operands, or the refusal of a bare call made on a namespace object.
  std::optional<engine::EvalError> refusal(std::span<Dynamic*> args) const {
    // Only a bare function (first is 0) is checked. With first at 1 the namespace object is the
    // declared leading argument and belongs there.
    if (first == 0 && called_on_namespace(args)) return not_found(called(), args);
    return std::nullopt;
  }
};
// With 8-byte pointers the limit is 16 bytes: 12 go to pointer and size, which leaves 4 for kind,
// shape and first together.
static_assert(sizeof(ConstructorCall) <= 2 * sizeof(void*));

}  // namespace

engine::NativeFn constructor_fn(const PredicateConstructor& c, std::size_t first, std::string_view name) {
  return [call = ConstructorCall(name, c.kind, c.shape, first)](const engine::CallContext*,
                                                                  std::span<Dynamic*> args) -> EvalResult {
    // The refusal must come before building, because its message reads the argument types and
    // building may move the arguments away.
    if (std::optional<engine::EvalError> refused = call.refusal(args)) return std::unexpected(std::move(*refused));
    // Rebuilds a constructor from the packed fields; the spellings it leaves empty are not read by
    // build_predicate. For P.gt(30) the arguments are P and 30, first is 1, and the operand 30
    // becomes args[0] there.
    return build_predicate(PredicateConstructor{call.called(), {}, {}, call.kind, call.shape},
                           args.subspan(call.first));
  };
}

engine::NativeFn gathered_list_fn(PredicateKind kind, std::size_t first, std::string_view name) {
  return [call = ConstructorCall(name, kind, PredicateShape::kList, first)](
             const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
    if (std::optional<engine::EvalError> refused = call.refusal(args)) return std::unexpected(std::move(*refused));
    const std::size_t first = call.first;
    engine::Array members;
    // The unsigned subtraction needs at least first arguments, which the registered parameter
    // lists ensure. P.within(1, 2, 3) arrives as four arguments with first 1 and reserves three.
    members.reserve(args.size() - first);
    for (Dynamic* arg : args.subspan(first)) members.push_back(std::move(*arg));
    // Wrapping the members in one array gives within_arg the form it also gets from a script
    // array. within(1, [2, 3]) therefore has two members, 1 and [2, 3].
    Dynamic list = Dynamic::from_array(std::move(members));
    return boxed_predicate(call.kind == K::kWithin ? within_arg(std::move(list)) : without_arg(std::move(list)));
  };
}

void add_native_constructor(RegistrationEngine& registry, engine::Module& target, const PredicateConstructor& c,
                            std::optional<TypeRef> object) {
  std::vector<TypeRef> params;
  if (object) params.push_back(*object);
  for (const TypeRef& t : constructor_params(c)) params.push_back(t);
  for (const std::string_view name : {c.name, c.snake}) {
    if (name.empty()) continue;
    // Each spelling gets its own function, so a refusal names the one the script used. The index
    // passed as first must match whether object was put in front of params.
    register_native(registry, target, {name}, params, type_ref<ArgP>(), constructor_fn(c, object ? 1 : 0, name));
  }
}

void add_module_constructor(engine::Module& module, const PredicateConstructor& c) {
  for (const std::string_view name : {c.name, c.snake}) {
    if (name.empty()) continue;
    // The two false flags mean neither method-style nor in need of the call context, so the
    // function is reached through its module's name.
    const auto fn = std::make_shared<const ModuleFn>(constructor_fn(c, 0, name), false, false);
    switch (c.shape) {
      case S::kRange:
        register_module_fn(module, {name}, {engine::kDynamicType, engine::kDynamicType},
                           {"val: Dynamic", "val1: Dynamic", "ArgP"}, {}, fn);
        break;
      case S::kTypeOfToken:
        register_module_fn(module, {name}, {engine::custom_type_word<value::GType>()}, {"val: GType", "ArgP"}, {}, fn);
        break;
      case S::kRegex:
        register_module_fn(module, {name}, {engine::kStringType},
                           {"pattern: &str", "Result<ArgP, Box<vesk::EvalAltResult>>"}, {}, fn);
        break;
      default: register_module_fn(module, {name}, {engine::kDynamicType}, {"val: Dynamic", "ArgP"}, {}, fn); break;
    }
  }
}

namespace {

void add_named_only(engine::Module& module, std::string_view name, std::span<const engine::TypeWord> params,
                    engine::NativeFn fn) {
  engine::FnRegistration reg;
  reg.name = std::string(name);
  engine::Callable callable;
  callable.native = std::make_shared<const engine::NativeFn>(std::move(fn));
  // The names and types are fixed: a refusal is a bug of this file that the
  // golden scripts show, never an outcome of a script.
  (void)engine::set_fn_into_module(std::move(reg), module, params, std::move(callable));
}

}  // namespace

// Registers c.name alone and ignores the snake_case spelling, which suits the single-name
// constructors that twin_of makes.
void add_plain_constructor(engine::Module& module, const PredicateConstructor& c) {
  std::vector<engine::TypeWord> params;
  for (const TypeRef& t : constructor_params(c)) params.push_back(t.word);
  add_named_only(module, c.name, params, constructor_fn(c, 0, c.name));
}

// Both names are kept by pointer in the registered functions, so their characters must outlive the
// registration.
void add_gathered_lists(RegistrationEngine& registry, engine::Module& module, std::string_view within_name,
                        std::string_view without_name, std::optional<TypeRef> object) {
  const std::size_t first = object ? 1 : 0;
  for (const auto& [name, kind] : {std::pair{within_name, K::kWithin}, std::pair{without_name, K::kWithout}}) {
    std::vector<TypeRef> params;
    if (object) params.push_back(*object);
    params.push_back(kDynamicRef);
    // One Dynamic is already in params and each round adds another before registering, so the
    // first round declares two values and the last ten. With an object, count 3 gives the object
    // plus three Dynamics. A single value is left to the kList constructor.
    for (std::size_t count = 2; count <= 10; ++count) {
      params.push_back(kDynamicRef);
      if (object) {
        register_native(registry, module, {name}, params, type_ref<ArgP>(), gathered_list_fn(kind, first, name));
        continue;
      }
      std::vector<engine::TypeWord> words;
      for (const TypeRef& t : params) words.push_back(t.word);
      add_named_only(module, name, words, gathered_list_fn(kind, first, name));
    }
  }
}

}  // namespace knotwarden::script::tokens::internal
