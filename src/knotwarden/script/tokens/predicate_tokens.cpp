// The P namespace: predicates built by scripts, the static module P with its
// PascalCase twins, and the bare predicate functions.
#include "knotwarden/script/tokens/predicate_tokens.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "knotwarden/engine/types/type_id.hpp"
#include "knotwarden/script/dynamic/convert.hpp"
#include "knotwarden/script/dynamic/predicate_args.hpp"
#include "knotwarden/script/dynamic/raise.hpp"
#include "knotwarden/script/dynamic/shared_view.hpp"
#include "knotwarden/script/module_install.hpp"
#include "knotwarden/script/tokens/internal/predicate_builders.hpp"
#include "knotwarden/script/tokens/internal/token_blocks.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script::tokens::internal {
namespace {

using engine::Dynamic;
using engine::VeskResult;

constexpr engine::TypeWord kScriptPType = engine::custom_type_word<ScriptP>();
constexpr engine::TypeWord kArgPType = engine::custom_type_word<ArgP>();

// enum_type of each variant, by the variant's number.
constexpr std::array<std::string_view, 23> kPredicateVariantNames{
    "Eq",           "Neq",           "Lt",       "Gt",       "Lte",        "Gte",
    "WithIn",       "WithOut",       "Inside",   "Outside",  "Between",    "StartingWith",
    "NotStartingWith", "EndingWith", "NotEndingWith", "Containing", "NotContaining", "Regex",
    "NotRegex",     "TypeOf",        "And",      "Or",       "Not",
};

constexpr std::string_view kTwinModuleDoc =
    "/// The PascalCase twins of `ArgPModule` (`P::Eq`-style), registered only in the\n"
    "/// static module, never as bare globals.";

// The predicate a method was called on (directly or through a variable's
// cell; the engine matched its type).
ArgP receiver_predicate(Dynamic* slot) {
  const SharedView view(*slot);
  return *view.custom<ArgP>();
}

Dynamic pair_of(Dynamic first, Dynamic second) {
  return engine::make_custom(PredicatePair{std::move(first), std::move(second)});
}

Dynamic predicate_value(const ArgP& p) {
  using K = value::PredicateKind;
  switch (p.kind()) {
    case K::kWithin:
    case K::kWithout: {
      engine::Array members;
      members.reserve(p.operands().size());
      for (const value::Value& v : p.operands()) members.push_back(value_to_dynamic(v));
      return Dynamic::from_array(std::move(members));
    }
    case K::kInside:
    case K::kOutside:
    case K::kBetween: return pair_of(value_to_dynamic(p.operands()[0]), value_to_dynamic(p.operands()[1]));
    case K::kRegex:
    case K::kNotRegex: return Dynamic::from_string(p.pattern()->pattern());
    case K::kTypeOf: return engine::make_custom(*p.type());
    case K::kAnd:
    case K::kOr: return pair_of(engine::make_custom(p.children()[0]), engine::make_custom(p.children()[1]));
    case K::kNot: return engine::make_custom(p.children()[0]);
    default: return value_to_dynamic(p.operands()[0]);
  }
}

VeskResult predicate_text(const ArgP& p) {
  Result<value::Predicate> compiled = traversal::compiler::compile_predicate(p);
  if (!compiled) return std::unexpected(raise_traverser_error(std::move(compiled.error())));
  return Dynamic::from_string(value::fmt_predicate(*compiled));
}

VeskResult boxed_or_raised(Result<ArgP> p) {
  if (!p) return std::unexpected(raise_traverser_error(std::move(p.error())));
  return engine::make_custom(std::move(*p));
}

// p.and(q) / p.or(q): the receiver is only read.
engine::NativeFn combination_fn(value::PredicateKind kind) {
  return [kind](const engine::CallContext*, std::span<Dynamic*> args) -> VeskResult {
    const std::string_view step = kind == value::PredicateKind::kAnd ? "and" : "or";
    engine::EngineResult<ArgP> right = predicate_arg(step, std::move(*args[1]));
    if (!right) return std::unexpected(std::move(right.error()));
    ArgP left = receiver_predicate(args[0]);
    return boxed_or_raised(kind == value::PredicateKind::kAnd ? ArgP::and_(std::move(left), std::move(*right))
                                                                : ArgP::or_(std::move(left), std::move(*right)));
  };
}

// The five operations every predicate answers, wherever it was made.
void add_predicate_operations(engine::Module& module) {
  const auto method = [&](std::string_view name, std::string result, engine::NativeFn fn) {
    add_fn(module, FnSpec{name, {kArgPType}, std::move(fn), true, engine::FnExposure::Global,
                          {"arg_p: &mut ArgP", std::move(result)}});
  };
  method("get$enum_type", "String", [](const engine::CallContext*, std::span<Dynamic*> args) -> VeskResult {
    return Dynamic::from_string(kPredicateVariantNames[static_cast<std::size_t>(receiver_predicate(args[0]).kind())]);
  });
  method("get$value", "Dynamic", [](const engine::CallContext*, std::span<Dynamic*> args) -> VeskResult {
    return predicate_value(receiver_predicate(args[0]));
  });
  method("negate", "ArgP", [](const engine::CallContext*, std::span<Dynamic*> args) -> VeskResult {
    return boxed_or_raised(ArgP::not_(receiver_predicate(args[0])));
  });
  const engine::NativeFn print = [](const engine::CallContext*, std::span<Dynamic*> args) -> VeskResult {
    return predicate_text(receiver_predicate(args[0]));
  };
  method("to_string", "String", print);
  method("to_debug", "String", print);
}

// The constructors that P.name(..), P::name(..) and the bare functions share.
void add_p_constructors(engine::Module& module, std::size_t first, std::vector<engine::TypeWord> leading,
                        bool documented) {
  for (const PredicateConstructor& c : comparison_constructors()) {
    add_constructor(module, c, first, leading, documented);
  }
  for (const PredicateConstructor& c : text_constructors()) add_constructor(module, c, first, leading, documented);
  add_constructor(module, type_of_token_constructor(), first, leading, documented);
}

}  // namespace

