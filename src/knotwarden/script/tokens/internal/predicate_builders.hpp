// What the predicate constructors of P, TextP and the bare functions share:
// one table of constructor names per family and the functions that build a
// predicate from a call's arguments. A namespace object's method reads its
// operands after the object (`P.gt(30)`: from argument 1), a module or bare
// function from the first argument (`P::gt(30)`, `gt(30)`); both build the
// same ArgP through the same function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knotwarden/engine/module/module.hpp"
#include "knotwarden/engine/module/register.hpp"
#include "knotwarden/engine/types/type_word.hpp"
#include "knotwarden/value/predicate/predicate.hpp"

namespace knotwarden::script {
struct RegistrationEngine;
}  // namespace knotwarden::script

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

// The parameter types of a constructor after the `first` leading ones.
std::vector<engine::TypeWord> constructor_params(const PredicateConstructor& c);
// The parameter texts a documented module function of the constructor
// records, the result type last.
std::vector<std::string> constructor_params_info(const PredicateConstructor& c);

// The function of a constructor whose operands start at argument `first`,
// registered under `name`.
engine::NativeFn constructor_fn(const PredicateConstructor& c, std::size_t first, std::string_view name);
// within / without of several separate values, each one member in argument
// order (an array among them stays one member).
engine::NativeFn gathered_list_fn(value::PredicateKind kind, std::size_t first, std::string_view name);

// Registration of one function; a refusal (a registrar's bug) is kept for
// the tests in registration_refusals().
struct FnSpec {
  std::string_view name;
  std::vector<engine::TypeWord> params;
  engine::NativeFn fn;
  bool method = false;  // takes its first argument by reference
  engine::FnExposure exposure = engine::FnExposure::ModuleOnly;
  std::vector<std::string> params_info = {};
};
void add_fn(engine::Module& module, FnSpec spec);
// Registers the constructor under its name and its snake_case spelling.
void add_constructor(engine::Module& module, const PredicateConstructor& c, std::size_t first,
                     std::vector<engine::TypeWord> leading = {}, bool documented = false);
// within / without (names given) for each count of separate values from 2
// to 10, after the leading parameters.
void add_gathered_lists(engine::Module& module, std::string_view within_name, std::string_view without_name,
                        std::vector<engine::TypeWord> leading = {});

// Makes a namespace object readable under its name in every script. The
// script scope binds the namespace objects of every token family; until it
// binds these, a constant of the API module stands in (a scope variable of
// the same name hides it).
void bind_namespace_object(RegistrationEngine& registry, std::string_view name, engine::Dynamic object);

// The refusals of this thread's registrations, for the tests.
std::vector<engine::NativeRefusal>& registration_refusals();

}  // namespace knotwarden::script::tokens::internal
