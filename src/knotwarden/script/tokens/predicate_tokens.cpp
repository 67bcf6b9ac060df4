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
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/script/tokens/token_types.hpp"

namespace knotwarden::script::tokens::internal {
namespace {

using engine::Dynamic;
using engine::EvalResult;

// The one parameter of the predicate operations below, which go into a module by type word;
// register_p_namespace names the same type through ref_mut and type_ref instead.
constexpr engine::TypeWord kArgPType = engine::custom_type_word<ArgP>();

// enum_type of each variant, by the variant's number.
constexpr std::array<std::string_view, 23> kPredicateVariantNames{
    "Eq",           "Neq",           "Lt",       "Gt",       "Lte",        "Gte",
    "WithIn",       "WithOut",       "Inside",   "Outside",  "Between",    "StartingWith",
    "NotStartingWith", "EndingWith", "NotEndingWith", "Containing", "NotContaining", "Regex",
    "NotRegex",     "TypeOf",        "And",      "Or",       "Not",
};

constexpr std::string_view kNegateDoc =
    "/// The complement of the predicate (see the book page Predicates for the deviation from TinkerPop).";
constexpr std::string_view kNegateExample =
    "/// Example: `g.v().has(\"age\", P.gt(30).negate()).values(\"name\").to_list()` returns "
    "`[\"marko\", \"vadas\"]`";

constexpr std::string_view kTwinModuleDoc =
    "/// The PascalCase twins of `ArgPModule` (`P::Eq`-style), registered only in the\n"
    "/// static module, never as bare globals.";

// Runs `read` on the predicate a method was called on, directly or through
// a variable's cell (the engine matched its type); a cell that a writer
// holds has nothing to read.
template <class Read>
EvalResult with_predicate_receiver(Dynamic* slot, Read read) {
  // The reference handed to read points into this view, so it holds only while read runs; read has
  // to return a value of its own and must not keep the reference.
  const SharedView view(*slot);
  if (const ArgP* p = view.custom<ArgP>()) return read(*p);
  return std::unexpected(data_type_mismatch("a predicate", *slot));
}

Dynamic predicate_pair(Dynamic first, Dynamic second) {
  return engine::make_custom(PredicatePair{std::move(first), std::move(second)});
}

// The shape of the answer follows the kind: P.gt(30) gives 30, P.between(1, 5) a pair of 1 and 5,
// a within list an array, and / or a pair of predicates, and a negation the predicate inside it.
Dynamic predicate_value(const ArgP& p) {
  using K = value::PredicateKind;
  switch (p.kind()) {
    case K::kWithin:
    case K::kWithout: {
      // Members keep the order of the operands, and a list without operands gives an empty array.
      engine::Array members;
      members.reserve(p.operands().size());
      for (const value::Value& v : p.operands()) members.push_back(value_to_dynamic(v));
      return Dynamic::from_array(std::move(members));
    }
    case K::kInside:
    case K::kOutside:
    case K::kBetween: return predicate_pair(value_to_dynamic(p.operands()[0]), value_to_dynamic(p.operands()[1]));
    case K::kRegex:
    case K::kNotRegex: return Dynamic::from_string(p.pattern()->pattern());
    // Relies on a predicate of this kind having its type set, as the regex kinds above rely on
    // their pattern; neither pointer is checked here.
    case K::kTypeOf: return engine::make_custom(*p.type());
    case K::kAnd:
    case K::kOr: return predicate_pair(engine::make_custom(p.children()[0]), engine::make_custom(p.children()[1]));
    case K::kNot: return engine::make_custom(p.children()[0]);
    // The remaining kinds, comparisons and text tests, hold their one value as the first operand.
    // A kind added later lands here without a compiler warning and needs its own case unless it
    // too has an operand at index 0.
    default: return value_to_dynamic(p.operands()[0]);
  }
}

// Prints the compiled form, not the ArgP itself, so a predicate the compiler refuses raises its
// error here instead of giving a text.
EvalResult predicate_text(const ArgP& p) {
  Result<value::Predicate> compiled = traversal::compiler::compile_predicate(p);
  if (!compiled) return std::unexpected(raise_traverser_error(std::move(compiled.error())));
  return Dynamic::from_string(value::fmt_predicate(*compiled));
}

// The common end of negate, and, and or. Building can fail even from valid parts: one more level
// on a predicate already at kMaxPredicateDepth is refused, and the script gets that refusal as a
// raised error.
EvalResult boxed_or_raised(Result<ArgP> p) {
  if (!p) return std::unexpected(raise_traverser_error(std::move(p.error())));
  return engine::make_custom(std::move(*p));
}

// p.and(q) / p.or(q): the receiver is only read.
engine::NativeFn combination_fn(value::PredicateKind kind) {
  // The kind is captured by value because the function outlives this call in the registry. Only
  // kAnd is told apart; another kind would be built as an or.
  return [kind](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
    const std::string_view step = kind == value::PredicateKind::kAnd ? "and" : "or";
    // The right side is moved out of its slot and converted before the receiver is looked at, so
    // when both are unusable the script sees the error for the right side.
    engine::EngineResult<ArgP> right = predicate_arg(step, std::move(*args[1]));
    if (!right) return std::unexpected(std::move(right.error()));
    return with_predicate_receiver(args[0], [&](const ArgP& left) {
      // Moving right out of the captured variable is sound because with_predicate_receiver calls
      // its reader at most once.
      return boxed_or_raised(kind == value::PredicateKind::kAnd ? ArgP::and_(left, std::move(*right))
                                                                  : ArgP::or_(left, std::move(*right)));
    });
  };
}

// The five operations every predicate answers, wherever it was made.
void add_predicate_operations(engine::Module& module) {
  const auto method = [&](std::string_view name, std::string_view result, std::initializer_list<std::string_view> doc,
                          engine::NativeFn fn) {
    register_module_fn(module, {name}, {kArgPType}, {"arg_p: &mut ArgP", result}, doc,
                       std::make_shared<const ModuleFn>(std::move(fn), true, false));
  };
  method("get$enum_type", "String", {"/// Return the current variant of `ArgP`."},
         [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
           return with_predicate_receiver(args[0], [](const ArgP& p) -> EvalResult {
             // The kind's number is the index, unchecked: number 2 answers "Lt". The name table
             // must therefore keep the order of PredicateKind and grow with it.
             return Dynamic::from_string(kPredicateVariantNames[static_cast<std::size_t>(p.kind())]);
           });
         });
  method("get$value", "Dynamic", {"/// Return the inner value."},
         [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
           return with_predicate_receiver(args[0], [](const ArgP& p) -> EvalResult { return predicate_value(p); });
         });
  method("negate", "ArgP", {kNegateDoc, "///", kNegateExample},
         [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
           // Each negation wraps the predicate in a further level, so negating twice nests and
           // does not give back the original; the receiver stays as it was.
           return with_predicate_receiver(args[0], [](const ArgP& p) { return boxed_or_raised(ArgP::not_(p)); });
         });
  // One function object serves both printing names, so to_string and to_debug cannot drift apart.
  // It is registered directly because the helper above takes a single name.
  const auto print = std::make_shared<const ModuleFn>(
      [](const engine::CallContext*, std::span<Dynamic*> args) -> EvalResult {
        return with_predicate_receiver(args[0], predicate_text);
      },
      true, false);
  register_module_fn(module, {"to_string", "to_debug"}, {kArgPType}, {"arg_p: &mut ArgP", "String"},
                     {"/// Printing"}, print);
}

}  // namespace

// Passing object makes each constructor a method whose receiver is the P value, which is how
// P.gt(30) finds it although it sits in the global namespace. The same calls without object, in
// register_bare_predicates, give the plain functions.
void register_p_namespace(RegistrationEngine& registry) {
  record_type_name<ArgP>(registry, "Predicate");
  record_type_name<ScriptP>(registry, "P");
  record_type_name<PredicatePair>(registry, kPredicatePairName);
  engine::Module& api = *registry.global_namespace;
  const TypeRef object = type_ref<ScriptP>();
  for (const PredicateConstructor& c : comparison_constructors()) {
    add_native_constructor(registry, api, c, object);
    // On the object only the list constructors get a PascalCase twin; the other twins are
    // reachable through the static module alone.
    if (c.shape == PredicateShape::kList) add_native_constructor(registry, api, twin_of(c), object);
  }
  for (const PredicateConstructor& c : text_constructors()) add_native_constructor(registry, api, c, object);
  add_native_constructor(registry, api, type_of_token_constructor(), object);
  add_native_constructor(registry, api, type_of_name_constructor(), object);
  add_native_constructor(registry, api, not_constructor(), object);
  add_gathered_lists(registry, api, "within", "without", object);
  add_gathered_lists(registry, api, "WithIn", "WithOut", object);
  // The right side is declared dynamic so that the call matches whatever is passed, leaving it to
  // combination_fn to convert or refuse it.
  register_native(registry, {"and"}, {ref_mut<ArgP>(), kDynamicRef}, type_ref<ArgP>(),
                  combination_fn(value::PredicateKind::kAnd));
  register_native(registry, {"or"}, {ref_mut<ArgP>(), kDynamicRef}, type_ref<ArgP>(),
                  combination_fn(value::PredicateKind::kOr));
}

// The order carries the meaning: what is added to global before it is copied ends up in both
// modules, and what is added to statics afterwards stays out of the global one.
void register_p_modules(RegistrationEngine& registry) {
  // The global module: the constructors without prefix and the predicate
  // operations.
  auto global = std::make_shared<engine::Module>();
  for (const PredicateConstructor& c : comparison_constructors()) add_module_constructor(*global, c);
  for (const PredicateConstructor& c : text_constructors()) add_module_constructor(*global, c);
  add_module_constructor(*global, type_of_token_constructor());
  add_predicate_operations(*global);
  add_gathered_lists(registry, *global, "within", "without");
  // The negating constructor gets no twin in the static module, unlike the comparison and text
  // constructors.
  add_plain_constructor(*global, not_constructor());

  // The static module: the same, and the twins, which exist only there.
  auto statics = std::make_shared<engine::Module>(*global);
  // The twins are gathered in a module of their own so that they carry their own doc text, then
  // merged into statics.
  engine::Module twins;
  twins.doc_text = std::string(kTwinModuleDoc);
  for (const PredicateConstructor& c : comparison_constructors()) add_module_constructor(twins, twin_of(c));
  for (const PredicateConstructor& c : text_constructors()) add_module_constructor(twins, twin_of(c));
  add_module_constructor(twins, twin_of(type_of_token_constructor()));
  // Both are indexed once they are complete, when they are installed.
  combine_module(*statics, std::move(twins));
  add_gathered_lists(registry, *statics, "WithIn", "WithOut");

  registry.install_static("P", std::move(statics));
  // Indexing has to follow the last addition and come before the next line, which gives the
  // pointer away.
  global->build_index();
  registry.install_global(std::move(global));
}

void register_bare_predicates(RegistrationEngine& registry) {
  engine::Module& api = *registry.global_namespace;
  for (const PredicateConstructor& c : comparison_constructors()) add_native_constructor(registry, api, c);
  for (const PredicateConstructor& c : text_constructors()) add_native_constructor(registry, api, c);
  // The regex constructors are added here but by neither of the P registrars above, so this
  // function is not simply the P set without its receiver.
  for (const PredicateConstructor& c : regex_constructors()) add_native_constructor(registry, api, c);
  add_native_constructor(registry, api, type_of_token_constructor());
  add_native_constructor(registry, api, type_of_name_constructor());
  add_native_constructor(registry, api, not_constructor());
}

}  // namespace knotwarden::script::tokens::internal