void register_p_namespace(RegistrationEngine& registry) {
  engine::Module& api = *registry.global_namespace;
  api.set_custom_type(std::string(kArgPTypePath), "Predicate");
  api.set_custom_type(std::string(engine::CustomTypeName<ScriptP>::value), "P");
  api.set_custom_type(std::string(engine::CustomTypeName<PredicatePair>::value), std::string(kPredicatePairName));

  add_p_constructors(api, 1, {kScriptPType}, false);
  for (const PredicateConstructor& c : comparison_constructors()) {
    if (c.shape == PredicateShape::kList) add_constructor(api, twin_of(c), 1, {kScriptPType});
  }
  add_constructor(api, type_of_name_constructor(), 1, {kScriptPType});
  add_constructor(api, not_constructor(), 1, {kScriptPType});
  add_gathered_lists(api, "within", "without", {kScriptPType});
  add_gathered_lists(api, "WithIn", "WithOut", {kScriptPType});
  add_fn(api, FnSpec{"and", {kArgPType, engine::kDynamicType}, combination_fn(value::PredicateKind::kAnd), true});
  add_fn(api, FnSpec{"or", {kArgPType, engine::kDynamicType}, combination_fn(value::PredicateKind::kOr), true});
  bind_namespace_object(registry, "P", engine::make_custom(ScriptP{}));
}

void register_p_modules(RegistrationEngine& registry) {
  // The global module: the constructors without prefix and the predicate
  // operations.
  auto global = std::make_shared<engine::Module>();
  add_p_constructors(*global, 0, {}, true);
  add_predicate_operations(*global);
  global->build_index();
  add_gathered_lists(*global, "within", "without");
  add_constructor(*global, not_constructor(), 0);

  // The static module: the same, and the twins, which exist only there.
  auto statics = std::make_shared<engine::Module>(*global);
  engine::Module twins;
  twins.doc_text = std::string(kTwinModuleDoc);
  for (const PredicateConstructor& c : comparison_constructors()) add_constructor(twins, twin_of(c), 0, {}, true);
  for (const PredicateConstructor& c : text_constructors()) add_constructor(twins, twin_of(c), 0, {}, true);
  add_constructor(twins, twin_of(type_of_token_constructor()), 0, {}, true);
  twins.build_index();
  combine_module(*statics, std::move(twins));
  add_gathered_lists(*statics, "WithIn", "WithOut");

  registry.install_static("P", std::move(statics));
  global->build_index();
  registry.install_global(std::move(global));
}

void register_bare_predicates(RegistrationEngine& registry) {
  engine::Module& api = *registry.global_namespace;
  for (const PredicateConstructor& c : comparison_constructors()) add_constructor(api, c, 0);
  for (const PredicateConstructor& c : text_constructors()) add_constructor(api, c, 0);
  for (const PredicateConstructor& c : regex_constructors()) add_constructor(api, c, 0);
  add_constructor(api, type_of_token_constructor(), 0);
  add_constructor(api, type_of_name_constructor(), 0);
  add_constructor(api, not_constructor(), 0);
}

}  // namespace knotwarden::script::tokens::internal
