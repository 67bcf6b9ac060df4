// What the predicate constructors of P, TextP and the bare functions share:
// one table of constructor names per family and the functions that build a
// predicate from a call's arguments. A namespace object's method reads its
// operands after the object (`P.gt(30)`: from argument 1), a module or bare
// function from the first argument (`P::gt(30)`, `gt(30)`); both build the
// same ArgP through the same function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/script/tokens/internal/token_frame.hpp"
#include "knotwarden/value/predicate/predicate.hpp"

namespace knotwarden::script::tokens::internal {

// How a call's arguments become the predicate.
enum class PredicateShape : std::uint8_t {
  kUnary,        // one value of any type
  kRange,        // low, high
  kList,         // the members of one array, else the one value
  kTypeOfToken,  // a GType
  kTypeOfName,   // the name of a type ("Integer")
  kRegex,        // a pattern string, compiled now
  kNot,          // a predicate
};

struct PredicateConstructor {
  std::string_view name;   // camelCase, or the one name of a one-word constructor
  std::string_view snake;  // the snake_case spelling when it differs, else empty
  std::string_view twin;   // the PascalCase twin of the static modules, else empty
  value::PredicateKind kind;
  PredicateShape shape;
};

// eq .. gte, within, without, inside, outside, between.
std::span<const PredicateConstructor> comparison_constructors();
// startingWith .. notContaining.
std::span<const PredicateConstructor> text_constructors();
// regex, notRegex.
std::span<const PredicateConstructor> regex_constructors();
// typeOf with a GType token.
const PredicateConstructor& type_of_token_constructor();
// typeOf with the name of a type.
const PredicateConstructor& type_of_name_constructor();
// not with one predicate.
const PredicateConstructor& not_constructor();

// The constructor under its PascalCase twin name.
PredicateConstructor twin_of(const PredicateConstructor& c);

// The parameter types of a constructor.
std::vector<TypeRef> constructor_params(const PredicateConstructor& c);

// The function of a constructor whose operands start at argument `first`,
// registered under `name`.
engine::NativeFn constructor_fn(const PredicateConstructor& c, std::size_t first, std::string_view name);
// within / without of several separate values, each one member in argument
// order (an array among them stays one member).
engine::NativeFn gathered_list_fn(value::PredicateKind kind, std::size_t first, std::string_view name);

// The constructor as a native of `target` under its name and its snake_case
// spelling, after the namespace object `object` when one is given
// (`P.gt(30)`), else without one (`gt(30)`).
void add_native_constructor(RegistrationEngine& registry, engine::Module& target, const PredicateConstructor& c,
                            std::optional<TypeRef> object = std::nullopt);
// The constructor as a documented function of a module (`P::gt(30)`).
void add_module_constructor(engine::Module& module, const PredicateConstructor& c);
// The constructor as a function that records nothing but its name.
void add_plain_constructor(engine::Module& module, const PredicateConstructor& c);
// within / without (names given) for each count of separate values from 2
// to 10: natives of the namespace object when `object` is given, else
// functions that record nothing but their name.
void add_gathered_lists(RegistrationEngine& registry, engine::Module& module, std::string_view within_name,
                        std::string_view without_name, std::optional<TypeRef> object = std::nullopt);

}  // namespace knotwarden::script::tokens::internal
